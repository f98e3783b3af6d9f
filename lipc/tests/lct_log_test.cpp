/*
 * Checks that Lct::Log turns each call into one line, "<stamp> <TAG> where message\n", and hands
 * it to the right sink. The LogLine fixture swaps the process-wide sinks for capture functions
 * that append to g_captured, and puts the previous sinks back after each test. Each test clears
 * the capture first and then inspects the vectors. Lct::formatLogLine is also called directly with
 * a fixed time, so the microsecond field can be checked digit by digit. debugLog is covered as
 * well; its lines carry no stamp and go to the stderr sink only.
 */
#include "lipc/lct_log.h"

#include <gtest/gtest.h>

// GCC 12 reports a false -Wmaybe-uninitialized inside <regex>'s std::function
// members when the sanitizers are on.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <syslog.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace lct_log_test {

// Captures what each sink receives; one entry per sink call.
struct Captured
{
    // One mutex guards all four vectors, because ConcurrentCallersEachDeliverWholeLines logs from
    // four threads at once.
    std::mutex lock;
    std::vector<std::string> out, err, sys;
    std::vector<int> priorities;
};
Captured g_captured;

// Checking strlen against the length argument shows the length is exact and that the text holds no
// NUL before its end.
void captureOut(const char* line, std::size_t length)
{
    std::lock_guard<std::mutex> l(g_captured.lock);
    EXPECT_EQ(std::strlen(line), length);
    g_captured.out.emplace_back(line, length);
}
void captureErr(const char* line, std::size_t length)
{
    std::lock_guard<std::mutex> l(g_captured.lock);
    EXPECT_EQ(std::strlen(line), length);
    g_captured.err.emplace_back(line, length);
}
// The syslog sink gets no length. Its priority goes into a parallel vector, so priorities[i]
// belongs to sys[i].
void captureSys(int priority, const char* line)
{
    std::lock_guard<std::mutex> l(g_captured.lock);
    g_captured.sys.emplace_back(line);
    g_captured.priorities.push_back(priority);
}
// The sinks are given by position: stdout, stderr, syslog. PercentSignsInArgumentsAreData reads
// the third as toSyslog.
const Lct::LogSinks kCapture{captureOut, captureErr, captureSys};

// The stamp is "YYYY-MM-DD HH:MM:SS.uuuuuu", which is 4+1+2+1+2+1+2+1+2+1+2+1+6 = 26 characters.
// That is why a later test cuts the line at 26.
const std::string kStamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6})";

class LogLine : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The sinks that were installed before are kept both for TearDown and for the test that
        // borrows the real syslog sink.
        _previous = Lct::setLogSinks(&kCapture);
        clear();
    }
    static void clear()
    {
        std::lock_guard<std::mutex> l(g_captured.lock);
        g_captured.out.clear();
        g_captured.err.clear();
        g_captured.sys.clear();
        g_captured.priorities.clear();
    }
    // TearDown also runs after a failed ASSERT, so a test never leaves the capture sinks
    // installed.
    void TearDown() override { Lct::setLogSinks(_previous); }
    const Lct::LogSinks* _previous = nullptr;
};

