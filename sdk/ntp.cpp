// NTP settings: the record read from the settings file, and the writer of
// the settings keys and the daemon's configuration lines.
#include "sdk/ntp.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>
#include <strings.h>
#include <syslog.h>

#include "core/errors.h"
#include "core/handles.h"
#include "core/keyvalue.h"
#include "core/lines.h"
#include "core/lockfile.h"
#include "core/proc.h"
#include "core/rewrite.h"
#include "core/settings.h"
#include "core/szhash.h"

namespace {

constexpr int kLockSeconds = 5;
constexpr uint32_t kLockExclusive = QLIBC_LOCK_QORVINFO | QLIBC_LOCK_EX | QLIBC_LOCK_NB;
constexpr const char* kInfoFormat = "%s=\"%s\"\n";

// The fixed access lines, in the order they are removed and added.
constexpr const char* kRestrictLines[] = {
    "restrict default noquery notrust nomodify",
    "restrict -6 default noquery notrust nomodify",
    "restrict 127.0.0.1",
    "restrict -6 ::1",
};

// 1 when the key's value is "yes" in any case; a missing or unreadable key is 0.
int32_t IsYes(const char* key) {
    char value[64] = {};
    if (QLIBCFileGetKeyValue(QLIBC_INFO_FILE, key, value, sizeof value, 0) <= 0) return 0;
    return strcasecmp(value, "yes") == 0 ? 1 : 0;
}

// A text field of the record up to its terminator or its end.
std::string FieldText(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

// Adds a server field of the record to `set`, unless it is empty because the
// stored value did not fit the field when it was read: written back, it would
// erase the user's server.
bool AddServer(SzHash*& set, const char* key, const char* field, size_t size) {
    const std::string value = FieldText(field, size);
    char stored[sizeof QORVNTPCONF::szServer];
    if (value.empty() && QLIBCFileGetKeyValue(QLIBC_INFO_FILE, key, stored, sizeof stored, 0) < 0 &&
        QLIBCErrGet() == ERR_BUFFER_TOO_SMALL) {
        syslog(LOG_ERR, "%s (%d) %s is longer than its field and stays as it is", __FILE_NAME__, __LINE__, key);
        return true;
    }
    return QLIBCSzHashSetValue(&set, key, value.c_str()) >= 0;
}

// Stores the settings keys of `conf` in one rewrite: a cut never leaves some
// of them stored and others not (a rerun that finds the new server would
// not store the rest). The result is not checked, as callers rely on.
void StoreSettings(const QORVNTPCONF& conf) {
    QLIBCSzHashPtr set(QLIBCSzHashAlloc(512));
    if (!set) return;
    SzHash* h = set.release();
    const bool filled =
        QLIBCSzHashSetValue(&h, "run_ntp_client", conf.blClientEnabled == 1 ? "yes" : "no") >= 0 &&
        QLIBCSzHashSetValue(&h, "run_ntp_server", conf.blServerEnabled == 1 ? "yes" : "no") >= 0 &&
        AddServer(h, "ntpdate_server", conf.szServer, sizeof conf.szServer) &&
        AddServer(h, "ntpdate_server_backup", conf.szBackupServer, sizeof conf.szBackupServer);
    set.reset(h);
    if (filled) QLIBCFileSetKeys(QLIBC_INFO_FILE, set.get(), nullptr, kInfoFormat);
}

// /etc/ntp.conf as lines, each with its line end (the last one may lack it),
// edited as the line editing of the core library does: the first line that
// contains the pattern (comments never do) is replaced or removed, a line
// for which none is there is appended.
struct NtpLines {
    std::vector<std::string> lines;

    long Find(const char* pattern) const {
        for (size_t i = 0; i < lines.size(); ++i) {
            std::string text(QLIBCLineText(lines[i]));
            if (!text.empty() && text.back() == '\n') text.pop_back();
            if (QLIBCFileLineMatch(text.c_str(), pattern, 0) == 1) return static_cast<long>(i);
        }
        return -1;
    }
    void Set(const char* pattern, const std::string& line) {
        const long at = Find(pattern);
        if (at >= 0) {
            lines[static_cast<size_t>(at)] = line + "\n";
            return;
        }
        if (!lines.empty() && lines.back().back() != '\n') lines.back() += '\n';
        lines.push_back(line + "\n");
    }
    void Remove(const char* pattern) {
        const long at = Find(pattern);
        if (at >= 0) lines.erase(lines.begin() + at);
    }
};

// The daemon's lines for `conf`, every edit applied to `file` in order.
void EditNtpLines(NtpLines& file, const QORVNTPCONF& conf, const std::string& server) {
    if (conf.blClientEnabled == 1) {
        file.Set("prefer", "server " + server + " prefer");
    } else {
        file.Remove("prefer");
    }
    for (const char* line : kRestrictLines) file.Remove(line);
    file.Remove("restrict");
    if (conf.blServerEnabled == 1) return;
    for (const char* line : kRestrictLines) file.Set(line, line);
    if (conf.blClientEnabled == 1) {
        const std::string line = "restrict " + server;
        file.Set(line.c_str(), line);
    }
}

// The writer; the result it gives. The daemon's configuration changes in one
// rewrite, so that no cut ever leaves it without its access lines; the
// settings follow.
int EditNtpConf(const QORVNTPCONF& conf) {
    const std::string server = FieldText(conf.szServer, sizeof conf.szServer);
    // Without a server the line would read "server  prefer" and the access line
    // "restrict ", which the daemon takes for no restriction at all; a line
    // break would put a line of its own into the configuration.
    if (conf.blClientEnabled == 1 && (server.empty() || server.find_first_of("\r\n") != std::string::npos)) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        syslog(LOG_ERR, "%s (%d) Failed to set line in ntp.conf (0x%x)", __FILE_NAME__, __LINE__,
               static_cast<unsigned>(QLIBCErrGet()));
        return -1;
    }
    const int r = QLIBCFileRewrite(QORV_NTP_CONF, [&](FILE* in, FILE* out) {
        NtpLines file;
        QLIBCLineReader reader(in);
        std::string_view line;
        while (reader.Next(line)) file.lines.emplace_back(line);
        if (!reader.Complete()) {
            QLIBC_ERR_SET(ERR_READ);
            return QLIBCRewriteVerdict::kFail;
        }
        EditNtpLines(file, conf, server);
        for (const std::string& l : file.lines) fwrite(l.data(), 1, l.size(), out);
        return QLIBCRewriteVerdict::kCommit;
    }, ERR_READ);
    if (r < 0) {
        const auto code = static_cast<unsigned>(QLIBCErrGet());
        if (conf.blClientEnabled != 1) {
            syslog(LOG_ERR, "%s (%d) Failed to remove line in ntp.conf (0x%x)", __FILE_NAME__, __LINE__, code);
            return QORV_NTP_ERR_REMOVE_SERVER;
        }
        if (code == ERR_OPEN || code == ERR_STAT || code == ERR_READ) {
            syslog(LOG_ERR, "%s (%d) Failed to get line in ntp.conf (0x%x)", __FILE_NAME__, __LINE__, code);
        } else {
            syslog(LOG_ERR, "%s (%d) Failed to set line in ntp.conf (0x%x)", __FILE_NAME__, __LINE__, code);
        }
        return -1;
    }
    StoreSettings(conf);
    return 1;
}

}  // namespace

