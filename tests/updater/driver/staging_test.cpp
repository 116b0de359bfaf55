// Staging of the system archive and the packages on a data volume of known
// size, with the appliance's xz (busybox) or fakes of it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/bench/bench.h"
#include "tests/bench/volumes.h"
#include "tests/updater/driver/driver_fixture.h"
#include "updater/driver/staging.h"

namespace {

namespace fs = std::filesystem;

// The update directory used on both sides. The host writes hda1.tgz and packages there, and the
// child stages from the same path.
constexpr const char* kUpd = "/upd@te";
// Host-visible destination. Volumes mounted in the child cannot be seen by the host, so staged
// results are copied here before the child ends.
constexpr const char* kOut = "/.bench/out";

// 600 KiB that compress, but not to nothing.
std::string ArchiveContent() {
    std::string text;
    // A fixed seed makes the text, and so the compressed archive, the same on every run.
    unsigned x = 12345;
    while (text.size() < 600 * 1024) {
        // The unsigned multiply wraps modulo 2^32, which is defined behaviour. The varying numbers
        // and separators keep xz from shrinking the text to almost nothing.
        x = x * 1103515245 + 12345;
        text += "file-" + std::to_string(x % 977) + (x % 3 ? " data " : " \n");
    }
    return text;
}

PatchVersionInfo Sizes(int64_t extract, int64_t packages) {
    // Value-initialised so every field other than the two sizes is zero.
    PatchVersionInfo p{};
    p.extractSize = extract;
    p.packageExtractSize = packages;
    return p;
}

// Copies the volume out of the child's private mounts, where the host sees it.
void CopyOut(const std::string& volume) {
    std::error_code ec;
    // Clears the previous copy. The error_code keeps a missing folder from throwing.
    fs::remove_all(kOut, ec);
    fs::create_directories(kOut);
    // Copies the volume's contents into kOut itself. A failure is swallowed, which shows up later
    // as missing files in the assertions.
    fs::copy(volume, kOut, fs::copy_options::recursive, ec);
}

int ReadPid(const std::string& file) {
    std::ifstream in(file);
    int pid = 0;
    in >> pid;
    return pid;
}

// True while the process runs (a zombie waiting for its reaper counts as gone).
bool Alive(int pid) {
    if (pid <= 0) return false;
    // A missing stat file means the process is gone, and the stream's failed extraction then
    // returns false.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string pidText, comm, state;
    // The third field is the state letter, so Z is excluded, as stated above.
    return in >> pidText >> comm >> state && state != "Z";
}

class Staging : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = bench::WhyBenchUnavailable();
        // GTEST_SKIP in SetUp skips the test body as well, so no test below runs without the
        // bench.
        if (!why.empty()) GTEST_SKIP() << why;
        appliance_ = std::make_unique<bench::FakeAppliance>();
        // The appliance's xz is a link to the busybox applet, so staging decompresses with the
        // real tool unless a test replaces it.
        appliance_->LinkApplet("/usr/bin/xz");
        content_ = ArchiveContent();
        bench::WriteXz(appliance_->Path("/.bench/hda1.tgz"), content_);
        // Read back once so tests can compare byte-for-byte and restore the archive after a move
        // consumes it.
        compressed_ = appliance_->ReadFile("/.bench/hda1.tgz");
    }

    // Called before each stage, because a move takes hda1.tgz away.
    void PutArchive(const std::string& bytes) const { appliance_->WriteFile(std::string(kUpd) + "/hda1.tgz", bytes); }

    // Mounts a tmpfs volume of `kib`, lays `earlier` files on it, stages,
    // and copies the volume out.
    bench::Outcome Stage(long kib, const PatchVersionInfo& patch, bool decompress,
                         const std::vector<std::pair<std::string, std::string>>& earlier = {}) const {
        // Captures by copy because the lambda runs in the child. The patch sizes travel with it.
        return appliance_->Call([=] {
            if (!bench::MountTmpfs("/volume1", kib)) return -100;
            for (const auto& [name, bytes] : earlier) {
                // Leftovers of earlier runs are laid down after the mount and before staging, so
                // they take room on the same volume.
                std::ofstream("/volume1/" + name, std::ios::binary) << bytes;
            }
            const int r = UPDTStageSystemArchive(kUpd, "/volume1", &patch, decompress);
            // Copied out whatever staging returned, so failed cases can also be inspected.
            CopyOut("/volume1");
            return r;
        });
    }

    std::string Out(const std::string& name) const { return appliance_->ReadFile(std::string(kOut) + "/" + name); }
    bool OutHas(const std::string& name) const { return appliance_->Exists(std::string(kOut) + "/" + name); }

    std::unique_ptr<bench::FakeAppliance> appliance_;
    std::string content_, compressed_;
};

