// The package against the system on the disk: the disk version check (-d)
// and the disk step of an analysis in the network-install environment.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/bench/bench.h"
#include "tests/bench/volumes.h"
#include "tests/updater/driver/driver_fixture.h"
#include "updater/driver/updater.h"
#include "updater/driver/version.h"

namespace {

using driver_test::PatchVersion;
using driver_test::SystemVersion;

// Loop devices over disk images: an empty file system, and systems of the
// given version files.
class Disks {
public:
    // Disks keeps a reference to the appliance, so the appliance must outlive it; the loop devices
    // it owns are released when it goes out of scope.
    explicit Disks(const bench::FakeAppliance& appliance) : appliance_(appliance) {}

    // The device number of a disk holding `version` ("" for an empty file system).
    dev_t Disk(const std::string& version, const std::string& unique = driver_test::kUnique) {
        // The name is indexed by the number of disks made so far, so each call gets its own files:
        // the first call uses disk0, the second disk1.
        const std::string name = "/.bench/disk" + std::to_string(loops_.size());
        std::string content;
        // For an empty version, content stays "", and MakeDiskImage makes an empty file system
        // instead of copying a tree.
        if (!version.empty()) {
            content = appliance_.Path(name + ".tree");
            // The version files are written into the appliance tree at name.tree, whose host path
            // then becomes the image's content.
            driver_test::WriteSystem(appliance_, name + ".tree", unique, version);
        }
        driver_test::MakeDiskImage(appliance_.Path(name + ".img"), content);
        // The loop device is kept in loops_ so it stays attached while the tests use its device
        // number.
        loops_.push_back(std::make_unique<bench::LoopDevice>(appliance_.Path(name + ".img")));
        // This device number becomes the major and minor number of the /dev/sda1 or /dev/md0 node
        // the tests create.
        return loops_.back()->dev();
    }

private:
    const bench::FakeAppliance& appliance_;
    std::vector<std::unique_ptr<bench::LoopDevice>> loops_;
};

// Each case runs the program with -d against one disk and one package VERSION file. For example,
// the installed build 2636 against the package's 2700 exits 0, and against a package build of 2635
// it exits 10.
TEST(DiskCheck, ExitStatusAsTableOfCases) {
    BENCH_REQUIRE();
    bench::FakeAppliance appliance;
    driver_test::InstallApplianceTools(appliance);
    // The recording mount lets each case count its mount calls alongside the recording umount.
    driver_test::RecordMounts(appliance);
    Disks disks(appliance);
    const dev_t empty = disks.Disk("");
    const dev_t installed = disks.Disk(SystemVersion());
    const dev_t old = disks.Disk(SystemVersion({{"majorversion", "2"}, {"minorversion", "0"}}));
    const dev_t major1 = disks.Disk(SystemVersion({{"majorversion", "1"}, {"minorversion", "0"}}));
    // A zero disk means no /dev/sda1 node is made at all.
    const dev_t none = 0;
    struct Case {
        const char* what;
        dev_t disk;  // 0: no root device node
        std::string patch;
        int status;
        const char* logged;
        const char* upgradeLine;  // the update log's second line, or null
    };
    const std::vector<Case> cases = {
        {"nothing installed", empty, PatchVersion(), 0, nullptr, nullptr},
        {"nothing installed, any package", empty, "garbage", 0, nullptr, nullptr},
        {"newer package", installed, PatchVersion(), 0, "orgBuildNumber = 2636, newBuildNumber=2700",
         "Upgrade from version 4.1.0.2636 to version 4.2.1.2700"},
        {"equal build is allowed", installed, PatchVersion({{"buildnumber", "2636"}}), 0, nullptr,
         "Upgrade from version 4.1.0.2636 to version 4.2.1.2636"},
        {"older package", installed, PatchVersion({{"buildnumber", "2635"}}), 10,
         "orgBuildNumber = 2636, newBuildNumber=2635", nullptr},
        {"version 2.0 on the disk: only the builds count", old, PatchVersion(), 0, nullptr,
         "Upgrade from version 2.0.0.2636 to version 4.2.1.2700"},
        {"major 1 on the disk", major1, PatchVersion(), 13, "orgMajorVersion=1, patch version: 4", nullptr},
        {"package without VERSION", installed, "", 7, "the file [/volume1/upd@te/VERSION]", nullptr},
        {"package without unique", installed, PatchVersion({{"unique", driver_test::kAbsent}}), 9, nullptr, nullptr},
        {"no root device", none, PatchVersion(), 5, "fail to mount root partition at /tmpRoot", nullptr},
    };
    for (const auto& c : cases) {
        // The node from the previous case is removed first, so a case with no disk really has no
        // root device node.
        appliance.Remove("/dev/sda1");
        if (c.disk != 0) appliance.MakeNode("/dev/sda1", S_IFBLK | 0600, c.disk);
        appliance.WriteFile("/volume1/upd@te/VERSION", c.patch);
        // The log and the call record are cleared so each case checks only the lines and calls of
        // its own run.
        appliance.Remove("/var/log/qorvupdate.log");
        appliance.Remove("/.bench/calls");
        const auto o = appliance.Run({"-d", driver_test::kUpdateDir});
        // If the program did not exit normally, its status and log mean nothing, so the case stops
        // here.
        ASSERT_TRUE(o.exited) << c.what << "\n" << o.err;
        EXPECT_EQ(o.status, c.status) << c.what << "\n" << o.LogText();
        if (c.logged != nullptr) {
            EXPECT_TRUE(o.Logged(c.logged)) << c.what << "\n" << o.LogText();
        }
        // Every case, refusals included, leaves the progress file at stage A with 0.
        EXPECT_EQ(appliance.ReadFile("/tmp/update.progress"), "A:0:      ") << c.what;
        EXPECT_FALSE(appliance.Exists("/tmp/update.message")) << c.what;
        // The log always starts with "Start of the update...", and the upgrade line follows only
        // where the case names one.
        std::vector<std::string> expected = {"Start of the update..."};
        if (c.upgradeLine != nullptr) expected.emplace_back(c.upgradeLine);
        EXPECT_EQ(driver_test::LogTexts(appliance), expected) << c.what;
        // The mount is tried once and umount -f runs once in every case, even when /dev/sda1 is
        // missing.
        EXPECT_EQ(driver_test::CountCalls(appliance, "/bin/mount /dev/sda1 /tmpRoot"), 1)
            << c.what;
        EXPECT_EQ(driver_test::CountCalls(appliance, "/bin/umount -f /tmpRoot"), 1) << c.what;
    }
}

// An analysis in the network-install environment, in-process; the value is
// the analysis result, or -100 when "/tmpRoot" stayed mounted.
int AnalyzeFromNetworkInstall() {
    // The update directory is set in the shared state before the analysis reads it.
    snprintf(g_updtState.szUpdateDir, sizeof g_updtState.szUpdateDir, "%s", driver_test::kUpdateDir);
    PatchVersionInfo info{};
    const int r = UPDTAnalyzePatch(true, &info);
    // A /tmpRoot that stayed mounted replaces the result with -100, so a missing unmount fails the
    // value check in every case.
    return bench::IsMounted("/tmpRoot") ? -100 : r;
}

TEST(NetworkInstall, AnalysisComparesTheRunningSystemAndTheDisk) {
    BENCH_REQUIRE();
    bench::FakeAppliance appliance;
    driver_test::InstallApplianceTools(appliance);
    // The running system is version 2.0 build 2600, so the first log line compares it with the
    // package, and the second line compares the disk.
    driver_test::RecordMounts(appliance);
    // The network-install environment itself is old: only the builds count.
    driver_test::WriteSystem(appliance, "", driver_test::kUnique,
                             SystemVersion({{"majorversion", "2"}, {"minorversion", "0"}, {"buildnumber", "2600"}}));
    Disks disks(appliance);
    const dev_t empty = disks.Disk("");
    const dev_t installed = disks.Disk(SystemVersion());
    const dev_t newer = disks.Disk(SystemVersion({{"buildnumber", "2701"}}));
    struct Case {
        const char* what;
        dev_t disk;
        std::string patch;
        int expected;
        std::vector<std::string> log;
    };
    // The last case expects a package build of 2600, equal to the running system's, to give 10
    // with an empty log. In the -d table, by contrast, a package build equal to the disk's build
    // passes.
    const std::vector<Case> cases = {
        {"both comparisons pass", installed, PatchVersion(), 0,
         {"Upgrade from version 2.0.0.2600 to version 4.2.1.2700",
          "Upgrade from version 4.1.0.2636 to version 4.2.1.2700"}},
        {"the disk's build equal to the package's", installed, PatchVersion({{"buildnumber", "2636"}}), 0,
         {"Upgrade from version 2.0.0.2600 to version 4.2.1.2636",
          "Upgrade from version 4.1.0.2636 to version 4.2.1.2636"}},
        {"the disk newer than the package", newer, PatchVersion(), 10,
         {"Upgrade from version 2.0.0.2600 to version 4.2.1.2700"}},
        {"nothing on the disk", empty, PatchVersion(), 0, {"Upgrade from version 2.0.0.2600 to version 4.2.1.2700"}},
        {"no root device", 0, PatchVersion(), 5, {"Upgrade from version 2.0.0.2600 to version 4.2.1.2700"}},
        {"refused before the disk is looked at", installed, PatchVersion({{"buildnumber", "2600"}}), 10, {}},
    };
    for (const auto& c : cases) {
        appliance.Remove("/dev/sda1");
        if (c.disk != 0) appliance.MakeNode("/dev/sda1", S_IFBLK | 0600, c.disk);
        appliance.WriteFile("/volume1/upd@te/VERSION", c.patch);
        appliance.Remove("/var/log/qorvupdate.log");
        appliance.Remove("/.bench/calls");
        // Call runs the function inside the appliance; o.value is what it returned.
        const auto o = appliance.Call(AnalyzeFromNetworkInstall);
        ASSERT_TRUE(o.exited) << c.what << "\n" << o.err;
        EXPECT_EQ(o.value, c.expected) << c.what << "\n" << o.LogText();
        EXPECT_EQ(driver_test::LogTexts(appliance), c.log) << c.what;
        EXPECT_FALSE(appliance.Exists("/tmp/update.message")) << c.what;
        // The disk is looked at once the running system's check passed.
        const bool mountTried = !c.log.empty();
        EXPECT_EQ(driver_test::CountCalls(appliance, "/bin/mount /dev/sda1 /tmpRoot"), mountTried ? 1 : 0) << c.what;
        EXPECT_EQ(driver_test::CountCalls(appliance, "/bin/umount -f /tmpRoot"), 1) << c.what;
        // Status 5 must log both mount failure messages.
        if (c.expected == 5) {
            EXPECT_TRUE(o.Logged("fail to mount root partition at /tmpRoot")) << o.LogText();
            EXPECT_TRUE(o.Logged("mount root partition failed. devPath=/dev/sda1, path=/tmpRoot")) << o.LogText();
        }
    }
}

TEST(NetworkInstall, RaidModelsMountTheRaidDevice) {
    BENCH_REQUIRE();
    bench::FakeAppliance appliance;
    // With true, the RAID key tool answers yes, so the root is looked for on the RAID device.
    driver_test::InstallApplianceTools(appliance, true);
    driver_test::RecordMounts(appliance);
    driver_test::WriteSystem(appliance, "", driver_test::kUnique, SystemVersion({{"buildnumber", "2600"}}));
    Disks disks(appliance);
    // The disk's loop device is exposed as /dev/md0 and not /dev/sda1.
    appliance.MakeNode("/dev/md0", S_IFBLK | 0600, disks.Disk(SystemVersion()));
    appliance.WriteFile("/volume1/upd@te/VERSION", PatchVersion());
    auto o = appliance.Call(AnalyzeFromNetworkInstall);
    EXPECT_EQ(o.value, 0) << o.LogText();
    EXPECT_EQ(driver_test::CountCalls(appliance, "/bin/mount /dev/md0 /tmpRoot"), 1);
    // The last log line is the disk comparison: 2636 on the disk against the package's 2700.
    EXPECT_EQ(driver_test::LogTexts(appliance).back(), "Upgrade from version 4.1.0.2636 to version 4.2.1.2700");

    // The call record is cleared so the count below shows that the -d run also mounts /dev/md0.
    appliance.Remove("/.bench/calls");
    o = appliance.Run({"-d", driver_test::kUpdateDir});
    EXPECT_EQ(o.status, 0) << o.LogText();
    EXPECT_EQ(driver_test::CountCalls(appliance, "/bin/mount /dev/md0 /tmpRoot"), 1);
}

}  // namespace
