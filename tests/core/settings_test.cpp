// The settings file shortcuts, inside a fake appliance.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>

#include "core/errors.h"
#include "core/fileops.h"
#include "core/lockfile.h"
#include "core/settings.h"
#include "tests/bench/bench.h"

namespace {

TEST(Settings, INFOSetKeyValueQuotesAndTakesTheLock) {
    BENCH_REQUIRE();
    bench::FakeAppliance appliance;
    appliance.WriteFile("/etc/qorvinfo.conf", "hostname=\"box\"\nworkgroup=\"old\"\n");
    auto o = appliance.Call([] {
        // Nested under a lock this process already holds exclusive.
        const int held = QLIBCFileLock(QLIBC_LOCK_QORVINFO | 6, 0);
        const int set = QLIBCINFOSetKeyValue("workgroup", "new group");
        QLIBCFileUnlock(QLIBC_LOCK_QORVINFO);
        // 0 is expected, which needs both the lock and the set to return 0.
        return held * 10 + set;
    });
    EXPECT_EQ(o.value, 0);
    // The new value is written in quotes and the other line is kept as it was.
    EXPECT_EQ(appliance.ReadFile("/etc/qorvinfo.conf"), "hostname=\"box\"\nworkgroup=\"new group\"\n");

    // Another process holds it: five seconds of attempts, then ERR_LOCK, file untouched.
    const int fd = open(appliance.Path("/tmp/lock/lock_qorvinfo").c_str(), O_RDONLY);
    // A shared lock taken by the test process on the lock file is enough to make the set fail with
    // ERR_LOCK.
    ASSERT_EQ(flock(fd, LOCK_SH), 0);
    const auto start = std::chrono::steady_clock::now();
    o = appliance.Call([] { return QLIBCINFOSetKeyValue("workgroup", "other") == -1 && QLIBCErrGet() == ERR_LOCK; });
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    close(fd);
    EXPECT_EQ(o.value, 1);
    // 4.9 and 7.0 seconds leave slack around the five seconds of attempts.
    EXPECT_GE(took, 4.9);
    EXPECT_LT(took, 7.0);
    EXPECT_EQ(appliance.ReadFile("/etc/qorvinfo.conf"), "hostname=\"box\"\nworkgroup=\"new group\"\n");
}

TEST(Settings, FactoryDefaults) {
    BENCH_REQUIRE();
    bench::FakeAppliance appliance;
    appliance.WriteFile("/etc.defaults/qorvinfo.conf",
                        "maxdisks=\"12\"\nsupportssd=\"YES\"\nsupportx=\"yess\"\nsupporty=\"no\"\n");
    const auto o = appliance.Call([] {
        // Packs the answers into one number: 12 disks give 12000 and "YES" gives 100, so yes
        // matches regardless of case, while "yess", "no", a missing key and a null key each give
        // 0, totalling 12100.
        return QLIBCConfMaxDisksGet() * 1000 + QLIBCConfDefaultIsYes("supportssd") * 100 +
               QLIBCConfDefaultIsYes("supportx") * 10 + QLIBCConfDefaultIsYes("supporty") +
               QLIBCConfDefaultIsYes("missing") + QLIBCConfDefaultIsYes(nullptr);
    });
    EXPECT_EQ(o.value, 12100);
    appliance.Remove("/etc.defaults/qorvinfo.conf");
    // Without the defaults file the disk count falls back to 0 and the failed lookup is logged.
    const auto missing = appliance.Call([] { return QLIBCConfMaxDisksGet(); });
    EXPECT_EQ(missing.value, 0);
    EXPECT_TRUE(missing.Logged("Failed to QLIBCFileGetKeyValue(/etc.defaults/qorvinfo.conf,maxdisks)"))
        << missing.LogText();
}

TEST(Settings, SupportRaidAsksTheKeyTool) {
    BENCH_REQUIRE();
    struct Case { const char* output; int result; };
    // "Yes" followed by a newline still counts as yes, while empty output counts as no.
    for (const Case c : {Case{"yes", 1}, Case{"Yes\n", 1}, Case{"no", 0}, Case{"", 0}}) {
        bench::FakeAppliance appliance;
        appliance.AddTool("/bin/get_key_value", std::string("printf '") + c.output + "'");
        const auto o = appliance.Call([] { return QLIBCConfSupportRaid(); });
        EXPECT_EQ(o.value, c.result) << c.output;
        ASSERT_EQ(appliance.ToolCalls().size(), 1u);
        // The tool runs once per query, with the defaults file and the key as its two arguments.
        EXPECT_EQ(appliance.ToolCalls()[0], "/bin/get_key_value /etc.defaults/qorvinfo.conf supportraid");
    }
}

TEST(FileOps, TempFilesNamesAndTouch) {
    BENCH_REQUIRE();
    bench::FakeAppliance appliance;
    appliance.MakeDir("/tmp/adir");
    const auto o = appliance.Call([] {
        char tmpl[] = "/tmp/work.XXXXXX";
        FILE* f = QLIBCFileTempfileOpen(tmpl);
        // Each step returns its own negative code, so o.value names the first one that failed.
        if (f == nullptr || fputs("x", f) < 0 || fclose(f) != 0) return -1;
        // The template is filled in place: after the call tmpl holds the created file's name,
        // which keeps the "/tmp/work." prefix.
        if (QLIBCFileExist(tmpl) != 1 || strncmp(tmpl, "/tmp/work.", 10) != 0) return -2;
        char name[64], small[8];
        if (QLIBCFileTmpName("/tmp/t", name, sizeof name) != 0) return -3;
        char expected[64];
        // The expected name is the prefix followed by the process id and "-0".
        snprintf(expected, sizeof expected, "/tmp/t%d-0", static_cast<int>(getpid()));
        if (strcmp(name, expected) != 0) return -4;
        // An 8-byte buffer cannot hold that name, so the call fails with ERR_BAD_PARAMETERS.
        if (QLIBCFileTmpName("/tmp/t", small, sizeof small) != -1 || QLIBCErrGet() != ERR_BAD_PARAMETERS) return -5;
        if (QLIBCFileTouch("/tmp/new") != 0 || QLIBCFileExist("/tmp/new") != 1) return -6;
        // Touching a directory fails, QLIBCFileExist reports 0 for it, and the log gets "file
        // exist: /tmp/adir".
        if (QLIBCFileTouch("/tmp/adir") != -1 || QLIBCFileExist("/tmp/adir") != 0) return -7;
        if (QLIBCFileTouch("/no/dir/file") != -1 || QLIBCFileExist(nullptr) != 0) return -8;
        char bad[] = "/no/dir/x.XXXXXX";
        // A template in a missing directory gives no stream and ERR_OPEN.
        if (QLIBCFileTempfileOpen(bad) != nullptr || QLIBCErrGet() != ERR_OPEN) return -9;
        return 0;
    });
    EXPECT_EQ(o.value, 0) << o.LogText();
    EXPECT_TRUE(o.Logged("file exist: /tmp/adir")) << o.LogText();
}

}  // namespace
