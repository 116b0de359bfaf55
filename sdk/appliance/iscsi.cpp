// iSCSI targets, LUNs, access lists and mappings in their sectioned files.
#include "sdk/appliance/iscsi.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/errors.h"
#include "core/handles.h"
#include "core/keyvalue.h"
#include "core/log.h"
#include "core/rewrite.h"
#include "core/sections.h"

namespace {

// Mode given to a configuration file that the rewrite has to create.
constexpr mode_t kNewFileMode = 0600;

// True only when lstat reports that nothing is at the path; any other lstat failure counts as
// present, so the later read reports its own error.
bool Missing(const char* file) {
    struct stat st {};
    return lstat(file, &st) != 0 && errno == ENOENT;
}

// 1 when `section` is in `file`, 0 when not or the file is missing, -1.
int HasSection(const char* file, const std::string& section) {
    if (Missing(file)) return 0;
    QLIBCSzListPtr list(QLIBCSzListAlloc(1024));
    if (!list) return -1;
    // The list is handed to the call as a raw pointer and taken back after it, so whatever pointer
    // the call leaves in raw is the one the owner frees.
    SzList* raw = list.release();
    const int n = QLIBCFileEnumSection(file, &raw);
    list.reset(raw);
    if (n < 0) return -1;
    return QLIBCSzListFind(list.get(), section.c_str()) >= 0 ? 1 : 0;
}

// A hash being filled with one section's entries; false once a value does
// not fit one line or the hash cannot grow.
struct Entries {
    QLIBCSzHashPtr hash{QLIBCSzHashAlloc(1024)};
    // Initialized after hash, whose declaration comes first, so a failed allocation starts the
    // entries as failed and every Set then does nothing.
    bool ok = hash != nullptr;

