// Room on the data volumes, the installed system's root partition at
// "/tmpRoot", the copy of the boot files for System Migration, and the
// staging of the system archive and the packages for the next boot.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "updater/driver/version.h"

inline constexpr const char* UPDT_MIGRATION_PATCH_DIR = "/.qorv/patch";
inline constexpr const char* UPDT_STAGED_TAR = "QorvUpgrade.tar";
// The decompression writes QorvUpgrade.tar under this suffix first; the next
// boot never looks at that name.
inline constexpr const char* UPDT_STAGED_PART_SUFFIX = ".part";
inline constexpr const char* UPDT_STAGED_TAR_GZ = "QorvUpgrade.tar.gz";
inline constexpr const char* UPDT_STAGED_PACKAGES = "QorvUpgradePackages";
inline constexpr const char* UPDT_XZ = "/usr/bin/xz";

// 0 when an internal volume mounted read-write has strictly more than twice
// `packageExtractSizeKiB` available, or when no internal volume is mounted;
// -1 otherwise. An insufficient volume sets "extramsg" with the megabytes it
// would need; an unreadable mount table logs and fails.
int CheckPackageSize(int64_t packageExtractSizeKiB);

// The installed system's root device: "/dev/md0" on RAID models, else
// "/dev/sda1". 0, or -1 (ERR_BAD_PARAMETERS, ERR_BUFFER_TOO_SMALL).
int UPDTRootDevicePath(char* szDev, size_t cbDev);

// Mounts `szDev` at `szDir` (made when missing). 0 when it is mounted there,
// already or now; else the non-zero status of the failed command.
int UPDTMountRoot(const char* szDev, const char* szDir);
// Forced unmount; the command's exit status (-1 when it could not be run).
int UPDTUmount(const char* szDir);

// Copies the system patch files from the working directory into
// /tmpRoot/.qorv/patch of the installed system, emptied first. Failures are
// logged only; "/tmpRoot" is synced and unmounted on every return.
void CopyImagesForMigration();

// Stages <dir>/hda1.tgz on the volume: decompressed to QorvUpgrade.tar when
// `blDecompress` or when the volume has room for both extract sizes, else
// moved as QorvUpgrade.tar.gz. Either lands under a working name (".part")
// and takes its staged name only once synced, after the other staged form of
// an earlier run was removed for good; a moved archive that a killed run left
// under the working name is published by the next. A failed decompression
// leaves no QorvUpgrade.tar. Reports 'C' progress while decompressing. 0
// (also when there is no hda1.tgz) or -1.
int UPDTStageSystemArchive(const char* szUpdateDir, const char* szVolume, const PatchVersionInfo* pPatch,
                           bool blDecompress);

// The same staging in two halves, so that a decompression can work while
// the boot images are installed: it needs only the package and the volume,
// and writes nothing but its working file until it is published.
// Begin() chooses the form by the room the volume has then and, for a
// decompression, starts it in the background (a move changes the package
// and waits for Finish()). Finish() is the staging step: it follows the
// decompression to its end with the 'C' reports, publishes what was staged
// and gives 0 or -1 as UPDTStageSystemArchive. Destroyed before Finish(),
// it stops the decompression and removes its working file: a run that
// fails stages nothing. The decompressor also dies when the run itself is
// killed, so a rerun never shares the volume with it.
class UPDTSystemArchiveStaging {
public:
    UPDTSystemArchiveStaging(const char* szUpdateDir, const char* szVolume, const PatchVersionInfo* pPatch,
                             bool blDecompress);
    ~UPDTSystemArchiveStaging();
    UPDTSystemArchiveStaging(const UPDTSystemArchiveStaging&) = delete;
    UPDTSystemArchiveStaging& operator=(const UPDTSystemArchiveStaging&) = delete;

    // Once; Finish() begins by itself when nobody did.
    void Begin();
    // Once.
    int Finish();

private:
    enum class Form { kNone, kMove, kDecompress };
    std::string Source() const;
    std::string Tar() const;
    std::string TarGz() const;
    std::string Part() const;
    std::string MovedPart() const;
    int FinishDecompression();
    void RemoveIncomplete() const;

    std::string updateDir_, volume_;
    PatchVersionInfo patch_;
    bool alwaysDecompress_;
    bool begun_ = false;
    Form form_ = Form::kNone;
    pid_t decompressor_ = -1;
};

// Moves <dir>/packages to QorvUpgradePackages on the volume, in place of an
// earlier run's folder, and syncs the volume. Failures are logged only.
void UPDTStagePackages(const char* szUpdateDir, const char* szVolume);

// The 'C' value of a decompression: the percent target KiB * 100 / extract
// KiB (integers), times 0.7 in floating point, cut toward zero and held
// within 0..999; 0 when the extract size is not positive.
int UPDTDecompressProgress(int64_t targetBytes, int64_t extractSizeKiB);
