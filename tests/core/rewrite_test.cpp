// The atomic rewrite: owner and mode kept, failures leave the target and no
// temporary file, a killed writer never leaves a mixture, full and read-only
// file systems.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/keyvalue.h"
#include "core/rewrite.h"
#include "tests/bench/bench.h"

namespace {

namespace fs = std::filesystem;

// Reads in binary mode so that bytes such as CR and NUL survive the comparison unchanged.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void Spit(const std::string& path, const std::string& bytes) {
    // Writes the bytes exactly, with no newline translation. The stream closes at the end of the
    // statement.
    std::ofstream(path, std::ios::binary) << bytes;
}

std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // Sorting makes comparisons with expected vectors independent of directory order.
    std::sort(names.begin(), names.end());
    return names;
}

struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/rewrite-test.XXXXXX";
        // mkdtemp fills in the six X characters of the writable array and creates the directory.
        path = mkdtemp(tmpl);
    }
    // remove_all also clears any temporary files a test leaves behind.
    ~TempDir() { fs::remove_all(path); }
    std::string operator/(const char* name) const { return path + "/" + name; }
};

// Copies every line, upper-casing the letter 'a'.
QLIBCRewriteVerdict SwapLetters(FILE* in, FILE* out) {
    // Each line comes out with its ending. The identity fill below shows this by reproducing the
    // file byte for byte.
    QLIBCLineReader reader(in);
    std::string_view line;
    while (reader.Next(line)) {
        std::string copy(line);
        // 'a' and 'b' trade places and every other byte stays the same, so "a=1" becomes "b=1" and
        // a second pass restores the original.
        for (char& c : copy) c = c == 'a' ? 'b' : (c == 'b' ? 'a' : c);
        QLIBCWriteBytes(out, copy);
    }
    // kCommit asks the rewrite to put the new contents in place of the target.
    return QLIBCRewriteVerdict::kCommit;
}

QLIBCRewriteVerdict Identity(FILE* in, FILE* out) {
    QLIBCLineReader reader(in);
    std::string_view line;
    while (reader.Next(line)) QLIBCWriteBytes(out, line);
    return QLIBCRewriteVerdict::kCommit;
}

TEST(Rewrite, KeepsOwnerGroupAndEveryModeBit) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
    TempDir dir;
    // Besides plain 0640, each mode carries one special bit: 04000 set-user-id, 02000 set-group-id
    // or 01000 sticky.
    for (const mode_t mode : {0640u, 04750u, 02711u, 01600u}) {
        const std::string target = dir / "conf";
        Spit(target, "a=1\n");
        ASSERT_EQ(chown(target.c_str(), 1234, 5678), 0);
        ASSERT_EQ(chmod(target.c_str(), mode), 0);
        // A return of 1 means the new contents were committed.
        ASSERT_EQ(QLIBCFileRewrite(target.c_str(), SwapLetters), 1);
        struct stat st;
        ASSERT_EQ(stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 5678u);
        EXPECT_EQ(st.st_mode & 07777, mode) << std::oct << mode;
        EXPECT_EQ(Slurp(target), "b=1\n");
        // Only conf remains, so the temporary file was renamed into place and not left beside it.
        EXPECT_EQ(Names(dir.path), std::vector<std::string>{"conf"});
    }
}

TEST(Rewrite, LinesOfAnyShapeCrossUnchanged) {
    TempDir dir;
    const std::string target = dir / "conf";
    // Contains an embedded NUL, a CR before LF, a 1 MiB line, an empty line and a last line with
    // no newline. The explicit length 6 keeps the NUL in the first string.
    const std::string bytes = std::string("a=\0x\r\n", 6) + std::string(1 << 20, 'q') + "\n\n#c\r\nlast";
    Spit(target, bytes);
    ASSERT_EQ(QLIBCFileRewrite(target.c_str(), Identity), 1);
    EXPECT_EQ(Slurp(target), bytes);
}

