// Key/value files: single-key reads and changes, many keys through hashes.
#include "core/keyvalue.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <strings.h>

#include "core/log.h"
#include "core/rewrite.h"
#include "core/strings.h"
#include "core/handles.h"

namespace {

// The shared trim (white space, then one pair of quotes), done in `scratch`.
std::string_view Trim(std::string_view raw, std::string& scratch) {
    scratch.assign(raw);
    const int n = QLIBCStrTrimSpace(scratch.data(), nullptr);
    scratch.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return scratch;
}

// A line cut at its first "=", as the appliance's C programs see it: its
// text ends at a NUL byte.
struct KeyLine {
    std::string_view rawKey;  // before the "=" (the line without its "\n" when none)
    std::string_view rest;    // after the "=", raw
    bool hasEquals = false;
};

KeyLine SplitKey(std::string_view line) {
    KeyLine kl;
    const size_t eq = line.find('=');
    const std::string_view key = eq == std::string_view::npos ? line : line.substr(0, eq);
    const size_t nul = key.find('\0');
    if (nul != std::string_view::npos) {
        kl.rawKey = key.substr(0, nul);
    } else if (eq == std::string_view::npos) {
        kl.rawKey = key.ends_with('\n') ? key.substr(0, key.size() - 1) : key;
    } else {
        kl.rawKey = key;
        kl.rest = line.substr(eq + 1);
        kl.hasEquals = true;
    }
    return kl;
}

// The value's raw text; false when the line has none ("=" right at its end).
bool ValueOf(const KeyLine& kl, std::string_view& value) {
    if (!kl.hasEquals) return false;
    value = QLIBCLineText(kl.rest);
    return !(value.empty() || value == "\n");
}

// True when `line` is not a comment and its key is `key`.
bool KeyIs(std::string_view line, std::string_view key, KeyLine& kl, std::string& scratch) {
    if (QLIBCLineIsComment(line)) return false;
    kl = SplitKey(line);
    // Cheap refusal first: the key's bytes must occur before any "=".
    if (kl.rawKey.find(key) == std::string_view::npos) return false;
    return Trim(kl.rawKey, scratch) == key;
}

// Writes one formatted line; notes whether the output now ends with "\n".
void EmitLine(FILE* out, const char* format, const char* key, const char* value, bool& endsWithNewline) {
    const int n = fprintf(out, format, key, value);
    const size_t len = strlen(format);
    if (n > 0 && len > 0) endsWithNewline = format[len - 1] == '\n';
}


}  // namespace

bool QLIBCFormatTakesTwoStrings(const char* szFormat) {
    if (szFormat == nullptr) return false;
    int strings = 0;
    for (const char* p = szFormat; *p != '\0'; ++p) {
        if (*p != '%') continue;
        ++p;
        if (*p == '%') continue;
        if (*p != 's') return false;
        ++strings;
    }
    return strings == 2;
}

bool QLIBCPairFitsOneLine(const char* szKey, const char* szValue) {
    return szKey != nullptr && szKey[0] != '\0' && strpbrk(szKey, "=\n") == nullptr &&
           (szValue == nullptr || strchr(szValue, '\n') == nullptr);
}

