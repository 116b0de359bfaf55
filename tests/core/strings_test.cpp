// String helpers and the Unicode helpers: trimming and splitting as every
// configuration file is read, joining, replacing, colon encoding, escaping,
// formatting, growing buffers, upper-casing, comparison and counting.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/strings.h"
#include "tests/bench/bench.h"

namespace {

using Strings = std::vector<std::string>;

// Owns one SzList per test; copying is deleted so the list is freed exactly once, and calls under
// test take &p.
struct List {
    List() : p(QLIBCSzListAlloc(512)) {}
    ~List() { QLIBCSzListFree(p); }
    List(const List&) = delete;
    List& operator=(const List&) = delete;
    Strings Contents() const {
        Strings out;
        for (uint32_t i = 0; i < p->count; ++i) out.emplace_back(QLIBCSzListGet(p, static_cast<int>(i)));
        return out;
    }
    SzList* p;
};

TEST(StrTrimSpace, TrimsWhiteSpaceThenOnePairOfQuotes) {
    struct Case {
        const char* in;
        const char* out;
    };
    // White space comes off both ends first; then one quote pair is stripped only when the text
    // both starts and ends with a quote, so "\"\"a\"\"" keeps its inner pair and a lone or
    // unmatched quote stays.
    const Case cases[] = {
        {" \"ab\"\n", "ab"},
        {" \t\r\n", ""},
        {"", ""},
        {"\"ab", "\"ab"},
        {"ab\"", "ab\""},
        {"\"\"", ""},
        {"\"", "\""},
        {"\"\"a\"\"", "\"a\""},
        {"  \" a b \"  ", " a b "},
        {"\va\f", "\va\f"},  // only space, tab, CR and LF are white space
        {"x = y", "x = y"},
    };
    for (const Case& c : cases) {
        std::string inPlace = c.in;
        // A null output trims in place, and the return is the length of the trimmed text.
        EXPECT_EQ(QLIBCStrTrimSpace(inPlace.data(), nullptr), static_cast<int>(strlen(c.out))) << c.in;
        EXPECT_STREQ(inPlace.c_str(), c.out);

        std::string text = c.in;
        // Filled with 'X' so a missing terminator would show in the comparison.
        std::vector<char> out(text.size() + 1, 'X');
        EXPECT_EQ(QLIBCStrTrimSpace(text.data(), out.data()), static_cast<int>(strlen(c.out)));
        EXPECT_STREQ(out.data(), c.out);
        EXPECT_EQ(text, c.in);  // the source is left alone
    }
}

TEST(StrTrimSpace, RefusesAnOutputInsideTheText) {
    char text[] = "  abc  ";
    QLIBCErrSet(0, nullptr, 0);
    // An output that starts inside the text, or at its terminator, is refused with
    // ERR_BAD_PARAMETERS and the text left as it was.
    EXPECT_EQ(QLIBCStrTrimSpace(text + 1, text + 3), -1);
    EXPECT_EQ(QLIBCStrTrimSpace(text, text + 7), -1);  // its terminator
    EXPECT_EQ(QLIBCErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_STREQ(text, "  abc  ");
    EXPECT_EQ(QLIBCStrTrimSpace(nullptr, text), -1);
    // An output before the text may overlap it.
    EXPECT_EQ(QLIBCStrTrimSpace(text + 1, text), 3);
    EXPECT_STREQ(text, "abc");
}

TEST(StrSplit, TokensSkipEmptyPiecesSepKeepsThem) {
    struct Case {
        const char* text;
        const char* delims;
        Strings tokens;
        Strings pieces;
    };
    // StrTok drops empty pieces while StrSep keeps them: ",,a,,b," gives two tokens but six
    // pieces, one per gap between delimiters. An empty text gives no tokens but one empty piece,
    // and an empty delimiter set leaves the whole text as one piece.
    const Case cases[] = {
        {",,a,,b,", ",", {"a", "b"}, {"", "", "a", "", "b", ""}},
        {"", ",", {}, {""}},
        {"a b\tc", " \t", {"a", "b", "c"}, {"a", "b", "c"}},
        {"a,b", "", {"a,b"}, {"a,b"}},
        {"x:y;;z", ";:", {"x", "y", "z"}, {"x", "y", "", "z"}},
    };
    for (const Case& c : cases) {
        List tokens;
        EXPECT_EQ(QLIBCStrTok(c.text, c.delims, &tokens.p), static_cast<int>(c.tokens.size())) << c.text;
        EXPECT_EQ(tokens.Contents(), c.tokens) << c.text;
        List pieces;
        EXPECT_EQ(QLIBCStrSep(c.text, c.delims, &pieces.p), static_cast<int>(c.pieces.size())) << c.text;
        EXPECT_EQ(pieces.Contents(), c.pieces) << c.text;
    }

    List l;
    SzList* none = nullptr;
    EXPECT_EQ(QLIBCStrTok(nullptr, ",", &l.p), -1);
    EXPECT_EQ(QLIBCStrTok("a", nullptr, &l.p), -1);
    // StrSep refuses a null list as well as a null pointer to one.
    EXPECT_EQ(QLIBCStrSep("a", ",", &none), -1);
    EXPECT_EQ(QLIBCStrSep("a", ",", nullptr), -1);
}

TEST(StrSplit, TokNextWalksAWritableText) {
    // TokNext skips empty pieces between delimiters and sets pos to null after the last token;
    // later calls and a null cursor return null.
    char text[] = ";a;;bc;";
    char* pos = text;
    EXPECT_STREQ(QLIBCStrTokNext(&pos, ";"), "a");
    EXPECT_STREQ(QLIBCStrTokNext(&pos, ";"), "bc");
    EXPECT_EQ(QLIBCStrTokNext(&pos, ";"), nullptr);
    EXPECT_EQ(pos, nullptr);
    EXPECT_EQ(QLIBCStrTokNext(&pos, ";"), nullptr);
    EXPECT_EQ(QLIBCStrTokNext(nullptr, ";"), nullptr);
}

TEST(StrSepPair, SplitsAtTheFirstEqualsSign) {
    struct Case {
        const char* line;
        const char* key;
        const char* value;
    };
    // Only the first "=" splits; both sides lose surrounding white space and one quote pair, and
    // the value may end up empty.
    const Case cases[] = {
        {"key = \"two words\"\n", "key", "two words"},
        {"a=b=c", "a", "b=c"},
        {"  spaced key\t=  ", "spaced key", ""},
        {"\"quoted\"=\"\"", "quoted", ""},
        {"k=\" kept inside \"", "k", " kept inside "},
    };
    for (const Case& c : cases) {
        List l;
        ASSERT_EQ(QLIBCStrSepPair(c.line, &l.p), 0) << c.line;
        EXPECT_EQ(l.Contents(), (Strings{c.key, c.value})) << c.line;
    }
    // A key that is empty after trimming and unquoting is refused just like a line with no "=";
    // the list stays empty on failure.
    for (const char* bad : {"no equals sign", "= value", "  =v", "\"\"=v"}) {
        List l;
        QLIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(QLIBCStrSepPair(bad, &l.p), -1) << bad;
        EXPECT_EQ(QLIBCErrGet(), ERR_BAD_PARAMETERS) << bad;
        EXPECT_EQ(l.p->count, 0u) << bad;
    }
}

TEST(StrJoin, SkipsAbsentValuesAndGrowsTheBuffer) {
    const char* values[] = {"a", nullptr, "b"};
    char* buf = nullptr;
    int size = 0;
    // The null value is skipped, and buf starts as null, so the call allocates it.
    ASSERT_EQ(QLIBStrJoin(values, 3, ",", &buf, &size), 0);
    EXPECT_STREQ(buf, "a,b");
    EXPECT_EQ(size, 5);  // both values with a separator, plus one

    const char* longer[] = {"alpha", "beta", "gamma"};
    // The size counts each value's length, one separator per value and one more: 5+4+5 letters,
    // three 3-byte separators and one give 24.
    ASSERT_EQ(QLIBStrJoin(longer, 3, " - ", &buf, &size), 0);
    EXPECT_STREQ(buf, "alpha - beta - gamma");
    EXPECT_EQ(size, 24);
    ASSERT_EQ(QLIBStrJoin(values, 3, "", &buf, &size), 0);
    EXPECT_STREQ(buf, "ab");
    EXPECT_EQ(size, 24);  // a large enough buffer keeps its size
    // Values that are text inside the buffer itself, kept and grown.
    const char* own[] = {buf, "c", buf + 1};
    // "ab+c+b" needs 8 bytes, within 24, so the values are read from the same buffer that receives
    // the result.
    ASSERT_EQ(QLIBStrJoin(own, 3, "+", &buf, &size), 0);
    EXPECT_STREQ(buf, "ab+c+b");
    const std::string big(100, 'x');
    // buf is passed as a value while the result, 100+6 letters, two separators and one, needs 109
    // bytes and so must grow.
    const char* outgrow[] = {big.c_str(), buf};
    ASSERT_EQ(QLIBStrJoin(outgrow, 2, ":", &buf, &size), 0);
    EXPECT_EQ(std::string(buf), big + ":ab+c+b");
    EXPECT_EQ(size, 109);
    free(buf);

    const char* nothing[] = {nullptr, ""};
    char* none = nullptr;
    int noSize = 0;
    QLIBCErrSet(0, nullptr, 0);
    // Values that are all null or empty leave nothing to join and are refused.
    EXPECT_EQ(QLIBStrJoin(nothing, 2, "", &none, &noSize), -1);
    EXPECT_EQ(QLIBCErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(QLIBStrJoin(values, 0, ",", &none, &noSize), -1);
    EXPECT_EQ(QLIBStrJoin(values, 3, nullptr, &none, &noSize), -1);
    char stack[8];
    char* given = stack;
    noSize = 0;
    // A caller buffer with a size of 0 is refused.
    EXPECT_EQ(QLIBStrJoin(values, 3, ",", &given, &noSize), -1);
    // none was never set by the failed calls.
    EXPECT_EQ(none, nullptr);
}

TEST(StrJoin, BadArgumentsAreLogged) {
    BENCH_REQUIRE();
    bench::FakeAppliance appliance;
    const auto o = appliance.Call([] {
        const char* nothing[] = {nullptr};
        char* buf = nullptr;
        int size = 0;
        const char* volatile noFormat = nullptr;
        // Four failing calls, each counting -1, give -4; each must log one LOG_ERR line in this
        // order.
        return QLIBStrJoin(nothing, 0, ",", &buf, &size) + QLIBStrJoin(nothing, 1, ",", &buf, &size) +
               (QLIBCStrGet(noFormat, 1) == nullptr ? -1 : 0) +
               (QLIBCStrSet(nullptr, nullptr, nullptr, noFormat, 1) == nullptr ? -1 : 0);
    });
    ASSERT_TRUE(o.exited) << o.err;
    EXPECT_EQ(o.value, -4);
    ASSERT_EQ(o.logs.size(), 4u) << o.LogText();
    const char* endings[] = {" Bad parameters!!", " The input array is empty!!",
                             " Invaild Argument (((void *)0) != format)=[0]",
                             " Invaild Argument (((void *)0) != format)=[0]"};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(o.logs[i].priority, LOG_ERR);
        EXPECT_TRUE(o.logs[i].text.starts_with("strings.cpp:")) << o.logs[i].text;
        EXPECT_NE(o.logs[i].text.find(endings[i]), std::string::npos) << o.logs[i].text;
    }
}

TEST(StrReplace, ReplacesTheFirstOccurrenceWithinTheSize) {
    struct Case {
        const char* text;
        const char* old;
        const char* repl;
        int size;
        int result;
        const char* out;
    };
    // The size covers the whole result and its terminator, whether or not old is found: text
    // length minus old length plus new length plus one, so "a-b-c" with "x" to "yy" needs 5-1+2+1
    // = 7 though "x" is absent, and "bbb" needs 8.
    const Case cases[] = {
        {"a-b-c", "-", "+", 6, 1, "a+b-c"},
        {"a-b-c", "-", "", 5, 1, "ab-c"},
        {"a-b-c", "b", "bbb", 8, 1, "a-bbb-c"},
        {"a-b-c", "b", "bbb", 7, -1, nullptr},  // one byte short
        {"a-b-c", "x", "yy", 6, -1, nullptr},   // short even when absent
        {"a-b-c", "x", "yy", 7, 0, nullptr},
        {"abc", "abc", "", 1, 1, ""},
    };
    for (const Case& c : cases) {
        std::vector<char> out(64, 'X');
        std::string text = c.text;
        QLIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(QLIBCStrReplace(text.data(), c.old, c.repl, out.data(), c.size), c.result) << c.text << c.old;
        if (c.result == -1) { EXPECT_EQ(QLIBCErrGet(), ERR_BUFFER_TOO_SMALL); }
        if (c.out != nullptr) { EXPECT_STREQ(out.data(), c.out); }

        // The in-place run uses a buffer at least as large as both size and the text, with eight
        // guard bytes after it.
        const size_t end = std::max(static_cast<size_t>(c.size), strlen(c.text) + 1);
        std::vector<char> inPlace(end + 8, 'X');
        memcpy(inPlace.data(), c.text, strlen(c.text) + 1);
        EXPECT_EQ(QLIBCStrReplace(inPlace.data(), c.old, c.repl, nullptr, c.size), c.result);
        // When nothing is replaced or the size is too small the text is left as it was.
        EXPECT_STREQ(inPlace.data(), c.out != nullptr ? c.out : c.text);
        EXPECT_EQ(inPlace[end], 'X');  // nothing written past the buffer
    }
    EXPECT_EQ(QLIBCStrReplace(nullptr, "a", "b", nullptr, 10), -1);
}

TEST(StrColon, EncodesAndDecodesWithinTheSize) {
    struct Case {
        const char* plain;
        const char* encoded;
    };
    // ":" becomes ";," and ";" becomes ";;", so the encoded form is never shorter; its length plus
    // one fits exactly, one byte less fails.
    for (const Case& c : {Case{"a:b;c", "a;,b;;c"}, Case{"", ""}, Case{"::;;", ";,;,;;;;"}}) {
        const int n = static_cast<int>(strlen(c.encoded));
        std::vector<char> out(static_cast<size_t>(n) + 2, 'X');
        EXPECT_EQ(QLIBCStrEncodeColon(c.plain, out.data(), n + 1), n);
        EXPECT_STREQ(out.data(), c.encoded);
        EXPECT_EQ(out[static_cast<size_t>(n) + 1], 'X');
        if (n > 0) { EXPECT_EQ(QLIBCStrEncodeColon(c.plain, out.data(), n), -1); }

        std::vector<char> back(static_cast<size_t>(n) + 1, 'X');
        EXPECT_EQ(QLIBCStrDecodeColon(c.encoded, back.data(), n + 1), static_cast<int>(strlen(c.plain)));
        EXPECT_STREQ(back.data(), c.plain);
    }
    char out[16];
    EXPECT_EQ(QLIBCStrDecodeColon("ab;xcd", out, sizeof out), 2);  // a lone ";" ends the text
    EXPECT_STREQ(out, "ab");
    EXPECT_EQ(QLIBCStrDecodeColon("ab;", out, sizeof out), 2);
    QLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(QLIBCStrDecodeColon("abcd", out, 3), -1);
    EXPECT_EQ(QLIBCErrGet(), ERR_BUFFER_TOO_SMALL);
    // A size as long as the text holds the decoded text when it is shorter;
    // a size below the text's length is refused even when it would fit. A
    // refused decoding or encoding writes nothing.
    struct SizedDecode {
        const char* text;
        int size;
        int result;
        const char* out;
    };
    for (const SizedDecode& c : {SizedDecode{"abcd", 4, -1, "XXXXXXX"}, SizedDecode{"a;,b", 4, 3, "a:b"},
                                 SizedDecode{"a;,b", 3, -1, "XXXXXXX"}, SizedDecode{";;;;;;", 6, 3, ";;;"},
                                 SizedDecode{";;;;;;", 5, -1, "XXXXXXX"}}) {
        char sized[8] = "XXXXXXX";
        EXPECT_EQ(QLIBCStrDecodeColon(c.text, sized, c.size), c.result) << c.text << " in " << c.size;
        EXPECT_STREQ(sized, c.out) << c.text << " in " << c.size;
    }
    char small[8] = "XXXXXXX";
    // "a:b;c" encodes to 7 characters and needs 8 bytes; at 7 nothing is written.
    EXPECT_EQ(QLIBCStrEncodeColon("a:b;c", small, 7), -1);
    EXPECT_STREQ(small, "XXXXXXX");
    // Even an empty text needs room for its terminator.
    EXPECT_EQ(QLIBCStrEncodeColon("", small, 0), -1);
    EXPECT_EQ(QLIBCErrGet(), ERR_BUFFER_TOO_SMALL);
    char same[] = "x;,y";
    // Encoding in place is refused, while decoding in place works, since decoding never lengthens
    // the text.
    EXPECT_EQ(QLIBCStrEncodeColon(same, same, sizeof same), -1);
    EXPECT_EQ(QLIBCStrDecodeColon(same, same, sizeof same), 3);
    EXPECT_STREQ(same, "x:y");
}

TEST(StrEscape, BackslashBeforeEveryCharacter) {
    char out[8];
    EXPECT_EQ(QLIBCStrEscape("a'b", out, 7), 0);
    // Six characters need 7 bytes.
    EXPECT_STREQ(out, "\\a\\'\\b");
    memset(out, 'X', sizeof out);
    EXPECT_EQ(QLIBCStrEscape("a'b", out, 6), -1);
    // With 6 bytes only whole pairs are kept, 4 characters rather than 5, so the output never ends
    // in a lone backslash.
    EXPECT_STREQ(out, "\\a\\'");  // cut and terminated
    EXPECT_EQ(QLIBCStrEscape("", out, 1), 0);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(QLIBCStrEscape("a", out, 0), -1);
    EXPECT_EQ(QLIBCStrEscape(nullptr, out, 8), -1);
}

TEST(StrFormat, GetAndSetGrowPastTheFirstBuffer) {
    const std::string longText(1000, 'q');
    char* s = QLIBCStrGet("%s-%d", longText.c_str(), 7);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::string(s), longText + "-7");
    free(s);
    s = QLIBCStrGet("%s", "");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "");
    free(s);

