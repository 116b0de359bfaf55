// What the upgrade steps share.
#include "updater/upgrade/steps/step_common.h"

#include "core/log.h"

int UPDTStepUnavailable(const char* name) {
    QLOG(LOG_ERR, "%s is not available in this build of updater", name);
    return -1;
}