TEST_F(LogLine, LevelsGoToTheirSinksWithTheirTags)
{
    struct Case
    {
        int level;
        const char* where;
        std::string expectTail; // after "<stamp> "
        bool toStdout;
    };
    // INFO goes to stdout only. Every other value, unknown levels 5 and -1 included, goes to
    // stderr and syslog. An unknown level prints no tag, and a null where drops the word together
    // with its space.
    const Case cases[] = {
        {Lct::INFO, "remove", "<INFO> remove message 42\n", true},
        {Lct::WARN, "setString", "<WARN> setString message 42\n", false},
        {Lct::ERRO, "shmKey", "<ERRO> shmKey message 42\n", false},
        {Lct::INFO, nullptr, "<INFO> message 42\n", true},
        {Lct::ERRO, nullptr, "<ERRO> message 42\n", false},
        {5, "odd", "odd message 42\n", false}, // unknown level: no tag, error path
        {-1, nullptr, "message 42\n", false},
    };
    for (const auto& c : cases)
    {
        clear();
        Lct::Log(static_cast<Lct::eLogLevel>(c.level), c.where, "message %d", 42);
        const std::regex shape("^" + kStamp + " " + c.expectTail + "$");
        if (c.toStdout)
        {
            ASSERT_EQ(g_captured.out.size(), 1u) << c.expectTail;
            EXPECT_TRUE(std::regex_match(g_captured.out[0], shape)) << "[" << g_captured.out[0] << "]";
            EXPECT_TRUE(g_captured.err.empty());
            EXPECT_TRUE(g_captured.sys.empty());
        }
        else
        {
            ASSERT_EQ(g_captured.err.size(), 1u) << c.expectTail;
            ASSERT_EQ(g_captured.sys.size(), 1u);
            EXPECT_TRUE(std::regex_match(g_captured.err[0], shape)) << "[" << g_captured.err[0] << "]";
            // The syslog sink receives exactly the stderr text, stamp and newline included.
            EXPECT_EQ(g_captured.sys[0], g_captured.err[0]);
            // Every level that is not INFO is sent to syslog at LOG_WARNING, including ERRO and
            // unknown levels.
            EXPECT_EQ(g_captured.priorities[0], LOG_WARNING);
            EXPECT_TRUE(g_captured.out.empty());
        }
    }
}

TEST_F(LogLine, ExampleLineAndCurrentLocalTime)
{
    // The logger reads the precise clock; time() reads the coarse one, which
    // can still show the last second just after the precise one turned.
    const auto seconds = [] { return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()); };
    const std::time_t before = seconds();
    Lct::Log(Lct::ERRO, "shmKey", "Could not create key for shm object (ftok) (%s): %s", "LIPC_SESSION",
             "No such file or directory");
    const std::time_t after = seconds();
    ASSERT_EQ(g_captured.err.size(), 1u);
    const std::string& line = g_captured.err[0];
    const std::string tail =
        " <ERRO> shmKey Could not create key for shm object (ftok) (LIPC_SESSION): No such file or directory\n";
    ASSERT_GT(line.size(), tail.size());
    // Skipping the 26-character stamp leaves the space, the tag, the where and the message.
    EXPECT_EQ(line.substr(26), tail);

    // The stamp is local time, within the call.
    std::tm parsed{};
    // strptime reads only up to the seconds and stops at the '.', so the microseconds are not
    // parsed.
    ASSERT_NE(strptime(line.c_str(), "%Y-%m-%d %H:%M:%S", &parsed), nullptr);
    // Setting -1 lets mktime decide daylight saving time itself, so a summer stamp is not read an
    // hour off.
    parsed.tm_isdst = -1;
    const std::time_t stamped = std::mktime(&parsed);
    EXPECT_GE(stamped, before);
    EXPECT_LE(stamped, after);
}

TEST_F(LogLine, MicrosecondsAlwaysSixDigits)
{
    char line[Lct::kLogLineBytes];
    std::tm t{};
    t.tm_year = 2016 - 1900;
    t.tm_mon = 3;
    t.tm_mday = 12;
    t.tm_hour = 10;
    t.tm_min = 15;
    t.tm_sec = 2;
    t.tm_isdst = -1;
    // The fields are local time, so formatting them back in local time gives the same date in any
    // time zone.
    const long seconds = static_cast<long>(std::mktime(&t));
    struct Case
    {
        long micros;
        const char* text;
    };
    // The microseconds are zero-padded to six digits: 7 becomes ".000007" and 4311 becomes
    // ".004311".
    const Case cases[] = {{7, "2016-04-12 10:15:02.000007 <INFO> x\n"},
                          {4311, "2016-04-12 10:15:02.004311 <INFO> x\n"},
                          {0, "2016-04-12 10:15:02.000000 <INFO> x\n"},
                          {999999, "2016-04-12 10:15:02.999999 <INFO> x\n"}};
    for (const auto& c : cases)
    {
        const std::size_t n = Lct::formatLogLine(line, Lct::INFO, nullptr, "x", seconds, c.micros);
        EXPECT_EQ(std::string(line, n), c.text);
    }
}