TEST(Rewrite, FailuresAndDiscardsLeaveTheTargetAndNoTemporaryFile) {
    TempDir dir;
    struct Case {
        const char* name;
        QLIBCRewriteFill fill;
        int result;
        int32_t code;
        QLIBCRewriteStage stage;
    };
    // A discard returns 0 with no error and stage kNone. A failing fill returns -1 with its own
    // code. A fill that stops before end of file fails with the read code passed in, at stage
    // kRead.
    const Case cases[] = {
        {"discard", [](FILE*, FILE* out) { fputs("junk", out); return QLIBCRewriteVerdict::kDiscard; }, 0, 0,
         QLIBCRewriteStage::kNone},
        {"fill fails",
         [](FILE*, FILE* out) {
             fputs("junk", out);
             QLIBC_ERR_SET(ERR_NOT_FOUND);
             return QLIBCRewriteVerdict::kFail;
         },
         -1, ERR_NOT_FOUND, QLIBCRewriteStage::kFill},
        {"stops reading early",
         [](FILE* in, FILE* out) {
             QLIBCLineReader reader(in);
             std::string_view line;
             reader.Next(line);
             QLIBCWriteBytes(out, line);
             return QLIBCRewriteVerdict::kCommit;
         },
         -1, ERR_READ, QLIBCRewriteStage::kRead},
    };
    for (const Case& c : cases) {
        const std::string target = dir / "conf";
        Spit(target, "one\ntwo\n");
        struct stat before, after;
        stat(target.c_str(), &before);
        QLIBCErrSet(0, nullptr, 0);
        // The record starts with a stage no case expects, so every case proves the call overwrote
        // it.
        QLIBCRewriteFailure failure{QLIBCRewriteStage::kRename, 1};
        // ERR_READ is the code passed for read failures, which is the code the early-stop case
        // expects.
        EXPECT_EQ(QLIBCFileRewrite(target.c_str(), c.fill, ERR_READ, &failure), c.result) << c.name;
        EXPECT_EQ(QLIBCErrGet(), c.code) << c.name;
        EXPECT_EQ(failure.stage, c.stage) << c.name;
        stat(target.c_str(), &after);
        // An unchanged inode shows the target was never replaced, not merely replaced by a file
        // with equal bytes.
        EXPECT_EQ(before.st_ino, after.st_ino) << c.name;
        EXPECT_EQ(Slurp(target), "one\ntwo\n") << c.name;
        EXPECT_EQ(Names(dir.path), std::vector<std::string>{"conf"}) << c.name;
    }
}

// A fill that finds nothing to change in what it could read has not seen the
// file: after a read error its discard is a failure, not "nothing to do".
TEST(Rewrite, ADiscardAfterAReadErrorFails) {
    TempDir dir;
    const std::string target = dir / "conf";
    // The link makes the target a file whose reads fail, so the fill's loop ends on an error
    // rather than at end of file.
    ASSERT_EQ(symlink("/proc/self/mem", target.c_str()), 0);  // reading at 0 gives EIO
    const auto discard = [](FILE* in, FILE*) {
        QLIBCLineReader reader(in);
        std::string_view line;
        while (reader.Next(line)) {}
        return QLIBCRewriteVerdict::kDiscard;
    };
    QLIBCErrSet(0, nullptr, 0);
    QLIBCRewriteFailure failure;
    EXPECT_EQ(QLIBCFileRewrite(target.c_str(), discard, ERR_READ, &failure), -1);
    EXPECT_EQ(QLIBCErrGet(), ERR_READ);
    EXPECT_EQ(failure.stage, QLIBCRewriteStage::kRead);
    EXPECT_EQ(Names(dir.path), std::vector<std::string>{"conf"});
}

TEST(Rewrite, TargetsThatCannotBeRewritten) {
    TempDir dir;
    // A directory, a missing name and a link to nothing must all fail while opening the target,
    // with ERR_OPEN.
    fs::create_directory(dir / "adir");
    symlink("nowhere", (dir / "dangling").c_str());
    for (const char* name : {"adir", "missing", "dangling"}) {
        QLIBCErrSet(0, nullptr, 0);
        QLIBCRewriteFailure failure;
        EXPECT_EQ(QLIBCFileRewrite((dir / name).c_str(), Identity, ERR_WRITE, &failure), -1) << name;
        EXPECT_EQ(QLIBCErrGet(), ERR_OPEN) << name;
        EXPECT_EQ(failure.stage, QLIBCRewriteStage::kOpenTarget) << name;
    }
    // The create variant also refuses a directory.
    EXPECT_EQ(QLIBCFileRewriteOrCreate((dir / "adir").c_str(), 0644, Identity), -1);
    // Only adir and dangling are listed, so no temporary file and no new file were left.
    EXPECT_EQ(Names(dir.path), (std::vector<std::string>{"adir", "dangling"}));
    EXPECT_TRUE(fs::is_empty(dir / "adir"));
}

