// String helpers: trimming, splitting, joining, replacing, colon encoding,
// escaping and formatting into growing buffers.
#include "core/strings.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/log.h"

namespace {

struct FreeDeleter {
    void operator()(void* p) const { free(p); }
};
using CharPtr = std::unique_ptr<char, FreeDeleter>;

// Only these four characters are trimmed; unlike isspace, '\v' and '\f' are kept.
bool IsTrimSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A private copy of `text` for the splitters, or absent (ERR_OUT_OF_MEMORY).
CharPtr Copy(const char* text) {
    CharPtr copy(strdup(text));
    if (!copy) QLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
    return copy;
}

// Formats into `*buf` of `*size` bytes, growing it to fit. Returns the length,
// or -1 with the buffer freed and `*buf` absent.
int FormatInto(char** buf, size_t* size, const char* format, va_list args) {
    for (;;) {
        va_list again;
        va_copy(again, args);
        // vsnprintf consumes the va_list it is given, so each pass works on a fresh copy of `args`
        // and the second pass still sees every argument.
        const int len = vsnprintf(*buf, *size, format, again);
        va_end(again);
        if (len < 0) {
            QLIBC_ERR_SET(ERR_PRINT);
            free(*buf);
            *buf = nullptr;
            return -1;
        }
        // With *size 256 and 300 output characters, len is 300, so the buffer grows to 301 and the
        // second pass fits.
        if (static_cast<size_t>(len) < *size) return len;
        *size = static_cast<size_t>(len) + 1;
        *buf = static_cast<char*>(QLIBCMemRealloc(*buf, *size));
        if (*buf == nullptr) {
            QLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
            return -1;
        }
    }
}

}  // namespace

int QLIBCStrTrimSpace(char* text, char* out) {
    if (text == nullptr) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    size_t len = strlen(text);
    if (out == nullptr) out = text;
    // Output inside the text, after its start, is refused. Equal to `text`, before it or elsewhere
    // is allowed, and memmove copes with the overlap.
    if (out > text && out <= text + len) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    const char* start = text;
    while (IsTrimSpace(*start)) ++start;
    len -= static_cast<size_t>(start - text);
    while (len > 0 && IsTrimSpace(start[len - 1])) --len;
    // One pair of surrounding double quotes is stripped after the spaces: "  \"ab\" " first
    // becomes "\"ab\"" of length 4, then "ab", returning 2.
    if (len > 1 && start[0] == '"' && start[len - 1] == '"') {
        ++start;
        len -= 2;
    }
    memmove(out, start, len);
    out[len] = '\0';
    return static_cast<int>(len);
}

// The string at `*pos` is cut in place. Empty pieces between adjacent delimiters are skipped, and
// `*pos` becomes null after the last piece.
char* QLIBCStrTokNext(char** pos, const char* delims) {
    if (pos == nullptr || delims == nullptr) return nullptr;
    while (*pos != nullptr) {
        char* piece = *pos;
        char* cut = strpbrk(piece, delims);
        if (cut != nullptr) {
            *cut = '\0';
            *pos = cut + 1;
        } else {
            *pos = nullptr;
        }
        if (*piece != '\0') return piece;
    }
    return nullptr;
}

// Empty tokens are dropped: "a,,b" with "," pushes "a" and "b" and returns 2.
int QLIBCStrTok(const char* text, const char* delims, SzList** list) {
    if (text == nullptr || delims == nullptr || list == nullptr || *list == nullptr) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    CharPtr copy = Copy(text);
    if (!copy) return -1;
    int count = 0;
    char* pos = copy.get();
    while (const char* token = QLIBCStrTokNext(&pos, delims)) {
        if (QLIBCSzListPush(list, token) < 0) return -1;
        ++count;
    }
    return count;
}

// Unlike QLIBCStrTok, empty pieces are kept: "a,,b" pushes "a", "", "b" and returns 3. An empty
// text pushes one empty piece.
int QLIBCStrSep(const char* text, const char* delims, SzList** list) {
    if (text == nullptr || delims == nullptr || list == nullptr || *list == nullptr) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    CharPtr copy = Copy(text);
    if (!copy) return -1;
    int count = 0;
    char* pos = copy.get();
    while (pos != nullptr) {
        char* piece = pos;
        char* cut = strpbrk(piece, delims);
        if (cut != nullptr) {
            *cut = '\0';
            pos = cut + 1;
        } else {
            pos = nullptr;
        }
        if (QLIBCSzListPush(list, piece) < 0) return -1;
        ++count;
    }
    return count;
}

