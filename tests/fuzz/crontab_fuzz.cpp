// Crontab lines of any content: the schedule reader copes, fills only
// in-range records, and an in-range record it read is written as a line that
// reads back as the same schedule.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sdk/crontab.h"

namespace {

void Check(bool ok) {
    if (!ok) abort();
}

bool SameSchedule(const QORVSCHEDULE& a, const QORVSCHEDULE& b) {
    // A single hour, or a range with step 0 (which runs once, at its first
    // hour), is written as the first hour alone and reads back as that hour.
    const bool single = a.firstHour == a.lastHour || a.hourStep == 0;
    const bool hoursAgree = single ? b.lastHour == a.firstHour && b.hourStep == 0
                                   : a.lastHour == b.lastHour && a.hourStep == b.hourStep;
    return a.dayMask == b.dayMask && a.firstHour == b.firstHour && hoursAgree && a.minute == b.minute &&
           a.runCount == b.runCount && strcmp(a.command, b.command) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The crontab reader hands over one line, up to its first NUL.
    const std::string line = std::string(reinterpret_cast<const char*>(data), size).c_str();
    QORVSCHEDULE s;
    memset(&s, 0x5a, sizeof s);
    const int r = QORVScheduleParseLine(line.c_str(), &s);
    Check(r == 1 || r == -1);
    if (r != 1) return 0;
    Check(memchr(s.command, '\0', sizeof s.command) != nullptr);
    Check((s.dayMask & ~QORV_SCHEDULE_EVERY_DAY) == 0);
    Check(s.firstHour >= 0 && s.firstHour <= s.lastHour && s.lastHour <= 23 && s.hourStep >= 0 && s.hourStep <= 23);
    Check(s.runCount >= 1 && s.runCount <= 24);

    char written[QORV_SCHEDULE_LINE_MAX + 1];
    if (QORVScheduleFormatLine(&s, written, sizeof written) < 0) return 0;
    QORVSCHEDULE again;
    memset(&again, 0, sizeof again);
    Check(QORVScheduleParseLine(written, &again) == 1);
    Check(SameSchedule(s, again));
    return 0;
}