TEST_F(LogLine, OverlongMessageAndWhereAreCutAndStillEndTheLine)
{
    // A 10000-character message with a 3000-character where overflows the line. Both the stderr
    // path and the stdout path must come out at kLogLineBytes - 1 characters, ending in the only
    // newline.
    const std::string longText(5000, 'm');
    const std::string longWhere(3000, 'w');
    Lct::Log(Lct::WARN, longWhere.c_str(), "%s%s", longText.c_str(), longText.c_str());
    Lct::Log(Lct::INFO, "op", "%s", longText.c_str());
    ASSERT_EQ(g_captured.err.size(), 1u);
    ASSERT_EQ(g_captured.out.size(), 1u);
    for (const std::string* line : {&g_captured.err[0], &g_captured.out[0]})
    {
        EXPECT_EQ(line->size(), Lct::kLogLineBytes - 1);
        EXPECT_EQ(line->back(), '\n');
        EXPECT_EQ(line->find('\n'), line->size() - 1);
    }
    // On the INFO line the short where "op" survives whole; only the message is cut.
    EXPECT_TRUE(std::regex_match(g_captured.out[0], std::regex("^" + kStamp + R"( <INFO> op m+\n$)")));
}

TEST_F(LogLine, PercentSignsInArgumentsAreData)
{
    // A client name or error text may carry conversions; they must reach every
    // sink, the real syslog included, as plain characters.
    const Lct::LogSinks withRealSyslog{captureOut, captureErr, _previous->toSyslog};
    Lct::setLogSinks(&withRealSyslog);
    // The where, the format argument and the message all contain conversions. Expecting them
    // verbatim shows that none of them is used as a format.
    Lct::Log(Lct::ERRO, "%s%n", "%s", "name %s%s%s%s%n%p %d");
    // The capture sinks go back in at once, so only this one line reaches the real syslog.
    Lct::setLogSinks(&kCapture);
    ASSERT_EQ(g_captured.err.size(), 1u);
    EXPECT_NE(g_captured.err[0].find("<ERRO> %s%n name %s%s%s%s%n%p %d\n"), std::string::npos) << g_captured.err[0];

    // A lone '%' in a WARN message also reaches the syslog sink unchanged.
    Lct::Log(Lct::WARN, nullptr, "%s", "100% sure");
    ASSERT_EQ(g_captured.sys.size(), 1u);
    EXPECT_NE(g_captured.sys[0].find("<WARN> 100% sure\n"), std::string::npos);
}

TEST_F(LogLine, ConcurrentCallersEachDeliverWholeLines)
{
    // Four threads write 200 lines each, 800 in all. Odd lines are INFO and go to stdout; even
    // lines are WARN and go to stderr. Every captured line must match the whole shape, which shows
    // that no two calls were mixed into one line.
    constexpr int kThreads = 4;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
                Lct::Log(i % 2 ? Lct::INFO : Lct::WARN, "worker", "thread %d line %d", t, i);
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(g_captured.out.size() + g_captured.err.size(), std::size_t(kThreads * kLines));
    const std::regex shape("^" + kStamp + R"( <(INFO|WARN)> worker thread \d line \d+\n$)");
    for (const auto& l : g_captured.out)
        ASSERT_TRUE(std::regex_match(l, shape)) << l;
    for (const auto& l : g_captured.err)
        ASSERT_TRUE(std::regex_match(l, shape)) << l;
}

TEST_F(LogLine, DebugLogWritesWhereAndMessageToStderr)
{
    // debugLog writes "(where) message\n" with no stamp. A null where gives "()".
    Lct::debugLog("probe", "value %d", 7);
    Lct::debugLog(nullptr, "plain");
    ASSERT_EQ(g_captured.err.size(), 2u);
    EXPECT_EQ(g_captured.err[0], "(probe) value 7\n");
    EXPECT_EQ(g_captured.err[1], "() plain\n");
    EXPECT_TRUE(g_captured.out.empty());
    EXPECT_TRUE(g_captured.sys.empty());
}

} // namespace lct_log_test
