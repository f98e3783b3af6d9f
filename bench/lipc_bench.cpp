// Nanoseconds per call of the LIPC audio-thread steps, each beside a peer
// measured in the same run:
// - uncontended try-take + post of a named slice semaphore (the access
//   semaphore the audio thread takes each block) against an unnamed
//   process-shared sem_t and a std::mutex try_lock/unlock;
// - one 16-channel 1024-frame copy into a send slice of a real segment
//   (bounds-checked channel lookup + memcpy) against a plain memcpy of the
//   same 64 KiB between two heap buffers.
// Each figure is the median of 7 rounds.

#include "lipc/lipc_records_slices.h"
#include "lipc/lipc_semaphore.h"
#include "lipc/lipc_shm.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <semaphore.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kRounds = 7;

// Runs kRounds rounds of `iterations` calls each and divides each round's wall time by the call
// count; with 2,000,000 calls taking 40 ms in a round, that round gives 20 ns per call.
template <class F>
double nsPerCall(long iterations, F&& body)
{
    std::vector<double> rounds;
    for (int r = 0; r < kRounds; ++r)
    {
        const auto start = std::chrono::steady_clock::now();
        for (long i = 0; i < iterations; ++i)
            body();
        const auto stop = std::chrono::steady_clock::now();
        rounds.push_back(std::chrono::duration<double, std::nano>(stop - start).count() / static_cast<double>(iterations));
    }
    std::sort(rounds.begin(), rounds.end());
    // The middle of the seven sorted rounds, index 3, so up to three rounds slowed by preemption
    // at either end leave the figure unchanged.
    return rounds[kRounds / 2];
}

void report(const char* what, double ours, const char* peerName, double peer)
{
    std::printf("%-44s %9.1f ns/call   %-28s %9.1f ns/call   ratio %.2f\n", what, ours, peerName, peer, ours / peer);
}

volatile int g_sink = 0; // keeps results alive

} // namespace