TEST_F(Staging, DecompressOrMoveByTheRoomOnTheVolume) {
    struct Case {
        const char* what;
        long volumeKiB;
        int64_t extract, packages;
        bool decompress;
        bool expectTar;  // else the archive is moved
        const char* logged;
    };
    // Room is the sum of both sizes against the volume's free KiB. 1990 + 10 = 2000 fits a 2000
    // KiB volume, and 1991 + 10 = 2001 does not.
    const Case cases[] = {
        {"room for both sizes", 8000, 1000, 10, false, true, "Decompress hda1.tgz to QorvUpgrade.tar"},
        {"exactly the room needed", 2000, 1990, 10, false, true, "Decompress hda1.tgz to QorvUpgrade.tar"},
        {"1 KiB short", 2000, 1991, 10, false, false, "Move hda1.tgz to QorvUpgrade.tar.gz"},
        {"no room", 1000, 2000, 0, false, false, "Move hda1.tgz to QorvUpgrade.tar.gz"},
        {"-x decompresses all the same", 1000, 2000, 0, true, true, "Decompress hda1.tgz to QorvUpgrade.tar"},
        {"both sizes 0", 8000, 0, 0, false, false, "Bad parameters 0"},
        {"sizes that sum past 64 bits", 8000, INT64_MAX, INT64_MAX, false, false, "Move hda1.tgz"},
        {"-x with no size at all", 8000, 0, 0, true, true, "Decompress hda1.tgz to QorvUpgrade.tar"},
    };
    for (const auto& c : cases) {
        PutArchive(compressed_);
        const auto o = Stage(c.volumeKiB, Sizes(c.extract, c.packages), c.decompress);
        ASSERT_TRUE(o.exited) << c.what << o.err;
        EXPECT_EQ(o.value, 0) << c.what << "\n" << o.LogText();
        EXPECT_TRUE(o.Logged(c.logged)) << c.what << "\n" << o.LogText();
        EXPECT_EQ(OutHas(UPDT_STAGED_TAR), c.expectTar) << c.what;
        EXPECT_EQ(OutHas(UPDT_STAGED_TAR_GZ), !c.expectTar) << c.what;
        if (c.expectTar) {
            // EXPECT_TRUE on == keeps a failure from printing 600 KiB of text.
            EXPECT_TRUE(Out(UPDT_STAGED_TAR) == content_) << c.what;
            EXPECT_EQ(appliance_->ReadFile("/upd@te/hda1.tgz"), compressed_) << c.what;  // the source stays
        } else {
            EXPECT_TRUE(Out(UPDT_STAGED_TAR_GZ) == compressed_) << c.what;
            EXPECT_FALSE(appliance_->Exists("/upd@te/hda1.tgz")) << c.what;
        }
    }
}

