// Database, media, package and storage upgrade steps.
// Not built yet: each step reports so and fails.
#include "updater/upgrade/steps/step_common.h"
#include "updater/upgrade/steps/steps.h"

int UpdateGenerateNewThumbnails() { return UPDTStepUnavailable(__func__); }
int UpdatePhotoEadirPrivilege() { return UPDTStepUnavailable(__func__); }
int UpdateDropMediaDB() { return UPDTStepUnavailable(__func__); }
int UpdateBackupPgSqlDB() { return UPDTStepUnavailable(__func__); }
int UpdateSqueezeCenter() { return UPDTStepUnavailable(__func__); }
int UpgradeEA() { return UPDTStepUnavailable(__func__); }
int UpdateMovePgSQL() { return UPDTStepUnavailable(__func__); }
int UpdateMigrateISCSIConf() { return UPDTStepUnavailable(__func__); }
int UpdateBackupMailConf() { return UPDTStepUnavailable(__func__); }
