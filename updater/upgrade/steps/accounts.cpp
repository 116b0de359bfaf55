// Account, group and privilege upgrade steps: the mail service's groups and
// users, the administrators group, the per-user settings and application
// privilege files, the home directories in /etc/passwd, the file-sharing
// password file and the permissions of the password files.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <string_view>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/errors.h"
#include "core/handles.h"
#include "core/keyvalue.h"
#include "core/lines.h"
#include "core/log.h"
#include "core/rewrite.h"
#include "core/strings.h"
#include "core/szlist.h"
#include "sdk/appliance/event_log.h"
#include "sdk/appliance/groups.h"
#include "sdk/appliance/privileges.h"
#include "sdk/appliance/users.h"
#include "updater/upgrade/steps/steps.h"

namespace {

constexpr const char* kGroupFile = "/etc/group";
constexpr const char* kPasswdFile = "/etc/passwd";
constexpr const char* kShadowFile = "/etc/shadow";
constexpr const char* kGroupDescFile = "/etc/group_desc";
constexpr const char* kSmbPasswdFile = "/usr/qorv/etc/private/smbpasswd";
constexpr const char* kUserConfFile = "/etc/qorvuser.conf";
constexpr const char* kPrivilegeFile = "/etc/qorvappprivilege.conf";
constexpr const char* kMailFile = "/etc/mail";
constexpr const char* kHomesDir = "/var/services/homes";
constexpr const char* kAdminGroup = "administrators";
constexpr gid_t kAdminGid = 101;
constexpr uid_t kRenewUid = 1022;
constexpr gid_t kRenewGid = 102;
constexpr uint32_t kEventAdminGroupRenamed = 0x11800602;
// GetLine starts at this size and grows it fourfold on each ERR_BUFFER_TOO_SMALL while it is below
// 64 MiB: 4096, 16384, and so on up to 67108864, past which the error is returned as it stands.
constexpr size_t kBufferBig = 4096;
// WritePasswdEntries starts its getpwent_r buffer here and doubles it on ERANGE while it is below
// kPwBufferMax: 1024, 2048 … 1048576. An entry that still does not fit ends the walk as a failure.
constexpr size_t kPwBufferFirst = 1024;
constexpr size_t kPwBufferMax = size_t{1024} * 1024;

// Compared without case, so "Admin" and "GUEST" also match. The privilege steps leave these two
// accounts out.
bool IsAdminOrGuest(const std::string& name) {
    return strcasecmp(name.c_str(), "admin") == 0 || strcasecmp(name.c_str(), "guest") == 0;
}

// These files are world-readable by rule: 0644 once replaced; the owner and group
// the rewrite kept stay.
bool SetMode0644(const char* path) {
    // Runs on the path after the rewrite has renamed the new file into place. A failure is logged
    // and returned as false: the passwd step turns it into -1, while the user-conf and privilege
    // steps ignore it.
    if (chmod(path, 0644) == 0) return true;
    QLOG(LOG_ERR, "fchmod failed. errno:%d, message:%m", errno);
    return false;
}

// QLIBCFileGetLine into a buffer that holds any line: its result.
int GetLine(const char* file, const std::string& pattern, std::string& line) {
    std::vector<char> buf(kBufferBig);
    for (;;) {
        // On ERR_BUFFER_TOO_SMALL the whole lookup is repeated with the larger buffer, so the file
        // is read again from its start.
        const int r = QLIBCFileGetLine(file, pattern.c_str(), buf.data(), static_cast<int>(buf.size()), 2);
        if (r < 0 && QLIBCErrGet() == ERR_BUFFER_TOO_SMALL && buf.size() < kPwBufferMax * 64) {
            buf.resize(buf.size() * 4);
            continue;
        }
        // `line` is assigned only when a line was found, so on 0 or an error the caller's string
        // keeps its old text.
        if (r > 0) line.assign(buf.data());
        return r;
    }
}

// 1 when `file` holds a line that matches `pattern` under `flags`, 0 when it
// holds none (a missing file holds none), -1 when it cannot be read.
int HoldsLine(const char* file, const char* pattern, int flags) {
    // Only ENOENT counts as "no line". Any other access failure falls through to the read, which
    // then reports -1.
    if (access(file, F_OK) != 0 && errno == ENOENT) return 0;
    // Only whether a line exists matters here. A match longer than one character returns
    // ERR_BUFFER_TOO_SMALL, and that is counted as found on the next lines.
    char line[2];
    const int r = QLIBCFileGetLine(file, pattern, line, sizeof line, flags);
    if (r < 0 && QLIBCErrGet() != ERR_BUFFER_TOO_SMALL) return -1;
    return r == 0 ? 0 : 1;
}

// Removes the line of `file` that starts with `prefix`, when there is one.
void RemoveLineStarting(const char* file, const std::string& prefix) {
    if (access(file, F_OK) != 0 && errno == ENOENT) return;
    std::string line;
    // The full matched line is fetched first because QLIBCFileRemoveLine is given the exact text
    // of the line to drop.
    const int found = GetLine(file, prefix, line);
    if (found == 0) return;
    // A read error, or a removal that dropped nothing, is only logged. The caller is told nothing
    // and carries on.
    if (found < 0 || QLIBCFileRemoveLine(file, line.c_str()) <= 0) {
        QLOG(LOG_ERR, "Remove %s failed from %s", found > 0 ? line.c_str() : prefix.c_str(), file);
    }
}

// The name of the temporary file behind a stream, for messages.
std::string StreamName(FILE* f, const char* fallback) {
    char link[64];
    char name[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fileno(f));
    // readlink does not add a terminator, so the string is built from the returned length. The
    // name is cut at 4095 bytes, and a link that cannot be read gives `fallback`.
    const ssize_t n = readlink(link, name, sizeof name - 1);
    if (n <= 0) return fallback;
    return std::string(name, static_cast<size_t>(n));
}

// True when the member list of a group line (the names after its last ":")
// holds `name` as a whole member: "sysadmin" is not "admin".
bool HasMember(std::string_view line, std::string_view name) {
    const size_t colon = line.rfind(':');
    std::string_view members = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    for (;;) {
        const size_t comma = members.find(',');
        // Example: with "smmsp:x:25:sysadmin,admin" the members are "sysadmin,admin". The first
        // piece "sysadmin" differs from "admin", and the second piece matches, so the result is
        // true. A line with no ":" has no members.
        if (members.substr(0, comma) == name) return true;
        if (comma == std::string_view::npos) return false;
        members.remove_prefix(comma + 1);
    }
}

}  // namespace

