// Volumes and file systems of the appliance: the data volumes mounted under
// "/volume", what kind of volume a mount directory is, the space left on a
// file system, and the names of the boot files kept for System Migration.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/szlist.h"

inline constexpr const char* FS_MOUNT_TABLE = "/proc/mounts";
inline constexpr const char* VOLUME_PATH_PREFIX = "/volume";

// FsPathEnum flags.
inline constexpr int FS_PATH_ALL = 0;
// Only file systems mounted with options beginning "rw" whose type is not "aufs".
inline constexpr int FS_PATH_WRITABLE = 0x1;

// Reads /proc/mounts and pushes onto `*ppList` (which may grow) every mount
// directory that starts with "/volume", in the order of the mount table, each
// directory once. A directory mounted more than once is judged by its last
// (visible) mount; octal escapes of the table ("\040" for a space) are decoded.
// Returns the number of directories pushed, or -1: ERR_BAD_PARAMETERS for an
// absent list, ERR_OPEN when the table cannot be read, ERR_OUT_OF_MEMORY when
// the list cannot grow.
int FsPathEnum(SzList** ppList, int flags);

// Kinds of volume directories.
enum VolumePathType : int {
    VOLUME_PATH_INTERNAL = 1,  // "/volume" followed only by digits: "/volume1"
    VOLUME_PATH_USB = 2,       // starts with "/volumeUSB"
    VOLUME_PATH_SATA = 3,      // starts with "/volumeSATA"
    VOLUME_PATH_EXPANSION = 4, // starts with "/volumeX"
    VOLUME_PATH_OTHER = 5,     // anything else, "/volume1/share" and "/volume" included
};

struct VolumePathInfo {
    VolumePathType type;
    int number;  // the digits after the prefix ("/volumeUSB2/usbshare": 2), 0 when none
};

// Classifies a mount directory. 0, or -1 (ERR_BAD_PARAMETERS) for absent arguments.
int VolumePathParse(const char* szPath, VolumePathInfo* pInfo);
// True when `szPath` is an internal volume: "/volume" followed only by digits.
bool VolumePathIsInternal(const char* szPath);

// The device (first field of the mount table) of the last file system
// mounted at `szDir` into `szDev`: 1 found, 0 nothing mounted there, -1
// (ERR_BAD_PARAMETERS, ERR_OPEN, ERR_BUFFER_TOO_SMALL).
int FsMountDeviceGet(const char* szDir, char* szDev, size_t cbDev);

// Bytes of the file system of `szPath` that unprivileged users may still
// take: available blocks times block size (capped at UINT64_MAX); 0 when the
// statistics cannot be read (ERR_STAT recorded).
uint64_t FsGetFsAvailSize(const char* szPath);
// The same into `*pBytes`, telling a failure apart from a full file system:
// 0, or -1 (ERR_STAT, ERR_BAD_PARAMETERS) with errno of statfs kept.
int FsGetFsAvailSizeEx(const char* szPath, uint64_t* pBytes);

// The boot files copied into an installed system for System Migration, in
// their order: "zImage", "rd.gz", "grub_cksum.qorv", "updater", "VERSION".
inline constexpr int SYSTEM_PATCH_FILE_COUNT = 5;
inline constexpr size_t SYSTEM_PATCH_FILE_SLOT = 64;

// Copies the five names into the caller's slots of 64 bytes; `cbSlots` is the
// byte size of the slots (at least 320). Returns the count 5, or -1
// (ERR_BAD_PARAMETERS for absent slots, ERR_BUFFER_TOO_SMALL when they are short).
int QORVSystemPatchFileListGet(char (*pSlots)[SYSTEM_PATCH_FILE_SLOT], size_t cbSlots);
