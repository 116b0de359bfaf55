// The progress file, the update log and the error number table.
#include "updater/driver/progress.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/errors.h"
#include "core/handles.h"
#include "core/keyvalue.h"

namespace {

// With retry, 21 non-blocking attempts and 20 pauses of 337 µs, so a held lock is given up after
// about 6.7 ms of sleeping.
constexpr int kLockRetries = 20;
constexpr useconds_t kLockPauseMicros = 337;

// Row i must hold number i, because UPDTErrorKey indexes the array directly by error number; 26
// has no key.
constexpr UpdtErrorInfo kErrorTable[] = {
    {0, "upgrade_success"},       {1, "error_dirop"},
    {2, "error_dirop"},           {3, "error_dirop"},
    {4, "error_bootmediaop"},     {5, "error_bootmediaop"},
    {6, "error_read_ver"},        {7, "error_read_patch_ver"},
    {8, "error_read_mod"},        {9, "error_read_patch_mod"},
    {10, "error_version"},        {11, "error_model"},
    {12, "error_company"},        {13, "error_patch"},
    {14, "error_update_unknown"}, {15, "error_update_unknown"},
    {16, "error_update_unknown"}, {17, "error_update_unknown"},
    {18, "error_update_unknown"}, {19, "error_update_unknown"},
    {20, "error_update_unknown"}, {21, "error_update_unknown"},
    {22, "error_update_unknown"}, {23, "error_memory"},
    {24, "error_reboot"},         {25, "error_ha_remote"},
    {26, nullptr},
};

// "r+", else "w": an existing file is never truncated, a missing one is created.
int OpenForRewrite(const char* path) {
    // Tried without O_TRUNC first so that readers never see the file empty; any open failure, not
    // only a missing file, falls through to creating it.
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    return fd;
}

bool LockExclusive(int fd, bool retry) {
    const int attempts = retry ? 1 + kLockRetries : 1;
    for (int i = 0; i < attempts; ++i) {
        if (i > 0) usleep(kLockPauseMicros);
        // LOCK_NB means the call never blocks, and without retry a busy lock is refused at once.
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    }
    return false;
}

// Writes at offset 0 whatever the descriptor's position, continuing after short writes and
// retrying on EINTR.
bool WriteAllAt(int fd, const char* text, size_t len) {
    off_t offset = 0;
    while (len > 0) {
        const ssize_t n = pwrite(fd, text, len, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text += n;
        len -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

}  // namespace

std::span<const UpdtErrorInfo> UPDTErrorTable() { return kErrorTable; }

const char* UPDTErrorKey(int number) {
    if (number < 0 || number >= static_cast<int>(std::size(kErrorTable))) return nullptr;
    return kErrorTable[number].key;
}

int UPDTFileWriteLocked(const char* path, const char* text, bool retry) {
    if (path == nullptr || text == nullptr) return -1;
    QLIBCFd fd(OpenForRewrite(path));
    if (fd.get() < 0) return -1;
    // -2 means another process holds the lock for the whole retry period.
    if (!LockExclusive(fd.get(), retry)) return -2;
    // Written from the first byte and never shortened: a shorter text leaves
    // the tail of a longer earlier one, which readers know to be padding.
    const int result = WriteAllAt(fd.get(), text, strlen(text)) ? 0 : -3;
    flock(fd.get(), LOCK_UN);
    return result;
}

int UPDTProgressSet(char stage, int value) {
    char report[32];
    // The trailing spaces overwrite leftovers: after "C:62:      " (11 bytes), writing "A:0:
    // " (10 bytes) leaves only one old space in the unshortened file.
    snprintf(report, sizeof report, "%c:%d:      ", stage, value);
    return UPDTFileWriteLocked(UPDT_PROGRESS_FILE, report, true);
}

// The value is replaced under the extramsg key; only a positive return from QLIBCFileSetKeyValue
// counts as success.
int UPDTMessageSet(const char* sentence) {
    return QLIBCFileSetKeyValue(UPDT_MESSAGE_FILE, "extramsg", sentence, "%s=\"%s\"\n") > 0 ? 0 : -1;
}

void UPDTLogTrim() {
    struct stat st {};
    // Checked only at start-up, in UPDTMain; a log above 10000 bytes is cleared rather than cut to
    // its tail.
    if (stat(UPDT_LOG_FILE, &st) == 0 && st.st_size > UPDT_LOG_MAX_BYTES) {
        QLIBCErrorLogClear(UPDT_LOG_FILE);
    }
}

void UPDTFormatLogStamp(time_t when, char (&out)[64]) {
    // Zeroed first, so the early return below still yields an empty, terminated stamp.
    memset(out, 0, sizeof out);
    struct tm local {};
    if (localtime_r(&when, &local) == nullptr) return;
    // strftime returns 0 when the text does not fit, and the buffer contents are then unspecified,
    // so the stamp is forced empty.
    if (strftime(out, sizeof out, "%Y/%m/%d %H:%M:%S", &local) == 0) out[0] = '\0';
}

void UPDTLogAppend(const char* text) {
    if (text == nullptr) return;
    char stamp[64];
    UPDTFormatLogStamp(time(nullptr), stamp);
    try {
        std::string line;
        // The 24 extra bytes cover the 19-character stamp plus the tab.
        line.reserve(strlen(text) + 24);
        line.append(stamp).append("\t").append(text);
        QLIBCErrorLogSet(UPDT_LOG_FILE, line.c_str());
    } catch (const std::bad_alloc&) {
        // No memory for the line: the log misses it, the update goes on.
    }
}
