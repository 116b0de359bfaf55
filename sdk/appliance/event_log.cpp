// The appliance's event log records.
#include "sdk/appliance/event_log.h"

#include <cstdio>
#include <ctime>
#include <string>

#include "core/errors.h"

namespace {

// An absent argument becomes empty. Bytes below 0x20 and DEL become blanks, so a tab or newline
// inside an argument cannot open a new field or record.
std::string Field(const char* text) {
    std::string field = text != nullptr ? text : "";
    for (auto& c : field) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    }
    return field;
}

}  // namespace

int SystemLogEventAdd(int iClass, int iLevel, uint32_t eventId, const char* szArg1, const char* szArg2,
                      const char* szArg3, const char* szArg4) {
    const time_t now = time(nullptr);
    struct tm local {};
    char when[32] = "";
    // When localtime_r fails, the time field stays empty and the record is still written.
    if (localtime_r(&now, &local) != nullptr) strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
    char head[96];
    // 96 bytes hold the 19-character time, "0x" with eight hex digits, two ints and three tabs.
    snprintf(head, sizeof head, "%s\t0x%08X\t%d\t%d", when, eventId, iClass, iLevel);
    std::string record = head;
    for (const char* arg : {szArg1, szArg2, szArg3, szArg4}) record += "\t" + Field(arg);
    return QLIBCErrorLogSet(QORV_EVENT_LOG_FILE, record.c_str());
}
