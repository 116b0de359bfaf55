// Crontab schedules: one job of /etc/crontab as a QORVSCHEDULE record, the
// record's crontab line both ways, finding, replacing, adding and removing a
// job's line by its command text, and the cron daemon's reload.
//
// Line written for a schedule: minute, hour field, "*", "*", weekday field,
// "root", command, separated by tabs. The hour field is "first-last/step"
// when the step is not 0 and first and last differ, else the first hour; the
// weekday field is "*" for the mask 127, else the set days 0 (Sunday) to 6 in
// ascending order joined by ",".
//
// A job's line is the first non-comment line of /etc/crontab that contains
// the command text anywhere. Every change goes through the line editing of
// the core library, so a failed change leaves the crontab as it was.
//
// Reload: when /var/run/crond.pid is a regular file, the daemon is sent
// SIGHUP through the shell; a failure is logged ("<file> (<line>) Failed to
// hup crond") and never fails the call.
#pragma once

#include <cstdint>

inline constexpr const char* QORV_CRONTAB_FILE = "/etc/crontab";
inline constexpr const char* QORV_CROND_PID_FILE = "/var/run/crond.pid";

// Every day of the week.
inline constexpr int32_t QORV_SCHEDULE_EVERY_DAY = 127;
inline constexpr int QORV_SCHEDULE_COMMAND_SIZE = 1024;
// The longest crontab line a schedule is written as (without its newline).
inline constexpr int QORV_SCHEDULE_LINE_MAX = 1023;

struct QORVSCHEDULE {
    int32_t dayMask;    // bit n: weekday n, 0 Sunday to 6 Saturday
    int32_t firstHour;  // 0 to 23
    int32_t hourStep;   // 0 to 23; 0 is a single hour
    int32_t lastHour;   // 0 to 23, not below firstHour
    int32_t minute;     // 0 to 59
    int32_t runCount;   // runs per day, filled when reading
    char command[QORV_SCHEDULE_COMMAND_SIZE];
};

// Reads the job whose line contains `szPattern` into `pSchedule`: 1 found and
// filled, 0 no such line (ERR_NOT_FOUND), -1 on failure (an absent or empty
// pattern or record: ERR_BAD_PARAMETERS; the crontab cannot be read or the
// line is 1024 bytes or longer; the line does not read as a schedule).
int QORVScheduleGet(const char* szPattern, QORVSCHEDULE* pSchedule);

// Reads one crontab line as a schedule: 1, or -1 (logged) when it is none.
// The minute, the hour field and the weekday field are separated by blanks;
// the day-of-month and month fields must be "*" and the hour and weekday
// fields at most 19 characters. Weekday 7 is ignored, numbers above it are
// logged and ignored, a weekday that is not a number fails. The hour field is
// "first-last/step" or one or two digits; hours outside 0 to 23 and a last
// hour below the first fail. The command receives the rest of the line after
// the user field (blanks at its ends removed), cut to 1023 characters.
int QORVScheduleParseLine(const char* szLine, QORVSCHEDULE* pSchedule);

// Formats the schedule's crontab line into `szLine` (`cbLine` bytes): its
// length, or -1 when the record is out of range (see QORVScheduleSetNoHup)
// or the line does not fit.
int QORVScheduleFormatLine(const QORVSCHEDULE* pSchedule, char* szLine, int cbLine);

// Writes the schedule's line: with `blAdd` appended at the end of the
// crontab, without it in place of the line that contains the command (or
// appended when none does). 0, or -1: ERR_BAD_PARAMETERS for an absent record
// or one out of range (no day bit, hours outside 0 to 23 or last below first,
// step outside 0 to 23, minute outside 0 to 59, an empty or unterminated
// command, a command with a line break, a line longer than 1023 characters).
int QORVScheduleSetNoHup(const QORVSCHEDULE* pSchedule, int blAdd);
// The same, and on success the cron daemon reloads.
int QORVScheduleSet(const QORVSCHEDULE* pSchedule, int blAdd);
// Removes the job's line (a missing one is no error) and reloads cron. 0 or -1.
int QORVScheduleRemove(const char* szPattern);

// With `szNewLine`: replaces the first line containing `szPattern` by it, or
// appends it when none does; the line containing the pattern must be shorter
// than 128 characters. Without: deletes the first line containing the
// pattern (a missing one is no error). With `blReload` equal to 1 the cron
// daemon reloads afterwards. 0, or -1 (an absent or empty pattern, or a new
// line with a line break: ERR_BAD_PARAMETERS).
int QORVUpdateCrontab(const char* szPattern, const char* szNewLine, int blReload);
