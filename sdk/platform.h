// Platform byte order and alignment: the platform name of a settings file's
// "unique" value, the byte order and database alignment of the running
// system, of an old system under a root folder (its ".system_info" records)
// or of a named platform, and the paths of the log databases.
//
// A recorded answer of an old system wins; when it is missing or unreadable
// the platform name decides through two prefix tables:
//   big-endian:          "ppc", "powerpc"                                   (else little)
//   8-byte alignment:    "ppc", "powerpc", "88f6281", "88f6282", "88f6180"  (else 4)
// Without a root folder and a platform name the running system is described:
// little-endian, and the alignment that the database server's control tool
// reports. All messages go to the system log at error priority.
#pragma once

inline constexpr int QORV_ENDIAN_BIG = 1;
inline constexpr int QORV_ENDIAN_LITTLE = 2;
inline constexpr int QORV_ENDIAN_UNKNOWN = -1;

inline constexpr const char* QORV_LOG_CONF_FILE = "/etc/qorvlog.conf";

// The log databases. 4 is no type.
enum QORVLogType {
    QORV_LOG_SYSTEM = 1,      // "syslogfile"    /var/log/qorvsys.log
    QORV_LOG_MANAGE = 2,      // "manlogfile"    /var/log/qorvman1.log
    QORV_LOG_CONNECTION = 3,  // "connlogfile"   /var/log/qorvconn.log
    QORV_LOG_BACKUP = 5,      // "bkplogfile"    /var/log/qorvbackup.log
    QORV_LOG_COPY = 6,        // "copylogfile"   /var/log/qorvcopy.log
    QORV_LOG_NETBACKUP = 7,   // "netbkplogfile" /var/log/qorvnetbkp.log
    QORV_LOG_SURVEILLANCE = 8,  // "surlogfile"  /var/log/qorvsur.log
};

// The text between the first and the second "_" of the "unique" value of
// `szFile` ("maker_platform_model"), cut to `cbBuf` bytes: 0, or -1 (an
// absent file or buffer or a size below 1, nothing logged; the value cannot
// be read or has fewer than two "_", logged).
int SystemPlatformGet(const char* szFile, char* szBuf, int cbBuf);

// The byte order: QORV_ENDIAN_BIG or _LITTLE, or QORV_ENDIAN_UNKNOWN when the
// root folder's "<root>/.system_info/endian" (first line exactly "big" or
// "little") does not tell and no platform name is given.
int SystemEndianGet(const char* szRoot, const char* szPlatform);

// The database alignment in bytes, or -1. With a root folder the first line
// of "<root>/.system_info/pgsql_alignment" as a decimal number (0 or more;
// any other content does not count); else, or when that does not tell, the
// platform name's table entry. Neither: the first line of
// "/usr/qorv/pgsql/bin/pg_controldata --dump-alignment" as a decimal number.
int SystemMaxAlignGet(const char* szRoot, const char* szPlatform);

// The path of a log database: the type's key in /etc/qorvlog.conf, or its
// default path (cut to `cbBuf`) when the key is missing, empty or does not
// fit. 0, or -1 with ERR_BAD_PARAMETERS (absent buffer, size below 1, no
// such type).
int LogFilePathGet(int type, char* szBuf, int cbBuf);
