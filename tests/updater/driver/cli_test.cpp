// The program as the appliance runs it: command line, start-up, modes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

#include "tests/bench/bench.h"
#include "updater/driver/updater.h"

namespace {

// Compared byte for byte with the `-h` output, spelling and trailing space included.
constexpr const char* kUsage =
    "QVX system updater\n"
    "updater [-h] [[-g][-v vol][-x]] [[-c before_network_start|before_service_start][-p version file]] [-d vol]\n"
    " -g: for group update\n"
    " -c: Do configuration upgrade\n"
    " -p: version file path for '-c' option \n"
    " -v: specify an avaible volume for upgrade task.\n"
    " -x: decompress hda1.tgz to QorvUpgrade.tar, default to mv hda1.tgz to QorvUpgrade.tar.gz\n"
    " -d: specify an upd@ter path and check version of system on disk.\n";

TEST(CommandLine, HelpPrintsTheUsageAndStopsBeforeLaterOptions) {
    BENCH_REQUIRE();
    bench::FakeAppliance appliance;
    // Once `-h` is seen, parsing stops, so the later `-z` and `-c` never produce an error.
    for (const auto& args : std::vector<std::vector<std::string>>{{"-h"}, {"-h", "-z"}, {"-g", "-h", "-c"}}) {
        const auto o = appliance.Run(args);
        ASSERT_TRUE(o.exited) << o.err;
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.out, kUsage);
        EXPECT_FALSE(o.Logged("invalid option")) << o.LogText();
    }
}

TEST(CommandLine, InvalidOptionOrMissingArgumentExits255) {
    BENCH_REQUIRE();
    bench::FakeAppliance appliance;
    // An unknown option and a missing argument log the same "[?]", the character getopt returns
    // for both. `-z` before `-h` is still reported.
    for (const auto& args : std::vector<std::vector<std::string>>{{"-z", "-h"}, {"-v"}, {"-g", "-q"}}) {
        const auto o = appliance.Run(args);
        ASSERT_TRUE(o.exited) << o.err;
        EXPECT_EQ(o.status, 255) << args[0];
        EXPECT_EQ(o.out, "");
        bool found = false;
        for (const auto& l : o.logs) {
            found |= l.priority == LOG_ERR && l.text.find("entry.cpp:") == 0 &&
                     l.text.find(" updater: invalid option [?]") != std::string::npos;
        }
        EXPECT_TRUE(found) << o.LogText();
    }
}

TEST(CommandLine, EveryModeStartsWithProgressA0AndTheLogLine) {
    BENCH_REQUIRE();
    const std::vector<std::vector<std::string>> modes = {
        {}, {"-c", "before_network_start", "-p", "/etc.defaults/VERSION"}, {"-c", "all"},
        {"-d", "/volume1/upd@te"}, {"-h"}, {"-p", "/x"}, {"-z"}};
    for (const auto& args : modes) {
        bench::FakeAppliance appliance;
        appliance.MakeDir("/initrd");
        // Watched: an update run writes more reports and log lines after these.
        const auto o = appliance.Run(args, bench::FakeAppliance::RunOptions{});
        ASSERT_TRUE(o.exited) << o.err;
        ASSERT_FALSE(o.progress.empty());
        EXPECT_EQ(o.progress[0], "A:0:      ");
        const std::string log = appliance.ReadFile("/var/log/qorvupdate.log");
        // The message follows a 19-byte prefix; 24 is the length of "\tStart of the update...\n".
        EXPECT_EQ(log.substr(19, 24), "\tStart of the update...\n");
        ASSERT_FALSE(o.logs.empty());
        EXPECT_EQ(o.logs[0].text.substr(o.logs[0].text.find(' ')), " Start of the updater...");
    }
}

TEST(CommandLine, WithoutDOrCTheUpdateRunStarts) {
    BENCH_REQUIRE();
    bench::FakeAppliance appliance;
    appliance.MakeDir("/initrd");
    // The program lies in /bin, which holds no package: the analysis refuses it.
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {"-p", "/x"}}) {
        const auto o = appliance.Run(args);
        EXPECT_EQ(o.status, 7);
        EXPECT_TRUE(o.Logged(" fail to analyze, error = 7, ")) << o.LogText();
        // The failure is reported in the same six-space-padded form as the start, with -7 as the
        // stage value.
        EXPECT_EQ(appliance.ReadFile("/tmp/update.progress"), "A:-7:      ");
    }
}

TEST(CommandLine, DiskCheckOnAnInstalledSystemIsRefusedEvenWithC) {
    BENCH_REQUIRE();
    bench::FakeAppliance appliance;
    appliance.MakeDir("/initrd");
    const auto o = appliance.Run({"-c", "before_service_start", "-d", "/volume1/upd@te"});
    EXPECT_EQ(o.status, 255);
    // `-d` is refused when "is network install" is 0, before `-c` can start a configuration
    // upgrade.
    EXPECT_TRUE(o.Logged(" Bad parameters: is network install: 0")) << o.LogText();
    EXPECT_FALSE(o.Logged("configuration upgrade")) << o.LogText();
}