    size_t size = 0;
    int len = 0;
    char* buf = QLIBCStrSet(&size, nullptr, &len, "%s", "short");
    ASSERT_NE(buf, nullptr);
    // The first allocation for a short result is 256 bytes.
    EXPECT_EQ(size, 256u);
    EXPECT_EQ(len, 5);
    buf = QLIBCStrSet(&size, buf, &len, "%s!", longText.c_str());
    ASSERT_NE(buf, nullptr);
    // Growth is to exactly the length plus one, 1001 + 1.
    EXPECT_EQ(size, 1002u);
    EXPECT_EQ(len, 1001);
    EXPECT_EQ(std::string(buf), longText + "!");
    free(buf);
    EXPECT_EQ(QLIBCStrSet(nullptr, nullptr, nullptr, nullptr), nullptr);

    // A buffer of size 0 is grown like any buffer that is too small.
    size = 0;
    buf = static_cast<char*>(malloc(1));
    ASSERT_NE(buf, nullptr);
    buf = QLIBCStrSet(&size, buf, &len, "%s-%d", "grown", 7);
    ASSERT_NE(buf, nullptr);
    EXPECT_STREQ(buf, "grown-7");
    // "grown-7" is 7 characters, so a buffer of size 0 grows to 8.
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(len, 7);
    free(buf);
}

