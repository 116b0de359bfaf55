// Backup task files of any content: the section counter and the reader of
// every task type cope, and every record read has its name and strings.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sdk/backup_task.h"

namespace {

std::string ScratchPath() {
    const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    return std::string(dir) + "/backup_task_fuzz." + std::to_string(getpid());
}

// A record's name and a string of each type must be there.
bool Complete(int type, const void* record) {
    switch (type) {
        case QORV_BKP_TYPE_NET: {
            const auto* c = static_cast<const QORVNETBKPCONF*>(record);
            return c->szSetName && c->szSetName[0] && c->szServerIP && c->szDestDir && c->szTaskId &&
                   c->szServerPass2Plain && (c->dataVersion == 1 || c->dataVersion == 2) &&
                   (c->blBandwidthLimitSet == 0 || c->blBandwidthLimitSet == 1);
        }
        case QORV_BKP_TYPE_LOCAL: {
            const auto* c = static_cast<const QORVLOCALBKPCONF*>(record);
            return c->szSetName && c->szSetName[0] && c->szFolders && c->szDestDir && c->destType >= -1 &&
                   c->destType <= 4;
        }
        default: {
            const auto* c = static_cast<const QORVNETBKPS3CONF*>(record);
            return c->szSetName && c->szSetName[0] && c->szSecretKey && c->szDestDir && c->szTaskId;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static const std::string path = ScratchPath();
    const int type = data[0] % 3;
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) abort();
    fwrite(data + 1, 1, size - 1, f);
    fclose(f);

    const int sections = QORVBackupConfSectionCount(path.c_str());
    void** records = nullptr;
    const int n = QORVBackupConfReadFile(path.c_str(), type, &records);
    // No more tasks than headers; none at all leaves no array behind.
    if (n > sections || (n <= 0 && records != nullptr)) abort();
    for (int i = 0; i < n; ++i) {
        if (records[i] == nullptr || !Complete(type, records[i])) abort();
    }
    QORVBackupConfFreeAll(records, n, type);
    unlink(path.c_str());
    return 0;
}
