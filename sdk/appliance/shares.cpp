// Shares: the local shares of the file service and their recycle bins.
#include "sdk/appliance/shares.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <strings.h>
#include <vector>

#include "core/errors.h"
#include "core/handles.h"
#include "core/keyvalue.h"
#include "core/lockfile.h"
#include "core/sections.h"
#include "core/settings.h"
#include "sdk/appliance/account_file.h"

namespace {

constexpr int kLockSeconds = 5;
constexpr const char* kShareEntrySeparator = " = ";

bool IsLocalShare(const char* name) {
    return strcasecmp(name, "global") != 0 && strcasecmp(name, QORV_HOME_SHARE) != 0 &&
           strcasecmp(name, "printers") != 0;
}

int EnumLocalUnlocked(SzList** ppList) {
    QLIBCSzListPtr sections(QLIBCSzListAlloc(64));
    if (!sections) {
        QLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return -1;
    }
    SzList* list = sections.release();
    const int n = QLIBCFileEnumSection(QORV_SMB_CONF, &list);
    sections.reset(list);
    if (n < 0) return -1;
    int pushed = 0;
    for (int i = 0; i < n; ++i) {
        const char* name = QLIBCSzListGet(sections.get(), i);
        if (name == nullptr || !IsLocalShare(name)) continue;
        if (QLIBCSzListPush(ppList, name) < 0) return -1;
        ++pushed;
    }
    return pushed;
}

bool IsShareWithRecycleBin(std::string_view name) {
    const std::string copy(name);
    return IsLocalShare(copy.c_str()) || strcasecmp(copy.c_str(), QORV_HOME_SHARE) == 0;
}

// The section a header line opens: the text between its "[" and its last "]".
std::string_view SectionName(std::string_view text) {
    const size_t close = text.rfind(']');
    return text.substr(1, close == std::string_view::npos ? 0 : close - 1);
}

std::string_view Trim(std::string_view text) {
    const size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) return {};
    return text.substr(start, text.find_last_not_of(" \t\r\n") - start + 1);
}

// An entry line's value set to "yes"; the key, the blanks after "=" and the
// line end stay as they were.
std::string SwitchedOn(const std::string& line) {
    const size_t eq = line.find('=');
    const size_t end = line.find_last_not_of("\r\n") + 1;
    const size_t value = std::min(line.find_first_not_of(" \t", eq + 1), end);
    return line.substr(0, value) + "yes" + line.substr(end);
}

// Switches the recycle bin on in every share section of the lines of
// smb.conf: an entry that says otherwise gets "yes" for its value, a section
// without the entry gets "recycle bin = yes" right after its header, indented
// as its first entry. Every other byte stays.
bool SwitchRecycleBinsOn(std::vector<std::string>& lines) {
    const std::string wanted = QORVShareConfParameter(std::string(QORV_RECYCLE_BIN_KEY) + "=");
    std::vector<std::string> out;
    out.reserve(lines.size() + 16);
    size_t header = 0;  // where the share section being read starts in `out`
    bool inShare = false, found = false, indented = false;
    std::string indent;
    const auto closeSection = [&] {
        if (!inShare || found) return;
        if (!out[header].ends_with('\n')) out[header] += '\n';
        const std::string entry = indent + QORV_RECYCLE_BIN_KEY + kShareEntrySeparator + "yes\n";
        out.insert(out.begin() + static_cast<long>(header) + 1, entry);
    };
    for (auto& line : lines) {
        const std::string_view text = QLIBCLineText(line);
        if (QLIBCSectionIsHeader(text)) {
            closeSection();
            header = out.size();
            inShare = IsShareWithRecycleBin(SectionName(Trim(text)));
            found = indented = false;
            indent.clear();
        } else if (inShare && !QLIBCLineIsComment(Trim(text)) && !QORVShareConfParameter(text).empty()) {
            if (!indented) indent = text.substr(0, text.find_first_not_of(" \t"));
            indented = true;
            if (QORVShareConfParameter(text) == wanted) {
                found = true;
                if (strcasecmp(std::string(Trim(text.substr(text.find('=') + 1))).c_str(), "yes") != 0) {
                    line = SwitchedOn(line);
                }
            }
        }
        out.push_back(std::move(line));
    }
    closeSection();
    lines = std::move(out);
    return true;
}

// Switches the recycle bin on for the home share and every local share, in
// one rewrite of smb.conf.
int EnableEveryRecycleBin() {
    if (QLIBCFileLock(QLIBC_LOCK_SMB | QLIBC_LOCK_EX | QLIBC_LOCK_NB, kLockSeconds) != 0) return -1;
    const int r = QORVAccountFileEdit(QORV_SMB_CONF, SwitchRecycleBinsOn);
    QLIBCFileUnlock(QLIBC_LOCK_SMB);
    return r < 0 ? -1 : 0;
}

}  // namespace

std::string QORVShareConfParameter(std::string_view line) {
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return "";
    std::string key;
    for (const char c : line.substr(0, eq)) {
        if (c != ' ' && c != '\t') key += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    return key;
}

int QORVShareEnumLocal(SzList** ppList) {
    if (ppList == nullptr || *ppList == nullptr) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    if (QLIBCFileLock(QLIBC_LOCK_SMB | QLIBC_LOCK_SH | QLIBC_LOCK_NB, kLockSeconds) != 0) return -1;
    const int n = EnumLocalUnlocked(ppList);
    QLIBCFileUnlock(QLIBC_LOCK_SMB);
    return n;
}

int ShareRecycleBinUpgrade() {
    if (QLIBCFileCheckKeyValue(QLIBC_INFO_FILE, QORV_OLD_RECYCLE_BIN_SWITCH, "yes", 0) == 1 &&
        EnableEveryRecycleBin() != 0) {
        return -1;
    }
    if (QLIBCFileLock(QLIBC_LOCK_QORVINFO | QLIBC_LOCK_EX | QLIBC_LOCK_NB, kLockSeconds) != 0) return -1;
    const int removed = QLIBCFileRemoveKey(QLIBC_INFO_FILE, QORV_OLD_RECYCLE_BIN_SWITCH);
    QLIBCFileUnlock(QLIBC_LOCK_QORVINFO);
    return removed < 0 ? -1 : 0;
}
