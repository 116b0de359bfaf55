// The update run: from the update directory through the boot images, the
// BIOS and the staging of the system archive to the configuration carried
// forward, with the recovery each failure calls for.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/log.h"
#include "updater/driver/progress.h"
#include "updater/driver/staging.h"
#include "updater/driver/updater.h"
#include "updater/driver/version.h"
#include "updater/installer/bios.h"
#include "updater/installer/boot_images.h"
#include "updater/installer/boot_lock.h"
#include "updater/installer/boot_space.h"
#include "updater/installer/bootloader.h"
#include "updater/upgrade/engine.h"

namespace {

constexpr const char* kDefaultUpdateFolder = "upd@te";
constexpr const char* kUpgradeEventAll = "all";
constexpr unsigned kPauseAfterBiosSeconds = 5;
constexpr const char* kCongratulation = "Congratulation!! The update has been completed!!";

UpdtProcessState& State() { return g_updtState; }
const UpdtSettings& Settings() { return g_updtSettings; }

void Enter(char stage, int value) {
    State().stage = stage;
    UPDTProgressSet(stage, value);
}

// The directory argument 0 lies in; "<volume>/upd@te" for a bare name.
std::string UpdateDirectoryOfProgram() {
    const std::string program = State().szProgramPath != nullptr ? State().szProgramPath : "";
    const size_t slash = program.rfind('/');
    if (slash == std::string::npos) return std::string(Settings().szVolume) + "/" + kDefaultUpdateFolder;
    // A program in "/" itself is cut to nothing: that directory is "/".
    return slash == 0 ? std::string("/") : program.substr(0, slash);
}

// Step 3: the update directory becomes the working directory. 0 or error 3.
int EnterUpdateDirectory() {
    const std::string dir = UpdateDirectoryOfProgram();
    if (chdir(dir.c_str()) != 0) {
        const int err = errno;
        QLOG(LOG_ERR, "fail to chdir, errno = %d, %s", err, strerror(err));
        return UPDT_ERR_ENTER_UPDATE_DIR;
    }
    // The parts of the run name the package's files by this absolute path;
    // one longer than it can hold cannot be named at all.
    if (getcwd(State().szUpdateDir, sizeof State().szUpdateDir) == nullptr) {
        const int err = errno;
        State().szUpdateDir[0] = '\0';
        QLOG(LOG_ERR, "fail to chdir, errno = %d, %s", err, strerror(err));
        return UPDT_ERR_ENTER_UPDATE_DIR;
    }
    Enter(UPDT_STAGE_ANALYSIS, 10);
    return UPDT_OK;
}

// Step 4. Without the analysis (-g, -r) the staging still needs the
// package's two extract sizes: they come from its VERSION alone, and stay 0
// (the archive is then moved) when that cannot be read.
int Analyze() {
    PatchVersionInfo& patch = State().patch;
    if (Settings().blGroupUpdate || Settings().blUnchecked) {
        int err = 0;
        patch = PatchVersionInfo{};
        if (UPDTGetPatchVersion(State().szUpdateDir, &patch, &err) != 0) patch = PatchVersionInfo{};
        return UPDT_OK;
    }
    const int r = UPDTAnalyzePatch(State().blNetworkInstall, &patch);
    if (r != UPDT_OK) {
        const int err = errno;
        QLOG(LOG_ERR, "fail to analyze, error = %d, %s", r, strerror(err));
        return r;
    }
    Enter(UPDT_STAGE_ANALYSIS, 100);
    return UPDT_OK;
}

// A failure after the unlock: the old images back when the new ones were
// (partly) written, and the partition closed again. Gives `number`.
int Recover(int number, bool restore) {
    if (restore) QORVBootRestoreImages();
    BootPartitionLock();
    return number;
}

// Step 6, between the unlock and the lock of the boot partition: the image
// set is prepared, checked for room, backed up, installed and verified.
// Once the backup is on the volume, the system archive's decompression
// begins beside the rest of the phase. Returns the error number; the
// partition is locked again on every path.
int ReplaceBootImages(UPDTSystemArchiveStaging& archive) {
    const bool skipChecks = Settings().blGroupUpdate || Settings().blUnchecked;
    Enter(UPDT_STAGE_BOOT, 10);
    if (QORVBootInitPatch() != 0) {
        QLOG(LOG_ERR, "fail to initialize patch info");
        return Recover(UPDT_ERR_PREPARE, false);
    }
    Enter(UPDT_STAGE_BOOT, 20);
    if (UPDTCheckBootSpace() != 0) {
        QLOG(LOG_ERR, "not enough size for upgrade");
        return Recover(UPDT_ERR_SPACE, false);
    }
    Enter(UPDT_STAGE_BOOT, 30);
    if (!Settings().blGroupUpdate && BootBackupImages() != 0) {
        QLOG(LOG_ERR, "failed to backup images");
        return Recover(UPDT_ERR_BACKUP, false);
    }
    Enter(UPDT_STAGE_BOOT, 40);
    archive.Begin();
    if (BootInstallImages() != 0) {
        QLOG(LOG_ERR, "failed to install images");
        return Recover(UPDT_ERR_INSTALL, true);
    }
    Enter(UPDT_STAGE_BOOT, 60);
    if (!skipChecks && QORVBootVerifyPatch() != 0) {
        QLOG(LOG_ERR, "failed to verify images");
        return Recover(UPDT_ERR_VERIFY, true);
    }
    // The new set takes the old one's place only now, in one directory write.
    if (BootSwitchImages() != 0) {
        QLOG(LOG_ERR, "failed to install images");
        return Recover(UPDT_ERR_INSTALL, true);
    }
    Enter(UPDT_STAGE_BOOT, 70);
    BootPartitionLock();
    return UPDT_OK;
}

// Steps 5 and 6: the bootloader script, the boot images, the BIOS and the
// System Migration copy.
int BootPhase(UPDTSystemArchiveStaging& archive) {
    Enter(UPDT_STAGE_BOOT, 0);
    if (QORVRedBootUpdCheckAndApply() == -1) {
        QLOG(LOG_ERR, "fail to check if the uboot update is needed");
        return UPDT_ERR_PREPARE;
    }
    if (BootPartitionUnlock() != 0) {
        QLOG(LOG_ERR, "fail to unlock boot partition");
        return UPDT_ERR_VERIFY;
    }
    const int r = ReplaceBootImages(archive);
    if (r != UPDT_OK) return r;

    Enter(UPDT_STAGE_BOOT, 80);
    const int bios = BiosUpgrade();
    if (bios == -1) {
        // The partition is locked already and keeps the new images.
        QLOG(LOG_ERR, "fail to upgrade BIOS");
        return UPDT_ERR_VERIFY;
    }
    if (bios == 1) {
        Enter(UPDT_STAGE_BOOT, 90);
        sleep(kPauseAfterBiosSeconds);
    }
    if (!Settings().blUnchecked && !Settings().blGroupUpdate) CopyImagesForMigration();
    Enter(UPDT_STAGE_BOOT, 100);
    return UPDT_OK;
}

// Steps 7 to 10.
int StagingPhase(UPDTSystemArchiveStaging& archive) {
    Enter(UPDT_STAGE_STAGING, 0);
    if (archive.Finish() != 0) return UPDT_ERR_STAGE;
    Enter(UPDT_STAGE_STAGING, 70);
    UPDTStagePackages(State().szUpdateDir, Settings().szVolume);
    if (!State().blNetworkInstall) RunConfigUpgrade(UPDT_SYSTEM_VERSION_FILE, kUpgradeEventAll, false);
    Enter(UPDT_STAGE_STAGING, 100);
    Enter(UPDT_STAGE_RESULT, 0);
    QLOG(LOG_ERR, "%s", kCongratulation);
    UPDTLogAppend(kCongratulation);
    return UPDT_OK;
}

// Steps 3 to 10, in the working directory of the package. A run that fails
// before the staging step leaves nothing of the archive on the volume.
int RunPhases() {
    int r = EnterUpdateDirectory();
    if (r == UPDT_OK) r = Analyze();
    if (r != UPDT_OK) return r;
    UPDTSystemArchiveStaging archive(State().szUpdateDir, Settings().szVolume, &State().patch,
                                     Settings().blDecompress);
    r = BootPhase(archive);
    if (r == UPDT_OK) r = StagingPhase(archive);
    return r;
}

// Step 12: the outcome into the progress file, the logs and the result.
int Report(int result) {
    State().errorNumber = result;
    if (result == UPDT_OK) {
        UPDTProgressSet(State().stage, 0);
        return UPDT_OK;
    }
    char text[128];
    snprintf(text, sizeof text, "Failed to accomplish the update! (errno = %d)", result);
    QLOG(LOG_ERR, "%s", text);
    UPDTLogAppend(text);
    UPDTProgressSet(State().stage, -result);
    return result;
}

}  // namespace

int UpdateRun() {
    State().stage = UPDT_STAGE_ANALYSIS;
    State().errorNumber = UPDT_OK;
    QLOG(LOG_ERR, "Using QVX 4.0 Layout");
    BootImageTableSetX86();
    QLOG(LOG_ERR, "This is X86 platform");

    State().fdSavedCwd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (State().fdSavedCwd < 0) {
        const int err = errno;
        QLOG(LOG_ERR, "fail to open current directory. errno=%d, %s", err, strerror(err));
        return Report(UPDT_ERR_OPEN_CWD);
    }
    int result = RunPhases();
    if (fchdir(State().fdSavedCwd) != 0) result = UPDT_ERR_RETURN_CWD;
    close(State().fdSavedCwd);
    State().fdSavedCwd = -1;
    return Report(result);
}
