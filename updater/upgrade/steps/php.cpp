// Upgrade steps of the web server and its PHP settings: the per-user settings
// file, the extension list, open_basedir, the HTTPS switch, the intermediate
// certificate, the alternative-port site files and the firewall service
// records of applications with extra ports.
#include "updater/upgrade/steps/steps.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/fileops.h"
#include "core/handles.h"
#include "core/keyvalue.h"
#include "core/lines.h"
#include "core/lockfile.h"
#include "core/log.h"
#include "core/proc.h"
#include "core/settings.h"
#include "core/strings.h"
#include "core/szhash.h"
#include "sdk/appliance/firewall.h"
#include "sdk/appliance/php.h"
#include "updater/driver/execute.h"

namespace {

constexpr const char* kUserSetting = PHP_USER_SETTING_FILE;
constexpr const char* kPhpIni = "/usr/qorv/etc/php.ini";
constexpr const char* kInfo = QLIBC_INFO_FILE;
constexpr const char* kOpenBaseDir = "open_basedir";
constexpr const char* kPreference = "/usr/qorv/etc/preference";

std::string Trimmed(const std::string& text) {
    std::string s = text;
    const int n = QLIBCStrTrimSpace(s.data(), nullptr);
    s.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return s;
}

// Reads a key; false when it is absent or cannot be read, logged with the
// short error state.
bool ReadKey(const char* file, const char* key, std::string& value) {
    if (PHPIniGetValue(file, key, &value) > 0) return true;
    QLOG(LOG_ERR, "QLIBCFileGetKeyValue() failed!! szFile=[%s], szKey=[%s], qorverr=[0x%04X]", file, key,
         static_cast<unsigned>(QLIBCErrGet()));
    return false;
}

// The same, logged with the whole error state.
bool ReadKeyFull(const char* file, const char* key, std::string& value) {
    if (PHPIniGetValue(file, key, &value) > 0) return true;
    QLOG(LOG_ERR, "QLIBCFileGetKeyValue() failed!! szFile=[%s], szKey=[%s], qorverr=[0x%04X %s:%d]", file, key,
         QLIBC_ERRSTATE_ARGS);
    return false;
}

// php.ini goes at the end of the first pass (UpdateUnlinkOldPHPConf); a later
// pass that no longer finds it keeps what the first one carried instead of
// writing the fallbacks over it.
bool PhpIniGone() {
    struct stat st {};
    return stat(kPhpIni, &st) != 0 && errno == ENOENT;
}

bool SetUserSetting(const char* key, const std::string& value, const char* format = PHP_USER_SETTING_FORMAT) {
    return QLIBCFileSetKeyValue(kUserSetting, key, value.c_str(), format) > 0;
}

// user-setting.ini "key= value"; a failure is logged with the short error state.
bool WriteUserSetting(const char* key, const std::string& value) {
    if (SetUserSetting(key, value)) return true;
    QLOG(LOG_ERR, "Failed to set php configuration: [%s], qorverr=[0x%04X]", key,
         static_cast<unsigned>(QLIBCErrGet()));
    return false;
}

// Runs "/bin/busybox find DIRS... -type f [-name PATTERN] -exec sed -i EXPR {} ;"
// without a shell and waits: its exit status, or -1.
int SedEveryFile(std::initializer_list<const char*> dirs, const char* name, const std::string& expr) {
    std::vector<const char*> argv = {"/bin/busybox", "find"};
    argv.insert(argv.end(), dirs.begin(), dirs.end());
    argv.insert(argv.end(), {"-type", "f"});
    if (name != nullptr) argv.insert(argv.end(), {"-name", name});
    argv.insert(argv.end(), {"-exec", "sed", "-i", expr.c_str(), "{}", ";", nullptr});
    return QLIBCExecArgv("/bin/busybox", argv.data(), 1);
}

// Renames a section name in every firewall rule file.
bool RenameFirewallSection(const char* from, const char* to) {
    return SedEveryFile({FIREWALL_RULES_DIR}, nullptr, std::string("s/") + from + "/" + to + "/g") == 0;
}

}  // namespace

