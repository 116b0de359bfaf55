// The upgrade steps named by the rows of the engine's tables: no arguments,
// a negative result on failure. One source file per family under steps/.
#pragma once

// php.cpp: PHP settings, extensions, open_basedir, HTTPS and web server site files.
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

// accounts.cpp: Users, groups, home paths and application privileges.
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

// network.cpp: Interfaces and MTU, FTP, firewall, blocked addresses, SNMP, UPnP, DNS.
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

// system_settings.cpp: Time and NTP, zone files, crontab, power schedule, fan, code page, recycle bin.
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

// backup.cpp: Backup tasks, rsync settings and the stored pass codes and their keys.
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

// storage.cpp: Databases, media index and thumbnails, packages, iSCSI and extended attributes.
int UpdateGenerateNewThumbnails();
int UpdatePhotoEadirPrivilege();
int UpdateDropMediaDB();
int UpdateBackupPgSqlDB();
int UpdateSqueezeCenter();
int UpgradeEA();
int UpdateMovePgSQL();
int UpdateMigrateISCSIConf();
int UpdateBackupMailConf();

// migration.cpp: System migration checks, run every time their event comes.
int MigrateSetConfigureToNo();
int MigrateCheckQorvLog();
int MigrateCheckInfoMaxLanPort();
int MigrateCheckDomainConf();
int MigrateCheckWirelessConf();
