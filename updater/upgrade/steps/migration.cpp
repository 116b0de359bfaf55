// System migration checks: run at every boot of their event, they decide what
// a system whose disks came from another model or platform may keep.
#include <cstdio>
#include <string>

#include "core/errors.h"
#include "core/fileops.h"
#include "core/keyvalue.h"
#include "core/lockfile.h"
#include "core/log.h"
#include "core/settings.h"
#include "sdk/appliance/domain.h"
#include "sdk/platform.h"
#include "updater/upgrade/steps/steps.h"

namespace {

// Root under which the old system's files are reached: SystemEndianGet and SystemMaxAlignGet take
// it with the old platform name, and nullptr for both to mean the running system.
constexpr const char* kOldSystemRoot = "/.old_patch_info";
constexpr const char* kOldSystemInfo = "/.old_patch_info/qorvinfo.conf";
constexpr const char* kQuotedFormat = "%s=\"%s\"\n";
constexpr int kPlatformSize = 32;
constexpr int kLogPathSize = 64;
constexpr int kMaxLanPortSize = 32;
// The log databases in the order they are cleaned, ended by -1.
constexpr int kLogTypes[] = {1, 2, 3, 5, 6, 8, 7, -1};

// Any result other than 0, negative or positive, logs as Failed.
const char* Outcome(int result) { return result == 0 ? "Success" : "Failed"; }

// 1 when the old system's platform stores numbers in the running system's
// byte order, 0 when not, -1 when the old platform is unknown.
int IsSameEndian() {
    char platform[kPlatformSize] = {};
    int result = -1;
    int oldEndian = -1;
    int newEndian = -1;
    if (SystemPlatformGet(kOldSystemInfo, platform, sizeof platform) >= 0) {
        oldEndian = SystemEndianGet(kOldSystemRoot, platform);
        newEndian = SystemEndianGet(nullptr, nullptr);
        result = oldEndian == newEndian ? 1 : 0;
    }
    // Logged also when the old platform cannot be read, then with -1 for both values.
    QLOG(LOG_ERR, "(%s) orginal endian: %d, new endian: %d", __func__, oldEndian, newEndian);
    return result;
}

// The same for the database alignment.
int IsSameMaxAlign() {
    char platform[kPlatformSize] = {};
    // Unlike IsSameEndian, an unreadable old platform returns -1 before anything is logged.
    if (SystemPlatformGet(kOldSystemInfo, platform, sizeof platform) < 0) return -1;
    const int oldAlign = SystemMaxAlignGet(kOldSystemRoot, platform);
    const int newAlign = SystemMaxAlignGet(nullptr, nullptr);
    QLOG(LOG_ERR, "(%s) org alignment: %d(%s), new alignment: %d", __func__, oldAlign, platform, newAlign);
    return oldAlign == newAlign ? 1 : 0;
}

std::string NetworkScript(const char* interface) {
    return std::string("/etc/sysconfig/network-scripts/ifcfg-") + interface;
}

}  // namespace

int MigrateSetConfigureToNo() {
    // Either install marker, counted only when the check returns exactly 1, leaves 'configured'
    // untouched and the step reports success.
    if (QLIBCFileExist("/.WEBINST_OK") == 1 || QLIBCFileExist("/.GRINST_OK") == 1) return 0;
    if (QLIBCINFOSetKeyValue("configured", "no") < 0) {
        QLOG(LOG_ERR, "[%s] Failed to set 'configured' of /etc/qorvinfo.conf to no", __func__);
        return -1;
    }
    QLOG(LOG_ERR, "[%s] Success to set 'configured' of /etc/qorvinfo.conf to no", __func__);
    return 0;
}

int MigrateCheckQorvLog() {
    const int sameEndian = IsSameEndian();
    const int sameAlign = IsSameMaxAlign();
    // Both answers must be exactly 1: an unknown old platform (-1) from either one counts as a
    // difference, so endian 1 with align -1 still cleans the logs.
    if (sameEndian == 1 && sameAlign == 1) {
        QLOG(LOG_ERR, "[%s] Endian and Alignment of platforms are the same !! Preserve old syslog file.", __func__);
        return 0;
    }
    QLOG(LOG_ERR,
         "[%s] Endian or Alignment of platforms are not the same !! Clean old syslog file (endian: %d, align: %d).",
         __func__, sameEndian, sameAlign);
    // Walks the list up to its -1 end; a type whose path cannot be found is skipped and the others
    // are still removed.
    for (const int* type = kLogTypes; *type != -1; ++type) {
        char path[kLogPathSize] = {};
        if (LogFilePathGet(*type, path, sizeof path) < 0) {
            QLOG(LOG_ERR, "failed to found file path for [%d] ", *type);
            continue;
        }
        // The unlink result is not checked, so the step reports 0 whatever was removed.
        QLIBCFileUnlink(path);
        QLOG(LOG_ERR, "unlink [%s]", path);
    }
    return 0;
}

