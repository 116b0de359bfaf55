// Local groups: enumeration, lookup, renaming and renumbering, and the
// administrators entry of the file-sharing configuration.
#include "sdk/appliance/groups.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <grp.h>
#include <set>
#include <sys/stat.h>
#include <vector>

#include "core/errors.h"
#include "core/handles.h"
#include "core/keyvalue.h"
#include "core/lockfile.h"
#include "core/log.h"
#include "core/rewrite.h"
#include "core/strings.h"
#include "sdk/appliance/account_file.h"
#include "sdk/appliance/shares.h"
#include "sdk/appliance/users.h"

namespace {

// The lookup buffers start at 1 KiB and double on ERANGE up to 1 MiB.
constexpr size_t kFirstBuffer = 1024;
// At 1 MiB an ERANGE is no longer retried and is reported as ERR_NOT_FOUND, like any failure other
// than ENOMEM.
constexpr size_t kMaxBuffer = size_t{1024} * 1024;
constexpr int kLockSeconds = 5;
constexpr const char* kAdminUsersKey = "admin users";
constexpr const char* kAdminGroupMember = "@administrators";

// getgrnam_r resolves through the system's group sources, not only /etc/group. The strings in `gr`
// point into `buf`, so they are copied into the record before it is freed. Members are joined with
// commas: {"a", "b"} becomes "a,b". A null `group` makes this an existence check only.
bool LookUp(const char* name, QORVGROUP* group) {
    std::vector<char> buf(kFirstBuffer);
    for (;;) {
        struct group gr {};
        struct group* found = nullptr;
        const int rc = getgrnam_r(name, &gr, buf.data(), buf.size(), &found);
        if (rc == ERANGE && buf.size() < kMaxBuffer) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr) {
            QLIBC_ERR_SET(rc == ENOMEM ? ERR_OUT_OF_MEMORY : ERR_NOT_FOUND);
            return false;
        }
        if (group != nullptr) {
            group->name = gr.gr_name;
            group->passwd = gr.gr_passwd != nullptr ? gr.gr_passwd : "";
            group->gid = gr.gr_gid;
            group->members.clear();
            for (char** m = gr.gr_mem; m != nullptr && *m != nullptr; ++m) {
                if (!group->members.empty()) group->members += ',';
                group->members += *m;
            }
        }
        return true;
    }
}

// Any error, including an ERANGE that persists at 1 MiB, counts as an unresolved gid.
bool GidResolves(gid_t gid) {
    std::vector<char> buf(kFirstBuffer);
    for (;;) {
        struct group gr {};
        struct group* found = nullptr;
        const int rc = getgrgid_r(gid, &gr, buf.data(), buf.size(), &found);
        if (rc == ERANGE && buf.size() < kMaxBuffer) {
            buf.resize(buf.size() * 2);
            continue;
        }
        return rc == 0 && found != nullptr;
    }
}

// Picks the lowest id from QORV_FIRST_GROUP_GID that is neither among the ids QORVAccountFileIds
// gathers from the group file nor known to the system's group lookup. It fails with ERR_NOT_FOUND
// when every id below 0xFFFFFFFE is taken.
bool FreeGid(gid_t* gid) {
    std::set<unsigned long> used;
    if (QORVAccountFileIds(QORV_GROUP_FILE, 2, used) < 0) return false;
    for (unsigned long id = QORV_FIRST_GROUP_GID; id < 0xFFFFFFFEUL; ++id) {
        if (used.count(id) == 0 && !GidResolves(static_cast<gid_t>(id))) {
            *gid = static_cast<gid_t>(id);
            return true;
        }
    }
    QLIBC_ERR_SET(ERR_NOT_FOUND);
    return false;
}

// The name must be non-empty, and the name, password and member fields must each pass
// QORVAccountFieldOk before any line is written.
bool RecordOk(const QORVGROUP& g) {
    return !g.name.empty() && QORVAccountFieldOk(g.name) && QORVAccountFieldOk(g.passwd) &&
           QORVAccountFieldOk(g.members);
}

