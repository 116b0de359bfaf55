// Shares: the local shares of the file service and their recycle bins.
#include "sdk/appliance/shares.h"

#include <strings.h>

#include "core/errors.h"
#include "core/handles.h"
#include "core/keyvalue.h"
#include "core/lockfile.h"
#include "core/sections.h"
#include "core/settings.h"

namespace {

constexpr int kLockSeconds = 5;
constexpr const char* kShareLineFormat = "%s = %s\n";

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

// Sets "recycle bin = yes" in one share's section, keeping its other entries.
int EnableRecycleBin(const char* name) {
    QLIBCSzHashPtr entries(QLIBCSzHashAlloc(64));
    if (!entries) {
        QLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return -1;
    }
    SzHash* hash = entries.release();
    const bool read = QLIBCFileGetSection(QORV_SMB_CONF, name, &hash) >= 0 &&
                      QLIBCSzHashSetValue(&hash, QORV_RECYCLE_BIN_KEY, "yes") >= 0;
    entries.reset(hash);
    if (!read) return -1;
    return QLIBCFileSetSection(QORV_SMB_CONF, name, nullptr, entries.get(), kShareLineFormat) == 1 ? 0 : -1;
}

// Switches the recycle bin on for the home share and every local share.
int EnableEveryRecycleBin() {
    if (QLIBCFileLock(QLIBC_LOCK_SMB | QLIBC_LOCK_EX | QLIBC_LOCK_NB, kLockSeconds) != 0) return -1;
    int result = -1;
    QLIBCSzListPtr sections(QLIBCSzListAlloc(64));
    SzList* list = sections.release();
    if (list == nullptr) {
        QLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
    } else {
        const int n = QLIBCFileEnumSection(QORV_SMB_CONF, &list);
        sections.reset(list);
        result = n < 0 ? -1 : 0;
        for (int i = 0; i < n; ++i) {
            const char* name = QLIBCSzListGet(sections.get(), i);
            if (name == nullptr || (!IsLocalShare(name) && strcasecmp(name, QORV_HOME_SHARE) != 0)) continue;
            if (EnableRecycleBin(name) != 0) result = -1;
        }
    }
    QLIBCFileUnlock(QLIBC_LOCK_SMB);
    return result;
}

}  // namespace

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