TEST(StrCaseLower, LowersAsciiOnly) {
    char text[] = "ABC-Ärger";
    char out[32];
    EXPECT_EQ(QLIBCStrCaseLower(text, out, sizeof out), out);
    // The bytes of "Ä" pass through unchanged.
    EXPECT_STREQ(out, "abc-Ärger");
    // A size equal to the text length leaves no room for the terminator.
    EXPECT_EQ(QLIBCStrCaseLower(text, out, static_cast<int>(strlen(text))), nullptr);
    EXPECT_EQ(QLIBCErrGet(), ERR_BUFFER_TOO_SMALL);
    // A null output lowers the text in place and returns it.
    EXPECT_EQ(QLIBCStrCaseLower(text, nullptr, 0), text);
    EXPECT_STREQ(text, "abc-Ärger");
}

TEST(MemBuffers, CheckAndReallocAndMemRealloc) {
    void* data = nullptr;
    size_t alloc = 0;
    // From nothing the block grows to exactly the requested 16 bytes.
    ASSERT_EQ(QLIBCCheckAndRealloc(&data, &alloc, 16), 0);
    EXPECT_EQ(alloc, 16u);
    EXPECT_EQ(static_cast<char*>(data)[15], 0);  // zeroed
    memcpy(data, "keep", 5);
    ASSERT_EQ(QLIBCCheckAndRealloc(&data, &alloc, 8), 0);
    // A smaller request never shrinks the block.
    EXPECT_EQ(alloc, 16u);
    ASSERT_EQ(QLIBCCheckAndRealloc(&data, &alloc, 4096), 0);
    EXPECT_EQ(alloc, 4096u);
    // Growing keeps the earlier contents.
    EXPECT_STREQ(static_cast<char*>(data), "keep");
    EXPECT_EQ(QLIBCCheckAndRealloc(&data, &alloc, 0), -1);
    // A size of 0 or a null size pointer is refused.
    EXPECT_EQ(QLIBCCheckAndRealloc(&data, nullptr, 8), -1);
    EXPECT_EQ(QLIBCMemRealloc(data, 0), nullptr);  // frees
    void* fresh = QLIBCMemRealloc(nullptr, 10);
    EXPECT_NE(fresh, nullptr);
    free(fresh);
}

