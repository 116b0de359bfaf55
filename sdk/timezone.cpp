// The time zone: read from the settings file, applied to the zone files of
// the system and to the kernel.
#include "sdk/timezone.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <strings.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include "core/handles.h"
#include "core/keyvalue.h"
#include "core/lockfile.h"
#include "core/log.h"
#include "core/rewrite.h"
#include "core/settings.h"

namespace {

constexpr const char* kZoneSet = "QORVZoneSet";
constexpr size_t kPathSize = 256;
constexpr int kLockSeconds = 5;
constexpr uint32_t kLockShared = QLIBC_LOCK_QORVINFO | QLIBC_LOCK_SH | QLIBC_LOCK_NB;
constexpr uint32_t kLockExclusive = QLIBC_LOCK_QORVINFO | QLIBC_LOCK_EX | QLIBC_LOCK_NB;

// A zone name names a file below the zone folder: not empty, not absolute,
// no ".." step and no control characters (the name is also written into
// one-line settings).
bool ZoneNameIsSafe(std::string_view zone) {
    if (zone.empty() || zone[0] == '/') return false;
    for (const char c : zone) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    }
    size_t start = 0;
    while (start <= zone.size()) {
        const size_t end = std::min(zone.find('/', start), zone.size());
        if (zone.substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    return true;
}

// Replaces /etc/localtime by the bytes of `zoneFile`: a symlink there is
// replaced, never written through. 0 or -1.
int CopyZoneFile(const char* zoneFile) {
    std::string bytes;
    {
        QLIBCFilePtr in(QLIBCFileOpenRead(zoneFile));
        if (!in || !QLIBCReadAll(in.get(), bytes)) return -1;
    }
    struct stat st;
    if (lstat(QORV_LOCALTIME, &st) == 0 && S_ISLNK(st.st_mode) && stat(QORV_LOCALTIME, &st) != 0) {
        // A dangling link: creating through it would write wherever it points.
        if (unlink(QORV_LOCALTIME) != 0) return -1;
    }
    return QLIBCFileReplace(QORV_LOCALTIME, bytes);
}

// Makes `path` hold exactly `content` through the rewrite helper; on failure
// `failure` says at which stage. 0 or -1.
int ReplaceFile(const char* path, const std::string& content, QLIBCRewriteFailure& failure) {
    const auto fill = [&content](FILE*, FILE* out) {
        return QLIBCWriteBytes(out, content) ? QLIBCRewriteVerdict::kCommit : QLIBCRewriteVerdict::kFail;
    };
    return QLIBCFileRewriteOrCreate(path, QLIBC_MODE_FROM_UMASK, fill, -1, &failure) < 0 ? -1 : 0;
}

bool CouldNotOpen(QLIBCRewriteStage stage) {
    return stage == QLIBCRewriteStage::kOpenTarget || stage == QLIBCRewriteStage::kStatTarget ||
           stage == QLIBCRewriteStage::kCreateTemp || stage == QLIBCRewriteStage::kOpenTemp;
}

// Logs the failed write, sync or close of `path` as the stage names it;
// `who` heads the flush message. Other stages (owner, mode, rename) get a
// line of their own.
void LogWriteFailure(const char* who, const char* path, const QLIBCRewriteFailure& failure) {
    switch (failure.stage) {
        case QLIBCRewriteStage::kFill:
        case QLIBCRewriteStage::kWrite:
        case QLIBCRewriteStage::kFlush:
            syslog(LOG_ERR, "%s(%d): fflush failed", who, __LINE__);
            break;
        case QLIBCRewriteStage::kSync:
            syslog(LOG_ERR, "%s(%d): fsync failed", kZoneSet, __LINE__);
            break;
        case QLIBCRewriteStage::kClose:
            syslog(LOG_ERR, "%s(%d): fclose failed", kZoneSet, __LINE__);
            break;
        default:
            syslog(LOG_ERR, "%s(%d): replace [%s] failed, errno=%s", kZoneSet, __LINE__, path,
                   strerror(failure.error));
            break;
    }
}

// /etc/TZ: the short zone string and a line feed. Failures only log; a file
// that cannot be opened is skipped silently.
void WriteShortZone(const char* shortZone) {
    QLIBCRewriteFailure failure;
    if (ReplaceFile(QORV_TZ_FILE, std::string(shortZone) + "\n", failure) == 0) return;
    if (CouldNotOpen(failure.stage)) return;
    LogWriteFailure(__FILE_NAME__, QORV_TZ_FILE, failure);
}

}  // namespace

int TimeZoneGet(char* szBuf, size_t cbBuf, int* pLen) {
    if (QLIBCFileLock(kLockShared, kLockSeconds) != 0) {
        QLIBC_ERR_SET(ERR_LOCK);
        return -1;
    }
    bool ok = false;
    if (pLen == nullptr || (szBuf == nullptr && cbBuf != 0)) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
    } else {
        char value[kPathSize];
        *pLen = QLIBCFileGetKeyValue(QLIBC_INFO_FILE, "timezone", value, sizeof value, 0);
        if (*pLen > 0) {
            if (szBuf == nullptr) {
                ok = true;
            } else if (static_cast<size_t>(*pLen) > cbBuf) {
                QLIBC_ERR_SET(ERR_BUFFER_TOO_SMALL);
            } else {
                memcpy(szBuf, value, static_cast<size_t>(*pLen));
                ok = true;
            }
        }
    }
    if (QLIBCFileUnlock(QLIBC_LOCK_QORVINFO) != 0) {
        QLIBC_ERR_SET(ERR_UNLOCK);
        return -1;
    }
    return ok ? 0 : -1;
}

