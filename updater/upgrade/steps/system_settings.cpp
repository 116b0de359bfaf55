// Time, schedule and system setting upgrade steps: NTP keys and server, time
// zone, code pages, fan and power schedules, crontab jobs, and the keys and
// files that newer builds no longer use.
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>
#include <strings.h>

#include "core/errors.h"
#include "core/handles.h"
#include "core/keyvalue.h"
#include "core/lockfile.h"
#include "core/log.h"
#include "core/rewrite.h"
#include "core/sections.h"
#include "core/settings.h"
#include "core/szlist.h"
#include "sdk/appliance/fan.h"
#include "sdk/appliance/shares.h"
#include "sdk/crontab.h"
#include "sdk/ntp.h"
#include "sdk/power_schedule.h"
#include "sdk/timezone.h"
#include "updater/upgrade/steps/steps.h"

namespace {

constexpr int kLockSeconds = 5;

// Reads a key of /etc/qorvinfo.conf: the key read's result (length plus one,
// 0 when absent, -1 on failure).
int InfoGet(const char* key, char* value, int cbValue) {
    value[0] = '\0';
    return QLIBCFileGetKeyValue(QLIBC_INFO_FILE, key, value, cbValue, 0);
}

// Removes a key of /etc/qorvinfo.conf under the settings lock: the number of
// lines removed, 0 when the key was absent, -1 on failure.
int InfoRemove(const char* key) {
    if (QLIBCFileLock(QLIBC_LOCK_QORVINFO | QLIBC_LOCK_EX | QLIBC_LOCK_NB, kLockSeconds) != 0) return -1;
    const int r = QLIBCFileRemoveKey(QLIBC_INFO_FILE, key);
    QLIBCFileUnlock(QLIBC_LOCK_QORVINFO);
    return r;
}

// One number as "%d" reads it: blanks skipped, an optional sign, digits.
bool ScanInt(const char*& p, long& out) {
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    char* end = nullptr;
    errno = 0;
    out = strtol(p, &end, 10);
    if (end == p) return false;
    p = end;
    return true;
}

// Reads "%d:%d,%d,%d,%d,%d,%d,%d,%d": true when all nine numbers are there.
bool ScanPowerOnDate(const char* text, long (&numbers)[9]) {
    const char* p = text;
    for (int i = 0; i < 9; ++i) {
        if (i > 0) {
            if (*p != (i == 1 ? ':' : ',')) return false;
            ++p;
        }
        if (!ScanInt(p, numbers[i])) return false;
    }
    return true;
}

// The language codes the code pages become.
constexpr const char* kCodePageLanguages[] = {"enu", "plk", "rus", "jpn", "chs", "krn", "cht", "trk"};

int UpgradeCodePageByKey(const char* key) {
    char value[8];
    if (InfoGet(key, value, sizeof value) <= 0) snprintf(value, sizeof value, "%s", "850");
    // A key that holds a language code already was carried forward by a run
    // that did not live to its end: read as a code page it would be 0, and
    // the language lost.
    for (const char* language : kCodePageLanguages) {
        if (strcmp(value, language) == 0) {
            QLOG(LOG_ERR, "%s", "UpgradeCodePageByKey");
            return 0;
        }
    }
    const long codepage = strtol(value, nullptr, 10);
    const char* language = "enu";
    switch (codepage) {
        case 852: language = "plk"; break;
        case 866: language = "rus"; break;
        case 932: language = "jpn"; break;
        case 936: language = "chs"; break;
        case 949: language = "krn"; break;
        case 950: language = "cht"; break;
        case 1254: language = "trk"; break;
        default: break;
    }
    if (QLIBCINFOSetKeyValue(key, language) != 0) {
        QLOG(LOG_ERR, "Failed to set key [%s] to value [%s]", key, language);
    }
    QLOG(LOG_ERR, "%s", "UpgradeCodePageByKey");
    return 0;
}

// Drops the lines of /etc/crontab that `drop` names, keeping every other
// byte, owner, group and mode. A missing crontab becomes an empty one, owned
// by root with mode 0644 as the appliance's is, so that jobs can be added later.
int DropCrontabLines(bool (*drop)(std::string_view)) {
    struct stat st {};
    if (stat(QORV_CRONTAB_FILE, &st) != 0 && errno == ENOENT) {
        return QLIBCFileRewriteOrCreate(QORV_CRONTAB_FILE, 0644, [](FILE*, FILE*) {
            return QLIBCRewriteVerdict::kCommit;
        }, -1) < 0 ? -1 : 0;
    }
    return QLIBCFileDropLines(QORV_CRONTAB_FILE, drop) < 0 ? -1 : 0;
}

bool IsVacuumJob(std::string_view line) { return line.find("vacuumdb") != std::string_view::npos; }

// The line "grep '/bin/rm -f /var/log/\*.html'" matches: the text, one
// character of any kind, then "html".
bool IsLogHtmlCleanup(std::string_view line) {
    constexpr std::string_view head = "/bin/rm -f /var/log/*";
    for (size_t at = line.find(head); at != std::string_view::npos; at = line.find(head, at + 1)) {
        const size_t rest = at + head.size();
        if (rest + 5 <= line.size() && line[rest] != '\n' && line.substr(rest + 1, 4) == "html") return true;
    }
    return false;
}

// Whether the NTP client runs, as the setting will stand at the end of this
// pass. This row runs on appliances older than build 1568, which keep the
// setting as "run_ntpdate"; row 71 carries it to "run_ntpd" and row 75 on to
// "run_ntp_client" (the record's flag), each over what the newer name held,
// so the oldest name present decides. Reading only the newest name, one pass
// would find the client off and keep the old server, and the next pass (on
// row 75's output) would switch it.
bool NtpClientRuns() {
    char value[64];
    for (const char* key : {"run_ntpdate", "run_ntpd", "run_ntp_client"}) {
        const int r = InfoGet(key, value, sizeof value);
        if (r != 0) return r > 0 && strcasecmp(value, "yes") == 0;  // unreadable: not running
    }
    return false;
}

}  // namespace

