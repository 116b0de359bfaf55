// NTP settings: the record read from the settings file, and the writer of
// the settings keys and the daemon's configuration lines.
#include "sdk/ntp.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>
#include <syslog.h>

#include "core/errors.h"
#include "core/keyvalue.h"
#include "core/lines.h"
#include "core/lockfile.h"
#include "core/proc.h"
#include "core/settings.h"

namespace {

constexpr int kLockSeconds = 5;
constexpr uint32_t kLockExclusive = QLIBC_LOCK_QORVINFO | QLIBC_LOCK_EX | QLIBC_LOCK_NB;
constexpr const char* kInfoFormat = "%s=\"%s\"\n";

// The fixed access lines, in the order they are removed and added.
constexpr const char* kRestrictLines[] = {
    "restrict default noquery notrust nomodify",
    "restrict -6 default noquery notrust nomodify",
    "restrict 127.0.0.1",
    "restrict -6 ::1",
};

// 1 when the key's value is "yes" in any case; a missing or unreadable key is 0.
int32_t IsYes(const char* key) {
    char value[64] = {};
    if (QLIBCFileGetKeyValue(QLIBC_INFO_FILE, key, value, sizeof value, 0) <= 0) return 0;
    return strcasecmp(value, "yes") == 0 ? 1 : 0;
}

// A text field of the record up to its terminator or its end.
std::string FieldText(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

void StoreInfo(const char* key, const std::string& value) {
    QLIBCFileSetKeyValue(QLIBC_INFO_FILE, key, value.c_str(), kInfoFormat);
}

// The line edits of the writer; the result it gives.
int EditNtpConf(const QORVNTPCONF& conf) {
    const std::string server = FieldText(conf.szServer, sizeof conf.szServer);
    const char* client = "no";
    if (conf.blClientEnabled == 1) {
        if (NtpConfLineSet("prefer", ("server " + server + " prefer").c_str()) != 0) return -1;
        client = "yes";
    } else if (NtpConfLineSet("prefer", nullptr) != 0) {
        return QORV_NTP_ERR_REMOVE_SERVER;
    }
    StoreInfo("run_ntp_client", client);

    for (const char* line : kRestrictLines) {
        if (NtpConfLineSet(line, nullptr) != 0) return -1;
    }
    if (NtpConfLineSet("restrict", nullptr) != 0) return -1;

    if (conf.blServerEnabled == 1) {
        StoreInfo("run_ntp_server", "yes");
    } else {
        StoreInfo("run_ntp_server", "no");
        for (const char* line : kRestrictLines) {
            if (NtpConfLineSet(line, line) != 0) return -1;
        }
        if (conf.blClientEnabled == 1) {
            const std::string line = "restrict " + server;
            if (NtpConfLineSet(line.c_str(), line.c_str()) != 0) return -1;
        }
    }
    StoreInfo("ntpdate_server", server);
    StoreInfo("ntpdate_server_backup", FieldText(conf.szBackupServer, sizeof conf.szBackupServer));
    return 1;
}

}  // namespace

int QORVNtpGet(QORVNTPCONF* pConf) {
    if (pConf == nullptr) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    if (QLIBCFileLock(kLockExclusive, kLockSeconds) != 0) {
        QLIBC_ERR_SET(ERR_LOCK);
        return -1;
    }
    pConf->blClientEnabled = IsYes("run_ntp_client");
    pConf->blServerEnabled = IsYes("run_ntp_server");
    memset(pConf->szPeriod, 0, sizeof pConf->szPeriod);
    memset(pConf->szServer, 0, sizeof pConf->szServer);
    memset(pConf->szBackupServer, 0, sizeof pConf->szBackupServer);
    QLIBCFileGetKeyValue(QLIBC_INFO_FILE, "ntpdate_period", pConf->szPeriod, sizeof pConf->szPeriod, 0);
    QLIBCFileGetKeyValue(QLIBC_INFO_FILE, "ntpdate_server", pConf->szServer, sizeof pConf->szServer, 0);
    QLIBCFileGetKeyValue(QLIBC_INFO_FILE, "ntpdate_server_backup", pConf->szBackupServer,
                         sizeof pConf->szBackupServer, 0);
    if (QLIBCFileUnlock(QLIBC_LOCK_QORVINFO) != 0) {
        QLIBC_ERR_SET(ERR_UNLOCK);
        return -1;
    }
    return 1;
}

int NtpConfLineSet(const char* szPattern, const char* szLine) {
    if (szPattern == nullptr) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    if (szLine == nullptr) {
        if (QLIBCFileSetLine(QORV_NTP_CONF, szPattern, nullptr, 0) < 0) {
            syslog(LOG_ERR, "%s (%d) Failed to remove line in ntp.conf (0x%x)", __FILE_NAME__, __LINE__,
                   static_cast<unsigned>(QLIBCErrGet()));
            return -1;
        }
        return 0;
    }
    // A line break would put a line of its own into the daemon's configuration.
    if (strpbrk(szLine, "\r\n") != nullptr) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        syslog(LOG_ERR, "%s (%d) Failed to set line in ntp.conf (0x%x)", __FILE_NAME__, __LINE__,
               static_cast<unsigned>(QLIBCErrGet()));
        return -1;
    }
    char found[128];
    int got = QLIBCFileGetLine(QORV_NTP_CONF, szPattern, found, sizeof found, 0);
    // Only whether a line holds the pattern matters: a longer one is found too.
    if (got < 0 && QLIBCErrGet() == ERR_BUFFER_TOO_SMALL) got = 1;
    if (got < 0) {
        syslog(LOG_ERR, "%s (%d) Failed to get line in ntp.conf (0x%x)", __FILE_NAME__, __LINE__,
               static_cast<unsigned>(QLIBCErrGet()));
        return -1;
    }
    if (got > 0) {
        if (QLIBCFileSetLine(QORV_NTP_CONF, szPattern, szLine, 0) <= 0) {
            syslog(LOG_ERR, "%s (%d) Failed to set line in ntp.conf (0x%x)", __FILE_NAME__, __LINE__,
                   static_cast<unsigned>(QLIBCErrGet()));
            return -1;
        }
        return 0;
    }
    if (QLIBCFileAddLine(QORV_NTP_CONF, nullptr, szLine, QLIBC_LINE_AFTER) <= 0) {
        syslog(LOG_ERR, "%s (%d) Failed to add line in ntp.conf (0x%x)", __FILE_NAME__, __LINE__,
               static_cast<unsigned>(QLIBCErrGet()));
        return -1;
    }
    return 0;
}

int QORVNtpSetEx(const QORVNTPCONF* pConf) {
    if (QLIBCFileLock(kLockExclusive, kLockSeconds) != 0) return QORV_NTP_ERR_LOCK;
    QORVNTPCONF none {};
    const int result = EditNtpConf(pConf != nullptr ? *pConf : none);
    QLIBCFileUnlock(QLIBC_LOCK_QORVINFO);
    if (result == 1) QLIBCExec(QORV_NTP_SERVICE, "restart");
    return result;
}