int QORVZoneIsDayLightSaving(int* pFlag) {
    if (pFlag == nullptr) {
        syslog(LOG_ERR, "%s: parameter error", "QORVZoneIsDayLightSaving");
        return -1;
    }
    *pFlag = 0;
    char value[64] = {};
    if (QLIBCFileGetKeyValue(QORV_CLOCK_FILE, "UTC", value, sizeof value, 0) <= 0) {
        syslog(LOG_ERR, "%s: fail to get UTC", "QORVZoneIsDayLightSaving");
        return -1;
    }
    *pFlag = strcasecmp(value, "true") == 0 ? 1 : 0;
    return 0;
}

int QORVZoneSet(const char* szZone, int /*blDayLightSaving*/) {
    if (QLIBCFileLock(kLockExclusive, kLockSeconds) != 0) {
        syslog(LOG_ERR, "%s(%d): lock file failed", kZoneSet, __LINE__);
        return -1;
    }
    // The clock file's flag describes the zone in force before this call.
    tzset();
    const bool daylightBefore = daylight == 1;
    const auto fail = [] {
        QLIBCFileUnlock(QLIBC_LOCK_QORVINFO);
        return -1;
    };
    if (szZone == nullptr) {
        syslog(LOG_ERR, "%s(%d): szZone input null", kZoneSet, __LINE__);
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return fail();
    }
    const std::string path = std::string(QORV_ZONEINFO_DIR) + szZone;
    // A name that leads out of the zone folder is refused as a zone without
    // a zone file is.
    struct stat st;
    if (!ZoneNameIsSafe(szZone) || path.size() >= kPathSize || stat(path.c_str(), &st) != 0 ||
        !S_ISREG(st.st_mode)) {
        syslog(LOG_ERR, "%s(%d): stat [%s] failed", kZoneSet, __LINE__, path.c_str());
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return fail();
    }
    if (CopyZoneFile(path.c_str()) != 0) {
        const std::string copy = "/bin/cp -f \"" + path + "\" \"" + QORV_LOCALTIME + "\" > /dev/null 2>&1";
        syslog(LOG_ERR, "%s(%d): call system[%s] failed", kZoneSet, __LINE__, copy.c_str());
        QLIBC_ERR_SET(ERR_UNICODE);
        return fail();
    }
    if (QLIBCFileSetKeyValue(QLIBC_INFO_FILE, "timezone", szZone, "%s=\"%s\"\n") != 1) {
        syslog(LOG_ERR, "%s(%d): set key value failed for timezone [%s]", kZoneSet, __LINE__, szZone);
    }
    char shortZone[80];
    if (QLIBCFileGetKeyValue(QORV_TZLIST, szZone, shortZone, sizeof shortZone, 0) > 0) {
        WriteShortZone(shortZone);
    } else {
        syslog(LOG_ERR, "%s (%d) Failed to get the short zone [%s] from [%s]", __FILE_NAME__, __LINE__, szZone,
               QORV_TZLIST);
    }

    const std::string clock = std::string("ZONE=Timezone/") + szZone + (daylightBefore ? "\nUTC=true" : "\nUTC=false") +
                              "\nARC=false\n";
    QLIBCRewriteFailure failure;
    if (ReplaceFile(QORV_CLOCK_FILE, clock, failure) != 0) {
        if (CouldNotOpen(failure.stage)) {
            syslog(LOG_ERR, "%s(%d): fopen SZF_CLOCK_TMP failed", kZoneSet, __LINE__);
        } else {
            LogWriteFailure(kZoneSet, QORV_CLOCK_FILE, failure);
            QLIBC_ERR_SET(ERR_WRITE);
        }
        return fail();
    }

    tzset();
    struct timezone kernelZone {};
    kernelZone.tz_minuteswest = static_cast<int>(timezone / 60);
    kernelZone.tz_dsttime = 0;
    // The first zone the kernel gets after boot without a time also shifts
    // the clock by its offset (the kernel takes the hardware clock for local
    // time then). A first call with offset 0 spends that one shift without
    // moving the clock; later calls never move it.
    const struct timezone utc {};
    if (settimeofday(nullptr, &utc) != 0 || settimeofday(nullptr, &kernelZone) != 0) {
        syslog(LOG_ERR, "%s(%d): settimeofday failed, errno=%m", kZoneSet, __LINE__);
    }
    QLIBCFileUnlock(QLIBC_LOCK_QORVINFO);
    return 1;
}