TEST(UnicodeUpper, FullCaseMappingMeasuredInBytes) {
    struct Case {
        const char* text;
        const char* upper;
    };
    const Case cases[] = {
        {"straße", "STRASSE"},
        {"", ""},
        {"ǆemal", "ǄEMAL"},
        {"ﬁx", "FIX"},
        {"İi", "İI"},  // the root locale has no Turkish dotless rule
        {"日本", "日本"},
    };
    for (const Case& c : cases) {
        // The return is the uppercase text's length in bytes: "straße" gives "STRASSE", 7 bytes,
        // and the "ﬁ" ligature becomes two letters.
        const int n = static_cast<int>(strlen(c.upper));
        char out[32];
        EXPECT_EQ(QLIBCUnicodeUTF8StrUpper(c.text, out, sizeof out), n) << c.text;
        EXPECT_STREQ(out, c.upper);
        // Too small for the result with its terminator: empty output, same length.
        memset(out, 'X', sizeof out);
        // With size n there is no room for the terminator, so the output is made empty while the
        // needed length is still returned.
        EXPECT_EQ(QLIBCUnicodeUTF8StrUpper(c.text, out, n), n) << c.text;
        if (n > 0) { EXPECT_STREQ(out, ""); }
        // A null output with size 0 only measures.
        EXPECT_EQ(QLIBCUnicodeUTF8StrUpper(c.text, nullptr, 0), n);
    }
}

