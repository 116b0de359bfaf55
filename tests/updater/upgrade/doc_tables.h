// The appliance's two upgrade tables as its documentation lists them, typed
// out apart from the product's tables so that tests can hold one against the
// other: a row out of order, a wrong build or event shows as a difference.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace upgrade_test {

// One documented row: its position, build, boot event, step name and family. Tests hold each row
// against the product's table field by field.
struct DocRow {
    int row;  // 1-based, within its table
    // 0 where the documentation gives no build: step rows 25–28 and every migration check.
    uint32_t build;
    // In the step table, rows 29 and 35 are before_network_start and row 51 is before_raduz_start;
    // all others are before_service_start.
    const char* event;
    const char* step;
    // Groups steps by area, such as network, php or backup; the migration checks all use
    // "migration".
    const char* family;
};

// Rows keep documentation order, not build order: build 807 sits at row 16, after 1593. Builds
// repeat at rows 11–12 (1806), 30–31 (770), 37–38 (886), 69–70 (2205) and 75–76 (2615), and 1565
// appears at rows 10 and 47, so only position orders the rows.
inline const std::vector<DocRow>& DocStepTable() {
    // The function-local static is built once on first use, with thread-safe initialization, and
    // the returned reference stays valid for the rest of the program. Row numbers run 1 to 76,
    // each equal to its index plus one.
    static const std::vector<DocRow> rows = {
        {1, 659, "before_service_start", "UpdateFTPPassivePortRange", "network"},
        {2, 552, "before_service_start", "UpdateRsyncdSecrets", "backup"},
        {3, 555, "before_service_start", "UpdateSmmspGroup", "accounts"},
        {4, 681, "before_service_start", "UpdateLocalbkp", "backup"},
        {5, 1320, "before_service_start", "UpgradePHPUserSetting", "php"},
        {6, 1403, "before_service_start", "UpdatePHPUserSettingDisplayErrors", "php"},
        {7, 1521, "before_service_start", "UpdateAddNewPathToOpenBaseDir", "php"},
        {8, 1537, "before_service_start", "UpdateHttpsSetting", "php"},
        {9, 1540, "before_service_start", "UpdateForceEnablePdoPgsql", "php"},
        {10, 1565, "before_service_start", "UpdatePHPUserSettingSafeModeExecDir", "php"},
        {11, 1806, "before_service_start", "UpdateAddEtcDefToOpenBaseDir", "php"},
        {12, 1806, "before_service_start", "UpdateForceEnableMbstring", "php"},
        {13, 1568, "before_service_start", "UpdateNTPServer", "system_settings"},
        {14, 1587, "before_service_start", "UpdateDelS2SEntryFromCrontab", "system_settings"},
        {15, 1593, "before_service_start", "UpdateUsrQorvEtcPreference", "php"},
        {16, 807, "before_service_start", "UpgradeCodePage", "system_settings"},
        {17, 1598, "before_service_start", "UpgradeNetBackupDataFormat", "backup"},
        {18, 1507, "before_service_start", "UpdateDefaultFanSpeedType", "system_settings"},
        {19, 1523, "before_service_start", "UpdateGenerateNewThumbnails", "storage"},
        {20, 702, "before_service_start", "UpdatePhotoEadirPrivilege", "storage"},
        {21, 1499, "before_service_start", "UpdateDropMediaDB", "storage"},
        {22, 882, "before_service_start", "UpdateBackupPgSqlDB", "storage"},
        {23, 1518, "before_service_start", "UpdateAddAdminGroup", "accounts"},
        {24, 1525, "before_service_start", "UpdateFirewallConf", "network"},
        {25, 0, "before_service_start", "UpdateUnlinkManUtil", "system_settings"},
        {26, 0, "before_service_start", "UpdateUnlinkOldPHPConf", "php"},
        {27, 0, "before_service_start", "UpdateCrondConf", "system_settings"},
        {28, 0, "before_service_start", "UpdateZoneInfo", "system_settings"},
        {29, 547, "before_network_start", "UpdateMTUKey", "network"},
        {30, 770, "before_service_start", "UpdatePasswdUserHomePathSet", "accounts"},
        {31, 770, "before_service_start", "UpdateUserConfInit", "accounts"},
        {32, 1527, "before_service_start", "UpdateQorvUserAppPrivilegeInit", "accounts"},
        {33, 2004, "before_service_start", "RemoveKelvadoPriv", "accounts"},
        {34, 775, "before_service_start", "UpdateCreateTresmoUsers", "accounts"},
        {35, 865, "before_network_start", "UpgradeBondMTUKey", "network"},
        {36, 867, "before_service_start", "UpdateConvertFTPWriteOnly", "network"},
        {37, 886, "before_service_start", "UpdateRemoveALB", "network"},
        {38, 886, "before_service_start", "UpdateConvertFTPBlockIP", "network"},
        {39, 887, "before_service_start", "UpdateSqueezeCenter", "storage"},
        {40, 902, "before_service_start", "UpdateRemoveMailTestKey", "system_settings"},
        {41, 1073, "before_service_start", "UpdateRemoveShadowWorldRead", "accounts"},
        {42, 1074, "before_service_start", "UpdateAddRunTelnetInQorvinfo", "network"},
        {43, 1100, "before_service_start", "UpdateAddRsyncCharSetInfo", "backup"},
        {44, 1213, "before_service_start", "UpdateIPsdenyforIPv6", "network"},
        {45, 1312, "before_service_start", "UpgradeEA", "storage"},
        {46, 1237, "before_service_start", "UpdateNetBkp", "backup"},
        {47, 1565, "before_service_start", "UpdateNetbkpConfigServerName", "backup"},
        {48, 1233, "before_service_start", "UpdateMovePgSQL", "storage"},
        {49, 1239, "before_service_start", "UpdateSNMPConfigforIPv6", "network"},
        {50, 1244, "before_service_start", "UpdateMigrateISCSIConf", "storage"},
        {51, 1311, "before_raduz_start", "UpdateSchedPowerConfig", "system_settings"},
        {52, 1835, "before_service_start", "UpdateForceEnableCurl", "php"},
        {53, 1891, "before_service_start", "UpdateFirewallPPPoEConf", "network"},
        {54, 1869, "before_service_start", "UpdateRenewUidGid", "accounts"},
        {55, 1911, "before_service_start", "UpdateTimezoneEkaterinburg", "system_settings"},
        {56, 1918, "before_service_start", "UpdateFileSecKeys", "backup"},
        {57, 2123, "before_service_start", "UpdateExtraPortServiceConf", "php"},
        {58, 2134, "before_service_start", "UpdateDisableZendGuardLoader", "php"},
        {59, 2140, "before_service_start", "UpdateAddAdminUsersEntry", "accounts"},
        {60, 2150, "before_service_start", "UpdateDisableIntl", "php"},
        {61, 2156, "before_service_start", "UpdateAutoUpdateSchedule", "system_settings"},
        {62, 2157, "before_service_start", "UpdateUPnPRouterType", "network"},
        {63, 2170, "before_service_start", "UpdateSSLInterCert", "php"},
        {64, 2173, "before_service_start", "UpdateBkpSharesToFolders", "backup"},
        {65, 2177, "before_service_start", "UpdateApacheAltPortConf", "php"},
        {66, 2178, "before_service_start", "UpdateEncryptEventPass", "backup"},
        {67, 2198, "before_service_start", "UpdateSmbPasswdRemoveSystemUsers", "accounts"},
        {68, 2201, "before_service_start", "UpdateRemovePackageRcScripts", "system_settings"},
        {69, 2205, "before_service_start", "UpdateEventPassSecKey", "backup"},
        {70, 2205, "before_service_start", "UpdateSmsPassSecKey", "backup"},
        {71, 2520, "before_service_start", "UpdateNtpToNtpd", "system_settings"},
        {72, 2532, "before_service_start", "UpdateSNMPLocalCommunity", "network"},
        {73, 2534, "before_service_start", "UpdateRecycleBinConf", "system_settings"},
        {74, 2558, "before_service_start", "UpdateBackupMailConf", "storage"},
        {75, 2615, "before_service_start", "UpdateNtpClientServerKeys", "system_settings"},
        {76, 2615, "before_service_start", "UpdateDomainDNS", "network"},
    };
    return rows;
}

// Five migration checks, numbered 1 to 5 in the same way. Rows 1 and 4 run at
// before_space_assemble, an event the step table never uses.
inline const std::vector<DocRow>& DocMigrationChecks() {
    static const std::vector<DocRow> rows = {
        {1, 0, "before_space_assemble", "MigrateSetConfigureToNo", "migration"},
        {2, 0, "before_service_start", "MigrateCheckQorvLog", "migration"},
        {3, 0, "before_network_start", "MigrateCheckInfoMaxLanPort", "migration"},
        {4, 0, "before_space_assemble", "MigrateCheckDomainConf", "migration"},
        {5, 0, "before_network_start", "MigrateCheckWirelessConf", "migration"},
    };
    return rows;
}

}  // namespace upgrade_test