int UpdateSmmspGroup() {
    static constexpr const char* kKey = "smmsp:";
    char line[1024] = "";
    // A missing line, an unreadable file, or a line longer than 1023 bytes is logged and ends the
    // step with 0. The boot is not failed for it.
    if (QLIBCFileGetLine(kGroupFile, kKey, line, sizeof line, 2) <= 0) {
        QLOG(LOG_ERR, "QLIBCFileGetLine() failed! file=[%s] key=[%s] errno=[0x%04X]", kGroupFile, kKey,
             static_cast<unsigned>(QLIBCErrGet()));
        return 0;
    }
    std::string group(line);
    if (HasMember(group, "admin")) {
        // Already a member: nothing to write. The summary has always said -1
        // here; a group that needs no change is not a failure of the boot.
        QLOG(LOG_ERR, "%s, err=%d", __func__, -1);
        return 0;
    }
    // The member list starts after the last ":"; "nobody" stays last.
    const size_t cut = group.find(',') != std::string::npos ? group.rfind(',') : group.rfind(':');
    if (group.find("nobody") != std::string::npos && cut != std::string::npos &&
        group.compare(cut + 1, std::string::npos, "nobody") == 0) {
        char members[64];
        snprintf(members, sizeof members, "%s,%s", "admin", "nobody");
        group.replace(cut + 1, std::string::npos, members);
    } else {
        group += ",admin";
    }
    // A failed write is only logged. The step still logs err=0 and returns 0.
    if (QLIBCFileSetLine(kGroupFile, kKey, group.c_str(), 2) <= 0) {
        QLOG(LOG_ERR, "QLIBCFileSetLine() write %s failed! key=[%s] errno=[0x%04X]", kGroupFile, kKey,
             static_cast<unsigned>(QLIBCErrGet()));
    }
    QLOG(LOG_ERR, "%s, err=%d", __func__, 0);
    return 0;
}

