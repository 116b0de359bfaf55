// The bench itself: what later tests rely on must hold here first.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <syslog.h>
#include <unistd.h>

#include "tests/bench/bench.h"

namespace {

TEST(Bench, ChildSeesTheRootWithItsOwnPathsAndSyslogIsCaptured) {
    BENCH_REQUIRE();
    bench::FakeAppliance appliance;
    appliance.WriteFile("/etc/marker", "inside\n");
    const auto o = appliance.Call([] {
        syslog(LOG_WARNING, "hello %d", 7);
        syslog(LOG_DEBUG, "second");
        return access("/etc/marker", F_OK) == 0 && access("/bin/busybox", X_OK) == 0 ? 42 : 0;
    });
    ASSERT_TRUE(o.exited) << o.err;
    EXPECT_EQ(o.value, 42);
    ASSERT_EQ(o.logs.size(), 2u) << o.LogText();
    EXPECT_EQ(o.logs[0].priority, LOG_WARNING);
    EXPECT_EQ(o.logs[0].text, "hello 7");
    EXPECT_EQ(o.logs[1].priority, LOG_DEBUG);
}

TEST(Bench, ManyMessagesDoNotBlockTheChild) {
    // The datagram queue is short; the parent must read while the child writes.
    BENCH_REQUIRE();
    bench::FakeAppliance appliance;
    const auto o = appliance.Call([] {
        for (int i = 0; i < 500; ++i) syslog(LOG_INFO, "message %d", i);
        return 0;
    });
    ASSERT_EQ(o.logs.size(), 500u);
    EXPECT_EQ(o.logs.back().text, "message 499");
}

TEST(Bench, ToolsRecordTheirCallsAndBusyboxShellRuns) {
    BENCH_REQUIRE();
    bench::FakeAppliance appliance;
    appliance.AddTool("/sbin/fake-tool", "echo ran > /tmp/ran; exit 3");
    const auto o = appliance.Call([] {
        const int status = system("/sbin/fake-tool one 'two words'");
        return WEXITSTATUS(status);
    });
    EXPECT_EQ(o.value, 3);
    EXPECT_EQ(appliance.ReadFile("/tmp/ran"), "ran\n");
    ASSERT_EQ(appliance.ToolCalls().size(), 1u);
    EXPECT_EQ(appliance.ToolCalls()[0], "/sbin/fake-tool one two words");
}

TEST(Bench, MountsStayInTheChildsNamespace) {
    BENCH_REQUIRE();
    bench::FakeAppliance appliance;
    appliance.MakeDir("/mnt");
    const auto o = appliance.Call([] { return mount("none", "/mnt", "tmpfs", 0, nullptr); });
    EXPECT_EQ(o.value, 0);
    // The host never saw it: the directory is a plain, empty directory here.
    EXPECT_EQ(bench::HostShell("grep -q \" " + appliance.Path("/mnt") + " \" /proc/self/mountinfo"), 1);
}

TEST(Bench, LoopDeviceCarriesAnExt2ImageAndIsDetached) {
    BENCH_REQUIRE();
    bench::FakeAppliance appliance;
    const std::string image = appliance.Path("/.bench/boot.img");
    bench::MakeExt2Image(image, 4096);
    std::string loopPath;
    {
        bench::LoopDevice loop(image);
        loopPath = loop.path();
        appliance.MakeNode("/dev/qorvboot2", S_IFBLK | 0600, loop.dev());
        appliance.MakeDir("/tmp/bootmnt");
        const auto o = appliance.Call([] {
            if (mount("/dev/qorvboot2", "/tmp/bootmnt", "ext2", 0, nullptr) != 0) return -1;
            return system("echo kernel > /tmp/bootmnt/zImage") == 0 ? 0 : -2;
        });
        ASSERT_EQ(o.value, 0) << o.err;
    }
    // Detached: the device has no backing file any more.
    EXPECT_NE(bench::HostShell("losetup " + loopPath + " >/dev/null 2>&1"), 0);
    // And the file written through the mount is in the image.
    EXPECT_EQ(bench::HostShell("debugfs -R 'cat /zImage' " + image + " 2>/dev/null | grep -qx kernel"), 0);
}

}  // namespace
