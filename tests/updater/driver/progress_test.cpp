// The progress file, the update log and the error number table.
#include <gtest/gtest.h>

#include <climits>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>

#include "tests/bench/bench.h"
#include "updater/driver/progress.h"

namespace {

TEST(Progress, ShorterReportOverwritesALongerOneFromTheFirstByte) {
    BENCH_REQUIRE();
    bench::FakeAppliance appliance;
    const auto o = appliance.Call([] {
        // Each call returns 0 on success, so the whole expression is 1 only when all three
        // succeed; "C:100:" plus six spaces is also 12 bytes.
        return UPDTProgressSet('P', -16) == 0 && UPDTProgressSet('C', 100) == 0 && UPDTProgressSet('R', 0) == 0;
    });
    EXPECT_EQ(o.value, 1);
    // "P:-16:" + 6 spaces = 12 bytes; "R:0:" + 6 spaces = 10; the rest is spaces.
    EXPECT_EQ(appliance.ReadFile("/tmp/update.progress"), "R:0:        ");
}

TEST(Progress, ALockHeldElsewhereDropsTheReportWithoutHarm) {
    BENCH_REQUIRE();
    bench::FakeAppliance appliance;
    appliance.WriteFile("/tmp/update.progress", "A:10:      ");
    const int fd = open(appliance.Path("/tmp/update.progress").c_str(), O_RDONLY);
    // This descriptor belongs to the test process, so the lock is held outside the call below.
    ASSERT_EQ(flock(fd, LOCK_EX), 0);  // another process of the appliance
    const auto o = appliance.Call([] {
        const int locked = UPDTProgressSet('P', 40);
        const int noRetry = UPDTFileWriteLocked("/tmp/update.progress", "x", false);
        // Both calls give -2 while the lock is held elsewhere, so -2 * 10 + -2 = -22, and the file
        // keeps its old report.
        return locked * 10 + noRetry;
    });
    close(fd);
    EXPECT_EQ(o.value, -22);
    EXPECT_EQ(appliance.ReadFile("/tmp/update.progress"), "A:10:      ");
}

TEST(Progress, FileWriteLockedResults) {
    BENCH_REQUIRE();
    bench::FakeAppliance appliance;
    const auto o = appliance.Call([] {
        const int created = UPDTFileWriteLocked("/tmp/new", "abc", true);
        const int missingDir = UPDTFileWriteLocked("/no/such/dir/file", "abc", true);
        const int absent = UPDTFileWriteLocked("/tmp/new", nullptr, true) + UPDTFileWriteLocked(nullptr, "x", true);
        // With created at 0, -12 breaks down as 0 * 100 + (-1) * 10 + (-2): the missing folder
        // gives -1 and the two null arguments sum to -2.
        return created * 100 + missingDir * 10 + absent;
    });
    ASSERT_TRUE(o.exited) << o.err;
    EXPECT_EQ(o.value, -12);
    EXPECT_EQ(appliance.ReadFile("/tmp/new"), "abc");
}

TEST(UpdateLog, LinesAreStampedTabbedAndTheLogIsEmptiedPastItsLimit) {
    BENCH_REQUIRE();
    struct Case { size_t size; bool emptied; };
    // 10000 bytes are kept and 10001 are emptied, so the limit is "more than 10000 bytes"; an
    // empty log stays empty.
    for (const Case c : {Case{10000, false}, Case{10001, true}, Case{0, false}}) {
        bench::FakeAppliance appliance;
        const std::string old(c.size, 'x');
        appliance.WriteFile("/var/log/qorvupdate.log", old);
        appliance.Call([] {
            UPDTLogTrim();
            UPDTLogAppend("Start of the update...");
            // A null line adds nothing, so exactly one stamped line follows the kept bytes.
            UPDTLogAppend(nullptr);
            return 0;
        });
        const std::string log = appliance.ReadFile("/var/log/qorvupdate.log");
        const std::string kept = c.emptied ? "" : old;
        ASSERT_EQ(log.substr(0, kept.size()), kept) << c.size;
        const std::string line = log.substr(kept.size());
        // "YYYY/MM/DD hh:mm:ss\tStart of the update...\n"
        ASSERT_EQ(line.size(), 19 + 1 + 22 + 1u) << line;
        EXPECT_EQ(line[4], '/');
        EXPECT_EQ(line[7], '/');
        EXPECT_EQ(line[13], ':');
        EXPECT_EQ(line.substr(19), "\tStart of the update...\n");
    }
}

TEST(UpdateLog, StampIsEmptyWhenLocalTimeFails) {
    // Needs no appliance: LLONG_MAX is beyond what localtime can convert, while 0 gives a full
    // 19-character stamp.
    char stamp[64];
    UPDTFormatLogStamp(LLONG_MAX, stamp);
    EXPECT_STREQ(stamp, "");
    UPDTFormatLogStamp(0, stamp);
    EXPECT_EQ(std::string(stamp).size(), 19u);
}

TEST(ErrorNumbers, EveryNumberHasItsKey) {
    const auto table = UPDTErrorTable();
    ASSERT_EQ(table.size(), 27u);
    // Entries are stored in number order, so entry i holds number i.
    for (size_t i = 0; i < table.size(); ++i) EXPECT_EQ(table[i].number, static_cast<int>(i));
    EXPECT_STREQ(UPDTErrorKey(0), "upgrade_success");
    EXPECT_STREQ(UPDTErrorKey(3), "error_dirop");
    EXPECT_STREQ(UPDTErrorKey(5), "error_bootmediaop");
    EXPECT_STREQ(UPDTErrorKey(12), "error_company");
    EXPECT_STREQ(UPDTErrorKey(21), "error_update_unknown");
    EXPECT_STREQ(UPDTErrorKey(25), "error_ha_remote");
    // Entry 26 is in the table, yet it has no key, just like 27 and negative numbers.
    EXPECT_EQ(UPDTErrorKey(26), nullptr);
    EXPECT_EQ(UPDTErrorKey(27), nullptr);
    EXPECT_EQ(UPDTErrorKey(-1), nullptr);
}

}  // namespace
