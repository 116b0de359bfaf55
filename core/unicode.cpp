// Unicode helpers on ICU with the root locale: UTF-8/UTF-16 conversion, full
// upper-casing, case-insensitive collation and character counting.
#include <unicode/ucol.h>
#include <unicode/ustring.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/errors.h"
#include "core/strings.h"

namespace {

constexpr const char* kRootLocale = "";

// The reinterpret_casts between char16_t and UChar below depend on both being 16-bit code units.
static_assert(sizeof(UChar) == sizeof(char16_t), "ICU code units are 16-bit");

// UTF-8 to UTF-16; false (ERR_UNICODE) for text that is not valid UTF-8.
bool ToUtf16(const char* text, std::u16string* out) {
    // Two passes: a preflight with no buffer gets the length in UTF-16 units, then a second call
    // fills a string of that size. Invalid UTF-8 fails the preflight itself.
    UErrorCode status = U_ZERO_ERROR;
    int32_t len = 0;
    u_strFromUTF8(nullptr, 0, &len, text, -1, &status);
    // The preflight always ends in U_BUFFER_OVERFLOW_ERROR when there is text to convert, so only
    // other failures count here.
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
        QLIBC_ERR_SET(ERR_UNICODE);
        return false;
    }
    // Passing len + 1 below lets ICU write its terminating zero into the slot that std::u16string
    // keeps after its last unit.
    out->assign(static_cast<size_t>(len), u'\0');
    // The status must be reset because ICU calls do nothing when handed a failing status, and the
    // preflight left one.
    status = U_ZERO_ERROR;
    u_strFromUTF8(reinterpret_cast<UChar*>(out->data()), len + 1, nullptr, text, -1, &status);
    if (U_FAILURE(status)) {
        QLIBC_ERR_SET(ERR_UNICODE);
        return false;
    }
    return true;
}

// Same two-pass conversion the other way; the explicit length means `text` need not be
// zero-terminated.
bool ToUtf8(const char16_t* text, int32_t len, std::string* out) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t need = 0;
    u_strToUTF8(nullptr, 0, &need, reinterpret_cast<const UChar*>(text), len, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
        QLIBC_ERR_SET(ERR_UNICODE);
        return false;
    }
    out->assign(static_cast<size_t>(need), '\0');
    status = U_ZERO_ERROR;
    u_strToUTF8(out->data(), need + 1, nullptr, reinterpret_cast<const UChar*>(text), len, &status);
    if (U_FAILURE(status)) {
        QLIBC_ERR_SET(ERR_UNICODE);
        return false;
    }
    return true;
}

// The upper-casing buffer comes from malloc and may be moved by realloc, so it must be released
// with free.
struct FreeDeleter {
    void operator()(char16_t* p) const { free(p); }
};

// The upper-case form of UTF-8 text in UTF-16.
bool UpperUtf16(const char* text, std::u16string* upper) {
    std::u16string wide;
    if (!ToUtf16(text, &wide)) return false;
    // One unit per input unit plus the terminator is enough when upper-casing keeps the length.
    // QLIBCUnicodeUTF16StrUpper grows the buffer when it does not, for example "ß" becoming "SS".
    int cap = static_cast<int>(wide.size()) + 1;
    char16_t* buf = static_cast<char16_t*>(malloc(sizeof(char16_t) * cap));
    if (buf == nullptr) {
        QLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return false;
    }
    const int len = QLIBCUnicodeUTF16StrUpper(wide.c_str(), &buf, &cap);
    // Ownership is taken only after the call because the call may realloc the buffer; owning it
    // earlier would free a stale pointer. On failure the latest buffer is still freed here.
    std::unique_ptr<char16_t, FreeDeleter> owned(buf);
    if (len < 0) return false;
    upper->assign(buf, static_cast<size_t>(len));
    return true;
}

// The root collator, opened on first use and kept for the process.
UCollator* RootCollator() {
    // The collator is never closed. A failed open leaves it null, so the next call tries again.
    static UCollator* collator = nullptr;
    if (collator == nullptr) {
        UErrorCode status = U_ZERO_ERROR;
        UCollator* opened = ucol_open(kRootLocale, &status);
        if (U_FAILURE(status)) {
            if (opened != nullptr) ucol_close(opened);
            QLIBC_ERR_SET(ERR_OPEN);
            return nullptr;
        }
        collator = opened;
    }
    return collator;
}

}  // namespace