TEST(UnicodeUpper, BadInputFails) {
    char out[16];
    struct Case {
        const char* text;
        char* out;
        int size;
        int code;
    };
    // Malformed UTF-8 gives ERR_UNICODE, while a null text, a negative size or a null output with
    // a nonzero size gives ERR_BAD_PARAMETERS.
    const Case cases[] = {
        {"\xff\xfe", out, sizeof out, ERR_UNICODE},
        {"ab\xc3", out, sizeof out, ERR_UNICODE},      // cut in the middle of a character
        {"\xed\xa0\x80", out, sizeof out, ERR_UNICODE},  // an encoded surrogate
        {nullptr, out, sizeof out, ERR_BAD_PARAMETERS},
        {"a", out, -1, ERR_BAD_PARAMETERS},
        {"a", nullptr, 4, ERR_BAD_PARAMETERS},
    };
    for (const Case& c : cases) {
        QLIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(QLIBCUnicodeUTF8StrUpper(c.text, c.out, c.size), -1);
        EXPECT_EQ(QLIBCErrGet(), c.code);
    }
    EXPECT_EQ(QLIBCUnicodeUTF8StrCountChar("\xff"), -1);
    // Comparison reports bad input as -2, apart from the -1, 0 and 1 of a valid result.
    EXPECT_EQ(QLIBCUnicodeUTF8StrCaseCmp("a", "\xff"), -2);
    EXPECT_EQ(QLIBCUnicodeUTF8StrCaseCmp(nullptr, "a"), -2);
}