TEST(CommandLine, OptionsAreCutToTheirLimitsAndLaterOnesWin) {
    std::string v40(40, 'v'), e80(80, 'e'), p200(200, 'p');
    struct Case {
        std::vector<std::string> args;
        std::string volume, event, versionFile;
        bool config, disk, group, unchecked, decompress;
    };
    // The limits are 31, 63 and 127 characters. The volume defaults to /volume1. `-d` sets the
    // volume to its path, overriding an earlier `-v`. `-r` sets blUnchecked, but the later `-v`
    // still decides the volume. A stray word is ignored.
    const Case cases[] = {
        {{"-v", v40}, v40.substr(0, 31), "", "", false, false, false, false, false},
        {{"-c", e80, "-p", p200}, "/volume1", e80.substr(0, 63), p200.substr(0, 127), true, false, false, false, false},
        {{"-r", "/volume2", "-v", "/volume3", "-g", "-x"}, "/volume3", "", "", false, false, true, true, true},
        {{"-v", "/volume3", "-d", "/volume1/upd@te", "-c", "x"}, "/volume1/upd@te", "x", "", true, true, false, false, false},
        {{"stray", "-p", "/v"}, "/volume1", "", "/v", false, false, false, false, false},
    };
    for (const auto& c : cases) {
        std::vector<char*> argv{const_cast<char*>("updater")};
        for (const auto& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        UpdtSettings s;
        // The count excludes the terminating nullptr that closes `argv`.
        ASSERT_EQ(UPDTParseOptions(static_cast<int>(argv.size()) - 1, argv.data(), &s), UpdtParse::kRun);
        EXPECT_EQ(s.szVolume, c.volume);
        EXPECT_EQ(s.szEvent, c.event);
        EXPECT_EQ(s.szVersionFile, c.versionFile);
        EXPECT_EQ(s.blConfigUpgrade, c.config);
        EXPECT_EQ(s.blDiskCheck, c.disk);
        EXPECT_EQ(s.blGroupUpdate, c.group);
        EXPECT_EQ(s.blUnchecked, c.unchecked);
        EXPECT_EQ(s.blDecompress, c.decompress);
    }
}

TEST(CommandLine, StartUpEmptiesTheLogOnlyPastTenThousandBytes) {
    BENCH_REQUIRE();
    for (const size_t size : {size_t{10000}, size_t{10001}}) {
        bench::FakeAppliance appliance;
        appliance.WriteFile("/var/log/qorvupdate.log", std::string(size, 'x'));
        appliance.Run({"-h"});
        const std::string log = appliance.ReadFile("/var/log/qorvupdate.log");
        // Exactly 10000 bytes are kept; 10001 bytes are emptied first, leaving only the new
        // 43-byte start line (19 + 24).
        const size_t kept = size == 10000 ? size : 0;
        EXPECT_EQ(log.size(), kept + 19 + 24) << size;
        EXPECT_EQ(log.substr(kept + 19), "\tStart of the update...\n") << size;
    }
}

TEST(CommandLine, ALockedProgressFileDropsTheReportAndTheRunGoesOn) {
    BENCH_REQUIRE();
    bench::FakeAppliance appliance;
    appliance.WriteFile("/tmp/update.progress", "C:70:      ");
    const int fd = open(appliance.Path("/tmp/update.progress").c_str(), O_RDONLY);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    const auto o = appliance.Run({"-h"});
    close(fd);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, kUsage);
    // The report is dropped rather than waited for, so the old "C:70:" stays and `-h` still exits
    // 0.
    EXPECT_EQ(appliance.ReadFile("/tmp/update.progress"), "C:70:      ");
}

TEST(CommandLine, NoTmpOrVarLogIsNoCrash) {
    BENCH_REQUIRE();
    bench::FakeAppliance appliance;
    appliance.Remove("/tmp");
    // /tmp becomes a regular file and /var/log is removed, so neither the progress file nor the
    // log can be created.
    appliance.WriteFile("/tmp", "a file where the directory should be");
    appliance.Remove("/var/log");
    const std::string huge(5000, 'x');
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"-h"}, {"-c", "all"}, {}, {"-v", huge, "-c", huge, "-p", huge}}) {
        const auto o = appliance.Run(args);
        // When the run did not exit, `status` holds the signal number.
        ASSERT_TRUE(o.exited) << "killed by signal " << o.status << "\n" << o.err;
        // The update run finds no package where the program lies (7).
        EXPECT_EQ(o.status, args == std::vector<std::string>{"-h"} ? 0 : args.empty() ? 7 : 255);
        // Memory errors must not show up as sanitizer reports, even when the process exits
        // normally.
        EXPECT_EQ(o.err.find("Sanitizer"), std::string::npos) << o.err;
    }
}

}  // namespace
