// The boot partition's image set: which files the update package replaces,
// their backup on the data volume, their installation with the matching lines
// of the checksum list, the verification of the result and the restore of the
// old files. Called between BootPartitionUnlock and BootPartitionLock, with
// the update directory as the working directory.
#pragma once

#include <cstdint>

// One row of the image table.
struct PATCHINFO {
    const char* file;     // the same name in the update directory, on the partition and in the backup
    uint32_t datalen;     // bytes the file occupies: allocated 512-byte blocks times 512
    int32_t fneedupdate;  // 1: the package carries it, so it is backed up, installed and restored
    int32_t required;     // 1: the update cannot go on without it
};

inline constexpr int BOOT_IMAGE_TABLE_MAX = 8;

struct BootImageTable {
    int count = 0;
    PATCHINFO rows[BOOT_IMAGE_TABLE_MAX] = {};
};

// The image table of the update run.
extern BootImageTable g_bootImageTable;

inline constexpr const char* BOOT_BACKUP_DIR_NAME = "qorvb@ckup";
inline constexpr const char* BOOT_CHECKSUM_LINES = "/tmp/checksum.qorv.tmp";

// Fills the image table with the eight rows of the x86 boot partition.
void BootImageTableSetX86();

// Decides from the update directory what the package replaces. 0, or -1 at
// the first row that cannot be resolved.
int QORVBootInitPatch();
// Copies the files to be replaced into <volume>/qorvb@ckup and syncs them,
// so they are on the device before the partition is written. Keeps the
// backup instead when the partition already holds the package's files, or
// when it fails its own checksum list while the backup holds every file to
// replace. 0 or -1.
int BootBackupImages();
// Writes the package's files and their checksum lines beside the old ones
// and syncs them; BootSwitchImages puts them in place. Without room for both,
// writes them in place (after removing the replaced files the boot does not
// need), each synced, the boot-critical ones and the list last. 0 or -1.
int BootInstallImages();
// Verifies the installed set against its checksum list (not in a group
// update): the staged set, read from the device, before the switch. 0 or -1.
int QORVBootVerifyPatch();
// Renames the staged set over the old files, the checksum list last, and
// syncs the directory; nothing when the install wrote in place. 0 or -1.
int BootSwitchImages();
// Brings the backed-up files back onto the partition the same way; nothing
// when the partition was not changed. 0, or -1 when a file could not be
// brought back (the others are restored all the same).
int QORVBootRestoreImages();
