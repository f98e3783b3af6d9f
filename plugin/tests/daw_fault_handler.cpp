// A DAW-like program with a SIGBUS handler of its own: it loads the LV2
// through lilv, the plug-in joins a running Q3DHost, the program frees the
// plug-in and then faults on a mapping of its own (a file shrunk under it).
// Its handler must see that fault, and one while the plug-in is loaded,
// whether it was installed before the plug-in came or after.
// Usage: daw_fault_handler BUNDLE_DIR Q3DHOST before|after
// Exit status 0 when every fault reached the program's handler.

#include "lv2host.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace daw_fault_handler {
namespace {

// The program's own mapping: one page of a file with no name.
volatile char* gOwn = nullptr;
std::atomic<int> gSeen{0};

// What a DAW's handler might do with a fault of its own: take note, put a
// page there, go on.
void onOwnBus(int, siginfo_t* info, void*)
{
    char* page = const_cast<char*>(gOwn);
    if (info == nullptr || info->si_addr != page)
        ::_exit(3); // a fault we did not make
    gSeen.fetch_add(1);
    ::mmap(page, 4096, PROT_READ | PROT_WRITE, MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
}

void installOwnHandler()
{
    struct sigaction action
    {
    };
    action.sa_sigaction = &onOwnBus;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, nullptr);
}

// Maps a fresh page of our own and shrinks its file: the next read faults.
bool mapAndShrinkOwnPage()
{
    const int fd = ::memfd_create("daw-own", MFD_CLOEXEC);
    if (fd == -1 || ::ftruncate(fd, 4096) != 0)
        return false;
    void* p = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED)
        return false;
    gOwn = static_cast<volatile char*>(p);
    const bool shrunk = ::ftruncate(fd, 0) == 0;
    ::close(fd);
    return shrunk;
}

// One fault on our own page; true when our handler saw it.
bool ownFaultSeen(const char* when)
{
    if (!mapAndShrinkOwnPage())
        return false;
    const int before = gSeen.load();
    (void)gOwn[0];
    ::munmap(const_cast<char*>(gOwn), 4096);
    const bool seen = gSeen.load() == before + 1;
    std::printf("a fault of our own %s: %s\n", when, seen ? "seen by our handler" : "NOT seen");
    return seen;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool waitForText(const std::string& path, const std::string& text, int ms)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until)
    {
        if (readFile(path).find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

int run(const std::string& bundle, const std::string& hostProgram, bool before)
{
    // A session of our own, and no host program where the plug-in looks for
    // one (it joins ours).
    std::string work = (std::filesystem::temp_directory_path() / "qp-daw-fault-XXXXXX").string();
    if (::mkdtemp(work.data()) == nullptr)
        return 2;
    const std::string prefix = "QPD-----" + std::to_string(::getpid());
    ::setenv("LIPC_ROOT", (work + "/lipc").c_str(), 1);
    ::setenv("LIPC_SESSION_PREFIX", prefix.c_str(), 1);
    ::setenv("QP_LIBRARY_ROOT", (work + "/library").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (work + "/config").c_str(), 1);
    for (const char* dir : {"/lipc", "/library", "/config"})
        std::filesystem::create_directories(work + dir);

    const std::string hostLog = work + "/host.log";
    std::fflush(nullptr);
    const pid_t host = ::fork();
    if (host == 0)
    {
        // A program that crashes takes its host with it (the host's stop
        // removes its session objects).
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        const int fd = ::open(hostLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::execl(hostProgram.c_str(), hostProgram.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    bool ok = waitForText(hostLog, "start Audio process start requested", 20000);
    if (!ok)
        std::printf("the host did not start:\n%s\n", readFile(hostLog).c_str());

    if (before)
        installOwnHandler();
    ok = ok && (!before || ownFaultSeen("before the plug-in"));
    if (ok)
    {
        qphost::Plugin plugin(bundle, 48000.0, 512, 512);
        {
            qphost::Instance instance = plugin.instantiate(512, 8192);
            lilv_instance_activate(instance.lilv);
            // Blocks as a DAW runs them, until the plug-in has joined.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            bool joined = false;
            while (!joined && std::chrono::steady_clock::now() < until)
            {
                lilv_instance_run(instance.lilv, 512);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                joined = readFile(hostLog).find("CLIENT REGISTRATION (") != std::string::npos;
            }
            std::printf("the plug-in %s the session\n", joined ? "joined" : "did NOT join");
            ok = joined;
            if (!before)
                installOwnHandler();
            ok = ownFaultSeen("while the plug-in is loaded") && ok;
            lilv_instance_deactivate(instance.lilv);
        }
        ok = waitForText(hostLog, "CLIENT UNREGISTRATION (", 10000) && ok;
    }
    // The plug-in is freed and its world with it (lilv closes the library).
    ok = ok && ownFaultSeen("after the plug-in was freed");

    ::kill(host, SIGTERM);
    int status = 0;
    ::waitpid(host, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    {
        std::printf("the host ended with status %d:\n%s\n", status, readFile(hostLog).c_str());
        ok = false;
    }
    std::error_code ignored;
    std::filesystem::remove_all(work, ignored);
    return ok ? 0 : 1;
}

} // namespace
} // namespace daw_fault_handler

int main(int argc, char** argv)
{
    if (argc != 4 || (std::strcmp(argv[3], "before") != 0 && std::strcmp(argv[3], "after") != 0))
    {
        std::fprintf(stderr, "usage: %s BUNDLE_DIR Q3DHOST before|after\n", argv[0]);
        return 2;
    }
    return daw_fault_handler::run(argv[1], argv[2], std::strcmp(argv[3], "before") == 0);
}
