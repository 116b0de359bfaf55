// Write beside, sync, switch on the boot partition.
#include "updater/installer/boot_switch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>

#include "core/handles.h"
#include "core/log.h"
#include "core/shell.h"
#include "updater/driver/execute.h"
#include "updater/installer/boot_lock.h"

std::string BootStagedPath(const std::string& name) { return std::string(BOOT_STAGED_DIR) + "/" + name; }

// lstat does not follow a link, so a link under the folder's name counts as present and is itself
// removed; the result is true whenever the name existed, whatever the removal's status.
bool BootStagedClear() {
    struct stat st {};
    if (lstat(BOOT_STAGED_DIR, &st) != 0) return false;
    UPDTShellStatus(std::string("/bin/rm -rf ") + BOOT_STAGED_DIR);
    // Syncs the partition's top directory so that the removal of the staging entry reaches the
    // device.
    BootSyncPath(BOOT_MOUNT_POINT, true);
    return true;
}

int BootStagedReset() {
    BootStagedClear();
    // Fails with EEXIST when the clear could not remove the old folder, so a reset never reuses
    // leftovers.
    if (mkdir(BOOT_STAGED_DIR, 0700) != 0) {
        QLOG(LOG_ERR, "failed to make %s: %m", BOOT_STAGED_DIR);
        return -1;
    }
    return 0;
}

bool BootSyncPath(const std::string& path, bool directory) {
    // O_NOFOLLOW makes a link at `path` fail the open instead of syncing its target.
    const QLIBCFd fd(open(path.c_str(), (directory ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0 || fsync(fd.get()) != 0) {
        QLOG(LOG_ERR, "failed to sync %s: %m", path.c_str());
        return false;
    }
    // Clean now: dropping the pages makes the next reader go to the device.
    if (!directory) posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);
    return true;
}

int BootStagedSync(const std::vector<std::string>& names) {
    for (const auto& name : names) {
        if (!BootSyncPath(BootStagedPath(name))) return -1;
    }
    // The files are synced before the folder, so the folder's entries never reach the device ahead
    // of the files' data.
    return BootSyncPath(BOOT_STAGED_DIR, true) ? 0 : -1;
}

int BootStagedSwitch(const std::vector<std::string>& names) {
    for (const auto& name : names) {
        const std::string from = BootStagedPath(name);
        const std::string to = std::string(BOOT_MOUNT_POINT) + "/" + name;
        if (rename(from.c_str(), to.c_str()) != 0) {
            QLOG(LOG_ERR, "failed to rename %s to %s: %m", from.c_str(), to.c_str());
            // Renames already done are synced before failing, so the directory on the device
            // matches what the caller is told; the staging folder is kept.
            BootSyncPath(BOOT_MOUNT_POINT, true);
            return -1;
        }
    }
    if (!BootSyncPath(BOOT_MOUNT_POINT, true)) return -1;
    BootStagedClear();
    return 0;
}

int64_t BootAvailableBytes() {
    struct statfs fs {};
    if (statfs(BOOT_MOUNT_POINT, &fs) != 0) return -1;
    return static_cast<int64_t>(fs.f_bsize) * static_cast<int64_t>(fs.f_bavail);
}
