// Local user accounts: enumeration, lookup and re-creation of a user.
#include "sdk/appliance/users.h"

#include <cerrno>
#include <cstdio>
#include <pwd.h>
#include <set>
#include <sys/stat.h>
#include <vector>

#include "core/errors.h"
#include "core/handles.h"
#include "core/lockfile.h"
#include "core/log.h"
#include "core/rewrite.h"
#include "sdk/appliance/account_file.h"

namespace {

constexpr size_t kFirstBuffer = 1024;
constexpr size_t kMaxBuffer = size_t{1024} * 1024;
constexpr int kLockSeconds = 5;

// getpwnam_r with a buffer that grows until the entry fits.
bool LookUp(const char* name, QORVUSER* user) {
    // Each pass hands the whole buffer to getpwnam_r. ERANGE doubles the buffer and retries: 1024,
    // 2048 and so on, up to 1048576 bytes. ERANGE at that size falls through to the failure branch
    // and is reported as ERR_NOT_FOUND, as is any error other than ENOMEM. An unknown user gives
    // rc 0 with found null, which is also ERR_NOT_FOUND.
    std::vector<char> buf(kFirstBuffer);
    for (;;) {
        struct passwd pw {};
        struct passwd* found = nullptr;
        const int rc = getpwnam_r(name, &pw, buf.data(), buf.size(), &found);
        if (rc == ERANGE && buf.size() < kMaxBuffer) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr) {
            QLIBC_ERR_SET(rc == ENOMEM ? ERR_OUT_OF_MEMORY : ERR_NOT_FOUND);
            return false;
        }
        // A null `user` turns the call into a mere existence check. Null string fields of the
        // entry become "", since a std::string cannot be assigned a null pointer.
        if (user != nullptr) {
            user->name = pw.pw_name;
            user->passwd = pw.pw_passwd != nullptr ? pw.pw_passwd : "";
            user->uid = pw.pw_uid;
            user->gid = pw.pw_gid;
            user->gecos = pw.pw_gecos != nullptr ? pw.pw_gecos : "";
            user->home = pw.pw_dir != nullptr ? pw.pw_dir : "";
            user->shell = pw.pw_shell != nullptr ? pw.pw_shell : "";
        }
        return true;
    }
}

bool UidResolves(uid_t uid) {
    // Grows the buffer the same way as LookUp. Any error, including ERANGE at the largest size,
    // counts as the uid not resolving, so FreeUid never picks such a uid.
    std::vector<char> buf(kFirstBuffer);
    for (;;) {
        struct passwd pw {};
        struct passwd* found = nullptr;
        const int rc = getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
        if (rc == ERANGE && buf.size() < kMaxBuffer) {
            buf.resize(buf.size() * 2);
            continue;
        }
        return rc == 0 && found != nullptr;
    }
}

bool RecordOk(const QORVUSER& u) {
    // The uid is not checked because UserSet chooses its own. The gid is numeric, so it cannot
    // carry a separator. Every text field must pass QORVAccountFieldOk, and the name must also be
    // non-empty.
    return !u.name.empty() && QORVAccountFieldOk(u.name) && QORVAccountFieldOk(u.passwd) &&
           QORVAccountFieldOk(u.gecos) && QORVAccountFieldOk(u.home) && QORVAccountFieldOk(u.shell);
}

// The lowest free uid from the first ordinary one.
bool FreeUid(uid_t* uid) {
    // A uid is free only when no id read from column 2 of /etc/passwd matches it and the C library
    // does not resolve it either. Ids known only to other account databases are skipped. Example:
    // lines use 1026 and 1027, and 1028 resolves nowhere, so the result is 1028.
    std::set<unsigned long> used;
    if (QORVAccountFileIds(QORV_PASSWD_FILE, 2, used) < 0) return false;
    for (unsigned long id = QORV_FIRST_USER_UID; id < 0xFFFFFFFEUL; ++id) {
        if (used.count(id) == 0 && !UidResolves(static_cast<uid_t>(id))) {
            *uid = static_cast<uid_t>(id);
            return true;
        }
    }
    QLIBC_ERR_SET(ERR_NOT_FOUND);
    return false;
}

std::string PasswdLine(const QORVUSER& u, uid_t uid) {
    // An empty password field is written as "x". No newline is added, so callers supply it.
    // Example: name "bob", passwd "", uid 1028, gid 100, gecos "", home "/home/bob", shell
    // "/bin/sh" gives "bob:x:1028:100::/home/bob:/bin/sh".
    return u.name + ":" + (u.passwd.empty() ? "x" : u.passwd) + ":" + std::to_string(uid) + ":" +
           std::to_string(u.gid) + ":" + u.gecos + ":" + u.home + ":" + u.shell;
}

