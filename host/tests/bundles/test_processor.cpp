// A processor bundle for the host's tests. One source, several bundles: the
// build picks the version it reports, its client type, whether it exports
// createProcessor and the lifecycle hooks.
//
// Every call is appended as one line to the file named by
// QP_TEST_PROCESSOR_LOG (nothing when unset), prefixed by TEST_BUNDLE_TAG.
// Lifecycle calls are also printed to standard output, so they interleave
// with the host's own log lines.
//
// Behaviour driven by the client's offline parameters: parameter 2 (when
// 1..64) is the output channel count (2 otherwise); parameter 6 non-zero
// makes processInput throw. renderOutput writes 100 + k into wired channel
// k; output channel c holds the sum of the first input channel seen plus c.

#include "host/Processor.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#ifndef TEST_BUNDLE_VERSION
#define TEST_BUNDLE_VERSION 5
#endif
#ifndef TEST_BUNDLE_TYPE
#define TEST_BUNDLE_TYPE 0x52454344 // 'RECD'
#endif
#ifndef TEST_BUNDLE_TAG
#define TEST_BUNDLE_TAG "record"
#endif

namespace {

void record(const std::string& line)
{
    const char* path = std::getenv("QP_TEST_PROCESSOR_LOG");
    if (path == nullptr || path[0] == '\0')
        return;
    if (std::FILE* f = std::fopen(path, "a"))
    {
        std::fprintf(f, "%s %s\n", TEST_BUNDLE_TAG, line.c_str());
        std::fclose(f);
    }
}

void announce(const std::string& line)
{
    record(line);
    std::printf("%s %s\n", TEST_BUNDLE_TAG, line.c_str());
    std::fflush(stdout);
}

std::string idText(const char* id)
{
    return id != nullptr ? std::string(id, ::strnlen(id, 64)) : std::string("(null)");
}

class RecordingProcessor final : public Q3D::Processor
{
public:
    explicit RecordingProcessor(const char* id) : mId(idText(id)) { announce("create " + mId); }
    ~RecordingProcessor() override { announce("delete " + mId); }

    std::uint16_t getOutputChannelCount() override { return mOutputChannels; }
    void prepareFrame(std::uint32_t frames) override
    {
        mFrames = frames;
        record("prepareFrame " + std::to_string(frames));
    }
    void setParameter(float value) override { record("setParameter " + std::to_string(value)); }
    void offlineParametersChanged(float* parameters, LIPC::SHMString*) override
    {
        const float channels = parameters[2];
        mOutputChannels = (channels >= 1 && channels <= 64) ? static_cast<std::uint16_t>(channels) : 2;
        mThrow = parameters[6] != 0.0f;
        record("offlineParametersChanged " + std::to_string(static_cast<long>(parameters[0])));
    }
    void processInput(LIPC::ClientEntry* source, std::int32_t, float** channels, std::uint16_t channelCount,
                      std::uint32_t frames, float*, float*, std::uint8_t muted, LIPC::SHMString*) override
    {
        std::string line = "processInput " + idText(source->mClientID.mText) + " channels " + std::to_string(channelCount) + " frames "
                           + std::to_string(frames) + " muted " + std::to_string(muted);
        if (channelCount > 0 && channels[0] != nullptr && frames > 0)
        {
            mInputSample = channels[0][0];
            line += " first " + std::to_string(static_cast<int>(std::lround(mInputSample)));
        }
        record(line);
        if (mThrow)
            throw std::runtime_error("test processor refuses input");
    }
    void renderOutput(const char* targetId, std::int32_t, float** channels, std::uint16_t channelCount,
                      std::uint32_t frames, float*, float*) override
    {
        for (std::uint16_t k = 0; k < channelCount; ++k)
            if (channels != nullptr && channels[k] != nullptr)
                for (std::uint32_t i = 0; i < frames; ++i)
                    channels[k][i] = 100.0f + static_cast<float>(k);
        record("renderOutput " + idText(targetId) + " channels " + std::to_string(channelCount) + " frames "
               + std::to_string(frames));
    }
    void beginFrame(std::int64_t* blockTime) override { record("beginFrame " + std::to_string(*blockTime)); }
    void setNode(Q3D::Node* node) override { record(node != nullptr ? "setNode" : "setNode null"); }
    float** getOutputBuffers(std::uint32_t frames) override
    {
        mOutput.assign(mOutputChannels, std::vector<float>(1024, 0.0f));
        mPointers.clear();
        for (std::uint16_t c = 0; c < mOutputChannels; ++c)
        {
            for (std::uint32_t i = 0; i < frames && i < 1024; ++i)
                mOutput[c][i] = mInputSample + static_cast<float>(c);
            mPointers.push_back(mOutput[c].data());
        }
        record("getOutputBuffers " + std::to_string(frames));
        return mPointers.data();
    }
    void endFrame(std::int64_t* blockTime) override { record("endFrame " + std::to_string(*blockTime)); }

private:
    std::string mId;
    std::uint16_t mOutputChannels = 2;
    std::uint32_t mFrames = 0;
    float mInputSample = 0.0f;
    bool mThrow = false;
    std::vector<std::vector<float>> mOutput;
    std::vector<float*> mPointers;
};

} // namespace

extern "C" {

__attribute__((visibility("default"))) int getLIPCVersion()
{
    return TEST_BUNDLE_VERSION;
}

__attribute__((visibility("default"))) int getClientType()
{
    return TEST_BUNDLE_TYPE;
}

#ifndef TEST_BUNDLE_NO_ALLOCATOR
__attribute__((visibility("default"))) Q3D::Processor* createProcessor(const char* clientId)
{
    return new RecordingProcessor(clientId);
}
#endif

#ifndef TEST_BUNDLE_NO_HOOKS
__attribute__((visibility("default"))) void loadLibrary()
{
    announce("loadLibrary");
}

__attribute__((visibility("default"))) void unloadLibrary()
{
    announce("unloadLibrary");
}
#endif
}
