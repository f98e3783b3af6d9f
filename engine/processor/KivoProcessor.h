#pragma once
// CKivoProcessor: the thin base of the plug-in processor on
// juce::AudioProcessor. It holds the processor lock, the channel counts,
// sample rate and block size as last seen, and the user settings file, and it
// declares the processor's index-based parameter surface.
//
// The framework's wrappers talk to parameter objects; the processor answers
// by parameter index. addIndexedParameters() bridges the two: one
// CQPParameter per index, with the identifier "0", "1", ..., whose every call
// forwards to the index-based operations below. Those are re-declared here as
// pure so that the processor must answer all of them.

#include "GatedLock.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

// Whether effect units hand their work to worker threads: always 0 (every
// unit works on the calling thread).
extern int g_nThreading;

class CKivoProcessor : public juce::AudioProcessor
{
public:
    explicit CKivoProcessor(const BusesProperties& buses);
    ~CKivoProcessor() override;

    // The processor lock (CGatedLock). Control threads take it with
    // _Lock (recursive); the audio thread never locks: ScopedBlockGate passes
    // its gate once per callback and never waits for another thread.
    void _Lock() { processorLock.enter(); }
    void _Unlock() { processorLock.exit(); }
    bool _TryLock() { return processorLock.tryEnter(); }
    using ScopedBlockGate = CGatedLock::ScopedBlock;

    // The host application's file name without extension and without blanks.
    static juce::String GetHostName();

    // Hooks kept for the engine's callers; they do nothing.
    void SetThreading(int) {}
    void Log(juce::String&) {}
    void Log(const char*) {}
    bool Trace(const char*, ...) { return false; }
    void StartTiming(const char*) {}
    void EndTiming(const char*) {}
    void ThreadingFromSettings() { g_nThreading = 0; }

    // The user settings file; null only when it could not be opened.
    juce::PropertiesFile* getSettingsFile() const noexcept { return settingsFile.get(); }

    int getCachedNumInputs() const noexcept { return numInputs; }
    int getCachedNumOutputs() const noexcept { return numOutputs; }
    int getCachedSampleRate() const noexcept { return sampleRate; }
    int getCachedBlockSize() const noexcept { return blockSize; }

    // --- index-based parameter surface ---------------------------------------
    int getNumParameters() override = 0;
    float getParameter(int index) override = 0;
    void setParameter(int index, float value) override = 0;
    const juce::String getParameterName(int index) override = 0;
    const juce::String getParameterText(int index) override = 0;
    float getParameterDefaultValue(int index) override = 0;
    int getParameterNumSteps(int index) override = 0;
    bool isParameterAutomatable(int index) const override = 0;
    // Text for any value, and the value a typed text stands for.
    virtual juce::String getParameterTextForValue(int index, float value) = 0;
    virtual float getParameterValueForText(int index, const char* text) = 0;
    virtual bool getParameterIsContinuous(int index) = 0;

protected:
    // Creates the parameter objects for indexes 0 .. getNumParameters() - 1.
    // Call once, from the most derived constructor.
    void addIndexedParameters();

    int numInputs = 0;   // input channel count as last seen
    int numOutputs = 0;  // output channel count as last seen
    int sampleRate = 0;  // Hz, rounded; 0 until the first prepareToPlay
    int blockSize = 0;   // block size of the last prepareToPlay
    std::unique_ptr<juce::PropertiesFile> settingsFile; // user settings
    CGatedLock processorLock;                           // the processor lock
};