int UpdateNTPServer() {
    static constexpr const char* kOldServer = "time.qorv.com";
    static constexpr const char* kNewServer = "pool.ntp.org";
    int err = 0;
    QORVNTPCONF conf{};
    if (QORVNtpGet(&conf) < 0) {
        QLOG(LOG_ERR, "QORVNtpGet() failed!!, qorverr=[0x%04X %s:%d]", QLIBC_ERRSTATE_ARGS);
        err = -1;
    } else if (!NtpClientRuns()) {
        QLOG(LOG_ERR, "NTP doesn't run");
    } else if (strcmp(conf.szServer, kOldServer) == 0) {
        snprintf(conf.szServer, sizeof conf.szServer, "%s", kNewServer);
        conf.blClientEnabled = 1;  // the record's flag may not know the setting's older name
        if (QORVNtpSetEx(&conf) < 0) {
            QLOG(LOG_ERR, "QORVNtpSetEx() failed!!, qorverr=[0x%04X %s:%d]", QLIBC_ERRSTATE_ARGS);
        }
    }
    QLOG(LOG_ERR, "%s, err: %d", __func__, err);
    return err;
}

int UpdateDelS2SEntryFromCrontab() {
    int err = 0;
    if (QLIBCFileCheckKeyValue(QLIBC_INFO_DEFAULTS_FILE, "support_s2s", "yes", 0) == 1) {
        QLIBCSzListPtr tasks(QLIBCSzListAlloc(512));
        SzList* list = tasks.release();
        if (list == nullptr) {
            QLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
            QLOG(LOG_ERR, "Out of memory!!, qorverr=[0x%04X %s:%d]", QLIBC_ERRSTATE_ARGS);
            err = -1;
        } else {
            const int n = QLIBCFileEnumSection("/usr/qorv/etc/S2STask.conf", &list);
            tasks.reset(list);
            if (n < 0) QLOG(LOG_ERR, "Not found S2S tasks!!, qorverr=[0x%04X %s:%d]", QLIBC_ERRSTATE_ARGS);
            for (int i = 0; i < n; ++i) {
                const char* name = QLIBCSzListGet(tasks.get(), i);
                if (name == nullptr) continue;
                const std::string cmd = std::string("/usr/qorv/bin/s2s_syncer") + " sync \"" + name + "\"";
                if (QORVScheduleRemove(cmd.c_str()) != 0) {
                    QLOG(LOG_ERR, "QORVScheduleRemove() failed!! szCmd=[%s], qorverr=[0x%04X %s:%d]", cmd.c_str(),
                         QLIBC_ERRSTATE_ARGS);
                }
            }
        }
    }
    QLOG(LOG_ERR, "%s, err: %d", __func__, err);
    return err;
}

