// Shared by the tests of the reference appliance of build 500: what each row
// of the two tables logs when it has done its work there, in table order,
// and the masking of what differs from run to run.
#pragma once

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>

#include <algorithm>
#include <cstdint>
#include <cctype>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

#include "sdk/appliance/pass_crypt.h"
#include "tests/bench/bench.h"
#include "tests/bench/tree_snapshot.h"
#include "updater/upgrade/tables.h"

namespace old_appliance_test {

// The backup steps are not in this build yet: each of their rows logs
// "<step> is not available in this build of updater" and fails, so the run
// exits 255. Once the backup family is merged, set this to true: every row
// then succeeds and the run exits 0 (and the snapshot is written anew).
inline constexpr bool kBackupStepsBuilt = true;

struct RowLine {
    const char* step;
    const char* line;  // a message the row logs on the old appliance
};

// One entry a row, step table then migration check table, in their order.
inline constexpr RowLine kRowLines[] = {
    {"UpdateFTPPassivePortRange", "UpdateFTPPassivePortRange, err=0"},
    {"UpdateRsyncdSecrets", "UpdateRsyncdSecrets, err=0"},
    {"UpdateSmmspGroup", "UpdateSmmspGroup, err=0"},
    {"UpdateLocalbkp", "UpdateLocalbkp, err=0"},
    {"UpgradePHPUserSetting", "UpgradePHPUserSetting, err: 0"},
    {"UpdatePHPUserSettingDisplayErrors", "UpdatePHPUserSettingDisplayErrors, err: 0"},
    {"UpdateAddNewPathToOpenBaseDir", "update config for version: 1521"},
    {"UpdateHttpsSetting", "update config for version: 1537"},
    {"UpdateForceEnablePdoPgsql", "update config for version: 1540"},
    {"UpdatePHPUserSettingSafeModeExecDir", "update config for version: 1565"},
    {"UpdateAddEtcDefToOpenBaseDir", "UpdateAddEtcDefToOpenBaseDir, err=0"},
    {"UpdateForceEnableMbstring", "UpdateForceEnableMbstring, err=0"},
    {"UpdateNTPServer", "UpdateNTPServer, err: 0"},
    {"UpdateDelS2SEntryFromCrontab", "UpdateDelS2SEntryFromCrontab, err: 0"},
    {"UpdateUsrQorvEtcPreference", "UpdateUsrQorvEtcPreference, err: -1"},
    {"UpgradeCodePage", " UpgradeCodePage"},
    {"UpgradeNetBackupDataFormat", " UpgradeNetBackupDataFormat"},
    {"UpdateDefaultFanSpeedType", "UpdateDefaultFanSpeedType, err: 0"},
    {"UpdateGenerateNewThumbnails", "UpdateGenerateNewThumbnails, err: 0"},
    {"UpdatePhotoEadirPrivilege", " UpdatePhotoEadirPrivilege"},
    {"UpdateDropMediaDB", "UpdateDropMediaDB, err: 0"},
    {"UpdateBackupPgSqlDB", "UpdateBackupPgSqlDB, err: 0"},
    {"UpdateAddAdminGroup", "UpdateAddAdminGroup, err: 0"},
    {"UpdateFirewallConf", "update config for version: 1525"},
    {"UpdateUnlinkManUtil", "UpdateUnlinkManUtil, err: 0"},
    {"UpdateUnlinkOldPHPConf", "UpdateUnlinkOldPHPConf, err: 0"},
    {"UpdateCrondConf", " UpdateCrondConf"},
    {"UpdateZoneInfo", "update zoneinfo: Taipei"},
    {"UpdateMTUKey", "UpdateMTUKey, err=0"},
    {"UpdatePasswdUserHomePathSet", "UpdatePasswdUserHomePathSet, err: 0"},
    {"UpdateUserConfInit", "UpdateUserConfInit, err: 0"},
    {"UpdateQorvUserAppPrivilegeInit", "UpdateQorvUserAppPrivilegeInit, ret: 0"},
    {"RemoveKelvadoPriv", "RemoveKelvadoPriv, ret: 0"},
    {"UpdateCreateTresmoUsers", "UpdateCreateTresmoUsers, err: 0"},
    {"UpgradeBondMTUKey", "UpgradeBondMTUKey, err=0"},
    {"UpdateConvertFTPWriteOnly", "UpdateConvertFTPWriteOnly, err: 0"},
    {"UpdateRemoveALB", "UpdateRemoveALB, err: 0"},
    {"UpdateConvertFTPBlockIP", "UpdateConvertFTPBlockIP, err: 0"},
    {"UpdateSqueezeCenter", "UpdateSqueezeCenter, err: 0"},
    {"UpdateRemoveMailTestKey", " UpdateRemoveMailTestKey"},
    {"UpdateRemoveShadowWorldRead", " UpdateRemoveShadowWorldRead"},
    {"UpdateAddRunTelnetInQorvinfo", "UpdateAddRunTelnetInQorvinfo, err: 0"},
    {"UpdateAddRsyncCharSetInfo", " UpdateAddRsyncCharSetInfo"},
    {"UpdateIPsdenyforIPv6", "UpdateIPsdenyforIPv6, err = 0"},
    {"UpgradeEA", "UpgradeEA, err = 0"},
    {"UpdateNetBkp", " UpdateNetBkp"},
    {"UpdateNetbkpConfigServerName", "UpdateNetbkpConfigServerName, retVal: 0"},
    {"UpdateMovePgSQL", "UpdateMovePgSQL, err=0"},
    {"UpdateSNMPConfigforIPv6", "UpdateSNMPConfigforIPv6, err=0"},
    {"UpdateMigrateISCSIConf", "UpdateMigrateISCSIConf, err=0"},
    {"UpdateSchedPowerConfig", "UpdateSchedPowerConfig, err=0"},
    {"UpdateForceEnableCurl", "UpdateForceEnableCurl, err=0"},
    {"UpdateFirewallPPPoEConf", "update config for version: 1891"},
    {"UpdateRenewUidGid", "update config for version: 1869"},
    {"UpdateTimezoneEkaterinburg", "update config for version: 1911"},
    {"UpdateFileSecKeys", "update config for version: 1918"},
    {"UpdateExtraPortServiceConf", "update config for version: 2123"},
    {"UpdateDisableZendGuardLoader", "Disable php extension [ZendGuardLoader.so]"},
    {"UpdateAddAdminUsersEntry", "update config for version: 2140"},
    {"UpdateDisableIntl", "Disable php extension [intl.so]"},
    {"UpdateAutoUpdateSchedule", "update config for version: 2156"},
    {"UpdateUPnPRouterType", "update config for version: 2157"},
    {"UpdateSSLInterCert", "update config for version: 2170"},
    {"UpdateBkpSharesToFolders", "update config for version: 2173"},
    {"UpdateApacheAltPortConf", "update config for version: 2177"},
    {"UpdateEncryptEventPass", "update config for version: 2178"},
    {"UpdateSmbPasswdRemoveSystemUsers", "update config for version: 2198"},
    {"UpdateRemovePackageRcScripts", "update config for version: 2201"},
    {"UpdateEventPassSecKey", "update config for version: 2205"},
    {"UpdateSmsPassSecKey", "update config for version: 2205"},
    {"UpdateNtpToNtpd", "updater: UpdateNtpToNtpd, err=0"},
    {"UpdateSNMPLocalCommunity", "update config for version: 2532"},
    {"UpdateRecycleBinConf", "update config for version: 2534"},
    {"UpdateBackupMailConf", "update config for version: 2558"},
    {"UpdateNtpClientServerKeys", "update config for version: 2615"},
    {"UpdateDomainDNS", "update config for version: 2615"},
    {"MigrateSetConfigureToNo", "[MigrateSetConfigureToNo] Success to set 'configured' of /etc/qorvinfo.conf to no"},
    {"MigrateCheckQorvLog", "[MigrateCheckQorvLog] Endian and Alignment of platforms are the same !! Preserve old syslog file."},
    {"MigrateCheckInfoMaxLanPort", "[MigrateCheckInfoMaxLanPort] Success !"},
    {"MigrateCheckDomainConf", "[MigrateCheckDomainConf] Skip removing domain config (is_support: 1, is_enabled: 0)"},
    {"MigrateCheckWirelessConf", nullptr},
};
static_assert(std::size(kRowLines) == UPGRADE_STEP_ROWS + UPGRADE_MIGRATION_CHECK_ROWS);

// Puts this test process, and the fake appliances it makes from now on, on a
// tmpfs mounted over /tmp in a mount namespace of its own. For the kill
// tests: they stop the process, not the power, so syncs need not reach a
// disk, and walks over every row or rename stay quick. True when done.
inline bool OnMemoryFileSystem() {
    static const bool done = unshare(CLONE_NEWNS) == 0 &&
                             mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                             mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") == 0;
    return done;
}

// The row of index i (0-based) of the two tables in the order they run.
inline const UpgradeStep& Row(size_t i) {
    return i < UPGRADE_STEP_ROWS ? g_upgradeStepTable[i] : g_migrationCheckTable[i - UPGRADE_STEP_ROWS];
}

inline bool RowFails(size_t i) { return !kBackupStepsBuilt && std::string_view(Row(i).family) == "backup"; }

inline int ExpectedExitStatus() { return kBackupStepsBuilt ? 0 : 255; }

// Messages that show a row failed: the engine's own, and every step's
// summary with a negative result that is not one of the table's lines.
inline bool IsFailureLine(const std::string& text) {
    return text.find("failed to update config for version") != std::string::npos ||
           text.find("is not available in this build") != std::string::npos;
}

// Checks, in table order, that every row ran and logged its line, and that
// only the rows expected to fail failed.
inline void ExpectEveryRowInOrder(const bench::Outcome& o) {
    size_t at = 0;
    const auto find = [&](const std::string& needle) {
        for (size_t i = at; i < o.logs.size(); ++i) {
            if (o.logs[i].text.find(needle) != std::string::npos) {
                at = i;
                return true;
            }
        }
        return false;
    };
    for (size_t i = 0; i < std::size(kRowLines); ++i) {
        const UpgradeStep& row = Row(i);
        ASSERT_STREQ(row.name, kRowLines[i].step) << "row " << i + 1;
        if (row.build != 0) {
            EXPECT_TRUE(find("update config for version: " + std::to_string(row.build)))
                << "row " << i + 1 << " " << row.name << " did not start\n" << o.LogText();
        }
        const std::string line = RowFails(i) ? std::string(row.name) + " is not available in this build of updater"
                                              : (kRowLines[i].line != nullptr ? kRowLines[i].line : "");
        if (!line.empty()) {
            EXPECT_TRUE(find(line)) << "row " << i + 1 << " " << row.name << ": " << line << "\n" << o.LogText();
        }
    }
    size_t failures = 0;
    for (const auto& l : o.logs) failures += IsFailureLine(l.text) ? 1 : 0;
    size_t expected = 0;
    for (size_t i = 0; i < std::size(kRowLines); ++i) expected += RowFails(i) ? 1 : 0;
    EXPECT_EQ(failures, expected) << o.LogText();
}

// A value of the new pass-code scheme holds a random nonce: "{q2}" and its
// Base64 body become "{q2}<sealed>".
inline std::string MaskedSealed(std::string text) {
    const std::string mark = QLIBC_CRYPT_MARK;
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
        size_t end = at + mark.size();
        while (end < text.size() && (isalnum(static_cast<unsigned char>(text[end])) || text[end] == '+' ||
                                     text[end] == '/' || text[end] == '='))
            ++end;
        text.replace(at + mark.size(), end - at - mark.size(), "<sealed>");
    }
    return text;
}

