// The string and Unicode helpers on arbitrary text and buffer sizes: outputs
// live in heap blocks of exactly the given size, so any write or read past a
// buffer is caught; round trips and symmetric results are checked as well.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/strings.h"

namespace {

void Check(bool ok) {
    if (!ok) abort();
}

// A heap copy of `s` in a block of exactly `size` bytes (at least its length + 1).
struct Block {
    // The block is max(size, length + 1) bytes, so size 0 gives an exact fit: "ab" with size 0
    // gets 3 bytes. The text is copied with its terminator.
    Block(const std::string& s, size_t size) : p(static_cast<char*>(malloc(std::max(size, s.size() + 1)))) {
        memcpy(p, s.c_str(), s.size() + 1);
    }
    // Size 0 yields a null buffer, so calls given a zero size also get a null pointer.
    explicit Block(size_t size) : p(size == 0 ? nullptr : static_cast<char*>(malloc(size))) {}
    ~Block() { free(p); }
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    char* p;
};

// Owns an SzList and frees it at scope exit. Calls take &p because they may replace the list.
struct List {
    List() : p(QLIBCSzListAlloc(0)) {}
    ~List() { QLIBCSzListFree(p); }
    List(const List&) = delete;
    List& operator=(const List&) = delete;
    SzList* p;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t op = data[0];
    const int outSize = data[1];
    // Up to three texts, separated by NUL bytes.
    std::vector<std::string> texts(3);
    size_t t = 0;
    // Only the first two NULs separate texts, so a and b never hold a NUL. "x\0y\0z\0w" gives a =
    // "x", b = "y", and c = "z".
    for (size_t i = 2; i < size; ++i) {
        if (data[i] == 0 && t < 2) {
            ++t;
        } else {
            texts[t].push_back(static_cast<char>(data[i]));
        }
    }
    // A NUL inside the last text ends it.
    const std::string a = texts[0];
    const std::string b = texts[1];
    const std::string c = texts[2].c_str();