int UpgradeCodePage() {
    UpgradeCodePageByKey("codepage");
    UpgradeCodePageByKey("codepage_mediaservice");
    InfoRemove("codepage_apple");
    QLOG(LOG_ERR, "%s", __func__);
    return 0;
}

int UpdateDefaultFanSpeedType() {
    int err = 0;
    char internal[32];
    switch (FanTableTypeGet()) {
        case 1:
            break;
        case 2:
            err = FanSpeedTypeSet(QORV_FAN_SPEED_LOW);
            break;
        case 3:
            if (InfoGet("fan_config_type_internal", internal, sizeof internal) == 0) {
                err = FanSpeedTypeSet(QORV_FAN_SPEED_HIGH);
            }
            break;
        case 4:
            if (InfoGet("fan_config_type_internal", internal, sizeof internal) > 0 && strcmp(internal, "low") == 0) {
                err = FanSpeedTypeSet(QORV_FAN_SPEED_LOW_STOP);
            } else {
                err = FanSpeedTypeSet(QORV_FAN_SPEED_LOW);
            }
            break;
        default:
            QLOG(LOG_ERR, "Cannot get the correct type of fan table");
            err = -1;
            break;
    }
    if (err > 0) err = 0;
    QLOG(LOG_ERR, "%s, err: %d", __func__, err);
    return err;
}

int UpdateUnlinkManUtil() {
    static constexpr const char* kPath = "/usr/qorv/etc/manutil.conf";
    int err = 0;
    if (unlink(kPath) != 0 && errno != ENOENT) {
        QLOG(LOG_ERR, "Failed to update [%s], errno=%m", kPath);
        err = -1;
    }
    QLOG(LOG_ERR, "%s, err: %d", __func__, err);
    return err;
}

// The jobs are dropped through the one rewrite, not through "grep -v" into a
// temporary file moved over the crontab: that would end a last line without
// a newline with one, write grep's "Binary file matches" line over a crontab
// with NUL bytes, empty the crontab when it cannot be read, and give it the
// temporary file's owner and mode.
int UpdateCrondConf() {
    if (DropCrontabLines(IsVacuumJob) != 0) QLOG(LOG_ERR, "Failed to remove vacuumdb from crontab.");
    if (DropCrontabLines(IsLogHtmlCleanup) != 0) {
        QLOG(LOG_ERR, "Failed to remove \"rm -f /var/log/\\*.html\" from crontab.");
    }
    QLOG(LOG_ERR, "%s", __func__);
    return 0;
}

int UpdateZoneInfo() {
    std::vector<char> name(256);
    int needed = 0;
    if (TimeZoneGet(name.data(), name.size(), &needed) != 0) {
        const bool retried = QLIBCErrGet() == ERR_BUFFER_TOO_SMALL && needed > 0 &&
                             (name.assign(static_cast<size_t>(needed), '\0'),
                              TimeZoneGet(name.data(), name.size(), &needed) == 0);
        if (!retried) {
            QLOG(LOG_ERR, "get timezone failed");
            return -1;
        }
    }
    syslog(LOG_WARNING, "update zoneinfo: %s", name.data());
    int daylightSaving = 0;
    if (QORVZoneIsDayLightSaving(&daylightSaving) != 0) daylightSaving = 0;
    if (QORVZoneSet(name.data(), daylightSaving) < 0) {
        QLOG(LOG_ERR, "set timezone failed");
        return -1;
    }
    return 0;
}