TEST(Rewrite, MissingFilesAreCreatedWholeWithTheGivenMode) {
    TempDir dir;
    const auto write = [](FILE*, FILE* out) {
        fputs("k=v\n", out);
        return QLIBCRewriteVerdict::kCommit;
    };
    // The created file must get exactly the mode passed in and the caller's uid.
    ASSERT_EQ(QLIBCFileRewriteOrCreate((dir / "new").c_str(), 0604, write), 1);
    struct stat st;
    ASSERT_EQ(stat((dir / "new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    EXPECT_EQ(st.st_uid, getuid());
    EXPECT_EQ(Slurp(dir / "new"), "k=v\n");
    // A dangling link: the file appears where it points and the link stays.
    symlink("target", (dir / "link").c_str());
    // The link stays a link and the file it names receives the contents, so the rewrite goes
    // through the link instead of replacing it.
    ASSERT_EQ(QLIBCFileRewriteOrCreate((dir / "link").c_str(), 0644, write), 1);
    EXPECT_TRUE(fs::is_symlink(dir / "link"));
    EXPECT_EQ(Slurp(dir / "target"), "k=v\n");
    // Replace: whole contents, existing owner and mode kept.
    chmod((dir / "new").c_str(), 0600);
    // QLIBCFileReplace reports success as 0, unlike the rewrite's 1.
    ASSERT_EQ(QLIBCFileReplace((dir / "new").c_str(), "whole\n"), 0);
    stat((dir / "new").c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(Slurp(dir / "new"), "whole\n");
}

TEST(Rewrite, AWriterKilledAtAnyMomentLeavesOldOrNewBytes) {
    TempDir dir;
    const std::string target = dir / "big.conf";
    std::string a;
    // 60000 lines of about 32 bytes make a file of roughly 1.9 MB, large enough that a rewrite can
    // be caught part-way.
    for (int i = 0; i < 60000; ++i) a += "key" + std::to_string(i) + "=\"aaaaaaaaaaaaaaaaaaaa\"\n";
    std::string b = a;
    // a holds no 'b', so b is exactly SwapLetters applied to a. The looping child therefore flips
    // the file between these two contents only.
    for (char& c : b) c = c == 'a' ? 'b' : c;
    Spit(target, a);
    std::mt19937 random(12345);
    int sawA = 0, sawB = 0;
    // Kills land at random moments; the window widens with the rounds so that
    // a slow disk still sees kills before and after renames.
    for (int round = 0; round < 400 && (round < 60 || sawA < 5 || sawB < 5); ++round) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child rewrites forever and only the kill ends it.
            for (;;) QLIBCFileRewrite(target.c_str(), SwapLetters);
        }
        // Sleeps up to 20 ms plus 0.5 ms per round. At round 100 the range is 0 to 70 ms.
        usleep(std::uniform_int_distribution<int>(0, 20000 + round * 500)(random));
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        const std::string now = Slurp(target);
        // A mixture, a truncated file or an empty one would match neither a nor b.
        ASSERT_TRUE(now == a || now == b) << "round " << round << ": " << now.size() << " bytes";
        sawB += now == b;
        sawA += now == a;
        // A killed writer may leave its temporary file; the target is what counts.
        for (const auto& name : Names(dir.path))
            if (name != "big.conf") fs::remove(dir.path + "/" + name);
    }
    // Seeing both contents at least five times shows that kills landed on both sides of a rename,
    // so the check above was really exercised.
    EXPECT_GE(sawA, 5);
    EXPECT_GE(sawB, 5);
}

// A writer killed before its rename leaves its temporary file; the next
// rewrite of the same target removes it, and only what is surely such a file.
TEST(Rewrite, TheNextRewriteRemovesTheTemporaryFilesOfStoppedWriters) {
    TempDir dir;
    const std::string target = dir / "conf";
    Spit(target, "a=1\n");
    // A writer killed inside its rewrite, its temporary file complete.
    const pid_t killed = fork();
    ASSERT_GE(killed, 0);
    if (killed == 0) {
        QLIBCFileRewrite(target.c_str(), [](FILE* in, FILE* out) {
            SwapLetters(in, out);
            fflush(out);
            // Flushing first and then SIGKILL leaves the temporary file complete on disk, with the
            // rename never reached.
            raise(SIGKILL);
            return QLIBCRewriteVerdict::kCommit;
        });
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(killed, &status, 0), killed);
    ASSERT_TRUE(WIFSIGNALED(status));
    const std::string dead = std::to_string(killed);
    const auto left = Names(dir.path);
    ASSERT_EQ(left.size(), 2u);
    // The leftover is named after the target, the dead writer's pid and a suffix. It sorts after
    // "conf" because it shares that prefix and is longer.
    ASSERT_TRUE(left[1].starts_with("conf." + dead + ".")) << left[1];
    EXPECT_EQ(Slurp(dir.path + "/" + left[1]), "b=1\n");
    // Files that are not stale temporary files of this target stay.
    const std::string live = std::to_string(getppid());
    const std::vector<std::string> kept = {
        "conf.AbC123",                   // another writer's name pattern
        "conf." + live + ".Ab12Cd",      // a living writer
        "conf." + dead + ".Ab12Cd7",     // not six characters
        "conf." + dead + ".Dir123",      // a folder
        "conf." + dead + ".Lnk123",      // a link
        "conf.x" + dead + ".Ab12Cd",     // no process number
        "other." + dead + ".Ab12Cd",     // beside another target
    };
    for (const auto& name : kept) {
        if (name.ends_with("Dir123")) {
            fs::create_directory(dir.path + "/" + name);
        } else if (name.ends_with("Lnk123")) {
            symlink("conf", (dir.path + "/" + name).c_str());
        } else {
            Spit(dir.path + "/" + name, "x");
        }
    }
    // This process's own leftover is stale too: it is in no other rewrite.
    Spit(dir.path + "/conf." + std::to_string(getpid()) + ".Own123", "x");

    // This rewrite must remove the dead writer's file and this process's own leftover, and keep
    // every name in kept.
    ASSERT_EQ(QLIBCFileRewrite(target.c_str(), Identity), 1);
    EXPECT_EQ(Slurp(target), "a=1\n");
    std::vector<std::string> expected = kept;
    expected.push_back("conf");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Names(dir.path), expected);
}

TEST(Rewrite, FullOrReadOnlyFileSystemFailsAndKeepsTheTarget) {
    BENCH_REQUIRE();
    struct Case {
        const char* options;
        bool fill;
        int32_t code;
        QLIBCRewriteStage stage;
    };
    for (const Case c : {Case{"size=64k", true, ERR_WRITE, QLIBCRewriteStage::kFlush},
                         Case{"size=64k", false, ERR_OPEN, QLIBCRewriteStage::kCreateTemp}}) {
        bench::FakeAppliance appliance;
        appliance.MakeDir("/mnt/small");
        const auto o = appliance.Call([c] {
            // A 64 KiB tmpfs gives a file system whose free space and read-only state the test
            // controls.
            if (mount("none", "/mnt/small", "tmpfs", 0, c.options) != 0) return -100;
            const std::string old(20000, 'o');
            if (QLIBCFileReplace("/mnt/small/conf", old) != 0) return -101;
            if (c.fill) {
                // Leave less room than the new contents need.
                FILE* f = fopen("/mnt/small/filler", "w");
                // Writes 1 KiB blocks until fputs reports failure or 1000 blocks are done, which
                // is far more than the 64 KiB mount holds.
                for (int i = 0; i < 1000 && fputs(std::string(1024, 'f').c_str(), f) >= 0; ++i) {}
                fclose(f);
            } else if (mount(nullptr, "/mnt/small", nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
                return -102;
            }
            QLIBCErrSet(0, nullptr, 0);
            // 30000 new bytes need more room than is left, while the old 20000 bytes must survive.
            const int r = QLIBCFileReplace("/mnt/small/conf", std::string(30000, 'n'));
            const int32_t code = QLIBCErrGet();
            // The stage that failed, through the rewrite itself: a line that
            // stays in the stream's buffer fails when flushed.
            QLIBCRewriteFailure failure;
            const auto fill = [](FILE*, FILE* out) {
                QLIBCWriteBytes(out, "k=v\n");
                return QLIBCRewriteVerdict::kCommit;
            };
            // -5 marks a rewrite that did not fail or that failed at a stage other than the
            // case's.
            if (QLIBCFileRewrite("/mnt/small/conf", fill, -1, &failure) != -1 || failure.stage != c.stage) return -5;
            // The same through setting a key, the way configuration changes go.
            QLIBCErrSet(0, nullptr, 0);
            // Setting a key must fail with the same error code QLIBCFileReplace gave.
            if (QLIBCFileSetKeyValue("/mnt/small/conf", "k", std::string(30000, 'v').c_str(), nullptr) != -1 ||
                QLIBCErrGet() != code)
                return -4;
            FILE* f = fopen("/mnt/small/conf", "r");
            // 40000 bytes exceeds both the old and the new size, so a file that grew would show in
            // the comparison.
            std::string now(40000, '\0');
            now.resize(fread(now.data(), 1, now.size(), f));
            fclose(f);
            int entries = 0;
            DIR* d = opendir("/mnt/small");
            while (const dirent* e = readdir(d)) entries += e->d_name[0] != '.';
            closedir(d);
            const int expectedEntries = c.fill ? 2 : 1;
            // Each check returns its own negative value so a failure names the step. Success
            // returns the recorded error code for comparison with the case.
            if (r != -1) return -1;
            if (now != old) return -2;
            if (entries != expectedEntries) return -3;
            return code;
        });
        EXPECT_EQ(o.value, c.code) << (c.fill ? "full" : "read-only") << o.LogText();
    }
}

}  // namespace