namespace {

// Writes every entry of the account databases to `out`, ordinary users' homes
// under the homes share, directory accounts left out. False when the walk
// stopped at an error: a partial list must never become /etc/passwd.
bool WritePasswdEntries(FILE* out) {
    std::vector<char> buf(kPwBufferFirst);
    bool ok = true;
    // Enumeration restarts at the first entry, and endpwent at the end closes it on every exit
    // path, including errors.
    setpwent();
    for (;;) {
        struct passwd pw {};
        struct passwd* found = nullptr;
        const int rc = getpwent_r(&pw, buf.data(), buf.size(), &found);
        // ERANGE means the entry did not fit. The buffer doubles and the same call is made again,
        // until kPwBufferMax.
        if (rc == ERANGE && buf.size() < kPwBufferMax) {
            buf.resize(buf.size() * 2);
            continue;
        }
        // ENOENT marks the end of the account databases, which is the normal way out.
        if (rc == ENOENT) break;
        if (rc != 0 || found == nullptr) {
            // errno is set to the returned code so that %m in the message describes it.
            errno = rc;
            QLOG(LOG_ERR, "getpwent failed. errno:%d, message:%m", rc);
            ok = false;
            break;
        }
        // Names holding a backslash or an "@" are the directory accounts this walk leaves out.
        // They are not written at all.
        if (strchr(pw.pw_name, '\\') != nullptr || strchr(pw.pw_name, '@') != nullptr) continue;
        std::string home;
        // Only uid 1024 and uids above 1025 get a home under the homes share. For example, uid
        // 1026 named "user1" gets "/var/services/homes/user1", while uid 1025 and lower keep their
        // own directory. `home` is declared outside the if so the buffer pw_dir points into lives
        // until putpwent.
        if (pw.pw_uid > 1025 || pw.pw_uid == 1024) {
            char path[kBufferBig];
            snprintf(path, sizeof path, "%s/%s", kHomesDir, pw.pw_name);
            home = path;
            pw.pw_dir = home.data();
        }
        if (putpwent(&pw, out) != 0) {
            QLOG(LOG_ERR, "putpwent failed for %s. errno:%d, message:%m", pw.pw_name, errno);
            ok = false;
            break;
        }
    }
    endpwent();
    return ok;
}

int UPDTpasswdRewrite() {
    bool filled = false;
    bool written = false;
    const auto fill = [&](FILE*, FILE* out) {
        filled = true;
        written = WritePasswdEntries(out);
        // The rewrite acts on this verdict. It gets kCommit only when every entry was written.
        return written ? QLIBCRewriteVerdict::kCommit : QLIBCRewriteVerdict::kFail;
    };
    QLIBCRewriteFailure failure;
    if (QLIBCFileRewriteOrCreate(kPasswdFile, 0644, fill, -1, &failure) < 0) {
        // errno is taken from the failed stage so that %m names that stage's error. Each stage of
        // the rewrite gets the message of its step, and a stage not listed here logs nothing
        // before -1 is returned.
        const int err = errno = failure.error;
        using Stage = QLIBCRewriteStage;
        if (failure.stage == Stage::kCreateTemp) {
            QLOG(LOG_ERR, "mkstemp passwd tmpfile failed. errno:%d, message:%m", err);
        } else if (failure.stage == Stage::kOpenTemp) {
            QLOG(LOG_ERR, "open passwd tmpfile failed. errno:%d, message:%m", err);
        } else if (failure.stage == Stage::kWrite || failure.stage == Stage::kFlush) {
            QLOG(LOG_ERR, "fflush failed. errno:%d, message:%m", err);
        } else if (failure.stage == Stage::kSync) {
            QLOG(LOG_ERR, "fsync failed. errno:%d, message:%m", err);
        } else if (failure.stage == Stage::kOwner || failure.stage == Stage::kMode) {
            QLOG(LOG_ERR, "fchmod failed. errno:%d, message:%m", err);
        } else if (failure.stage == Stage::kRename) {
            QLOG(LOG_ERR, "%s, ret: %d", __func__, 0);
            QLOG(LOG_ERR, "rename passwd failed. errno:%d, message:%m", err);
        }
        return -1;
    }
    QLOG(LOG_ERR, "%s, ret: %d", __func__, 0);
    // The mode is set again after the rename so the new /etc/passwd ends at 0644. A chmod failure
    // makes the step fail.
    return SetMode0644(kPasswdFile) ? 0 : -1;
}

}  // namespace

int UpdatePasswdUserHomePathSet() {
    const int err = UPDTpasswdRewrite();
    if (err < 0) QLOG(LOG_ERR, "Rewrite /etc/passwd user home failed.");
    QLOG(LOG_ERR, "%s, err: %d", __func__, err);
    return err;
}

