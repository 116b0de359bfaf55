// The update run as the web installer starts it: the program from the
// package's folder, a real loop-mounted boot partition, the boot semaphore
// and the install flag, every write of the progress file watched.
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <csignal>
#include <linux/capability.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "tests/updater/driver/run_fixture.h"

namespace {

using run_test::Files;
using run_test::Report;
using Options = bench::FakeAppliance::RunOptions;
using Args = std::vector<std::string>;

// The program loses these capabilities (root stays root otherwise).
void DropCapabilities(std::initializer_list<int> caps) {
    // Each drop removes the capability from the bounding set of this process, so a program exec'd
    // afterwards as root cannot regain it. Return values are ignored.
    for (const int cap : caps) prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
}

// The reports of a run without those of the decompression, which come once
// a second while it lasts.
std::vector<std::string> WithoutDecompression(const std::vector<std::string>& progress) {
    std::vector<std::string> kept;
    // True while inside a run of C reports that began with C:0.
    bool staging = false;
    for (const auto& p : progress) {
        if (p == Report('C', 0)) {
            // Keeps only the first C:0 of a run, and later C:0 reports inside the same run are
            // dropped too. For example, C:0, C:12, C:35, C:70, C:100 becomes C:0, C:70, C:100.
            if (!staging) kept.push_back(p);
            staging = true;
            continue;
        }
        // C:70 falls through, is kept, and ends the run, so any C report after it is kept.
        if (staging && p[0] == 'C' && p != Report('C', 70)) continue;
        staging = false;
        kept.push_back(p);
    }
    return kept;
}

std::vector<std::string> Reports(std::initializer_list<std::pair<char, int>> reports) {
    std::vector<std::string> texts;
    for (const auto& [stage, value] : reports) texts.push_back(Report(stage, value));
    return texts;
}

// The expected sequence of a full successful run with the decompression's reports already removed.
// R:0 appears twice.
const std::vector<std::string> kFullRun =
    Reports({{'A', 0}, {'A', 10}, {'A', 100}, {'P', 0}, {'P', 10}, {'P', 20}, {'P', 30}, {'P', 40}, {'P', 60},
             {'P', 70}, {'P', 80}, {'P', 100}, {'C', 0}, {'C', 70}, {'C', 100}, {'R', 0}, {'R', 0}});

class UpdateRun : public ::testing::Test {
protected:
    void SetUp() override {
        BENCH_REQUIRE();
        // Created only after BENCH_REQUIRE lets the test go on.
        appliance = std::make_unique<run_test::Appliance>();
    }
    std::unique_ptr<run_test::Appliance> appliance;
};

TEST_F(UpdateRun, SuccessInstallsVerifiesBacksUpStagesAndCarriesTheConfigurationForward) {
    auto& a = *appliance;
    a.WritePackage(a.DefaultPackage());
    const auto o = a.fa.Run({}, run_test::FromPackage());
    ASSERT_TRUE(o.exited) << o.err;
    EXPECT_EQ(o.status, 0) << o.LogText();

    // Every report in order; the decompression's own lie between C:0 and C:70.
    EXPECT_EQ(WithoutDecompression(o.progress), kFullRun);
    // The progress file keeps the last report, padded with blanks.
    EXPECT_EQ(a.fa.ReadFile("/tmp/update.progress"), "R:0:        ");
    EXPECT_EQ(driver_test::LogTexts(a.fa),
              (std::vector<std::string>{"Start of the update...", "Upgrade from version 4.1.0.2636 to version 4.2.1.2700",
                                        "Congratulation!! The update has been completed!!"}));
    // Each line starts with a blank as the run's log writes it.
    for (const char* line : {" Using QVX 4.0 Layout", " This is X86 platform", " Decompress hda1.tgz to QorvUpgrade.tar",
                             " Original version number before upgrade: 2636, event: all",
                             " Congratulation!! The update has been completed!!",
                             " successfully backup image for System Migration in path (/tmpRoot/.qorv/patch)."}) {
        EXPECT_TRUE(o.Logged(line)) << line << "\n" << o.LogText();
    }
    EXPECT_FALSE(o.Logged("Failed to accomplish")) << o.LogText();

    // The new set with the package's lines of the files installed, verified.
    EXPECT_EQ(run_test::Differences(a.BootPartition(), a.NewSet()), "");
    EXPECT_EQ(a.VerifyBoot(), 0);
    // Backed up: what the partition held of each replaced file.
    for (const char* name : {"zImage", "rd.gz", "vender", "grub_cksum.qorv", "hda1.tgz", "updater", "VERSION"}) {
        // Backups must hold the partition's old files, not the package's.
        EXPECT_EQ(a.fa.ReadFile(std::string("/volume1/qorvb@ckup/") + name), a.oldSet[name]) << name;
    }
    // The archive was decompressed to its full content, and the compressed name is absent.
    EXPECT_EQ(a.fa.ReadFile("/volume1/QorvUpgrade.tar"), std::string(300000, 's'));
    EXPECT_FALSE(a.fa.Exists("/volume1/QorvUpgrade.tar.gz"));
    EXPECT_EQ(a.fa.ReadFile("/volume1/QorvUpgradePackages/app.qpkg"), "a package");
    EXPECT_FALSE(a.fa.Exists("/volume1/upd@te/packages"));
    const Files migration = a.MigrationCopy();
    // Exactly five files are expected in the migration copy, without hda1.tgz and vender.
    EXPECT_EQ(migration.size(), 5u);
    for (const char* name : {"zImage", "rd.gz", "grub_cksum.qorv", "updater", "VERSION"}) {
        EXPECT_EQ(migration.at(name), a.package.at(name)) << name;
    }
    // The install flag is reset to 0 whether the run succeeds or, below, fails.
    EXPECT_EQ(a.fa.ReadFile("/.bench/kernel/qorv_install_flag"), "0");
    EXPECT_EQ(o.value, 1) << "boot semaphore";
}

// One row per failure of the run: error number, stage, the partition's set
// afterwards, the semaphore (-1: never created, the run stopped before it).
TEST(UpdateRunFailures, EachFailureEndsWithItsNumberStageAndRecovery) {
    BENCH_REQUIRE();
    enum Boot { kOld, kNew };
    struct Row {
        const char* what;
        std::function<void(run_test::Appliance&, Files&, Options&, Args&)> prepare;
        int error;
        char stage;
        const char* message;
        Boot boot;
        int semaphore;
    };
    const Row rows[] = {
        {"current directory unreadable",
         [](run_test::Appliance& a, Files&, Options& o, Args&) {
             // Mode 0311 gives search but no read permission. With the DAC capabilities dropped,
             // root cannot list the folder, so opening it fails with EACCES (13).
             a.fa.MakeDir("/.bench/start", 0311);
             o.cwd = "/.bench/start";
             o.beforeExec = [] { DropCapabilities({CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}); };
         },
         1, 'A', " fail to open current directory. errno=13, Permission denied", kOld, -1},
        {"update directory missing",
         [](run_test::Appliance&, Files&, Options& o, Args&) { o.argv0 = "/volume1/gone/updater"; }, 3, 'A',
         " fail to chdir, errno = 2, No such file or directory", kOld, -1},
        {"analysis refuses another model",
         [](run_test::Appliance& a, Files&, Options&, Args&) {
             driver_test::WriteSystem(a.fa, "", "other_model", driver_test::SystemVersion());
         },
         12, 'A', " fail to analyze, error = 12, ", kOld, -1},
        {"bootloader script cannot be run",
         [](run_test::Appliance& a, Files&, Options& o, Args& args) {
             a.fa.WriteFile(std::string(run_test::kUpd) + "/uboot_do_upd.sh", "exit 0\n");
             // Ignoring SIGCHLD makes the kernel reap children itself, so the run cannot collect
             // the shell's exit status.
             args = {"-g"};  // no analysis: the first child the run starts is the script's shell
             // Children reaped by the kernel: the shell's end cannot be waited for.
             o.beforeExec = [] { signal(SIGCHLD, SIG_IGN); };
         },
         19, 'P', " fail to check if the uboot update is needed", kOld, -1},
        {"boot partition cannot be mounted",
         [](run_test::Appliance& a, Files&, Options&, Args&) { a.fa.Remove("/dev/qorvboot2"); }, 21, 'P',
         " fail to unlock boot partition", kOld, 1},
        {"package lacks its kernel", [](run_test::Appliance&, Files& p, Options&, Args&) { p.erase("zImage"); }, 19,
         'P', " fail to initialize patch info", kOld, 1},
        {"kernel larger than the partition",
         [](run_test::Appliance&, Files& p, Options&, Args&) { p["zImage"] = std::string(9 << 20, 'Z'); }, 16, 'P',
         " not enough size for upgrade", kOld, 1},
        {"backup folder cannot be made",
         [](run_test::Appliance& a, Files&, Options&, Args&) { a.fa.WriteFile("/volume1/qorvb@ckup", "a file"); },
         15, 'P', " failed to backup images", kOld, 1},
        {"checksum list lacks a file's line",
         [](run_test::Appliance& a, Files&, Options&, Args&) {
             std::string list;
             for (const auto& l : installer_test::Lines(a.fa.ReadFile(std::string(run_test::kUpd) + "/checksum.qorv"))) {
                 // Drops the line for grub_cksum.qorv, so the install of that file has no
                 // checksum.
                 if (l.find(" grub_cksum.qorv ") == std::string::npos) list += l + "\n";
             }
             a.fa.WriteFile(std::string(run_test::kUpd) + "/checksum.qorv", list);
         },
         20, 'P', " failed to install images", kOld, 1},
        {"installed ramdisk fails verification",
         [](run_test::Appliance& a, Files&, Options&, Args&) {
             std::string list;
             for (const auto& l : installer_test::Lines(a.fa.ReadFile(std::string(run_test::kUpd) + "/checksum.qorv"))) {
                 // Prefixing the rd.gz line with 1 corrupts its checksum, so the file installs but
                 // fails verification.
                 list += (l.find(" rd.gz ") != std::string::npos ? "1" + l : l) + "\n";
             }
             a.fa.WriteFile(std::string(run_test::kUpd) + "/checksum.qorv", list);
         },
         21, 'P', " failed to verify images", kOld, 1},
        {"BIOS flash fails three times",
         [](run_test::Appliance& a, Files&, Options&, Args&) {
             const std::string upd = run_test::kUpd;
             a.fa.WriteFile(upd + "/bios.ROM", "rom");
             a.fa.WriteFile(upd + "/amifldrv_mod64.o", "module");
             a.fa.WriteFile(upd + "/amifldrv_mod64_2_6_32.o", "module");
             a.fa.WriteFile(upd + "/amifldrv_mod32.o", "module");
             for (const char* tool : {"afulnx_64", "afulnx_32"}) {
                 // The fakes report two different ROM IDs so a flash is attempted. Any other
                 // argument exits 1, so the flash itself fails. The boot images were already
                 // installed, hence kNew.
                 a.fa.AddTool(upd + "/" + tool,
                              "case \"$*\" in '/s') echo 'ROM ID of current system 1AAAA1';; "
                              "'bios.ROM /u') echo 'ROM ID in file 1AAAA2';; *) exit 1;; esac");
             }
         },
         21, 'P', " fail to upgrade BIOS", kNew, 1},
        {"system archive cannot be decompressed",
         [](run_test::Appliance&, Files& p, Options&, Args& args) {
             // Truncation breaks the xz stream, and -x forces decompression rather than a move.
             p["hda1.tgz"].resize(p["hda1.tgz"].size() / 2);  // cut short
             args = {"-x"};
         },
         26, 'C', " Fail to move/extract hda1 and packages!!", kNew, 1},
        {"starting directory gone by the end",
         [](run_test::Appliance& a, Files&, Options& o, Args&) {
             a.fa.MakeDir("/.bench/start");
             o.cwd = "/.bench/start";
             o.beforeExec = [] { DropCapabilities({CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}); };
             // The folder is readable at the start, and the script run during the boot phase
             // removes every permission. Only the return to the starting folder at the end fails,
             // so the run reports error 2 at R after logging success.
             a.fa.WriteFile(std::string(run_test::kUpd) + "/uboot_do_upd.sh", "chmod 0 /.bench/start\n");
         },
         2, 'R', "Congratulation!! The update has been completed!!", kNew, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // A fresh appliance per row, so no row inherits another's partition, semaphore or files.
        run_test::Appliance a;
        Files package = a.DefaultPackage();
        Options options = run_test::FromPackage();
        Args args;
        a.WritePackage(package);
        row.prepare(a, package, options, args);
        // Rows that edit the package map need the package rewritten. Removing the folder also
        // wipes the row's own edits there, so prepare runs again on the new copy.
        if (package != a.package) {
            a.fa.Remove(run_test::kUpd);
            a.WritePackage(package);
            row.prepare(a, package, options, args);
        }
        const auto o = a.fa.Run(args, options);
        ASSERT_TRUE(o.exited) << o.err;
        EXPECT_EQ(o.status, row.error) << o.LogText();
        ASSERT_FALSE(o.progress.empty());
        // The last report carries the failing stage and the negated error number.
        EXPECT_EQ(o.progress.back(), Report(row.stage, -row.error));
        // The file pads reports with blanks, so only its prefix is compared.
        EXPECT_EQ(a.fa.ReadFile("/tmp/update.progress").substr(0, o.progress.back().size()), o.progress.back());
        EXPECT_TRUE(o.Logged(row.message)) << o.LogText();
        const std::string failed = "Failed to accomplish the update! (errno = " + std::to_string(row.error) + ")";
        EXPECT_TRUE(o.Logged(" " + failed)) << o.LogText();
        EXPECT_EQ(driver_test::LogTexts(a.fa).back(), failed);
        if (row.boot == kOld) {
            EXPECT_EQ(run_test::Differences(a.BootPartition(), a.oldSet), "");
        } else {
            EXPECT_EQ(run_test::Differences(a.BootPartition(), a.NewSet()), "");
            EXPECT_EQ(a.VerifyBoot(), 0);
        }
        // -1 means the run stopped before creating the semaphore. Otherwise it must be free again.
        EXPECT_EQ(o.value, row.semaphore) << "boot semaphore";
        EXPECT_EQ(a.fa.ReadFile("/.bench/kernel/qorv_install_flag"), "0");
    }
}

}  // namespace

namespace {

// Corrupts the rd.gz line of the package's checksum list: a run that
// verifies the installed images fails on it.
void CorruptRamdiskLine(run_test::Appliance& a, const std::string& dir = run_test::kUpd) {
    std::string list;
    // The same corruption as the failure row: a 1 prefix on the rd.gz line makes verification
    // fail.
    for (const auto& l : installer_test::Lines(a.fa.ReadFile(dir + "/checksum.qorv"))) {
        list += (l.find(" rd.gz ") != std::string::npos ? "1" + l : l) + "\n";
    }
    a.fa.WriteFile(dir + "/checksum.qorv", list);
    // Keeps the in-memory package equal to what was written, so later rewrites from a.package
    // carry the corruption.
    a.package["checksum.qorv"] = list;
}

std::vector<std::string> Without(std::vector<std::string> reports, const std::string& report) {
    // Removes every equal report, not only the first.
    std::erase(reports, report);
    return reports;
}

// The decompression works while the boot images are installed; a boot phase
// that fails after it began stops it at once and stages nothing.
TEST(UpdateRunArchive, DecompressesBesideTheBootImagesAndStagesNothingWhenTheyFail) {
    BENCH_REQUIRE();
    run_test::Appliance a;
    a.WritePackage(a.DefaultPackage());
    CorruptRamdiskLine(a);
    // Notes the report it began at, writes a little and never ends by itself.
    driver_test::ReplaceWithTool(a.fa, "/usr/bin/xz",
                                 "cut -d: -f1,2 /tmp/update.progress > /.bench/xz.began\n"
                                 "dd if=/dev/zero bs=1024 count=100 2>/dev/null\n"
                                 "sleep 30");
    // The verification, which fails, waits for the decompressor to have begun.
    a.fa.AddTool("/usr/bin/cksum",
                 "if [ \"$(cut -d: -f1,2 /tmp/update.progress)\" = P:60 ]; then\n"
                 "  i=0; while [ ! -s /.bench/xz.began ] && [ $i -lt 100 ]; do usleep 100000; i=$((i + 1)); done\n"
                 "fi\n"
                 "exec /.bench/make-checksum-list \"$@\"");
    const auto start = std::chrono::steady_clock::now();
    const auto o = a.fa.Run({}, run_test::FromPackage());
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(o.exited) << o.err;
    EXPECT_EQ(o.status, 21) << o.LogText();
    const std::string began = a.fa.ReadFile("/.bench/xz.began");
    // Either report is accepted, depending on when the decompression was started relative to P:60.
    EXPECT_TRUE(began == "P:40\n" || began == "P:60\n") << began;
    // The fake decompressor sleeps 30 s, so finishing under 10 s shows the failure stopped it
    // rather than waited for it.
    EXPECT_LT(took, std::chrono::seconds(10)) << "waited for the decompression";
    EXPECT_TRUE(o.Logged(" removed the incomplete /volume1/QorvUpgrade.tar.part")) << o.LogText();
    EXPECT_FALSE(a.fa.Exists("/volume1/QorvUpgrade.tar.part"));
    EXPECT_FALSE(a.fa.Exists("/volume1/QorvUpgrade.tar"));
    // A verification failure leaves the old set on the partition.
    EXPECT_EQ(run_test::Differences(a.BootPartition(), a.oldSet), "");
    EXPECT_EQ(o.progress.back(), Report('P', -21));
}

TEST(UpdateRunModes, EachOptionSkipsExactlyItsSteps) {
    BENCH_REQUIRE();
    struct Row {
        const char* what;
        Args args;
        std::string argv0, volume;
        std::function<void(run_test::Appliance&)> prepare;
        std::vector<std::string> progress;
        bool backup, migration, configuration;
        const char* staged;  // what the volume holds of the system archive
    };
    // Writes the package again with both extract sizes set to 0 and without its checksum list.
    const auto noSizes = [](run_test::Appliance& a) {
        Files p = a.package;
        p["VERSION"] = driver_test::PatchVersion({{"extractsize", "0"}, {"packageextractsize", "0"}});
        p.erase("checksum.qorv");
        a.WritePackage(p);
    };
    const std::vector<std::string> unanalysed = Without(kFullRun, Report('A', 100));
    const Row rows[] = {
        {"group update: no analysis, backup, verification or migration copy", {"-g"}, run_test::kProgram, "/volume1",
         [](run_test::Appliance& a) {
             driver_test::WriteSystem(a.fa, "", "other_model", driver_test::SystemVersion());
             CorruptRamdiskLine(a);
         },
         unanalysed, false, false, true, "QorvUpgrade.tar"},
        {"unchecked run: no analysis, verification or migration copy", {"-r", "/volume1"}, run_test::kProgram,
         "/volume1",
         [](run_test::Appliance& a) {
             driver_test::WriteSystem(a.fa, "", "other_model", driver_test::SystemVersion());
             CorruptRamdiskLine(a);
         },
         unanalysed, true, false, true, "QorvUpgrade.tar"},
        {"no extract sizes: the archive is moved", {}, run_test::kProgram, "/volume1", noSizes, kFullRun, true, true,
         true, "QorvUpgrade.tar.gz"},
        {"-x decompresses all the same", {"-x"}, run_test::kProgram, "/volume1", noSizes, kFullRun, true, true, true,
         "QorvUpgrade.tar"},
        {"bare program name: upd@te of /volume1", {}, "updater", "/volume1", nullptr, kFullRun, true, true, true,
         "QorvUpgrade.tar"},
        {"bare program name with -v /volume2", {"-v", "/volume2"}, "updater", "/volume2", nullptr, kFullRun, true, true,
         true, "QorvUpgrade.tar"},
        {"a newer BIOS is flashed: P:90 and a pause", {}, run_test::kProgram, "/volume1",
         [](run_test::Appliance& a) {
             const std::string upd = run_test::kUpd;
             a.fa.WriteFile(upd + "/bios.ROM", "rom");
             for (const char* module : {"amifldrv_mod64.o", "amifldrv_mod64_2_6_32.o", "amifldrv_mod32.o"}) {
                 a.fa.WriteFile(upd + "/" + module, "module");
             }
             for (const char* tool : {"afulnx_64", "afulnx_32"}) {
                 // Without the exit 1 branch every other call of the fakes succeeds, so the flash
                 // completes, P:90 is reported and a pause follows.
                 a.fa.AddTool(upd + "/" + tool,
                              "case \"$*\" in '/s') echo 'ROM ID of current system 1AAAA1';; "
                              "'bios.ROM /u') echo 'ROM ID in file 1AAAA2';; esac");
             }
         },
         [] {
             auto reports = kFullRun;
             // P:90 goes right before P:100.
             reports.insert(std::find(reports.begin(), reports.end(), Report('P', 100)), Report('P', 90));
             return reports;
         }(),
         true, true, true, "QorvUpgrade.tar"},
        {"network install: no configuration step", {}, run_test::kProgram, "/volume1",
         [](run_test::Appliance& a) { a.fa.Remove("/initrd"); }, kFullRun, true, true, false, "QorvUpgrade.tar"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        run_test::Appliance a;
        // The package folder follows the row's volume, so -v /volume2 finds it there.
        const std::string upd = row.volume + "/upd@te";
        a.WritePackage(a.DefaultPackage(), upd);
        if (row.prepare) row.prepare(a);
        const auto start = std::chrono::steady_clock::now();
        const auto o = a.fa.Run(row.args, run_test::FromPackage(row.argv0));
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(o.exited) << o.err;
        EXPECT_EQ(o.status, 0) << o.LogText();
        EXPECT_EQ(WithoutDecompression(o.progress), row.progress);
        // A flash is recognised by its P:90 report, which must match the finished log line.
        const bool flashed = std::find(o.progress.begin(), o.progress.end(), Report('P', 90)) != o.progress.end();
        EXPECT_EQ(flashed, o.Logged(" BIOS upgrade finished!"));
        if (flashed) {
            // A new BIOS must be followed by a pause of at least 5 s.
            EXPECT_GE(took, std::chrono::seconds(5)) << "the pause after a new BIOS";
        }
        EXPECT_EQ(run_test::Differences(a.BootPartition(), a.NewSet()), "");
        EXPECT_EQ(a.fa.Exists(row.volume + "/qorvb@ckup/zImage"), row.backup);
        EXPECT_EQ(a.MigrationCopy().count("zImage"), row.migration ? 1u : 0u);
        EXPECT_EQ(o.Logged(" Original version number before upgrade: 2636, event: all"), row.configuration)
            << o.LogText();
        EXPECT_TRUE(a.fa.Exists(row.volume + "/" + row.staged)) << row.staged;
        // hda1.tgz stays in the package only when it was decompressed. A move takes it away.
        EXPECT_EQ(a.fa.Exists(upd + "/hda1.tgz"), std::string(row.staged) == "QorvUpgrade.tar");
        EXPECT_TRUE(a.fa.Exists(row.volume + "/QorvUpgradePackages/app.qpkg"));
        EXPECT_EQ(o.value, 1) << "boot semaphore";
    }
}

// Whatever the input, the run ends without a crash, the partition holds the
// old set or the new verified one, and the semaphore is free.
TEST(UpdateRunBadInput, NoCrashNoInjectionAndAlwaysAWholeSet) {
    BENCH_REQUIRE();
    enum Boot { kOld, kNew };
    struct Row {
        const char* what;
        std::string dir;  // the update directory
        Args args;
        std::function<void(run_test::Appliance&, const std::string&)> prepare;
        int status;
        Boot boot;
    };
    // The blanks, quotes and command substitution would create /tmp/injected if any path reached a
    // shell unquoted.
    const std::string quoted = "/volume1/my upd'ate \"$(touch /tmp/injected)\"";
    const Row rows[] = {
        {"blanks, quotes and a command in the update directory", quoted, {}, nullptr, 0, kNew},
        {"the same in the volume path", "/vol 'a' $(x)/upd@te", {"-v", "/vol 'a' $(x)"}, nullptr, 0, kNew},
        {"package without VERSION", run_test::kUpd, {},
         [](run_test::Appliance& a, const std::string& dir) { a.fa.Remove(dir + "/VERSION"); }, 7, kOld},
        {"empty VERSION", run_test::kUpd, {},
         [](run_test::Appliance& a, const std::string& dir) { a.fa.WriteFile(dir + "/VERSION", ""); }, 7, kOld},
        {"ramdisk that is a directory", run_test::kUpd, {},
         [](run_test::Appliance& a, const std::string& dir) {
             a.fa.Remove(dir + "/rd.gz");
             a.fa.MakeDir(dir + "/rd.gz");
         },
         20, kOld},
        {"empty kernel", run_test::kUpd, {},
         [](run_test::Appliance& a, const std::string& dir) {
             Files p = a.package;
             p["zImage"] = "";
             p.erase("checksum.qorv");
             a.WritePackage(p, dir);
         },
         0, kNew},
        {"update directory path over 255 characters", "/volume1/" + std::string(200, 'd') + "/" + std::string(60, 'e'),
         {}, nullptr, 3, kOld},
        {"volume that does not exist", run_test::kUpd, {"-v", "/volume9"}, nullptr, 0, kNew},
        {"boot partition that is no file system", run_test::kUpd, {},
         [](run_test::Appliance& a, const std::string&) {
             a.fa.WriteFile("/.bench/garbage.img", std::string(1 << 20, 'g'));
             // Static so the loop device outlives the lambda and stays attached while the run
             // mounts it. The next assignment releases the previous one.
             static std::unique_ptr<bench::LoopDevice> garbage;
             garbage = std::make_unique<bench::LoopDevice>(a.fa.Path("/.bench/garbage.img"));
             a.fa.MakeNode("/dev/qorvboot2", S_IFBLK | 0600, garbage->dev());
         },
         21, kOld},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        run_test::Appliance a;
        a.WritePackage(a.DefaultPackage(), row.dir);
        if (row.prepare) row.prepare(a, row.dir);
        const auto o = a.fa.Run(row.args, run_test::FromPackage(row.dir + "/updater"));
        ASSERT_TRUE(o.exited) << "killed by signal " << o.status << "\n" << o.err;
        EXPECT_EQ(o.status, row.status) << o.LogText();
        // Sanitizer reports on stderr count as failures even when the status is right.
        EXPECT_EQ(o.err.find("Sanitizer"), std::string::npos) << o.err;
        EXPECT_FALSE(a.fa.Exists("/tmp/injected"));
        if (row.boot == kOld) {
            EXPECT_EQ(run_test::Differences(a.BootPartition(), a.oldSet), "");
        } else {
            EXPECT_EQ(run_test::Differences(a.BootPartition(), a.NewSet()), "");
            EXPECT_EQ(a.VerifyBoot(), 0);
        }
        // Any value other than 0 passes: -1 for a semaphore never created, or 1 for one released.
        EXPECT_NE(o.value, 0) << "boot semaphore left taken";
        EXPECT_EQ(a.fa.ReadFile("/.bench/kernel/qorv_install_flag"), "0");
    }
}

}  // namespace