int QLIBCFileGetKeyValue(const char* szFile, const char* szKey, char* szValue, int cbValue, int flags) {
    if (szFile == nullptr || szKey == nullptr || flags < 0 || cbValue < 0 || (szValue == nullptr && cbValue != 0)) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    QLIBCFilePtr in(QLIBCFileOpenRead(szFile));
    if (!in) return -1;
    QLIBCLineReader reader(in.get());
    std::string scratch, value;
    std::string_view line;
    KeyLine kl;
    int result = 0;
    while (reader.Next(line)) {
        if (!KeyIs(line, szKey, kl, scratch)) continue;
        std::string_view raw;
        if (!ValueOf(kl, raw)) {
            // A line of the key without a value is a miss that later lines
            // do not undo.
            result = 0;
            break;
        }
        value.assign(Trim(raw, scratch));
        result = static_cast<int>(value.size()) + 1;
        if (szValue != nullptr && cbValue >= result) memcpy(szValue, value.c_str(), value.size() + 1);
        if ((flags & 1) == 0) break;
    }
    if (ferror(in.get())) {
        QLIBC_ERR_SET(ERR_READ);
        return -1;
    }
    if (szValue != nullptr && result > cbValue) {
        QLIBC_ERR_SET(ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    if (result == 0) QLIBC_ERR_SET(ERR_NOT_FOUND);
    return result;
}

namespace {

// True when the format's first "%s" (the key) is followed by a blank.
bool FormatBlankAfterKey(std::string_view format) {
    for (size_t i = 0; i + 1 < format.size(); ++i) {
        if (format[i] != '%') continue;
        if (format[i + 1] == 's') return i + 2 < format.size() && (format[i + 2] == ' ' || format[i + 2] == '\t');
        ++i;  // "%%"
    }
    return false;
}

}  // namespace

int QLIBCFileSetKeyValue(const char* szFile, const char* szKey, const char* szValue, const char* szFormat) {
    if (szFile == nullptr || szKey == nullptr || szValue == nullptr || !QLIBCPairFitsOneLine(szKey, szValue) ||
        (szFormat != nullptr && !QLIBCFormatTakesTwoStrings(szFormat))) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    const char* format = szFormat != nullptr ? szFormat : QLIBC_DEFAULT_LINE_FORMAT;
    const bool blankAfterKey = FormatBlankAfterKey(format);
    // The whole file is scanned in memory and unchanged runs of lines are
    // copied in one piece: settings files are small, and rewritten often.
    const auto fill = [&](FILE* in, FILE* out) {
        std::string data;
        if (!QLIBCReadAll(in, data)) {
            QLIBC_ERR_SET(ERR_WRITE);
            return QLIBCRewriteVerdict::kFail;
        }
        std::string scratch, keyText;
        KeyLine kl;
        bool replaced = false;
        const std::string_view key(szKey), all(data);
        size_t pos = 0, copied = 0;
        while (pos < data.size()) {
            // Only lines that hold the key's bytes can be its lines.
            const void* found = key.empty() ? all.data() + pos : memmem(all.data() + pos, all.size() - pos, key.data(), key.size());
            if (found == nullptr) break;
            const size_t hit = static_cast<size_t>(static_cast<const char*>(found) - all.data());
            const size_t start = hit == 0 ? 0 : all.rfind('\n', hit - 1) + 1;
            const size_t nl = all.find('\n', hit);
            const size_t end = nl == std::string_view::npos ? all.size() : nl + 1;
            if (KeyIs(all.substr(start, end - start), key, kl, scratch)) {
                fwrite(data.data() + copied, 1, start - copied, out);
                copied = end;
                if (!replaced) {
                    // The line keeps its own spelling of the key (spaces, quotes),
                    // but not the blanks before "=" where the format puts its
                    // own: they would grow by one on every rewrite.
                    keyText.assign(kl.rawKey);
                    if (blankAfterKey) {
                        while (!keyText.empty() && (keyText.back() == ' ' || keyText.back() == '\t')) keyText.pop_back();
                    }
                    fprintf(out, format, keyText.c_str(), szValue);
                    replaced = true;
                }
            }
            pos = end;
        }
        fwrite(data.data() + copied, 1, data.size() - copied, out);
        if (!replaced) {
            if (!data.empty() && data.back() != '\n') fputc('\n', out);
            fprintf(out, format, szKey, szValue);
        }
        return QLIBCRewriteVerdict::kCommit;
    };
    if (QLIBCFileRewriteOrCreate(szFile, QLIBC_MODE_FROM_UMASK, fill) < 0) {
        QLOG(LOG_ERR, "Failed to set %s in %s [0x%04X %s:%d]", szKey, szFile, QLIBC_ERRSTATE_ARGS);
        return -1;
    }
    return 1;
}

int QLIBCFileRemoveKey(const char* szFile, const char* szKey) {
    // An empty key would be the key of every blank line.
    if (szFile == nullptr || szKey == nullptr || szKey[0] == '\0') {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    std::string scratch;
    KeyLine kl;
    return QLIBCFileDropLines(szFile, [&](std::string_view line) { return KeyIs(line, szKey, kl, scratch); });
}

int QLIBCFileCheckKeyValue(const char* szFile, const char* szKey, const char* szExpected, int defValue) {
    if (szFile == nullptr || szKey == nullptr || szExpected == nullptr) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return 0;
    }
    char value[512];
    const int r = QLIBCFileGetKeyValue(szFile, szKey, value, sizeof value, 0);
    if (r < 0) {
        QLOG(LOG_DEBUG, "QLIBCFileGetKeyValue(%s) failed [0x%04X %s:%d]", szKey, QLIBC_ERRSTATE_ARGS);
        return 0;
    }
    if (r == 0) return defValue;
    return strcasecmp(value, szExpected) == 0 ? 1 : 0;
}

int QLIBCFileGetKeys(const char* szFile, const SzList* pWanted, SzHash** ppHash, const char* szSep) {
    if (szFile == nullptr || ppHash == nullptr || *ppHash == nullptr || szSep == nullptr) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    QLIBCSzListPtr work(QLIBCSzListAlloc(512));
    if (!work) {
        QLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return -1;
    }
    QLIBCFilePtr in(QLIBCFileOpenRead(szFile));
    if (!in) return -1;
    const bool selective = pWanted != nullptr && pWanted->count > 0;
    if (selective) {
        SzList* list = work.release();
        const SzList* united = QLIBCSzListOr(&list, pWanted, 0);
        work.reset(list);
        if (united == nullptr) {
            QLOG(LOG_ERR, "QLIBCSzListOr() failed!! qorverr=[0x%04X]", static_cast<unsigned>(QLIBCErrGet()));
            return -1;
        }
    }
    QLIBCLineReader reader(in.get());
    std::string copy;
    std::string_view line;
    while (reader.Next(line)) {
        const std::string_view text = QLIBCLineText(line);
        if (QLIBCLineIsComment(text)) continue;
        copy.assign(text);
        char* pos = copy.data();
        char* key = QLIBCStrTokNext(&pos, szSep);
        if (key == nullptr || pos == nullptr) continue;
        char* value = pos;
        if (QLIBCStrTrimSpace(key, nullptr) <= 0) continue;
        QLIBCStrTrimSpace(value, nullptr);
        if (selective) {
            const int index = QLIBCSzListFind(work.get(), key);
            if (index < 0) continue;
            QLIBCSzListRemove(work.get(), index);
        }
        if (QLIBCSzHashSetValue(ppHash, key, value) < 0) return -1;
        if (selective && work->count == 0) break;
    }
    if (ferror(in.get())) {
        QLIBC_ERR_SET(ERR_READ);
        return -1;
    }
    return static_cast<int>((*ppHash)->count);
}

namespace {

// The key of a line as the many-key writer sees it: the whole line trimmed,
// not a comment, its first non-empty token before "=" trimmed again. Absent
// when there is none. `copy` holds the text.
char* ManyKeyOf(std::string_view line, std::string& copy) {
    copy.assign(QLIBCLineText(line));
    if (QLIBCStrTrimSpace(copy.data(), nullptr) <= 0 || QLIBCLineIsComment(copy.c_str())) return nullptr;
    char* pos = copy.data();
    char* key = QLIBCStrTokNext(&pos, "=");
    return key != nullptr && QLIBCStrTrimSpace(key, nullptr) > 0 ? key : nullptr;
}

bool TakeKey(SzHash* hash, const char* key) {
    if (QLIBCSzHashRemoveKey(hash, key) != nullptr) return true;
    QLOG(LOG_ERR, "QLIBCSzHashRemoveKey() szKey=%s", key);
    return false;
}

bool WritePair(FILE* out, const char* format, const char* key, const char* value, bool& endsWithNewline) {
    if (!QLIBCPairFitsOneLine(key, value)) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return false;
    }
    EmitLine(out, format, key, value, endsWithNewline);
    return true;
}

// Appends a line for every key left in `set`, in slot order; their number or -1.
int AppendLeft(FILE* out, const SzHash* set, const char* format, bool endsWithNewline) {
    QLIBCSzListPtr keys(QLIBCSzListAlloc(1024));
    if (!keys) {
        QLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return -1;
    }
    SzList* list = keys.release();
    const int n = QLIBCSzHashEnumKey(set, &list);
    keys.reset(list);
    if (n < 0) {
        QLOG(LOG_ERR, "QLIBCSzHashEnumKey() failed!");
        return -1;
    }
    // New keys must not run on from a last line that lacks its newline.
    if (!endsWithNewline) fputc('\n', out);
    int added = 0;
    for (int i = 0; i < n; ++i) {
        const char* key = QLIBCSzListGet(keys.get(), i);
        if (key == nullptr || *key == '\0') continue;
        if (!WritePair(out, format, key, QLIBCSzHashGetValue(set, key), endsWithNewline)) return -1;
        ++added;
    }
    return added;
}

}  // namespace

int QLIBCFileSetKeys(const char* szFile, SzHash* pSet, SzHash* pRemove, const char* szFormat) {
    if (szFile == nullptr || pSet == nullptr || (szFormat != nullptr && !QLIBCFormatTakesTwoStrings(szFormat))) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    const char* format = szFormat != nullptr ? szFormat : QLIBC_DEFAULT_LINE_FORMAT;
    int count = 0;
    const auto fill = [&](FILE* in, FILE* out) {
        QLIBCLineReader reader(in);
        std::string copy;
        std::string_view line;
        bool endsWithNewline = true;
        while (reader.Next(line)) {
            const char* key = ManyKeyOf(line, copy);
            const char* value = key != nullptr ? QLIBCSzHashGetValue(pSet, key) : nullptr;
            bool ok = true;
            if (key != nullptr && pRemove != nullptr && QLIBCSzHashGetValue(pRemove, key) != nullptr) {
                ok = TakeKey(pRemove, key);
                ++count;
            } else if (value != nullptr) {
                ok = WritePair(out, format, key, value, endsWithNewline) && TakeKey(pSet, key);
                ++count;
            } else {
                fwrite(line.data(), 1, line.size(), out);
                endsWithNewline = reader.EndedWithNewline();
            }
            if (!ok) {
                const std::string text(QLIBCLineText(line));
                QLOG(LOG_ERR, "QLIBILineKeyMoveHash2File() failed! szBuf=%s, szFormat=%s", text.c_str(), format);
                return QLIBCRewriteVerdict::kFail;
            }
        }
        if (pSet->count == 0) return QLIBCRewriteVerdict::kCommit;
        const int added = AppendLeft(out, pSet, format, endsWithNewline);
        if (added < 0) return QLIBCRewriteVerdict::kFail;
        count += added;
        return QLIBCRewriteVerdict::kCommit;
    };
    if (QLIBCFileRewriteOrCreate(szFile, 0644, fill) < 0) return -1;
    return count;
}

int QLIBCFileGetPair(const char* szFile, SzHash** ppHash) {
    if (szFile == nullptr || ppHash == nullptr || *ppHash == nullptr) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    QLIBCFilePtr in(QLIBCFileOpenRead(szFile));
    if (!in) return -1;
    QLIBCSzListPtr pair(QLIBCSzListAlloc(512));
    if (!pair) {
        QLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return -1;
    }
    QLIBCLineReader reader(in.get());
    std::string_view line;
    std::string copy;
    while (reader.Next(line)) {
        copy.assign(QLIBCLineText(line));
        if (QLIBCLineIsComment(copy)) continue;
        SzList* list = pair.release();
        const int split = QLIBCStrSepPair(copy.c_str(), &list);
        pair.reset(list);
        if (split == 0 && QLIBCSzHashSetValue(ppHash, QLIBCSzListGet(pair.get(), 0), QLIBCSzListGet(pair.get(), 1)) < 0)
            return -1;
        QLIBCSzListClear(pair.get());
    }
    return static_cast<int>((*ppHash)->count);
}