namespace {

bool WriteUserConf(FILE* out) {
    QORVLocalUserInfoList users;
    if (QORVLocalUserInfoEnum(&users) < 0) {
        QLOG(LOG_ERR, "QORVLocalUserInfoEnum failed. qorverr=[0x%04X]", static_cast<unsigned>(QLIBCErrGet()));
        return false;
    }
    for (const QORVLocalUserInfo* u = users.get(); u != nullptr; u = u->pNext.get()) {
        // Only uids above 1025 are written, one line each in the form "name:11:mail".
        if (u->uid <= 1025) continue;
        char mail[1024] = "";
        // The mail value is looked up in /etc/mail under the user's name. When the lookup fails
        // the field is cleared, so the line still goes out as "name:11:".
        if (QLIBCFileGetKeyValue(kMailFile, u->name.c_str(), mail, sizeof mail, 0) < 0) {
            QLOG(LOG_ERR, "QLIBCFileGetKeyValue failed. qorverr=[0x%04X]", static_cast<unsigned>(QLIBCErrGet()));
            mail[0] = '\0';
        }
        if (fprintf(out, "%s:11:%s\n", u->name.c_str(), mail) < 0) {
            QLOG(LOG_ERR, "fprintf failed. errno:%d, message:%m", errno);
            return false;
        }
    }
    return true;
}

int UPDTQorvUserConfInit() {
    bool filled = false;
    bool written = false;
    const auto fill = [&](FILE*, FILE* out) {
        filled = true;
        written = WriteUserConf(out);
        return written ? QLIBCRewriteVerdict::kCommit : QLIBCRewriteVerdict::kFail;
    };
    QLIBCRewriteFailure failure;
    const int ret = QLIBCFileRewriteOrCreate(kUserConfFile, 0644, fill, -1, &failure) < 0 ? -1 : 0;
    // `filled` separates a failure before the fill ran from one during or after it. errno is taken
    // from the failure record so %m reports that stage.
    errno = failure.error;
    if (ret < 0 && !filled) {
        QLOG(LOG_ERR, "get user uid failed. errno=%d", errno);
    } else if (failure.stage == QLIBCRewriteStage::kWrite || failure.stage == QLIBCRewriteStage::kFlush) {
        QLOG(LOG_ERR, "fprintf failed. errno:%d, message:%m", errno);
    } else if (failure.stage == QLIBCRewriteStage::kOwner || failure.stage == QLIBCRewriteStage::kMode) {
        QLOG(LOG_ERR, "fchmod failed. errno:%d, message:%m", errno);
    }
    QLOG(LOG_ERR, "%s, ret: %d", __func__, ret);
    // The step's result is the rewrite's result alone. The chmod outcome is only logged.
    if (ret == 0) SetMode0644(kUserConfFile);
    return ret;
}

}  // namespace

int UpdateUserConfInit() {
    const int err = UPDTQorvUserConfInit();
    if (err < 0) QLOG(LOG_ERR, " Create /etc/qorvuser failed.");
    QLOG(LOG_ERR, "%s, err: %d", __func__, err);
    return err;
}

int UpdateCreateTresmoUsers() {
    struct Missing {
        bool isGroup;
        const char* name;
        const char* passwdLine;  // /etc/group or /etc/passwd
        const char* shadowLine;  // users only
    };
    // The groups come before the users, so gids 125 and 143 are in /etc/group before the passwd
    // lines that name them. The first failed write stops the loop with -1.
    static constexpr Missing kEntries[] = {
        {true, "postfix", "postfix:x:125:postfix", nullptr},
        {true, "maildrop", "maildrop:x:126:", nullptr},
        {true, "dovecot", "dovecot:x:143:dovecot", nullptr},
        {false, "postfix", "postfix:x:125:125:Postfix User:/nonexist:/sbin/nologin", "postfix:*:10933:0:99999:7:::"},
        {false, "dovecot", "dovecot:x:143:143:Dovecot User:/nonexist:/sbin/nologin", "dovecot:*:10933:0:99999:7:::"},
    };
    int err = 0;
    for (const auto& e : kEntries) {
        if (e.isGroup) {
            gid_t gid = 0;
            // A group that already resolves is left as it is. Only missing groups get their line.
            if (GroupGetGid(e.name, &gid) == 0) continue;
            if (QLIBCFileAddLine(kGroupFile, nullptr, e.passwdLine, 0) < 0) {
                QLOG(LOG_ERR, "Failed to QLIBCFileAddLine in to /etc/group.");
                err = -1;
                break;
            }
            continue;
        }
        // The passwd line goes in first and makes the user resolve, so a run
        // cut before the shadow line went in left the user with this step's
        // own passwd line and no shadow line: the rerun adds just that.
        uid_t uid = 0;
        if (UserGetUGid(e.name, &uid, nullptr) == 0) {
            const std::string shadowKey = std::string(e.name) + ":";
            // A user that resolves gets only the shadow line, and only when its /etc/passwd line
            // is exactly this step's line and /etc/shadow has no "name:" line. A user with any
            // other passwd line is left alone.
            if (HoldsLine(kPasswdFile, e.passwdLine, QLIBC_LINE_AT_START | QLIBC_LINE_AT_END) != 1 ||
                HoldsLine(kShadowFile, shadowKey.c_str(), QLIBC_LINE_AT_START) != 0) {
                continue;
            }
        } else if (QLIBCFileAddLine(kPasswdFile, nullptr, e.passwdLine, 0) < 0) {
            QLOG(LOG_ERR, "Failed to QLIBCFileAddLine in to /etc/passwd.");
            err = -1;
            break;
        }
        if (QLIBCFileAddLine(kShadowFile, nullptr, e.shadowLine, 0) < 0) {
            QLOG(LOG_ERR, "Failed to QLIBCFileAddLine in to /etc/shadow.");
            err = -1;
            break;
        }
    }
    QLOG(LOG_ERR, "%s, err: %d", __func__, err);
    return err;
}

