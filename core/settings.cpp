// The settings file shortcuts.
#include "core/settings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "core/handles.h"
#include "core/keyvalue.h"
#include "core/lockfile.h"
#include "core/log.h"
#include "core/shell.h"

int QLIBCINFOSetKeyValue(const char* szKey, const char* szValue) {
    if (szKey == nullptr || szValue == nullptr) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    // Taking the lock is non-blocking and exclusive; if it cannot be taken, nothing is written.
    if (QLIBCFileLock(QLIBC_LOCK_QORVINFO | QLIBC_LOCK_EX | QLIBC_LOCK_NB, 5) != 0) {
        QLOG(LOG_ERR, "QLIBCFileLock() failed!! [0x%04X %s:%d]", QLIBC_ERRSTATE_ARGS);
        return -1;
    }
    // The value is always written in double quotes, and the lock is released whatever the write
    // returned.
    const int r = QLIBCFileSetKeyValue(QLIBC_INFO_FILE, szKey, szValue, "%s=\"%s\"\n");
    QLIBCFileUnlock(QLIBC_LOCK_QORVINFO);
    return r > 0 ? 0 : -1;
}

int QLIBCConfMaxDisksGet() {
    char value[64];
    if (QLIBCFileGetKeyValue(QLIBC_INFO_DEFAULTS_FILE, "maxdisks", value, sizeof value, 0) <= 0) {
        QLOG(LOG_ERR, "Failed to QLIBCFileGetKeyValue(%s,%s)", QLIBC_INFO_DEFAULTS_FILE, "maxdisks");
        return 0;
    }
    // strtol reads only the leading digits, so "12abc" gives 12 and a non-numeric value gives 0.
    return static_cast<int>(strtol(value, nullptr, 10));
}

int QLIBCConfDefaultIsYes(const char* szKey) {
    if (szKey == nullptr) return 0;
    // Five bytes: a longer value does not fit and cannot be "yes".
    char value[5] = "";
    // A missing key or an empty value yields 0 here.
    if (QLIBCFileGetKeyValue(QLIBC_INFO_DEFAULTS_FILE, szKey, value, sizeof value, 0) <= 0) return 0;
    return strcasecmp(value, "yes") == 0 ? 1 : 0;
}

int QLIBCConfSupportRaid(bool blExactCase) {
    const char* cmd = "/bin/get_key_value /etc.defaults/qorvinfo.conf supportraid";
    const QLIBCPipePtr pipe = QLIBCShellOpenRead(cmd);
    if (!pipe) {
        QLOG(LOG_ERR, "Failed to popen cmd = '%s', errno=%m", cmd);
        return 0;
    }
    // At most seven characters of the first line; only the first three count.
    char answer[8] = "";
    // If the tool prints nothing, the answer is 0.
    if (fgets(answer, sizeof answer, pipe.get()) == nullptr) return 0;
    // Only three characters are compared, so an answer such as "yesno" also counts as yes.
    const int differs = blExactCase ? strncmp(answer, "yes", 3) : strncasecmp(answer, "yes", 3);
    return differs == 0 ? 1 : 0;
}
