// Local groups: enumerating the groups of /etc/group, looking a group up
// through the C library's account databases, writing a group back (renamed or
// with a new gid), and the administrators entry of the file-sharing
// configuration.
//
// Contract:
// - Lookups (GroupGetGid, QORVGroupGet) go through the C library
//   (getgrnam_r); a line of /etc/group that it cannot parse does not resolve.
// - GroupEnum names every line of /etc/group that is neither blank nor a
//   comment, resolvable or not.
// - GroupSet changes /etc/group (and, for a rename, the line of
//   /etc/group_desc; for a new gid, the primary gid of the users of
//   /etc/passwd that had the old one) under lock_gr (lock_pw for
//   /etc/passwd), through the one rewrite: owner, group and mode kept, each
//   file left as it was when its own rewrite fails. The users move before the
//   group's line: when that line then cannot be written, they stay on the new
//   gid, which a rerun with QORV_NEW_GID picks again (the choice looks at
//   /etc/group and the account databases only).
// - GroupAddDomainAdminGrp edits the [global] section of
//   /usr/qorv/etc/smb.conf under lock_smb.
#pragma once

#include <string>
#include <sys/types.h>

#include "core/szlist.h"

inline constexpr const char* QORV_GROUP_FILE = "/etc/group";
inline constexpr const char* QORV_GROUP_DESC_FILE = "/etc/group_desc";
inline constexpr const char* QORV_SMB_CONF_FILE = "/usr/qorv/etc/smb.conf";
inline constexpr const char* QORV_ADMIN_GROUP = "administrators";

// New groups get gids from here up (lower ones belong to the system).
inline constexpr gid_t QORV_FIRST_GROUP_GID = 65536;
// A gid of the record written that asks GroupSet for a new gid.
inline constexpr gid_t QORV_NEW_GID = static_cast<gid_t>(-1);

// One group as /etc/group holds it.
struct QORVGROUP {
    std::string name;
    std::string passwd;   // the password field, usually "x"
    gid_t gid = 0;
    std::string members;  // the member list as written: names separated by ","
};

// Pushes the name of every group of /etc/group (each once, in file order).
// The number of names, or -1 (ERR_OPEN, ERR_READ, ERR_OUT_OF_MEMORY).
int GroupEnum(SzList** ppList);
// The gid of a group through the account databases. 0, or -1 with
// ERR_NOT_FOUND when the group does not resolve (ERR_BAD_PARAMETERS).
int GroupGetGid(const char* szGroup, gid_t* pGid);
// The whole record of a group through the account databases. 0 or -1 as
// GroupGetGid.
int QORVGroupGet(const char* szGroup, QORVGROUP* pGroup);
// Writes the record over the line of `szGroup` in /etc/group (the first line
// of that name). A record of another name renames the group (also in
// /etc/group_desc); a record with QORV_NEW_GID gets the lowest gid from
// QORV_FIRST_GROUP_GID up that no line of /etc/group uses and that does not
// resolve. Result 1 when the group was renamed, 0 when written under its
// name, -1 (ERR_NOT_FOUND when /etc/group has no line of `szGroup`,
// ERR_BAD_PARAMETERS for an empty name, a field holding ":" or a line break,
// or a new name that is taken, ERR_LOCK, the rewrite's codes).
int GroupSet(const char* szGroup, const QORVGROUP* pGroup);

// Makes the [global] section of the file-sharing configuration name the
// administrators group among its "admin users": a missing key is added as
// "\tadmin users = @administrators" right after the section header, a key
// that lacks the group gets ", @administrators" appended to its value, a key
// that names it is left alone; a file without [global] gets the section as
// its first lines. 0 (also when nothing had to change), or -1 (ERR_OPEN for a
// missing file, ERR_LOCK, the rewrite's codes).
int GroupAddDomainAdminGrp();
