// The root partition at /tmpRoot, the System Migration copy of the boot
// files, and the staging of the system archive and the packages.
#include "updater/driver/staging.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "core/errors.h"
#include "core/fileops.h"
#include "core/handles.h"
#include "core/log.h"
#include "core/proc.h"
#include "core/settings.h"
#include "core/shell.h"
#include "sdk/appliance/volume.h"
#include "updater/driver/execute.h"
#include "updater/driver/progress.h"

namespace {

constexpr const char* kRaidRootDevice = "/dev/md0";
constexpr const char* kDevDir = "/dev";
constexpr const char* kDiskPrefix = "sd";
constexpr int kPollMillis = 1000;

bool PathExists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// ---- System Migration copy ----

void CopyImagesIntoRoot() {
    char names[SYSTEM_PATCH_FILE_COUNT][SYSTEM_PATCH_FILE_SLOT] = {};
    const int count = QORVSystemPatchFileListGet(names, sizeof names);
    if (count < 0) {
        QLOG(LOG_ERR, "fail to get system patch file names");
        return;
    }
    char device[32] = "";
    if (UPDTRootDevicePath(device, sizeof device) != 0 || UPDTMountRoot(device, UPDT_ROOT_MOUNT_POINT) != 0) {
        QLOG(LOG_ERR, "fail to mount root partition at %s", UPDT_ROOT_MOUNT_POINT);
        return;
    }
    const std::string target = std::string(UPDT_ROOT_MOUNT_POINT) + UPDT_MIGRATION_PATCH_DIR;

    struct statfs fs {};
    if (statfs(UPDT_ROOT_MOUNT_POINT, &fs) != 0) {
        QLOG(LOG_ERR, "failed to statfs %s", UPDT_ROOT_MOUNT_POINT);
        QLOG(LOG_ERR, "not enough space for backup qorv image.");
        return;
    }
    // Only a warning: the copy is tried all the same.
    int64_t available = static_cast<int64_t>(fs.f_bsize) * static_cast<int64_t>(fs.f_bavail);
    bool summed = true;
    for (int i = 0; i < count; ++i) {
        struct stat st {};
        if (stat(names[i], &st) != 0) {
            QLOG(LOG_ERR, "can't stat file %s", names[i]);
            summed = false;
            break;
        }
        available -= static_cast<int64_t>(st.st_blocks) * 512;
    }
    if (summed && available < 0) QLOG(LOG_ERR, "not enough space.");

    const std::string quoted = QLIBCShellQuote(target);
    int status = UPDTShellStatus("/bin/rm -rf " + quoted);
    if (status != 0) {
        QLOG(LOG_ERR, "fail to clear qorv boot folder (%s). WEXITSTATUS()=%d", target.c_str(), status);
    }
    status = UPDTShellStatus("/bin/mkdir -p " + quoted);
    if (status != 0) {
        QLOG(LOG_ERR, "fail to create qorv boot folder (%s). WEXITSTATUS()=%d", target.c_str(), status);
        QLOG(LOG_ERR, "fail to make qorv boot folder (%s).", target.c_str());
        return;
    }
    for (int i = 0; i < count; ++i) {
        status = UPDTShellStatus("/bin/cp -f " + QLIBCShellQuote(names[i]) + " " + quoted);
        if (status != 0) {
            QLOG(LOG_ERR, "fail to backup image files. file(%s), to path(%s), WEXITSTATUS()=%d", names[i],
                 target.c_str(), status);
            QLOG(LOG_ERR, "fail to back up image to %s", target.c_str());
            return;
        }
    }
    QLOG(LOG_ERR, "successfully backup image for System Migration in path (%s).", target.c_str());
}

// ---- System archive ----

enum class Staging { kMove, kDecompress };

Staging ChooseStaging(const char* szVolume, const PatchVersionInfo& patch, bool blDecompress) {
    if (blDecompress) return Staging::kDecompress;
    int64_t need = 0;
    if (__builtin_add_overflow(patch.extractSize, patch.packageExtractSize, &need)) {
        need = patch.extractSize < 0 ? INT64_MIN : INT64_MAX;
    }
    if (need <= 0) {
        QLOG(LOG_ERR, "Bad parameters %lld", static_cast<long long>(need));
        return Staging::kMove;
    }
    uint64_t bytes = 0;
    if (FsGetFsAvailSizeEx(szVolume, &bytes) != 0) {
        QLOG(LOG_ERR, "Failed to statfs %s [%m]", szVolume);
        return Staging::kMove;
    }
    return need <= static_cast<int64_t>(bytes >> 10) ? Staging::kDecompress : Staging::kMove;
}

int64_t MonotonicMillis() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits up to a second for the child to end; returns at once when it does.
void AwaitChild(int pidfd) {
    if (pidfd < 0) {
        sleep(1);
        return;
    }
    const int64_t deadline = MonotonicMillis() + kPollMillis;
    for (;;) {
        const int64_t left = deadline - MonotonicMillis();
        if (left <= 0) return;
        pollfd p{pidfd, POLLIN, 0};
        const int r = poll(&p, 1, static_cast<int>(left));
        if (r != 0 && !(r < 0 && errno == EINTR)) return;
    }
}

// SIGTERM, the signal the decompressor's child gets when the run dies: the
// whole group goes, the shell and the decompressor with it.
void EndDecompressorGroup(int) { kill(0, SIGKILL); }

[[noreturn]] void RunDecompressor(const std::string& command, pid_t run) {
    // A group of its own, so that a child that dies early takes the shell
    // and the decompressor with it.
    setpgid(0, 0);
    // Nothing of the run stays open here: a descriptor held on the boot
    // partition would keep it from being unmounted while this works.
    if (close_range(STDERR_FILENO + 1, ~0U, 0) != 0) {
        for (int fd = STDERR_FILENO + 1; fd < 1024; ++fd) close(fd);
    }
    // A run that dies, killed or not, ends the decompression too: otherwise
    // it would go on writing to the volume beside the rerun's.
    struct sigaction end {};
    end.sa_handler = EndDecompressorGroup;
    sigemptyset(&end.sa_mask);
    sigaction(SIGTERM, &end, nullptr);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != run) EndDecompressorGroup(SIGTERM);
    if (UPDTExecute(command.c_str()) != 0) {
        QLOG(LOG_ERR, "UPDTExecute(%s) fail.", command.c_str());
        _exit(1);
    }
    _exit(0);
}