// Replaces the first field of the line that names `from` with `to`.
int RenameDescription(const std::string& from, const std::string& to) {
    // Without a description file there is nothing to rename. Only the first line named `from` that
    // contains ':' changes, and the edit succeeds even when no line matches.
    struct stat st;
    if (stat(QORV_GROUP_DESC_FILE, &st) != 0) return 0;
    const auto edit = [&](std::vector<std::string>& lines) {
        for (auto& line : lines) {
            if (QORVAccountLineName(line) != from || line.find(':') == std::string::npos) continue;
            line.replace(0, from.size(), to);
            break;
        }
        return true;
    };
    return QORVAccountFileEdit(QORV_GROUP_DESC_FILE, edit) < 0 ? -1 : 0;
}

// Users whose primary group was `from` get `to`.
int MovePrimaryGroup(gid_t from, gid_t to) {
    struct stat st;
    // Only a missing file means there are no users to move. Any other stat failure goes on to the
    // edit, which reports its own error.
    if (stat(QORV_PASSWD_FILE, &st) != 0 && errno == ENOENT) return 0;  // no users to move
    // The password-file lock is taken inside the caller's group lock, so the order is always
    // group, then password. The lock is released whatever the edit returns.
    if (QLIBCFileLock(QLIBC_LOCK_PW | QLIBC_LOCK_EX | QLIBC_LOCK_NB, kLockSeconds) != 0) return -1;
    const std::string oldGid = std::to_string(from);
    const auto edit = [&](std::vector<std::string>& lines) {
        for (auto& line : lines) {
            auto fields = QORVAccountLineFields(line);
            // Field 3 of a passwd line is the gid. Every matching line moves; comment lines
            // starting with '#' and lines with fewer than four fields are left alone.
            if (fields.size() < 4 || fields[3] != oldGid || QORVAccountLineName(line).starts_with('#')) continue;
            std::string moved;
            for (size_t i = 0; i < fields.size(); ++i) {
                if (i > 0) moved += ':';
                moved += i == 3 ? std::to_string(to) : std::string(fields[i]);
            }
            if (line.ends_with('\n')) moved += '\n';
            line = moved;
        }
        return true;
    };
    const int r = QORVAccountFileEdit(QORV_PASSWD_FILE, edit);
    QLIBCFileUnlock(QLIBC_LOCK_PW);
    return r < 0 ? -1 : 0;
}

// The gid of the group's first line in /etc/group; `gid` stays as it is when
// that line's gid is no number. False when there is no such line (ERR_NOT_FOUND)
// or the file cannot be read.
bool GroupLineGid(const char* szGroup, unsigned long* gid) {
    // /etc/group is read directly rather than through the group lookup, because the gid to move is
    // the one on the line that will be rewritten.
    QLIBCFilePtr in(QLIBCFileOpenRead(QORV_GROUP_FILE));
    if (!in) return false;
    QLIBCLineReader reader(in.get());
    std::string_view line;
    while (reader.Next(line)) {
        if (QORVAccountLineName(line) != szGroup) continue;
        const auto fields = QORVAccountLineFields(QLIBCLineText(line));
        // When the field is not a number, `gid` keeps the value the caller preloaded (the new
        // gid), so no users are moved.
        if (fields.size() >= 3) QORVAccountParseId(fields[2], gid);
        return true;
    }
    // Complete() separates reaching the end of the file (the group is absent) from a read error.
    QLIBC_ERR_SET(reader.Complete() ? ERR_NOT_FOUND : ERR_READ);
    return false;
}

