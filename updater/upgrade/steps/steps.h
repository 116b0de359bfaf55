// The configuration upgrade steps, one source file per family. Each step takes
// no arguments and returns a negative value on failure, 0 or more on success;
// the engine's tables (updater/upgrade/tables.cpp) decide when each one runs.
#pragma once

// PHP and web server settings: steps/php.cpp
int UpgradePHPUserSetting();
int UpdatePHPUserSettingDisplayErrors();
int UpdateAddNewPathToOpenBaseDir();
int UpdateHttpsSetting();
int UpdateForceEnablePdoPgsql();
int UpdatePHPUserSettingSafeModeExecDir();
int UpdateAddEtcDefToOpenBaseDir();
int UpdateForceEnableMbstring();
int UpdateUsrQorvEtcPreference();
int UpdateUnlinkOldPHPConf();
int UpdateForceEnableCurl();
int UpdateExtraPortServiceConf();
int UpdateDisableZendGuardLoader();
int UpdateDisableIntl();
int UpdateSSLInterCert();
int UpdateApacheAltPortConf();

// accounts, groups and privileges: steps/accounts.cpp
int UpdateSmmspGroup();
int UpdateAddAdminGroup();
int UpdatePasswdUserHomePathSet();
int UpdateUserConfInit();
int UpdateQorvUserAppPrivilegeInit();
int RemoveKelvadoPriv();
int UpdateCreateTresmoUsers();
int UpdateRemoveShadowWorldRead();
int UpdateRenewUidGid();
int UpdateAddAdminUsersEntry();
int UpdateSmbPasswdRemoveSystemUsers();

// network and remote access: steps/network.cpp
int UpdateFTPPassivePortRange();
int UpdateFirewallConf();
int UpdateMTUKey();
int UpgradeBondMTUKey();
int UpdateConvertFTPWriteOnly();
int UpdateRemoveALB();
int UpdateConvertFTPBlockIP();
int UpdateAddRunTelnetInQorvinfo();
int UpdateIPsdenyforIPv6();
int UpdateSNMPConfigforIPv6();
int UpdateFirewallPPPoEConf();
int UpdateUPnPRouterType();
int UpdateSNMPLocalCommunity();
int UpdateDomainDNS();

// time, schedules and system settings: steps/system_settings.cpp
int UpdateNTPServer();
int UpdateDelS2SEntryFromCrontab();
int UpgradeCodePage();
int UpdateDefaultFanSpeedType();
int UpdateUnlinkManUtil();
int UpdateCrondConf();
int UpdateZoneInfo();
int UpdateRemoveMailTestKey();
int UpdateSchedPowerConfig();
int UpdateTimezoneEkaterinburg();
int UpdateAutoUpdateSchedule();
int UpdateRemovePackageRcScripts();
int UpdateNtpToNtpd();
int UpdateRecycleBinConf();
int UpdateNtpClientServerKeys();

// backup configuration and stored pass codes: steps/backup.cpp
int UpdateRsyncdSecrets();
int UpdateLocalbkp();
int UpgradeNetBackupDataFormat();
int UpdateAddRsyncCharSetInfo();
int UpdateNetBkp();
int UpdateNetbkpConfigServerName();
int UpdateFileSecKeys();
int UpdateBkpSharesToFolders();
int UpdateEncryptEventPass();
int UpdateEventPassSecKey();
int UpdateSmsPassSecKey();

// database, media, packages and storage: steps/storage.cpp
int UpdateGenerateNewThumbnails();
int UpdatePhotoEadirPrivilege();
int UpdateDropMediaDB();
int UpdateBackupPgSqlDB();
int UpdateSqueezeCenter();
int UpgradeEA();
int UpdateMovePgSQL();
int UpdateMigrateISCSIConf();
int UpdateBackupMailConf();

// system migration checks (every boot): steps/migration.cpp
int MigrateSetConfigureToNo();
int MigrateCheckQorvLog();
int MigrateCheckInfoMaxLanPort();
int MigrateCheckDomainConf();
int MigrateCheckWirelessConf();
