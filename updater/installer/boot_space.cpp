// Room on the boot partition for the new boot images.
#include "updater/installer/boot_space.h"

#include <sys/stat.h>
#include <sys/statfs.h>

#include <cstdint>
#include <string>

#include "core/log.h"
#include "updater/installer/boot_images.h"
#include "updater/installer/boot_lock.h"

int UPDTCheckBootSpace() {
    struct statfs fs {};
    if (statfs(BOOT_MOUNT_POINT, &fs) != 0) {
        QLOG(LOG_ERR, "failed to statfs %s", BOOT_MOUNT_POINT);
        return -1;
    }
    // Starts from the bytes free to unprivileged users, then for each image to update adds the
    // space its current file holds (st_blocks counts 512-byte units) and subtracts the new length:
    // 1000 free + 2048 held − 2500 new leaves 548, so the check passes.
    int64_t available = static_cast<int64_t>(fs.f_bsize) * static_cast<int64_t>(fs.f_bavail);
    for (int i = 0; i < g_bootImageTable.count; ++i) {
        const PATCHINFO& row = g_bootImageTable.rows[i];
        if (!row.fneedupdate) continue;
        struct stat st {};
        // A file that is not there yet frees nothing.
        if (stat((std::string(BOOT_MOUNT_POINT) + "/" + row.file).c_str(), &st) == 0) {
            available += static_cast<int64_t>(st.st_blocks) * 512;
        }
        available -= row.datalen;
    }
    if (available < 0) {
        QLOG(LOG_ERR, "not enough space. %lld", static_cast<long long>(available));
        return -1;
    }
    return 0;
}
