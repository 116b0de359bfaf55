// An update run cut short at each instant that matters, then run again in the
// killed run's own mount and IPC namespaces, as on the appliance (a mount the
// dead run left stays): after every progress report, in the middle of each
// file written onto the boot partition, of the backup and of the
// decompression, and between two renames of the switch. At the kill, a copy
// of each loop device's backing file stands for what a power cut leaves: the
// page cache of the guest file systems is not in it, only what they wrote to
// the device by then (synced, or written back on its own).
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/updater/driver/run_fixture.h"
#include "updater/installer/boot_switch.h"

namespace {

using run_test::Files;
using run_test::Report;
using Options = bench::FakeAppliance::RunOptions;

// Room for the system archive too, which the partition receives as well.
constexpr int kBootKiB = 32768;
constexpr const char* kVolumeNode = "/.bench/volume-node";
constexpr const char* kCutNode = "/.bench/cut-node";
// While it exists, the fake tools kill the run; the rerun finds it gone.
constexpr const char* kArmed = "/.bench/armed";

// Shell lines that kill the watched updater: the leader of the tool's session.
const std::string kKillUpdater = "  kill -9 $(awk '{print $6}' /proc/$$/stat); sleep 10\n";

struct Cut {
    std::string name;
    std::function<void(run_test::Appliance&, Options&)> arm;
};

// A "cp" that, asked to copy `source` to `destination`, writes half of it,
// syncs and kills the run.
Cut HalfCopy(const std::string& source, const std::string& destination) {
    return {"in the middle of copying " + source + " to " + destination, [=](run_test::Appliance& a, Options&) {
                driver_test::ReplaceWithTool(
                    a.fa, "/bin/cp",
                    std::string("if [ -e ") + kArmed + " ] && [ \"$2\" = '" + source + "' ] && [ \"$3\" = '" +
                        destination + "' ]; then\n"
                        "  t=\"$3\"; [ -d \"$t\" ] && t=\"$t/${2##*/}\"\n"
                        "  head -c $(( $(wc -c < \"$2\") / 2 )) \"$2\" > \"$t\"; sync\n" +
                        kKillUpdater + "fi\nexec /bin/busybox cp \"$@\"");
            }};
}

std::vector<Cut> AfterEveryReport() {
    const std::vector<std::pair<char, int>> reports = {
        {'A', 0},  {'A', 10}, {'A', 100}, {'P', 0},  {'P', 10},  {'P', 20},  {'P', 30}, {'P', 40}, {'P', 60},
        {'P', 70}, {'P', 80}, {'P', 100}, {'C', 0},  {'C', 70},  {'C', 100}, {'R', 0},  {'R', 0}};
    std::vector<Cut> cuts;
    for (size_t i = 0; i < reports.size(); ++i) {
        int occurrence = 0;
        for (size_t j = 0; j <= i; ++j) occurrence += reports[j] == reports[i] ? 1 : 0;
        const std::string report = Report(reports[i].first, reports[i].second);
        cuts.push_back({"after " + report + " #" + std::to_string(occurrence),
                        [report, occurrence](run_test::Appliance&, Options& options) {
                            auto seen = std::make_shared<int>(0);
                            options.onProgress = [=](const std::string& r) {
                                return r == report && ++*seen == occurrence;
                            };
                        }});
    }
    return cuts;
}

std::vector<Cut> InTheMiddleOfACopy() {
    std::vector<Cut> cuts;
    for (const char* image : {"zImage", "rd.gz", "vender", "grub_cksum.qorv", "hda1.tgz", "updater", "VERSION"}) {
        cuts.push_back(HalfCopy(image, BOOT_STAGED_DIR));
    }
    cuts.push_back(HalfCopy("/tmp/checksum.qorv.tmp", std::string(BOOT_STAGED_DIR) + "/checksum.qorv"));
    // The backup's "cp" is the shell's own applet: the shell is wrapped instead.
    cuts.push_back({"in the middle of backing up rd.gz", [](run_test::Appliance& a, Options&) {
                        a.fa.Remove("/bin/sh");
                        a.fa.WriteFile(
                            "/bin/sh",
                            std::string("#!/bin/busybox sh\nif [ -e ") + kArmed + " ]; then case \"$2\" in\n" +
                                "'cp -f /tmp/bootmnt/rd.gz '*) t=/volume1/qorvb@ckup/rd.gz\n"
                                "  head -c 5 /tmp/bootmnt/rd.gz > $t; sync\n" +
                                kKillUpdater + ";;\nesac; fi\nexec /bin/busybox sh \"$@\"",
                            0755);
                    }});
    cuts.push_back({"in the middle of the decompression", [](run_test::Appliance& a, Options&) {
                        driver_test::ReplaceWithTool(
                            a.fa, "/usr/bin/xz",
                            std::string("if [ -e ") + kArmed + " ]; then\n" +
                                "  /bin/busybox xz -cd \"$2\" | head -c 100000; sync\n" + kKillUpdater +
                                "fi\nexec /bin/busybox xz \"$@\"");
                    }});
    return cuts;
}

// The files the backup holds after a good run: every replaced file, as it was.
Files OldBackup(const run_test::Appliance& a) { return a.oldSet; }

class CutAndRerun : public ::testing::Test {
protected:
    void SetUp() override {
        BENCH_REQUIRE();
        archive.reserve(2u << 20);
        unsigned x = 2463534242u;
        while (archive.size() < (2u << 20)) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            archive += "usr/lib/" + std::to_string(x % 5000) + "/" + std::to_string(x) + ".so\n";
        }
        run_test::Appliance a(kBootKiB);
        package = a.DefaultPackage(archive);
    }

