// IQPControlProcessor's default for the shelves' gains: a processor that
// keeps no block state of its own (a stand-in) sets the fixed shelves at
// once, through the interface's other calls.
#include "QPControlProcessor.h"

#include "DelayFixedUnits.h"

void IQPControlProcessor::SetShelves(float bassDb, float trebleDb)
{
    const unsigned opened = BeginEdit(kEditLock);
    CFixedUnits& fixed = GetFixedUnits();
    if (fixed.bassShelf)
        fixed.bassShelf->SetParameters(150.0f, bassDb, 1.0f);
    if (fixed.trebleShelf)
        fixed.trebleShelf->SetParameters(4000.0f, trebleDb, 1.0f);
    EndEdit(opened);
}