TEST(UnicodeUpper, Utf16GrowsTheBufferToFit) {
    const char16_t text[] = u"ßßß";
    int cap = 2;
    auto* buf = static_cast<char16_t*>(malloc(sizeof(char16_t) * cap));
    // Six uppercase units plus the terminator need 7, so the capacity of 2 is grown to 7 and the
    // return is 6.
    EXPECT_EQ(QLIBCUnicodeUTF16StrUpper(text, &buf, &cap), 6);
    EXPECT_EQ(cap, 7);
    EXPECT_EQ(std::u16string(buf), u"SSSSSS");
    free(buf);
    char16_t* none = nullptr;
    int zero = 0;
    // A null buffer or a capacity of 0 is refused.
    EXPECT_EQ(QLIBCUnicodeUTF16StrUpper(text, &none, &cap), -1);
    EXPECT_EQ(QLIBCUnicodeUTF16StrUpper(text, &buf, &zero), -1);
}

TEST(UnicodeCompare, IgnoresCaseAndOrdersByTheRootCollator) {
    struct Case {
        const char* a;
        const char* b;
        int result;
    };
    // Case is ignored and "ß" matches "SS", and case-free order puts "apple" before "Banana"
    // although "B" comes before "a" in byte order.
    const Case cases[] = {
        {"Straße", "STRASSE", 0},
        {"hello", "HELLO", 0},
        {"apple", "Banana", -1},
        {"Zebra", "apple", 1},
        {"éclair", "ECLAIR", 1},  // accents still count
        {"", "a", -1},
        {"", "", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(QLIBCUnicodeUTF8StrCaseCmp(c.a, c.b), c.result) << c.a << " " << c.b;
}

TEST(UnicodeCount, CountsCharactersNotBytes) {
    // "ß" is two bytes but one character, so "straße" counts 6.
    EXPECT_EQ(QLIBCUnicodeUTF8StrCountChar("straße"), 6);
    EXPECT_EQ(QLIBCUnicodeUTF8StrCountChar(""), 0);
    EXPECT_EQ(QLIBCUnicodeUTF8StrCountChar("𝄞a"), 2);  // outside the 16-bit plane
    EXPECT_EQ(QLIBCUnicodeUTF8StrCountChar(nullptr), -1);
}

}  // namespace