int UpdateRemoveMailTestKey() {
    if (InfoRemove("eventtest") <= 0) {
        QLOG(LOG_ERR, "Fail to remove key [eventtest] from %s, qorverr=[0x%04X]", QLIBC_INFO_FILE,
             static_cast<unsigned>(QLIBCErrGet()));
        return -1;
    }
    QLOG(LOG_ERR, "%s", __func__);
    return 0;
}

int UpdateSchedPowerConfig() {
    int err = -1;
    if (PowerScheduleSupported() != 0) {
        POWERSCHEDULE records[2] = {};
        int count = 0;
        for (int n = 1; n <= 2; ++n) {
            const std::string enableKey = "auto_poweron_enable" + std::to_string(n);
            const std::string dateKey = "auto_poweron_date" + std::to_string(n);
            char enable[128];
            char date[128];
            long numbers[9] = {};
            if (InfoGet(enableKey.c_str(), enable, sizeof enable) <= 0 ||
                InfoGet(dateKey.c_str(), date, sizeof date) <= 0 || !ScanPowerOnDate(date, numbers)) {
                continue;
            }
            POWERSCHEDULE& r = records[count++];
            r.enabled = strcmp(enable, "yes") == 0 ? 1 : 0;
            r.hour = static_cast<int8_t>(numbers[0] >= 0 && numbers[0] <= 23 ? numbers[0] : 0);
            r.minute = static_cast<int8_t>(numbers[1] >= 0 && numbers[1] <= 59 ? numbers[1] : 0);
            int mask = 0;
            for (int k = 0; k < 7; ++k) {
                if (numbers[2 + k] != 0) mask |= 1 << k;
            }
            r.weekdays = static_cast<int8_t>(mask);
        }
        if (count > 0) PowerScheduleSet(QORV_POWER_ON, count, records);
        QORVSCHEDULE poweroff{};
        if (QORVScheduleGet("/sbin/poweroff", &poweroff) == 1) {
            const POWERSCHEDULE off = {1, static_cast<int8_t>(poweroff.dayMask),
                                       static_cast<int8_t>(poweroff.firstHour), static_cast<int8_t>(poweroff.minute)};
            PowerScheduleSet(QORV_POWER_OFF, 1, &off);
        }
        err = 0;
    }
    QLOG(LOG_ERR, "%s, err=%d", "UpdateSchedPowerConfig", err);
    return err;
}

int UpdateTimezoneEkaterinburg() {
    char zone[64];
    const int r = InfoGet("timezone", zone, sizeof zone);
    if (r < 0) return -1;
    if (r == 0 || strcmp(zone, "Ekaterinberg") != 0) return 0;
    return QLIBCINFOSetKeyValue("timezone", "Ekaterinburg") == 0 ? 1 : -1;
}

int UpdateAutoUpdateSchedule() {
    char run[16];
    const int r = InfoGet("runAutoupdateQVX", run, sizeof run);
    if (r < 0) {
        QLOG(LOG_ERR, "Failed to get runAutoupdateQVX in qorvinfo.conf.");
        return -1;
    }
    if (r == 0 || strcmp(run, "yes") != 0) return 0;

    QORVSCHEDULE schedule{};
    snprintf(schedule.command, sizeof schedule.command, "%s -n -d %s %s", "/usr/bin/php", "safe_mode_exec_dir=''",
             "/usr/qorv/bin/autoupdate.php");
    // A schedule already there (drawn by an earlier pass, or a time the user
    // chose) is kept: only a missing one is drawn.
    QORVSCHEDULE existing{};
    if (QORVScheduleGet(schedule.command, &existing) == 1) return 0;
    // Spread the appliances' update checks over the week: seeded with the time.
    static constexpr int32_t kDayPairs[] = {0x12, 0x24, 0x48};
    std::minstd_rand random(
        static_cast<std::minstd_rand::result_type>(std::chrono::system_clock::now().time_since_epoch().count()));
    schedule.dayMask = kDayPairs[random() % 3];
    schedule.firstHour = static_cast<int32_t>(random() % 24);
    schedule.lastHour = schedule.firstHour;
    schedule.hourStep = 0;
    schedule.minute = static_cast<int32_t>(random() % 60);
    if (QORVScheduleSet(&schedule, 0) != 0) {
        QLOG(LOG_ERR, "Failed to set auto update schedule.");
        return -1;
    }
    return 0;
}

