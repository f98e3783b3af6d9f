#include "KivoProcessor.h"

#include "Parameters.h"
#include "UserSettings.h"
#include "WaitingTimer.h"

int g_nThreading = 0;

CKivoProcessor::CKivoProcessor(const BusesProperties& buses)
    : juce::AudioProcessor(buses), settingsFile(UserSettings::open())
{
    g_nThreading = 0;
}

CKivoProcessor::~CKivoProcessor()
{
    // The file saves on a timer of its own, whose callback may be running on
    // the message thread: it is saved here and deleted there.
    if (settingsFile != nullptr)
        settingsFile->saveIfNeeded();
    deleteOnMessageThread(std::move(settingsFile));
}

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