TEST_F(Staging, AnEarlierRunsArchiveIsReplacedInEitherForm) {
    // Together with the 6500 KiB part file this fills about 7400 of 8000 KiB. Unless both count as
    // free, the 1000 KiB extract would not fit and the archive would be moved.
    const std::string stale(900 * 1024, 's');
    const std::string part = std::string(UPDT_STAGED_TAR) + UPDT_STAGED_PART_SUFFIX;
    const std::string movedPart = std::string(UPDT_STAGED_TAR_GZ) + UPDT_STAGED_PART_SUFFIX;
    PutArchive(compressed_);
    // Also the working files of runs that died: the room they took counts as
    // free, or the 8000 KiB volume would look too small to decompress.
    auto o = Stage(8000, Sizes(1000, 0), false,
                   {{UPDT_STAGED_TAR, stale},
                    {UPDT_STAGED_TAR_GZ, "old"},
                    {part, std::string(6500 * 1024, 'p')},
                    {movedPart, "moved in part"}});
    EXPECT_EQ(o.value, 0) << o.LogText();
    EXPECT_TRUE(Out(UPDT_STAGED_TAR) == content_);
    EXPECT_FALSE(OutHas(UPDT_STAGED_TAR_GZ));
    EXPECT_FALSE(OutHas(part));
    EXPECT_FALSE(OutHas(movedPart));
    // Each leftover is removed and reported, with the finished archives logged as an earlier
    // update and the .part files as an earlier run.
    EXPECT_TRUE(o.Logged("removed /volume1/QorvUpgrade.tar.gz of an earlier update")) << o.LogText();
    EXPECT_TRUE(o.Logged("removed /volume1/QorvUpgrade.tar.part of an earlier run")) << o.LogText();
    EXPECT_TRUE(o.Logged("removed /volume1/QorvUpgrade.tar.gz.part of an earlier run")) << o.LogText();

    PutArchive(compressed_);
    // Sizes of 0 choose a move, and now the stale decompressed archive is the one removed.
    o = Stage(8000, Sizes(0, 0), false, {{UPDT_STAGED_TAR, stale}, {UPDT_STAGED_TAR_GZ, "old"}});
    EXPECT_EQ(o.value, 0) << o.LogText();
    EXPECT_TRUE(Out(UPDT_STAGED_TAR_GZ) == compressed_);
    EXPECT_FALSE(OutHas(UPDT_STAGED_TAR));
    EXPECT_TRUE(o.Logged("removed /volume1/QorvUpgrade.tar of an earlier update")) << o.LogText();
}

TEST_F(Staging, AMoveCutShortIsPublishedByTheNextRun) {
    // The killed run moved hda1.tgz under the working name; an archive of an
    // earlier update lies decompressed.
    const std::string part = std::string(UPDT_STAGED_TAR_GZ) + UPDT_STAGED_PART_SUFFIX;
    // No PutArchive here: the only copy of the archive is the .part that a killed run moved.
    // Publishing it must win over the earlier decompressed archive, which is removed.
    const auto o = Stage(8000, Sizes(0, 0), false, {{part, compressed_}, {UPDT_STAGED_TAR, "earlier"}});
    EXPECT_EQ(o.value, 0) << o.LogText();
    EXPECT_TRUE(o.Logged("publishing /volume1/QorvUpgrade.tar.gz.part moved by an earlier run")) << o.LogText();
    EXPECT_TRUE(Out(UPDT_STAGED_TAR_GZ) == compressed_);
    EXPECT_FALSE(OutHas(part));
    EXPECT_FALSE(OutHas(UPDT_STAGED_TAR));
}

