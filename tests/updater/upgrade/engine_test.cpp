// The upgrade engine: which rows a run chooses, in which order, what it logs,
// and what it refuses. The real engine walks the real tables; a recorder
// stands in for the steps.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/bench/bench.h"
#include "tests/updater/upgrade/doc_tables.h"
#include "tests/updater/upgrade/upgrade_fixture.h"
#include "updater/upgrade/engine.h"
#include "updater/upgrade/tables.h"

namespace {

using upgrade_test::FailingSteps;
using upgrade_test::Messages;
using upgrade_test::RunRecorded;
using upgrade_test::StepsRan;
using Steps = std::vector<std::string>;

constexpr const char* kVersion = "/etc.defaults/VERSION";
const Steps kEveryRunServiceSteps = {"UpdateUnlinkManUtil", "UpdateUnlinkOldPHPConf", "UpdateCrondConf",
                                     "UpdateZoneInfo"};

Steps Join(Steps a, const Steps& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string VersionFile(const std::string& build) {
    return "majorversion=\"4\"\nminorversion=\"3\"\nbuildphase=\"GM\"\nbuildnumber=\"" + build + "\"\n";
}

// Fixture for the tests that run the engine on a fake appliance. The set of failing step names is
// cleared both before and after each test, so a failure chosen in one test cannot reach the next.
// Tests are skipped when the bench is unavailable.
class ConfigUpgrade : public ::testing::Test {
protected:
    void SetUp() override {
        FailingSteps().clear();
        const std::string why = bench::WhyBenchUnavailable();
        if (!why.empty()) GTEST_SKIP() << why;
        appliance_ = std::make_unique<bench::FakeAppliance>();
    }
    void TearDown() override { FailingSteps().clear(); }

    // Rewrites the version file before every run, so each call sees only its own build. The checks
    // flag decides whether the migration checks run after the step table.
    bench::Outcome Run(const std::string& build, const char* event, bool checks) {
        appliance_->WriteFile(kVersion, VersionFile(build));
        return RunRecorded(*appliance_, kVersion, event, checks);
    }

    std::unique_ptr<bench::FakeAppliance> appliance_;
};

// Traced from the cases below, a row runs when its event matches the request and its build is 0,
// or is at least the old build compared as unsigned. For example, UpdateMTUKey is at 547, so it
// runs from build 547 but not from 548. UpgradeBondMTUKey is at 865, so it runs up to 865 and not
// from 866.
TEST_F(ConfigUpgrade, ChoosesTheRowsOfTheEventNotOlderThanTheBuildInTableOrder) {
    struct Case {
        const char* build;
        const char* event;
        bool checks;
        Steps steps;
    };
    // Wrapping would turn both 4294967297 and -4294967295 into build 1 (the value modulo 2^32),
    // which would run every versioned row. The expected lists therefore prove that the value is
    // clamped. A build of -5 compares as 4294967291, so only the build-0 rows run.
    const Case cases[] = {
        // UpdateMTUKey (547) is older than 600; the migration checks follow the step table.
        {"600", "before_network_start", true,
         {"UpgradeBondMTUKey", "MigrateCheckInfoMaxLanPort", "MigrateCheckWirelessConf"}},
        {"600", "before_network_start", false, {"UpgradeBondMTUKey"}},
        // A system updated from build B itself runs the steps of B again.
        {"547", "before_network_start", false, {"UpdateMTUKey", "UpgradeBondMTUKey"}},
        {"548", "before_network_start", false, {"UpgradeBondMTUKey"}},
        {"865", "before_network_start", false, {"UpgradeBondMTUKey"}},
        {"866", "before_network_start", false, {}},
        // Trailing text is ignored: 1311x is 1311.
        {"1311x", "before_raduz_start", true, {"UpdateSchedPowerConfig"}},
        {"1312", "before_raduz_start", true, {}},
        {" \t+1311", "before_raduz_start", false, {"UpdateSchedPowerConfig"}},
        // Every-run rows keep their place in the table (rows 25 to 28 before 69).
        {"2205", "before_service_start", false,
         Join(kEveryRunServiceSteps, {"UpdateEventPassSecKey", "UpdateSmsPassSecKey", "UpdateNtpToNtpd",
                                      "UpdateSNMPLocalCommunity", "UpdateRecycleBinConf", "UpdateBackupMailConf",
                                      "UpdateNtpClientServerKeys", "UpdateDomainDNS"})},
        {"2615", "before_service_start", true,
         Join(kEveryRunServiceSteps, {"UpdateNtpClientServerKeys", "UpdateDomainDNS", "MigrateCheckQorvLog"})},
        // Above every row: only the every-run rows of the event.
        {"2616", "before_service_start", true, Join(kEveryRunServiceSteps, {"MigrateCheckQorvLog"})},
        {"2616", "before_network_start", true, {"MigrateCheckInfoMaxLanPort", "MigrateCheckWirelessConf"}},
        {"2616", "before_space_assemble", true, {"MigrateSetConfigureToNo", "MigrateCheckDomainConf"}},
        {"2616", "before_raduz_start", true, {}},
        {"2616", "all", true,
         Join(kEveryRunServiceSteps, {"MigrateSetConfigureToNo", "MigrateCheckQorvLog", "MigrateCheckInfoMaxLanPort",
                                      "MigrateCheckDomainConf", "MigrateCheckWirelessConf"})},
        // Negative builds compare unsigned: above every row.
        {"-5", "before_service_start", true, Join(kEveryRunServiceSteps, {"MigrateCheckQorvLog"})},
        {"-5", "before_network_start", false, {}},
        // Beyond 32 bits the build is held at the limit, never wrapped to a small build.
        {"4294967297", "before_service_start", false, kEveryRunServiceSteps},
        {"-4294967295", "before_raduz_start", false, {}},
        {"99999999999999999999999", "before_network_start", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.event) + " build " + c.build + (c.checks ? " with checks" : ""));
        const auto o = Run(c.build, c.event, c.checks);
        // ASSERT ends the whole test body at the first run that did not exit, instead of checking
        // a dead outcome.
        ASSERT_TRUE(o.exited) << o.err;
        EXPECT_EQ(o.value, 0) << o.LogText();
        EXPECT_EQ(StepsRan(o), c.steps) << o.LogText();
    }
}

// Build 500 is at or below every versioned row in the documented tables, so with "all" each row of
// both tables runs.
TEST_F(ConfigUpgrade, AllFromBuild500RunsEveryStepRowThenEveryMigrationCheckInTableOrder) {
    Steps expected;
    for (const auto& r : upgrade_test::DocStepTable()) expected.push_back(std::string(r.step) + " " + r.family);
    for (const auto& r : upgrade_test::DocMigrationChecks()) expected.push_back(std::string(r.step) + " " + r.family);
    // The tables hold 76 step rows and then 5 migration checks. The resize to 76 below relies on
    // the step rows coming first.
    ASSERT_EQ(expected.size(), 81u);
    const auto o = Run("500", "all", true);
    EXPECT_EQ(o.value, 0);
    // With true, each recorded entry carries its family, to match the "step family" pairs built
    // above.
    EXPECT_EQ(StepsRan(o, true), expected) << o.LogText();

    // Without the flag (the update run's call) the step table alone.
    expected.resize(76);
    const auto without = Run("500", "all", false);
    EXPECT_EQ(StepsRan(without, true), expected) << without.LogText();
}

// Every (event, build) pair around every row's build, against the tables as
// documented: catches a row out of order, a wrong build or event, a signed
// comparison. One child walks them all and writes what ran.
TEST_F(ConfigUpgrade, EveryEventAndBuildBoundaryMatchesTheDocumentedTables) {
    // Each row's build, one below it and one above it are added, so every boundary is tested.
    // Build-0 rows add -1, 0 and 1. Duplicates only repeat a line in both texts.
    std::vector<int32_t> builds = {1, -1, INT32_MAX, INT32_MIN, 2147483647, -2147483647};
    for (const auto& r : upgrade_test::DocStepTable()) {
        for (const int32_t d : {-1, 0, 1}) builds.push_back(static_cast<int32_t>(r.build) + d);
    }
    // The enum values run from 1 to 5, so eventNames is indexed by the value itself and slot 0
    // stays empty.
    const UpgradeEvent events[] = {EVENT_BEFORE_NETWORK_START, EVENT_BEFORE_SPACE_ASSEMBLE,
                                   EVENT_BEFORE_RADUZ_START, EVENT_BEFORE_SERVICE_START, EVENT_ALL};
    const char* eventNames[] = {"", "before_network_start", "before_space_assemble", "before_raduz_start",
                                "before_service_start", "all"};

    // Static, so that the step runner, which captures nothing, can append to it.
    static std::string ran;  // the child's record
    const auto o = appliance_->Call([&] {
        // This runner replaces every row's handler. It records the row name, preceded by a space,
        // and reports success, so any nonzero result below comes from the engine itself.
        UpgradeSetStepRunner([](const UpgradeStep& row) {
            ran += ' ';
            ran += row.name;
            return 0;
        });
        std::string all;
        int failures = 0;
        for (const UpgradeEvent e : events) {
            for (const int32_t b : builds) {
                ran.clear();
                // The checks flag is always true here, so the expected text below walks the
                // migration checks as well.
                failures += RunUpgradeTables(b, e, true) != 0;
                // Each result becomes one line in the form "event build: step step ...", for
                // example "5 500: UpdateMTUKey ...".
                all += std::to_string(e) + " " + std::to_string(b) + ":" + ran + "\n";
            }
        }
        FILE* f = fopen("/tmp/sweep", "w");
        // Returning -1 when the file cannot be opened fails the ASSERT_EQ on the value below.
        if (f == nullptr) return -1;
        fputs(all.c_str(), f);
        fclose(f);
        return failures;
    });
    ASSERT_TRUE(o.exited) << o.err;
    ASSERT_EQ(o.value, 0);

    // This rebuilds from the documented tables, in walk order, the same line format that the child
    // wrote. It applies the row rule independently of the engine.
    std::string expected;
    for (const UpgradeEvent e : events) {
        for (const int32_t b : builds) {
            expected += std::to_string(e) + " " + std::to_string(b) + ":";
            for (const auto* table : {&upgrade_test::DocStepTable(), &upgrade_test::DocMigrationChecks()}) {
                for (const auto& r : *table) {
                    const bool eventMatches = e == EVENT_ALL || std::string(r.event) == eventNames[e];
                    // The cast makes the comparison unsigned. For b = -1 the build becomes
                    // 4294967295, so only build-0 rows pass. A row at 547 with b = 548 fails the
                    // test.
                    if (eventMatches && (r.build == 0 || r.build >= static_cast<uint32_t>(b))) {
                        expected += std::string(" ") + r.step;
                    }
                }
            }
            expected += "\n";
        }
    }
    EXPECT_EQ(appliance_->ReadFile("/tmp/sweep"), expected);
}

// Each case still expects every row of both tables to run, and the result to be -1 once any row
// fails. Only a failed every-run row writes the engine's failure line, which carries the old
// build.
TEST_F(ConfigUpgrade, AFailedStepNeverStopsTheWalkAndFailsTheRun) {
    struct Case {
        std::set<std::string> failing;
        int result;
        int everyRunFailureLines;
    };
    // UpdateCrondConf is one of the every-run service rows. The three names in the last case all
    // run at 2616, above every versioned row, so each of them adds one failure line.
    const Case cases[] = {
        {{}, 0, 0},
        {{"UpdateSmmspGroup"}, -1, 0},  // row 3
        {{"UpdateFTPPassivePortRange", "UpdateDomainDNS"}, -1, 0},
        {{"UpdateCrondConf"}, -1, 1},
        {{"MigrateSetConfigureToNo", "MigrateCheckWirelessConf", "UpdateZoneInfo"}, -1, 3},
    };
    Steps all;
    for (const auto& r : upgrade_test::DocStepTable()) all.emplace_back(r.step);
    for (const auto& r : upgrade_test::DocMigrationChecks()) all.emplace_back(r.step);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.failing));
        // The recorder fails the steps named in this set.
        FailingSteps() = c.failing;
        const auto o = Run("500", "all", true);
        EXPECT_EQ(o.value, c.result);
        EXPECT_EQ(StepsRan(o), all) << o.LogText();
        int failureLines = 0;
        for (const auto& l : Messages(o)) failureLines += l == "engine.cpp:# failed to update config for version: 500";
        EXPECT_EQ(failureLines, c.everyRunFailureLines) << o.LogText();
    }
}