int UpdateRemoveShadowWorldRead() {
    for (const char* path : {kSmbPasswdFile, kShadowFile}) {
        struct stat st {};
        if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // Clears the read, write and execute bits for others and keeps everything else. 0644
        // becomes 0640 and 0666 becomes 0660. Missing or non-regular files are skipped, failures
        // are only logged, and the step always returns 0.
        if (chmod(path, (st.st_mode & 07777) & ~static_cast<mode_t>(07)) != 0) {
            QLOG(LOG_ERR, "chmod %s failed, %m", path);
        }
    }
    QLOG(LOG_ERR, "%s", __func__);
    return 0;
}

namespace {

// The first "administrators<n>" that names no group, or "" when all are taken.
std::string FreeAdminGroupName() {
    // Tries "administrators1" up to "administrators1023" and returns the first one for which
    // GroupGetGid finds no group.
    for (int n = 1; n <= 1023; ++n) {
        char name[64];
        snprintf(name, sizeof name, "%s%d", kAdminGroup, n);
        if (GroupGetGid(name, nullptr) < 0) return name;
    }
    return "";
}

// A group "administrators" of a directory service gives the local one its name.
int RenameDirectoryAdminGroup() {
    gid_t gid = 0;
    // Acts only when "administrators" resolves to a gid above 65535. This code takes such a gid as
    // the directory service's group, and a local or absent group returns 0 at once.
    if (GroupGetGid(kAdminGroup, &gid) < 0 || gid <= 65535) return 0;
    const std::string newName = FreeAdminGroupName();
    if (newName.empty()) {
        QLOG(LOG_ERR, "No free name to rename group %s", kAdminGroup);
        return 0;
    }
    QORVGROUP group;
    if (QORVGroupGet(kAdminGroup, &group) < 0) {
        QLOG(LOG_ERR, "Failed to QORVGroupGet(%s) [0x%04X %s:%d]", kAdminGroup, QLIBC_ERRSTATE_ARGS);
        return -1;
    }
    group.name = newName;
    const int renamed = GroupSet(kAdminGroup, &group);
    // GroupSet above 0 records the rename in the system event log, with the old and new names. A
    // result of 0 does nothing, and a failure is only logged, so the step goes on.
    if (renamed > 0) {
        SystemLogEventAdd(2, 1, kEventAdminGroupRenamed, kAdminGroup, newName.c_str(), "", "");
    } else if (renamed < 0) {
        QLOG(LOG_ERR, "Failed to GroupSet(%s) [0x%04X %s:%d]", kAdminGroup, QLIBC_ERRSTATE_ARGS);
    }
    return 0;
}

int AddAdminGroup() {
    {
        // "a+" creates the privilege file when it is missing and leaves its content untouched. The
        // handle closes at the end of the block, and a file that cannot be opened fails the step
        // before any group is touched.
        QLIBCFilePtr touch(fopen(kPrivilegeFile, "a+e"));
        if (!touch) return -1;
    }
    if (RenameDirectoryAdminGroup() < 0) return -1;
    gid_t gid = 0;
    // Once a group of that name resolves, nothing is added. A gid other than kAdminGid is logged
    // and left as it is.
    if (GroupGetGid(kAdminGroup, &gid) == 0) {
        if (gid != kAdminGid) {
            QLOG(LOG_ERR, "There is a group named %s whose gid = %d.", kAdminGroup, static_cast<int>(gid));
        }
        return 0;
    }
    char groupLine[256];
    char descLine[256];
    // The line reads "administrators:x:101:admin", with admin as the only member.
    snprintf(groupLine, sizeof groupLine, "%s:x:%d:%s", kAdminGroup, static_cast<int>(kAdminGid), "admin");
    snprintf(descLine, sizeof descLine, "%s:System default admin group", kAdminGroup);
    // The description goes in before the group, and only when it is not there
    // yet: the group's line is what tells a rerun that the work is done, so it
    // is written last.
    char descKey[64];
    snprintf(descKey, sizeof descKey, "%s:", kAdminGroup);
    const bool described = HoldsLine(kGroupDescFile, descKey, QLIBC_LINE_AT_START) == 1;
    // A nullptr line marks an entry to skip, so an existing description is not written twice on a
    // rerun.
    const std::pair<const char*, const char*> adds[] = {{kGroupDescFile, described ? nullptr : descLine},
                                                        {kGroupFile, groupLine}};
    for (const auto& [file, line] : adds) {
        if (line != nullptr && QLIBCFileAddLine(file, nullptr, line, QLIBC_LINE_AFTER) < 0) {
            QLOG(LOG_ERR, "Failed to QLIBCFileAddLine in to %s. [0x%04X %s:%d]", file, QLIBC_ERRSTATE_ARGS);
            return -1;
        }
    }
    return 0;
}

}  // namespace