// `*buf` must come from malloc with room for `*cap` units. Upper-cases `text` with full case
// mapping, growing `*buf` with realloc and updating `*cap` as needed. Returns the length in units
// without the terminator, or -1.
int QLIBCUnicodeUTF16StrUpper(const char16_t* text, char16_t** buf, int* cap) {
    if (text == nullptr || buf == nullptr || *buf == nullptr || cap == nullptr || *cap <= 0) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    for (;;) {
        UErrorCode status = U_ZERO_ERROR;
        const int32_t len = u_strToUpper(reinterpret_cast<UChar*>(*buf), *cap, reinterpret_cast<const UChar*>(text),
                                         -1, kRootLocale, &status);
        // Besides an overflow, a result exactly filling the buffer succeeds without a terminator.
        // Example: with cap 2, "ß" gives "SS" with len 2, so the buffer grows to 3 units and the
        // call is retried.
        if (status == U_BUFFER_OVERFLOW_ERROR || (U_SUCCESS(status) && len >= *cap)) {
            // `*cap` becomes len + 1, which must still fit in an int.
            if (len >= INT_MAX) {
                QLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
                return -1;
            }
            void* grown = realloc(*buf, sizeof(char16_t) * (static_cast<size_t>(len) + 1));
            if (grown == nullptr) {
                QLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
                return -1;
            }
            *buf = static_cast<char16_t*>(grown);
            *cap = len + 1;
            // The next pass resets the status and upper-cases again into the larger buffer.
            continue;
        }
        if (U_FAILURE(status)) {
            QLIBC_ERR_SET(ERR_UNICODE);
            return -1;
        }
        return len;
    }
}

// Returns the byte length of the upper-cased text whether or not it fit. `out` receives the text
// only when `size` exceeds that length, otherwise an empty string, so `size` 0 is a pure length
// query. Example: "straße" gives "STRASSE" (7 bytes): size 8 gets it, size 7 gets "" and 7.
int QLIBCUnicodeUTF8StrUpper(const char* text, char* out, int size) {
    if (text == nullptr || size < 0 || (size > 0 && out == nullptr)) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    // Empty text returns 0 without calling ICU.
    if (*text == '\0') {
        if (size > 0) out[0] = '\0';
        return 0;
    }
    std::u16string upper;
    std::string utf8;
    if (!UpperUtf16(text, &upper) || !ToUtf8(upper.data(), static_cast<int32_t>(upper.size()), &utf8)) return -1;
    if (size > 0) {
        if (utf8.size() < static_cast<size_t>(size)) {
            memcpy(out, utf8.c_str(), utf8.size() + 1);
        } else {
            out[0] = '\0';
        }
    }
    return static_cast<int>(utf8.size());
}

// Errors return -2 so that they cannot be mistaken for the -1/0/1 ordering results.
int QLIBCUnicodeUTF8StrCaseCmp(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -2;
    }
    UCollator* collator = RootCollator();
    if (collator == nullptr) return -2;
    std::u16string ua;
    std::u16string ub;
    // Both sides are upper-cased first, so case differences are gone before the collator compares
    // them.
    if (!UpperUtf16(a, &ua) || !UpperUtf16(b, &ub)) return -2;
    switch (ucol_strcoll(collator, reinterpret_cast<const UChar*>(ua.data()), static_cast<int32_t>(ua.size()),
                         reinterpret_cast<const UChar*>(ub.data()), static_cast<int32_t>(ub.size()))) {
        case UCOL_LESS:
            return -1;
        case UCOL_GREATER:
            return 1;
        // This also covers UCOL_EQUAL.
        default:
            return 0;
    }
}

// Builds the collation sort key of the upper-cased text. Comparing two keys byte by byte orders
// them as QLIBCUnicodeUTF8StrCaseCmp does.
int QLIBCUnicodeUTF8CaseKey(const char* text, std::string* key) {
    if (text == nullptr || key == nullptr) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    UCollator* collator = RootCollator();
    if (collator == nullptr) return -1;
    std::u16string upper;
    if (!UpperUtf16(text, &upper)) return -1;
    const auto* units = reinterpret_cast<const UChar*>(upper.data());
    const auto len = static_cast<int32_t>(upper.size());
    // A 64-byte first try. ucol_getSortKey returns the full length it needs, terminating zero
    // included, so a longer key is made by resizing and calling again.
    key->resize(64);
    int32_t need = ucol_getSortKey(collator, units, len, reinterpret_cast<uint8_t*>(key->data()),
                                   static_cast<int32_t>(key->size()));
    if (need > static_cast<int32_t>(key->size())) {
        key->resize(static_cast<size_t>(need));
        need = ucol_getSortKey(collator, units, len, reinterpret_cast<uint8_t*>(key->data()), need);
    }
    // A length of 0 means ICU could not build the key.
    if (need <= 0) {
        QLIBC_ERR_SET(ERR_UNICODE);
        return -1;
    }
    key->resize(static_cast<size_t>(need) - 1);  // without the terminating zero
    return 0;
}

// Counts code points, not units: "a😀" is 3 UTF-16 units (a surrogate pair for the emoji) and gives
// 2.
int QLIBCUnicodeUTF8StrCountChar(const char* text) {
    if (text == nullptr) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    std::u16string wide;
    if (!ToUtf16(text, &wide)) return -1;
    return u_countChar32(reinterpret_cast<const UChar*>(wide.data()), static_cast<int32_t>(wide.size()));
}
