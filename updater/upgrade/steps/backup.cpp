// Backup configuration and stored pass code upgrade steps.
// Not built yet: each step reports so and fails.
#include "updater/upgrade/steps/step_common.h"
#include "updater/upgrade/steps/steps.h"

int UpdateRsyncdSecrets() { return UPDTStepUnavailable(__func__); }
int UpdateLocalbkp() { return UPDTStepUnavailable(__func__); }
int UpgradeNetBackupDataFormat() { return UPDTStepUnavailable(__func__); }
int UpdateAddRsyncCharSetInfo() { return UPDTStepUnavailable(__func__); }
int UpdateNetBkp() { return UPDTStepUnavailable(__func__); }
int UpdateNetbkpConfigServerName() { return UPDTStepUnavailable(__func__); }
int UpdateFileSecKeys() { return UPDTStepUnavailable(__func__); }
int UpdateBkpSharesToFolders() { return UPDTStepUnavailable(__func__); }
int UpdateEncryptEventPass() { return UPDTStepUnavailable(__func__); }
int UpdateEventPassSecKey() { return UPDTStepUnavailable(__func__); }
int UpdateSmsPassSecKey() { return UPDTStepUnavailable(__func__); }
