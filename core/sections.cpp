// Sectioned files: reading, listing, appending, replacing and dropping sections.
#include "core/sections.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unistd.h>

#include "core/keyvalue.h"
#include "core/log.h"
#include "core/rewrite.h"
#include "core/strings.h"
#include "core/handles.h"

namespace {

// Header lines whose raw length, counted before QLIBCLineText, reaches this many bytes make
// QLIBCFileEnumSection give up with -1 rather than skip them.
constexpr size_t kMaxHeaderLine = 1024;

// The cast matters because isspace on a negative char value is undefined, and bytes above 0x7F are
// negative where char is signed.
bool IsSpace(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

// The readers treat any line starting with '[' as the end of the current section, even one that
// QLIBCSectionIsHeader would reject, such as "[x".
bool StartsSection(std::string_view text) { return !text.empty() && text[0] == '['; }

// Splits "key = value" into `pair` and stores it; false only when storing failed.
bool StoreEntry(std::string_view text, SzList** pair, SzHash** hash) {
    // The copy supplies the terminator that a string_view does not carry.
    const std::string line(text);
    // A line without '=' or with an empty key gives a nonzero result, so it is skipped rather than
    // treated as a failure.
    const int split = QLIBCStrSepPair(line.c_str(), pair);
    bool ok = true;
    if (split == 0) ok = QLIBCSzHashSetValue(hash, QLIBCSzListGet(*pair, 0), QLIBCSzListGet(*pair, 1)) >= 0;
    // The list is cleared so that the caller can hand the same list in for the next line.
    QLIBCSzListClear(*pair);
    return ok;
}

}  // namespace

bool QLIBCSectionIsHeader(std::string_view text) {
    if (!StartsSection(text)) return false;
    size_t end = text.size();
    while (end > 0 && IsSpace(text[end - 1])) --end;
    // Trailing white space is ignored, so "[a]  " gives true. "[]" also passes, while a lone "["
    // fails because `end > 1` stops its own bracket from counting as the closing one.
    return end > 1 && text[end - 1] == ']';
}

bool QLIBCSectionHeaderIs(std::string_view text, std::string_view name) {
    // substr clamps to the text's length, so a text shorter than the name simply compares unequal.
    // When it matches, the text holds at least 1 + name.size() bytes, which keeps the next substr
    // in range.
    if (!StartsSection(text) || text.substr(1, name.size()) != name) return false;
    const std::string_view rest = text.substr(1 + name.size());
    // This rejects longer names that share the prefix: "[network]" checked against "net" leaves
    // "work]", which fails here.
    if (rest.empty() || rest[0] != ']') return false;
    for (const char c : rest.substr(1))
        if (!IsSpace(c)) return false;
    return true;
}

int QLIBCFileCheckFormat(const char* szFormat) {
    // A null format is accepted here because the writers then fall back to
    // QLIBC_DEFAULT_LINE_FORMAT.
    if (szFormat == nullptr) return 1;
    const char* key = strstr(szFormat, "%s");
    const char* eq = key ? strchr(key + 2, '=') : nullptr;
    const char* value = eq ? strstr(eq + 1, "%s") : nullptr;
    const char* nl = value ? strchr(value + 2, '\n') : nullptr;
    // The pieces must appear in order. "%s=\"%s\"\n" passes, while "%s: %s\n" fails because no '='
    // follows the first "%s".
    if (nl == nullptr || !QLIBCFormatTakesTwoStrings(szFormat)) {
        QLIBC_ERR_SET(ERR_LINE_FORMAT);
        return 0;
    }
    return 1;
}

int QLIBCFileHash2File(FILE* out, const char* szSection, const SzHash* pHash, const char* szFormat) {
    // Every parameter is checked before anything is written, so a refused call leaves `out`
    // untouched.
    if (out == nullptr || QLIBCFileCheckFormat(szFormat) == 0) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    if (szSection != nullptr && strchr(szSection, '\n') != nullptr) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    if (szSection != nullptr && fprintf(out, "[%s]\n", szSection) < 0) {
        QLIBC_ERR_SET(ERR_WRITE);
        return -1;
    }
    // The header is written even for an empty or null hash, so a section with no entries still
    // gets its "[name]" line.
    if (pHash == nullptr || pHash->count == 0) return 0;
    QLIBCSzListPtr keys(QLIBCSzListAlloc(1024));
    if (!keys) {
        QLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return -1;
    }
    // The list is lent out as a raw pointer because QLIBCSzHashEnumKey takes SzList** and may
    // replace it; it is taken back before `n` is checked, so it is freed on every path.
    SzList* list = keys.release();
    const int n = QLIBCSzHashEnumKey(pHash, &list);
    keys.reset(list);
    if (n < 0) return -1;
    const char* format = szFormat != nullptr ? szFormat : QLIBC_DEFAULT_LINE_FORMAT;
    for (int i = 0; i < n; ++i) {
        const char* key = QLIBCSzListGet(keys.get(), i);
        const char* value = QLIBCSzHashGetValue(pHash, key);
        // A failing pair stops the output midway, after earlier lines have already gone to `out`.
        // QLIBCFileAddSection formats into memory for this reason.
        if (!QLIBCPairFitsOneLine(key, value)) {
            QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
            return -1;
        }
        if (fprintf(out, format, key, value) < 0) {
            QLIBC_ERR_SET(ERR_WRITE);
            return -1;
        }
    }
    return 0;
}

int QLIBCFileGetSection(const char* szFile, const char* szSection, SzHash** ppHash) {
    // `*ppHash` must already be allocated. Entries are added to what it holds, so the returned
    // count covers earlier entries too.
    if (szFile == nullptr || szSection == nullptr || ppHash == nullptr || *ppHash == nullptr) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    QLIBCSzListPtr pair(QLIBCSzListAlloc(512));
    if (!pair) {
        QLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return -1;
    }
    QLIBCFilePtr in(QLIBCFileOpenRead(szFile));
    if (!in) return -1;
    QLIBCLineReader reader(in.get());
    std::string_view line;
    bool inside = false;
    while (reader.Next(line)) {
        const std::string_view text = QLIBCLineText(line);
        if (!inside) {
            // Lines before the first matching header are skipped, and the header line itself is
            // not stored.
            inside = QLIBCSectionHeaderIs(text, szSection);
            continue;
        }
        // Reading ends at the next line starting with '[', so only the first section of that name
        // is read.
        if (StartsSection(text)) break;
        SzList* list = pair.release();
        const bool stored = StoreEntry(text, &list, ppHash);
        pair.reset(list);
        if (!stored) return -1;
    }
    return static_cast<int>((*ppHash)->count);
}

namespace {

// Reads a section into a new hash held by `hash`: its entry count, or -1
// (with no hash when it could not be allocated).
int ReadSection(const char* szFile, const char* szSection, QLIBCSzHashPtr& hash) {
    // A fresh hash is allocated on each call, so any previous content of `hash` is dropped.
    hash.reset(QLIBCSzHashAlloc(1024));
    if (!hash) {
        QLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return -1;
    }
    // The hash is lent out raw because QLIBCFileGetSection takes SzHash**, and it is taken back
    // before returning.
    SzHash* h = hash.release();
    const int n = QLIBCFileGetSection(szFile, szSection, &h);
    hash.reset(h);
    return n;
}

}  // namespace

int QLIBCFileGetSectionValue(const char* szFile, const char* szSection, const char* szKey, char* szValue,
                             int cbValue) {
    QLIBC_CHECK_PTR(szFile, -1);
    QLIBC_CHECK_PTR(szSection, -1);
    QLIBC_CHECK_PTR(szKey, -1);
    QLIBC_CHECK_PTR(szValue, -1);
    QLIBC_CHECK_ARG(0 < cbValue, -1);
    QLIBCSzHashPtr hash;
    const int n = ReadSection(szFile, szSection, hash);
    // A negative count together with an empty hash means the allocation failed and
    // ERR_OUT_OF_MEMORY is already set. Any other failure, and an empty section, are both reported
    // below as ERR_SECTION_NOT_FOUND.
    if (n < 0 && !hash) return -1;
    if (n <= 0) {
        QLIBC_ERR_SET(ERR_SECTION_NOT_FOUND);
        return -1;
    }
    const char* value = QLIBCSzHashGetValue(hash.get(), szKey);
    if (value == nullptr) {
        QLIBC_ERR_SET(ERR_NOT_FOUND);
        return -1;
    }
    // The copy is cut to cbValue - 1 bytes and always terminated. With cbValue 4 and the value
    // "hello", the result is "hel".
    snprintf(szValue, static_cast<size_t>(cbValue), "%s", value);
    return 0;
}

int QLIBCFileEnumSection(const char* szFile, SzList** ppList) {
    // `*ppList` must already be allocated. Names are appended, so the count returned includes any
    // entries it held before.
    if (szFile == nullptr || ppList == nullptr || *ppList == nullptr) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    QLIBCFilePtr in(QLIBCFileOpenRead(szFile));
    if (!in) return -1;
    QLIBCLineReader reader(in.get());
    std::string_view line;
    std::string copy;
    while (reader.Next(line)) {
        const std::string_view text = QLIBCLineText(line);
        if (!QLIBCSectionIsHeader(text)) continue;
        if (line.size() >= kMaxHeaderLine) return -1;
        copy.assign(text);
        // The trim shortens the text in place but not the std::string's size, so the view is built
        // from c_str() to stop at the new terminator. A surrounding pair of double quotes is
        // stripped as well.
        QLIBCStrTrimSpace(copy.data(), nullptr);
        const std::string_view trimmed(copy.c_str());
        const size_t open = trimmed.find('[');
        const size_t close = trimmed.rfind(']');
        if (open == std::string_view::npos || close == std::string_view::npos || close <= open) continue;
        // The name lies between the first '[' and the last ']', and its inner spaces are kept: "[
        // a ]" gives " a ".
        const std::string name(trimmed.substr(open + 1, close - open - 1));
        if (QLIBCSzListPush(ppList, name.c_str()) < 0) return -1;
    }
    return static_cast<int>((*ppList)->count);
}

int QLIBCFileAddSection(const char* szFile, const char* szSection, const SzHash* pHash, const char* szFormat) {
    if (szFile == nullptr || szSection == nullptr || pHash == nullptr) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    // The section is formatted before the file is touched and appended with
    // one write: a bad format or entry leaves the file as it was.
    char* text = nullptr;
    size_t length = 0;
    FILE* mem = open_memstream(&text, &length);
    if (mem == nullptr) {
        QLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return -1;
    }
    const int formatted = QLIBCFileHash2File(mem, szSection, pHash, szFormat);
    const bool closed = fclose(mem) == 0;
    const std::unique_ptr<char, decltype(&free)> owned(text, &free);
    if (formatted != 0) return -1;
    if (!closed) {
        QLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return -1;
    }
    // With "a+" reading starts at the beginning of the file while every write goes to its end; "e"
    // sets close-on-exec. The file is created when it does not exist.
    QLIBCFilePtr f(fopen(szFile, "a+e"));
    if (!f) {
        QLOG(LOG_ERR, "Failed to open %s, errno=%m", szFile);
        QLIBC_ERR_SET(ERR_OPEN);
        return -1;
    }
    QLIBCLineReader reader(f.get());
    std::string_view line;
    bool any = false;
    while (reader.Next(line)) {
        any = true;
        // A section of that name already exists, so 0 is returned and nothing is written.
        if (QLIBCSectionHeaderIs(QLIBCLineText(line), szSection)) return 0;
    }
    // An incomplete read gives -1, so a section is never appended without the whole file having
    // been checked for that name.
    if (!reader.Complete()) return -1;
    // Nothing is prepended only when at least one line was read and the last one ended with a
    // newline. Otherwise one "\n" goes first, an empty file included.
    const std::string bytes = (any && reader.EndedWithNewline() ? "" : "\n") + std::string(text, length);
    // The flush and fsync put the data on disk before 1 is returned. The handle is released before
    // fclose so that QLIBCFilePtr does not close it a second time.
    if (fwrite(bytes.data(), 1, bytes.size(), f.get()) != bytes.size() || fflush(f.get()) != 0 ||
        fsync(fileno(f.get())) != 0 || fclose(f.release()) != 0) {
        QLOG(LOG_ERR, "Failed to write %s, errno=%m", szFile);
        QLIBC_ERR_SET(ERR_WRITE);
        return -1;
    }
    return 1;
}

int QLIBCFileModifySection(const char* szFile, const char* szSection, const char* szNewName, const SzHash* pHash,
                           int mode, const char* szFormat) {
    if (szFile == nullptr || szSection == nullptr) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    const bool write = (mode & 1) != 0;
    // The format is checked before the file is opened, so a bad format leaves the file unchanged.
    if (write && QLIBCFileCheckFormat(szFormat) == 0) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    const char* header = szNewName != nullptr ? szNewName : szSection;
    bool found = false;
    // Each '[' line resets `inside`. A matching header is replaced by the new section, or by
    // nothing in mode 0, and is not copied. Inside a matched section only '#' and ';' lines are
    // copied, and every other line is dropped. This happens for every section of that name, not
    // just the first.
    const auto fill = [&](FILE* in, FILE* out) {
        QLIBCLineReader reader(in);
        std::string_view line;
        bool inside = false;
        while (reader.Next(line)) {
            const std::string_view text = QLIBCLineText(line);
            if (StartsSection(text)) {
                inside = false;
                if (QLIBCSectionHeaderIs(text, szSection)) {
                    found = inside = true;
                    // A failure to write the replacement aborts the rewrite with kFail.
                    if (write && QLIBCFileHash2File(out, header, pHash, szFormat) != 0) return QLIBCRewriteVerdict::kFail;
                    continue;
                }
            } else if (inside && !(text.starts_with('#') || text.starts_with(';'))) {
                continue;
            }
            fwrite(line.data(), 1, line.size(), out);
        }
        // When the whole file was read and no section matched, the result is discarded so the file
        // stays as it was, with ERR_NOT_FOUND set.
        if (!found && reader.Complete()) {
            QLIBC_ERR_SET(ERR_NOT_FOUND);
            return QLIBCRewriteVerdict::kDiscard;
        }
        return QLIBCRewriteVerdict::kCommit;
    };
    const int r = QLIBCFileRewrite(szFile, fill, ERR_READ);
    if (r < 0) return -1;
    // A negative rewrite result becomes -1, zero stays 0, and any positive result becomes 1.
    return r == 0 ? 0 : 1;
}

int QLIBCFileSetSection(const char* szFile, const char* szSection, const char* szNewName, const SzHash* pHash,
                        const char* szFormat) {
    if (pHash == nullptr) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    // Mode 1 writes `pHash` in place of each matched section; QLIBCFileRemoveSection passes 0 to
    // drop them instead.
    return QLIBCFileModifySection(szFile, szSection, szNewName, pHash, 1, szFormat);
}

int QLIBCFileRemoveSection(const char* szFile, const char* szSection) {
    return QLIBCFileModifySection(szFile, szSection, nullptr, nullptr, 0, nullptr);
}

int QLIBCFileSetSectionValue(const char* szFile, const char* szSection, const char* szKey, const char* szValue,
                             const char* szFormat) {
    QLIBC_CHECK_PTR(szFile, -1);
    QLIBC_CHECK_PTR(szSection, -1);
    QLIBC_CHECK_PTR(szKey, -1);
    QLIBC_CHECK_PTR(szValue, -1);
    // Unlike the other writers, this one requires an explicit format.
    QLIBC_CHECK_ARG(NULL != szFormat, -1);
    QLIBCSzHashPtr hash;
    // A missing or empty section gives -1, so a key cannot be added to an empty section this way.
    if (ReadSection(szFile, szSection, hash) <= 0) return -1;
    SzHash* h = hash.release();
    const int set = QLIBCSzHashSetValue(&h, szKey, szValue);
    hash.reset(h);
    if (set < 0) return -1;
    // The section is rewritten whole from the hash, and every section of that name receives these
    // entries. Only a result of 1 counts as success.
    return QLIBCFileSetSection(szFile, szSection, nullptr, hash.get(), szFormat) > 0 ? 0 : -1;
}
