// Crontab schedules: the record's line both ways, the job's line found by its
// command text and changed through the core library's line editing, and the
// cron daemon's reload.
#include "sdk/crontab.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <syslog.h>

#include "core/errors.h"
#include "core/proc.h"
#include "core/fileops.h"
#include "core/handles.h"
#include "core/lines.h"
#include "core/strings.h"
#include "core/szlist.h"

namespace {

// Function name printed in the messages of the parsing path, including those of the helpers it
// calls.
constexpr const char* kGet = "QORVScheduleGet";
// Hours and weekday fields longer than this many characters are refused before they are parsed.
constexpr size_t kFieldMax = 19;
// QORVScheduleGet reads the matched crontab line into a buffer of this many bytes.
constexpr int kGetLineSize = 1024;
// The line of a job being replaced is looked up into this many bytes.
constexpr int kUpdateLineSize = 128;
constexpr int kWeekdayListSize = 20;
// Sends SIGHUP to the process whose id is in the daemon's pid file, through shell backticks, with
// all output thrown away.
constexpr const char* kHupCommand = "/bin/kill -HUP `/bin/cat /var/run/crond.pid` > /dev/null 2>&1";

// The same six characters that isspace accepts in the C locale, but without depending on the
// locale.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Strips blanks from both ends, so text that is all blanks comes back empty.
std::string_view TrimBlanks(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

// The next run of non-blank characters of `rest`, which moves past it.
std::string_view NextField(std::string_view& rest) {
    // Leading blanks are skipped. If `rest` holds only blanks, the field is empty and `rest` ends
    // up empty. For example, "  5 *" gives "5" and leaves " *".
    size_t start = 0;
    while (start < rest.size() && IsBlank(rest[start])) ++start;
    size_t end = start;
    while (end < rest.size() && !IsBlank(rest[end])) ++end;
    const std::string_view field = rest.substr(start, end - start);
    // The blank that ends the field stays in `rest`, and the next call skips it.
    rest.remove_prefix(end);
    return field;
}

// The whole of `text` as a decimal number (a sign only where allowed).
bool ToNumber(std::string_view text, int32_t& value, bool allowSign) {
    // from_chars takes a leading '-' for signed types but never '+' or blanks, so this check is
    // the only thing that refuses '-'.
    if (text.empty() || (!allowSign && text[0] == '-')) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Overflow gives result_out_of_range, and trailing text such as "12x" stops `end` short, so
    // both return false.
    return ec == std::errc() && end == text.data() + text.size();
}

// The command of a record up to its terminator; false when it has none.
bool CommandText(const QORVSCHEDULE& s, std::string_view& command) {
    // The fixed array may be full with no terminator, so the search is bounded by its size.
    const void* nul = memchr(s.command, '\0', sizeof s.command);
    if (nul == nullptr) return false;
    command = std::string_view(s.command, static_cast<size_t>(static_cast<const char*>(nul) - s.command));
    return true;
}

bool HasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

bool InRange(const QORVSCHEDULE& s) {
    std::string_view command;
    // Needs at least one bit of QORV_SCHEDULE_EVERY_DAY set and accepts a step of 0. The command
    // must have a terminator, be non-empty and contain no CR or LF, so it can only ever be one
    // crontab line.
    return (s.dayMask & QORV_SCHEDULE_EVERY_DAY) != 0 && s.firstHour >= 0 && s.firstHour <= 23 &&
           s.lastHour >= 0 && s.lastHour <= 23 && s.lastHour >= s.firstHour && s.hourStep >= 0 &&
           s.hourStep <= 23 && s.minute >= 0 && s.minute <= 59 && CommandText(s, command) && !command.empty() &&
           !HasLineBreak(command);
}

// The line of an in-range record; false when it is longer than a crontab
// line may be.
bool BuildLine(const QORVSCHEDULE& s, std::string& line) {
    std::string hours = std::to_string(s.firstHour);
    // The range form is used only for a nonzero step over two different hours. First 2, last 20,
    // step 6 gives "2-20/6". A step of 0 gives just "2", and lastHour is dropped.
    if (s.hourStep != 0 && s.firstHour != s.lastHour) {
        hours += "-" + std::to_string(s.lastHour) + "/" + std::to_string(s.hourStep);
    }
    std::string days;
    // Only an exact every-day mask becomes "*". Any other mask lists bits 0 to 6, so bits 1 and 3
    // give "1,3", and higher bits are ignored.
    if (s.dayMask == QORV_SCHEDULE_EVERY_DAY) {
        days = "*";
    } else {
        for (int day = 0; day < 7; ++day) {
            if ((s.dayMask & (1 << day)) == 0) continue;
            if (!days.empty()) days += ",";
            days += static_cast<char>('0' + day);
        }
    }
    // Appending s.command as a C string depends on InRange having found its terminator. Minute 30,
    // hour "2", every day and command "x" give "30\t2\t*\t*\t*\troot\tx".
    line = std::to_string(s.minute) + "\t" + hours + "\t*\t*\t" + days + "\troot\t" + s.command;
    // The limit counts the characters only, not the terminator.
    return line.size() <= static_cast<size_t>(QORV_SCHEDULE_LINE_MAX);
}

// Range check and line, with the caller's name in the message.
bool CheckedLine(const char* func, const QORVSCHEDULE& s, std::string& line) {
    // The message uses a bounded %.*s because the command may have no terminator.
    if (InRange(s) && BuildLine(s, line)) return true;
    QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
    syslog(LOG_ERR, "%s(%d): time or command error %d,%d,%d,%d,%.*s", func, __LINE__, s.firstHour, s.minute,
           s.hourStep, s.lastHour, QORV_SCHEDULE_LINE_MAX, s.command);
    return false;
}

void ReloadCron() {
    // Nothing is signalled unless the pid file exists. A failed signal is logged but not reported
    // to the caller.
    if (QLIBCFileExist(QORV_CROND_PID_FILE) != 1) return;
    if (QLIBCExec("/bin/sh", "-c", kHupCommand) != 0) {
        syslog(LOG_ERR, "%s (%d) Failed to hup crond", __FILE_NAME__, __LINE__);
    }
}

// "*" gives the every-day mask. Otherwise each comma-separated piece must be a non-negative
// decimal: 0 to 6 set a bit, 7 is accepted without a bit, and other numbers are logged but still
// succeed. So "1,3,9" gives bits 1 and 3, and one non-numeric piece fails the whole field.
int ParseWeekdays(std::string_view field, int32_t& mask) {
    mask = 0;
    if (field == "*") {
        mask = QORV_SCHEDULE_EVERY_DAY;
        return 0;
    }
    QLIBCSzListPtr days(QLIBCSzListAlloc(kWeekdayListSize));
    if (!days) return -1;
    // QLIBCStrTok takes the list's address, so the list is held as a raw pointer for the call.
    // Whatever pointer it leaves is owned by `days` again, which frees it on every return below.
    SzList* list = days.release();
    const int count = QLIBCStrTok(std::string(field).c_str(), ",", &list);
    days.reset(list);
    // A split that yields no pieces leaves the mask at 0 and still succeeds.
    if (count < 0) return -1;
    for (int i = 0; i < count; ++i) {
        const char* piece = QLIBCSzListGet(days.get(), i);
        int32_t day = 0;
        if (!ToNumber(piece, day, false)) {
            syslog(LOG_ERR, "%s(%d): wday field format error. : %s", kGet, __LINE__, piece);
            return -1;
        }
        if (day >= 0 && day <= 6) {
            mask |= 1 << day;
        } else if (day != 7) {
            syslog(LOG_ERR, "%s(%d): wday field exceeded. : %d", kGet, __LINE__, day);
        }
    }
    return 0;
}

// Only two forms are accepted: "first-last/step", or a single number of at most two digits. "2-20"
// without a step, "*" and "2/3" all fail.
int ParseHours(std::string_view field, QORVSCHEDULE& s) {
    bool ok = false;
    const size_t dash = field.find('-');
    const size_t slash = field.find('/');
    if (dash != std::string_view::npos && slash != std::string_view::npos) {
        // The dash must come before the slash, and each of the three parts must be a non-negative
        // decimal.
        ok = dash < slash && ToNumber(field.substr(0, dash), s.firstHour, false) &&
             ToNumber(field.substr(dash + 1, slash - dash - 1), s.lastHour, false) &&
             ToNumber(field.substr(slash + 1), s.hourStep, false);
    } else if (field.size() <= 2 && ToNumber(field, s.firstHour, false)) {
        s.lastHour = s.firstHour;
        s.hourStep = 0;
        ok = true;
    }
    if (!ok) {
        syslog(LOG_ERR, "%s(%d): hour field format error. : %.*s", kGet, __LINE__, static_cast<int>(field.size()),
               field.data());
        return -1;
    }
    // A range that ends before it starts has no runs.
    if (s.firstHour > 23 || s.lastHour > 23 || s.hourStep > 23 || s.lastHour < s.firstHour) {
        syslog(LOG_ERR, "%s(%d): hour field exceeded. : ", kGet, __LINE__);
        return -1;
    }
    return 0;
}

}  // namespace

// The record is built in a local and copied only on success, so a failing parse leaves *pSchedule
// untouched. Returns 1 on success or -1 on failure.
int QORVScheduleParseLine(const char* szLine, QORVSCHEDULE* pSchedule) {
    if (szLine == nullptr || pSchedule == nullptr) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    std::string_view rest(szLine);
    QORVSCHEDULE s{};
    // The minute is read with a sign allowed and is not range-checked here; InRange checks it
    // before any line is written.
    const bool haveMinute = ToNumber(NextField(rest), s.minute, true);
    const std::string_view hours = haveMinute ? NextField(rest) : std::string_view();
    // Day of month and month must both be the literal "*". Otherwise the weekday field stays empty
    // and the line is refused as having an empty field.
    const bool literals = NextField(rest) == "*" && NextField(rest) == "*";
    const std::string_view days = literals ? NextField(rest) : std::string_view();
    if (hours.empty() || days.empty()) {
        syslog(LOG_ERR, "%s(%d): wday or hours field from /etc/crontab is empty ", kGet, __LINE__);
        return -1;
    }
    if (hours.size() > kFieldMax || days.size() > kFieldMax) {
        syslog(LOG_ERR, "%s(%d): wday or hours field from /etc/crontab is too long ", kGet, __LINE__);
        return -1;
    }
    if (ParseWeekdays(days, s.dayMask) != 0 || ParseHours(hours, s) != 0) return -1;
    // For "2-20/6", (20 - 2) / 6 + 1 = 4 runs: hours 2, 8, 14 and 20. Integer division makes
    // "2-21/6" give 4 runs as well.
    s.runCount = s.hourStep == 0 ? 1 : (s.lastHour - s.firstHour) / s.hourStep + 1;
    // The user field is skipped without being checked.
    NextField(rest);  // the user
    // The rest of the line is cut to one byte short of the array, so the zero-initialized record
    // keeps a terminator. A line with nothing after the user gives an empty command.
    const std::string_view command = TrimBlanks(rest).substr(0, QORV_SCHEDULE_COMMAND_SIZE - 1);
    memcpy(s.command, command.data(), command.size());
    *pSchedule = s;
    return 1;
}

// Returns the length without the terminator. The buffer must hold the terminator too, so a
// 40-character line needs a cbLine of at least 41.
int QORVScheduleFormatLine(const QORVSCHEDULE* pSchedule, char* szLine, int cbLine) {
    std::string line;
    if (pSchedule == nullptr || szLine == nullptr || cbLine <= 0 || !InRange(*pSchedule) ||
        !BuildLine(*pSchedule, line) || line.size() >= static_cast<size_t>(cbLine)) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    memcpy(szLine, line.c_str(), line.size() + 1);
    return static_cast<int>(line.size());
}

// Returns 0 with ERR_NOT_FOUND when no line matches, -1 when the lookup fails, and otherwise the
// parse result (1 or -1).
int QORVScheduleGet(const char* szPattern, QORVSCHEDULE* pSchedule) {
    if (szPattern == nullptr || szPattern[0] == '\0' || pSchedule == nullptr) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    char line[kGetLineSize] = {};
    const int found = QLIBCFileGetLine(QORV_CRONTAB_FILE, szPattern, line, sizeof line, 0);
    if (found < 0) {
        syslog(LOG_ERR, "%s(%d): fail to get schedule line from /etc/crontab", kGet, __LINE__);
        return -1;
    }
    if (found == 0) {
        QLIBC_ERR_SET(ERR_NOT_FOUND);
        return 0;
    }
    return QORVScheduleParseLine(line, pSchedule);
}

// With blAdd set, the line is appended. Otherwise the job's line, found by its own command text,
// is replaced, or added when absent. The cron daemon is not reloaded here in either case.
int QORVScheduleSetNoHup(const QORVSCHEDULE* pSchedule, int blAdd) {
    constexpr const char* kFunc = "QORVScheduleSetNoHup";
    if (pSchedule == nullptr) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        syslog(LOG_ERR, "%s(%d): PQORVSCHEDULE is NULL", kFunc, __LINE__);
        return -1;
    }
    std::string line;
    if (!CheckedLine(kFunc, *pSchedule, line)) return -1;
    if (blAdd) {
        if (QLIBCFileAddLine(QORV_CRONTAB_FILE, nullptr, line.c_str(), QLIBC_LINE_AFTER) <= 0) {
            syslog(LOG_ERR, "%s (%d) Failed to add line in crontab (0x%x)", __FILE_NAME__, __LINE__,
                   static_cast<unsigned>(QLIBCErrGet()));
            return -1;
        }
    } else if (QORVUpdateCrontab(pSchedule->command, line.c_str(), 0) < 0) {
        syslog(LOG_ERR, "%s(%d): fail to set the schedule to /etc/crontab", kFunc, __LINE__);
        return -1;
    }
    return 0;
}