// Before each versioned row runs, the engine logs that row's build. A versioned row that fails
// adds no engine line. A failed every-run row is followed by a line with the old build.
TEST_F(ConfigUpgrade, LogsTheBuildBeforeEachVersionedStepAndTheOldBuildAfterAFailedEveryRunStep) {
    FailingSteps() = {"UpgradeBondMTUKey", "MigrateCheckWirelessConf"};
    // From 547 with checks: UpdateMTUKey (547) and UpgradeBondMTUKey (865) each run after their
    // build line. The two network checks then run without one, and the failure of
    // MigrateCheckWirelessConf logs the old build 547.
    const auto o = Run("547", "before_network_start", true);
    EXPECT_EQ(o.value, -1);
    EXPECT_EQ(Messages(o), (Steps{
                               "engine.cpp:# Original version number before upgrade: 547, event: before_network_start",
                               "engine.cpp:# update config for version: 547",
                               "ran UpdateMTUKey",
                               "engine.cpp:# update config for version: 865",
                               "ran UpgradeBondMTUKey",  // a versioned failure: the step's own messages only
                               "ran MigrateCheckInfoMaxLanPort",
                               "ran MigrateCheckWirelessConf",
                               "engine.cpp:# failed to update config for version: 547",
                           }));

    FailingSteps() = {"UpdateZoneInfo"};
    // At -5 only the four build-0 service rows run, so no "update config" line appears. The
    // failure line repeats -5 as the file holds it.
    const auto negative = Run("-5", "before_service_start", false);
    EXPECT_EQ(negative.value, -1);
    EXPECT_EQ(Messages(negative), (Steps{
                                      "engine.cpp:# Original version number before upgrade: -5, event: before_service_start",
                                      "ran UpdateUnlinkManUtil",
                                      "ran UpdateUnlinkOldPHPConf",
                                      "ran UpdateCrondConf",
                                      "ran UpdateZoneInfo",
                                      "engine.cpp:# failed to update config for version: -5",
                                  }));

    // The build's text as the file holds it, after the reader's trimming.
    const auto text = Run("1311x", "before_raduz_start", false);
    // The opening line keeps the text 1311x. The per-row line shows the row's own build, 1311.
    EXPECT_EQ(Messages(text), (Steps{
                                  "engine.cpp:# Original version number before upgrade: 1311x, event: before_raduz_start",
                                  "engine.cpp:# update config for version: 1311",
                                  "ran UpdateSchedPowerConfig",
                              }));
}