int UpdateAddAdminGroup() {
    const int err = AddAdminGroup();
    QLOG(LOG_ERR, "%s, err: %d", __func__, err);
    return err;
}

namespace {

bool WritePrivileges(FILE* in, FILE* out) {
    QLIBCLineReader reader(in);
    std::string_view raw;
    while (reader.Next(raw)) {
        std::string line(QLIBCLineText(raw));
        // Comment lines and blank lines are passed over. A line with no ":" makes the whole
        // rewrite fail.
        if (line.starts_with('#') || line.find_first_not_of(" \t\r\n") == std::string::npos) continue;
        const size_t colon = line.find(':');
        if (colon == std::string::npos) {
            QLOG(LOG_ERR, "Bad line in %s: no ':'", kUserConfFile);
            return false;
        }
        const std::string name = line.substr(0, colon);
        if (IsAdminOrGuest(name)) continue;
        // The flags are the second field. For "user1:11:" the field is "11:", which is cut to "11"
        // and read as 11. Text that is not a number reads as 0.
        std::string flagsField = line.substr(colon + 1);
        flagsField = flagsField.substr(0, flagsField.find(':'));
        const int flags = static_cast<int>(strtol(flagsField.c_str(), nullptr, 10));
        QLIBCSzListPtr list(UserPrivilegeFromFlags(flags));
        if (!list) {
            QLOG(LOG_ERR, "UserPrivilegeFromFlags failed for %s. qorverr=[0x%04X]", name.c_str(),
                 static_cast<unsigned>(QLIBCErrGet()));
            return false;
        }
        // QLIBCSzListPush takes the list by address and may replace it, so ownership is released
        // for the call and taken back from whatever it left.
        SzList* raw_list = list.release();
        const int pushed = QLIBCSzListPush(&raw_list, QORV_PRIV_KELVADO);
        list.reset(raw_list);
        if (pushed < 0 || UserPrivilegeDump(out, name.c_str(), list.get()) < 0) {
            QLOG(LOG_ERR, "UserPrivilegeDump failed for %s. qorverr=[0x%04X]", name.c_str(),
                 static_cast<unsigned>(QLIBCErrGet()));
            return false;
        }
    }
    // Separates the end of the file from a read error, so a read cut short never commits a partial
    // file.
    if (!reader.Complete()) {
        QLOG(LOG_ERR, "read %s failed (%m)", kUserConfFile);
        return false;
    }
    return true;
}

}  // namespace

int UpdateQorvUserAppPrivilegeInit() {
    int ret = -1;
    // The user configuration is opened before the rewrite and read inside the fill. The new
    // privilege file is built from its lines only, and the old privilege file's content is not
    // carried over.
    QLIBCFilePtr conf(QLIBCFileOpenRead(kUserConfFile));
    if (!conf) {
        QLOG(LOG_ERR, "open %s failed (%m)", kUserConfFile);
    } else {
        const auto fill = [&conf](FILE*, FILE* out) {
            return WritePrivileges(conf.get(), out) ? QLIBCRewriteVerdict::kCommit : QLIBCRewriteVerdict::kFail;
        };
        ret = QLIBCFileRewriteOrCreate(kPrivilegeFile, 0644, fill, -1) < 0 ? -1 : 0;
    }
    QLOG(LOG_ERR, "%s, ret: %d", __func__, ret);
    if (ret == 0) SetMode0644(kPrivilegeFile);
    return ret;
}

