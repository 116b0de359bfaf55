// The boot partition's image set.
#include "updater/installer/boot_images.h"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "core/log.h"
#include "core/shell.h"
#include "updater/installer/boot_lock.h"
#include "updater/installer/checksum_list.h"
#include "updater/driver/execute.h"
#include "updater/driver/updater.h"

BootImageTable g_bootImageTable;

namespace {

constexpr PATCHINFO kX86Images[BOOT_IMAGE_TABLE_MAX] = {
    {"zImage", 0, 0, 1},  {"rd.gz", 0, 0, 1},   {"vender", 0, 0, 0},  {"grub_cksum.qorv", 0, 0, 1},
    {"hda1.tgz", 0, 0, 0}, {"updater", 0, 0, 0}, {"VERSION", 0, 0, 0}, {"checksum.qorv", 0, 0, 0},
};

std::string BackupDir() { return std::string(g_updtSettings.szVolume) + "/" + BOOT_BACKUP_DIR_NAME; }

uint32_t AllocatedBytes(const struct stat& st) { return static_cast<uint32_t>(st.st_blocks * 512); }

}  // namespace

void BootImageTableSetX86() {
    g_bootImageTable.count = BOOT_IMAGE_TABLE_MAX;
    for (int i = 0; i < BOOT_IMAGE_TABLE_MAX; ++i) g_bootImageTable.rows[i] = kX86Images[i];
}

int QORVBootInitPatch() {
    for (int i = 0; i < g_bootImageTable.count; ++i) {
        PATCHINFO& row = g_bootImageTable.rows[i];
        struct stat st {};
        if (access(row.file, F_OK) != 0) {
            if (row.required) {
                QLOG(LOG_ERR, "Lake of %s for upgrade", row.file);
                return -1;
            }
            const std::string onPartition = std::string(BOOT_MOUNT_POINT) + "/" + row.file;
            if (stat(onPartition.c_str(), &st) != 0) {
                syslog(LOG_ERR, "%s(%d): failed to stat file %s/%s", __func__, __LINE__, BOOT_MOUNT_POINT, row.file);
                return -1;
            }
            row.fneedupdate = 0;
        } else {
            if (stat(row.file, &st) != 0) {
                syslog(LOG_ERR, "%s(%d): failed to stat file %s", __func__, __LINE__, row.file);
                return -1;
            }
            row.fneedupdate = 1;
        }
        row.datalen = AllocatedBytes(st);
    }
    return 0;
}

int BootBackupImages() {
    const std::string backupDir = BackupDir();
    if (UPDTShellStatus("mkdir -p " + QLIBCShellQuote(backupDir)) != 0) {
        QLOG(LOG_ERR, "fail to create %s.", BOOT_BACKUP_DIR_NAME);
        return -1;
    }
    for (int i = 0; i < g_bootImageTable.count; ++i) {
        const PATCHINFO& row = g_bootImageTable.rows[i];
        if (!row.fneedupdate) continue;
        const std::string cmd =
            std::string("cp -f ") + BOOT_MOUNT_POINT + "/" + row.file + " " + QLIBCShellQuote(backupDir);
        if (UPDTShellStatus(cmd) == 0) continue;
        if (row.required) {
            QLOG(LOG_ERR, "fail to backup images. %s", cmd.c_str());
            return -1;
        }
        // A file that is not required may be missing on the partition. What the
        // backup holds under its name then is half a copy or an earlier run's:
        // the restore must fail at it rather than put it on the partition.
        unlink((backupDir + "/" + row.file).c_str());
    }
    return 0;
}

int BootInstallImages() {
    UPDTShellStatus(std::string("rm -f ") + BOOT_CHECKSUM_LINES);
    for (int i = 0; i < g_bootImageTable.count; ++i) {
        const PATCHINFO& row = g_bootImageTable.rows[i];
        if (!row.fneedupdate || strcmp(row.file, CHECKSUM_LIST_NAME) == 0) continue;
        // Every line of the package's list that names the file (as a pattern).
        const std::string grep =
            std::string("/bin/grep -i ") + row.file + " " + CHECKSUM_LIST_NAME + " >> " + BOOT_CHECKSUM_LINES;
        if (UPDTShellStatus(grep) != 0) {
            QLOG(LOG_ERR, "Fail to get checksum. [%s]", grep.c_str());
            return -1;
        }
        if (UPDTShellStatus(std::string("/bin/cp -f ") + row.file + " " + BOOT_MOUNT_POINT) != 0) {
            QLOG(LOG_ERR, "fail to install patch.");
            return -1;
        }
    }
    const std::string copyList =
        std::string("/bin/cp -f ") + BOOT_CHECKSUM_LINES + " " + BOOT_MOUNT_POINT + "/" + CHECKSUM_LIST_NAME;
    const int ret = UPDTExecute(copyList.c_str());
    if (ret != 0) {
        QLOG(LOG_ERR, "Cmd [%s] fail, ret = %d [%m]", copyList.c_str(), ret);
        return -1;
    }
    return 0;
}

int QORVBootVerifyPatch() {
    if (g_updtSettings.blGroupUpdate) return 0;
    if (VerifyChecksumList(BOOT_MOUNT_POINT, false) != 0) {
        syslog(LOG_ERR, "%s(%d): fail to copy checksum file.", __func__, __LINE__);
        return -1;
    }
    return 0;
}

int QORVBootRestoreImages() {
    int result = 0;
    for (int i = 0; i < g_bootImageTable.count; ++i) {
        const PATCHINFO& row = g_bootImageTable.rows[i];
        if (!row.fneedupdate) continue;
        const std::string cmd = "/bin/cp -f " + QLIBCShellQuote(BackupDir() + "/" + row.file) + " " +
                                BOOT_MOUNT_POINT + "/";
        // Go on after a failure: every file brought back is one less mixed into the set.
        if (UPDTShellStatus(cmd) != 0) {
            syslog(LOG_ERR, "%s(%d): fail to restore images.", __func__, __LINE__);
            result = -1;
        }
    }
    return result;
}
