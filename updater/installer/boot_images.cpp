// The boot partition's image set.
#include "updater/installer/boot_images.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/handles.h"
#include "core/log.h"
#include "core/shell.h"
#include "updater/installer/boot_lock.h"
#include "updater/installer/boot_switch.h"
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

// The files the boot reads, in the order they are written: the kernel and
// its ramdisk go last, back to back, as a pair.
constexpr const char* kBootCritical[] = {"grub_cksum.qorv", "rd.gz", "zImage"};
// Replaced files the boot does not need: removed first when room is short.
constexpr const char* kBootUnneeded[] = {"hda1.tgz", "updater", "VERSION"};

bool IsOneOf(const char* file, std::initializer_list<const char*> names) {
    for (const char* n : names) {
        if (strcmp(file, n) == 0) return true;
    }
    return false;
}

bool IsCritical(const char* file) { return IsOneOf(file, {kBootCritical[0], kBootCritical[1], kBootCritical[2]}); }

// Where the install stands: the new set staged beside the old one (and not
// yet switched), and whether any file of the partition was changed.
bool g_installStaged = false;
bool g_partitionChanged = false;

std::string OnPartition(const std::string& name) { return std::string(BOOT_MOUNT_POINT) + "/" + name; }

// The replaced files in the order they are written: what the boot does not
// need first, then the boot-critical files, the checksum list last.
std::vector<std::string> PlacementOrder() {
    std::vector<std::string> names;
    const auto add = [&names](const std::function<bool(const char*)>& take) {
        for (int i = 0; i < g_bootImageTable.count; ++i) {
            const PATCHINFO& row = g_bootImageTable.rows[i];
            if (row.fneedupdate && take(row.file)) names.emplace_back(row.file);
        }
    };
    add([](const char* f) { return !IsCritical(f) && strcmp(f, CHECKSUM_LIST_NAME) != 0; });
    for (const char* critical : kBootCritical) add([critical](const char* f) { return strcmp(f, critical) == 0; });
    add([](const char* f) { return strcmp(f, CHECKSUM_LIST_NAME) == 0; });
    return names;
}

// True when both files hold the same bytes (read in small pieces: a
// system archive may be large).
bool SameBytes(const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0 || sa.st_size != sb.st_size) return false;
    const QLIBCFd fa(open(a.c_str(), O_RDONLY | O_CLOEXEC)), fb(open(b.c_str(), O_RDONLY | O_CLOEXEC));
    if (fa.get() < 0 || fb.get() < 0) return false;
    static char bufA[65536], bufB[65536];
    for (;;) {
        const ssize_t n = read(fa.get(), bufA, sizeof bufA);
        if (n < 0) return false;
        if (n == 0) return true;
        ssize_t got = 0;
        while (got < n) {
            const ssize_t m = read(fb.get(), bufB + got, static_cast<size_t>(n - got));
            if (m <= 0) return false;
            got += m;
        }
        if (memcmp(bufA, bufB, static_cast<size_t>(n)) != 0) return false;
    }
}

// The partition already holds every file the package replaces (the list,
// which is assembled, aside): the same package ran before.
bool PartitionHoldsPackage() {
    for (int i = 0; i < g_bootImageTable.count; ++i) {
        const PATCHINFO& row = g_bootImageTable.rows[i];
        if (!row.fneedupdate || strcmp(row.file, CHECKSUM_LIST_NAME) == 0) continue;
        if (!SameBytes(row.file, OnPartition(row.file))) return false;
    }
    return true;
}

bool BackupHoldsEveryRow(const std::string& backupDir) {
    for (int i = 0; i < g_bootImageTable.count; ++i) {
        const PATCHINFO& row = g_bootImageTable.rows[i];
        struct stat st {};
        if (row.fneedupdate && (stat((backupDir + "/" + row.file).c_str(), &st) != 0 || !S_ISREG(st.st_mode))) {
            return false;
        }
    }
    return true;
}

