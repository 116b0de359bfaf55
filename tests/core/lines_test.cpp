// Line editing: the match rule with its flags, and the bytes each editing
// operation leaves behind.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "core/errors.h"
#include "core/lines.h"
#include "tests/core/conf_fixture.h"

namespace {

using conftest::ScratchDir;

// The rows show the flags. 0x2 requires a match at the start and 0x4 at the end of the first line;
// with both set, only the start is tested. 0x400 compares case-insensitively over UTF-8, so "ß"
// matches "SS". A line whose first byte is '#' or ';' never matches, but a leading blank lifts
// that. Flags of -1 give no match.
TEST(LineMatch, FlagsAndComments) {
    struct Case { const char* line; const char* pattern; int flags; int match; };
    const Case cases[] = {
        {"root:x:0:0\n", "root:", 0x2, 1},
        {"xroot:x\n", "root:", 0x2, 0},
        {"xroot:x\n", "root:", 0, 1},
        {"abc\n", "bc", 0x4, 1},
        {"abc\n", "ab", 0x4, 0},
        {"abc", "abc", 0x4, 1},
        {"bc\n", "abc", 0x4, 0},
        {"abx\nbc", "bc", 0x4, 0},  // the line ends at its first newline
        {"abcabc", "abc", 0x6, 1},  // start wins over end
        {"xabc", "abc", 0x6, 0},
        {"#abc", "abc", 0, 0},
        {";abc", "abc", 0, 0},
        {" #abc", "abc", 0, 1},
        {"Grüße WORLD\n", "world", 0x400, 1},
        {"ÄRGER im büro\n", "ärger", 0x400 | 0x2, 1},
        {"ÄRGER\n", "ärger", 0, 0},
        {"straße\n", "STRASSE", 0x400, 1},
        // An upper-case form longer than its source still compares in full.
        {"nothing here\n", "\u0149", 0x400, 0},
        {"\u02bcN\n", "\u0149", 0x400, 1},
        {"abc", "b", -1, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QLIBCFileLineMatch(c.line, c.pattern, c.flags), c.match)
            << "[" << c.line << "] [" << c.pattern << "] 0x" << std::hex << c.flags;
    }
}

// 0x2 anchors "bob:" at the start of a line, so "#bob:old" is skipped. The result counts the
// terminating byte: the 33-byte entry returns 34. One byte short gives -1 and an emptied buffer,
// which '@' fill makes visible. 0x3 takes the last match, "bob:second", and returns 11.
TEST(GetLine, PasswdEntryByUserName) {
    ScratchDir dir;
    const std::string path = dir.Write("passwd", "#bob:old\nroot:x:0:0::/root:/bin/sh\nbob:x:1000:100::/home/bob:/bin/sh\nbob:second\n");
    const std::string bob = "bob:x:1000:100::/home/bob:/bin/sh";
    char buf[64];
    const int size = static_cast<int>(bob.size()) + 1;
    EXPECT_EQ(QLIBCFileGetLine(path.c_str(), "bob:", buf, size, 0x2), size);
    EXPECT_EQ(buf, bob);
    memset(buf, '@', sizeof buf);
    EXPECT_EQ(QLIBCFileGetLine(path.c_str(), "bob:", buf, size - 1, 0x2), -1);
    EXPECT_EQ(QLIBCErrGet(), ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(QLIBCFileGetLine(path.c_str(), "bob:", buf, sizeof buf, 0x3), 11);
    EXPECT_STREQ(buf, "bob:second");
    EXPECT_EQ(QLIBCFileGetLine(path.c_str(), "eve:", buf, sizeof buf, 0x2), 0);
    EXPECT_EQ(QLIBCErrGet(), ERR_NOT_FOUND);
    EXPECT_EQ(QLIBCFileGetLine(path.c_str(), "bob:", buf, sizeof buf, -1), -1);
    EXPECT_EQ(QLIBCErrGet(), ERR_BAD_PARAMETERS);
}

// One editing step, run against a fresh file "f".
struct EditCase {
    const char* name;
    std::string before;  // "<missing>": no file
    std::function<int(const char*)> call;
    int result;
    std::string after;
    int32_t code = 0;  // recorded; none when the call succeeds
};

// The file is removed first so that "<missing>" rows really start without one. A result of 0 must
// keep the inode, so an edit that changes nothing is not allowed to rewrite the file.
void RunEdits(const std::vector<EditCase>& cases) {
    ScratchDir dir;
    for (const EditCase& c : cases) {
        std::filesystem::remove(dir.File("f"));
        if (c.before != "<missing>") dir.Write("f", c.before);
        const ino_t inode = dir.Inode("f");
        QLIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(c.call(dir.File("f").c_str()), c.result) << c.name;
        EXPECT_EQ(dir.Read("f"), c.after) << c.name;
        // A call that succeeds records nothing.
        EXPECT_EQ(QLIBCErrGet(), c.code) << c.name;
        if (c.result == 0) {
            EXPECT_EQ(dir.Inode("f"), inode) << c.name << ": rewritten although nothing changed";
        }
        EXPECT_EQ(dir.Others("f"), 0) << c.name;
    }
}

// 0x1 picks the last match and 0x2 deletes instead of replacing, so the text is null there. The
// comment "#x=0" never matches. A missing file gets the text plus a newline; with no text the call
// still returns 1 and "f" reads as empty.
TEST(SetLine, ReplaceOrDeleteOneLine) {
    const std::string file = "a=1\n#x=0\nx=1\nb=2\nx=2\n";
    RunEdits({
        {"first", file, [](const char* f) { return QLIBCFileSetLine(f, "x=", "x=9", 0); }, 1,
         "a=1\n#x=0\nx=9\nb=2\nx=2\n"},
        {"last", file, [](const char* f) { return QLIBCFileSetLine(f, "x=", "x=9", 0x1); }, 1,
         "a=1\n#x=0\nx=1\nb=2\nx=9\n"},
        {"delete first", file, [](const char* f) { return QLIBCFileSetLine(f, "x=", nullptr, 0x2); }, 1,
         "a=1\n#x=0\nb=2\nx=2\n"},
        {"delete last", file, [](const char* f) { return QLIBCFileSetLine(f, "x=", nullptr, 0x3); }, 1,
         "a=1\n#x=0\nx=1\nb=2\n"},
        {"last line without newline", "a\nb", [](const char* f) { return QLIBCFileSetLine(f, "b", "c", 0); }, 1,
         "a\nc\n"},
        {"no match", file, [](const char* f) { return QLIBCFileSetLine(f, "zz", "z", 0); }, 0, file, ERR_NOT_FOUND},
        {"only a comment matches", file, [](const char* f) { return QLIBCFileSetLine(f, "x=0", "z", 0); }, 0, file,
         ERR_NOT_FOUND},
        {"missing file", "<missing>", [](const char* f) { return QLIBCFileSetLine(f, "x", "new", 0); }, 1, "new\n"},
        {"missing file, no text", "<missing>", [](const char* f) { return QLIBCFileSetLine(f, "x", nullptr, 0); },
         1, ""},
    });
}

// 0x200 places the line after and 0 before. With no pattern that means appending or making the new
// first line, and with a pattern it means after the last match (0x201) or before the first. A last
// line without a newline gets one before the addition. "#key" matches no line, and flags of -1 are
// refused.
TEST(AddLine, InsertionPoints) {
    const std::string seven = "1\n2\nkey 3\n4\n#key\n6\nkey 7\n8\n";
    RunEdits({
        {"append", "a\nb\n", [](const char* f) { return QLIBCFileAddLine(f, nullptr, "charset = utf-8", 0x200); }, 1,
         "a\nb\ncharset = utf-8\n"},
        {"first line", "a\nb\n", [](const char* f) { return QLIBCFileAddLine(f, nullptr, "charset = utf-8", 0); },
         1, "charset = utf-8\na\nb\n"},
        {"after the last match", seven, [](const char* f) { return QLIBCFileAddLine(f, "key", "new", 0x201); }, 1,
         "1\n2\nkey 3\n4\n#key\n6\nkey 7\nnew\n8\n"},
        {"before the first match", seven, [](const char* f) { return QLIBCFileAddLine(f, "key", "new", 0); }, 1,
         "1\n2\nnew\nkey 3\n4\n#key\n6\nkey 7\n8\n"},
        {"after the very last line", "a\nb\n", [](const char* f) { return QLIBCFileAddLine(f, "b", "new", 0x200); },
         1, "a\nb\nnew\n"},
        {"after a last line without newline", "a\nb",
         [](const char* f) { return QLIBCFileAddLine(f, "b", "new", 0x200); }, 1, "a\nb\nnew\n"},
        {"append after a last line without newline", "a",
         [](const char* f) { return QLIBCFileAddLine(f, nullptr, "new", 0x200); }, 1, "a\nnew\n"},
        {"first line of an empty file", "", [](const char* f) { return QLIBCFileAddLine(f, nullptr, "new", 0); }, 1,
         "new\n"},
        {"no match", seven, [](const char* f) { return QLIBCFileAddLine(f, "#key", "new", 0); }, 0, seven,
         ERR_NOT_FOUND},
        {"missing file", "<missing>", [](const char* f) { return QLIBCFileAddLine(f, "x", "new", 0); }, 1, "new\n"},
        {"bad flags", "a\n", [](const char* f) { return QLIBCFileAddLine(f, nullptr, "new", -1); }, -1, "a\n",
         ERR_BAD_PARAMETERS},
    });
}

// A file its caller may read but not write is not changed by adding a line,
// however the line would be placed: appended in place or inserted by a rewrite.
TEST(AddLine, AFileTheCallerCannotWriteIsLeftAlone) {
    // The directory and the file belong to 65534, and the file is made read-only. Because the user
    // owns the directory, a rewrite could replace the file by name, and the inode check catches
    // that.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    constexpr uid_t kUser = 65534;
    ScratchDir dir;
    ASSERT_EQ(chown(dir.path.c_str(), kUser, kUser), 0);
    const std::string path = dir.Write("f", "a\nb\n");
    ASSERT_EQ(chown(path.c_str(), kUser, kUser), 0);
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    const ino_t inode = dir.Inode("f");
    struct Case {
        const char* name;
        const char* pattern;
        int flags;
    };
    for (const Case& c : {Case{"append", nullptr, 0x200}, Case{"first line", nullptr, 0},
                          Case{"after a match", "a", 0x200}}) {
        SCOPED_TRACE(c.name);
        // The pipe carries the result and the recorded code back from the child, which ends with
        // _exit.
        int report[2] = {-1, -1};
        ASSERT_EQ(pipe(report), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            if (setresgid(kUser, kUser, kUser) != 0 || setresuid(kUser, kUser, kUser) != 0) _exit(100);
            QLIBCErrSet(0, nullptr, 0);
            const int result[2] = {QLIBCFileAddLine(path.c_str(), c.pattern, "new", c.flags), QLIBCErrGet()};
            _exit(write(report[1], result, sizeof result) == sizeof result ? 0 : 101);
        }
        // The parent closes its write end before reading, so a child that dies without writing
        // yields a short read rather than a hang.
        close(report[1]);
        int result[2] = {0, 0};
        const ssize_t got = read(report[0], result, sizeof result);
        close(report[0]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_EQ(got, static_cast<ssize_t>(sizeof result)) << "child status " << status;
        EXPECT_EQ(result[0], -1);
        EXPECT_EQ(result[1], ERR_OPEN);
        EXPECT_EQ(dir.Read("f"), "a\nb\n");
        EXPECT_EQ(dir.Inode("f"), inode);
        EXPECT_EQ(dir.Others("f"), 0);
    }
}

// Only lines that are exactly "x" go, including a final one without a newline; " x" and "x\r\n"
// stay. Replacing works left to right without overlap: "aaaa" takes 2 and "aaa" takes 1, making 3.
// Inserted text is not searched again, so "abab" becomes "abababab" after 2 replacements. Empty
// old text is refused.
TEST(RemoveLineAndReplaceSubStr, CountsAndBytes) {
    RunEdits({
        {"remove exact lines", "x\nxy\n x\nx\r\nx\nx",
         [](const char* f) { return QLIBCFileRemoveLine(f, "x"); }, 3, "xy\n x\nx\r\n"},
        {"remove none", "xy\n", [](const char* f) { return QLIBCFileRemoveLine(f, "x"); }, 0, "xy\n", ERR_NOT_FOUND},
        {"no overlap", "aaaa\naaa", [](const char* f) { return QLIBCFileReplaceSubStr(f, "aa", "a"); }, 3, "aa\naa"},
        {"no rescan", "abab\n", [](const char* f) { return QLIBCFileReplaceSubStr(f, "ab", "abab"); }, 2,
         "abababab\n"},
        {"to nothing", "a-b-c\n", [](const char* f) { return QLIBCFileReplaceSubStr(f, "-", ""); }, 2, "abc\n"},
        {"replace none", "abc\n", [](const char* f) { return QLIBCFileReplaceSubStr(f, "x", "y"); }, 0, "abc\n",
         ERR_NOT_FOUND},
        {"empty old text", "abc\n", [](const char* f) { return QLIBCFileReplaceSubStr(f, "", "y"); }, -1, "abc\n",
         ERR_BAD_PARAMETERS},
    });
}

// 2500 bytes come back as 1023, 1023 and 454 bytes, with the newline kept on the last piece,
// followed by "b\n" and "last", five entries in all. The list is reused for a missing file, which
// gives -1 with ERR_OPEN.
TEST(ReadLines, LongLinesComeInPieces) {
    ScratchDir dir;
    const std::string path = dir.Write("f", std::string(2500, 'x') + "\nb\nlast");
    SzList* list = QLIBCSzListAlloc(512);
    ASSERT_EQ(QLIBCFileReadLines(path.c_str(), &list), 0);
    ASSERT_EQ(list->count, 5u);
    EXPECT_EQ(strlen(QLIBCSzListGet(list, 0)), 1023u);
    EXPECT_EQ(strlen(QLIBCSzListGet(list, 1)), 1023u);
    EXPECT_EQ(std::string(QLIBCSzListGet(list, 2)), std::string(454, 'x') + "\n");
    EXPECT_STREQ(QLIBCSzListGet(list, 3), "b\n");
    EXPECT_STREQ(QLIBCSzListGet(list, 4), "last");
    EXPECT_EQ(QLIBCFileReadLines(dir.File("missing").c_str(), &list), -1);
    EXPECT_EQ(QLIBCErrGet(), ERR_OPEN);
    QLIBCSzListFree(list);
}

}  // namespace