    void Set(const char* key, const std::string& value) {
        if (!ok) return;
        // A value that would break onto a second line is refused rather than written, since each
        // entry must stay one key=value line.
        if (!QLIBCPairFitsOneLine(key, value.c_str())) {
            QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
            ok = false;
            return;
        }
        SzHash* raw = hash.release();
        ok = QLIBCSzHashSetValue(&raw, key, value.c_str()) >= 0;
        hash.reset(raw);
        if (!ok) QLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
    }
    void Set(const char* key, int64_t value) { Set(key, std::to_string(value)); }
};

// Replaces the section or appends it, in one rewrite.
int WriteSection(const char* file, const std::string& section, const Entries& entries) {
    // A failure in any earlier Set reaches here, so nothing is written for a partly filled
    // section.
    if (!entries.ok) return -1;
    const int has = HasSection(file, section);
    if (has < 0) return -1;
    // An existing section is replaced in place; only a result of 1 counts as written.
    if (has == 1) return QLIBCFileSetSection(file, section.c_str(), nullptr, entries.hash.get(), nullptr) == 1 ? 0 : -1;
    const auto fill = [&](FILE* in, FILE* out) {
        std::string old;
        if (!QLIBCReadAll(in, old)) return QLIBCRewriteVerdict::kFail;
        // An old last line without its line end gets one, so the appended section header starts a
        // line of its own.
        if (!old.empty() && old.back() != '\n') old += '\n';
        if (!QLIBCWriteBytes(out, old)) return QLIBCRewriteVerdict::kFail;
        return QLIBCFileHash2File(out, section.c_str(), entries.hash.get(), nullptr) < 0 ? QLIBCRewriteVerdict::kFail
                                                                                        : QLIBCRewriteVerdict::kCommit;
    };
    return QLIBCFileRewriteOrCreate(file, kNewFileMode, fill, ERR_READ) < 0 ? -1 : 0;
}

// Removes the section; a file left without anything in it goes too.
int DropSection(const char* file, const std::string& section) {
    if (Missing(file)) return 0;
    if (QLIBCFileRemoveSection(file, section.c_str()) < 0) return -1;
    struct stat st {};
    // Only a regular file left at size zero is unlinked; a file that still holds other sections or
    // anything else stays.
    if (stat(file, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0 && unlink(file) != 0) {
        QLIBC_ERR_SET(ERR_WRITE);
        return -1;
    }
    return 0;
}

std::string TargetSection(int tid) { return "target_" + std::to_string(tid); }
std::string AclSection(int tid) { return "acl_" + std::to_string(tid); }
std::string LunSection(int lid) { return "lun_" + std::to_string(lid); }

// Also the range check for LUN ids, which share the 1 to ISCSI_MAX_TID bound.
bool ValidId(int id) { return id >= 1 && id <= ISCSI_MAX_TID; }

// The section of the target named `name`, "" when none; -1 in `*pResult` on failure.
std::string FindTargetByName(const char* name, int* pResult) {
    *pResult = 0;
    if (Missing(ISCSI_TARGET_CONF)) return "";
    QLIBCSzListPtr list(QLIBCSzListAlloc(1024));
    if (!list) {
        *pResult = -1;
        return "";
    }
    SzList* raw = list.release();
    const int n = QLIBCFileEnumSection(ISCSI_TARGET_CONF, &raw);
    list.reset(raw);
    if (n < 0) {
        *pResult = -1;
        return "";
    }
    // Each section is read in full to compare its name entry, so the first section in file order
    // whose name matches wins, and one lookup rereads the file once per section.
    for (int i = 0; i < n; ++i) {
        const char* section = QLIBCSzListGet(list.get(), i);
        QLIBCSzHashPtr hash(QLIBCSzHashAlloc(1024));
        if (!hash) {
            *pResult = -1;
            return "";
        }
        SzHash* h = hash.release();
        const int got = QLIBCFileGetSection(ISCSI_TARGET_CONF, section, &h);
        hash.reset(h);
        if (got < 0) {
            *pResult = -1;
            return "";
        }
        const char* value = QLIBCSzHashGetValue(hash.get(), "name");
        if (value != nullptr && strcmp(value, name) == 0) {
            *pResult = 1;
            return section;
        }
    }
    return "";
}

}  // namespace

int IscsiIsTarget(const char* szName) {
    QLIBC_CHECK_PTR(szName, -1);
    int result = 0;
    // The returned section name is dropped; only the 1, 0 or -1 left in result matters here.
    FindTargetByName(szName, &result);
    return result;
}

int IscsiTargetGet(int tid, IscsiTarget* pTarget) {
    QLIBC_CHECK_PTR(pTarget, -1);
    QLIBC_CHECK_ARG(ValidId(tid), -1);
    *pTarget = IscsiTarget{};
    pTarget->tid = tid;
    if (Missing(ISCSI_TARGET_CONF)) return 0;
    QLIBCSzHashPtr hash(QLIBCSzHashAlloc(1024));
    if (!hash) {
        QLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return -1;
    }
    SzHash* h = hash.release();
    const int got = QLIBCFileGetSection(ISCSI_TARGET_CONF, TargetSection(tid).c_str(), &h);
    hash.reset(h);
    if (got < 0) return -1;
    // A missing section leaves the cleared record with only its tid and returns 0.
    if (got == 0) return 0;
    const char* name = QLIBCSzHashGetValue(hash.get(), "name");
    const char* iqn = QLIBCSzHashGetValue(hash.get(), "iqn");
    snprintf(pTarget->szName, sizeof(pTarget->szName), "%s", name != nullptr ? name : "");
    snprintf(pTarget->szIqn, sizeof(pTarget->szIqn), "%s", iqn != nullptr ? iqn : "");
    return 1;
}

int IscsiTargetUpdate(const IscsiTarget* pTarget) {
    QLIBC_CHECK_PTR(pTarget, -1);
    const IscsiTarget& t = *pTarget;
    const size_t iqnLen = strnlen(t.szIqn, sizeof(t.szIqn));
    if (!ValidId(t.tid) || t.szName[0] == '\0' || iqnLen == 0 || iqnLen > static_cast<size_t>(ISCSI_MAX_IQN) ||
        t.authType < ISCSI_AUTH_NONE || t.authType > ISCSI_AUTH_MUTUAL) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    int found = 0;
    const std::string owner = FindTargetByName(t.szName, &found);
    if (found < 0) return -1;
    const std::string section = TargetSection(t.tid);
    // A name already held by the same tid is the target being rewritten: updating target 3 named
    // Target-1 under that name passes, while tid 4 asking for Target-1 fails.
    if (found == 1 && owner != section) {
        QLOG(LOG_ERR, "target name %s is taken by [%s]", t.szName, owner.c_str());
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    Entries e;
    e.Set("tid", t.tid);
    e.Set("name", t.szName);
    e.Set("iqn", t.szIqn);
    e.Set("enabled", t.blEnabled ? "yes" : "no");
    e.Set("hdr_chksum", t.blHdrChksum ? "yes" : "no");
    e.Set("data_chksum", t.blDataChksum ? "yes" : "no");
    e.Set("recv_seg_bytes", t.recvSegBytes);
    e.Set("send_seg_bytes", t.sendSegBytes);
    e.Set("max_sessions", t.maxSessions);
    e.Set("auth_type", static_cast<int64_t>(t.authType));
    // Credentials are written only for the modes that use them; as the whole section is replaced,
    // switching a target to ISCSI_AUTH_NONE drops the stored ones.
    if (t.authType != ISCSI_AUTH_NONE) {
        e.Set("username", t.szUser);
        e.Set("password", t.szPassword);
    }
    if (t.authType == ISCSI_AUTH_MUTUAL) {
        e.Set("mutual_username", t.szMutualUser);
        e.Set("mutual_password", t.szMutualPassword);
    }
    return WriteSection(ISCSI_TARGET_CONF, section, e);
}

int IscsiTargetRollBack(int tid) {
    QLIBC_CHECK_ARG(ValidId(tid), -1);
    return DropSection(ISCSI_TARGET_CONF, TargetSection(tid));
}

int IscsiAclUpdate(int tid, const char* szAclName, int permission) {
    QLIBC_CHECK_ARG(ValidId(tid), -1);
    QLIBC_CHECK_ARG(szAclName != nullptr && szAclName[0] != '\0', -1);
    // Only the two permission bits may be set: 0, 1, 2 and 3 pass, 4 fails.
    QLIBC_CHECK_ARG((permission & ~(ISCSI_ACL_READ | ISCSI_ACL_WRITE)) == 0, -1);
    // The access list is bound to an existing target, so the target file is checked before the
    // access list file is written.
    const int has = HasSection(ISCSI_TARGET_CONF, TargetSection(tid));
    if (has < 0) return -1;
    if (has == 0) {
        QLIBC_ERR_SET(ERR_NOT_FOUND);
        return -1;
    }
    Entries e;
    e.Set("tid", tid);
    e.Set("name", szAclName);
    e.Set("permission", permission);
    // One section per tid: a second call replaces the list name and permission rather than adding
    // another list.
    return WriteSection(ISCSI_ACL_CONF, AclSection(tid), e);
}

int IscsiAclRollBack(int tid) {
    QLIBC_CHECK_ARG(ValidId(tid), -1);
    return DropSection(ISCSI_ACL_CONF, AclSection(tid));
}

int IscsiLunUpdate(const IscsiLun* pLun) {
    QLIBC_CHECK_PTR(pLun, -1);
    const IscsiLun& l = *pLun;
    const std::string_view root(l.szRootPath, strnlen(l.szRootPath, sizeof(l.szRootPath)));
    // Example: a block LUN with an empty path or /dev/sdb passes, a file LUN at /volume1/lun.img
    // passes, a file LUN under /dev fails; any other devType fails because neither branch holds.
    const bool suits = (l.devType == ISCSI_LUN_BLOCK && (root.empty() || root.starts_with("/dev"))) ||
                       (l.devType == ISCSI_LUN_FILE && root.starts_with("/volume"));
    if (!ValidId(l.lid) || l.szName[0] == '\0' || l.bytes < 0 || !suits) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    Entries e;
    e.Set("lid", l.lid);
    e.Set("name", l.szName);
    e.Set("rootpath", std::string(root));
    e.Set("bytes", l.bytes);
    e.Set("pre_alloc", l.blPreAlloc ? "yes" : "no");
    e.Set("dev_type", static_cast<int64_t>(l.devType));
    return WriteSection(ISCSI_LUN_CONF, LunSection(l.lid), e);
}

int IscsiLunRollBack(int lid) {
    QLIBC_CHECK_ARG(ValidId(lid), -1);
    return DropSection(ISCSI_LUN_CONF, LunSection(lid));
}

int IscsiMappingUpdate(int tid, int lid, int mappedLun) {
    QLIBC_CHECK_ARG(ValidId(tid) && ValidId(lid), -1);
    QLIBC_CHECK_ARG(mappedLun >= 0 && mappedLun <= ISCSI_MAX_MAPPED_LUN, -1);
    // Both files are consulted before either result is looked at; a read failure of either one
    // wins over a missing section.
    const int hasTarget = HasSection(ISCSI_TARGET_CONF, TargetSection(tid));
    const int hasLun = HasSection(ISCSI_LUN_CONF, LunSection(lid));
    if (hasTarget < 0 || hasLun < 0) return -1;
    if (hasTarget == 0 || hasLun == 0) {
        QLIBC_ERR_SET(ERR_NOT_FOUND);
        return -1;
    }
    Entries e;
    e.Set("tid", tid);
    e.Set("lid", lid);
    e.Set("mapped_lun", mappedLun);
    // The section is named by the pair, so tid 2 and lid 5 give mapping_2_5, and mapping the same
    // pair again replaces its mapped_lun.
    return WriteSection(ISCSI_MAPPING_CONF, "mapping_" + std::to_string(tid) + "_" + std::to_string(lid), e);
}
