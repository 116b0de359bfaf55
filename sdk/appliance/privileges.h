// Application privileges of the users: the lists kept in
// /etc/qorvappprivilege.conf and the lists that the flags of
// /etc/qorvuser.conf stand for.
//
// Contract:
// - /etc/qorvappprivilege.conf holds one line per user: the user's name in
//   upper case (Unicode upper-casing), ":", and the privilege names joined by
//   "," ("BOB:QORV.FTP,QORV.QAP.App.Kelvado3.Instance"). Lines starting with
//   "#" are comments. Names compare by their upper-case forms.
// - The flags number of a user in /etc/qorvuser.conf is a set of bits, each
//   granting one privilege (table in QORV_PRIVILEGE_FLAGS, lowest bit first);
//   unknown bits grant nothing.
// - QLIBUserPrivilegeSetOne replaces the user's line through the one rewrite
//   (owner, group and mode kept; a missing file is made with mode 0644).
#pragma once

#include <cstdio>

#include "core/szlist.h"

inline constexpr const char* QORV_APP_PRIVILEGE_FILE = "/etc/qorvappprivilege.conf";
inline constexpr const char* QORV_PRIV_KELVADO_OLD = "QORV.Kelvado";
inline constexpr const char* QORV_PRIV_KELVADO = "QORV.QAP.App.Kelvado3.Instance";

struct QORVPrivilegeFlag {
    unsigned bit;
    const char* privilege;
};
inline constexpr QORVPrivilegeFlag QORV_PRIVILEGE_FLAGS[] = {
    {0x1, "QORV.FTP"},
    {0x2, "QORV.WebDAV"},
    {0x4, "QORV.Kelvado"},
    {0x8, "QORV.Rsync"},
};

// A new list of the privileges that `flags` grants (the caller frees it), or
// absent (ERR_OUT_OF_MEMORY).
SzList* UserPrivilegeFromFlags(int flags);
// Writes the user's privilege line to `out`. 0, or -1 (ERR_BAD_PARAMETERS for
// an empty name or a name or privilege holding ":", "," or a line break,
// ERR_UNICODE, ERR_WRITE).
int UserPrivilegeDump(FILE* out, const char* szUser, const SzList* pPrivileges);
// A new list of the user's privileges from the first line of the user (the
// caller frees it), or absent: ERR_NOT_FOUND when the file has no line of the
// user, ERR_OPEN, ERR_READ, ERR_UNICODE, ERR_OUT_OF_MEMORY.
SzList* UserPrivilegeGet(const char* szUser);
// Makes the user's line hold exactly `pPrivileges`: the first line of the
// user is replaced, later ones are dropped, a missing one is appended.
// 0 or -1 (codes of UserPrivilegeDump and of the rewrite).
int QLIBUserPrivilegeSetOne(const char* szUser, const SzList* pPrivileges);