// Room for the new files beside the old ones, with some to spare for the
// file system's own blocks.
bool RoomBeside() {
    int64_t need = 0;
    for (int i = 0; i < g_bootImageTable.count; ++i) {
        const PATCHINFO& row = g_bootImageTable.rows[i];
        if (row.fneedupdate) need += int64_t{row.datalen} + row.datalen / 64 + 8192;
    }
    return BootAvailableBytes() >= need;
}

// Removes the replaced files the boot does not need from the partition; they
// are in the durable backup. True when one was removed.
bool RemoveUnneededReplaced() {
    bool removed = false;
    for (int i = 0; i < g_bootImageTable.count; ++i) {
        const PATCHINFO& row = g_bootImageTable.rows[i];
        if (!row.fneedupdate || !IsOneOf(row.file, {kBootUnneeded[0], kBootUnneeded[1], kBootUnneeded[2]})) continue;
        if (unlink(OnPartition(row.file).c_str()) == 0) {
            QLOG(LOG_ERR, "removed %s from the boot partition to make room", row.file);
            g_partitionChanged = removed = true;
        }
    }
    if (removed) BootSyncPath(BOOT_MOUNT_POINT, true);
    return removed;
}

// Runs `copy(name, destination folder)` for each of `names`. With room, into
// the staging folder, synced (the switch follows); else in place, each file
// synced before the next. False at the first copy or sync that fails.
bool PlaceFiles(const std::vector<std::string>& names, bool staged,
                const std::function<bool(const std::string&, const std::string&)>& copy) {
    if (staged) {
        if (BootStagedReset() != 0) return false;
        for (const auto& name : names) {
            if (!copy(name, BOOT_STAGED_DIR)) return false;
        }
        return BootStagedSync(names) == 0;
    }
    QLOG(LOG_ERR, "no room on the boot partition for both sets: written in place");
    for (const auto& name : names) {
        g_partitionChanged = true;
        if (!copy(name, BOOT_MOUNT_POINT) || !BootSyncPath(OnPartition(name))) return false;
    }
    return BootSyncPath(BOOT_MOUNT_POINT, true);
}

}  // namespace

void BootImageTableSetX86() {
    g_bootImageTable.count = BOOT_IMAGE_TABLE_MAX;
    for (int i = 0; i < BOOT_IMAGE_TABLE_MAX; ++i) g_bootImageTable.rows[i] = kX86Images[i];
}

int QORVBootInitPatch() {
    g_installStaged = false;
    g_partitionChanged = false;
    if (BootStagedClear()) QLOG(LOG_ERR, "removed the staged boot images of a run cut short");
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
    // Never replace a good backup with something worse: the package's own
    // files (the same package ran before) or a set cut short by a killed run.
    if (PartitionHoldsPackage()) {
        QLOG(LOG_ERR, "the boot partition holds the package's images already; %s is kept", BOOT_BACKUP_DIR_NAME);
        return 0;
    }
    if (BackupHoldsEveryRow(backupDir) && VerifyChecksumList(BOOT_MOUNT_POINT, false) != 0) {
        QLOG(LOG_ERR, "the boot partition fails its own checksum list; %s is kept", BOOT_BACKUP_DIR_NAME);
        return 0;
    }
    std::vector<std::string> backedUp;
    for (int i = 0; i < g_bootImageTable.count; ++i) {
        const PATCHINFO& row = g_bootImageTable.rows[i];
        if (!row.fneedupdate) continue;
        const std::string cmd =
            std::string("cp -f ") + BOOT_MOUNT_POINT + "/" + row.file + " " + QLIBCShellQuote(backupDir);
        if (UPDTShellStatus(cmd) == 0) {
            backedUp.push_back(backupDir + "/" + row.file);
            continue;
        }
        if (row.required) {
            QLOG(LOG_ERR, "fail to backup images. %s", cmd.c_str());
            return -1;
        }
        // A file that is not required may be missing on the partition. What the
        // backup holds under its name then is half a copy or an earlier run's:
        // the restore must fail at it rather than put it on the partition.
        unlink((backupDir + "/" + row.file).c_str());
    }
    // On the device before the boot partition is first written.
    for (const auto& path : backedUp) {
        if (!BootSyncPath(path)) return -1;
    }
    const std::string volume = g_updtSettings.szVolume;
    return BootSyncPath(backupDir, true) && BootSyncPath(volume.empty() ? "/" : volume, true) ? 0 : -1;
}

