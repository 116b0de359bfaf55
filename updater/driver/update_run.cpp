// The update run: from the update directory to the staged system archive.
#include "updater/driver/updater.h"

int UpdateRun() {
    // The run's phases arrive with the installer and staging code.
    return UPDTModeUnavailable("the update run");
}
