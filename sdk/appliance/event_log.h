// The appliance's event log: the events that the web interface lists, as
// text records in QORV_EVENT_LOG_FILE.
//
// Contract: one line per event, appended and synced to disk:
// "<local time %Y-%m-%d %H:%M:%S>\t0x<event id, 8 upper-case hex digits>\t<class>\t<level>\t<arg 1>\t<arg 2>\t<arg 3>\t<arg 4>".
// An absent argument is written as empty text; tabs, line breaks and other
// control characters inside an argument are written as blanks, so that an
// argument can never break a record. The file is made (mode 0644 under the
// usual umask) when it is missing.
#pragma once

#include <cstdint>

inline constexpr const char* QORV_EVENT_LOG_FILE = "/var/log/qorvevent.log";

// Records one event. 0, or -1 (ERR_OPEN, ERR_WRITE).
int SystemLogEventAdd(int iClass, int iLevel, uint32_t eventId, const char* szArg1, const char* szArg2,
                      const char* szArg3, const char* szArg4);
