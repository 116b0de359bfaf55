// iSCSI targets, LUNs, access lists and LUN mappings: the sectioned files
// under /usr/qorv/etc that the iSCSI service reads.
//
//   /usr/qorv/etc/iscsi_target.conf   one section "[target_<tid>]" per target
//   /usr/qorv/etc/iscsi_acl.conf      one section "[acl_<tid>]" per target's access list
//   /usr/qorv/etc/iscsi_lun.conf      one section "[lun_<lid>]" per LUN
//   /usr/qorv/etc/iscsi_mapping.conf  one section "[mapping_<tid>_<lid>]" per mapping
//
// Entries are "key=value" lines, written in the slot order of a string hash.
// Every change is one atomic rewrite of one file; a file made new is given
// mode 0600 (the target file holds CHAP secrets), an existing one keeps its
// owner, group and mode. An Update replaces the section of the same id, or
// appends one; a RollBack removes it, and removes the file when nothing is
// left in it, so that an update followed by its roll-back leaves the
// configuration as it was before.
#pragma once

#include <cstdint>

inline constexpr const char* ISCSI_TARGET_CONF = "/usr/qorv/etc/iscsi_target.conf";
inline constexpr const char* ISCSI_ACL_CONF = "/usr/qorv/etc/iscsi_acl.conf";
inline constexpr const char* ISCSI_LUN_CONF = "/usr/qorv/etc/iscsi_lun.conf";
inline constexpr const char* ISCSI_MAPPING_CONF = "/usr/qorv/etc/iscsi_mapping.conf";

// The access list every host may use, the one given to migrated targets.
inline constexpr const char* ISCSI_DEFAULT_ACL_NAME = "iqn.2000-01.com.qorv:default-acl";
// Permission bits of an access list entry.
inline constexpr int ISCSI_ACL_READ = 0x1;
inline constexpr int ISCSI_ACL_WRITE = 0x2;

inline constexpr int ISCSI_MAX_TID = 256;
inline constexpr int ISCSI_MAX_MAPPED_LUN = 255;
// The longest iSCSI name (IQN) the protocol allows.
inline constexpr int ISCSI_MAX_IQN = 223;

enum IscsiAuthType : int {
    ISCSI_AUTH_NONE = 0,
    ISCSI_AUTH_ONE_WAY = 1,  // CHAP: the host proves itself with username and password
    ISCSI_AUTH_MUTUAL = 2,   // and the target with mutual_username and mutual_password
};

struct IscsiTarget {
    int tid;                  // 1 to 256
    char szName[64];          // "Target-1": the name the user sees, unique
    char szIqn[256];          // at most ISCSI_MAX_IQN characters
    int blEnabled;
    int blHdrChksum;
    int blDataChksum;
    int64_t recvSegBytes;
    int64_t sendSegBytes;
    int maxSessions;
    IscsiAuthType authType;
    char szUser[64];
    char szPassword[64];
    char szMutualUser[64];
    char szMutualPassword[64];
};

enum IscsiLunDevType : int {
    ISCSI_LUN_FILE = 1,   // a file on a volume
    ISCSI_LUN_BLOCK = 2,  // a block device
};

struct IscsiLun {
    int lid;
    char szName[256];
    char szRootPath[4096];
    int64_t bytes;
    int blPreAlloc;
    IscsiLunDevType devType;
};

// 1 when a target of the name `szName` exists, 0 when not (also when the
// target file is missing), -1 when the target file cannot be read
// (ERR_OPEN, ...) or the name is absent (ERR_BAD_PARAMETERS).
int IscsiIsTarget(const char* szName);

// Reads the name and the IQN of target `tid` into `pTarget` (its tid set,
// every other field zero). 1 when the target exists, 0 when not (also when
// the target file is missing), -1 when the file cannot be read or `tid` is
// out of range (ERR_BAD_PARAMETERS).
int IscsiTargetGet(int tid, IscsiTarget* pTarget);

// Writes the target. 0, or -1: ERR_BAD_PARAMETERS for a tid outside 1-256,
// an empty name or IQN, an IQN longer than ISCSI_MAX_IQN, a name of another
// target, or a text that cannot stand on one line; the rewrite's errors.
int IscsiTargetUpdate(const IscsiTarget* pTarget);
// Removes the target `tid`. 0 (also when there is none), or -1.
int IscsiTargetRollBack(int tid);

// Gives target `tid` the access list `szAclName` with `permission`
// (ISCSI_ACL_READ | ISCSI_ACL_WRITE). 0, or -1: ERR_NOT_FOUND when the target
// does not exist, ERR_BAD_PARAMETERS for a bad name or permission; the
// rewrite's errors.
int IscsiAclUpdate(int tid, const char* szAclName, int permission);
int IscsiAclRollBack(int tid);

// Writes the LUN. 0, or -1: ERR_BAD_PARAMETERS for a lid outside 1-256, an
// empty name, a negative size, an unknown device kind or a root path that
// does not suit it ("/dev..." or empty for a block device, "/volume..." for
// a file); the rewrite's errors.
int IscsiLunUpdate(const IscsiLun* pLun);
int IscsiLunRollBack(int lid);

// Maps LUN `lid` into target `tid` as LUN number `mappedLun` (0 to 255).
// 0, or -1: ERR_NOT_FOUND when the target or the LUN does not exist,
// ERR_BAD_PARAMETERS for a number out of range; the rewrite's errors.
int IscsiMappingUpdate(int tid, int lid, int mappedLun);