int UpgradePHPUserSetting() {
    int ret = 0;
    if (UPDTShellStatus("/bin/mkdir -p /usr/qorv/etc/php/ > /dev/null 2>&1") != 0) {
        QLOG(LOG_ERR, "mkdir fail for path /usr/qorv/etc/php/");
        ret = -1;
    }
    std::string value;
    const std::string registerGlobals = ReadKey(kInfo, "phpregisterglobal", value) && value == "yes" ? "On" : "Off";
    if (!WriteUserSetting("register_globals", registerGlobals)) ret = -1;

    std::string cache = "1";
    if (ReadKey(kInfo, "php_cache_enabled", value)) cache = value == "yes" ? "1" : "0";
    if (!WriteUserSetting("apc.enabled", cache)) ret = -1;

    std::string openBaseDir;
    if (ReadKey(kPhpIni, kOpenBaseDir, openBaseDir) || !PhpIniGone()) {
        if (!WriteUserSetting(kOpenBaseDir, openBaseDir)) ret = -1;
    }

    QLOG(LOG_ERR, "%s, err: %d", __func__, ret);
    return ret;
}

int UpdatePHPUserSettingDisplayErrors() {
    QLIBCFilePtr file(fopen(kUserSetting, "a+e"));
    if (!file) {
        QLOG(LOG_ERR, "Error message: %m");
        QLOG(LOG_ERR, "%s, err: %d", __func__, -1);
        return -1;
    }
    struct stat st {};
    char last = '\n';
    if (fstat(fileno(file.get()), &st) == 0 && st.st_size > 0 &&
        pread(fileno(file.get()), &last, 1, st.st_size - 1) == 1 && last != '\n') {
        QLOG(LOG_ERR, "No end of line, add it\n");
        if (fputc('\n', file.get()) == EOF || fflush(file.get()) != 0 || fsync(fileno(file.get())) != 0) {
            QLOG(LOG_ERR, "Failed to add the end of line to %s, errno=%m", kUserSetting);
        }
    }

    std::string value;
    int errorCase = -1;
    if (PHPIniGetValue(kUserSetting, kOpenBaseDir, &value) <= 0) {
        QLOG(LOG_ERR, "QLIBCFileGetKeyValue() failed!! szFile=[%s], szKey=[%s], qorverr=[0x%04X]", kUserSetting,
             kOpenBaseDir, static_cast<unsigned>(QLIBCErrGet()));
        errorCase = 0;
    } else if (value.find("display_errors= Off") != std::string::npos) {
        errorCase = 2;
    } else if (const size_t colon = value.rfind(':');
               // A value without ':' is its own last entry.
               value.compare(colon == std::string::npos ? 0 : colon + 1, std::string::npos, "display_errors") == 0) {
        errorCase = 1;
    }
    if (errorCase >= 0) {
        QLOG(LOG_ERR, "Reset [%s], errorCase: %d", kOpenBaseDir, errorCase);
        if (QLIBCFileSetLine(kUserSetting, kOpenBaseDir, "open_basedir = ", QLIBC_LINE_AT_START) <= 0) {
            QLOG(LOG_ERR, "Failed to set php configuration: [%s], qorverr=[0x%04X]", kOpenBaseDir,
                 static_cast<unsigned>(QLIBCErrGet()));
        }
    }

    const int present = QLIBCFileGetKeyValue(kUserSetting, "display_errors", nullptr, 0, 0);
    if (present == 0) {
        WriteUserSetting("display_errors", "Off");
    } else if (present < 0) {
        QLOG(LOG_ERR, "Get key [%s] fail, qorverr=[0x%04X]", "display_errors", static_cast<unsigned>(QLIBCErrGet()));
    }
    file.reset();
    QLOG(LOG_ERR, "%s, err: %d", __func__, 0);
    return 0;
}

int UpdateAddNewPathToOpenBaseDir() {
    std::string value;
    if (!ReadKeyFull(kUserSetting, kOpenBaseDir, value)) return -1;
    value = Trimmed(value);
    std::string newValue;
    if (!value.empty() && value[0] != ';') {
        newValue = Trimmed(value.substr(0, value.find(';')));
        // A pass cut short after this row already put the folder in.
        if ((":" + newValue + ":").find(std::string(":") + kPreference + ":") == std::string::npos) {
            newValue = std::string(kPreference) + ":" + newValue;
        }
    }
    if (!SetUserSetting(kOpenBaseDir, newValue)) {
        QLOG(LOG_ERR, "Failed to set php configuration: [%s], qorverr=[0x%04X %s:%d]", kOpenBaseDir,
             QLIBC_ERRSTATE_ARGS);
        return -1;
    }
    return 0;
}