int QORVScheduleSet(const QORVSCHEDULE* pSchedule, int blAdd) {
    constexpr const char* kFunc = "QORVScheduleSet";
    if (pSchedule == nullptr) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        syslog(LOG_ERR, "%s(%d): PQORVSCHEDULE is NULL", kFunc, __LINE__);
        return -1;
    }
    std::string line;
    // The line is checked here first so that a failure is logged under this function's name. The
    // reload happens only after the write has succeeded.
    if (!CheckedLine(kFunc, *pSchedule, line)) return -1;
    if (QORVScheduleSetNoHup(pSchedule, blAdd) < 0) return -1;
    ReloadCron();
    return 0;
}

int QORVScheduleRemove(const char* szPattern) {
    if (szPattern == nullptr) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    // The line is deleted with blReload set to 1, so any reload happens inside QORVUpdateCrontab.
    if (QORVUpdateCrontab(szPattern, nullptr, 1) < 0) {
        syslog(LOG_ERR, "%s(%d): fail to remove schedule to /etc/crontab", "QORVScheduleRemove", __LINE__);
        return -1;
    }
    return 0;
}

// With a new line, the matching line is replaced, or the new line is appended when none matches;
// with null, the matching line is deleted. Only a blReload of exactly 1 reloads, so passing 2 does
// not.
int QORVUpdateCrontab(const char* szPattern, const char* szNewLine, int blReload) {
    // An empty pattern would match the first line of any job.
    if (szPattern == nullptr || szPattern[0] == '\0' || (szNewLine != nullptr && HasLineBreak(szNewLine))) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    if (szNewLine != nullptr) {
        char old[kUpdateLineSize] = {};
        // The matched text is not used afterwards. The lookup only decides whether to replace or
        // to add.
        const int found = QLIBCFileGetLine(QORV_CRONTAB_FILE, szPattern, old, sizeof old, 0);
        if (found < 0) {
            syslog(LOG_ERR, "%s (%d) Failed to get line in crontab (0x%x)", __FILE_NAME__, __LINE__,
                   static_cast<unsigned>(QLIBCErrGet()));
            return -1;
        }
        if (found > 0) {
            if (QLIBCFileSetLine(QORV_CRONTAB_FILE, szPattern, szNewLine, 0) < 1) {
                syslog(LOG_ERR, "%s (%d) Failed to set line in crontab (0x%x)", __FILE_NAME__, __LINE__,
                       static_cast<unsigned>(QLIBCErrGet()));
                return -1;
            }
        } else if (QLIBCFileAddLine(QORV_CRONTAB_FILE, nullptr, szNewLine, QLIBC_LINE_AFTER) < 1) {
            syslog(LOG_ERR, "%s (%d) Failed to add line in crontab (0x%x)", __FILE_NAME__, __LINE__,
                   static_cast<unsigned>(QLIBCErrGet()));
            return -1;
        }
    } else if (QLIBCFileSetLine(QORV_CRONTAB_FILE, szPattern, nullptr, 0) < 0) {
        syslog(LOG_ERR, "%s (%d) Failed to remove line in crontab (0x%x)", __FILE_NAME__, __LINE__,
               static_cast<unsigned>(QLIBCErrGet()));
        return -1;
    }
    if (blReload == 1) ReloadCron();
    return 0;
}
