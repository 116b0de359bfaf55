// Working names of links made beside their target, what a stopped process
// left under them, and syncing by path.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/fileops.h"

namespace {

namespace fs = std::filesystem;

struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/fileops-test.XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The number of no process: above the kernel's highest.
constexpr const char* kDeadPid = "999999999";

enum class Kind { kFile, kLink, kDir };

void Make(const std::string& path, Kind kind) {
    switch (kind) {
        case Kind::kFile: std::ofstream(path) << "x"; break;
        case Kind::kLink: ASSERT_EQ(symlink("elsewhere", path.c_str()), 0); break;
        case Kind::kDir: fs::create_directory(path); break;
    }
}

// A link is made under a new working name of its target; what stopped
// processes left under working names goes, kind by kind, and only that.
TEST(WorkNames, StaleEntriesGoByKindAndOnlyThose) {
    TempDir dir;
    const std::string target = dir / "link";
    const std::string dead = kDeadPid;
    const std::string own = std::to_string(getpid());
    const std::string live = std::to_string(getppid());
    struct Entry {
        std::string name;
        Kind kind;
        bool staleLink;  // removed before a new working link is made
        bool staleFile;  // removed before a new working file is made
    };
    const std::vector<Entry> entries = {
        {"link." + dead + ".Ab12Cd", Kind::kLink, true, false},   // a stopped process's link
        {"link." + own + ".Own123", Kind::kLink, true, false},    // this process's own
        {"link." + dead + ".Fi12Cd", Kind::kFile, false, true},   // a stopped process's file
        {"link." + dead + ".Dir123", Kind::kDir, false, false},   // a folder
        {"link." + live + ".Ab12Cd", Kind::kLink, false, false},  // a living process's
        {"link." + dead + ".Ab12Cd7", Kind::kLink, false, false}, // not six characters
        {"link.tmp" + dead + "-0", Kind::kLink, false, false},    // another name pattern
        {"other." + dead + ".Ab12Cd", Kind::kLink, false, false}, // beside another target
    };
    for (const auto& e : entries) Make(dir / e.name, e.kind);

    const std::string work = QLIBCFileWorkSymlink("/the/text", target.c_str());
    ASSERT_FALSE(work.empty()) << strerror(errno);
    const std::string prefix = target + "." + own + ".";
    ASSERT_TRUE(work.starts_with(prefix)) << work;
    EXPECT_EQ(work.size(), prefix.size() + 6);
    EXPECT_EQ(fs::read_symlink(work), "/the/text");
    std::vector<std::string> expected = {fs::path(work).filename().string()};
    for (const auto& e : entries)
        if (!e.staleLink) expected.push_back(e.name);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Names(dir.path), expected);

    // An attempt at a file removes the stopped process's file, and no link.
    QLIBCFileRemoveStaleWork(target.c_str(), S_IFREG);
    expected.clear();
    for (const auto& e : entries)
        if (!e.staleLink && !e.staleFile) expected.push_back(e.name);
    expected.push_back(fs::path(work).filename().string());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Names(dir.path), expected);
}

TEST(WorkNames, ALinkThatCannotBeMadeGivesNoName) {
    TempDir dir;
    errno = 0;
    EXPECT_EQ(QLIBCFileWorkSymlink("x", (dir / "missing/link").c_str()), "");
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(QLIBCFileWorkSymlink("x", std::string(5000, 'a').c_str()), "");
    EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST(FileSync, FilesAndFoldersSyncOthersFailWithTheirErrno) {
    TempDir dir;
    Make(dir / "file", Kind::kFile);
    Make(dir / "link", Kind::kLink);
    struct Case {
        std::string path;
        int result;
        int error;
    };
    const std::vector<Case> cases = {
        {dir / "file", 0, 0},
        {dir.path, 0, 0},
        {dir / "missing", -1, ENOENT},
        {dir / "link", -1, ENOENT},  // followed, and it points nowhere
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        for (const auto sync : {QLIBCFileSync, QLIBCFileSyncFileSystem}) {
            errno = 0;
            EXPECT_EQ(sync(c.path.c_str()), c.result);
            if (c.result != 0) {
                EXPECT_EQ(errno, c.error);
            }
        }
    }
    EXPECT_EQ(QLIBCFileSync(nullptr), -1);
    EXPECT_EQ(QLIBCFileSyncFileSystem(nullptr), -1);
}

}  // namespace
