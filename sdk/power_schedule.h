// Power schedules: the power-on and power-off times of models that can switch
// themselves on, kept in /etc/power_sched.conf for the hardware service, and
// the question whether the model supports scheduled power-on.
//
// The file, written whole, lines ending in a line feed:
//   [Power On schedule]
//   one packed record a line, "%d"
//   [Power Off schedule]
//   one packed record a line, "%d"
// A packed record is enabled << 24 | weekday mask << 16 | hour << 8 | minute,
// keeping 1, 7, 5 and 6 low bits of the fields; unpacking takes whole bytes.
// A reader takes the lines after its section's header ("[name]" and blanks
// only) up to the next line that starts with "[", skips lines that do not
// start with a digit, and reads at most 100 records of a section.
//
// Nothing is logged and no error code recorded: failures show in the results.
#pragma once

#include <cstdint>
#include <cstdio>

inline constexpr const char* QORV_POWER_SCHEDULE_FILE = "/etc/power_sched.conf";
inline constexpr int QORV_POWER_ON = 0;
inline constexpr int QORV_POWER_OFF = 1;
inline constexpr int QORV_POWER_SCHEDULE_MAX = 100;

struct POWERSCHEDULE {
    int8_t enabled;   // 0 or 1
    int8_t weekdays;  // bit k: weekday k, 0 Sunday to 6 Saturday
    int8_t hour;      // 0 to 23
    int8_t minute;    // 0 to 59
};
static_assert(sizeof(POWERSCHEDULE) == 4);

int32_t PowerSchedulePack(const POWERSCHEDULE& record);
POWERSCHEDULE PowerScheduleUnpack(int32_t packed);

// 1 when "support_auto_poweron" of /etc.defaults/qorvinfo.conf is exactly
// "yes" and the hardware driver answers the capability query 3 above 0.
int PowerScheduleSupported();

// The driver's answer to a capability query; 0 when the driver cannot be
// reached or refuses the query, and for the code -1 (the device is not opened).
int BiosCapabilityQuery(int code);

// Reads up to `atMost` records of `kind` (QORV_POWER_ON or _OFF) into
// `records`: their number, or -1 when the file cannot be opened, holds no
// section of that kind, or the kind or the table is bad.
int PowerScheduleGet(int kind, int atMost, POWERSCHEDULE* records);
// The same from an open stream, from where it stands.
int PowerScheduleRead(FILE* in, int kind, int atMost, POWERSCHEDULE* records);

// Replaces the records of `kind` by the `count` given, keeping (at most 100
// of) those of the other kind; a missing file is made. The file is replaced
// whole and safely: its owner and mode stay, a failure leaves it as it was.
// The number of records written in both sections, or -1 (a bad kind, count
// or table, a file that exists but cannot be read, a failed write).
int PowerScheduleSet(int kind, int count, const POWERSCHEDULE* records);
