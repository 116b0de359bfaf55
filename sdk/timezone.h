// The appliance's time zone: its name in the settings file, and applying it
// to /etc/localtime, /etc/TZ and /etc/sysconfig/clock and to the kernel.
#pragma once

#include <cstddef>

inline constexpr const char* QORV_ZONEINFO_DIR = "/usr/share/zoneinfo/Timezone/";
inline constexpr const char* QORV_TZLIST = "/usr/share/zoneinfo/Timezone/tzlist";
inline constexpr const char* QORV_LOCALTIME = "/etc/localtime";
inline constexpr const char* QORV_TZ_FILE = "/etc/TZ";
inline constexpr const char* QORV_CLOCK_FILE = "/etc/sysconfig/clock";

// The value of "timezone" of /etc/qorvinfo.conf into `szBuf` (`cbBuf` bytes;
// absent with 0 asks for the length only). `*pLen` receives the key read's
// result: the length plus one, 0 when absent, -1 when unreadable. 0 or -1
// (ERR_BUFFER_TOO_SMALL: retry with `*pLen` bytes; ERR_LOCK, ERR_UNLOCK).
int TimeZoneGet(char* szBuf, size_t cbBuf, int* pLen);

// `*pFlag` becomes 1 when "UTC" of /etc/sysconfig/clock is "true" (any
// case), else 0. 0, or -1 when the key cannot be read.
int QORVZoneIsDayLightSaving(int* pFlag);

// Applies the zone `szZone` (a name under the zone folder): its zone file
// replaces /etc/localtime, "timezone" is stored, /etc/TZ gets its short form
// from tzlist (kept when the zone is not listed), /etc/sysconfig/clock is
// rewritten and the kernel's time zone is set. The daylight-saving flag of
// the clock file is that of the zone in force before the call; the second
// argument that callers pass is not used. 1, or -1.
int QORVZoneSet(const char* szZone, int blDayLightSaving = 0);