namespace {

// Drops what is left of a user that no longer resolves.
void DropUnresolvedUser(const std::string& name) {
    // A passwd line left with uid 1022 is removed first. Any other "name:x:" line that remains, or
    // a read error, keeps the user's file-sharing and privilege entries.
    RemoveLineStarting(kPasswdFile, name + ":x:" + std::to_string(kRenewUid) + ":");
    std::string line;
    if (GetLine(kPasswdFile, name + ":x:", line) != 0) return;
    RemoveLineStarting(kSmbPasswdFile, name + ":");
    char upper[492];
    // The privilege file keys users by upper-cased name, so "user1" is removed as "USER1:". A
    // result that does not fit the buffer is treated as a failure and nothing is removed.
    const int n = QLIBCUnicodeUTF8StrUpper(name.c_str(), upper, sizeof upper);
    if (n < 0 || n >= static_cast<int>(sizeof upper)) {
        QLOG(LOG_ERR, "QLIBCUnicodeUTF8StrUpper failed, str=%s", name.c_str());
        return;
    }
    RemoveLineStarting(kPrivilegeFile, std::string(upper) + ":");
}

int RenewUsers() {
    QLIBCSzListPtr users(QLIBCSzListAlloc(1024));
    if (!users) {
        QLOG(LOG_ERR, "Out of memory.");
        return -1;
    }
    // UserEnum takes the list by address, so it is released for the call and owned again
    // afterwards.
    SzList* raw = users.release();
    const int n = UserEnum(&raw);
    users.reset(raw);
    if (n < 0) {
        QLOG(LOG_ERR, "fail to enumerate all users! qorverr=0x%04X", static_cast<unsigned>(QLIBCErrGet()));
        return -1;
    }
    for (int i = 0; i < n; ++i) {
        const std::string name = QLIBCSzListGet(users.get(), i);
        uid_t uid = 0;
        gid_t gid = 0;
        if (UserGetUGid(name.c_str(), &uid, &gid) < 0) {
            QLOG(LOG_ERR, "get uid/gid failed for %s.", name.c_str());
            DropUnresolvedUser(name);
            continue;
        }
        // Only users that resolve to uid 1022 are read and saved again through UserSet. Failures
        // are logged and the walk goes on. Only an allocation or enumeration failure returns -1.
        if (uid != kRenewUid) continue;
        QORVUSER user;
        if (UserGet(name.c_str(), &user) < 0 || UserSet(&user) < 0) {
            QLOG(LOG_ERR, "Renew ( create) user[%s] uid failed.", name.c_str());
        }
    }
    return 0;
}

int RenewGroups() {
    QLIBCSzListPtr groups(QLIBCSzListAlloc(1024));
    if (!groups) {
        QLOG(LOG_ERR, "Out of memory.");
        return -1;
    }
    SzList* raw = groups.release();
    const int n = GroupEnum(&raw);
    groups.reset(raw);
    if (n < 0) {
        QLOG(LOG_ERR, "fail to enumerate all group! qorverr=0x%04X", static_cast<unsigned>(QLIBCErrGet()));
        return -1;
    }
    for (int i = 0; i < n; ++i) {
        const std::string name = QLIBCSzListGet(groups.get(), i);
        gid_t gid = 0;
        if (GroupGetGid(name.c_str(), &gid) < 0) {
            QLOG(LOG_ERR, "get uid/gid failed for %s.", name.c_str());
            // A group that no longer resolves loses only a line that carries gid 102. Other lines
            // of that name stay.
            RemoveLineStarting(kGroupFile, name + ":x:" + std::to_string(kRenewGid) + ":");
            continue;
        }
        if (gid != kRenewGid) continue;
        QORVGROUP group;
        if (QORVGroupGet(name.c_str(), &group) == 0) {
            // A group with gid 102 is given QORV_NEW_GID and saved. Failures are logged and do not
            // stop the walk.
            group.gid = QORV_NEW_GID;
            if (GroupSet(name.c_str(), &group) >= 0) continue;
        }
        QLOG(LOG_ERR, "Renew ( create) group[%s] gid failed.", name.c_str());
    }
    return 0;
}

}  // namespace

int UpdateRenewUidGid() {
    // Both walks run even when the first one fails, and either failure makes the step -1.
    const int users = RenewUsers();
    const int groups = RenewGroups();
    return users < 0 || groups < 0 ? -1 : 0;
}

int RemoveKelvadoPriv() {
    QLIBCSzListPtr names(QLIBCSzListAlloc(512));
    if (!names) {
        QLOG(LOG_ERR, "Out of memory.");
        return -1;
    }
    {
        QLIBCFilePtr in(QLIBCFileOpenRead(kPrivilegeFile));
        if (!in) return -1;
        QLIBCLineReader reader(in.get());
        std::string_view raw;
        SzList* list = names.release();
        bool ok = true;
        while (ok && reader.Next(raw)) {
            std::string_view text = QLIBCLineText(raw);
            if (text.starts_with('#')) continue;
            // The line ending is dropped so that a line with no ":" does not give a name ending in
            // a newline.
            if (text.ends_with('\n')) text.remove_suffix(1);
            const std::string name(text.substr(0, text.find(':')));
            if (name.empty() || IsAdminOrGuest(name)) continue;
            ok = QLIBCSzListPush(&list, name.c_str()) >= 0;
        }
        names.reset(list);
        if (!ok) {
            QLOG(LOG_ERR, "Out of memory.");
            return -1;
        }
    }
    for (int i = 0; i < static_cast<int>(names->count); ++i) {
        const std::string name = QLIBCSzListGet(names.get(), i);
        QLIBCSzListPtr privs(UserPrivilegeGet(name.c_str()));
        // Users whose list lacks the old privilege are not written. For the others every copy of
        // the old entry is removed, QORV_PRIV_KELVADO is added when it is absent, and the list is
        // stored.
        if (!privs || QLIBCSzListFind(privs.get(), QORV_PRIV_KELVADO_OLD) < 0) continue;
        for (int at; (at = QLIBCSzListFind(privs.get(), QORV_PRIV_KELVADO_OLD)) >= 0;) {
            if (QLIBCSzListRemove(privs.get(), at) == nullptr) {
                QLOG(LOG_ERR, "QLIBCSzListRemove failed!! err=[%d]", QLIBCErrGet());
                break;
            }
        }
        if (QLIBCSzListFind(privs.get(), QORV_PRIV_KELVADO) < 0) {
            SzList* raw = privs.release();
            if (QLIBCSzListPush(&raw, QORV_PRIV_KELVADO) < 0) {
                QLOG(LOG_ERR, "QLIBCSzListPush failed!! err=[%d]", QLIBCErrGet());
            }
            privs.reset(raw);
        }
        if (QLIBUserPrivilegeSetOne(name.c_str(), privs.get()) < 0) {
            QLOG(LOG_ERR, "QLIBUserPrivilegeSetOne failed!! err=[%d]", QLIBCErrGet());
        }
    }
    QLOG(LOG_ERR, "%s, ret: %d", __func__, 0);
    return 0;
}