int UpdateHttpsSetting() {
    char value[4096] = "";
    if (QLIBCFileGetKeyValue(kInfo, "runHTTPS", value, sizeof value, 0) <= 0) {
        QLOG(LOG_ERR, "Not found [runHTTPS] in [/etc/qorvinfo.conf][0x%04X %s:%d]", QLIBC_ERRSTATE_ARGS);
        snprintf(value, sizeof value, "%s", "no");
    }
    if (QLIBCINFOSetKeyValue("runWebHTTPS", value) != 0) {
        QLOG(LOG_ERR, "Failed to set SZK_RUN_WEB_HTTPS: qorverr=[0x%04X %s:%d]", QLIBC_ERRSTATE_ARGS);
        return -1;
    }
    return 0;
}

int UpdateForceEnablePdoPgsql() {
    struct stat st {};
    if (stat(PHP_EXTENSION_FILE, &st) != 0 && errno == ENOENT) {
        QLOG(LOG_ERR, "Not found %s ", PHP_EXTENSION_FILE);
        return 0;
    }
    return PHPExtensionFileRewrite([](std::string_view line) {
        if (QLIBCLineText(line).find(";extension = pdo_pgsql.so") != std::string_view::npos) {
            return std::string("extension = pdo_pgsql.so\n");
        }
        return std::string(line);
    });
}

int UpdatePHPUserSettingSafeModeExecDir() {
    std::string value;
    if (PHPIniGetValue(kPhpIni, "safe_mode_exec_dir", &value) <= 0) {
        QLOG(LOG_ERR, "QLIBCFileGetKeyValue() failed!! szKey=[%s], qorverr=[0x%04X %s:%d]", "safe_mode_exec_dir",
             QLIBC_ERRSTATE_ARGS);
        if (PhpIniGone()) return 0;
        value = "/usr/qorv/bin";
    }
    if (!SetUserSetting("safe_mode_exec_dir", value, "%s = %s\n")) {
        QLOG(LOG_ERR, "Failed to set php configuration: [%s], qorverr=[0x%04X %s:%d]", "safe_mode_exec_dir",
             QLIBC_ERRSTATE_ARGS);
        return -1;
    }
    return 0;
}

int UpdateAddEtcDefToOpenBaseDir() {
    int ret = -1;
    std::string value;
    if (ReadKeyFull(kUserSetting, kOpenBaseDir, value)) {
        // PHP reads the value up to its first ";": a list commented out whole is empty.
        if (Trimmed(value.substr(0, value.find(';'))).empty()) {
            QLOG(LOG_ERR, "user set open_basedir to empty, skip adding /etc.defaults");
            ret = 0;
        } else if (PHPOpenBaseDirSet("/etc.defaults", 1) == -1) {
            QLOG(LOG_ERR, "Failed to add php open_basedir: [%s], qorverr=[0x%04X %s:%d]", "/etc.defaults",
                 QLIBC_ERRSTATE_ARGS);
        } else {
            ret = 0;
        }
    }
    QLOG(LOG_ERR, "%s, err=%d", __func__, ret);
    return ret;
}

int UpdateForceEnableMbstring() {
    int ret = 0;
    if (PHPExtensionSet("mbstring.so", 1) == -1) {
        QLOG(LOG_ERR, "Failed to enable php extension [mbstring.so], qorverr=[0x%04X %s:%d]", QLIBC_ERRSTATE_ARGS);
        ret = -1;
    }
    QLOG(LOG_ERR, "%s, err=%d", __func__, ret);
    return ret;
}

int UpdateForceEnableCurl() {
    int ret = 0;
    if (PHPExtensionSet("curl.so", 1) == -1) {
        QLOG(LOG_ERR, "Failed to enable php extension [curl.so], qorverr=[0x%04X %s:%d]", QLIBC_ERRSTATE_ARGS);
        ret = -1;
    }
    QLOG(LOG_ERR, "%s, err=%d", __func__, ret);
    return ret;
}

int UpdateDisableZendGuardLoader() {
    if (PHPExtensionSet("ZendGuardLoader.so", 0) < 0) {
        QLOG(LOG_ERR, "Failed to disable php extension [ZendGuardLoader.so], qorverr=[0x%04X %s:%d]",
             QLIBC_ERRSTATE_ARGS);
        return -1;
    }
    QLOG(LOG_ERR, "Disable php extension [ZendGuardLoader.so]");
    return 0;
}

