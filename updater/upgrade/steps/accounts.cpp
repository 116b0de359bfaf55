// Account, group and privilege upgrade steps.
// Not built yet: each step reports so and fails.
#include "updater/upgrade/steps/step_common.h"
#include "updater/upgrade/steps/steps.h"

int UpdateSmmspGroup() { return UPDTStepUnavailable(__func__); }
int UpdateAddAdminGroup() { return UPDTStepUnavailable(__func__); }
int UpdatePasswdUserHomePathSet() { return UPDTStepUnavailable(__func__); }
int UpdateUserConfInit() { return UPDTStepUnavailable(__func__); }
int UpdateQorvUserAppPrivilegeInit() { return UPDTStepUnavailable(__func__); }
int RemoveKelvadoPriv() { return UPDTStepUnavailable(__func__); }
int UpdateCreateTresmoUsers() { return UPDTStepUnavailable(__func__); }
int UpdateRemoveShadowWorldRead() { return UPDTStepUnavailable(__func__); }
int UpdateRenewUidGid() { return UPDTStepUnavailable(__func__); }
int UpdateAddAdminUsersEntry() { return UPDTStepUnavailable(__func__); }
int UpdateSmbPasswdRemoveSystemUsers() { return UPDTStepUnavailable(__func__); }
