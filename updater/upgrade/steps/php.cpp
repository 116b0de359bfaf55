// PHP and web server upgrade steps: the per-user PHP settings, the extension
// list, open_basedir, HTTPS, certificates and the alternative-port site files.
// Not built yet: each step reports so and fails.
#include "updater/upgrade/steps/step_common.h"
#include "updater/upgrade/steps/steps.h"

int UpgradePHPUserSetting() { return UPDTStepUnavailable(__func__); }
int UpdatePHPUserSettingDisplayErrors() { return UPDTStepUnavailable(__func__); }
int UpdateAddNewPathToOpenBaseDir() { return UPDTStepUnavailable(__func__); }
int UpdateHttpsSetting() { return UPDTStepUnavailable(__func__); }
int UpdateForceEnablePdoPgsql() { return UPDTStepUnavailable(__func__); }
int UpdatePHPUserSettingSafeModeExecDir() { return UPDTStepUnavailable(__func__); }
int UpdateAddEtcDefToOpenBaseDir() { return UPDTStepUnavailable(__func__); }
int UpdateForceEnableMbstring() { return UPDTStepUnavailable(__func__); }
int UpdateUsrQorvEtcPreference() { return UPDTStepUnavailable(__func__); }
int UpdateUnlinkOldPHPConf() { return UPDTStepUnavailable(__func__); }
int UpdateForceEnableCurl() { return UPDTStepUnavailable(__func__); }
int UpdateExtraPortServiceConf() { return UPDTStepUnavailable(__func__); }
int UpdateDisableZendGuardLoader() { return UPDTStepUnavailable(__func__); }
int UpdateDisableIntl() { return UPDTStepUnavailable(__func__); }
int UpdateSSLInterCert() { return UPDTStepUnavailable(__func__); }
int UpdateApacheAltPortConf() { return UPDTStepUnavailable(__func__); }
