// The driver's shell-command runner.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/bench/bench.h"
#include "updater/driver/execute.h"

namespace {

TEST(UPDTExecute, ResultAndFailureMessage) {
    BENCH_REQUIRE();
    struct Case {
        const char* cmd;
        int result;
        const char* loggedRet;  // nullptr: nothing logged
    };
    const Case cases[] = {
        {"true", 0, nullptr},
        {"exit 2", -1, "2"},
        {"/bin/no-such-program", -1, "127"},
        {"exit 255", -1, "255"},
        // Killed by a signal: the status divided by 256 is 0, but it failed.
        {"kill -9 $$", -1, "-1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cmd);
        bench::FakeAppliance appliance;
        const auto o = appliance.Call([&] { return UPDTExecute(c.cmd); });
        ASSERT_TRUE(o.exited) << o.err;
        EXPECT_EQ(o.value, c.result);
        if (c.loggedRet == nullptr) {
            EXPECT_TRUE(o.logs.empty()) << o.LogText();
            continue;
        }
        ASSERT_EQ(o.logs.size(), 1u) << o.LogText();
        EXPECT_EQ(o.logs[0].priority, LOG_ERR);
        // The message names the file and line twice: as prefix and after the function.
        int line = 0;
        ASSERT_EQ(sscanf(o.logs[0].text.c_str(), "execute.cpp:%d ", &line), 1) << o.logs[0].text;
        const std::string at = std::to_string(line);
        EXPECT_EQ(o.logs[0].text, "execute.cpp:" + at + " UPDTExecute(" + at + "): failed to execute cmd=[" +
                                      c.cmd + "], ret = " + c.loggedRet);
    }
}

TEST(UPDTExecute, AbsentCommandFailsAtOnceWithoutRunningTheShell) {
    BENCH_REQUIRE();
    bench::FakeAppliance appliance;
    // Without its shell the appliance could not run anything: an absent command
    // must still fail rather than ask whether a shell exists.
    appliance.Remove("/bin/sh");
    const auto o = appliance.Call([] { return UPDTExecute(nullptr); });
    EXPECT_EQ(o.value, -1);
    EXPECT_TRUE(o.logs.empty()) << o.LogText();
}

TEST(UPDTExecute, CommandRunsThroughTheShellWithQuotedArguments) {
    BENCH_REQUIRE();
    bench::FakeAppliance appliance;
    appliance.AddTool("/sbin/fake-tool", "exit 0");
    const auto o = appliance.Call([] { return UPDTExecute("/sbin/fake-tool 'a b' c && echo ok > /tmp/ok"); });
    EXPECT_EQ(o.value, 0);
    ASSERT_EQ(appliance.ToolCalls().size(), 1u);
    EXPECT_EQ(appliance.ToolCalls()[0], "/sbin/fake-tool a b c");
    EXPECT_EQ(appliance.ReadFile("/tmp/ok"), "ok\n");
}

}  // namespace
