// Windows domain membership over the file-sharing configuration's [global]
// section and the "domainjoined" setting.
#include "sdk/appliance/domain.h"

#include <strings.h>

#include <cstring>

#include "core/errors.h"
#include "core/handles.h"
#include "core/lockfile.h"
#include "core/sections.h"
#include "core/settings.h"
#include "core/szhash.h"

namespace {

// The file-sharing configuration section read and written here.
constexpr const char* kGlobal = "global";
// Writes each entry as "key = value" on its own line.
constexpr const char* kLineFormat = "%s = %s\n";
// Passed to QLIBCFileLock as the wait limit for the file-sharing lock.
constexpr int kLockSeconds = 5;

// Reads [global] into a new hash: its entry count (0: no such section), or -1.
int ReadGlobal(QLIBCSzHashPtr& hash) {
    hash.reset(QLIBCSzHashAlloc(1024));
    if (!hash) {
        QLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return -1;
    }
    // The same release and re-own pattern as SetEntry, since the section read takes the hash by
    // pointer to pointer.
    SzHash* h = hash.release();
    const int n = QLIBCFileGetSection(QORV_WIN_CONF_FILE, kGlobal, &h);
    hash.reset(h);
    return n;
}

bool SetEntry(QLIBCSzHashPtr& hash, const char* key, const char* value) {
    SzHash* h = hash.release();
    const int rc = QLIBCSzHashSetValue(&h, key, value);
    hash.reset(h);
    return rc >= 0;
}

// Writes the workgroup settings into [global] (adding the section when the
// file has none). 0 or -1.
int WriteWorkgroup(const QORVWINJOIN& join) {
    QLIBCSzHashPtr hash;
    // A missing section gives 0 and an empty hash, which is then filled and added.
    const int n = ReadGlobal(hash);
    if (n < 0) return -1;
    if ((join.flag & QORV_WIN_FLAG_LEAVE) != 0) {
        // Leaving a domain also drops the domain-only keys before switching to user security.
        QLIBCSzHashRemoveKey(hash.get(), "realm");
        QLIBCSzHashRemoveKey(hash.get(), "password server");
    }
    if (!SetEntry(hash, "workgroup", join.szName) || !SetEntry(hash, "security", "user")) return -1;
    const int set = QLIBCFileSetSection(QORV_WIN_CONF_FILE, kGlobal, nullptr, hash.get(), kLineFormat);
    if (set < 0) return -1;
    // QLIBCFileSetSection returns 0 when [global] is missing; the section is then added, and
    // anything but 1 from the add is a failure.
    if (set == 0 && QLIBCFileAddSection(QORV_WIN_CONF_FILE, kGlobal, hash.get(), kLineFormat) != 1) return -1;
    return 0;
}

}  // namespace

// Reports 1 when "security" is "ads" or "domain" in any case, and 0 when it is another value or
// missing. A missing [global] section is an error.
int WINIQuery1(int* pblDomain) {
    if (pblDomain == nullptr) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    QLIBCSzHashPtr hash;
    const int n = ReadGlobal(hash);
    if (n < 0) return -1;
    if (n == 0) {
        QLIBC_ERR_SET(ERR_SECTION_NOT_FOUND);
        return -1;
    }
    const char* security = QLIBCSzHashGetValue(hash.get(), "security");
    *pblDomain = security != nullptr && (strcasecmp(security, "ads") == 0 || strcasecmp(security, "domain") == 0)
                     ? 1
                     : 0;
    return 0;
}

int QORVWinJoin1(const QORVWINJOIN* pJoin) {
    // Only workgroup mode is accepted. The name must be non-empty and free of CR and LF, because
    // it is written into a single "workgroup = name" line.
    if (pJoin == nullptr || pJoin->mode != QORV_WIN_MODE_WORKGROUP || pJoin->szName == nullptr ||
        pJoin->szName[0] == '\0' || strpbrk(pJoin->szName, "\r\n") != nullptr) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    // The file-sharing lock is held across the whole read, change and write of [global].
    if (QLIBCFileLock(QLIBC_LOCK_SMB | QLIBC_LOCK_EX | QLIBC_LOCK_NB, kLockSeconds) < 0) return -1;
    const int rc = WriteWorkgroup(*pJoin);
    QLIBCFileUnlock(QLIBC_LOCK_SMB);
    return rc;
}

int DomainJoinedSet(int mode) {
    // Any mode other than QORV_WIN_MODE_DOMAIN stores "no".
    return QLIBCINFOSetKeyValue("domainjoined", mode == QORV_WIN_MODE_DOMAIN ? "yes" : "no");
}