// Every bad request must give -1 and exactly one engine line. Any step that ran would add a "ran"
// line and break the equality.
TEST_F(ConfigUpgrade, RefusesBadRequestsWithoutRunningAStep) {
    struct Case {
        const char* path;  // nullptr: absent
        const char* event;
        const char* file;  // version file content; nullptr: no file
        std::string message;
    };
    const std::string path = kVersion;
    // 63 digits plus the terminator fill the 64-byte buffer exactly. The 64 digits in tooLong do
    // not fit, and that file is refused as unreadable.
    const std::string b63(63, '9');
    const std::string tooLong = "buildnumber=" + std::string(64, '9') + "\n";
    // Event names must match exactly, including case and trailing characters, and a rejected name
    // is echoed after the colon. A leading digit is needed: x1311 is refused, while 1311x is read
    // as 1311. A directory path counts as an unreadable file.
    const Case cases[] = {
        {nullptr, "all", "buildnumber=500\n", "bad parameters"},
        {"", "all", "buildnumber=500\n", "bad parameters"},
        {kVersion, nullptr, "buildnumber=500\n", "bad parameters"},
        // The path is checked before the event.
        {"", "no_such_event", "buildnumber=500\n", "bad parameters"},
        {kVersion, "ALL", "buildnumber=500\n", "bad parameters: ALL"},
        {kVersion, "All", "buildnumber=500\n", "bad parameters: All"},
        {kVersion, "#all", "buildnumber=500\n", "bad parameters: #all"},
        {kVersion, "all ", "buildnumber=500\n", "bad parameters: all "},
        {kVersion, "allx", "buildnumber=500\n", "bad parameters: allx"},
        {kVersion, "Before_service_start", "buildnumber=500\n", "bad parameters: Before_service_start"},
        {kVersion, "before_service_star", "buildnumber=500\n", "bad parameters: before_service_star"},
        {kVersion, "", "buildnumber=500\n", "bad parameters: "},
        {kVersion, "all", nullptr, "failed to get buildnumber from " + path},
        {kVersion, "all", "majorversion=4\nbuild=500\n", "failed to get buildnumber from " + path},
        {kVersion, "all", "buildnumber=\n", "failed to get buildnumber from " + path},
        {kVersion, "all", "#buildnumber=500\n", "failed to get buildnumber from " + path},
        {kVersion, "all", tooLong.c_str(), "failed to get buildnumber from " + path},
        {"/etc.defaults", "all", "buildnumber=500\n", "failed to get buildnumber from /etc.defaults"},
        {kVersion, "all", "buildnumber=0\n", "bad original version number: 0, event: all"},
        {kVersion, "all", "buildnumber=-0\n", "bad original version number: -0, event: all"},
        {kVersion, "all", "buildnumber=abc\n", "bad original version number: abc, event: all"},
        {kVersion, "all", "buildnumber=\"\"\n", "bad original version number: , event: all"},
        {kVersion, "all", "buildnumber=  \n", "bad original version number: , event: all"},
        {kVersion, "all", "buildnumber=+\n", "bad original version number: +, event: all"},
        {kVersion, "before_raduz_start", "buildnumber=x1311\n",
         "bad original version number: x1311, event: before_raduz_start"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path ? c.path : "(absent)") + " / " + (c.event ? c.event : "(absent)") + " / " +
                     (c.file ? c.file : "(no file)"));
        // The old file is removed first, so a case with no file never sees the previous case's
        // content.
        appliance_->Remove(kVersion);
        if (c.file != nullptr) appliance_->WriteFile(kVersion, c.file);
        // RunRecorded is called directly, because Run would write a valid version file and needs a
        // non-null path.
        const auto o = RunRecorded(*appliance_, c.path, c.event, true);
        ASSERT_TRUE(o.exited) << o.err;
        EXPECT_EQ(o.value, -1);
        Steps engineLines;  // the core library may add its own cause
        for (const auto& l : Messages(o)) {
            // rfind with position 0 is a prefix test.
            if (l.rfind("engine.cpp:", 0) == 0 || l.rfind("ran ", 0) == 0) engineLines.push_back(l);
        }
        EXPECT_EQ(engineLines, Steps{"engine.cpp:# " + c.message}) << o.LogText();
    }

    // The longest build text that the 64-byte buffer takes is still read.
    appliance_->WriteFile(kVersion, "buildnumber=" + b63 + "\n");
    const auto longest = RunRecorded(*appliance_, kVersion, "before_raduz_start", false);
    EXPECT_EQ(longest.value, 0);
    EXPECT_TRUE(longest.Logged("Original version number before upgrade: " + b63 + ", event: before_raduz_start"))
        << longest.LogText();
}