int UpdateDisableIntl() {
    if (PHPExtensionSet("intl.so", 0) < 0) {
        QLOG(LOG_ERR, "Failed to disable php extension [intl.so][0x%04X %s:%d]", QLIBC_ERRSTATE_ARGS);
        return -1;
    }
    QLOG(LOG_ERR, "Disable php extension [intl.so]");
    return 0;
}

// The summary line comes before the rewrite and carries -1 whenever there
// was something to write or nothing could be read; the result is 0 once the
// file is in order.
int UpdateUsrQorvEtcPreference() {
    std::string value;
    if (!ReadKeyFull(kUserSetting, kOpenBaseDir, value)) {
        QLOG(LOG_ERR, "%s, err: %d", __func__, -1);
        if (!SetUserSetting(kOpenBaseDir, "")) {
            QLOG(LOG_ERR, "Failed to set php configuration: [%s], qorverr=[0x%04X %s:%d]", kOpenBaseDir,
                 QLIBC_ERRSTATE_ARGS);
            return -1;
        }
        return 0;
    }
    value = Trimmed(value);
    if (value.empty() || value[0] == ';') {
        QLOG(LOG_ERR, "%s, err: %d", __func__, -1);
        return 0;
    }
    std::string newValue(value.size() + 1, '\0');
    int replaced = QLIBCStrReplace(value.data(), "/usr/qorv/etc/preference:", "", newValue.data(),
                                   static_cast<int>(newValue.size()));
    if (replaced == 0) {
        replaced = QLIBCStrReplace(value.data(), ":/usr/qorv/etc/preference", "", newValue.data(),
                                   static_cast<int>(newValue.size()));
    }
    if (replaced <= 0) {
        QLOG(LOG_ERR, "%s, err: %d", __func__, 0);
        return 0;
    }
    newValue.resize(strlen(newValue.c_str()));
    QLOG(LOG_ERR, "%s, err: %d", __func__, -1);
    if (!SetUserSetting(kOpenBaseDir, newValue)) {
        QLOG(LOG_ERR, "Failed to set php configuration: [%s], qorverr=[0x%04X %s:%d]", kOpenBaseDir,
             QLIBC_ERRSTATE_ARGS);
        return -1;
    }
    return 0;
}

int UpdateUnlinkOldPHPConf() {
    int ret = 0;
    if (QLIBCFileUnlink(kPhpIni) != 0 && errno != ENOENT) {
        QLOG(LOG_ERR, "Failed to remove /usr/qorv/etc/php.ini, errno=(%m)");
        ret = -1;
    }
    QLOG(LOG_ERR, "%s, err: %d", __func__, ret);
    return ret;
}

