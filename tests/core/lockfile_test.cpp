// The appliance lock files: all-or-nothing requests, nesting, the shared to
// exclusive refusal, time limits against another process, the lock directory.
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

#include "core/errors.h"
#include "core/lockfile.h"
#include "tests/bench/bench.h"

namespace {

// 1 when a fresh descriptor could take `path` exclusively right now.
int FreeNow(const char* path) {
    // Opens a new descriptor so the probe competes with every holder of the file, the calling
    // process included, because flock locks belong to the open file description and not to the
    // process. An open failure gives -1.
    const int fd = open(path, O_RDONLY);
    if (fd < 0) return -1;
    // LOCK_NB makes the probe answer at once instead of waiting. Closing the descriptor drops any
    // lock it took, so the probe leaves nothing held.
    const int ok = flock(fd, LOCK_EX | LOCK_NB) == 0 ? 1 : 0;
    close(fd);
    return ok;
}

TEST(LockTable, TwentyEightDistinctBitsAboveTheModeBits) {
    int count = 0;
    const QLIBCLockEntry* table = QLIBCFileLockTable(&count);
    // The table must list exactly 28 entries. The first entry's path and bit and the 27th entry's
    // path fix the order the rest of the tests rely on.
    ASSERT_EQ(count, 28);
    EXPECT_STREQ(table[0].path, "/tmp/lock/lock_qorvinfo");
    EXPECT_EQ(table[0].bit, 0x800u);
    EXPECT_STREQ(table[26].path, "/tmp/lock/lock_sshd_refernce");
    std::set<uint32_t> bits;
    for (int i = 0; i < count; ++i) {
        // x & (x - 1) clears the lowest set bit, so a result of zero means one bit only: 0x800 &
        // 0x7FF is 0. A zero bit would also pass here, which the next check excludes.
        EXPECT_EQ(table[i].bit & (table[i].bit - 1), 0u) << table[i].path;
        // A floor of 0x10 keeps every lock bit clear of the low values that carry the mode, such
        // as the 5 and 6 used in the requests below.
        EXPECT_GE(table[i].bit, 0x10u) << table[i].path;
        bits.insert(table[i].bit);
    }
    // A set keeps each value once, so 28 members proves no two entries share a bit.
    EXPECT_EQ(bits.size(), 28u);
}

TEST(FileLock, CreatesTheDirectoryAndEveryLockFile) {
    BENCH_REQUIRE();
    bench::FakeAppliance appliance;
    // Removing the directory first makes the lock call itself create it.
    appliance.Remove("/tmp/lock");
    // One lock is requested with mode 6, yet the loop below expects every lock file in the table
    // to exist afterwards.
    const auto o = appliance.Call([] { return QLIBCFileLock(QLIBC_LOCK_PW | 6, 0); });
    EXPECT_EQ(o.value, 0);
    struct stat st;
    ASSERT_EQ(stat(appliance.Path("/tmp/lock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Masking with 07777 keeps the permission, set-id and sticky bits and drops the file-type
    // bits, so 0755 is compared exactly.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    int count = 0;
    const QLIBCLockEntry* table = QLIBCFileLockTable(&count);
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(stat(appliance.Path(table[i].path).c_str(), &st), 0) << table[i].path;
        EXPECT_TRUE(S_ISREG(st.st_mode));
    }
}

TEST(FileLock, DirectoryOrLockFileInTheWayFails) {
    BENCH_REQUIRE();
    struct Case { const char* obstacle; bool asDir; int32_t code; };
    // A regular file where the directory belongs must give ERR_LOCK_DIR. A directory where a lock
    // file belongs must give ERR_OPEN.
    for (const Case c : {Case{"/tmp/lock", false, ERR_LOCK_DIR}, Case{"/tmp/lock/lock_qorvinfo", true, ERR_OPEN}}) {
        bench::FakeAppliance appliance;
        appliance.Remove("/tmp/lock");
        if (c.asDir) appliance.MakeDir(c.obstacle);
        else appliance.WriteFile(c.obstacle, "");
        const auto o = appliance.Call([] {
            // Returning the error code instead of -1 lets the test tell the two failures apart.
            return QLIBCFileLock(QLIBC_LOCK_QORVINFO | 6, 0) == -1 ? QLIBCErrGet() : 0;
        });
        EXPECT_EQ(o.value, c.code) << c.obstacle;
    }
}

TEST(FileLock, AnotherProcessHoldingTheLock) {
    BENCH_REQUIRE();
    struct Case {
        int held;       // how the other process holds lock_qorvinfo
        uint32_t mode;  // what we ask for
        int seconds;
        int result;
        double minSeconds, maxSeconds;
    };
    // Mode 5 asks for a shared lock and 6 for an exclusive one, as the third case shows. A limit
    // of 0 allows one attempt, so those cases end almost at once. A positive limit keeps retrying,
    // so the time taken falls between the limit and slightly more.
    const Case cases[] = {
        {LOCK_EX, 5, 0, -1, 0.0, 0.04},   // one attempt only
        {LOCK_SH, 6, 0, -1, 0.0, 0.04},
        {LOCK_SH, 5, 0, 0, 0.0, 0.04},    // shared with shared is fine
        {LOCK_SH, 6, 1, -1, 0.95, 1.6},   // 21 attempts 50 ms apart
        {LOCK_EX, 6, 2, -1, 1.95, 2.8},
    };
    for (const Case& c : cases) {
        bench::FakeAppliance appliance;
        appliance.MakeDir("/tmp/lock");
        appliance.WriteFile("/tmp/lock/lock_qorvinfo", "");
        const int fd = open(appliance.Path("/tmp/lock/lock_qorvinfo").c_str(), O_RDONLY);
        // The test process holds the lock through its own descriptor while the call runs in the
        // bench's separate process, so the two contend as different processes.
        ASSERT_EQ(flock(fd, c.held), 0);
        const auto start = std::chrono::steady_clock::now();
        const auto o = appliance.Call([&c] {
            const int r = QLIBCFileLock(QLIBC_LOCK_QORVINFO | c.mode, c.seconds);
            // ERR_LOCK maps to -1 and any other failure to -2, which separates a busy lock from a
            // setup error.
            return r == 0 ? 0 : (QLIBCErrGet() == ERR_LOCK ? -1 : -2);
        });
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Closing the descriptor releases the held lock before the next case builds a fresh
        // appliance.
        close(fd);
        EXPECT_EQ(o.value, c.result) << "held " << c.held << " mode " << c.mode;
        // The bench's fork and chroot add a little; the wait itself dominates.
        EXPECT_GE(took, c.minSeconds) << "mode " << c.mode << " seconds " << c.seconds;
        // The extra 0.3 seconds covers the bench's own start-up on top of each case's upper bound.
        EXPECT_LE(took, c.maxSeconds + 0.3) << "mode " << c.mode << " seconds " << c.seconds;
    }
}

TEST(FileLock, ARequestIsAllOrNothing) {
    BENCH_REQUIRE();
    bench::FakeAppliance appliance;
    appliance.MakeDir("/tmp/lock");
    appliance.WriteFile("/tmp/lock/lock_smb", "");
    const int fd = open(appliance.Path("/tmp/lock/lock_smb").c_str(), O_RDONLY);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    const auto o = appliance.Call([] {
        // lock_qorvinfo comes first in the table and is taken, then lock_smb is busy.
        const int r = QLIBCFileLock(QLIBC_LOCK_QORVINFO | QLIBC_LOCK_SMB | 6, 0);
        // Packing both answers into one value: -1 from the lock times 10, plus 1 for lock_qorvinfo
        // being free, gives -9. This shows the lock already taken was released when lock_smb
        // failed.
        return r * 10 + FreeNow("/tmp/lock/lock_qorvinfo");
    });
    close(fd);
    EXPECT_EQ(o.value, -10 + 1);
}

TEST(FileLock, NestingCountsAndTheSharedToExclusiveRefusal) {
    BENCH_REQUIRE();
    bench::FakeAppliance appliance;
    const auto o = appliance.Call([] {
        const char* path = "/tmp/lock/lock_qorvinfo";
        std::string trace;
        auto step = [&trace](int v) { trace += std::to_string(v) + ","; };
        // 0x805 is lock_qorvinfo (0x800) asked shared. The second shared request nests and returns
        // 0 at once, even with a five-second limit.
        step(QLIBCFileLock(0x805, 0));
        step(QLIBCFileLock(0x805, 5));
        // While the lock is held shared, the probe's exclusive attempt fails, giving 0.
        step(FreeNow(path));
        // Held shared: an exclusive request fails at once, even with a limit.
        const auto start = std::chrono::steady_clock::now();
        // Step values -1, 1, 1 in the trace: refused with ERR_LOCK, and in well under a second
        // despite the five-second limit.
        step(QLIBCFileLock(0x806, 5));
        step(QLIBCErrGet() == ERR_LOCK);
        step(std::chrono::steady_clock::now() - start < std::chrono::seconds(1));
        // Two shared references were taken, so the first unlock leaves the file locked (probe 0)
        // and the second frees it (probe 1).
        step(QLIBCFileUnlock(0x800));
        step(FreeNow(path));  // one reference left
        step(QLIBCFileUnlock(0x800));
        step(FreeNow(path));
        // This unlock still returns 0, as the 0 after the probe's 1 in the trace shows.
        step(QLIBCFileUnlock(0x800));  // not held: ignored
        // Held exclusive, a shared request nests.
        step(QLIBCFileLock(0x806, 0));
        step(QLIBCFileLock(0x805, 0));
        step(QLIBCFileUnlock(0x800));
        step(FreeNow(path));
        step(QLIBCFileUnlock(0x800));
        step(FreeNow(path));
        // Printing the whole trace lets the parent check all 17 step values through the captured
        // output in one comparison.
        printf("%s", trace.c_str());
        return 0;
    });
    EXPECT_EQ(o.out, "0,0,0,-1,1,1,0,0,0,1,0,0,0,0,0,0,1,");
}

TEST(FileLock, ChildForgetsInheritedLocksWithoutReleasingThem) {
    BENCH_REQUIRE();
    bench::FakeAppliance appliance;
    const auto o = appliance.Call([] {
        // -100 marks a failed setup and cannot be confused with the values 0, 1, 10 or 11 that a
        // run produces.
        if (QLIBCFileLock(0x806, 0) != 0) return -100;
        const pid_t pid = fork();
        if (pid == 0) {
            // Without forgetting, the inherited record would "nest" and succeed.
            const int closed = QLIBCFileLockCloseAll();
            const int relock = QLIBCFileLock(0x806, 0);
            _exit(closed == 0 && relock == -1 ? 0 : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        const int childOk = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        // A passing child gives 1 times 10, and the probe gives 0 because the parent still holds
        // the lock, so the total is 10.
        return childOk * 10 + FreeNow("/tmp/lock/lock_qorvinfo");
    });
    EXPECT_EQ(o.value, 10);
}

TEST(FileLock, RequestsThatWouldLockNothingAreRefused) {
    BENCH_REQUIRE();
    bench::FakeAppliance appliance;
    const auto o = appliance.Call([] {
        int bad = 0;
        // 0x800 carries no mode value. 0x808 and 0x803 carry low values other than 5 or 6, and a
        // limit of -1 is negative. Each of the 4 must fail with ERR_BAD_PARAMETERS to be counted.
        for (const auto& [request, seconds] : {std::pair{0x800u, 0}, {0x808u, 0}, {0x803u, 0}, {0x806u, -1}}) {
            bad += QLIBCFileLock(request, seconds) == -1 && QLIBCErrGet() == ERR_BAD_PARAMETERS;
        }
        return bad;
    });
    EXPECT_EQ(o.value, 4);
}

}  // namespace
