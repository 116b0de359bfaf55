// System migration checks: run every time their event comes.
// Not built yet: each step reports so and fails.
#include "updater/upgrade/steps/step_common.h"
#include "updater/upgrade/steps/steps.h"

int MigrateSetConfigureToNo() { return UPDTStepUnavailable(__func__); }
int MigrateCheckQorvLog() { return UPDTStepUnavailable(__func__); }
int MigrateCheckInfoMaxLanPort() { return UPDTStepUnavailable(__func__); }
int MigrateCheckDomainConf() { return UPDTStepUnavailable(__func__); }
int MigrateCheckWirelessConf() { return UPDTStepUnavailable(__func__); }