namespace {

constexpr const char* kServiceRecords = "/tmp/qorv_apachesys.sc";

struct ExtraPortService {
    const char* enableKey;
    const char* portKey;
    const char* defaultPort;
    const char* record;      // printf format, the port for "%s"
    const char* oldSection;  // surveillance only: renamed or removed in the rules
};

constexpr ExtraPortService kExtraPortServices[] = {
    {"customizedkelvado", "ckv_httpport", "7000",
     "[QORV.QAP.App.Kelvado3.Instance_http]\ntitle=\"Kelvado (Extra)\"\n"
     "title_key=\"firewall:firewall_service_opt_file_extra\"\ndesc=\"Extra HTTP port\"\n"
     "desc_key=\"firewall:firewall_service_desc_file_extra\"\nport_forward=\"yes\"\ndst.ports=\"%s/tcp\"\n",
     nullptr},
    {"ckv_httpsenable", "ckv_httpsport", "7001",
     "[QORV.QAP.App.Kelvado3.Instance_https]\ntitle=\"Kelvado (Extra)\"\n"
     "title_key=\"firewall:firewall_service_opt_file_extra\"\ndesc=\"Additional HTTPS port\"\n"
     "desc_key=\"firewall:firewall_service_desc_file_https_extra\"\nport_forward=\"yes\"\ndst.ports=\"%s/tcp\"\n",
     nullptr},
    {"cvg_enable", "VigornaPort", "9900",
     "[QORV.QAP.Vigorna_http]\ntitle=\"Vigorna\"\n"
     "title_key=\"firewall:firewall_service_opt_surveillance_extra\"\ndesc=\"HTTP (Additional port)\"\n"
     "desc_key=\"firewall:firewall_service_desc_surveillance_extra\"\nport_forward=\"yes\"\ndst.ports=\"%s/tcp\"\n",
     "vigorna_extra"},
    {"cvg_httpsenable", "secure_VigornaPort", "9901",
     "[QORV.QAP.Vigorna_https]\ntitle=\"Vigorna\"\n"
     "title_key=\"firewall:firewall_service_opt_surveillance_extra\"\ndesc=\"HTTPS (Additional port)\"\n"
     "desc_key=\"firewall:firewall_service_desc_surveillance_https_extra\"\nport_forward=\"yes\"\n"
     "dst.ports=\"%s/tcp\"\n",
     "vigorna_https_extra"},
};

// The records file is made afresh, never through a link left in /tmp.
FILE* CreateRecordsFile() {
    if (unlink(kServiceRecords) != 0 && errno != ENOENT) return nullptr;
    const int fd = open(kServiceRecords, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, "w");
    if (f == nullptr) close(fd);
    return f;
}

// Drops the eight keys from the settings file in one rewrite, under its lock:
// a run that sees some of them must see all, or it would install the records
// again from defaults in place of the ports the others held.
void RemoveServiceKeys() {
    if (QLIBCFileLock(QLIBC_LOCK_QORVINFO | QLIBC_LOCK_EX | QLIBC_LOCK_NB, 5) != 0) {
        QLOG(LOG_ERR, "Failed to lock %s, the extra port keys stay [0x%04X %s:%d]", kInfo, QLIBC_ERRSTATE_ARGS);
        return;
    }
    QLIBCSzHashPtr keep(QLIBCSzHashAlloc(4));
    QLIBCSzHashPtr drop(QLIBCSzHashAlloc(16));
    SzHash* raw = drop.release();
    bool ok = keep != nullptr && raw != nullptr;
    for (const auto& service : kExtraPortServices) {
        for (const char* key : {service.enableKey, service.portKey}) {
            ok = ok && QLIBCSzHashSetValue(&raw, key, "") >= 0;
        }
    }
    drop.reset(raw);
    if (!ok || QLIBCFileSetKeys(kInfo, keep.get(), drop.get(), nullptr) < 0) {
        QLOG(LOG_ERR, "Failed to remove the extra port keys from %s [0x%04X %s:%d]", kInfo, QLIBC_ERRSTATE_ARGS);
    }
    // A key written twice keeps its later lines through the rewrite above.
    for (const auto& service : kExtraPortServices) {
        for (const char* key : {service.enableKey, service.portKey}) {
            if (QLIBCFileRemoveKey(kInfo, key) < 0) {
                QLOG(LOG_ERR, "Failed to remove [%s] from %s [0x%04X %s:%d]", key, kInfo, QLIBC_ERRSTATE_ARGS);
            }
        }
    }
    QLIBCFileUnlock(QLIBC_LOCK_QORVINFO);
}

// The surveillance rules follow the service's switch: renamed to the new
// section when it is on, removed when it is off.
void UpdateSurveillanceRules(const ExtraPortService& service, bool enabled) {
    const char* section = service.record + 1;  // "[name]..." without its bracket
    const std::string name(section, strchr(section, ']'));
    if (enabled) {
        if (!RenameFirewallSection(service.oldSection, name.c_str())) {
            QLOG(LOG_ERR, "Fail to replace %s", service.oldSection);
        }
    } else if (FirewallServiceRemove(service.oldSection) < 0) {
        QLOG(LOG_ERR, "Remove service record in firewall rule fail![0x%04X %s:%d]", QLIBC_ERRSTATE_ARGS);
    }
}

}  // namespace

