// Local user accounts: enumerating the users of /etc/passwd, looking a user up
// through the C library's account databases, and writing a user back.
//
// Contract:
// - Lookups (UserGetUGid, UserGet) go through the C library (getpwnam_r), so
//   they see what the system's account databases see; a line of /etc/passwd
//   that the C library cannot parse (say "bob:x:1022:" without its other
//   fields) does not resolve.
// - Enumerations read the files themselves: UserEnum names every line of
//   /etc/passwd that is neither blank nor a comment, resolvable or not, so a
//   caller can find entries that no longer resolve; QORVLocalUserInfoEnum
//   gives the entries of /etc/passwd that parse, in file order.
// - Writers change /etc/passwd (and the uid field of the user's line in the
//   file-sharing password file) under the lock file lock_pw (lock_smb for the
//   password file of file sharing), through the one rewrite: owner, group
//   and mode of every file are kept, a failure leaves it untouched.
#pragma once

#include <memory>
#include <string>
#include <sys/types.h>

#include "core/szlist.h"

inline constexpr const char* QORV_PASSWD_FILE = "/etc/passwd";
inline constexpr const char* QORV_SHADOW_FILE = "/etc/shadow";
inline constexpr const char* QORV_SMBPASSWD_FILE = "/usr/qorv/etc/private/smbpasswd";

// Ordinary users get uids from here up (1024 and 1025 are the appliance's
// administrator and guest).
inline constexpr uid_t QORV_FIRST_USER_UID = 1026;

// One user as /etc/passwd holds it.
struct QORVUSER {
    std::string name;
    std::string passwd;  // the password field ("x": the hash is in /etc/shadow)
    uid_t uid = 0;
    gid_t gid = 0;
    std::string gecos;
    std::string home;
    std::string shell;
};

// Pushes the name of every user of /etc/passwd (each once, in file order).
// The number of names, or -1 (ERR_OPEN, ERR_READ, ERR_OUT_OF_MEMORY).
int UserEnum(SzList** ppList);
// The uid and gid of a user through the account databases. 0, or -1 with
// ERR_NOT_FOUND when the user does not resolve (ERR_BAD_PARAMETERS,
// ERR_OUT_OF_MEMORY).
int UserGetUGid(const char* szUser, uid_t* pUid, gid_t* pGid);
// The whole record of a user through the account databases. 0 or -1 as
// UserGetUGid.
int UserGet(const char* szUser, QORVUSER* pUser);
// Creates the user of the record anew: the user's line of /etc/passwd (the
// first one of that name; later ones are dropped, a missing one is appended)
// is written from the record with a uid chosen afresh, the lowest one from
// QORV_FIRST_USER_UID up that no line of /etc/passwd uses and that does not
// resolve; the user's line of the file-sharing password file, when there is
// one, gets the new uid too, before /etc/passwd does. The user's files,
// /etc/shadow and the privilege file (keyed by name) are not touched. 0, or
// -1 (ERR_BAD_PARAMETERS for an empty name or a field holding ":" or a line
// break, ERR_LOCK, the rewrite's codes), leaving /etc/passwd as it was (the
// file-sharing password file may hold the new uid already; a rerun picks
// that same uid again).
int UserSet(const QORVUSER* pUser);

// The local users, as a linked list in the order of /etc/passwd.
struct QORVLocalUserInfo {
    uid_t uid = 0;
    std::string name;
    std::unique_ptr<QORVLocalUserInfo> pNext;
    // Unlinks the rest of the list one node at a time (a long list would
    // otherwise be destroyed recursively).
    ~QORVLocalUserInfo();
};
using QORVLocalUserInfoList = std::unique_ptr<QORVLocalUserInfo>;
// Fills `*pList` with the entries of /etc/passwd that parse. The number of
// users, or -1 (ERR_OPEN, ERR_READ, ERR_OUT_OF_MEMORY, ERR_BAD_PARAMETERS).
int QORVLocalUserInfoEnum(QORVLocalUserInfoList* pList);
