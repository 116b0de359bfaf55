// Version records and the compatibility checks of an update package.
#include "updater/driver/version.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "core/errors.h"
#include "core/keyvalue.h"
#include "core/log.h"
#include "updater/driver/progress.h"
#include "updater/driver/staging.h"
#include "updater/driver/updater.h"
#include "updater/installer/system_partition.h"

namespace {

// Only the first 32 characters of the two "unique" keys are compared, ignoring case, so keys that
// differ only after that count as the same.
constexpr size_t kUniqueCompareLength = 32;
// The installed version is too old for a direct update; the number is shared
// with a failed install of the boot images.
constexpr int kErrTooOld = UPDT_ERR_INSTALL;
// Chosen by UPDTCheckVersion when the installed version code is 200 or lower, e.g. 150.
constexpr const char* kMsgQvx22First = "Please upgrade to QVX 2.2 first.";
// Chosen for installed version codes 201 to 399, e.g. 350.
constexpr const char* kMsgQvx40First = "Please upgrade to QVX 4.0 first.";
constexpr const char* kMsgSystemVolume =
    "System volume is insufficient to extract upgrade patch, please backup all files and restore to factory default.";

// stat follows symbolic links, so a link to a regular file passes.
bool IsRegularFile(const char* path) {
    struct stat st {};
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// A key of a version file. Only regular files are read: a device or a pipe in
// place of the file would never end.
bool ReadKey(const char* file, const char* key, char* value, int size) {
    // A missing file or a non-regular one fails with the library error ERR_OPEN before any read is
    // tried.
    if (!IsRegularFile(file)) {
        QLIBC_ERR_SET(ERR_OPEN);
        return false;
    }
    // The key counts as found only when the library returns a positive value; zero and negative
    // results both give false.
    return QLIBCFileGetKeyValue(file, key, value, size, 0) > 0;
}

// "%s/%s" of a directory and a name; false when it does not fit. The system's
// files are joined without their leading slash: "//etc.defaults/VERSION" for
// the running system, "/tmpRoot/etc.defaults/VERSION" for the disk.
template <size_t N>
bool JoinPath(char (&out)[N], const char* dir, const char* name) {
    // snprintf returns the length it wanted to write, so a result of N or more means the path was
    // cut. With N = 128, "/tmpRoot" joined with "etc.defaults/VERSION" gives 29 characters and
    // passes.
    const int n = snprintf(out, N, "%s/%s", dir, name);
    return n >= 0 && static_cast<size_t>(n) < N;
}

// The minor version keeps only its last two digits and the sum is formed in 64 bits, then clamped.
// Major 4 and minor 0 give 400; major 4 and minor 123 give 423; a minor of -5 gives 395, because %
// keeps the sign.
int32_t VersionCode(int32_t major, int32_t minor) {
    const int64_t code = static_cast<int64_t>(major) * 100 + minor % 100;
    if (code > INT32_MAX) return INT32_MAX;
    if (code < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(code);
}

// A code above 99 needs a major of at least 1 (1.0 gives 100). A build number of 0 marks a missing
// or unparsed value.
bool IsValid(int32_t buildNumber, int32_t versionCode) { return buildNumber != 0 && versionCode > 99; }

// The texts of the version keys, in the order they are read.
struct VersionTexts {
    char major[UPDT_MAJOR_SIZE] = "";
    char minor[UPDT_MINOR_SIZE] = "";
    char buildPhase[UPDT_BUILD_PHASE_SIZE] = "";
    char buildNumber[UPDT_BUILD_NUMBER_SIZE] = "";
};

// Checks in a fixed order: the package's VERSION, room on the system partition, the running
// system's version and unique key, and room for the package on a volume. Only a network install
// goes on to the disk's system. Returns an error number. It can leave /tmpRoot mounted, and the
// caller unmounts it.
int AnalyzeSteps(bool blNetworkInstall, PatchVersionInfo* pInfo) {
    // An empty update directory falls back to the current directory.
    const char* dir = g_updtState.szUpdateDir[0] != '\0' ? g_updtState.szUpdateDir : ".";
    int err = 0;
    *pInfo = PatchVersionInfo{};
    if (UPDTGetPatchVersion(dir, pInfo, &err) != 0) {
        *pInfo = PatchVersionInfo{};
        return err;
    }
    // A result of 0 is taken as too little room for the patch's extract size.
    if (SystemPartitionIsSufficient(pInfo->extractSize) == 0) {
        UPDTMessageSet(kMsgSystemVolume);
        return UPDT_ERR_SPACE;
    }
    VersionInfo system{};
    if (UPDTGetSystemVersion("/", &system, &err) != 0) return err;
    if (UPDTCheckVersion(&system, pInfo, blNetworkInstall, false, &err) != 0) return err;
    if (strncasecmp(system.unique, pInfo->unique, kUniqueCompareLength) != 0) {
        QLOG(LOG_ERR, "Org Unique = [%s], New Unique=[%s]", system.unique, pInfo->unique);
        return UPDT_ERR_COMPANY;
    }
    // CheckPackageSize sets its own message; its -1 is reported here as a space error.
    if (CheckPackageSize(pInfo->packageExtractSize) != 0) return UPDT_ERR_SPACE;
    if (!blNetworkInstall) return UPDT_OK;

    // The running system is the network-install environment: the system to
    // be replaced is on the disk, if there is one.
    char device[32] = "";
    // A root device path that does not fit in 32 bytes fails like a failed mount.
    if (UPDTRootDevicePath(device, sizeof device) != 0 || UPDTMountRoot(device, UPDT_ROOT_MOUNT_POINT) != 0) {
        QLOG(LOG_ERR, "fail to mount root partition at %s", UPDT_ROOT_MOUNT_POINT);
        return UPDT_ERR_MOUNT_ROOT;
    }
    VersionInfo disk{};
    // A disk with no readable system version is still updated; its error value is dropped.
    if (UPDTGetSystemVersion(UPDT_ROOT_MOUNT_POINT, &disk, &err) != 0) return UPDT_OK;
    // Here an equal build number is accepted, so a disk that already has the package's build is
    // not refused.
    if (UPDTCheckVersion(&disk, pInfo, blNetworkInstall, true, &err) != 0) return err;
    return UPDT_OK;
}

}  // namespace

// Parses like strtoll in base 10 but saturates instead of setting errno. It skips leading space
// and \t to \r, then takes an optional sign and digits up to the first non-digit. " 42abc" gives
// 42; "", "+" and "x" give 0; "-9223372036854775809" gives INT64_MIN.
int64_t UPDTVersionToInt64(const char* szText) {
    if (szText == nullptr) return 0;
    const char* p = szText;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    int64_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        const int digit = *p - '0';
        // Accumulated toward the sign, so INT64_MIN itself is reachable.
        if (__builtin_mul_overflow(value, 10, &value) ||
            __builtin_add_overflow(value, negative ? -digit : digit, &value)) {
            // On the first overflow the value is pinned to the limit toward the sign, and the
            // digits that follow are ignored.
            return negative ? INT64_MIN : INT64_MAX;
        }
    }
    return value;
}

// Parsed in 64 bits and clamped, so "3000000000" becomes INT32_MAX rather than wrapping.
int32_t UPDTVersionToInt32(const char* szText) {
    const int64_t value = UPDTVersionToInt64(szText);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

// Fills pInfo only after the unique key and all four version keys are read. A read failure leaves
// pInfo untouched, but an invalid build or version leaves it filled and still returns -1. A
// missing unique key gives UPDT_ERR_READ_MODEL; every other failure gives UPDT_ERR_READ_VERSION.
int UPDTGetSystemVersion(const char* szRoot, VersionInfo* pInfo, int* pErr) {
    if (szRoot == nullptr || pInfo == nullptr || pErr == nullptr) {
        QLOG(LOG_ERR, "bad parameters");
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    char path[128];
    char unique[UPDT_UNIQUE_SIZE] = "";
    if (!JoinPath(path, szRoot, UPDT_SYSTEM_INFO_FILE + 1) ||
        !ReadKey(path, "unique", unique, sizeof unique)) {
        QLOG(LOG_ERR, "fail to read company in %s", path);
        *pErr = UPDT_ERR_READ_MODEL;
        return -1;
    }
    // The first key that cannot be read is logged, the keys after it are skipped, and the function
    // falls through to the version error.
    VersionTexts t;
    const bool joined = JoinPath(path, szRoot, UPDT_SYSTEM_VERSION_FILE + 1);
    if (!joined || !ReadKey(path, "majorversion", t.major, sizeof t.major)) {
        QLOG(LOG_ERR, "fail to read major version in %s", path);
    } else if (!ReadKey(path, "minorversion", t.minor, sizeof t.minor)) {
        QLOG(LOG_ERR, "fail to read minor version in %s", path);
    } else if (!ReadKey(path, "buildphase", t.buildPhase, sizeof t.buildPhase)) {
        QLOG(LOG_ERR, "fail to read buildphase in %s", path);
    } else if (!ReadKey(path, "buildnumber", t.buildNumber, sizeof t.buildNumber)) {
        QLOG(LOG_ERR, "fail to read buildnumber in %s", path);
    } else {
        (void)snprintf(pInfo->unique, sizeof pInfo->unique, "%s", unique);
        pInfo->major = UPDTVersionToInt32(t.major);
        pInfo->minor = UPDTVersionToInt32(t.minor);
        pInfo->buildNumber = UPDTVersionToInt32(t.buildNumber);
        pInfo->buildPhase = UPDTVersionToInt32(t.buildPhase);
        pInfo->versionCode = VersionCode(pInfo->major, pInfo->minor);
        if (IsValid(pInfo->buildNumber, pInfo->versionCode)) return 0;
        QLOG(LOG_ERR, "bad buildnumber or version of system in [%s]: %s, %s, %s", szRoot, t.buildNumber, t.major,
             t.minor);
    }
    *pErr = UPDT_ERR_READ_VERSION;
    return -1;
}

// VERSION must be a non-empty regular file with its owner-read bit set. Only that mode bit is
// checked, not the caller's access. A missing "unique" key gives UPDT_ERR_READ_PATCH_MODEL; every
// other failure gives UPDT_ERR_READ_PATCH_VERSION.
int UPDTGetPatchVersion(const char* szDir, PatchVersionInfo* pInfo, int* pErr) {
    if (szDir == nullptr || pInfo == nullptr || pErr == nullptr) {
        QLOG(LOG_ERR, "bad parameters");
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    char path[512];
    struct stat st {};
    const bool joined = JoinPath(path, szDir, "VERSION");
    if (!joined || stat(path, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IRUSR) == 0 || st.st_size < 1) {
        QLOG(LOG_ERR, "the file [%s]", path);
        *pErr = UPDT_ERR_READ_PATCH_VERSION;
        return -1;
    }
    char unique[UPDT_UNIQUE_SIZE] = "";
    if (!ReadKey(path, "unique", unique, sizeof unique)) {
        *pErr = UPDT_ERR_READ_PATCH_MODEL;
        return -1;
    }
    VersionTexts t;
    char extract[UPDT_EXTRACT_SIZE_SIZE] = "";
    char packageExtract[UPDT_EXTRACT_SIZE_SIZE] = "";
    if (!ReadKey(path, "majorversion", t.major, sizeof t.major)) {
        QLOG(LOG_ERR, "Fail to read new major version");
    } else if (!ReadKey(path, "minorversion", t.minor, sizeof t.minor)) {
        QLOG(LOG_ERR, "Fail to read new minor version");
    } else if (!ReadKey(path, "buildphase", t.buildPhase, sizeof t.buildPhase)) {
        QLOG(LOG_ERR, "Fail to read new build phase");
    } else if (!ReadKey(path, "buildnumber", t.buildNumber, sizeof t.buildNumber)) {
        QLOG(LOG_ERR, "Fail to read new build number");
    } else if (!ReadKey(path, "extractsize", extract, sizeof extract)) {
        QLOG(LOG_ERR, "Fail to get patch size");
    } else if (!ReadKey(path, "packageextractsize", packageExtract, sizeof packageExtract)) {
        QLOG(LOG_ERR, "Fail to get package size");
    } else {
        (void)snprintf(pInfo->unique, sizeof pInfo->unique, "%s", unique);
        pInfo->major = UPDTVersionToInt32(t.major);
        pInfo->minor = UPDTVersionToInt32(t.minor);
        pInfo->buildPhase = UPDTVersionToInt32(t.buildPhase);
        pInfo->buildNumber = UPDTVersionToInt32(t.buildNumber);
        pInfo->versionCode = VersionCode(pInfo->major, pInfo->minor);
        // The extract sizes go through the 64-bit parser, so a non-numeric value becomes 0 rather
        // than an error.
        pInfo->extractSize = UPDTVersionToInt64(extract);
        pInfo->packageExtractSize = UPDTVersionToInt64(packageExtract);
        if (IsValid(pInfo->buildNumber, pInfo->versionCode)) return 0;
        QLOG(LOG_ERR, "bad buildnumber or version of patch in [%s]: %s, %s, %s", path, t.buildNumber, t.major,
             t.minor);
    }
    *pErr = UPDT_ERR_READ_PATCH_VERSION;
    return -1;
}

// A major of 1 or less on either side is refused. Outside a network install, an installed code of
// 399 or less is refused with the matching message. The build must then be newer: strictly
// greater, or at least equal when blEqualBuildAllowed is set. Only on success is the upgrade line
// appended to the log.
int UPDTCheckVersion(const VersionInfo* pSystem, const PatchVersionInfo* pPatch, bool blNetworkInstall,
                     bool blEqualBuildAllowed, int* pErr) {
    if (pSystem == nullptr || pPatch == nullptr || pErr == nullptr) {
        QLOG(LOG_ERR, "bad parameters");
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    if (pSystem->major <= 1 || pPatch->major <= 1) {
        QLOG(LOG_ERR, "orgMajorVersion=%d, patch version: %d", pSystem->major, pPatch->major);
        *pErr = UPDT_ERR_PATCH;
        return -1;
    }
    if (!blNetworkInstall) {
        // 201 (version 2.1) is sent to 4.0 as well: the boundaries are 200 and 399.
        if (pSystem->versionCode <= 399) {
            QLOG(LOG_ERR, "orgQVXVersion=%d", pSystem->versionCode);
            UPDTMessageSet(pSystem->versionCode <= 200 ? kMsgQvx22First : kMsgQvx40First);
            *pErr = kErrTooOld;
            return -1;
        }
    }
    const bool newer = blEqualBuildAllowed ? pPatch->buildNumber >= pSystem->buildNumber
                                           : pPatch->buildNumber > pSystem->buildNumber;
    // Logged before the decision, so a refused build still leaves both numbers in the log.
    QLOG(LOG_ERR, "orgBuildNumber = %d, newBuildNumber=%d", pSystem->buildNumber, pPatch->buildNumber);
    if (!newer) {
        *pErr = UPDT_ERR_VERSION;
        return -1;
    }
    char line[160];
    (void)snprintf(line, sizeof line, "Upgrade from version %d.%d.%d.%d to version %d.%d.%d.%d", pSystem->major,
             pSystem->minor, pSystem->buildPhase, pSystem->buildNumber, pPatch->major, pPatch->minor,
             pPatch->buildPhase, pPatch->buildNumber);
    UPDTLogAppend(line);
    return 0;
}

// A null pInfo is replaced by a scratch record, so the analysis can run just for its verdict.
// /tmpRoot is unmounted after every analysis, mounted or not, and the unmount's status is ignored.
int UPDTAnalyzePatch(bool blNetworkInstall, PatchVersionInfo* pInfo) {
    PatchVersionInfo scratch{};
    const int result = AnalyzeSteps(blNetworkInstall, pInfo != nullptr ? pInfo : &scratch);
    UPDTUmount(UPDT_ROOT_MOUNT_POINT);
    return result;
}