// The split happens at the first '='. Both sides are trimmed and unquoted, so ` name = "a b" `
// gives "name" and "a b". The key must not be empty, but the value may be.
int QLIBCStrSepPair(const char* line, SzList** list) {
    if (line == nullptr || list == nullptr || *list == nullptr) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    CharPtr copy = Copy(line);
    if (!copy) return -1;
    char* equals = strchr(copy.get(), '=');
    if (equals == nullptr) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    *equals = '\0';
    if (QLIBCStrTrimSpace(copy.get(), nullptr) <= 0) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    if (QLIBCSzListPush(list, copy.get()) < 0) return -1;
    char* value = equals + 1;
    QLIBCStrTrimSpace(value, nullptr);
    return QLIBCSzListPush(list, value) < 0 ? -1 : 0;
}

// Null entries are skipped. Each counted value adds its separator, and the last one is cut off
// again: {"a", null, "bc"} with "," gives total 5, joined "a,bc", need 6.
int QLIBStrJoin(const char* const* values, int count, const char* sep, char** buf, int* size) {
    if (values == nullptr || count <= 0 || sep == nullptr || buf == nullptr || size == nullptr ||
        (*buf != nullptr && *size <= 0)) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        QLOG(LOG_ERR, "Bad parameters!!");
        return -1;
    }
    const size_t seplen = strlen(sep);
    size_t total = 0;
    for (int i = 0; i < count; ++i) {
        if (values[i] != nullptr) total += strlen(values[i]) + seplen;
    }
    if (total == 0) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        QLOG(LOG_ERR, "The input array is empty!!");
        return -1;
    }
    const size_t need = total + 1;
    // The bound exists because the buffer size is handed back as an int.
    if (need > static_cast<size_t>(INT32_MAX)) {
        QLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        QLOG(LOG_ERR, "Out of memory!!");
        return -1;
    }
    // Joined aside first: a value may be text inside the buffer being reused.
    std::string joined;
    joined.reserve(total);
    for (int i = 0; i < count; ++i) {
        if (values[i] != nullptr) joined.append(values[i]).append(sep);
    }
    joined.resize(total - seplen);
    // An existing buffer that is large enough is reused as it is and not shrunk.
    if (*buf == nullptr || static_cast<size_t>(*size) < need) {
        char* grown = static_cast<char*>(*buf == nullptr ? malloc(need) : QLIBCMemRealloc(*buf, need));
        if (grown == nullptr) {
            // A failed resize has freed the caller's buffer.
            *buf = nullptr;
            *size = 0;
            QLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
            QLOG(LOG_ERR, "Out of memory!!");
            return -1;
        }
        *buf = grown;
        *size = static_cast<int>(need);
    }
    // The whole buffer is zeroed first, so the joined text is terminated whatever the buffer's
    // size.
    memset(*buf, 0, static_cast<size_t>(*size));
    memcpy(*buf, joined.data(), joined.size());
    return 0;
}