TEST_F(Staging, NoArchiveIsNoErrorAndThePackagesStillMove) {
    appliance_->WriteFile("/upd@te/packages/a.qpkg", "package a");
    appliance_->WriteFile("/upd@te/packages/sub/b.qpkg", "package b");
    const auto o = appliance_->Call([] {
        // A missing hda1.tgz is not an error: staging returns 0 without logging hda1.
        if (!bench::MountTmpfs("/volume1", 8000)) return -100;
        // An earlier run's folder is replaced, not filled.
        fs::create_directories("/volume1/QorvUpgradePackages/old");
        const PatchVersionInfo patch = Sizes(1000, 10);
        const int r = UPDTStageSystemArchive(kUpd, "/volume1", &patch, true);
        UPDTStagePackages(kUpd, "/volume1");
        // The first call moved the folder away, so the second finds nothing and must not even log
        // a failed command.
        UPDTStagePackages(kUpd, "/volume1");  // nothing left to move: nothing happens
        CopyOut("/volume1");
        return r;
    });
    EXPECT_EQ(o.value, 0) << o.LogText();
    EXPECT_FALSE(o.Logged("hda1")) << o.LogText();
    EXPECT_FALSE(o.Logged("failed to execute")) << o.LogText();
    EXPECT_FALSE(OutHas(UPDT_STAGED_TAR));
    EXPECT_FALSE(OutHas(UPDT_STAGED_TAR_GZ));
    EXPECT_EQ(Out("QorvUpgradePackages/a.qpkg"), "package a");
    EXPECT_EQ(Out("QorvUpgradePackages/sub/b.qpkg"), "package b");
    EXPECT_FALSE(OutHas("QorvUpgradePackages/old"));
    // The packages land as the folder itself, not nested inside an existing one.
    EXPECT_FALSE(OutHas("QorvUpgradePackages/packages"));
    EXPECT_FALSE(appliance_->Exists("/upd@te/packages"));
}

TEST_F(Staging, PackagesThatCannotBeMovedAreOnlyLogged) {
    appliance_->WriteFile("/upd@te/packages/a.qpkg", "package a");
    const auto o = appliance_->Call([] {
        // /volume9 is not mounted, so mv fails. The function returns nothing, so the log and the
        // untouched source are all there is to check.
        UPDTStagePackages(kUpd, "/volume9");
        return 0;
    });
    EXPECT_TRUE(o.Logged("failed to execute cmd=[/bin/mv -f '/upd@te/packages' '/volume9/QorvUpgradePackages'], "
                         "ret = 1"))
        << o.LogText();
    EXPECT_EQ(appliance_->ReadFile("/upd@te/packages/a.qpkg"), "package a");
}

TEST_F(Staging, AFailedDecompressionLeavesNoPartialArchive) {
    struct Case {
        const char* what;
        std::string archive;
        long volumeKiB;
    };
    const Case cases[] = {
        {"a corrupt archive", compressed_.substr(0, compressed_.size() / 2) + std::string(5000, 'x'), 8000},
        {"a volume too small with -x", compressed_, 200},
    };
    for (const auto& c : cases) {
        PutArchive(c.archive);
        // An earlier tar.gz is present to show that a failed decompression leaves it alone.
        const auto o = Stage(c.volumeKiB, Sizes(1000, 0), true, {{UPDT_STAGED_TAR_GZ, "earlier"}});
        ASSERT_TRUE(o.exited) << c.what << o.err;
        EXPECT_EQ(o.value, -1) << c.what << "\n" << o.LogText();
        EXPECT_FALSE(OutHas(UPDT_STAGED_TAR)) << c.what;
        EXPECT_EQ(Out(UPDT_STAGED_TAR_GZ), "earlier") << c.what;  // touched only after a success
        EXPECT_TRUE(o.Logged("UPDTExecute(/usr/bin/xz -cd '/upd@te/hda1.tgz' > '/volume1/QorvUpgrade.tar.part') fail."))
            << c.what << "\n" << o.LogText();
        EXPECT_TRUE(o.Logged("removed the incomplete /volume1/QorvUpgrade.tar.part")) << c.what << "\n" << o.LogText();
        // The failure log carries the source file name of the staging code.
        EXPECT_TRUE(o.Logged("staging.cpp:")) << o.LogText();
        EXPECT_TRUE(o.Logged("Fail to move/extract hda1 and packages!!")) << c.what << "\n" << o.LogText();
    }
}