    // The files of a copy of an ext2 image taken at a kill, once checked and
    // repaired as a boot would.
    Files ReadCut(run_test::Appliance& a, const std::string& image, const std::string& sub) {
        const int fsck = bench::HostShell("e2fsck -fy " + run_test::Quote(a.fa.Path(image)) + " >/dev/null 2>&1");
        EXPECT_LT(fsck, 4) << "e2fsck could not repair " << image;
        bench::LoopDevice loop(a.fa.Path(image));
        a.fa.Remove(kCutNode);
        a.fa.MakeNode(kCutNode, S_IFBLK | 0600, loop.dev());
        return a.ReadPartition(kCutNode, sub);
    }

    void Check(const Cut& cut) {
        SCOPED_TRACE("killed " + cut.name);
        run_test::Appliance a(kBootKiB);
        a.WritePackage(package);
        auto options = run_test::FromPackage();
        a.fa.WriteFile(kArmed, "");
        cut.arm(a, options);
        // The data volume on a device of its own, so the cut shows what reached it.
        driver_test::MakeDiskImage(a.fa.Path("/.bench/volume.img"), a.fa.Path("/volume1"));
        bench::LoopDevice volume(a.fa.Path("/.bench/volume.img"));
        a.fa.MakeNode(kVolumeNode, S_IFBLK | 0600, volume.dev());
        options.beforeExec = [] {
            if (!bench::MountExt2(kVolumeNode, "/volume1")) _exit(124);
        };
        options.after = [] {
            namespace fs = std::filesystem;
            const auto overwrite = fs::copy_options::overwrite_existing;
            fs::copy_file("/.bench/boot.img", "/.bench/cut-boot.img", overwrite);
            fs::copy_file("/.bench/volume.img", "/.bench/cut-volume.img", overwrite);
            unlink(kArmed);
            std::ofstream("/.bench/shim.conf", std::ios::trunc).flush();
            // The build's program, told it lies in the update directory.
            const pid_t rerun = fork();
            if (rerun == 0) {
                execl("/bin/updater", run_test::kProgram, static_cast<char*>(nullptr));
                _exit(127);
            }
            int status = 0;
            waitpid(rerun, &status, 0);
            const int semaphore = run_test::SemaphoreValue();
            umount("/volume1");
            return WIFEXITED(status) ? WEXITSTATUS(status) * 10 + semaphore : -1;
        };
        const auto o = a.fa.Run({}, options);
        ASSERT_FALSE(o.exited) << "not killed\n" << o.LogText();

        // What a power cut at that instant leaves: a bootable set, a good backup.
        const Files boot = ReadCut(a, "/.bench/cut-boot.img", "");
        const bool old = boot == a.oldSet, updated = boot == a.NewSet();
        EXPECT_TRUE(old || updated) << "neither set:" << run_test::Differences(boot, a.oldSet);
        if (!old) {
            const Files backup = ReadCut(a, "/.bench/cut-volume.img", "qorvb@ckup");
            EXPECT_EQ(run_test::Differences(backup, OldBackup(a)), "") << "backup at the cut";
        }

        // The rerun in the same namespaces completes.
        EXPECT_EQ(o.value, 1) << "rerun's exit status * 10 + the semaphore's value\n" << o.LogText();
        EXPECT_EQ(a.fa.ReadFile("/tmp/update.progress").substr(0, 4), "R:0:");
        EXPECT_EQ(run_test::Differences(a.BootPartition(), a.NewSet()), "");
        EXPECT_EQ(a.VerifyBoot(), 0);
        EXPECT_EQ(a.fa.ReadFile("/.bench/kernel/qorv_install_flag"), "0");
        EXPECT_EQ(run_test::Differences(a.ReadPartition(kVolumeNode, "qorvb@ckup"), OldBackup(a)), "");
        const Files staged = a.ReadPartition(kVolumeNode);
        EXPECT_TRUE(staged.count("QorvUpgrade.tar") == 1 && staged.at("QorvUpgrade.tar") == archive)
            << "staged archive";
        EXPECT_EQ(a.ReadPartition(kVolumeNode, "QorvUpgradePackages"), (Files{{"app.qpkg", "a package"}}));
    }

    std::string archive;
    Files package;
};

TEST_F(CutAndRerun, AfterEveryProgressReport) {
    for (const auto& cut : AfterEveryReport()) Check(cut);
}

TEST_F(CutAndRerun, InTheMiddleOfEachCopy) {
    for (const auto& cut : InTheMiddleOfACopy()) Check(cut);
}

TEST_F(CutAndRerun, BetweenTwoRenamesOfTheSwitch) {
    // Which of the run's renames put the staged files in place.
    std::vector<int> switchRenames;
    {
        run_test::Appliance a(kBootKiB);
        a.WritePackage(package);
        bench::PreloadShim(a.fa, "trace\n");
        const auto o = a.fa.Run({}, run_test::FromPackage());
        ASSERT_EQ(o.status, 0) << o.LogText();
        std::istringstream trace(a.fa.ReadFile("/.bench/shim.trace"));
        std::string what, bytes, target;
        int n = 0;
        while (trace >> what >> bytes >> target) {
            if (what != "rename") continue;
            ++n;
            if (target.rfind("/tmp/bootmnt/", 0) == 0) switchRenames.push_back(n);
        }
    }
    ASSERT_EQ(switchRenames.size(), 8u) << "one rename a replaced file";
    for (size_t i = 1; i < switchRenames.size(); ++i) {
        const int before = switchRenames[i];
        Check({"before rename " + std::to_string(before), [before](run_test::Appliance& a, Options&) {
                   bench::PreloadShim(a.fa, "kill_before_rename " + std::to_string(before) + "\n");
               }});
    }
}

}  // namespace