    switch (op % 11) {
        case 0: {
            // The text is trimmed in place with a null output, which must leave a string of the
            // returned length, no longer than a. Trimming the original into a separate buffer of
            // a.size() + 1 must give the same length and text.
            Block inPlace(a, 0);
            const int n = QLIBCStrTrimSpace(inPlace.p, nullptr);
            Check(n >= 0 && static_cast<size_t>(n) == strlen(inPlace.p) && static_cast<size_t>(n) <= a.size());
            Block out(a.size() + 1);
            Check(QLIBCStrTrimSpace(const_cast<char*>(a.c_str()), out.p) == n && strcmp(out.p, inPlace.p) == 0);
            break;
        }
        case 1: {
            List tokens;
            List pieces;
            // Splitting always yields at least one piece, and tokenising never yields more entries
            // than splitting. No token is empty.
            const int nt = QLIBCStrTok(a.c_str(), b.c_str(), &tokens.p);
            const int np = QLIBCStrSep(a.c_str(), b.c_str(), &pieces.p);
            Check(nt >= 0 && np >= 1 && nt <= np);
            for (int i = 0; i < nt; ++i) Check(*QLIBCSzListGet(tokens.p, i) != '\0');
            break;
        }
        case 2: {
            List pair;
            // Success gives exactly two entries, the first non-empty. Failure leaves the list
            // empty.
            if (QLIBCStrSepPair(a.c_str(), &pair.p) == 0) {
                Check(pair.p->count == 2 && *QLIBCSzListGet(pair.p, 0) != '\0');
            } else {
                Check(pair.p->count == 0);
            }
            break;
        }
        case 3: {
            // Bits 0x10 and 0x20 null out a or b. The buffer starts null when outSize is 0, and
            // the join may replace both buf and bufSize, so the result must fit the size it
            // reports.
            const char* values[] = {op & 0x10 ? nullptr : a.c_str(), op & 0x20 ? nullptr : b.c_str(), c.c_str()};
            int bufSize = outSize;
            char* buf = outSize > 0 ? static_cast<char*>(malloc(static_cast<size_t>(outSize))) : nullptr;
            if (QLIBStrJoin(values, 3, "|", &buf, &bufSize) == 0) {
                Check(strlen(buf) < static_cast<size_t>(bufSize));
            }
            free(buf);
            break;
        }
        case 4: {
            Block out(static_cast<size_t>(outSize));
            Block text(a, 0);
            // The result must be -1, 0 or 1. On 1, the output length equals exactly one
            // replacement of b by c in a.
            const int r = QLIBCStrReplace(text.p, b.c_str(), c.c_str(), out.p, outSize);
            Check(r >= -1 && r <= 1);
            if (r == 1) Check(strlen(out.p) == a.size() - b.size() + c.size());
            // The in-place form runs only when the block of outSize bytes can hold a. It must
            // return the same result and, on 1, the same text.
            if (static_cast<size_t>(outSize) > a.size()) {
                Block inPlace(a, static_cast<size_t>(outSize));
                Check(QLIBCStrReplace(inPlace.p, b.c_str(), c.c_str(), nullptr, outSize) == r);
                if (r == 1) Check(strcmp(inPlace.p, out.p) == 0);
            }
            break;
        }
        case 5: {
            Block encoded(static_cast<size_t>(outSize));
            // Encoding runs only with a positive size. On success the output has length n and no
            // colon, and decoding it into n + 1 bytes must restore a exactly and return its
            // length.
            const int n = outSize > 0 ? QLIBCStrEncodeColon(a.c_str(), encoded.p, outSize) : -1;
            if (n >= 0) {
                Check(strlen(encoded.p) == static_cast<size_t>(n) && strchr(encoded.p, ':') == nullptr);
                Block decoded(static_cast<size_t>(n) + 1);
                Check(QLIBCStrDecodeColon(encoded.p, decoded.p, n + 1) == static_cast<int>(a.size()));
                Check(a == decoded.p);
            }
            Block out(static_cast<size_t>(outSize));
            // Decoding arbitrary text only runs, to catch overruns; nothing is compared.
            if (outSize > 0) QLIBCStrDecodeColon(a.c_str(), out.p, outSize);
            break;
        }
        case 6: {
            Block out(static_cast<size_t>(outSize));
            // A successful escape writes two characters for every input byte.
            if (outSize > 0 && QLIBCStrEscape(a.c_str(), out.p, outSize) == 0) Check(strlen(out.p) == 2 * a.size());
            break;
        }
        case 7: {
            char* s = QLIBCStrGet("%s|%s", a.c_str(), b.c_str());
            Check(s != nullptr && s == a + "|" + b.c_str());
            free(s);
            size_t cb = static_cast<size_t>(outSize);
            char* buf = outSize > 0 ? static_cast<char*>(malloc(cb)) : nullptr;
            int len = 0;
            // cb may start at 0 with a null buffer. The returned buffer must hold both copies, so
            // cb must end above the length to leave room for the terminator.
            buf = QLIBCStrSet(&cb, buf, &len, "%s%s", a.c_str(), a.c_str());
            Check(buf != nullptr && static_cast<size_t>(len) == 2 * a.size() && static_cast<size_t>(len) < cb);
            free(buf);
            break;
        }
        case 8: {
            Block out(static_cast<size_t>(outSize));
            if (outSize > 0) QLIBCStrCaseLower(const_cast<char*>(a.c_str()), out.p, outSize);
            break;
        }
        case 9: {
            Block out(static_cast<size_t>(outSize));
            const int n = QLIBCUnicodeUTF8StrUpper(a.c_str(), out.p, outSize);
            // When the result fits, the output holds a string of exactly n bytes. When n reaches
            // outSize, the output must be an empty string.
            if (n >= 0 && outSize > 0) Check(n < outSize ? strlen(out.p) == static_cast<size_t>(n) : *out.p == '\0');
            const int chars = QLIBCUnicodeUTF8StrCountChar(a.c_str());
            // Counting must fail exactly when upper-casing failed, and it never reports more
            // characters than bytes.
            Check((chars < 0) == (n < 0) && chars <= static_cast<int>(a.size()));
            const int ab = QLIBCUnicodeUTF8StrCaseCmp(a.c_str(), b.c_str());
            const int ba = QLIBCUnicodeUTF8StrCaseCmp(b.c_str(), a.c_str());
            // The comparison must be symmetric: -2 both ways, or results that are negatives of
            // each other.
            Check(ab == -2 ? ba == -2 : ab == -ba);
            break;
        }
        default: {
            std::u16string wide;
            // Pairs of bytes become little-endian UTF-16 units, stopping at a zero unit or a lone
            // final byte. For example, "AB" gives 0x4241.
            for (size_t i = 0; i + 1 < a.size(); i += 2) {
                const char16_t u = static_cast<char16_t>(static_cast<uint8_t>(a[i]) | static_cast<uint8_t>(a[i + 1]) << 8);
                if (u == 0) break;
                wide.push_back(u);
            }
            // A capacity of 1 to 8 units means the call usually has to grow buf through &buf and
            // &cap. The result must end with a 0 unit at n, inside the final capacity.
            int cap = outSize % 8 + 1;
            auto* buf = static_cast<char16_t*>(malloc(sizeof(char16_t) * static_cast<size_t>(cap)));
            const int n = QLIBCUnicodeUTF16StrUpper(wide.c_str(), &buf, &cap);
            if (n >= 0) Check(n < cap && buf[n] == 0);
            free(buf);
        }
    }
    return 0;
}