// Writes the record over the group's line.
int WriteGroupLine(const char* szGroup, const QORVGROUP& g, gid_t gid) {
    // An empty password keeps the line's old password field, or "x" when there is none. For
    // example, "staff:x:100:a" with name "staff2", no password, members "a,b" and gid 1001 becomes
    // "staff2:x:1001:a,b".
    const auto edit = [&](std::vector<std::string>& lines) {
        for (auto& line : lines) {
            if (QORVAccountLineName(line) != szGroup) continue;
            const auto fields = QORVAccountLineFields(line);
            const std::string pass = g.passwd.empty() ? (fields.size() > 1 ? std::string(fields[1]) : "x") : g.passwd;
            std::string written = g.name + ":" + pass + ":" + std::to_string(gid) + ":" + g.members;
            if (line.ends_with('\n')) written += '\n';
            line = written;
            return true;
        }
        // When no line has the name, returning false aborts the edit and leaves ERR_NOT_FOUND.
        QLIBC_ERR_SET(ERR_NOT_FOUND);
        return false;
    };
    return QORVAccountFileEdit(QORV_GROUP_FILE, edit) < 0 ? -1 : 0;
}

int SetGroupLocked(const char* szGroup, const QORVGROUP& g) {
    const bool rename = g.name != szGroup;
    if (rename) {
        SzList* names = QLIBCSzListAlloc(512);
        if (names == nullptr) return -1;
        // A new name is refused when it is already in the group file or known to the system lookup
        // (ERR_BAD_PARAMETERS). A failure to read the names returns -1 with the reader's error.
        const int n = QORVAccountFileNames(QORV_GROUP_FILE, &names);
        bool taken = n < 0;
        for (int i = 0; i < n && !taken; ++i) taken = g.name == QLIBCSzListGet(names, i);
        QLIBCSzListFree(names);
        if (n < 0) return -1;
        if (taken || LookUp(g.name.c_str(), nullptr)) {
            QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
            return -1;
        }
    }
    gid_t gid = g.gid;
    // QORV_NEW_GID asks for a fresh id from FreeGid.
    if (gid == QORV_NEW_GID && !FreeGid(&gid)) return -1;
    // Preloading the new gid makes an unparsable old gid look unchanged, which skips the user
    // move.
    unsigned long oldGid = gid;
    if (!GroupLineGid(szGroup, &oldGid)) return -1;
    // The members move before the group: cut in between, the group still
    // holds its old gid, and the next run picks the same free gid for it (the
    // choice does not look at /etc/passwd) and finishes the move.
    if (oldGid != gid && MovePrimaryGroup(static_cast<gid_t>(oldGid), gid) < 0) {
        QLOG(LOG_ERR, "Failed to move the users of gid %lu to %u [0x%04X %s:%d]", oldGid, gid, QLIBC_ERRSTATE_ARGS);
        return -1;
    }
    if (WriteGroupLine(szGroup, g, gid) < 0) return -1;
    // A failed description rename is only logged; the group line is already renamed, so the result
    // is still 1.
    if (rename && RenameDescription(szGroup, g.name) < 0) {
        QLOG(LOG_ERR, "Failed to rename %s in %s [0x%04X %s:%d]", szGroup, QORV_GROUP_DESC_FILE, QLIBC_ERRSTATE_ARGS);
    }
    // 1 when the group was renamed, 0 when only other fields changed.
    return rename ? 1 : 0;
}

std::string Trimmed(std::string_view text) {
    std::string copy(text);
    // The trim writes its result into the buffer and ends it with a zero byte, so the string is
    // cut back to strlen.
    QLIBCStrTrimSpace(copy.data(), copy.data());
    copy.resize(strlen(copy.c_str()));
    return copy;
}

// Any line starting with '[' after trimming ends the current section.
bool IsHeader(std::string_view line) { return Trimmed(line).starts_with('['); }

// Compared without regard to case, so "[Global]" matches but "[ global ]" does not.
bool IsGlobalHeader(std::string_view line) {
    std::string t = Trimmed(line);
    for (auto& c : t) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return t == "[global]";
}

// Matched without regard to case and only as a whole item bounded by a comma, blank, tab or either
// end. "x,@Administrators" matches; "@administrators2" does not, and the search resumes after it.
bool NamesAdminGroup(std::string_view value) {
    std::string v(value);
    for (auto& c : v) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    size_t at = 0;
    while ((at = v.find(kAdminGroupMember, at)) != std::string::npos) {
        const size_t end = at + strlen(kAdminGroupMember);
        const bool startOk = at == 0 || v[at - 1] == ',' || v[at - 1] == ' ' || v[at - 1] == '\t';
        const bool endOk = end == v.size() || v[end] == ',' || v[end] == ' ' || v[end] == '\t';
        if (startOk && endOk) return true;
        at = end;
    }
    return false;
}

