// Time, schedule and system setting upgrade steps.
// Not built yet: each step reports so and fails.
#include "updater/upgrade/steps/step_common.h"
#include "updater/upgrade/steps/steps.h"

int UpdateNTPServer() { return UPDTStepUnavailable(__func__); }
int UpdateDelS2SEntryFromCrontab() { return UPDTStepUnavailable(__func__); }
int UpgradeCodePage() { return UPDTStepUnavailable(__func__); }
int UpdateDefaultFanSpeedType() { return UPDTStepUnavailable(__func__); }
int UpdateUnlinkManUtil() { return UPDTStepUnavailable(__func__); }
int UpdateCrondConf() { return UPDTStepUnavailable(__func__); }
int UpdateZoneInfo() { return UPDTStepUnavailable(__func__); }
int UpdateRemoveMailTestKey() { return UPDTStepUnavailable(__func__); }
int UpdateSchedPowerConfig() { return UPDTStepUnavailable(__func__); }
int UpdateTimezoneEkaterinburg() { return UPDTStepUnavailable(__func__); }
int UpdateAutoUpdateSchedule() { return UPDTStepUnavailable(__func__); }
int UpdateRemovePackageRcScripts() { return UPDTStepUnavailable(__func__); }
int UpdateNtpToNtpd() { return UPDTStepUnavailable(__func__); }
int UpdateRecycleBinConf() { return UPDTStepUnavailable(__func__); }
int UpdateNtpClientServerKeys() { return UPDTStepUnavailable(__func__); }
