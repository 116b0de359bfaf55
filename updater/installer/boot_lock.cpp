// Opening and closing the boot partition.
#include "updater/installer/boot_lock.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/fileops.h"
#include "sdk/appliance/volume.h"

namespace {

// The source name that the install flag, mkdir and mount messages carry.
constexpr const char* kSource = "boot_lock";

// What this process holds, so that a release gives back exactly that: a
// second signal would let two processes mount the partition at once, and a
// lowered flag that was never raised would unbalance the kernel's count.
// The release signals the set it waited on, never one created meanwhile.
int g_heldSemaphore = -1;
bool g_flagRaised = false;

union SemArg {
    int val;
    semid_ds* buf;
    unsigned short* array;
};

int BootSemGet() {
    int id = semget(BOOT_SEM_KEY, 1, IPC_CREAT | IPC_EXCL | 0666);
    if (id >= 0) {
        SemArg arg{};
        arg.val = 1;
        if (semctl(id, 0, SETVAL, arg) != 0) {
            // A set left at 0 would block every process of the appliance.
            semctl(id, 0, IPC_RMID);
            id = -1;
        }
    } else if (errno == EEXIST) {
        id = semget(BOOT_SEM_KEY, 1, 0666);
    }
    if (id < 0) syslog(LOG_ERR, "QORVBootSemGet fail\n");
    return id;
}

int BootSemOp(int id, short op) {
    sembuf change{0, op, SEM_UNDO};
    int r;
    do {
        r = semop(id, &change, 1);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        syslog(LOG_ERR, "semop fail semid %d errno %d\n", id, errno);
        return -1;
    }
    return 0;
}

// Writes the one character that raises ('1') or lowers ('0') the install flag.
bool WriteInstallFlag(char value) {
    const int fd = open(BOOT_INSTALL_FLAG, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        syslog(LOG_ERR, "%s(%d): failed to open %s", kSource, __LINE__, BOOT_INSTALL_FLAG);
        return false;
    }
    const bool written = write(fd, &value, 1) == 1;
    if (!written) {
        if (value == '1') {
            syslog(LOG_ERR, "%s(%d): failed to inc refcnt on %s", kSource, __LINE__, BOOT_INSTALL_FLAG);
        } else {
            syslog(LOG_ERR, "%s(%d): failed to dec refcnt on %s", kSource, __LINE__, BOOT_INSTALL_FLAG);
        }
    }
    close(fd);
    return written;
}

void Acquire() {
    const int id = BootSemGet();
    if (id < 0 || BootSemOp(id, -1) != 0) {
        syslog(LOG_ERR, "Wait fail");
        return;
    }
    g_heldSemaphore = id;
    g_flagRaised = WriteInstallFlag('1');
}

// Everything after the unmount: the flag down, the semaphore up.
void Release() {
    if (g_flagRaised) {
        WriteInstallFlag('0');
        g_flagRaised = false;
    }
    if (g_heldSemaphore < 0) return;
    if (BootSemOp(g_heldSemaphore, 1) != 0) syslog(LOG_ERR, "Signal fail");
    g_heldSemaphore = -1;
}

// With the semaphore held, `device` mounted on /tmp/bootmnt can only be left
// there by a holder that died: its semaphore came back, its mount did not.
// The raise of the install flag it left is taken back, as its lock would have.
bool AdoptDeadHoldersMount(const char* device) {
    if (g_heldSemaphore < 0) return false;
    char mounted[256] = "";
    if (FsMountDeviceGet(BOOT_MOUNT_POINT, mounted, sizeof mounted) != 1 || strcmp(mounted, device) != 0) {
        return false;
    }
    syslog(LOG_ERR, "%s(%d): %s is still mounted on %s by a holder that died: reused", kSource, __LINE__, device,
           BOOT_MOUNT_POINT);
    if (g_flagRaised) WriteInstallFlag('0');
    return true;
}

// The mount point must be a folder of root's: the mount follows a link
// there, and a folder of another user's can be swapped for a link between
// the look and the mount. Whatever else lies under the name (something a
// user of the appliance put in /tmp) goes, and the folder is made anew; an
// entry of root's in /tmp cannot be swapped by anyone else.
bool MakeMountPoint() {
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (mkdir(BOOT_MOUNT_POINT, 0777) == 0) {
            chmod(BOOT_MOUNT_POINT, 0777);  // whatever the umask
            return true;
        }
        if (errno != EEXIST) return false;
        struct stat st {};
        if (lstat(BOOT_MOUNT_POINT, &st) != 0) {
            if (errno == ENOENT) continue;
            return false;
        }
        if (S_ISDIR(st.st_mode) && st.st_uid == 0) return true;
        if ((S_ISDIR(st.st_mode) ? rmdir(BOOT_MOUNT_POINT) : unlink(BOOT_MOUNT_POINT)) != 0) {
            syslog(LOG_ERR, "%s(%d): %s is not a folder of root's and cannot be removed (errno:%d)", kSource,
                   __LINE__, BOOT_MOUNT_POINT, errno);
            return false;
        }
        syslog(LOG_ERR, "%s(%d): %s was not a folder of root's: replaced", kSource, __LINE__, BOOT_MOUNT_POINT);
    }
    return false;
}

}  // namespace

int BootPartitionUnlock(const char* szDevice) {
    const char* device = szDevice != nullptr ? szDevice : BOOT_DEVICE;
    Acquire();

    if (!MakeMountPoint()) {
        syslog(LOG_ERR, "%s(%d): failed to mkdir.", kSource, __LINE__);
        Release();
        return -1;
    }

    if (mount(device, BOOT_MOUNT_POINT, "ext2", MS_SILENT, nullptr) == 0) return 0;
    if (errno == EBUSY) {
        if (AdoptDeadHoldersMount(device)) return 0;
        errno = EBUSY;
    }
    if (errno != EBUSY) {
        if (mount(device, BOOT_MOUNT_POINT, "vfat", MS_SILENT, nullptr) == 0) return 0;
        // A mount point that is busy already is another holder's: no message.
        if (errno != EBUSY) {
            syslog(LOG_ERR, "%s(%d): failed to mount boot device %s %s (errno:%d)", kSource, __LINE__, device,
                   BOOT_MOUNT_POINT, errno);
        }
    }
    Release();
    return -1;
}

int BootPartitionLock(const char*) {
    // The unmount's own write-back comes in no order and may not happen at
    // all when the file system is busy: everything reaches the device first.
    if (QLIBCFileSyncFileSystem(BOOT_MOUNT_POINT) != 0) {
        syslog(LOG_ERR, "%s(%d): failed to sync %s (errno:%d)", kSource, __LINE__, BOOT_MOUNT_POINT, errno);
    }
    if (umount2(BOOT_MOUNT_POINT, UMOUNT_NOFOLLOW) != 0) {
        syslog(LOG_ERR, "%s(%d): failed to unmount %s (errno:%d)", kSource, __LINE__, BOOT_MOUNT_POINT, errno);
    }
    Release();
    return 0;
}