TEST_F(Staging, AKilledDecompressorTakesItsShellAlongAndLeavesNothing) {
    // Writes 100 KiB, then kills the update run's child above its shell.
    driver_test::ReplaceWithTool(*appliance_, "/usr/bin/xz",
                        "echo $$ > /.bench/xz.pid\n"
                        "dd if=/dev/zero bs=1024 count=100 2>/dev/null\n"
                        "p=$PPID\n"
                        "while [ \"$(cat /proc/$p/comm)\" = sh ]; do p=$(cut -d' ' -f4 /proc/$p/stat); done\n"
                        "kill -9 $p\n"
                        "sleep 30");
    PutArchive(compressed_);
    const auto o = appliance_->Call([] {
        if (!bench::MountTmpfs("/volume1", 8000)) return -100;
        const PatchVersionInfo patch = Sizes(1000, 0);
        const int r = UPDTStageSystemArchive(kUpd, "/volume1", &patch, true);
        // Gives the killed chain 200 ms to disappear before the pid is checked.
        usleep(200000);
        CopyOut("/volume1");
        // -200 marks a fake xz still running after staging returned, whatever staging itself
        // reported.
        return Alive(ReadPid("/.bench/xz.pid")) ? -200 : r;
    });
    EXPECT_EQ(o.value, -1) << o.out << o.LogText();
    EXPECT_FALSE(OutHas(UPDT_STAGED_TAR));
    EXPECT_TRUE(o.Logged("removed the incomplete /volume1/QorvUpgrade.tar.part")) << o.LogText();
    EXPECT_TRUE(o.Logged("Fail to move/extract hda1 and packages!!")) << o.LogText();
}

// A decompression begun ahead of the staging step never outlives the run:
// not one that failed before that step, not one that was killed outright.
TEST_F(Staging, ADecompressionBegunAheadEndsWithItsRun) {
    // Writes a little and never ends by itself.
    driver_test::ReplaceWithTool(*appliance_, "/usr/bin/xz",
                                 "echo $$ > /.bench/xz.pid\n"
                                 "dd if=/dev/zero bs=1024 count=100 2>/dev/null\n"
                                 "sleep 30");
    PutArchive(compressed_);
    const auto o = appliance_->Call([] {
        if (!bench::MountTmpfs("/volume1", 8000)) return -100;
        const PatchVersionInfo patch = Sizes(1000, 0);
        // unlink first so a pid left by the previous begin is never mistaken for the new
        // decompressor's. Then Begin starts the work, and the loop waits up to 500 × 10 ms = 5 s
        // for the fake to write its pid.
        const auto begin = [&patch] {
            unlink("/.bench/xz.pid");
            // decompress is false, but 1000 KiB on an 8000 KiB volume leaves room, so Begin still
            // starts xz.
            auto staging = std::make_unique<UPDTSystemArchiveStaging>(kUpd, "/volume1", &patch, false);
            staging->Begin();
            for (int i = 0; i < 500 && ReadPid("/.bench/xz.pid") <= 0; ++i) usleep(10000);
            return staging;
        };
        // Waits up to 5 s for the pid to go away, then reports whether it did.
        const auto gone = [](int pid) {
            for (int i = 0; i < 500 && Alive(pid); ++i) usleep(10000);
            return !Alive(pid);
        };
        // The run fails before its staging step, and goes on at once.
        auto failed = begin();
        const auto start = std::chrono::steady_clock::now();
        // Destroying the staging object without finishing it must end the decompressor. The check
        // below requires the destructor to return well before the fake's 30 s sleep.
        failed.reset();
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(5)) return -4;
        if (!gone(ReadPid("/.bench/xz.pid"))) return -1;
        // The destructor must also remove the partial output.
        if (access("/volume1/QorvUpgrade.tar.part", F_OK) == 0) return -2;
        // The run is killed.
        const pid_t run = fork();
        if (run == 0) {
            const auto staging = begin();
            // SIGKILL runs no destructors, so only something set up at Begin can end the
            // decompressor here. The child never gets past this line.
            kill(getpid(), SIGKILL);
        }
        int status = 0;
        // Reaps the killed child so its pid cannot be mistaken for a survivor.
        waitpid(run, &status, 0);
        if (!gone(ReadPid("/.bench/xz.pid"))) return -3;
        return 0;
    });
    EXPECT_EQ(o.value, 0) << o.LogText();
    EXPECT_TRUE(o.Logged("removed the incomplete /volume1/QorvUpgrade.tar.part")) << o.LogText();
}