int main()
{
    // mkdtemp replaces the XXXXXX in place, so the template must be a writable array, not a string
    // literal.
    char root[] = "/tmp/lipc-bench-XXXXXX";
    if (::mkdtemp(root) == nullptr)
        return 1;
    ::setenv("LIPC_ROOT", root, 1);
    // The process id in every name keeps two runs at once from meeting on the same semaphore or
    // segment.
    const std::string id = "bench-" + std::to_string(::getpid());

    // --- slice semaphore -----------------------------------------------------------
    {
        LIPC::Semaphore record((id + "SHMSliceBufferAccessMutex").c_str(), 1);
        LIPC::SemaphoreHandle handle(record);
        if (!handle.isOpen())
            return 2;
        // The second argument 1 makes it process-shared, and the initial count of 1 matches the
        // named semaphore's, so both peers start from one free unit.
        sem_t local;
        ::sem_init(&local, 1, 1);
        std::mutex mutex;
        constexpr long n = 2'000'000;

        // With the count at 1, every tryTake succeeds and release puts the count back, so each
        // call times the uncontended path only.
        const double ours = nsPerCall(n, [&] {
            if (handle.tryTake() == LIPC::WaitResult::taken)
                handle.release();
        });
        const double peer = nsPerCall(n, [&] {
            if (::sem_trywait(&local) == 0)
                ::sem_post(&local);
        });
        const double lock = nsPerCall(n, [&] {
            if (mutex.try_lock())
                mutex.unlock();
        });
        report("slice semaphore try-take + post", ours, "unnamed sem_t", peer);
        report("slice semaphore try-take + post", ours, "std::mutex try_lock/unlock", lock);

        // The two halves apart: batches of posts, then as many takes.
        constexpr int kBatch = 1024;
        // Each batch posts 1024 times, raising the count from 1 to 1025, then takes 1024 times
        // back down to 1, so no take ever finds the count at zero. Each half is divided by 200 ×
        // 1024 calls, and the median round is kept.
        const auto halves = [&](auto&& post, auto&& take, double& postNs, double& takeNs) {
            std::vector<double> posts, takes;
            for (int r = 0; r < kRounds; ++r)
            {
                double p = 0, t = 0;
                for (int b = 0; b < 200; ++b)
                {
                    auto t0 = std::chrono::steady_clock::now();
                    for (int i = 0; i < kBatch; ++i)
                        post();
                    auto t1 = std::chrono::steady_clock::now();
                    for (int i = 0; i < kBatch; ++i)
                        take();
                    auto t2 = std::chrono::steady_clock::now();
                    p += std::chrono::duration<double, std::nano>(t1 - t0).count();
                    t += std::chrono::duration<double, std::nano>(t2 - t1).count();
                }
                posts.push_back(p / (200.0 * kBatch));
                takes.push_back(t / (200.0 * kBatch));
            }
            std::sort(posts.begin(), posts.end());
            std::sort(takes.begin(), takes.end());
            postNs = posts[kRounds / 2];
            takeNs = takes[kRounds / 2];
        };
        double ourPost = 0, ourTake = 0, peerPost = 0, peerTake = 0;
        // The take's result goes to the volatile sink so the call's result is used.
        halves([&] { handle.release(); }, [&] { g_sink = static_cast<int>(handle.tryTake()); }, ourPost, ourTake);
        halves([&] { ::sem_post(&local); }, [&] { g_sink = ::sem_trywait(&local); }, peerPost, peerTake);
        report("slice semaphore try-take (count available)", ourTake, "unnamed sem_t", peerTake);
        report("slice semaphore post", ourPost, "unnamed sem_t", peerPost);
        ::sem_destroy(&local);
    }

    // --- slice copy -------------------------------------------------------------------
    {
        constexpr std::uint16_t kChannels = 16;
        constexpr std::size_t kFrames = 1024;
        // The segment is sized for 16 channels; allocateChannelCount then lays those channels out
        // within its mSize bytes, and either step failing ends the run with status 3.
        LIPC::ShmManagedCreateOpen<LIPC::SHMSlices> slices((id + "-send").c_str(), LIPC::SHMSlices::sizeOfStruct(kChannels));
        if (!slices.isAttached() || !slices->allocateChannelCount(kChannels, slices.mSize))
            return 3;
        std::vector<float> source(kChannels * kFrames);
        for (std::size_t i = 0; i < source.size(); ++i)
            source[i] = static_cast<float>(i % 977) * 0.001f;
        std::vector<float> target(source.size());
        constexpr long n = 20'000;
        int slice = 0;

        const double ours = nsPerCall(n, [&] {
            // Moves to the next slice each call, wrapping at kSliceCount, so the copies are spread
            // over every slice.
            slice = (slice + 1) % LIPC::SHMSlices::kSliceCount;
            // A channel whose lookup returns null is skipped instead of copied.
            for (unsigned c = 0; c < kChannels; ++c)
                if (float* out = slices->channelSamples(slice, c, slices.mSize))
                    std::memcpy(out, source.data() + c * kFrames, kFrames * sizeof(float));
            // The frame count and ready flag are set only after all 16 channels are written.
            slices->mSlices[slice].setFrameCount(kFrames);
            slices->mSlices[slice].setReady(true);
        });
        const double peer = nsPerCall(n, [&] {
            std::memcpy(target.data(), source.data(), source.size() * sizeof(float));
            // One element of the copy is read into the sink; with n = 20,000 and 16,384 floats,
            // that is index 3616.
            g_sink = static_cast<int>(target[n % target.size()]);
        });
        report("16 x 1024 slice copy into the segment", ours, "memcpy of 64 KiB", peer);
    }

    // Cleanup runs in this order: the segment is removed, then its key file under the temporary
    // root is unlinked, and only then the folder is removed, since rmdir succeeds only on an empty
    // folder.
    LIPC::ShmManaged::remove((id + "-send").c_str());
    const std::string keyFile = std::string(root) + "/LIPC_" + id + "-send";
    ::unlink(keyFile.c_str());
    ::rmdir(root);
    return 0;
}