int BootInstallImages() {
    g_installStaged = false;
    g_partitionChanged = false;
    if (ChecksumTempCreate(BOOT_CHECKSUM_LINES) != 0) {
        QLOG(LOG_ERR, "failed to create %s: %m", BOOT_CHECKSUM_LINES);
        return -1;
    }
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
    }
    std::vector<std::string> names = PlacementOrder();
    if (names.empty() || names.back() != CHECKSUM_LIST_NAME) names.emplace_back(CHECKSUM_LIST_NAME);
    bool staged = RoomBeside();
    if (!staged && RemoveUnneededReplaced()) staged = RoomBeside();
    const bool placed = PlaceFiles(names, staged, [](const std::string& name, const std::string& dir) {
        if (name != CHECKSUM_LIST_NAME) {
            if (UPDTShellStatus("/bin/cp -f " + name + " " + dir) == 0) return true;
            QLOG(LOG_ERR, "fail to install patch.");
            return false;
        }
        const std::string copyList = std::string("/bin/cp -f ") + BOOT_CHECKSUM_LINES + " " + dir + "/" + name;
        const int ret = UPDTExecute(copyList.c_str());
        if (ret == 0) return true;
        QLOG(LOG_ERR, "Cmd [%s] fail, ret = %d [%m]", copyList.c_str(), ret);
        return false;
    });
    if (!placed) return -1;
    g_installStaged = staged;
    return 0;
}

int QORVBootVerifyPatch() {
    if (g_updtSettings.blGroupUpdate) return 0;
    if (VerifyChecksumList(g_installStaged ? BOOT_STAGED_DIR : BOOT_MOUNT_POINT, false) != 0) {
        syslog(LOG_ERR, "%s(%d): fail to copy checksum file.", __func__, __LINE__);
        return -1;
    }
    return 0;
}

int BootSwitchImages() {
    if (!g_installStaged) return 0;
    g_installStaged = false;
    g_partitionChanged = true;
    std::vector<std::string> names = PlacementOrder();
    if (names.empty() || names.back() != CHECKSUM_LIST_NAME) names.emplace_back(CHECKSUM_LIST_NAME);
    return BootStagedSwitch(names);
}

int QORVBootRestoreImages() {
    g_installStaged = false;
    BootStagedClear();
    if (!g_partitionChanged) {
        QLOG(LOG_ERR, "the boot partition was not changed; nothing to restore");
        return 0;
    }
    // Every file that can be brought back is: each is one less mixed into the set.
    std::vector<std::string> names;
    int result = 0;
    for (const auto& name : PlacementOrder()) {
        struct stat st {};
        if (stat((BackupDir() + "/" + name).c_str(), &st) == 0) {
            names.push_back(name);
        } else {
            syslog(LOG_ERR, "%s(%d): fail to restore images.", __func__, __LINE__);
            result = -1;
        }
    }
    int64_t need = 0;
    for (const auto& name : names) {
        struct stat st {};
        if (stat((BackupDir() + "/" + name).c_str(), &st) == 0) need += st.st_blocks * 512 + st.st_size / 64 + 8192;
    }
    const bool staged = BootAvailableBytes() >= need;
    const bool placed = PlaceFiles(names, staged, [](const std::string& name, const std::string& dir) {
        const std::string cmd = "/bin/cp -f " + QLIBCShellQuote(BackupDir() + "/" + name) + " " + dir + "/";
        if (UPDTShellStatus(cmd) == 0) return true;
        syslog(LOG_ERR, "%s(%d): fail to restore images.", "QORVBootRestoreImages", __LINE__);
        return false;
    });
    if (!placed || (staged && BootStagedSwitch(names) != 0)) return -1;
    return result;
}
