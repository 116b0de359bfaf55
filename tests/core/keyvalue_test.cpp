// Key/value files: the line syntax as the reader sees it, what each change
// writes, and the counts and codes of the many-key functions.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <string>

#include "core/errors.h"
#include "core/keyvalue.h"
#include "core/szhash.h"
#include "core/szlist.h"
#include "tests/bench/bench.h"
#include "tests/core/conf_fixture.h"

namespace {

using conftest::ScratchDir;

// One row of the lookup table. The file bytes are written as they stand, and size is passed as the
// buffer length, with 0 meaning no buffer at all. The rows show that a found value returns its
// length plus the terminating byte: "v a" gives 4 and "0123456789" gives 11.
struct GetCase {
    std::string file;
    const char* key;
    int size;
    int result;
    const char* value;  // expected buffer contents; null: buffer untouched
    int32_t code = 0;   // recorded code when result <= 0
    int flags = 0;
};

// The rows mark the difference between a missing value and an empty one. "key=" and a bare "key"
// are misses that return 0 with ERR_NOT_FOUND, while a quoted empty value or blanks alone return 1
// and an empty string. Flag 1 looks at the last occurrence. A later empty occurrence then turns
// the result into a miss, yet the buffer still holds the earlier "1".
TEST(GetKeyValue, LineSyntax) {
    const GetCase cases[] = {
        {"key=\"v a\"\n", "key", 64, 4, "v a"},
        {"key=v a\n", "key", 64, 4, "v a"},
        {" \t key  =  \"v a\"  \r\n", "key", 64, 4, "v a"},
        {"\"key\"=v a\n", "key", 64, 4, "v a"},
        {"key=\n", "key", 64, 0, nullptr, ERR_NOT_FOUND},
        {"key\n", "key", 64, 0, nullptr, ERR_NOT_FOUND},
        {"key=\"\"\n", "key", 64, 1, ""},
        {"key=   \n", "key", 64, 1, ""},
        {"#key=v\n", "key", 64, 0, nullptr, ERR_NOT_FOUND},
        {";key=v\n", "key", 64, 0, nullptr, ERR_NOT_FOUND},
        {" #key=v\n", "#key", 64, 2, "v"},
        {"key=\"x\"y\"\n", "key", 64, 4, "x\"y"},
        {"key=\"\n", "key", 64, 2, "\""},
        {"key=a=b\n", "key", 64, 4, "a=b"},
        {"key=\v1\f\n", "key", 64, 4, "\v1\f"},
        {"Key=v\n", "key", 64, 0, nullptr, ERR_NOT_FOUND},
        {"keys=v\nmykey=w\n", "key", 64, 0, nullptr, ERR_NOT_FOUND},
        {"a=1\r\nkey=v\r\n", "key", 64, 2, "v"},
        {"key=1\nkey=2\n", "key", 64, 2, "1"},
        {"key=1\nkey=2\n", "key", 64, 2, "2", 0, 1},
        {"key=1\nkey=\n", "key", 64, 0, "1", ERR_NOT_FOUND, 1},  // a later miss wins
        {"a=1\na=\na=333\n", "a", 64, 0, "1", ERR_NOT_FOUND, 1},  // and nothing is copied after it
        {"a=1\nkey=last", "key", 64, 5, "last"},
        {"key=0123456789\n", "key", 11, 11, "0123456789"},
        {"key=0123456789\n", "key", 10, -1, nullptr, ERR_BUFFER_TOO_SMALL},
        {"key=0123456789\n", "key", 0, 11, nullptr},  // length only (absent buffer)
        {std::string("x\0key=1\nkey=v\0w\n", 16), "key", 64, 2, "v"},
        {"a=" + std::string(100000, 'x') + "\nkey=v\n", "key", 64, 2, "v"},
    };
    // A single scratch directory serves every row; each row overwrites "conf" before its call.
    ScratchDir dir;
    for (const GetCase& c : cases) {
        const std::string path = dir.Write("conf", c.file);
        // Filling with '@' lets an untouched buffer be told apart from one that was given an empty
        // string, which reads as buf[0] == '\0'.
        char buf[64];
        memset(buf, '@', sizeof buf);
        // The recorded code is cleared so that a later check sees only what this call recorded;
        // rows without a code expect it to stay 0.
        QLIBCErrSet(0, nullptr, 0);
        // A size of 0 passes a null buffer. The "0123456789" row then returns 11, the length a
        // buffer would need, rather than failing.
        const int r = QLIBCFileGetKeyValue(path.c_str(), c.key, c.size ? buf : nullptr, c.size, c.flags);
        // The trace is set after the call but still labels every expectation below it. Only the
        // first 40 bytes are shown, because one row's file is over 100000 bytes long.
        SCOPED_TRACE(testing::Message() << "file [" << c.file.substr(0, 40) << "] key " << c.key);
        EXPECT_EQ(r, c.result);
        // A row with no value and a positive result, the length-only row, leaves the buffer
        // unchecked.
        if (c.value != nullptr) {
            EXPECT_STREQ(buf, c.value);
        } else if (c.result <= 0) {
            EXPECT_EQ(buf[0], '@');
        }
        if (c.result <= 0) {
            EXPECT_EQ(QLIBCErrGet(), c.code);
        }
    }
}

// Each row is wrong in exactly one way: a null file, key or buffer, negative flags, a missing
// path, or a directory in place of a file. All of them must return -1 with the listed code.
TEST(GetKeyValue, BadArgumentsAndUnreadableFiles) {
    ScratchDir dir;
    const std::string path = dir.Write("conf", "k=v\n");
    char buf[8];
    struct Case { const char* file; const char* key; char* buf; int size; int flags; int32_t code; };
    const Case cases[] = {
        {nullptr, "k", buf, 8, 0, ERR_BAD_PARAMETERS},
        {path.c_str(), nullptr, buf, 8, 0, ERR_BAD_PARAMETERS},
        {path.c_str(), "k", nullptr, 8, 0, ERR_BAD_PARAMETERS},
        {path.c_str(), "k", buf, 8, -1, ERR_BAD_PARAMETERS},
        {"/nonexistent/conf", "k", buf, 8, 0, ERR_OPEN},
        {dir.path.c_str(), "k", buf, 8, 0, ERR_OPEN},
    };
    // The code is cleared on every row so that one row's failure cannot satisfy the next row's
    // check.
    for (const Case& c : cases) {
        QLIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(QLIBCFileGetKeyValue(c.file, c.key, c.buf, c.size, c.flags), -1);
        EXPECT_EQ(QLIBCErrGet(), c.code);
    }
}

// One rewrite row. format is passed as it stands; the rows with a null format produce
// "key=value\n".
struct SetCase {
    std::string before;
    const char* key;
    const char* value;
    const char* format;
    std::string after;
};

// The rows show that the first matching line is rewritten and later lines with the same key are
// dropped, as in the first row where k=2 and k=3 go. A missing key is appended, and a newline is
// added first to a last line that lacks one. Text up to and including the '=' is kept, and comment
// lines are left as they are.
TEST(SetKeyValue, WrittenBytes) {
    const SetCase cases[] = {
        {"a=1\nk=1\nb=2\nk=2\nk=3\n", "k", "9", nullptr, "a=1\nk=9\nb=2\n"},
        {"a=1", "k", "v", nullptr, "a=1\nk=v\n"},
        {"a=1\n", "k", "v", nullptr, "a=1\nk=v\n"},
        {"", "k", "v", nullptr, "k=v\n"},
        {"  \"k\" = old\n", "k", "new", nullptr, "  \"k\" =new\n"},
        {"k\n", "k", "v", "%s= %s\n", "k= v\n"},
        {"#k=1\n k=2\n", "k", "v", nullptr, "#k=1\n k=v\n"},
        {"k=1", "k", "two words", "%s=\"%s\"\n", "k=\"two words\"\n"},
        {std::string("x=1\r\n\0bin\n\n;c\nk=1\r\n", 19), "k", "2", nullptr, std::string("x=1\r\n\0bin\n\n;c\nk=2\n", 18)},
        {"kk=1\nk2=1\n", "k", "v", nullptr, "kk=1\nk2=1\nk=v\n"},
        // A format that puts its own blank after the key takes the place of
        // the line's blanks there: setting again gives the same line.
        {"k = 1\n", "k", "2", "%s = %s\n", "k = 2\n"},
        {" \"k\"\t = 1\n", "k", "2", "%s = %s\n", " \"k\" = 2\n"},
        {"k = 1\n", "k", "2", "%s= %s\n", "k = 2\n"},
    };
    ScratchDir dir;
    for (const SetCase& c : cases) {
        const std::string path = dir.Write("conf", c.before);
        // The second identical call must leave exactly the same bytes, so a setting can be
        // repeated without the line drifting.
        EXPECT_EQ(QLIBCFileSetKeyValue(path.c_str(), c.key, c.value, c.format), 1);
        EXPECT_EQ(dir.Read("conf"), c.after) << "before [" << c.before << "]";
        EXPECT_EQ(QLIBCFileSetKeyValue(path.c_str(), c.key, c.value, c.format), 1);
        EXPECT_EQ(dir.Read("conf"), c.after) << "set twice, before [" << c.before << "]";
        EXPECT_EQ(dir.Others("conf"), 0);
    }
}

// A missing file is created, and a directory fails with ERR_OPEN and gains no entry. A link that
// points nowhere gets its target written while the link itself stays a link. A null value is
// refused.
TEST(SetKeyValue, MissingFilesDirectoriesAndLinks) {
    ScratchDir dir;
    EXPECT_EQ(QLIBCFileSetKeyValue(dir.File("new").c_str(), "k", "v", nullptr), 1);
    EXPECT_EQ(dir.Read("new"), "k=v\n");
    std::filesystem::create_directory(dir.File("sub"));
    QLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(QLIBCFileSetKeyValue(dir.File("sub").c_str(), "k", "v", nullptr), -1);
    EXPECT_EQ(QLIBCErrGet(), ERR_OPEN);
    EXPECT_TRUE(std::filesystem::is_empty(dir.File("sub")));
    symlink("target", dir.File("link").c_str());
    EXPECT_EQ(QLIBCFileSetKeyValue(dir.File("link").c_str(), "k", "v", nullptr), 1);
    EXPECT_EQ(dir.Read("target"), "k=v\n");
    EXPECT_TRUE(std::filesystem::is_symlink(dir.File("link")));
    EXPECT_EQ(QLIBCFileSetKeyValue(dir.File("new").c_str(), "k", nullptr, nullptr), -1);
}

// Three lines go: "k=1", the quoted key with no value, and "k=4", which has no newline. "#k=3"
// stays. The second call finds nothing, returns 0 with ERR_NOT_FOUND and keeps the same inode, so
// an unmatched file is not rewritten.
TEST(RemoveKey, CountsAndLeavesUnmatchedFilesAlone) {
    ScratchDir dir;
    const std::string path = dir.Write("conf", "k=1\na=2\n \"k\" \n#k=3\nk=4");
    EXPECT_EQ(QLIBCFileRemoveKey(path.c_str(), "k"), 3);
    EXPECT_EQ(dir.Read("conf"), "a=2\n#k=3\n");
    const ino_t inode = dir.Inode("conf");
    QLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(QLIBCFileRemoveKey(path.c_str(), "k"), 0);
    EXPECT_EQ(QLIBCErrGet(), ERR_NOT_FOUND);
    EXPECT_EQ(dir.Inode("conf"), inode);
    EXPECT_EQ(dir.Others("conf"), 0);
    EXPECT_EQ(QLIBCFileRemoveKey(dir.File("missing").c_str(), "k"), -1);
}

// The third argument is compared with the stored value, and "Yes" matches "yes". A missing key or
// an empty value gives the default 7. The 600-byte value gives 0, and so does an unreadable file;
// neither gives the default.
TEST(CheckKeyValue, MatchDifferAndDefault) {
    ScratchDir dir;
    const std::string path = dir.Write("conf", "on=\"Yes\"\noff=no\nempty=\nlong=" + std::string(600, 'y') + "\n");
    struct Case { const char* file; const char* key; int result; };
    const Case cases[] = {
        {path.c_str(), "on", 1}, {path.c_str(), "off", 0}, {path.c_str(), "missing", 7},
        {path.c_str(), "empty", 7}, {path.c_str(), "long", 0}, {"/nonexistent", "on", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(QLIBCFileCheckKeyValue(c.file, c.key, "yes", 7), c.result) << c.key;
}

// Deleters, so that unique_ptr releases hashes and lists through the library's own free calls.
struct HashFree {
    void operator()(SzHash* h) const { QLIBCSzHashFree(h); }
};
struct ListFree {
    void operator()(SzList* l) const { QLIBCSzListFree(l); }
};

// Renders a hash as sorted "key=value;" entries, so that comparisons do not depend on the hash's
// own order. An empty hash renders as "".
std::string Dump(const SzHash* hash) {
    SzList* keys = QLIBCSzListAlloc(1024);
    // The list is passed by address because the enumeration may replace it. n keys are then read
    // back from it.
    const int n = QLIBCSzHashEnumKey(hash, &keys);
    std::vector<std::string> pairs;
    for (int i = 0; i < n; ++i) {
        const char* k = QLIBCSzListGet(keys, i);
        pairs.push_back(std::string(k) + "=" + QLIBCSzHashGetValue(hash, k));
    }
    QLIBCSzListFree(keys);
    std::sort(pairs.begin(), pairs.end());
    std::string out;
    for (const auto& p : pairs) out += p + ";";
    return out;
}

TEST(GetKeys, AllPairsOrOnlyTheWantedOnes) {
    ScratchDir dir;
    const std::string path = dir.Write("conf", "a = \"1\"\nb:2\n#c=3\na=4\nnosep\n=5\n d e = 6\n");
    // The pointer is taken out of the unique_ptr because the call takes SzHash** and may swap in
    // another hash. Resetting it afterwards hands whatever pointer results back to the deleter.
    std::unique_ptr<SzHash, HashFree> all(QLIBCSzHashAlloc(512));
    SzHash* h = all.release();
    // With separators "=:" the line "b:2" counts, while the comment, "nosep" and "=5" are skipped.
    // The count is 3: a, b and "d e", with a's later value 4 replacing 1. Quotes are stripped, and
    // the inner blank of "d e" is kept.
    EXPECT_EQ(QLIBCFileGetKeys(path.c_str(), nullptr, &h, "=:"), 3);
    all.reset(h);
    EXPECT_EQ(Dump(all.get()), "a=4;b=2;d e=6;");

    std::unique_ptr<SzList, ListFree> wanted(QLIBCSzListAlloc(512));
    SzList* w = wanted.release();
    QLIBCSzListPush(&w, "a");
    QLIBCSzListPush(&w, "zz");
    wanted.reset(w);
    std::unique_ptr<SzHash, HashFree> some(QLIBCSzHashAlloc(512));
    h = some.release();
    // With a wanted list of a and zz, only a is collected, and it keeps its first value 1, unlike
    // the full read above. zz is not in the file, so the count is 1.
    EXPECT_EQ(QLIBCFileGetKeys(path.c_str(), wanted.get(), &h, "="), 1);
    some.reset(h);
    EXPECT_EQ(Dump(some.get()), "a=1;");
    // Index 0 shows "a" still sits first in the caller's list after the call.
    EXPECT_EQ(QLIBCSzListFind(wanted.get(), "a"), 0);  // the caller's list is left alone
}

// The rows show the count as lines replaced plus lines removed plus lines appended. A key found in
// the file is taken out of its hash, while keys that are appended, and removals that matched
// nothing (zz), stay behind. In the first row a is replaced, c dropped and e appended, giving 3.
TEST(SetKeys, ReplacesDropsAppendsAndConsumesTheHashes) {
    struct Case {
        std::string before;
        std::string after;
        int count;
        std::string setLeft, removeLeft;
    };
    const Case cases[] = {
        {"# head\na=1\n  b = 2\nc=3\n\"d=4\"\n;a=0\n", "# head\na=10\n  b = 2\n\"d=4\"\n;a=0\ne=5\n", 3, "e=5;", "zz=;"},
        {"a=1", "a=10\ne=5\n", 2, "e=5;", "c=;zz=;"},
        {"x=1", "x=1\na=10\ne=5\n", 2, "a=10;e=5;", "c=;zz=;"},
        {"", "a=10\ne=5\n", 2, "a=10;e=5;", "c=;zz=;"},
    };
    ScratchDir dir;
    for (const Case& c : cases) {
        const std::string path = dir.Write("conf", c.before);
        SzHash* set = QLIBCSzHashAlloc(512);
        SzHash* remove = QLIBCSzHashAlloc(512);
        QLIBCSzHashSetValue(&set, "a", "10");
        QLIBCSzHashSetValue(&set, "e", "5");
        QLIBCSzHashSetValue(&remove, "c", "");
        QLIBCSzHashSetValue(&remove, "zz", "");
        EXPECT_EQ(QLIBCFileSetKeys(path.c_str(), set, remove, nullptr), c.count) << c.before;
        const std::string after = dir.Read("conf");
        // New keys come in hash order; compare with a's and e's lines in either order.
        if (after != c.after) {
            std::string swapped = c.after;
            const auto at = swapped.find("a=10\ne=5\n");
            if (at != std::string::npos) swapped.replace(at, 9, "e=5\na=10\n");
            EXPECT_EQ(after, swapped) << c.before;
        }
        EXPECT_EQ(Dump(set), c.setLeft) << c.before;
        EXPECT_EQ(Dump(remove), c.removeLeft) << c.before;
        QLIBCSzHashFree(set);
        QLIBCSzHashFree(remove);
    }
}

// A file made from nothing gets mode 0644 and the given quoted format.
TEST(SetKeys, NewFileGetsMode0644) {
    ScratchDir dir;
    SzHash* set = QLIBCSzHashAlloc(512);
    QLIBCSzHashSetValue(&set, "k", "v");
    EXPECT_EQ(QLIBCFileSetKeys(dir.File("new").c_str(), set, nullptr, "%s=\"%s\"\n"), 1);
    QLIBCSzHashFree(set);
    EXPECT_EQ(dir.Read("new"), "k=\"v\"\n");
    struct stat st;
    stat(dir.File("new").c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// A file made from nothing, at its own name or where a dangling link points,
// gets 0644 whatever the umask, and the caller's real user and group.
TEST(SetKeys, NewFileThroughALinkGetsTheSameModeAndOwner) {
    // 65534 is used only as an id other than root's. Without root the real ids cannot be changed,
    // so the test is skipped.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to take another real user";
    constexpr uid_t kUser = 65534;
    constexpr gid_t kGroup = 65534;
    ScratchDir dir;
    ASSERT_EQ(symlink("target", dir.File("link").c_str()), 0);
    for (const char* name : {"plain", "link"}) {
        SCOPED_TRACE(name);
        const std::string path = dir.File(name);
        // The child sets umask 077, which would strip the group and other bits, so 0644 shows the
        // mode does not come from the umask. Only the real ids change; the effective ids stay 0,
        // so the expected owner is the real user and group.
        const pid_t pid = fork();
        if (pid == 0) {
            umask(077);
            if (setresgid(kGroup, 0, 0) != 0 || setresuid(kUser, 0, 0) != 0) _exit(100);
            SzHash* set = QLIBCSzHashAlloc(512);
            QLIBCSzHashSetValue(&set, "k", "v");
            const int r = QLIBCFileSetKeys(path.c_str(), set, nullptr, nullptr);
            QLIBCSzHashFree(set);
            // _exit ends the child without running the test framework's exit handlers. Status 100
            // means the ids could not be set, 1 means the call failed.
            _exit(r == 1 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0);
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_EQ(st.st_uid, kUser);
        EXPECT_EQ(st.st_gid, kGroup);
        // For "link", the read goes through the link to the file created at its target.
        EXPECT_EQ(dir.Read(name), "k=v\n");
    }
    EXPECT_TRUE(std::filesystem::is_symlink(dir.File("link")));
}

// Only "a" and "c" are non-comment pairs with '='; "noeq" and "=4" are skipped, and c's quotes are
// stripped. The same hash is then reused for a missing file, which gives -1.
TEST(GetPair, NonCommentPairs) {
    ScratchDir dir;
    const std::string path = dir.Write("conf", "a = 1\n#b=2\nnoeq\n c=\"3\"\n=4\n");
    SzHash* h = QLIBCSzHashAlloc(512);
    EXPECT_EQ(QLIBCFileGetPair(path.c_str(), &h), 2);
    EXPECT_EQ(Dump(h), "a=1;c=3;");
    EXPECT_EQ(QLIBCFileGetPair("/nonexistent", &h), -1);
    QLIBCSzHashFree(h);
}

}  // namespace

namespace {

// Each row is refused with ERR_BAD_PARAMETERS and the file keeps its bytes. The refused inputs are
// a value holding a newline, a key holding '=' or a newline, an empty key, and formats with an
// extra conversion or a %n.
TEST(SetKeyValue, PairsThatWouldNotReadBackAreRefusedAndTheFileKept) {
    ScratchDir dir;
    const std::string before = "a=1\n\nb=2\n\n";
    struct Case { const char* key; const char* value; const char* format; };
    const Case cases[] = {
        {"a", "x\nadmin=yes", nullptr},  // would add a line of its own
        {"a=b", "1", nullptr},           // could never be found again
        {"a\n", "1", nullptr},
        {"", "1", nullptr},              // the key of every blank line
        {"a", "1", "%s=%s %s\n"},        // reads an argument that is not there
        {"a", "1", "%n%s=%s\n"},
    };
    for (const Case& c : cases) {
        // The file is rewritten on each row, so a row that wrongly changed it cannot hide the next
        // row's result.
        const std::string path = dir.Write("conf", before);
        QLIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(QLIBCFileSetKeyValue(path.c_str(), c.key, c.value, c.format), -1) << c.key << " " << c.value;
        EXPECT_EQ(QLIBCErrGet(), ERR_BAD_PARAMETERS);
        EXPECT_EQ(dir.Read("conf"), before);
    }
    EXPECT_EQ(QLIBCFileRemoveKey(dir.File("conf").c_str(), ""), -1);
    EXPECT_EQ(dir.Read("conf"), before);

    // The many-key setter refuses the same newline-carrying value and leaves the file as it was.
    SzHash* set = QLIBCSzHashAlloc(512);
    QLIBCSzHashSetValue(&set, "b", "x\ny=1");
    EXPECT_EQ(QLIBCFileSetKeys(dir.File("conf").c_str(), set, nullptr, nullptr), -1);
    EXPECT_EQ(dir.Read("conf"), before);
    EXPECT_EQ(dir.Others("conf"), 0);

    // Made through a link that points nowhere: a refusal leaves nothing there.
    symlink("target", dir.File("link").c_str());
    EXPECT_EQ(QLIBCFileSetKeys(dir.File("link").c_str(), set, nullptr, nullptr), -1);
    QLIBCSzHashFree(set);
    EXPECT_FALSE(std::filesystem::exists(dir.File("target")));
    EXPECT_TRUE(std::filesystem::is_symlink(dir.File("link")));
}

}  // namespace

namespace {

// A message with every line number after a ":" written as N.
std::string WithLinesAsN(const std::string& text) {
    // After each ':' followed by digits, it writes 'N' and skips the digit run. "keyvalue.cpp:123
    // x" becomes "keyvalue.cpp:N x", while "0x0100" is left alone because no ':' precedes it.
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        out += text[i];
        if (text[i] == ':' && i + 1 < text.size() && isdigit(static_cast<unsigned char>(text[i + 1]))) {
            out += 'N';
            while (i + 1 < text.size() && isdigit(static_cast<unsigned char>(text[i + 1]))) ++i;
        }
    }
    return out;
}

// The messages of the key/value functions, byte for byte but for line numbers.
TEST(KeyValueLog, FailuresReachTheSystemLog) {
    BENCH_REQUIRE();
    bench::FakeAppliance appliance;
    // The 600-byte "long" value is what makes the check log a debug message.
    appliance.WriteFile("/etc/conf", "a=1\nb=2\nlong=" + std::string(600, 'x') + "\n");
    struct Case {
        std::function<int()> call;
        int priority;
        const char* message;  // line numbers as N
    };
    // Each row pairs a call with the priority and the exact text, line numbers aside, that it must
    // log. The second message carries a newline and the format string inside it.
    const Case cases[] = {
        {[] { return QLIBCFileCheckKeyValue("/etc/conf", "long", "yes", 7); }, LOG_DEBUG,
         "keyvalue.cpp:N QLIBCFileGetKeyValue(long) failed [0x0100 keyvalue.cpp:N]"},
        {[] {
             SzHash* set = QLIBCSzHashAlloc(512);
             QLIBCSzHashSetValue(&set, "b", "x\ny=1");
             const int r = QLIBCFileSetKeys("/etc/conf", set, nullptr, "%s=\"%s\"\n");
             QLIBCSzHashFree(set);
             return r;
         },
         LOG_ERR, "keyvalue.cpp:N QLIBILineKeyMoveHash2File() failed! szBuf=b=2\n, szFormat=%s=\"%s\"\n"},
    };
    for (const Case& c : cases) {
        const auto o = appliance.Call(c.call);
        // The check returns 0 and the refused set returns -1, so both stay at or below 0.
        EXPECT_LE(o.value, 0);
        bool found = false;
        // Any one log line with the right priority and normalised text is enough.
        for (const bench::LogLine& l : o.logs) found |= l.priority == c.priority && WithLinesAsN(l.text) == c.message;
        EXPECT_TRUE(found) << c.message << "\n" << o.LogText();
    }
}

}  // namespace
