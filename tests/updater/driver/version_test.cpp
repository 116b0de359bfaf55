// The version records and the pre-update analysis, in the fake appliance.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/bench/bench.h"
#include "tests/updater/driver/driver_fixture.h"
#include "updater/driver/updater.h"
#include "updater/driver/version.h"

namespace {

using driver_test::kAbsent;
using driver_test::Keys;
using driver_test::PatchVersion;
using driver_test::SystemVersion;

// kUnique32 and kUnique33 sit on either side of the longest unique value the analysis accepts: 32
// characters pass, and 33 are refused with 9 in the package and with 8 in the system.
const std::string kUnique32(32, 'u');
const std::string kUnique33(33, 'u');
// The package row passes these bytes with sizeof - 1, so everything after the first embedded NUL
// is written to the file as well. That row expects 9, the same code as a package with no unique.
constexpr char kGarbage[] = "\x7f" "ELF\x02\x01\x01\0\0\0unique\xff=\n\0\0majorversion=\"4\"\r\n";

// One case for ExpectAnalysis. expected is what the call lambda returns, and for 7 and 9 that
// value is negated when the record was not cleared. logged null means no particular message is
// required, not that nothing is logged.
struct Row {
    const char* what;
    std::string systemUnique;
    std::string system;                // /etc.defaults/VERSION
    std::optional<std::string> patch;  // the package's VERSION; none: missing
    int expected;
    const char* logged;    // a message that must be logged, or null
    const char* extramsg;  // the sentence in the message file, or null: no message file
};

// The analysis of a package in /volume1/upd@te on an installed system.
void ExpectAnalysis(const std::vector<Row>& rows, mode_t patchMode = 0644) {
    // One appliance serves every row. Each row rewrites the system records and removes the package
    // VERSION, the message file, the log and the call list, so nothing from the previous row leaks
    // into its checks.
    bench::FakeAppliance appliance;
    driver_test::InstallApplianceTools(appliance);
    for (const auto& row : rows) {
        driver_test::WriteSystem(appliance, "", row.systemUnique, row.system);
        appliance.Remove("/volume1/upd@te/VERSION");
        // patchMode applies to every row's package file. The default 0644 keeps it readable; the
        // 0200 test uses it to make the file unreadable by its owner.
        if (row.patch) appliance.WriteFile("/volume1/upd@te/VERSION", *row.patch, patchMode);
        appliance.Remove("/tmp/update.message");
        appliance.Remove("/var/log/qorvupdate.log");
        appliance.Remove("/.bench/calls");
        // The snapshot is taken after the cleanup, so the comparison at the end checks that the
        // analysis makes no net change to what Snapshot records.
        const auto before = driver_test::Snapshot(appliance);
        // The lambda runs inside the appliance and points the global update directory at
        // kUpdateDir before the analysis. The log messages show the package VERSION being read
        // from /volume1/upd@te.
        const auto o = appliance.Call([] {
            snprintf(g_updtState.szUpdateDir, sizeof g_updtState.szUpdateDir, "%s", driver_test::kUpdateDir);
            PatchVersionInfo info{};
            const int r = UPDTAnalyzePatch(false, &info);
            // The record is left as read, or cleared.
            const bool cleared = info.buildNumber == 0 && info.unique[0] == '\0' && info.extractSize == 0;
            // The sign encodes the clearing check. For 7 and 9, a cleared record returns the code
            // unchanged and a filled one returns its negative, so a table value of 7 or 9 also
            // asserts that the record was cleared.
            if (r == 7 || r == 9) return cleared ? r : -r;
            return r;
        });
        // ASSERT in this void helper returns from it, so a call that did not exit stops the
        // remaining rows.
        ASSERT_TRUE(o.exited) << row.what << "\n" << o.err;
        EXPECT_EQ(o.value, row.expected) << row.what << "\n" << o.LogText();
        if (row.logged != nullptr) {
            EXPECT_TRUE(o.Logged(row.logged)) << row.what << "\n" << o.LogText();
        }
        // With a sentence, the file must hold exactly one line: extramsg, the quoted sentence, and
        // a newline. Without one, the file must not exist at all.
        if (row.extramsg != nullptr) {
            EXPECT_EQ(appliance.ReadFile("/tmp/update.message"), std::string("extramsg=\"") + row.extramsg + "\"\n")
                << row.what;
        } else {
            EXPECT_FALSE(appliance.Exists("/tmp/update.message")) << row.what;
        }
        // A missing log reads as empty, so the check below then holds only for rows that expect
        // neither 0 nor 12.
        const std::string log = appliance.Exists("/var/log/qorvupdate.log")
                                    ? appliance.ReadFile("/var/log/qorvupdate.log")
                                    : std::string();
        // The version check comes before the model comparison.
        EXPECT_EQ(log.find("Upgrade from version") != std::string::npos, row.expected == 0 || row.expected == 12)
            << row.what;
        // Every row, including the early refusals, must run the forced unmount of /tmpRoot exactly
        // once. The call list was removed above, so the count covers this row alone.
        EXPECT_EQ(driver_test::CountCalls(appliance, "/bin/umount -f /tmpRoot"), 1) << row.what;
        EXPECT_EQ(driver_test::Snapshot(appliance), before) << row.what;
    }
}

// The logged builds show the default system at build 2636 and the default package at 2700, so the
// default pair updates with 0, while equal and older builds return 10. orgQVXVersion is major
// times 100 plus minor: 2.0 gives 200 and 3.99 gives 399, and below 400 the result is 20 with a
// message. Minor 123 logs 323, counted as 23. Major 1 on either side returns 13 even with package
// build 1, so that check precedes the build comparison. Unique matching ignores case, and another
// model returns 12.
TEST(Analysis, CompatibilityRulesAsTableOfCases) {
    BENCH_REQUIRE();
    const std::string sys = SystemVersion();
    ExpectAnalysis({
        {"newer build", driver_test::kUnique, sys, PatchVersion(), 0, "orgBuildNumber = 2636, newBuildNumber=2700",
         nullptr},
        {"equal build", driver_test::kUnique, sys, PatchVersion({{"buildnumber", "2636"}}), 10,
         "orgBuildNumber = 2636, newBuildNumber=2636", nullptr},
        {"older build", driver_test::kUnique, sys, PatchVersion({{"buildnumber", "2635"}}), 10,
         "orgBuildNumber = 2636, newBuildNumber=2635", nullptr},
        {"2.0 is told to go to 2.2", driver_test::kUnique, SystemVersion({{"majorversion", "2"}, {"minorversion", "0"}}),
         PatchVersion(), 20, "orgQVXVersion=200", "Please upgrade to QVX 2.2 first."},
        {"2.1 is told to go to 4.0", driver_test::kUnique, SystemVersion({{"majorversion", "2"}, {"minorversion", "1"}}),
         PatchVersion(), 20, "orgQVXVersion=201", "Please upgrade to QVX 4.0 first."},
        {"3.99", driver_test::kUnique, SystemVersion({{"majorversion", "3"}, {"minorversion", "99"}}), PatchVersion(),
         20, "orgQVXVersion=399", "Please upgrade to QVX 4.0 first."},
        {"4.0 may update", driver_test::kUnique, SystemVersion({{"majorversion", "4"}, {"minorversion", "0"}}),
         PatchVersion(), 0, nullptr, nullptr},
        {"minor 123 counts as 23", driver_test::kUnique,
         SystemVersion({{"majorversion", "3"}, {"minorversion", "123"}}), PatchVersion(), 20, "orgQVXVersion=323",
         "Please upgrade to QVX 4.0 first."},
        {"system major 1", driver_test::kUnique, SystemVersion({{"majorversion", "1"}, {"minorversion", "50"}}),
         PatchVersion(), 13, "orgMajorVersion=1, patch version: 4", nullptr},
        {"package major 1 before the build numbers", driver_test::kUnique, sys,
         PatchVersion({{"majorversion", "1"}, {"minorversion", "0"}, {"buildnumber", "1"}}), 13,
         "orgMajorVersion=4, patch version: 1", nullptr},
        {"unique in another case", "QORV_X86_4Bay", sys, PatchVersion(), 0, nullptr, nullptr},
        {"another model", driver_test::kUnique, sys, PatchVersion({{"unique", "qorv_x86_2bay"}}), 12,
         "Org Unique = [qorv_x86_4bay], New Unique=[qorv_x86_2bay]", nullptr},
        {"32-character unique", kUnique32, sys, PatchVersion({{"unique", kUnique32}}), 0, nullptr, nullptr},
        {"4x reads as 4, sign and blanks", driver_test::kUnique, SystemVersion({{"majorversion", "4x"}}),
         PatchVersion({{"majorversion", " +4"}, {"minorversion", "2b"}}), 0,
         "orgBuildNumber = 2636, newBuildNumber=2700", nullptr},
        {"build phase of 16 digits is held, not wrapped", driver_test::kUnique, sys,
         PatchVersion({{"buildphase", "9999999999999999"}}), 0, nullptr, nullptr},
    });
}

// Package VERSION faults return 7 and a bad package unique returns 9. System VERSION faults return
// 6, a bad system unique returns 8, and a too-small system partition returns 16. A major of 00004
// fails on its five characters, not its value. The row with the garbage system and the huge sizes
// returns 6: the sizes pass the package read, and the system failure is what gets reported.
TEST(Analysis, UnreadableRecordsAsTableOfCases) {
    BENCH_REQUIRE();
    const std::string sys = SystemVersion();
    // The value is read into a signed 64-bit size without error, so the row reaches the space
    // check and fails there with 16.
    const std::string big = "4611686018427387904";  // 2^62 KiB
    ExpectAnalysis({
        {"package VERSION missing", driver_test::kUnique, sys, std::nullopt, 7,
         "the file [/volume1/upd@te/VERSION]", nullptr},
        {"package VERSION empty", driver_test::kUnique, sys, "", 7, "the file [/volume1/upd@te/VERSION]", nullptr},
        {"no unique in the package", driver_test::kUnique, sys, PatchVersion({{"unique", kAbsent}}), 9, nullptr,
         nullptr},
        {"33-character unique in the package", driver_test::kUnique, sys, PatchVersion({{"unique", kUnique33}}), 9,
         nullptr, nullptr},
        {"unique without a value", driver_test::kUnique, sys, "unique=\n" + PatchVersion({{"unique", kAbsent}}), 9,
         nullptr, nullptr},
        {"major of 5 characters", driver_test::kUnique, sys, PatchVersion({{"majorversion", "00004"}}), 7,
         "Fail to read new major version", nullptr},
        {"minor missing", driver_test::kUnique, sys, PatchVersion({{"minorversion", kAbsent}}), 7,
         "Fail to read new minor version", nullptr},
        {"build phase of 17 characters", driver_test::kUnique, sys, PatchVersion({{"buildphase", std::string(17, '1')}}),
         7, "Fail to read new build phase", nullptr},
        {"build number of nine digits", driver_test::kUnique, sys, PatchVersion({{"buildnumber", "100002700"}}), 7,
         "Fail to read new build number", nullptr},
        {"extract size of 128 characters", driver_test::kUnique, sys,
         PatchVersion({{"extractsize", std::string(128, '1')}}), 7, "Fail to get patch size", nullptr},
        {"package size missing", driver_test::kUnique, sys, PatchVersion({{"packageextractsize", kAbsent}}), 7,
         "Fail to get package size", nullptr},
        {"build number abc", driver_test::kUnique, sys, PatchVersion({{"buildnumber", "abc"}}), 7,
         "bad buildnumber or version of patch in [/volume1/upd@te/VERSION]: abc, 4, 2", nullptr},
        {"package version 0.99", driver_test::kUnique, sys,
         PatchVersion({{"majorversion", "0"}, {"minorversion", "99"}}), 7,
         "bad buildnumber or version of patch in [/volume1/upd@te/VERSION]: 2700, 0, 99", nullptr},
        {"system partition too small for 2^62 KiB", driver_test::kUnique, sys, PatchVersion({{"extractsize", big}}), 16,
         "System Partition is not sufficient.",
         "System volume is insufficient to extract upgrade patch, please backup all files and restore to factory "
         "default."},
        {"extract size beyond 64 bits, before the system is read", driver_test::kUnique, "garbage",
         PatchVersion({{"extractsize", "-99999999999999999999999"}, {"packageextractsize", "99999999999999999999"}}),
         6, "fail to read major version in //etc.defaults/VERSION", nullptr},
        {"no unique in the system", "", sys, PatchVersion(), 8, "fail to read company in //etc.defaults/qorvinfo.conf",
         nullptr},
        {"33-character unique in the system", kUnique33, sys, PatchVersion(), 8,
         "fail to read company in //etc.defaults/qorvinfo.conf", nullptr},
        {"system build number of nine digits", driver_test::kUnique, SystemVersion({{"buildnumber", "100002636"}}),
         PatchVersion(), 6, "fail to read buildnumber in //etc.defaults/VERSION", nullptr},
        {"system minor missing", driver_test::kUnique, SystemVersion({{"minorversion", kAbsent}}), PatchVersion(), 6,
         "fail to read minor version in //etc.defaults/VERSION", nullptr},
        {"system build phase missing", driver_test::kUnique, SystemVersion({{"buildphase", kAbsent}}), PatchVersion(),
         6, "fail to read buildphase in //etc.defaults/VERSION", nullptr},
        {"system build number abc", driver_test::kUnique, SystemVersion({{"buildnumber", "abc"}}), PatchVersion(), 6,
         "bad buildnumber or version of system in [/]: abc, 4, 1", nullptr},
        {"binary garbage as the package VERSION", driver_test::kUnique, sys,
         std::string(kGarbage, sizeof kGarbage - 1), 9, nullptr,
         nullptr},
    });
}

// Mode 0200 lets the owner write but not read, so the package VERSION fails with 7 and logs the
// same file message as a missing file.
TEST(Analysis, PackageVersionNotReadableByItsOwnerIsRefusedBeforeAnyKey) {
    BENCH_REQUIRE();
    ExpectAnalysis({{"mode 0200", driver_test::kUnique, SystemVersion(), PatchVersion(), 7,
                     "the file [/volume1/upd@te/VERSION]", nullptr}},
                   0200);
}

// A directory or a link to /dev/zero in place of a record file must be refused the same way an
// unreadable one is: 7 for the package VERSION, 6 for the system VERSION and 8 for qorvinfo.conf.
TEST(Analysis, NoRegularFileInPlaceOfAVersionFile) {
    BENCH_REQUIRE();
    bench::FakeAppliance appliance;
    driver_test::InstallApplianceTools(appliance);
    driver_test::WriteSystem(appliance, "", driver_test::kUnique, SystemVersion());
    struct Case {
        const char* what;
        const char* path;  // replaced by a directory, or a link to /dev/zero
        bool directory;
        int expected;
        const char* logged;
    };
    const Case cases[] = {
        {"package VERSION a directory", "/volume1/upd@te/VERSION", true, 7, "the file [/volume1/upd@te/VERSION]"},
        {"package VERSION a link to /dev/zero", "/volume1/upd@te/VERSION", false, 7,
         "the file [/volume1/upd@te/VERSION]"},
        {"system VERSION a link to /dev/zero", "/etc.defaults/VERSION", false, 6,
         "fail to read major version in //etc.defaults/VERSION"},
        {"system qorvinfo.conf a directory", "/etc.defaults/qorvinfo.conf", true, 8,
         "fail to read company in //etc.defaults/qorvinfo.conf"},
    };
    for (const auto& c : cases) {
        // Each pass rewrites all records, because the previous case replaced one path and then
        // removed it.
        driver_test::WriteSystem(appliance, "", driver_test::kUnique, SystemVersion());
        appliance.WriteFile("/volume1/upd@te/VERSION", PatchVersion());
        appliance.Remove(c.path);
        if (c.directory) {
            appliance.MakeDir(c.path);
        } else {
            // The link is created at appliance.Path(c.path), and ASSERT ends the test if symlink
            // fails.
            ASSERT_EQ(symlink("/dev/zero", appliance.Path(c.path).c_str()), 0);
        }
        // Unlike ExpectAnalysis, this passes the return code through without the clearing check.
        const auto o = appliance.Call([] {
            snprintf(g_updtState.szUpdateDir, sizeof g_updtState.szUpdateDir, "%s", driver_test::kUpdateDir);
            PatchVersionInfo info{};
            return UPDTAnalyzePatch(false, &info);
        });
        ASSERT_TRUE(o.exited) << c.what;
        EXPECT_EQ(o.value, c.expected) << c.what << "\n" << o.LogText();
        EXPECT_TRUE(o.Logged(c.logged)) << c.what << "\n" << o.LogText();
        appliance.Remove(c.path);
    }
}

// The printed fields show how each value is converted. Patch -3 and 7 give versionCode -293, that
// is -3 * 100 + 7. System 12 and -5 give 1195. A build phase of -2147483649 saturates to
// -2147483648. Leading blanks before the extract size are skipped, and INT64_MIN is kept.
// 99999999999999999999kB saturates to INT64_MAX, and the trailing letters are ignored.
TEST(VersionRecords, FieldsConvertedAsSignedDecimal) {
    BENCH_REQUIRE();
    bench::FakeAppliance appliance;
    appliance.WriteFile("/pkg/VERSION",
                        PatchVersion({{"majorversion", "-3"},
                                      {"minorversion", "7"},
                                      {"buildphase", "-2147483649"},
                                      {"buildnumber", "12345678"},
                                      {"extractsize", "  -9223372036854775808"},
                                      {"packageextractsize", "99999999999999999999kB"}}));
    driver_test::WriteSystem(appliance, "/sys", std::string(32, 'M'),
                             SystemVersion({{"majorversion", "12"}, {"minorversion", "-5"}}));
    const auto o = appliance.Call([] {
        PatchVersionInfo p{};
        VersionInfo s{};
        int err = 0;
        // -3 * 100 + 7 is below 100: the record is refused, but its fields are filled.
        const int rp = UPDTGetPatchVersion("/pkg", &p, &err);
        printf("%d %d %d %d %d %d %lld %lld\n", rp, err, p.major, p.minor, p.buildPhase, p.versionCode,
               static_cast<long long>(p.extractSize), static_cast<long long>(p.packageExtractSize));
        // err is reset so the system read's 0 shows it does not report through a stale value.
        err = 0;
        const int rs = UPDTGetSystemVersion("/sys", &s, &err);
        printf("%d %d %s %d %d %d %d %d\n", rs, err, s.unique, s.major, s.minor, s.versionCode, s.buildNumber,
               s.buildPhase);
        // The && chain reaches each later call only when the previous one returned -1. Together
        // the four calls cover a null path, a null patch record, a null patch for the check and a
        // null err, and each of them must give -1.
        const bool bad = UPDTGetSystemVersion(nullptr, &s, &err) == -1 && UPDTGetPatchVersion("/pkg", nullptr, &err) == -1 &&
                         UPDTCheckVersion(&s, nullptr, false, false, &err) == -1 &&
                         UPDTCheckVersion(&s, &p, false, false, nullptr) == -1;
        return bad ? 1 : 0;
    });
    EXPECT_EQ(o.value, 1);
    // The patch read returns -1 with err 7 yet still prints every field. The system read returns 0
    // with err 0, and its build phase is 0.
    EXPECT_EQ(o.out,
              "-1 7 -3 7 -2147483648 -293 -9223372036854775808 9223372036854775807\n"
              "0 0 " + std::string(32, 'M') + " 12 -5 1195 2636 0\n");
    // Besides the bad-record line, the log must hold a line with the version.cpp source location
    // and one reporting bad parameters.
    EXPECT_TRUE(o.Logged("bad buildnumber or version of patch in [/pkg/VERSION]: 12345678, -3, 7")) << o.LogText();
    EXPECT_TRUE(o.Logged("version.cpp:")) << o.LogText();
    EXPECT_TRUE(o.Logged(" bad parameters")) << o.LogText();
}

TEST(VersionRecords, CheckWritesTheUpgradeLineWithPhaseAndBuild) {
    BENCH_REQUIRE();
    bench::FakeAppliance appliance;
    const auto o = appliance.Call([] {
        // The records are filled in declaration order. The upgrade line below shows the fields
        // read as major.minor.phase.build: system 2.0.3.2636 and package 4.2.1.2636, the same
        // build.
        VersionInfo s{"m", 2, 0, 200, 2636, 3};
        PatchVersionInfo p{"m", 4, 2, 1, 2636, 402, 0, 0};
        int err = 0;
        // In the network-install environment only the build numbers count.
        const int equalAllowed = UPDTCheckVersion(&s, &p, true, true, &err);
        // Only the last argument differs: true accepts the equal build and false refuses it with
        // err 10. With the third argument true, the 2.0 system is not sent to an intermediate
        // version, and no message file is written.
        const int equalRefused = UPDTCheckVersion(&s, &p, true, false, &err);
        return equalAllowed == 0 && equalRefused == -1 && err == 10 ? 1 : 0;
    });
    EXPECT_EQ(o.value, 1) << o.LogText();
    EXPECT_FALSE(appliance.Exists("/tmp/update.message"));
    const std::string log = appliance.ReadFile("/var/log/qorvupdate.log");
    // The first 19 characters, which come before the tab, are skipped. What remains must be
    // exactly one upgrade line, so only one of the two calls logs it.
    EXPECT_EQ(log.substr(19), "\tUpgrade from version 2.0.3.2636 to version 4.2.1.2636\n");
}

}  // namespace