int MigrateCheckInfoMaxLanPort() {
    int result = -1;
    char maxLanPort[kMaxLanPortSize] = {};
    // A missing key (0) and a read error (negative) both count as failure; the value is carried
    // only when the defaults file has one.
    if (QLIBCFileGetKeyValue(QLIBC_INFO_DEFAULTS_FILE, "maxlanport", maxLanPort, sizeof maxLanPort, 0) <= 0) {
        QLOG(LOG_ERR, "[%s] failed to get maxlanport from /etc.defaults/qorvinfo.conf errno=[0x%04X %s:%d]",
             __func__, QLIBC_ERRSTATE_ARGS);
    } else if (QLIBCFileSetKeyValue(QLIBC_INFO_FILE, "maxlanport", maxLanPort, kQuotedFormat) != 1) {
        QLOG(LOG_ERR, "[%s] failed to set maxlanport(%s) into /etc/qorvinfo.conf errno=[0x%04X %s:%d]", __func__,
             maxLanPort, QLIBC_ERRSTATE_ARGS);
    } else {
        result = 0;
    }
    QLOG(LOG_ERR, "[%s] %s !", __func__, Outcome(result));
    return result;
}

int MigrateCheckDomainConf() {
    // Domain settings are removed only when this check returns 0 and the domain is enabled; any
    // other return keeps them.
    const int isSupport = QLIBCFileCheckKeyValue(QLIBC_INFO_DEFAULTS_FILE, "supportdomain", "yes", 0);
    int isEnabled = 0;
    // A failed query is taken as not enabled, so nothing is removed.
    if (WINIQuery1(&isEnabled) < 0) {
        QLOG(LOG_ERR, "Failed to WINIQuery1.[0x%04X %s:%d]", QLIBC_ERRSTATE_ARGS);
        isEnabled = 0;
    }
    if (isSupport != 0 || isEnabled == 0) {
        QLOG(LOG_ERR, "[%s] Skip removing domain config (is_support: %d, is_enabled: %d)", __func__, isSupport,
             isEnabled);
        return 0;
    }

    int result = 0;
    // Leaves the domain for a workgroup named WorkGroup.
    const QORVWINJOIN workgroup = {QORV_WIN_MODE_WORKGROUP, QORV_WIN_FLAG_LEAVE, "WorkGroup", "", ""};
    if (QORVWinJoin1(&workgroup) < 0) {
        QLOG(LOG_ERR, "Failed to clear domain info, errno=[0x%04X %s:%d]", QLIBC_ERRSTATE_ARGS);
        result = -1;
    } else {
        // A failure to record the joined mode is only logged; the step result stays 0.
        if (DomainJoinedSet(workgroup.mode) < 0)
            QLOG(LOG_ERR, "set domain config fail, errno=[0x%04X %s:%d]", QLIBC_ERRSTATE_ARGS);
        // Non-blocking exclusive lock; when it is not taken, enableduserhome is left as it was and
        // the step still succeeds.
        if (QLIBCFileLock(QLIBC_LOCK_QORVINFO | QLIBC_LOCK_EX | QLIBC_LOCK_NB, 5) == 0) {
            QLIBCFileSetKeyValue(QLIBC_INFO_FILE, "enableduserhome", "no", kQuotedFormat);
            QLIBCFileUnlock(QLIBC_LOCK_QORVINFO);
        }
    }
    QLOG(LOG_ERR, "[%s] %s to removing config of domain", __func__, Outcome(result));
    return result;
}

int MigrateCheckWirelessConf() {
    // A platform that supports PCI Wi-Fi keeps its wireless setup; others lose it below, and the
    // step always reports 0.
    if (QLIBCFileCheckKeyValue(QLIBC_INFO_DEFAULTS_FILE, "support_pci_wifi", "yes", 0) == 1) return 0;
    // Deletes the scripts of the wireless and bridge interfaces, such as
    // /etc/sysconfig/network-scripts/ifcfg-wlan0.
    for (const char* interface : {"wlan0", "lbr0", "br0"}) QLIBCFileUnlink(NetworkScript(interface).c_str());
    // eth0 keeps its script but loses its BRIDGE key.
    QLIBCFileRemoveKey(NetworkScript("eth0").c_str(), "BRIDGE");
    QLIBCFileUnlink("/usr/qorv/etc/pci-wireless.info");
    QLIBCFileUnlink("/etc/dhcpd/dhcpd-lbr0-lbr0.info");
    QLIBCFileUnlink("/etc/dhcpd/dhcpd-lbr0-lbr0.conf");
    QLIBCFileUnlink("/etc/hostapd/hostapd-wlan0.info");
    QLIBCFileUnlink("/etc/hostapd/hostapd-wlan0.conf");
    return 0;
}
