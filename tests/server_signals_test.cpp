// Stopping a server on SIGINT and SIGTERM with vellitor::StopSignals, in a
// program of its own (tests/signals_probe.cpp) that the test signals.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <thread>

#include "process.h"

using namespace vtest;
using namespace std::chrono_literals;

namespace {

const std::string kProbe = SIGNALS_PROBE_PATH;

TEST(StopSignals, TheFirstSignalStopsAndTheGameSeesStopped) {
    struct Case {
        const char* name;
        int signal;
    } cases[] = {{"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Process p({kProbe, "watch", "0"});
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
    p.signal(SIGTERM);
    ASSERT_TRUE(p.waitForOutput("signal 15")) << p.output();
    p.signal(SIGINT);
    auto status = p.waitExit();
    ASSERT_TRUE(status) << p.output();
    EXPECT_TRUE(status->exited && status->code == 0) << *status << p.output();
    EXPECT_NE(p.output().find("signal 2"), std::string::npos) << p.output();
}

TEST(StopSignals, RefusedOnceOtherThreadsRun) {
    Process p({kProbe, "late"});
    auto status = p.waitExit();
    ASSERT_TRUE(status) << p.output();
    EXPECT_EQ(status->code, 3) << p.output();
    EXPECT_NE(p.output().find("make it first in main()"), std::string::npos) << p.output();
}

}  // namespace