// Reports the target's growth once a second until the child ends; the
// child's wait status, or -1 when it could not be waited for.
int SuperviseDecompressor(pid_t child, const std::string& target, int64_t extractSizeKiB) {
    QLIBCFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, child, 0)));
    int64_t size = 0;
    siginfo_t ended{};
    for (;;) {
        // Looked at without reaping: the pid, and so its group, stays ours
        // until the end has been handled.
        ended = siginfo_t{};
        if (waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOHANG | WNOWAIT) != 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (ended.si_pid == child) break;
        struct stat st {};
        if (stat(target.c_str(), &st) == 0) size = st.st_size;
        UPDTProgressSet(UPDT_STAGE_STAGING, UPDTDecompressProgress(size, extractSizeKiB));
        AwaitChild(pidfd.get());
    }
    if (ended.si_code != CLD_EXITED || ended.si_status != 0) kill(-child, SIGKILL);
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

int Move(const std::string& source, const std::string& target) {
    QLOG(LOG_ERR, "Move hda1.tgz to QorvUpgrade.tar.gz");
    const std::string command = "/bin/mv -f " + QLIBCShellQuote(source) + " " + QLIBCShellQuote(target);
    if (UPDTExecute(command.c_str()) != 0) {
        QLOG(LOG_ERR, "UPDTExecute(%s) fail.", command.c_str());
        return -1;
    }
    return 0;
}

// The next boot unpacks whatever lies under a staged name: what it finds there
// must be whole and on the disk before the run may report its success.
bool SyncPath(const std::string& path) {
    if (QLIBCFileSync(path.c_str()) != 0) {
        QLOG(LOG_ERR, "failed to sync %s: %m", path.c_str());
        return false;
    }
    return true;
}

bool SyncFolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return SyncPath(slash == 0 ? std::string("/") : path.substr(0, slash));
}

// An archive of an earlier run in the other form would be found by the next
// boot beside the new one: it goes, durably, before the new one is published.
bool RemoveEarlierForm(const std::string& path) {
    if (unlink(path.c_str()) == 0) {
        QLOG(LOG_ERR, "removed %s of an earlier update", path.c_str());
    } else if (errno != ENOENT) {
        QLOG(LOG_ERR, "failed to remove %s of an earlier update: %m", path.c_str());
    }
    return SyncFolderOf(path);
}

// The archive staged under a working name takes the staged name once it is
// complete and synced, so a run cut short never leaves a partial archive
// where the next boot looks.
int PublishStaged(const std::string& working, const std::string& staged, const std::string& otherForm) {
    if (!SyncPath(working) || !RemoveEarlierForm(otherForm)) return -1;
    if (rename(working.c_str(), staged.c_str()) != 0) {
        QLOG(LOG_ERR, "failed to rename %s to %s: %m", working.c_str(), staged.c_str());
        return -1;
    }
    return SyncFolderOf(staged) ? 0 : -1;
}