// Gives the user's line of the file-sharing password file the new uid.
int RenumberSmbUser(const std::string& name, uid_t uid) {
    struct stat st;
    // Any stat failure, a missing file included, means there is nothing to renumber, and this
    // counts as success.
    if (stat(QORV_SMBPASSWD_FILE, &st) != 0) return 0;
    if (QLIBCFileLock(QLIBC_LOCK_SMB | QLIBC_LOCK_EX | QLIBC_LOCK_NB, kLockSeconds) != 0) return -1;
    const auto edit = [&](std::vector<std::string>& lines) {
        for (auto& line : lines) {
            auto fields = QORVAccountLineFields(line);
            // Every line whose first field is the name gets the uid in field 1, keeping fields 2
            // onward and the line's newline. Example: "bob:1001:H1:H2" becomes "bob:1028:H1:H2".
            // Lines with fewer than three fields are left as they are.
            if (fields.size() < 3 || fields[0] != name) continue;
            std::string renewed = name + ":" + std::to_string(uid);
            for (size_t i = 2; i < fields.size(); ++i) renewed += ":" + std::string(fields[i]);
            if (line.ends_with('\n')) renewed += '\n';
            line = renewed;
        }
        return true;
    };
    const int r = QORVAccountFileEdit(QORV_SMBPASSWD_FILE, edit);
    QLIBCFileUnlock(QLIBC_LOCK_SMB);
    return r < 0 ? -1 : 0;
}

}  // namespace

QORVLocalUserInfo::~QORVLocalUserInfo() {
    // Each step moves the next node out before the current one dies, so every node is destroyed
    // with pNext already empty and the recursion never goes deeper than one level.
    std::unique_ptr<QORVLocalUserInfo> rest = std::move(pNext);
    while (rest) rest = std::move(rest->pNext);
}

int UserEnum(SzList** ppList) { return QORVAccountFileNames(QORV_PASSWD_FILE, ppList); }

int UserGetUGid(const char* szUser, uid_t* pUid, gid_t* pGid) {
    if (szUser == nullptr || szUser[0] == '\0') {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    QORVUSER user;
    if (!LookUp(szUser, &user)) return -1;
    if (pUid != nullptr) *pUid = user.uid;
    if (pGid != nullptr) *pGid = user.gid;
    return 0;
}

int UserGet(const char* szUser, QORVUSER* pUser) {
    if (szUser == nullptr || szUser[0] == '\0' || pUser == nullptr) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    return LookUp(szUser, pUser) ? 0 : -1;
}

int UserSet(const QORVUSER* pUser) {
    if (pUser == nullptr || !RecordOk(*pUser)) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    // The lock is held from the uid choice through both rewrites, so no other holder of lock_pw
    // can choose the same free uid in between.
    if (QLIBCFileLock(QLIBC_LOCK_PW | QLIBC_LOCK_EX | QLIBC_LOCK_NB, kLockSeconds) != 0) return -1;
    uid_t uid = 0;
    int r = FreeUid(&uid) ? 0 : -1;
    // The file-sharing password file takes the uid first: cut before
    // /etc/passwd is written, the user keeps the old uid there, and the next
    // run picks the same free uid (the choice does not look at the file-sharing
    // password file) and writes both again.
    if (r == 0 && RenumberSmbUser(pUser->name, uid) < 0) {
        QLOG(LOG_ERR, "Failed to renumber %s in %s [0x%04X %s:%d]", pUser->name.c_str(), QORV_SMBPASSWD_FILE,
             QLIBC_ERRSTATE_ARGS);
        r = -1;
    }
    if (r == 0) {
        const std::string line = PasswdLine(*pUser, uid);
        const auto edit = [&](std::vector<std::string>& lines) {
            bool written = false;
            std::vector<std::string> kept;
            for (auto& l : lines) {
                // Other lines keep their order. Only the first line with the user's name is
                // replaced, keeping its newline; later lines with that name are dropped.
                if (QORVAccountLineName(l) != pUser->name) {
                    kept.push_back(std::move(l));
                } else if (!written) {
                    kept.push_back(line + (l.ends_with('\n') ? "\n" : ""));
                    written = true;
                }
            }
            if (!written) QORVAccountAppendLine(kept, line);
            lines = std::move(kept);
            return true;
        };
        r = QORVAccountFileEdit(QORV_PASSWD_FILE, edit) < 0 ? -1 : 0;
    }
    // Released on every path once the lock was taken, whether the uid search or a rewrite failed.
    QLIBCFileUnlock(QLIBC_LOCK_PW);
    return r < 0 ? -1 : 0;
}

int QORVLocalUserInfoEnum(QORVLocalUserInfoList* pList) {
    if (pList == nullptr) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    // The caller's list is reset only after the file opens, so an open failure leaves it
    // untouched; a read failure clears it.
    QLIBCFilePtr in(QLIBCFileOpenRead(QORV_PASSWD_FILE));
    if (!in) return -1;
    pList->reset();
    // `tail` always points at the empty link to fill next, so entries are appended in file order
    // without walking the list.
    QORVLocalUserInfoList* tail = pList;
    int count = 0;
    std::vector<char> buf(kFirstBuffer);
    for (;;) {
        struct passwd pw {};
        struct passwd* found = nullptr;
        const int rc = fgetpwent_r(in.get(), &pw, buf.data(), buf.size(), &found);
        if (rc == ERANGE && buf.size() < kMaxBuffer) {
            buf.resize(buf.size() * 2);  // the line is read again into the larger buffer
            continue;
        }
        // ENOENT from fgetpwent_r marks the end of the file, so the count built so far is
        // returned.
        if (rc == ENOENT) break;
        if (rc != 0 || found == nullptr) {
            pList->reset();
            QLIBC_ERR_SET(rc == ENOMEM ? ERR_OUT_OF_MEMORY : ERR_READ);
            return -1;
        }
        *tail = std::make_unique<QORVLocalUserInfo>();
        (*tail)->uid = pw.pw_uid;
        (*tail)->name = pw.pw_name;
        tail = &(*tail)->pNext;
        ++count;
    }
    return count;
}