// The text with what differs from run to run masked: the automatic update
// check's crontab line is placed at a random time of the week; values of the
// new pass-code scheme.
inline std::string Masked(const std::string& raw) {
    const std::string text = MaskedSealed(raw);
    static const std::string kJob = "\troot\t/usr/bin/php -n -d safe_mode_exec_dir='' /usr/qorv/bin/autoupdate.php";
    std::string out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string_view line = std::string_view(text).substr(start, end - start);
        const size_t job = line.find(kJob);
        // Minute, hour, "*", "*" and the days come before the job.
        if (job != std::string_view::npos && std::count(line.begin(), line.begin() + static_cast<long>(job), '\t') == 4) {
            out += "MM\tHH\t*\t*\tDAYS";
            out += line.substr(job);
        } else {
            out += line;
        }
        start = end;
    }
    return out;
}

// The automatic-block list holds the time each address was blocked: the
// values of records blocked now (after 2017) are masked as 0xFFFFFFFF.
inline std::string MaskedBlockList(std::string bytes) {
    const size_t record = bytes.size() % 44 == 0 ? 44 : bytes.size() % 8 == 0 ? 8 : 0;
    for (size_t at = 0; record != 0 && at + record <= bytes.size(); at += record) {
        uint32_t value = 0;
        memcpy(&value, bytes.data() + at, 4);
        if (value > 1500000000u) memset(bytes.data() + at, 0xFF, 4);
    }
    return bytes;
}

// The tree with Masked contents, without the run's own progress and log
// files and the lock files, which are no configuration.
inline bench::TreeSnapshot ConfigSnapshot(const bench::FakeAppliance& a) {
    bench::TreeSnapshot tree = bench::Snapshot(a);
    for (auto& [path, node] : tree) {
        if (path == QLIBC_CRYPT_KEY_FILE) {
            node.content = "<the appliance's random pass-code key>";
        } else {
            node.content = path == "/etc/qorvIPs.deny" ? MaskedBlockList(node.content) : Masked(node.content);
        }
    }
    for (auto it = tree.begin(); it != tree.end();) {
        const bool own = it->first == "/tmp/update.progress" || it->first == "/var/log/qorvupdate.log" ||
                         it->first.starts_with("/tmp/lock");
        it = own ? tree.erase(it) : std::next(it);
    }
    return tree;
}

}  // namespace old_appliance_test
