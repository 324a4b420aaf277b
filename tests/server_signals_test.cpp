// Stopping a server on SIGINT and SIGTERM with vellitor::StopSignals, in a
// program of its own (tests/signals_probe.cpp) that the test signals.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <thread>
#include <vector>

#include "process.h"

using namespace vtest;
using namespace std::chrono_literals;

namespace {

const std::string kProbe = SIGNALS_PROBE_PATH;

TEST(StopSignals, TheFirstSignalStopsAndTheGameSeesStopped) {
    struct Case {
        const char* name;
        int signal;
        bool ignoredBefore;  // as in a shell's background job
    } cases[] = {{"SIGINT", SIGINT, false},
                 {"SIGTERM", SIGTERM, false},
                 {"SIGINT, ignored before", SIGINT, true},
                 {"SIGTERM, ignored before", SIGTERM, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {kProbe, "watch", "0"};
        if (c.ignoredBefore) argv.push_back("ignored");
        Process p(argv);
        ASSERT_TRUE(p.waitForOutput("playing")) << p.output();
        p.signal(c.signal);
        auto status = p.waitExit();
        ASSERT_TRUE(status) << "still running: " << p.output();
        EXPECT_TRUE(status->exited) << *status;
        EXPECT_EQ(status->code, 0);
        EXPECT_NE(p.output().find("told " + std::to_string(c.signal) + " stop"), std::string::npos)
            << p.output();
        EXPECT_NE(p.output().find("game ended: stopped"), std::string::npos) << p.output();
        EXPECT_NE(p.output().find("run returned: 1 stopped, 0 failed"), std::string::npos) << p.output();
    }
}

TEST(StopSignals, WithADrainTimeTheFirstSigtermDrainsAndTheNextStops) {
    struct Case {
        const char* name;
        int second;
    } cases[] = {{"SIGTERM twice", SIGTERM}, {"SIGTERM, then SIGINT", SIGINT}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Process p({kProbe, "watch", "60000"});
        ASSERT_TRUE(p.waitForOutput("playing")) << p.output();
        p.signal(SIGTERM);
        ASSERT_TRUE(p.waitForOutput("told 15 drain")) << p.output();
        // Draining: the player's game goes on.
        std::this_thread::sleep_for(300ms);
        EXPECT_TRUE(p.running()) << p.output();
        EXPECT_EQ(p.output().find("game ended"), std::string::npos) << p.output();
        p.signal(c.second);
        auto status = p.waitExit();
        ASSERT_TRUE(status) << "still running: " << p.output();
        EXPECT_TRUE(status->exited && status->code == 0) << *status;
        EXPECT_NE(p.output().find("told " + std::to_string(c.second) + " stop"), std::string::npos)
            << p.output();
        EXPECT_NE(p.output().find("game ended: stopped"), std::string::npos) << p.output();
    }
}

TEST(StopSignals, WaitReturnsEachSignalOnceAndZeroAtTheTimeOut) {
    Process p({kProbe, "wait"});
    ASSERT_TRUE(p.waitForOutput("ready")) << p.output();
    EXPECT_NE(p.output().find("timed out with 0 after the time-out"), std::string::npos) << p.output();
    // Two SIGTERMs sent while no wait was on: one for each of the next two
    // waits, none for the third.
    EXPECT_NE(p.output().find("kept 15\nkept 15\nkept 0\n"), std::string::npos) << p.output();
    p.signal(SIGTERM);
    ASSERT_TRUE(p.waitForOutput("signal 15")) << p.output();
    p.signal(SIGINT);
    auto status = p.waitExit();
    ASSERT_TRUE(status) << p.output();
    EXPECT_TRUE(status->exited && status->code == 0) << *status << p.output();
    EXPECT_NE(p.output().find("signal 2"), std::string::npos) << p.output();
}

// Other threads may run before StopSignals, and a signal that comes before
// the watch is kept for it rather than lost or fatal.
TEST(StopSignals, ASignalBeforeTheWatchIsKeptForIt) {
    Process p({kProbe, "early"});
    auto status = p.waitExit();
    ASSERT_TRUE(status) << "still running: " << p.output();
    EXPECT_TRUE(status->exited && status->code == 0) << *status << p.output();
    const std::size_t before = p.output().find("signalled before the watch");
    const std::size_t told = p.output().find("told 15 stop");
    ASSERT_NE(before, std::string::npos) << p.output();
    EXPECT_NE(told, std::string::npos) << p.output();
    EXPECT_GT(told, before) << p.output();
    EXPECT_NE(p.output().find("run returned"), std::string::npos) << p.output();
}

// A watch that its own told destroys leaves out the action it was told of,
// and takes no more signals.
TEST(StopSignals, AWatchEndedByItsToldActsNoMore) {
    Process p({kProbe, "told-ends-watch"});
    ASSERT_TRUE(p.waitForOutput("watching")) << p.output();
    p.signal(SIGINT);
    ASSERT_TRUE(p.waitForOutput("not stopped")) << p.output();
    EXPECT_NE(p.output().find("told 2"), std::string::npos) << p.output();
    p.signal(SIGTERM);
    auto status = p.waitExit();
    ASSERT_TRUE(status) << "still running: " << p.output();
    EXPECT_TRUE(status->exited && status->code == 0) << *status << p.output();
    EXPECT_NE(p.output().find("next 15"), std::string::npos) << p.output();
}

// Caught whatever they did before, ignored included, with interrupted reads
// and writes restarted; put back as they were afterwards.
TEST(StopSignals, CatchesWhateverTheSignalsDidAndPutsThatBack) {
    Process p({kProbe, "dispositions"});
    auto status = p.waitExit();
    ASSERT_TRUE(status) << p.output();
    EXPECT_TRUE(status->exited && status->code == 0) << *status << p.output();
    for (const char* before : {"default", "ignored", "own handler"})
        for (int sig : {SIGINT, SIGTERM}) {
            const std::string line = std::string(before) + " " + std::to_string(sig) + ": ";
            const std::string out = p.output();
            const std::size_t at = out.find(line);
            ASSERT_NE(at, std::string::npos) << line << out;
            const std::string said = out.substr(at, out.find('\n', at) - at);
            EXPECT_EQ(said.substr(said.size() - 5), " (ok)") << said;
        }
}

}  // namespace
