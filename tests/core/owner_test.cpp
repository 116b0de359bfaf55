// Every operation that rewrites a configuration file keeps its owner, group
// and mode, and leaves no temporary file beside it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "core/keyvalue.h"
#include "core/lines.h"
#include "core/sections.h"
#include "tests/core/conf_fixture.h"

namespace {

TEST(Ownership, EveryRewriteKeepsOwnerGroupAndMode) {
    // Changing a file's owner to another uid needs root, so the test skips otherwise.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
    // Two plain keys and two sections give every operation below something to change.
    const std::string content = "a=1\nb=2\n[s]\nx=1\n[t]\ny=2\n";
    struct Case {
        const char* name;
        std::function<int(const char*)> call;
    };
    const Case cases[] = {
        {"SetKeyValue", [](const char* f) { return QLIBCFileSetKeyValue(f, "a", "9", nullptr); }},
        {"RemoveKey", [](const char* f) { return QLIBCFileRemoveKey(f, "b"); }},
        {"SetKeys",
         [](const char* f) {
             SzHash* set = QLIBCSzHashAlloc(512);
             QLIBCSzHashSetValue(&set, "a", "9");
             const int r = QLIBCFileSetKeys(f, set, nullptr, nullptr);
             QLIBCSzHashFree(set);
             return r;
         }},
        {"SetSectionValue", [](const char* f) { return QLIBCFileSetSectionValue(f, "s", "x", "9", "%s=%s\n") + 1; }},
        {"RemoveSection", [](const char* f) { return QLIBCFileRemoveSection(f, "t"); }},
        {"SetLine", [](const char* f) { return QLIBCFileSetLine(f, "a=", "a=9", 0); }},
        {"AddLine", [](const char* f) { return QLIBCFileAddLine(f, "b=", "c=3", 0); }},
        {"RemoveLine", [](const char* f) { return QLIBCFileRemoveLine(f, "a=1"); }},
        {"ReplaceSubStr", [](const char* f) { return QLIBCFileReplaceSubStr(f, "=1", "=9"); }},
    };
    conftest::ScratchDir dir;
    for (const Case& c : cases) {
        const std::string path = dir.Write("conf", content);
        // An owner, group and mode unlike those a newly created file would get show whether the
        // rewrite kept the original's.
        ASSERT_EQ(chown(path.c_str(), 1234, 5678), 0);
        ASSERT_EQ(chmod(path.c_str(), 0640), 0);
        EXPECT_GT(c.call(path.c_str()), 0) << c.name;
        // A changed content proves a rewrite happened, so a kept owner cannot come from an
        // untouched file.
        EXPECT_NE(dir.Read("conf"), content) << c.name << " changed nothing";
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 1234u) << c.name;
        EXPECT_EQ(st.st_gid, 5678u) << c.name;
        EXPECT_EQ(st.st_mode & 07777, 0640u) << c.name;
        // The expected 0 matches the rule that no temporary file stays beside conf.
        EXPECT_EQ(dir.Others("conf"), 0) << c.name;
    }
}

}  // namespace
