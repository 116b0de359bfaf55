// Version records of the installed system and of an update package, and the
// checks that decide whether the package may be installed.
#pragma once

#include <cstdint>

inline constexpr const char* UPDT_SYSTEM_INFO_FILE = "/etc.defaults/qorvinfo.conf";
inline constexpr const char* UPDT_SYSTEM_VERSION_FILE = "/etc.defaults/VERSION";
inline constexpr const char* UPDT_ROOT_MOUNT_POINT = "/tmpRoot";

// Buffers the values are read into, the terminating zero included: a longer
// value fails the read.
inline constexpr int UPDT_UNIQUE_SIZE = 33;
inline constexpr int UPDT_MAJOR_SIZE = 5;
inline constexpr int UPDT_MINOR_SIZE = 5;
inline constexpr int UPDT_BUILD_PHASE_SIZE = 17;
inline constexpr int UPDT_BUILD_NUMBER_SIZE = 9;
inline constexpr int UPDT_EXTRACT_SIZE_SIZE = 128;

// The installed system's record.
struct VersionInfo {
    char unique[UPDT_UNIQUE_SIZE];  // model identifier
    int32_t major;
    int32_t minor;
    int32_t versionCode;  // major * 100 + minor % 100
    int32_t buildNumber;
    int32_t buildPhase;
};

// The update package's record; the two sizes are in KiB.
struct PatchVersionInfo {
    char unique[UPDT_UNIQUE_SIZE];
    int32_t major;
    int32_t minor;
    int32_t buildPhase;
    int32_t buildNumber;
    int32_t versionCode;
    int64_t extractSize;         // the system archive unpacked
    int64_t packageExtractSize;  // the packages of the update
};

// Reads <root>/etc.defaults/qorvinfo.conf ("unique") and
// <root>/etc.defaults/VERSION into `pInfo`. 0, or -1 with `*pErr` 8 (no model
// identifier) or 6 (a missing, over-long or invalid version value); with an
// absent argument -1 and `*pErr` untouched. The files must be regular files.
int UPDTGetSystemVersion(const char* szRoot, VersionInfo* pInfo, int* pErr);

// Reads <dir>/VERSION into `pInfo`. 0, or -1 with `*pErr` 7 (the file is not
// a non-empty regular file readable by its owner, or a value is missing,
// over-long or invalid) or 9 (no model identifier).
int UPDTGetPatchVersion(const char* szDir, PatchVersionInfo* pInfo, int* pErr);

// 0 when the package may replace the system, else -1 with `*pErr` 13 (a major
// version of 1 or less), 20 (installed version too old for a direct update;
// only checked outside the network-install environment, with "extramsg" set)
// or 10 (build number not newer, or older when `blEqualBuildAllowed`). On
// success the update log receives the "Upgrade from version ..." line.
int UPDTCheckVersion(const VersionInfo* pSystem, const PatchVersionInfo* pPatch, bool blNetworkInstall,
                     bool blEqualBuildAllowed, int* pErr);

// The analysis before an update run, of the package in the update directory
// (g_updtState.szUpdateDir; the working directory while that is empty). 0, or
// the first refusal's error number: 5, 6, 7, 8, 9, 10, 12, 13, 16 or 20.
// `pInfo` is left as read (cleared when reading failed). "/tmpRoot" is
// unmounted on every return.
int UPDTAnalyzePatch(bool blNetworkInstall, PatchVersionInfo* pInfo);

// Signed decimal as the version files hold it: leading blanks and a sign,
// digits up to the first other character, 0 without a leading number; values
// beyond the type's range are held at its limit.
int32_t UPDTVersionToInt32(const char* szText);
int64_t UPDTVersionToInt64(const char* szText);
