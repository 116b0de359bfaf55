// Power schedule files of any content: the section reader copes, takes no
// more than it is asked for, and every record it read packs to the low bits
// of a number that reads back as the same record.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sdk/power_schedule.h"

namespace {

void Check(bool ok) {
    if (!ok) abort();
}

int ReadKind(const uint8_t* data, size_t size, int kind, int atMost, POWERSCHEDULE* records) {
    if (size == 0) return -1;  // an empty file has no section
    FILE* in = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (in == nullptr) abort();
    const int n = PowerScheduleRead(in, kind, atMost, records);
    fclose(in);
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const int atMost = data[0] % (QORV_POWER_SCHEDULE_MAX + 1);
    ++data;
    --size;
    for (int kind : {QORV_POWER_ON, QORV_POWER_OFF}) {
        POWERSCHEDULE records[QORV_POWER_SCHEDULE_MAX + 1];
        const int n = ReadKind(data, size, kind, atMost, records);
        Check(n >= -1 && n <= atMost);
        for (int i = 0; i < n; ++i) {
            const int32_t packed = PowerSchedulePack(records[i]);
            Check((static_cast<uint32_t>(packed) & ~0x017f1f3fu) == 0);
            const POWERSCHEDULE back = PowerScheduleUnpack(packed);
            Check(PowerSchedulePack(back) == packed);
            // The written line reads back as the same record.
            const std::string file = "[" + std::string(kind == QORV_POWER_ON ? "Power On" : "Power Off") +
                                     " schedule]\n" + std::to_string(packed) + "\n";
            POWERSCHEDULE reread[1];
            Check(ReadKind(reinterpret_cast<const uint8_t*>(file.data()), file.size(), kind, 1, reread) == 1);
            Check(PowerSchedulePack(reread[0]) == packed);
        }
    }
    return 0;
}
