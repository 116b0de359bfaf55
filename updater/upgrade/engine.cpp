// The configuration upgrade engine: runs the upgrade steps of a boot-time
// event whose build is not below the build of the system before the update.
#include "updater/driver/updater.h"

int RunConfigUpgrade(const char* szVersionFile, const char* szEvent, bool blMigrationChecks) {
    (void)szVersionFile;
    (void)szEvent;
    (void)blMigrationChecks;
    // The step tables arrive with the upgrade engine.
    return UPDTModeUnavailable("the configuration upgrade");
}