// The whole file system of `path` onto the device.
bool SyncFileSystem(const char* path) {
    if (QLIBCFileSyncFileSystem(path) != 0) {
        QLOG(LOG_ERR, "failed to sync the file system of %s: %m", path);
        return false;
    }
    return true;
}

}  // namespace

int UPDTRootDevicePath(char* szDev, size_t cbDev) {
    if (szDev == nullptr || cbDev == 0) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    const int n = QLIBCConfSupportRaid() == 1 ? snprintf(szDev, cbDev, "%s", kRaidRootDevice)
                                              : snprintf(szDev, cbDev, "%s/%sa1", kDevDir, kDiskPrefix);
    if (n < 0 || static_cast<size_t>(n) >= cbDev) {
        QLIBC_ERR_SET(ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    return 0;
}

int UPDTMountRoot(const char* szDev, const char* szDir) {
    if (szDev == nullptr || szDir == nullptr) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    const std::string dir = QLIBCShellQuote(szDir);
    int status = UPDTShellStatus("/bin/mkdir -p " + dir + " > /dev/null 2>&1");
    if (status != 0) {
        QLOG(LOG_ERR, "fail to make directory :%s", szDir);
        return status;
    }
    char mounted[256] = "";
    if (FsMountDeviceGet(szDir, mounted, sizeof mounted) == 1 && strcmp(mounted, szDev) == 0) {
        QLOG(LOG_ERR, "already mounted. dev=%s, path=%s", szDev, szDir);
        return 0;
    }
    status = UPDTShellStatus("/bin/mount " + QLIBCShellQuote(szDev) + " " + dir);
    if (status != 0) {
        QLOG(LOG_ERR, "mount root partition failed. devPath=%s, path=%s", szDev, szDir);
        return status;
    }
    return 0;
}

int UPDTUmount(const char* szDir) {
    if (szDir == nullptr) return -1;
    return UPDTShellStatus("/bin/umount -f " + QLIBCShellQuote(szDir));
}

void CopyImagesForMigration() {
    CopyImagesIntoRoot();
    // The same file system is mounted at "/" too: the forced unmount below
    // writes nothing back, so the copy reaches the disk here or not at all.
    SyncFileSystem(UPDT_ROOT_MOUNT_POINT);
    UPDTUmount(UPDT_ROOT_MOUNT_POINT);
}

int UPDTDecompressProgress(int64_t targetBytes, int64_t extractSizeKiB) {
    // A size of 0 or below (possible with -x) tells nothing about the end.
    if (extractSizeKiB <= 0 || targetBytes <= 0) return 0;
    const int64_t percent = (targetBytes / 1024) * 100 / extractSizeKiB;
    // In floating point, as the web page has always been shown it: 90 % gives 62.
    const auto value = static_cast<int64_t>(static_cast<double>(percent) * 0.7);
    return value > 999 ? 999 : static_cast<int>(value);
}

int UPDTStageSystemArchive(const char* szUpdateDir, const char* szVolume, const PatchVersionInfo* pPatch,
                           bool blDecompress) {
    if (szUpdateDir == nullptr || szVolume == nullptr) {
        QLOG(LOG_ERR, "bad parameters");
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    UPDTSystemArchiveStaging staging(szUpdateDir, szVolume, pPatch, blDecompress);
    return staging.Finish();
}

UPDTSystemArchiveStaging::UPDTSystemArchiveStaging(const char* szUpdateDir, const char* szVolume,
                                                   const PatchVersionInfo* pPatch, bool blDecompress)
    : updateDir_(szUpdateDir != nullptr ? szUpdateDir : ""),
      volume_(szVolume != nullptr ? szVolume : ""),
      patch_(pPatch != nullptr ? *pPatch : PatchVersionInfo{}),
      alwaysDecompress_(blDecompress) {}

UPDTSystemArchiveStaging::~UPDTSystemArchiveStaging() {
    if (decompressor_ < 0) return;
    // The run failed after the decompression began: it is not published.
    kill(-decompressor_, SIGKILL);
    int status = 0;
    while (waitpid(decompressor_, &status, 0) < 0 && errno == EINTR) {
    }
    RemoveIncomplete();
}

std::string UPDTSystemArchiveStaging::Source() const { return updateDir_ + "/hda1.tgz"; }
std::string UPDTSystemArchiveStaging::Tar() const { return volume_ + "/" + UPDT_STAGED_TAR; }
std::string UPDTSystemArchiveStaging::TarGz() const { return volume_ + "/" + UPDT_STAGED_TAR_GZ; }
std::string UPDTSystemArchiveStaging::Part() const { return Tar() + UPDT_STAGED_PART_SUFFIX; }
std::string UPDTSystemArchiveStaging::MovedPart() const { return TarGz() + UPDT_STAGED_PART_SUFFIX; }

void UPDTSystemArchiveStaging::Begin() {
    if (begun_) return;
    begun_ = true;
    if (!PathExists(Source())) return;
    // With the archive still in the package, a working file that a run which
    // died left is incomplete: it goes before the room is looked at, and is
    // never written into (a decompressor of that run may still hold it).
    for (const std::string& working : {Part(), MovedPart()}) {
        if (unlink(working.c_str()) == 0) QLOG(LOG_ERR, "removed %s of an earlier run", working.c_str());
    }
    if (ChooseStaging(volume_.c_str(), patch_, alwaysDecompress_) == Staging::kMove) {
        form_ = Form::kMove;
        return;
    }
    form_ = Form::kDecompress;
    QLOG(LOG_ERR, "Decompress hda1.tgz to QorvUpgrade.tar");
    const std::string command = std::string(UPDT_XZ) + " -cd " + QLIBCShellQuote(Source()) + " > " +
                                QLIBCShellQuote(Part());
    const pid_t run = getpid();
    const pid_t child = QLIBCProcFork();
    if (child < 0) {
        QLOG(LOG_ERR, "QLIBCProcFork fail[0x%04X %s:%d]", QLIBC_ERRSTATE_ARGS);
        return;
    }
    if (child == 0) RunDecompressor(command, run);
    setpgid(child, child);
    decompressor_ = child;
}

int UPDTSystemArchiveStaging::Finish() {
    Begin();
    int result = 0;
    switch (form_) {
        case Form::kNone: {
            const std::string movedPart = MovedPart();
            if (!PathExists(movedPart)) return 0;
            // A run killed after its move: the archive waits under the working name.
            QLOG(LOG_ERR, "publishing %s moved by an earlier run", movedPart.c_str());
            result = PublishStaged(movedPart, TarGz(), Tar());
            break;
        }
        case Form::kMove: {
            // Synced before the move: across file systems "mv" copies it, and
            // the copy lands under a working name until it is complete.
            const std::string movedPart = MovedPart();
            result = SyncPath(Source()) ? Move(Source(), movedPart) : -1;
            if (result == 0) result = PublishStaged(movedPart, TarGz(), Tar());
            break;
        }
        case Form::kDecompress:
            result = FinishDecompression();
            break;
    }
    if (result != 0) {
        QLOG(LOG_ERR, "Fail to move/extract hda1 and packages!!");
        return -1;
    }
    return 0;
}

int UPDTSystemArchiveStaging::FinishDecompression() {
    // No child could be made: that was logged when it was tried.
    if (decompressor_ < 0) return -1;
    const std::string part = Part();
    const int status = SuperviseDecompressor(decompressor_, part, patch_.extractSize);
    decompressor_ = -1;
    if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) return PublishStaged(part, Tar(), TarGz());
    // Nothing of a failed decompression stays behind.
    RemoveIncomplete();
    return -1;
}

void UPDTSystemArchiveStaging::RemoveIncomplete() const {
    const std::string part = Part();
    if (unlink(part.c_str()) == 0) {
        QLOG(LOG_ERR, "removed the incomplete %s", part.c_str());
    } else if (errno != ENOENT) {
        QLOG(LOG_ERR, "failed to remove the incomplete %s: %m", part.c_str());
    }
}

void UPDTStagePackages(const char* szUpdateDir, const char* szVolume) {
    if (szUpdateDir == nullptr || szVolume == nullptr) return;
    const std::string source = std::string(szUpdateDir) + "/packages";
    if (!PathExists(source)) return;
    const std::string target = std::string(szVolume) + "/" + UPDT_STAGED_PACKAGES;
    // "mv" would put the folder inside an earlier run's folder of that name.
    if (PathExists(target)) UPDTExecute(("/bin/rm -rf " + QLIBCShellQuote(target)).c_str());
    if (UPDTExecute(("/bin/mv -f " + QLIBCShellQuote(source) + " " + QLIBCShellQuote(target)).c_str()) == 0) {
        SyncFileSystem(szVolume);
    }
}