int QORVNtpGet(QORVNTPCONF* pConf) {
    if (pConf == nullptr) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    if (QLIBCFileLock(kLockExclusive, kLockSeconds) != 0) {
        QLIBC_ERR_SET(ERR_LOCK);
        return -1;
    }
    pConf->blClientEnabled = IsYes("run_ntp_client");
    pConf->blServerEnabled = IsYes("run_ntp_server");
    memset(pConf->szPeriod, 0, sizeof pConf->szPeriod);
    memset(pConf->szServer, 0, sizeof pConf->szServer);
    memset(pConf->szBackupServer, 0, sizeof pConf->szBackupServer);
    QLIBCFileGetKeyValue(QLIBC_INFO_FILE, "ntpdate_period", pConf->szPeriod, sizeof pConf->szPeriod, 0);
    QLIBCFileGetKeyValue(QLIBC_INFO_FILE, "ntpdate_server", pConf->szServer, sizeof pConf->szServer, 0);
    QLIBCFileGetKeyValue(QLIBC_INFO_FILE, "ntpdate_server_backup", pConf->szBackupServer,
                         sizeof pConf->szBackupServer, 0);
    if (QLIBCFileUnlock(QLIBC_LOCK_QORVINFO) != 0) {
        QLIBC_ERR_SET(ERR_UNLOCK);
        return -1;
    }
    return 1;
}

int NtpConfLineSet(const char* szPattern, const char* szLine) {
    if (szPattern == nullptr) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    if (szLine == nullptr) {
        if (QLIBCFileSetLine(QORV_NTP_CONF, szPattern, nullptr, 0) < 0) {
            syslog(LOG_ERR, "%s (%d) Failed to remove line in ntp.conf (0x%x)", __FILE_NAME__, __LINE__,
                   static_cast<unsigned>(QLIBCErrGet()));
            return -1;
        }
        return 0;
    }
    // A line break would put a line of its own into the daemon's configuration.
    if (strpbrk(szLine, "\r\n") != nullptr) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        syslog(LOG_ERR, "%s (%d) Failed to set line in ntp.conf (0x%x)", __FILE_NAME__, __LINE__,
               static_cast<unsigned>(QLIBCErrGet()));
        return -1;
    }
    char found[128];
    int got = QLIBCFileGetLine(QORV_NTP_CONF, szPattern, found, sizeof found, 0);
    // Only whether a line holds the pattern matters: a longer one is found too.
    if (got < 0 && QLIBCErrGet() == ERR_BUFFER_TOO_SMALL) got = 1;
    if (got < 0) {
        syslog(LOG_ERR, "%s (%d) Failed to get line in ntp.conf (0x%x)", __FILE_NAME__, __LINE__,
               static_cast<unsigned>(QLIBCErrGet()));
        return -1;
    }
    if (got > 0) {
        if (QLIBCFileSetLine(QORV_NTP_CONF, szPattern, szLine, 0) <= 0) {
            syslog(LOG_ERR, "%s (%d) Failed to set line in ntp.conf (0x%x)", __FILE_NAME__, __LINE__,
                   static_cast<unsigned>(QLIBCErrGet()));
            return -1;
        }
        return 0;
    }
    if (QLIBCFileAddLine(QORV_NTP_CONF, nullptr, szLine, QLIBC_LINE_AFTER) <= 0) {
        syslog(LOG_ERR, "%s (%d) Failed to add line in ntp.conf (0x%x)", __FILE_NAME__, __LINE__,
               static_cast<unsigned>(QLIBCErrGet()));
        return -1;
    }
    return 0;
}

int QORVNtpSetEx(const QORVNTPCONF* pConf) {
    if (QLIBCFileLock(kLockExclusive, kLockSeconds) != 0) return QORV_NTP_ERR_LOCK;
    QORVNTPCONF none {};
    const int result = EditNtpConf(pConf != nullptr ? *pConf : none);
    QLIBCFileUnlock(QLIBC_LOCK_QORVINFO);
    if (result == 1) QLIBCExec(QORV_NTP_SERVICE, "restart");
    return result;
}