int UpdateAddAdminUsersEntry() {
    // GroupAddDomainAdminGrp's result is the step's result, and a failure is logged with the error
    // state.
    const int r = GroupAddDomainAdminGrp();
    if (r < 0) QLOG(LOG_ERR, "Fail to add 'admin users' entry to smb.conf[0x%04X %s:%d]", QLIBC_ERRSTATE_ARGS);
    return r;
}

namespace {

// System accounts (uid 0 to 1023) have no business in the file-sharing
// password file.
bool IsSystemAccountLine(std::string_view line) {
    line = QLIBCLineText(line);
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) return false;
    line.remove_prefix(start);
    // Comment and blank lines are never taken for system accounts, so they are kept.
    if (line[0] == '#' || line[0] == '\n' || line[0] == '\r') return false;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string rest(line.substr(colon + 1));
    char* end = nullptr;
    errno = 0;
    const long id = strtol(rest.c_str(), &end, 10);
    // The second field must be a decimal number followed directly by ":". For example, "root:0:…"
    // gives 0 and is dropped, while "user1:1026:…", a field that is not a number, and an
    // out-of-range number are all kept.
    if (end == rest.c_str() || *end != ':' || errno == ERANGE) return false;
    return id >= 0 && id <= 1023;
}

}  // namespace

int UpdateSmbPasswdRemoveSystemUsers() {
    {
        QLIBCFilePtr probe(fopen(kSmbPasswdFile, "re"));
        struct stat st {};
        // The file must exist, open for reading and not be a directory. Otherwise the step fails
        // with -1 before any rewrite.
        if (!probe || fstat(fileno(probe.get()), &st) != 0 || S_ISDIR(st.st_mode)) return -1;
    }
    bool filled = false;
    const auto fill = [&filled](FILE* in, FILE* out) {
        filled = true;
        QLIBCLineReader reader(in);
        std::string_view line;
        while (reader.Next(line)) {
            if (IsSystemAccountLine(line)) continue;
            // Kept lines are copied byte for byte, endings included. A failed copy is logged here,
            // and the flush and error check below decides the verdict.
            if (fwrite(line.data(), 1, line.size(), out) != line.size()) {
                QLOG(LOG_ERR, "fputs failed (%m) %s", std::string(QLIBCLineText(line)).c_str());
            }
        }
        bool ok = true;
        if (ferror(in) != 0) {
            QLOG(LOG_ERR, "read smbpasswd failed (%m) %d", ferror(in));
            ok = false;
        }
        if (fflush(out) != 0 || ferror(out) != 0) {
            // The temporary file's real name is used in the message when it can be read through
            // /proc; otherwise this pattern is printed.
            const std::string temp = StreamName(out, "/usr/qorv/etc/private/smbpasswd.XXXXXX");
            QLOG(LOG_ERR, "write [%s] failed (%m) %d", temp.c_str(), ferror(out));
            ok = false;
        }
        // A read error or a write error sets ERR_WRITE and returns kFail.
        if (!ok) QLIBC_ERR_SET(ERR_WRITE);
        return ok ? QLIBCRewriteVerdict::kCommit : QLIBCRewriteVerdict::kFail;
    };
    QLIBCRewriteFailure failure;
    const int r = QLIBCFileRewrite(kSmbPasswdFile, fill, ERR_READ, &failure);
    // Only the two temporary-file stages get a message here. The fill has already logged its own
    // failures, and any other stage shows only in the -1 result.
    errno = failure.error;
    if (failure.stage == QLIBCRewriteStage::kCreateTemp) QLOG(LOG_ERR, "mkstemp tmpfile failed, %m");
    if (failure.stage == QLIBCRewriteStage::kOpenTemp) QLOG(LOG_ERR, "open tmpfile failed, %m");
    return r < 0 ? -1 : 0;
}
