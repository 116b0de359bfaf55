// The disk version check (-d): may the package in a directory be installed
// over the system found on the disk? Runs only in the network-install
// environment.
#include "core/log.h"
#include "updater/driver/progress.h"
#include "updater/driver/staging.h"
#include "updater/driver/updater.h"
#include "updater/driver/version.h"

namespace {

int CheckAgainstDisk() {
    char device[32] = "";
    if (UPDTRootDevicePath(device, sizeof device) != 0 || UPDTMountRoot(device, UPDT_ROOT_MOUNT_POINT) != 0) {
        QLOG(LOG_ERR, "fail to mount root partition at %s", UPDT_ROOT_MOUNT_POINT);
        return UPDT_ERR_MOUNT_ROOT;
    }
    int err = 0;
    VersionInfo disk{};
    // A disk without a readable system takes any package.
    if (UPDTGetSystemVersion(UPDT_ROOT_MOUNT_POINT, &disk, &err) != 0) return UPDT_OK;
    PatchVersionInfo patch{};
    if (UPDTGetPatchVersion(g_updtSettings.szVolume, &patch, &err) != 0) return err;
    if (UPDTCheckVersion(&disk, &patch, true, true, &err) != 0) return err;
    return UPDT_OK;
}

}  // namespace

int UPDTDiskVersionCheck() {
    if (!g_updtState.blNetworkInstall) {
        QLOG(LOG_ERR, "Bad parameters: is network install: %d", g_updtState.blNetworkInstall ? 1 : 0);
        return -1;
    }
    const int result = CheckAgainstDisk();
    UPDTUmount(UPDT_ROOT_MOUNT_POINT);
    return result;
}