int UpdateRemovePackageRcScripts() {
    glob_t matches{};
    const std::string pattern = std::string("/usr/local/etc/rc.d") + "/*.sh";
    if (glob(pattern.c_str(), 0, nullptr, &matches) != 0) {
        globfree(&matches);
        return -1;
    }
    for (size_t i = 0; i < matches.gl_pathc; ++i) {
        const std::string script = matches.gl_pathv[i];
        std::string package = std::string("/var/packages") + "/" + script.substr(script.rfind('/') + 1);
        if (package.size() > 3) package.resize(package.size() - 3);
        struct stat st {};
        if (stat(package.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) unlink(script.c_str());
    }
    globfree(&matches);
    return 0;
}

int UpdateNtpToNtpd() {
    int err = 0;
    char value[32];
    if (InfoGet("run_ntpdate", value, sizeof value) > 0) {
        if (QLIBCINFOSetKeyValue("run_ntpd", value) != 0) {
            QLOG(LOG_ERR, "Failed to add run_ntpd in /etc/qorvinfo.conf.[0x%04X %s:%d]", QLIBC_ERRSTATE_ARGS);
            err = -1;
        } else if (InfoRemove("run_ntpdate") < 0) {
            QLOG(LOG_ERR, "Failed to remove run_ntpdate in /etc/qorvinfo.conf.[0x%04X %s:%d]", QLIBC_ERRSTATE_ARGS);
            err = -1;
        }
    } else {
        QLOG(LOG_ERR, "Failed to get run_ntpdate in /etc/qorvinfo.conf.[0x%04X %s:%d]", QLIBC_ERRSTATE_ARGS);
    }
    QLOG(LOG_ERR, "updater: %s, err=%d", __func__, err);
    return err;
}

int UpdateRecycleBinConf() {
    if (ShareRecycleBinUpgrade() < 0) {
        QLOG(LOG_ERR, "Upgrade recycle bin conf failed. [0x%04X %s:%d]", QLIBC_ERRSTATE_ARGS);
        return -1;
    }
    return 0;
}

int UpdateNtpClientServerKeys() {
    int err = 0;
    char value[32];
    if (InfoGet("run_ntpd", value, sizeof value) > 0) {
        if (QLIBCINFOSetKeyValue("run_ntp_client", value) != 0) {
            QLOG(LOG_ERR, "Failed to add run_ntp_client in /etc/qorvinfo.conf. [0x%04X %s:%d]", QLIBC_ERRSTATE_ARGS);
            err = -1;
        } else if (InfoRemove("run_ntpd") < 0) {
            QLOG(LOG_ERR, "Failed to remove run_ntpd in /etc/qorvinfo.conf. [0x%04X %s:%d]", QLIBC_ERRSTATE_ARGS);
            err = -1;
        }
    } else {
        QLOG(LOG_ERR, "Failed to get run_ntpd in /etc/qorvinfo.conf. [0x%04X %s:%d]", QLIBC_ERRSTATE_ARGS);
    }
    // Only a missing switch gets its default: an appliance that serves time
    // to its network keeps doing so, however often this runs.
    char server[32];
    const int present = InfoGet("run_ntp_server", server, sizeof server);
    if (present < 0) {
        QLOG(LOG_ERR, "Failed to get run_ntp_server in /etc/qorvinfo.conf. [0x%04X %s:%d]", QLIBC_ERRSTATE_ARGS);
        err = -1;
    } else if (present == 0 && QLIBCINFOSetKeyValue("run_ntp_server", "no") != 0) {
        QLOG(LOG_ERR, "Failed to add run_ntp_server in /etc/qorvinfo.conf. [0x%04X %s:%d]", QLIBC_ERRSTATE_ARGS);
        err = -1;
    }
    return err;
}
