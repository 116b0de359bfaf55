// Sectioned files: which header a name matches, what a section holds, and the
// exact bytes after adding, replacing, renaming and dropping sections.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/sections.h"
#include "tests/bench/bench.h"
#include "tests/core/conf_fixture.h"

namespace {

using conftest::ScratchDir;

// A hash owned by the test.
struct Hash {
    // Kept public because the calls under test take its address as SzHash**; the destructor frees
    // whatever pointer h holds when the Hash goes out of scope.
    SzHash* h = QLIBCSzHashAlloc(1024);
    Hash(std::initializer_list<std::pair<const char*, const char*>> pairs = {}) {
        for (const auto& [k, v] : pairs) QLIBCSzHashSetValue(&h, k, v);
    }
    ~Hash() { QLIBCSzHashFree(h); }
    std::string Get(const char* key) const {
        const char* v = QLIBCSzHashGetValue(h, key);
        return v ? v : "<none>";
    }
    // The entry lines in the hash's own order, as a section writes them.
    std::string Lines(const char* format) const {
        SzList* keys = QLIBCSzListAlloc(1024);
        // n is the enumerated key count; walking the list by index keeps the hash's own order, so
        // expected text built here never assumes which key comes first.
        const int n = QLIBCSzHashEnumKey(h, &keys);
        std::string out;
        char line[256];
        for (int i = 0; i < n; ++i) {
            const char* k = QLIBCSzListGet(keys, i);
            snprintf(line, sizeof line, format, k, QLIBCSzHashGetValue(h, k));
            out += line;
        }
        QLIBCSzListFree(keys);
        return out;
    }
};

TEST(GetSection, WhichHeaderMatchesAndWhatBelongsToIt) {
    struct Case {
        std::string file;
        const char* section;
        int count;
        std::vector<std::pair<const char*, const char*>> entries;
    };
    const Case cases[] = {
        {"[a]\nx=1\n[b]\ny=2\n", "b", 1, {{"y", "2"}, {"x", "<none>"}}},
        {"[a]\nx=1\n[b]\ny=2\n", "c", 0, {}},
        {"[a] \t\r\nx=1\n", "a", 1, {{"x", "1"}}},
        {"[ a]\nx=1\n[A]\ny=2\n", "a", 0, {}},
        {"[a]x\nx=1\n", "a", 0, {}},
        {"[a]\n#x=1\n\nnoeq\n \"q\" = \"v w\" \n", "a", 2, {{"#x", "1"}, {"q", "v w"}}},
        {"[a]\nx=1\n[not a header\ny=2\n", "a", 1, {{"y", "<none>"}}},
        {"[a]\nx=1\nx=2\n[b]\n[a]\nz=3\n", "a", 1, {{"x", "2"}, {"z", "<none>"}}},
        {"x=0\n[]\nx=1\n", "", 1, {{"x", "1"}}},
        {"[a]\nx=1", "a", 1, {{"x", "1"}}},
    };
    ScratchDir dir;
    for (const Case& c : cases) {
        const std::string path = dir.Write("conf", c.file);
        Hash hash;
        // Clearing the error code first lets the zero-count check show that an absent or empty
        // section is not treated as an error.
        QLIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(QLIBCFileGetSection(path.c_str(), c.section, &hash.h), c.count) << c.file;
        for (const auto& [k, v] : c.entries) EXPECT_EQ(hash.Get(k), v) << c.file << " key " << k;
        if (c.count == 0) {
            EXPECT_EQ(QLIBCErrGet(), 0) << c.file;
        }
    }
}

TEST(GetSectionValue, ValueOrTheReasonWhyNot) {
    ScratchDir dir;
    const std::string path = dir.Write("conf", "[a]\nkey=\"0123456789\"\n[empty]\n");
    char buf[8];
    // The quotes are stripped and the 10 digits are cut to 7 plus the terminator to fit 8 bytes,
    // yet the call still returns 0.
    EXPECT_EQ(QLIBCFileGetSectionValue(path.c_str(), "a", "key", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "0123456");  // cut to fit
    struct Case { const char* section; const char* key; int size; int32_t code; };
    // A missing key gives ERR_NOT_FOUND, a missing section and a section with no entries both give
    // ERR_SECTION_NOT_FOUND, and a zero size or null key is a bad parameter.
    for (const Case c : {Case{"a", "nokey", 8, ERR_NOT_FOUND}, Case{"b", "key", 8, ERR_SECTION_NOT_FOUND},
                         Case{"empty", "key", 8, ERR_SECTION_NOT_FOUND}, Case{"a", "key", 0, ERR_BAD_PARAMETERS},
                         Case{"a", nullptr, 8, ERR_BAD_PARAMETERS}}) {
        EXPECT_EQ(QLIBCFileGetSectionValue(path.c_str(), c.section, c.key, buf, c.size), -1);
        EXPECT_EQ(QLIBCErrGet(), c.code) << c.section;
    }
}

TEST(EnumSection, NamesInFileOrder) {
    ScratchDir dir;
    // Headers start in the first column and the name runs to the last "]" on the line, white space
    // after it allowed: "[ b ] " gives " b ", "[e]=]" gives "e]=", while "[c" and the tab-indented
    // "[d]" are skipped.
    std::string path = dir.Write("conf", "x=1\n[a]\n[ b ] \n[]\n[c\n\t[d]\n[e]=]\n");
    SzList* list = QLIBCSzListAlloc(512);
    EXPECT_EQ(QLIBCFileEnumSection(path.c_str(), &list), 4);
    std::vector<std::string> names;
    for (int i = 0; i < static_cast<int>(list->count); ++i) names.push_back(QLIBCSzListGet(list, i));
    EXPECT_EQ(names, (std::vector<std::string>{"a", " b ", "", "e]="}));
    // A header line of 1,025 bytes with its newline makes the enumeration fail with -1.
    path = dir.Write("conf", "[" + std::string(1022, 'x') + "]\n");
    EXPECT_EQ(QLIBCFileEnumSection(path.c_str(), &list), -1);
    QLIBCSzListFree(list);
}

TEST(AddSection, AppendsInPlaceOrLeavesAnExistingOne) {
    struct Case { const char* name; std::string before, after; int result; };
    // A missing file is created with a newline before the header; a file lacking a final newline
    // gets one first; an existing "[new]", trailing spaces and all, returns 0 and leaves the file
    // and the error code as they were.
    const Case cases[] = {
        {"missing file", "", "\n[new]\nk=v\n", 1},
        {"no final newline", "a=1", "a=1\n[new]\nk=v\n", 1},
        {"final newline", "[old]\na=1\n", "[old]\na=1\n[new]\nk=v\n", 1},
        {"exists", "[old]\n[new]  \nx=1\n", "[old]\n[new]  \nx=1\n", 0},
    };
    ScratchDir dir;
    // With a null format each entry is written as "k=v" and a newline, as every expected text here
    // shows.
    const Hash hash{{"k", "v"}};
    for (const Case& c : cases) {
        std::filesystem::remove(dir.File("conf"));
        if (!c.before.empty()) dir.Write("conf", c.before);
        QLIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(QLIBCFileAddSection(dir.File("conf").c_str(), "new", hash.h, nullptr), c.result) << c.name;
        EXPECT_EQ(dir.Read("conf"), c.after) << c.name;
        EXPECT_EQ(QLIBCErrGet(), 0) << c.name;
    }
    // A bad format is refused before anything is written.
    dir.Write("conf", "a=1");
    // The colon format, also rejected by QLIBCFileCheckFormat below, is reported here as
    // ERR_BAD_PARAMETERS rather than ERR_LINE_FORMAT.
    EXPECT_EQ(QLIBCFileAddSection(dir.File("conf").c_str(), "new", hash.h, "%s:%s\n"), -1);
    EXPECT_EQ(QLIBCErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(dir.Read("conf"), "a=1");
}

TEST(ModifySection, ReplaceRenameAndDrop) {
    struct Case {
        const char* name;
        std::string before;
        const char* newName;
        bool write;
        std::string after;
        int result;
    };
    // A section runs from its header to the next line starting with "[", valid header or not.
    // Setting puts the new entries right below the header with "#" and ";" lines after them;
    // removing drops header and entries but keeps comments; "[s ]" is not "s".
    const Case cases[] = {
        {"entries where the header stood, comments after, blank lines gone",
         "top=1\n[s]\n#c1\nx=1\n\n;c2\ny=2\n\n[t]\nz=3\n", nullptr, true, "top=1\n[s]\nk=v\n#c1\n;c2\n[t]\nz=3\n", 1},
        {"rename", "[s]\nx=1\n[t]\n", "u", true, "[u]\nk=v\n[t]\n", 1},
        {"every section of the name", "[s]\na=1\n[t]\n[s]\nb=2\n", nullptr, true, "[s]\nk=v\n[t]\n[s]\nk=v\n", 1},
        {"ends at any line starting with [", "[s]\na=1\n[t\nb=2\n", nullptr, true, "[s]\nk=v\n[t\nb=2\n", 1},
        {"drop", "[s]\na=1\n#c\n[t]\nz=3\n", nullptr, false, "#c\n[t]\nz=3\n", 1},
        {"drop the last", "x=1\n[s]\na=1", nullptr, false, "x=1\n", 1},
        {"not found", "[s ]\na=1\n", nullptr, true, "[s ]\na=1\n", 0},
    };
    ScratchDir dir;
    const Hash hash{{"k", "v"}};
    for (const Case& c : cases) {
        const std::string path = dir.Write("conf", c.before);
        // The inode is taken before the call so a not-found case can show the file was neither
        // replaced nor recreated.
        const ino_t inode = dir.Inode("conf");
        QLIBCErrSet(0, nullptr, 0);
        const int r = c.write ? QLIBCFileSetSection(path.c_str(), "s", c.newName, hash.h, nullptr)
                              : QLIBCFileRemoveSection(path.c_str(), "s");
        EXPECT_EQ(r, c.result) << c.name;
        EXPECT_EQ(dir.Read("conf"), c.after) << c.name;
        if (c.result == 0) {
            EXPECT_EQ(QLIBCErrGet(), ERR_NOT_FOUND) << c.name;
            EXPECT_EQ(dir.Inode("conf"), inode) << c.name;
        }
        EXPECT_EQ(dir.Others("conf"), 0) << c.name;
    }
    // A null hash gives -1 while conf still exists.
    EXPECT_EQ(QLIBCFileSetSection(dir.File("conf").c_str(), "s", nullptr, nullptr, nullptr), -1);
    // Setting a section in a file that does not exist fails with -1 and ERR_OPEN.
    EXPECT_EQ(QLIBCFileSetSection(dir.File("missing").c_str(), "s", nullptr, hash.h, nullptr), -1);
    EXPECT_EQ(QLIBCErrGet(), ERR_OPEN);
}

TEST(SetSectionValue, RewritesTheWholeSectionInHashOrder) {
    ScratchDir dir;
    const std::string path = dir.Write("conf", "[g]\nx=0\n[s]\na=1\n# keep\nb=2\nc=3\n\n[t]\n");
    // Changing one key rewrites every entry of [s] in the given format and hash order, keeps the
    // comment below them and drops the blank line, while [g] stays byte for byte.
    ASSERT_EQ(QLIBCFileSetSectionValue(path.c_str(), "s", "b", "two", "\t%s=\"%s\"\n"), 0);
    const Hash expected{{"a", "1"}, {"b", "two"}, {"c", "3"}};
    EXPECT_EQ(dir.Read("conf"), "[g]\nx=0\n[s]\n" + expected.Lines("\t%s=\"%s\"\n") + "# keep\n[t]\n");
    // Written twice from the same contents: the same bytes.
    const std::string once = dir.Read("conf");
    ASSERT_EQ(QLIBCFileSetSectionValue(path.c_str(), "s", "b", "two", "\t%s=\"%s\"\n"), 0);
    EXPECT_EQ(dir.Read("conf"), once);
    // [t] has a header but no entries, and setting a key in it returns -1 rather than adding one.
    EXPECT_EQ(QLIBCFileSetSectionValue(path.c_str(), "t", "k", "v", "%s=%s\n"), -1);  // empty section
    // A null format is refused here even though QLIBCFileCheckFormat accepts null as valid.
    EXPECT_EQ(QLIBCFileSetSectionValue(path.c_str(), "s", "k", "v", nullptr), -1);
    EXPECT_EQ(QLIBCErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(dir.Read("conf"), once);
}

TEST(CheckFormat, KeyEqualsValueNewline) {
    struct Case { const char* format; int valid; };
    // Valid formats hold exactly two "%s", key first, an "=" between them and a newline at the
    // very end; "%%" is a literal percent, while any other conversion, a third "%s", a trailing
    // lone "%" or no final newline is invalid. Null counts as valid.
    const Case cases[] = {
        {nullptr, 1},         {"%s=%s\n", 1},     {"\t%s=\"%s\"\n", 1}, {"%s = %s\n", 1},
        {"%s:%s\n", 0},       {"%s=%s", 0},       {"=%s%s\n", 0},       {"%s=%d\n", 0},
        {"%s=%s%n\n", 0},     {"%s=%s %s\n", 0},  {"%s=100%%%s\n", 1},  {"%s=%s\n%", 0},
    };
    for (const Case& c : cases) {
        QLIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(QLIBCFileCheckFormat(c.format), c.valid) << (c.format ? c.format : "(null)");
        EXPECT_EQ(QLIBCErrGet(), c.valid ? 0 : ERR_LINE_FORMAT) << (c.format ? c.format : "(null)");
    }
}

}  // namespace

namespace {

TEST(ModifySection, EntriesWithLineBreaksAreRefusedAndTheFileKept) {
    ScratchDir dir;
    const std::string before = "[s]\nk=v\n";
    // The value holds a newline followed by a header, which written as an entry would start a new
    // section "[admin]" in the file.
    const Hash bad{{"k", "v\n[admin]"}};
    std::string path = dir.Write("conf", before);
    EXPECT_EQ(QLIBCFileSetSection(path.c_str(), "s", nullptr, bad.h, nullptr), -1);
    EXPECT_EQ(QLIBCErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(QLIBCFileAddSection(path.c_str(), "t", bad.h, nullptr), -1);
    const Hash good{{"k", "v"}};
    // A new name with a newline is refused the same way, even with well-formed entries.
    EXPECT_EQ(QLIBCFileSetSection(path.c_str(), "s", "u\n[x", good.h, nullptr), -1);
    EXPECT_EQ(dir.Read("conf"), before);
    EXPECT_EQ(dir.Others("conf"), 0);
    // Nothing is created for a section that cannot be written.
    EXPECT_EQ(QLIBCFileAddSection(dir.File("new").c_str(), "t", bad.h, nullptr), -1);
    EXPECT_FALSE(std::filesystem::exists(dir.File("new")));
}

}  // namespace

namespace {

// Argument checks name the failed condition in the system log.
TEST(SectionsLog, ArgumentChecksNameTheCondition) {
    BENCH_REQUIRE();
    bench::FakeAppliance appliance;
    appliance.WriteFile("/etc/conf", "[s]\nk=v\n");
    static char buf[8];
    struct Case {
        std::function<int()> call;
        const char* condition;
    };
    // Each condition is the exact text expected in the log line: the format check appears with
    // NULL, the others in the expanded "((void *)0)" form.
    const Case cases[] = {
        {[] { return QLIBCFileGetSectionValue(nullptr, "s", "k", buf, 8); }, "((void *)0) != szFile"},
        {[] { return QLIBCFileGetSectionValue("/etc/conf", nullptr, "k", buf, 8); }, "((void *)0) != szSection"},
        {[] { return QLIBCFileGetSectionValue("/etc/conf", "s", nullptr, buf, 8); }, "((void *)0) != szKey"},
        {[] { return QLIBCFileGetSectionValue("/etc/conf", "s", "k", nullptr, 8); }, "((void *)0) != szValue"},
        {[] { return QLIBCFileGetSectionValue("/etc/conf", "s", "k", buf, 0); }, "0 < cbValue"},
        {[] { return QLIBCFileSetSectionValue(nullptr, "s", "k", "v", "%s=%s\n"); }, "((void *)0) != szFile"},
        {[] { return QLIBCFileSetSectionValue("/etc/conf", nullptr, "k", "v", "%s=%s\n"); },
         "((void *)0) != szSection"},
        {[] { return QLIBCFileSetSectionValue("/etc/conf", "s", nullptr, "v", "%s=%s\n"); }, "((void *)0) != szKey"},
        {[] { return QLIBCFileSetSectionValue("/etc/conf", "s", "k", nullptr, "%s=%s\n"); },
         "((void *)0) != szValue"},
        {[] { return QLIBCFileSetSectionValue("/etc/conf", "s", "k", "v", nullptr); }, "NULL != szFormat"},
    };
    for (const Case& c : cases) {
        // Folds both checks into one value: 1 only when the call returned -1 and set
        // ERR_BAD_PARAMETERS.
        const auto o = appliance.Call([&] { return c.call() == -1 && QLIBCErrGet() == ERR_BAD_PARAMETERS; });
        EXPECT_EQ(o.value, 1) << c.condition;
        ASSERT_EQ(o.logs.size(), 1u) << o.LogText();
        EXPECT_EQ(o.logs[0].priority, LOG_ERR);
        const std::string& text = o.logs[0].text;
        // Expected ending of the single LOG_ERR line, built from the condition text with "=[0]"
        // and a newline after it.
        const std::string tail = std::string(" Invaild Argument (") + c.condition + ")=[0]\n";
        EXPECT_EQ(text.rfind("sections.cpp:", 0), 0u) << text;
        EXPECT_TRUE(text.ends_with(tail)) << text;
        EXPECT_EQ(text.find(' '), text.size() - tail.size()) << text;  // only the line number between
    }
    EXPECT_EQ(appliance.ReadFile("/etc/conf"), "[s]\nk=v\n");
}

}  // namespace