int QLIBCStrReplace(char* text, const char* old, const char* repl, char* out, int size) {
    if (text == nullptr || old == nullptr || repl == nullptr) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    const size_t textlen = strlen(text);
    const size_t oldlen = strlen(old);
    const size_t repllen = strlen(repl);
    // The sum is signed so that an `old` longer than the text cannot wrap around. The check runs
    // before the search, so `size` must fit even when `old` is absent: "a-b" with "-" replaced by
    // "--" needs 5.
    const long long need = static_cast<long long>(textlen) - static_cast<long long>(oldlen) +
                           static_cast<long long>(repllen) + 1;
    if (size < need) {
        QLIBC_ERR_SET(ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    char* found = strstr(text, old);
    // Only the first occurrence is replaced.
    if (found == nullptr) return 0;
    const size_t before = static_cast<size_t>(found - text);
    const size_t restlen = textlen - before - oldlen;
    if (out == nullptr || out == text) {
        // In place, the rest of the text is shifted first so that writing `repl` does not
        // overwrite it; `size` describes the text's own buffer.
        memmove(found + repllen, found + oldlen, restlen + 1);
        // The terminator came along with the rest of the text above.
        memcpy(found, repl, repllen);  // NOLINT(bugprone-not-null-terminated-result)
        return 1;
    }
    memmove(out, text, before);
    memcpy(out + before, repl, repllen);
    memmove(out + before + repllen, found + oldlen, restlen);
    out[before + repllen + restlen] = '\0';
    return 1;
}

// The result comes from malloc or realloc and is the caller's to free.
char* QLIBCStrGet(const char* format, ...) {
    QLIBC_CHECK_PTR(format, nullptr);
    size_t size = 256;
    char* buf = static_cast<char*>(malloc(size));
    if (buf == nullptr) {
        QLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    va_list args;
    va_start(args, format);
    const int len = FormatInto(&buf, &size, format, args);
    va_end(args);
    return len < 0 ? nullptr : buf;
}

char* QLIBCStrSet(size_t* size, char* buf, int* len, const char* format, ...) {
    QLIBC_CHECK_PTR(format, nullptr);
    if (buf != nullptr && size == nullptr) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    // A given buffer is reused with its stated size; otherwise formatting starts in 256 fresh
    // bytes.
    size_t cb = buf != nullptr ? *size : 256;
    if (buf == nullptr) {
        buf = static_cast<char*>(malloc(cb));
        if (buf == nullptr) {
            QLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
            return nullptr;
        }
    }
    va_list args;
    va_start(args, format);
    const int n = FormatInto(&buf, &cb, format, args);
    va_end(args);
    // On failure the buffer is freed, including one the caller passed in, so the caller must not
    // use it again.
    if (n < 0) return nullptr;
    if (size != nullptr) *size = cb;
    if (len != nullptr) *len = n;
    return buf;
}

char* QLIBCStrCaseLower(char* text, char* out, int size) {
    if (text == nullptr) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    const size_t len = strlen(text);
    if (out == nullptr) out = text;
    else if (size < 0 || static_cast<size_t>(size) < len + 1) {
        QLIBC_ERR_SET(ERR_BUFFER_TOO_SMALL);
        return nullptr;
    }
    // The loop runs to `len` inclusive, so the terminator is copied too.
    for (size_t i = 0; i <= len; ++i) out[i] = static_cast<char>(tolower(static_cast<unsigned char>(text[i])));
    return out;
}

// ':' becomes ";," and ';' becomes ";;": "a:b;" gives "a;,b;;", which needs 7 bytes. The output
// only grows, so in place is refused.
int QLIBCStrEncodeColon(const char* text, char* out, int size) {
    if (text == nullptr || out == nullptr || text == out) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    // Measured first, so that a refused output is left untouched.
    size_t need = 1;
    for (const char* p = text; *p != '\0'; ++p) need += (*p == ':' || *p == ';') ? 2 : 1;
    if (size < 0 || need > static_cast<size_t>(size)) {
        QLIBC_ERR_SET(ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    int n = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == ':' || *p == ';') {
            out[n++] = ';';
            out[n++] = *p == ':' ? ',' : ';';
        } else {
            out[n++] = *p;
        }
    }
    out[n] = '\0';
    return n;
}

int QLIBCStrDecodeColon(const char* text, char* out, int size) {
    if (text == nullptr || out == nullptr) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    // The output is never longer than the text, so in place is safe. A size
    // below the text's length is refused; a size equal to it serves when the
    // decoded text with its terminator fits, which is measured first so that
    // a refused output is left untouched.
    size_t need = 1;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == ';') {
            // Decoding stops at a ';' followed by neither ',' nor ';'.
            if (p[1] != ',' && p[1] != ';') break;
            ++p;
        }
        ++need;
    }
    if (size < 0 || static_cast<size_t>(size) < strlen(text) || need > static_cast<size_t>(size)) {
        QLIBC_ERR_SET(ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    int n = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        char c = *p;
        if (c == ';') {
            if (p[1] == ',') c = ':';
            else if (p[1] != ';') break;
            ++p;
        }
        out[n++] = c;
    }
    out[n] = '\0';
    return n;
}

int QLIBCStrEscape(const char* text, char* out, int size) {
    if (text == nullptr || out == nullptr || size <= 0) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    int n = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        // Each character needs two bytes plus room for the terminator. On refusal, what fits so
        // far is left terminated.
        if (n + 3 > size) {
            out[n] = '\0';
            QLIBC_ERR_SET(ERR_BUFFER_TOO_SMALL);
            return -1;
        }
        out[n++] = '\\';
        out[n++] = *p;
    }
    out[n] = '\0';
    return 0;
}

int QLIBCCheckAndRealloc(void** data, size_t* alloc, size_t need) {
    if (data == nullptr || alloc == nullptr || need == 0) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    if (*data == nullptr) {
        *data = calloc(1, need);
        if (*data == nullptr) {
            QLOG(LOG_ERR, "NULL == *ppData, NULL == malloc(%zd). errno=%d/%m", static_cast<ssize_t>(need),
                 errno);
            QLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
            return -1;
        }
        *alloc = need;
        return 0;
    }
    if (*alloc >= need) return 0;
    const size_t had = *alloc;
    *data = QLIBCMemRealloc(*data, need);
    // The old block is freed by QLIBCMemRealloc, so `*data` is null and `*alloc` is set to 0.
    if (*data == nullptr) {
        QLOG(LOG_ERR, "NULL != *ppData, cbNeed=[%zd] > *pcbAlloc=[%zd]. errno=%d/%m", static_cast<ssize_t>(need),
             static_cast<ssize_t>(had), errno);
        *alloc = 0;
        QLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return -1;
    }
    *alloc = need;
    return 0;
}

// Unlike realloc, a failure frees the old block, so the caller must replace its pointer with the
// result. A size of 0 frees the block and returns null.
void* QLIBCMemRealloc(void* block, size_t size) {
    if (size == 0) {
        free(block);
        return nullptr;
    }
    void* resized = realloc(block, size);
    if (resized == nullptr) free(block);
    return resized;
}
