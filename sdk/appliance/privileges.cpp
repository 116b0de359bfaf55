// Application privileges of the users.
#include "sdk/appliance/privileges.h"

#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "core/handles.h"
#include "core/keyvalue.h"
#include "core/rewrite.h"
#include "core/strings.h"

namespace {

// Starting size in bytes given to QLIBCSzListAlloc for each new privilege list.
constexpr int kListBytes = 512;

// The Unicode upper-case form, however much longer than the text it is.
bool Upper(std::string_view text, std::string& out) {
    const std::string in(text);
    out.assign(in.size() + 1, '\0');
    int n = QLIBCUnicodeUTF8StrUpper(in.c_str(), out.data(), static_cast<int>(out.size()));
    // A result not smaller than the buffer is taken as the length needed, so the call is made once
    // more with that length plus one, because an upper-case form can be longer in bytes than the
    // text.
    if (n >= static_cast<int>(out.size())) {
        out.assign(static_cast<size_t>(n) + 1, '\0');
        n = QLIBCUnicodeUTF8StrUpper(in.c_str(), out.data(), static_cast<int>(out.size()));
    }
    // A negative result, or one that still does not fit after the second call, fails with
    // ERR_UNICODE.
    if (n < 0 || n >= static_cast<int>(out.size())) {
        QLIBC_ERR_SET(ERR_UNICODE);
        return false;
    }
    out.resize(static_cast<size_t>(n));
    return true;
}

// The view has length 5 so that NUL is in the set: a piece must be non-empty and hold no ':', ',',
// CR, LF or NUL, any of which would break the line's layout.
bool PieceOk(std::string_view text) {
    return !text.empty() && text.find_first_of(std::string_view(":,\n\r\0", 5)) == std::string_view::npos;
}

// "NAME:a,b\n" for the user and the list.
bool FormatLine(const char* szUser, const SzList* list, std::string& line) {
    if (szUser == nullptr || list == nullptr || !PieceOk(szUser)) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return false;
    }
    if (!Upper(szUser, line)) return false;
    line += ':';
    bool first = true;
    // Empty entries are skipped with no separator, so user "bob" with {"QORV.FTP", "",
    // "QORV.Rsync"} gives "BOB:QORV.FTP,QORV.Rsync\n".
    for (int i = 0; i < static_cast<int>(list->count); ++i) {
        const std::string_view priv = QLIBCSzListGet(list, i);
        if (priv.empty()) continue;  // a hole
        if (!PieceOk(priv)) {
            QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
            return false;
        }
        if (!first) line += ',';
        line += priv;
        first = false;
    }
    line += '\n';
    return true;
}

// True when the line is the privilege line of the user whose upper-case
// name is `upper`.
bool IsUserLine(std::string_view line, const std::string& upper) {
    const std::string_view text = QLIBCLineText(line);
    // The name before the first ':' is upper-cased without trimming, so "bob:..." matches "BOB"
    // but " BOB:..." does not.
    if (text.empty() || text[0] == '#') return false;
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    std::string name;
    return Upper(text.substr(0, colon), name) && name == upper;
}

}  // namespace

SzList* UserPrivilegeFromFlags(int flags) {
    SzList* list = QLIBCSzListAlloc(kListBytes);
    if (list == nullptr) return nullptr;
    for (const auto& f : QORV_PRIVILEGE_FLAGS) {
        // The cast lets a negative flags value be tested bit by bit; only table bits are looked
        // at, so 0x15 gives QORV.FTP and QORV.Kelvado. On failure the partial list is freed.
        if ((static_cast<unsigned>(flags) & f.bit) != 0 && QLIBCSzListPush(&list, f.privilege) < 0) {
            QLIBCSzListFree(list);
            return nullptr;
        }
    }
    return list;
}

int UserPrivilegeDump(FILE* out, const char* szUser, const SzList* pPrivileges) {
    std::string line;
    if (out == nullptr || !FormatLine(szUser, pPrivileges, line)) {
        if (out == nullptr) QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    return QLIBCWriteBytes(out, line) ? 0 : -1;
}

SzList* UserPrivilegeGet(const char* szUser) {
    std::string upper;
    if (szUser == nullptr || szUser[0] == '\0') {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    if (!Upper(szUser, upper)) return nullptr;
    QLIBCFilePtr in(QLIBCFileOpenRead(QORV_APP_PRIVILEGE_FILE));
    if (!in) return nullptr;
    QLIBCLineReader reader(in.get());
    std::string_view line;
    while (reader.Next(line)) {
        // Only the first line of the user is read; later ones are ignored.
        if (!IsUserLine(line, upper)) continue;
        std::string_view text = QLIBCLineText(line);
        // IsUserLine guarantees a ':', so the text after the first one, stripped of its line end,
        // is the comma-separated list.
        text.remove_prefix(text.find(':') + 1);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
        QLIBCSzListPtr list(QLIBCSzListAlloc(kListBytes));
        if (!list) return nullptr;
        // QLIBCStrTok takes the list by address, so the pointer it leaves goes back into `list`
        // before its result is checked; that way the list is freed on failure.
        SzList* raw = list.release();
        const int n = QLIBCStrTok(std::string(text).c_str(), ",", &raw);
        list.reset(raw);
        if (n < 0) return nullptr;
        return list.release();
    }
    // The loop ends without a match. This is ERR_NOT_FOUND only when the reader got to the end of
    // the file; otherwise it is a read failure.
    QLIBC_ERR_SET(reader.Complete() ? ERR_NOT_FOUND : ERR_READ);
    return nullptr;
}

int QLIBUserPrivilegeSetOne(const char* szUser, const SzList* pPrivileges) {
    std::string line, upper;
    if (!FormatLine(szUser, pPrivileges, line) || !Upper(szUser, upper)) return -1;
    const auto fill = [&](FILE* in, FILE* out) {
        QLIBCLineReader reader(in);
        std::string_view old;
        bool written = false;
        while (reader.Next(old)) {
            // Other lines are copied byte for byte. The first line of the user becomes the new
            // line, and later lines of the user are dropped.
            if (!IsUserLine(old, upper)) {
                fwrite(old.data(), 1, old.size(), out);
            } else if (!written) {
                fputs(line.c_str(), out);
                written = true;
            }
        }
        if (!written) {
            // When the user has no line, one is appended; a last line that lacks its newline gets
            // one first, so the two lines do not join.
            if (!reader.EndedWithNewline()) fputc('\n', out);
            fputs(line.c_str(), out);
        }
        return QLIBCRewriteVerdict::kCommit;
    };
    return QLIBCFileRewriteOrCreate(QORV_APP_PRIVILEGE_FILE, 0644, fill, ERR_READ) < 0 ? -1 : 0;
}
