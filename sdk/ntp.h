// NTP settings: the client and server switches and servers kept in
// /etc/qorvinfo.conf, and the server and access lines of the NTP daemon's
// /etc/ntp.conf, with the daemon's restart.
#pragma once

#include <cstdint>

inline constexpr const char* QORV_NTP_CONF = "/etc/ntp.conf";
inline constexpr const char* QORV_NTP_SERVICE = "/usr/qorv/etc/rc.d/S23ntpd.sh";

struct QORVNTPCONF {
    int32_t blClientEnabled;   // "run_ntp_client" is "yes" (any case)
    char szPeriod[10];         // "ntpdate_period"
    char szServer[64];         // "ntpdate_server"
    char szBackupServer[64];   // "ntpdate_server_backup"
    int32_t blServerEnabled;   // "run_ntp_server" is "yes" (any case)
};

// Results of QORVNtpSetEx besides 1 and -1.
inline constexpr int QORV_NTP_ERR_REMOVE_SERVER = -3;
inline constexpr int QORV_NTP_ERR_LOCK = -4;

// Fills `pConf` from /etc/qorvinfo.conf under lock_qorvinfo. 1 or -1.
int QORVNtpGet(QORVNTPCONF* pConf);
// Writes the settings (absent: all off and empty) to /etc/qorvinfo.conf and
// /etc/ntp.conf, then restarts the NTP service. 1; -1 when a line edit
// failed; -3 when the server line could not be removed; -4 when the lock
// could not be taken (nothing changed).
int QORVNtpSetEx(const QORVNTPCONF* pConf);
// With `szLine`, replaces the first line of /etc/ntp.conf that contains
// `szPattern` by it, or appends it; without, removes that line (none is no
// failure). 0 or -1.
int NtpConfLineSet(const char* szPattern, const char* szLine);
