#include "KivoProcessor.h"

#include "Parameters.h"
#include "UserSettings.h"

int g_nThreading = 0;

CKivoProcessor::CKivoProcessor(const BusesProperties& buses)
    : juce::AudioProcessor(buses), settingsFile(UserSettings::open())
{
    g_nThreading = 0;
}

CKivoProcessor::~CKivoProcessor() = default;

juce::String CKivoProcessor::GetHostName()
{
    return juce::File::getSpecialLocation(juce::File::hostApplicationPath)
        .getFileNameWithoutExtension()
        .removeCharacters(" ");
}

void CKivoProcessor::addIndexedParameters()
{
    const int count = getNumParameters();
    for (int i = 0; i < count; ++i)
        addParameter(new CQPParameter(*this, i));
}
