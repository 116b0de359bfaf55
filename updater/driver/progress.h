// What an update run tells the outside world: the progress file the web page
// polls, the update log, and the error numbers with their message keys.
#pragma once

#include <ctime>
#include <span>

inline constexpr const char* UPDT_PROGRESS_FILE = "/tmp/update.progress";
inline constexpr const char* UPDT_MESSAGE_FILE = "/tmp/update.message";
inline constexpr const char* UPDT_LOG_FILE = "/var/log/qorvupdate.log";
inline constexpr long UPDT_LOG_MAX_BYTES = 10000;

// Stage letters of the progress file.
inline constexpr char UPDT_STAGE_ANALYSIS = 'A';
inline constexpr char UPDT_STAGE_BOOT = 'P';
inline constexpr char UPDT_STAGE_STAGING = 'C';
inline constexpr char UPDT_STAGE_RESULT = 'R';

// Results of an update run: the exit status and, negated, the last progress value.
enum UpdtErrorNumber : int {
    UPDT_OK = 0,
    UPDT_ERR_OPEN_CWD = 1,
    UPDT_ERR_RETURN_CWD = 2,
    UPDT_ERR_ENTER_UPDATE_DIR = 3,
    UPDT_ERR_BOOTMEDIA_UNUSED = 4,
    UPDT_ERR_MOUNT_ROOT = 5,
    UPDT_ERR_READ_VERSION = 6,
    UPDT_ERR_READ_PATCH_VERSION = 7,
    UPDT_ERR_READ_MODEL = 8,
    UPDT_ERR_READ_PATCH_MODEL = 9,
    UPDT_ERR_VERSION = 10,
    UPDT_ERR_MODEL_UNUSED = 11,
    UPDT_ERR_COMPANY = 12,
    UPDT_ERR_PATCH = 13,
    UPDT_ERR_UNKNOWN_UNUSED = 14,
    UPDT_ERR_BACKUP = 15,
    UPDT_ERR_SPACE = 16,
    UPDT_ERR_UNUSED_17 = 17,
    UPDT_ERR_UNUSED_18 = 18,
    UPDT_ERR_PREPARE = 19,
    UPDT_ERR_INSTALL = 20,
    UPDT_ERR_VERIFY = 21,
    UPDT_ERR_UNUSED_22 = 22,
    UPDT_ERR_MEMORY_UNUSED = 23,
    UPDT_ERR_REBOOT_UNUSED = 24,
    UPDT_ERR_HA_REMOTE_UNUSED = 25,
    UPDT_ERR_STAGE = 26,
};

struct UpdtErrorInfo {
    int number;
    const char* key;  // null where the number has no message key
};

// One row per error number, 0 to 26, in order.
std::span<const UpdtErrorInfo> UPDTErrorTable();
// The message key of an error number, or null (26, or out of range).
const char* UPDTErrorKey(int number);

// 0 written, -1 cannot open or create (or an absent path or text), -2 lock
// refused, -3 write failed.
int UPDTFileWriteLocked(const char* path, const char* text, bool retry);
int UPDTProgressSet(char stage, int value);
// Puts `sentence` for the user into the message file as extramsg="...",
// replacing an earlier one. 0 or -1.
int UPDTMessageSet(const char* sentence);
void UPDTLogTrim();
void UPDTLogAppend(const char* text);

// The update log's time stamp for `when` in local time; empty when the local
// time cannot be determined. `out` holds at least 64 bytes.
void UPDTFormatLogStamp(time_t when, char (&out)[64]);