// Running it twice adds the member once. Without a [global] section, the section and the entry are
// put at the top. With an "admin users" line, the member is appended to its value unless already
// named there. Otherwise the entry goes right after the header.
bool AddAdminUsers(std::vector<std::string>& lines) {
    const std::string entry = std::string("\t") + kAdminUsersKey + " = " + kAdminGroupMember + "\n";
    size_t header = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
        if (IsGlobalHeader(lines[i])) {
            header = i;
            break;
        }
    }
    if (header == lines.size()) {
        lines.insert(lines.begin(), {"[global]\n", entry});
        return true;
    }
    // Without its newline the header would run into the inserted entry.
    if (!lines[header].ends_with('\n')) lines[header] += '\n';
    for (size_t i = header + 1; i < lines.size() && !IsHeader(lines[i]); ++i) {
        std::string& line = lines[i];
        const std::string_view text = QLIBCLineText(line);
        // Comment lines are skipped, and only a line that QORVShareConfParameter gives as
        // "adminusers" is edited. For example, "admin users = bob" becomes "admin users = bob,
        // @administrators", and an empty value becomes "@administrators".
        if (QLIBCLineIsComment(Trimmed(text)) || QORVShareConfParameter(text) != "adminusers") continue;
        const std::string value = Trimmed(text.substr(text.find('=') + 1));
        if (NamesAdminGroup(value)) return true;
        const bool newline = line.ends_with('\n');
        std::string head(text.substr(0, text.find('=') + 1));
        line = head + " " + (value.empty() ? std::string(kAdminGroupMember) : value + ", " + kAdminGroupMember) +
               (newline ? "\n" : "");
        return true;
    }
    // Reached when the section has no such line; the entry becomes the first one of [global].
    lines.insert(lines.begin() + static_cast<long>(header) + 1, entry);
    return true;
}

}  // namespace

// Lists only names in the local group file, unlike the lookups below, which also see the system's
// other group sources.
int GroupEnum(SzList** ppList) { return QORVAccountFileNames(QORV_GROUP_FILE, ppList); }

// `pGid` may be null to only test that the group resolves.
int GroupGetGid(const char* szGroup, gid_t* pGid) {
    if (szGroup == nullptr || szGroup[0] == '\0') {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    QORVGROUP group;
    if (!LookUp(szGroup, &group)) return -1;
    if (pGid != nullptr) *pGid = group.gid;
    return 0;
}

int QORVGroupGet(const char* szGroup, QORVGROUP* pGroup) {
    if (szGroup == nullptr || szGroup[0] == '\0' || pGroup == nullptr) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    return LookUp(szGroup, pGroup) ? 0 : -1;
}

int GroupSet(const char* szGroup, const QORVGROUP* pGroup) {
    if (szGroup == nullptr || szGroup[0] == '\0' || pGroup == nullptr || !RecordOk(*pGroup)) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    // The group lock is held across the whole change, including the user move, the group line and
    // the description rename, and it is released whatever the result.
    if (QLIBCFileLock(QLIBC_LOCK_GR | QLIBC_LOCK_EX | QLIBC_LOCK_NB, kLockSeconds) != 0) return -1;
    const int r = SetGroupLocked(szGroup, *pGroup);
    QLIBCFileUnlock(QLIBC_LOCK_GR);
    return r;
}

int GroupAddDomainAdminGrp() {
    // The file-sharing configuration lock is held only for the edit. A lock failure returns -1
    // before any change.
    if (QLIBCFileLock(QLIBC_LOCK_SMB | QLIBC_LOCK_EX | QLIBC_LOCK_NB, kLockSeconds) != 0) return -1;
    const int r = QORVAccountFileEdit(QORV_SMB_CONF_FILE, AddAdminUsers);
    QLIBCFileUnlock(QLIBC_LOCK_SMB);
    return r < 0 ? -1 : 0;
}