TEST_F(Staging, ProgressFollowsTheGrowingTarget) {
    // Writes 250 KiB at a time of the 1000 KiB stated, and waits for the
    // report of each step before the next; records what it saw.
    driver_test::ReplaceWithTool(*appliance_, "/usr/bin/xz",
                        "for step in 1 2 3 4; do\n"
                        "  dd if=/dev/zero bs=1024 count=250 2>/dev/null\n"
                        "  want=$((step * 175 / 10)); i=0\n"
                        "  while [ $i -lt 50 ]; do\n"
                        "    v=$(cut -d: -f2 /tmp/update.progress)\n"
                        "    [ \"$v\" = \"$want\" ] && break\n"
                        "    usleep 100000; i=$((i + 1))\n"
                        "  done\n"
                        "  echo \"$(cut -d: -f1 /tmp/update.progress) $v\" >> /.bench/seen\n"
                        "done");
    PutArchive(compressed_);
    const auto o = Stage(8000, Sizes(1000, 0), false);
    EXPECT_EQ(o.value, 0) << o.LogText();
    // Each line is the stage letter and the value seen after each 250 KiB step, so every value was
    // reported while the output was still growing.
    EXPECT_EQ(appliance_->ReadFile("/.bench/seen"), "C 17\nC 35\nC 52\nC 70\n");
    EXPECT_EQ(Out(UPDT_STAGED_TAR), std::string(1000 * 1024, '\0'));
    // The final report is 70 with the letter C, padded with blanks.
    EXPECT_EQ(appliance_->ReadFile("/tmp/update.progress"), "C:70:      ");
}

TEST_F(Staging, ASmallArchiveCostsNoIdleSecond) {
    PutArchive(compressed_);
    const auto o = appliance_->Call([] {
        if (!bench::MountTmpfs("/volume1", 8000)) return -100;
        const PatchVersionInfo patch = Sizes(1000, 0);
        const auto start = std::chrono::steady_clock::now();
        const int r = UPDTStageSystemArchive(kUpd, "/volume1", &patch, false);
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        return r == 0 ? static_cast<int>(ms) : -1;
    });
    ASSERT_GE(o.value, 0) << o.LogText();
    // Staging a 600 KiB archive must not sit out a full progress interval before returning.
    EXPECT_LT(o.value, 700);
}

TEST(DecompressProgress, SevenTenthsOfThePercentAsTableOfCases) {
    struct Case {
        int64_t bytes, extractKiB;
        int expected;
    };
    const Case cases[] = {
        {0, 1000, 0},           {1023, 1000, 0},        {10 * 1024, 1000, 0},   {15 * 1024, 1000, 0},
        {100 * 1024, 1000, 7},  {250 * 1024, 1000, 17}, {1000 * 1024, 1000, 70}, {1500 * 1024, 1000, 105},
        {5000, 0, 0},           {5000, -10, 0},         {INT64_MAX, 1, 999},    {-5, 1000, 0},
        {143 * 1024, 1000, 9},  {3 * 1024, 3, 70},      {900 * 1024, 1000, 62}, {500 * 1024, 1000, 35},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UPDTDecompressProgress(c.bytes, c.extractKiB), c.expected) << c.bytes << " " << c.extractKiB;
    }
}

}  // namespace
