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
// Writes the settings (absent: all off and empty) to /etc/ntp.conf, in one
// rewrite, and then to /etc/qorvinfo.conf, then restarts the NTP service. A
// server field left empty because the stored name did not fit it is not
// written back. 1; -1 when /etc/ntp.conf could not be rewritten, or the
// client is enabled with an empty server or one with a line break
// (ERR_BAD_PARAMETERS); -3 when it could not be rewritten with the client
// disabled (the server line could not be removed); -4 when the lock could
// not be taken. Nothing changes on a failure.
int QORVNtpSetEx(const QORVNTPCONF* pConf);
// With `szLine`, replaces the first line of /etc/ntp.conf that contains
// `szPattern` by it, or appends it; without, removes that line (none is no
// failure). 0 or -1.
int NtpConfLineSet(const char* szPattern, const char* szLine);
