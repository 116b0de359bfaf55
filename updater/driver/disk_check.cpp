// The disk version check (-d): may the package in a directory be installed
// over the system found on the disk? Runs only in the network-install
// environment.
#include "core/log.h"
#include "updater/driver/updater.h"

int UPDTDiskVersionCheck() {
    if (!g_updtState.blNetworkInstall) {
        QLOG(LOG_ERR, "Bad parameters: is network install: %d", g_updtState.blNetworkInstall ? 1 : 0);
        return -1;
    }
    // Mounting the root partition and comparing the version records arrive
    // with the version-record checks.
    return UPDTModeUnavailable("the disk version check");
}