// The order of the commits: the records are installed first, then the rules
// follow the switches, and the keys the records were made from go last. A run
// cut short anywhere finds the keys and does it all again; a run that fails
// to install keeps the keys for the next one.
int UpdateExtraPortServiceConf() {
    if (!RenameFirewallSection("kelvado_extra", "QORV.QAP.App.Kelvado3.Instance_http")) {
        QLOG(LOG_ERR, "Fail to replace kelvado_extra");
    }
    if (!RenameFirewallSection("kelvado_https_extra", "QORV.QAP.App.Kelvado3.Instance_https")) {
        QLOG(LOG_ERR, "Fail to replace kelvado_https_extra");
    }
    // A run that finds none of the keys comes after one that installed the
    // records and removed them: it leaves those records in place.
    bool anyKey = false;
    for (const auto& service : kExtraPortServices) {
        for (const char* key : {service.enableKey, service.portKey}) {
            anyKey = anyKey || QLIBCFileGetKeyValue(kInfo, key, nullptr, 0, 0) > 0;
        }
    }
    QLIBCFilePtr records(CreateRecordsFile());
    if (!records) {
        QLOG(LOG_ERR, "Failed to open %s (%s)", kServiceRecords, strerror(errno));
        return -1;
    }
    bool enabled[std::size(kExtraPortServices)] = {};
    for (size_t i = 0; i < std::size(kExtraPortServices); ++i) {
        const auto& service = kExtraPortServices[i];
        enabled[i] = QLIBCFileCheckKeyValue(kInfo, service.enableKey, "yes", 1) == 1;
        if (!enabled[i]) continue;
        char port[16] = "";
        if (QLIBCFileGetKeyValue(kInfo, service.portKey, port, sizeof port, 0) <= 0) {
            snprintf(port, sizeof port, "%s", service.defaultPort);
        }
        std::string record = service.record;
        record.replace(record.find("%s"), 2, port);
        fwrite(record.data(), 1, record.size(), records.get());
    }
    const bool written = ferror(records.get()) == 0 && fflush(records.get()) == 0 && fsync(fileno(records.get())) == 0;
    const bool closed = fclose(records.release()) == 0;
    if (!written || !closed) {
        QLOG(LOG_ERR, "Failed to write %s (%s)", kServiceRecords, strerror(errno));
        return -1;
    }
    if (ServiceConfInstall(kServiceRecords, anyKey ? 1 : 0) < 0) {
        QLOG(LOG_ERR, "install configue file fail! (%s)\n", "qorv_apachesys.sc");
        return -1;
    }
    for (size_t i = 0; i < std::size(kExtraPortServices); ++i) {
        if (kExtraPortServices[i].oldSection != nullptr) UpdateSurveillanceRules(kExtraPortServices[i], enabled[i]);
    }
    if (anyKey) RemoveServiceKeys();
    return 0;
}

namespace {

constexpr const char* kInterCert = "/usr/qorv/apache/conf/server-ca.crt";
// The copy and every folder that "mkdir -p" may have made on its way.
constexpr const char* kInterCertCopyPath[] = {"/usr/qorv/etc/ssl/ssl.intercrt/server-ca.crt",
                                              "/usr/qorv/etc/ssl/ssl.intercrt", "/usr/qorv/etc/ssl", "/usr/qorv/etc"};

}  // namespace

int UpdateSSLInterCert() {
    if (QLIBCFileExist(kInterCert) == 0) return 0;
    const std::string commands[] = {
        "/bin/mkdir -p /usr/qorv/etc/ssl/ssl.intercrt",
        "/bin/cp /usr/qorv/apache/conf/server-ca.crt '/usr/qorv/etc/ssl/ssl.intercrt/server-ca.crt'",
    };
    for (const auto& command : commands) {
        if (UPDTShellStatus(command) != 0) {
            QLOG(LOG_ERR, "%s failed.(errno:%d/%m)", command.c_str(), errno);
            return -1;
        }
    }
    // The original goes only once its copy is on the disk.
    for (const char* path : kInterCertCopyPath) {
        if (QLIBCFileSync(path) != 0) {
            QLOG(LOG_ERR, "Failed to sync %s, errno=%m; %s stays", path, kInterCert);
            return -1;
        }
    }
    UPDTShellStatus("/bin/rm /usr/qorv/apache/conf/server-ca.crt");
    return 0;
}

int UpdateApacheAltPortConf() {
    constexpr const char* kAvailable = "/usr/qorv/etc/sites-available";
    constexpr const char* kEnabled = "/usr/qorv/etc/sites-enabled";
    struct stat st {};
    if (stat(kAvailable, &st) != 0 && stat(kEnabled, &st) != 0) return 0;
    // sed reads the whole file, takes out the "RewriteOptions Inherit" lines
    // that already follow a "RewriteEngine on", and puts one after each: a
    // file edited before comes out as it was.
    constexpr const char* kScript =
        ":a\n$!{N\nba\n}\n"
        "s/RewriteEngine on\\nRewriteOptions Inherit/RewriteEngine on/g\n"
        "s/RewriteEngine on/RewriteEngine on\\nRewriteOptions Inherit/g";
    if (SedEveryFile({kAvailable, kEnabled}, "*.alt_port*", kScript) != 0) {
        QLOG(LOG_ERR, "Fail to UpdateApacheAltPortConf");
    }
    return 0;
}
