// Is there room on an internal data volume for the packages of an update?
#include <cstdint>
#include <cstdio>

#include "core/errors.h"
#include "core/handles.h"
#include "core/log.h"
#include "core/szlist.h"
#include "sdk/appliance/volume.h"
#include "updater/driver/progress.h"
#include "updater/driver/staging.h"

namespace {

constexpr int kMountListSize = 1024;

int Finish(int result) {
    QLOG(LOG_ERR, "%s, err=%d", "CheckPackageSize", result);
    return result;
}

}  // namespace

int CheckPackageSize(int64_t packageExtractSizeKiB) {
    // A size from the package's VERSION file may be absurd: twice it is held
    // at the limit, which no volume has.
    int64_t need = 0;
    if (__builtin_mul_overflow(packageExtractSizeKiB, 2, &need)) {
        need = packageExtractSizeKiB < 0 ? INT64_MIN : INT64_MAX;
    }
    QLIBCSzListPtr list(QLIBCSzListAlloc(kMountListSize));
    if (!list) return Finish(-1);
    SzList* raw = list.release();
    const int listed = FsPathEnum(&raw, FS_PATH_WRITABLE);
    list.reset(raw);
    if (listed < 0) {
        QLOG(LOG_ERR, "Failed to enumerate file system path, errno=%d \n", QLIBCErrGet());
        return Finish(-1);
    }

    const int count = static_cast<int>(list->count);
    int external = 0;
    bool passed = false;
    for (int i = 0; i < count && !passed; ++i) {
        const char* dir = QLIBCSzListGet(list.get(), i);
        if (!VolumePathIsInternal(dir)) {
            ++external;
            continue;
        }
        // Below 2^54 KiB, so the signed comparison is exact.
        const auto availKiB = static_cast<int64_t>(FsGetFsAvailSize(dir) >> 10);
        passed = availKiB > need;
    }
    if (count != external) {
        QLOG(LOG_ERR, "[%s] Find [%d] internal volume, external volume count= [%d]", "CheckPackageSize", count,
             external);
        if (!passed) {
            char sentence[160];
            (void)snprintf(sentence, sizeof sentence,
                     "Insufficient capacity for update. Please make sure the volume has at least %.2f MB available.",
                     static_cast<double>((need >> 10) + 1));
            UPDTMessageSet(sentence);
            return Finish(-1);
        }
    }
    return Finish(0);
}