TEST_F(ConfigUpgrade, OddVersionFilesAreReadLineByLine) {
    using namespace std::string_literals;
    // A line counts up to its first NUL: the key behind one is no key.
    const std::string binary = "\x7f" "ELF\x02\x01\x01\0\0\0\xff\xfe=buildnumber=2000\0\n"s +
                               "\0buildnumber=2000\n"s + "buildnumber=\"1000\"\0\x01\n"s +
                               "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s;  // no line end at the end

    // Roughly 200000 short lines and one line of 4194304 bytes stand before the key. The key must
    // still be found after them.
    std::string huge;
    for (int i = 0; i < 200000; ++i) huge += "key" + std::to_string(i) + "=\"" + std::string(30, 'v') + "\"\n";
    huge += std::string(4 << 20, 'x') + "\n";  // one line of 4 MiB
    huge += "buildnumber=1000\n";

    struct Case {
        const char* what;
        std::string content;
        Steps steps;
    };
    // UpdateSchedPowerConfig is the row at build 1311, so it runs when the key reads at most 1311.
    // If the first line's 2000, which stands after a NUL, were taken, nothing would run. If 2000
    // is read first in the duplicate case, nothing runs either.
    const Case cases[] = {
        {"binary around the key", binary, {"UpdateSchedPowerConfig"}},
        {"huge", huge, {"UpdateSchedPowerConfig"}},
        {"key twice: the first counts", "buildnumber=2000\nbuildnumber=1000\n", {}},
        {"key twice: the first counts", "buildnumber=1000\nbuildnumber=2000\n", {"UpdateSchedPowerConfig"}},
        {"CRLF lines, no final line end", "majorversion=4\r\nbuildnumber=1311\r\nunique=x", {"UpdateSchedPowerConfig"}},
        {"indented, quoted key", "  \"buildnumber\" = 1311 \n", {"UpdateSchedPowerConfig"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        appliance_->WriteFile(kVersion, c.content);
        // No migration check has the event before_raduz_start, so the flag adds no step here.
        const auto o = RunRecorded(*appliance_, kVersion, "before_raduz_start", true);
        ASSERT_TRUE(o.exited) << o.err;
        EXPECT_EQ(o.value, 0) << o.LogText();
        EXPECT_EQ(StepsRan(o), c.steps) << o.LogText();
    }
}

// The row rule itself, at the edges of the unsigned comparison.
TEST(UpgradeRowRuns, EventAndUnsignedBuild) {
    // The handler is null because UpgradeRowRuns only inspects the row. The fields are given in
    // the order build, handler, event, name, family.
    auto row = [](uint32_t build, UpgradeEvent event) { return UpgradeStep{build, nullptr, event, "r", "f"}; };
    struct Case {
        UpgradeStep row;
        int32_t oldBuild;
        UpgradeEvent event;
        bool runs;
    };
    // As unsigned, INT32_MIN is 0x80000000 and -1 is 0xFFFFFFFF. A row at 0x80000000 therefore
    // runs from INT32_MIN, and one at 0x7FFFFFFF does not. A build-0 row still needs its event to
    // match, unless the request is "all".
    const Case cases[] = {
        {row(0, EVENT_BEFORE_NETWORK_START), INT32_MIN, EVENT_BEFORE_NETWORK_START, true},
        {row(0, EVENT_BEFORE_NETWORK_START), 1, EVENT_ALL, true},
        {row(0, EVENT_BEFORE_NETWORK_START), 1, EVENT_BEFORE_SERVICE_START, false},
        {row(100, EVENT_BEFORE_SERVICE_START), 100, EVENT_BEFORE_SERVICE_START, true},
        {row(100, EVENT_BEFORE_SERVICE_START), 101, EVENT_BEFORE_SERVICE_START, false},
        {row(100, EVENT_BEFORE_SERVICE_START), 99, EVENT_BEFORE_RADUZ_START, false},
        {row(100, EVENT_BEFORE_SERVICE_START), -1, EVENT_ALL, false},
        {row(0xFFFFFFFFu, EVENT_BEFORE_RADUZ_START), -1, EVENT_BEFORE_RADUZ_START, true},
        {row(0x80000000u, EVENT_BEFORE_RADUZ_START), INT32_MIN, EVENT_BEFORE_RADUZ_START, true},
        {row(0x7FFFFFFFu, EVENT_BEFORE_RADUZ_START), INT32_MIN, EVENT_BEFORE_RADUZ_START, false},
        // A row never carries "all": only a request does.
        {row(100, EVENT_ALL), 1, EVENT_BEFORE_SERVICE_START, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(UpgradeRowRuns(c.row, c.oldBuild, c.event), c.runs)
            << c.row.build << " " << c.row.event << " / " << c.oldBuild << " " << c.event;
    }
}

TEST(RunUpgradeStep, AnAbsentRowFailsAndASkippedRowSucceedsWithoutItsHandler) {
    EXPECT_EQ(RunUpgradeStep(nullptr, 1, EVENT_ALL), -1);
    // Never called: a call through the null handler would crash the test.
    const UpgradeStep skipped{700, nullptr, EVENT_BEFORE_SERVICE_START, "r", "f"};
    // Build 701 is above the row's 700, and the next call asks for another event. In both cases
    // the row does not apply and RunUpgradeStep reports success.
    EXPECT_EQ(RunUpgradeStep(&skipped, 701, EVENT_ALL), 0);
    EXPECT_EQ(RunUpgradeStep(&skipped, 1, EVENT_BEFORE_NETWORK_START), 0);
}

TEST(UpgradeEventFromName, TheFiveNamesExactly) {
    const std::pair<const char*, int> names[] = {
        {"before_network_start", 1}, {"before_space_assemble", 2}, {"before_raduz_start", 3},
        {"before_service_start", 4}, {"all", 5},
    };
    // Each name must map to its value and map back to the same text through UpgradeEventName.
    for (const auto& [name, value] : names) {
        UpgradeEvent e = EVENT_ALL;
        ASSERT_TRUE(UpgradeEventFromName(name, &e)) << name;
        EXPECT_EQ(e, value) << name;
        EXPECT_STREQ(UpgradeEventName(e), name);
    }
    for (const char* bad : {"", "a", "al", "all\n", "before_network_start\t", "BEFORE_NETWORK_START", "every"}) {
        // Prefixes, trailing whitespace and other cases are all refused. A null output pointer is
        // accepted when the name fails.
        EXPECT_FALSE(UpgradeEventFromName(bad, nullptr)) << bad;
    }
    EXPECT_FALSE(UpgradeEventFromName(nullptr, nullptr));
}

TEST(UpgradeTables, EndAfterTheirRowsWithAnEmptyRow) {
    // Each table carries one extra row after its counted rows: null handler, build 0, event "all".
    // Every counted row has a handler, and a failure is reported with the 1-based row number.
    const UpgradeStep& endSteps = g_upgradeStepTable[UPGRADE_STEP_ROWS];
    const UpgradeStep& endChecks = g_migrationCheckTable[UPGRADE_MIGRATION_CHECK_ROWS];
    for (const UpgradeStep* end : {&endSteps, &endChecks}) {
        EXPECT_EQ(end->handler, nullptr);
        EXPECT_EQ(end->build, 0u);
        EXPECT_EQ(end->event, EVENT_ALL);
    }
    for (int i = 0; i < UPGRADE_STEP_ROWS; ++i) EXPECT_NE(g_upgradeStepTable[i].handler, nullptr) << i + 1;
    for (int i = 0; i < UPGRADE_MIGRATION_CHECK_ROWS; ++i) EXPECT_NE(g_migrationCheckTable[i].handler, nullptr) << i + 1;
}

}  // namespace
