// The system partition checks.
#include "updater/installer/system_partition.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/handles.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/shell.h"

namespace {

constexpr uint64_t kResizeableStart = 1333331;
constexpr int64_t kOldLayoutSizes[] = {273042, 530082};
constexpr uint32_t kResizedKiB = 361431;

const char* SkipBlanks(const char* p) {
    while (*p == ' ' || *p == '\t') ++p;
    return p;
}

const char* SkipWord(const char* p) {
    while (*p != '\0' && *p != ' ' && *p != '\t') ++p;
    return p;
}

// True only when the parse took at least one character and stopped at a space or tab, so a number
// that ends the line or runs into a non-digit fails.
bool EndsAtBlank(const char* start, const char* end) { return end != start && (*end == ' ' || *end == '\t'); }

}  // namespace

int64_t RCPartitionConfigs(int partition, const char* szDisk, uint64_t* pStart, int* pType) {
    if (partition < 1 || szDisk == nullptr) return -1;
    std::string_view disk = szDisk;
    // "hda" and "/dev/hda" give the same command: the path is rebuilt with /dev/ and quoted for
    // the shell.
    if (disk.starts_with("/dev/")) disk.remove_prefix(5);
    const std::string cmd = "/sbin/sfdisk -l -uS -N" + std::to_string(partition) + " " +
                            QLIBCShellQuote("/dev/" + std::string(disk)) + " 2>/dev/null";
    QLIBCPipePtr p = QLIBCShellOpenRead(cmd);
    if (!p) return -1;
    char line[256];
    // Only the first line of output is read; the parse below expects it to be the partition's row.
    if (fgets(line, sizeof line, p.get()) == nullptr) return -1;

    // Device, start, end, sectors, type, system name.
    const char* at = SkipWord(SkipBlanks(line));
    at = SkipBlanks(at);
    char* end = nullptr;
    const uint64_t start = strtoull(at, &end, 10);
    if (!EndsAtBlank(at, end)) return -1;
    // The end column is skipped; it is not needed.
    at = SkipBlanks(SkipWord(SkipBlanks(end)));
    const int64_t sectors = strtoll(at, &end, 10);
    if (!EndsAtBlank(at, end)) return -1;
    at = SkipBlanks(end);
    // The type is read as hexadecimal and must be followed by another column.
    const long type = strtol(at, &end, 16);
    if (!EndsAtBlank(at, end)) return -1;

    // The outputs are set only after every field has parsed; the sector count is the return value.
    if (pStart != nullptr) *pStart = start;
    if (pType != nullptr) *pType = static_cast<int>(type);
    return sectors;
}

int SystemPartitionIsResizeable(int64_t sizeSectors) {
    uint64_t start = 0;
    int type = 0;
    if (RCPartitionConfigs(3, SYSTEM_FIRST_DISK, &start, &type) < 0) {
        QLOG(LOG_ERR, "RCPartitionConfigs(/dev/hda3) failed");
        return 0;
    }
    // Partition 3 must start strictly after kResizeableStart, and partition 1 must match one of
    // kOldLayoutSizes exactly; a failed query counts as not resizeable.
    if (start <= kResizeableStart) {
        QLOG(LOG_ERR, "System Partition is not resizeable. (%llu)", static_cast<unsigned long long>(start));
        return 0;
    }
    for (const int64_t size : kOldLayoutSizes) {
        if (sizeSectors == size) return 1;
    }
    return 0;
}

int SystemPartitionIsSufficient(int64_t needKiB) {
    uint32_t sizeKiB = 0;
    // This check takes "yes" in its exact letter case only.
    if (QLIBCConfSupportRaid(true) == 1) {
        const int fd = open(SYSTEM_RAID_DEVICE, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            QLOG(LOG_ERR, "Failed to open [%s]", SYSTEM_RAID_DEVICE);
            return 0;
        }
        uint64_t bytes = 0;
        const int r = ioctl(fd, BLKGETSIZE64, &bytes);
        close(fd);
        if (r != 0) {
            QLOG(LOG_ERR, "Failed to ioctl get size [BLKGETSIZE64]");
            return 0;
        }
        // The RAID device's size in bytes, cut down to whole KiB.
        sizeKiB = static_cast<uint32_t>(bytes / 1024);
    } else {
        uint64_t start = 0;
        int type = 0;
        const int64_t sectors = RCPartitionConfigs(1, SYSTEM_FIRST_DISK, &start, &type);
        if (sectors < 0) {
            QLOG(LOG_ERR, "RCPartitionConfigs(/dev/hda1) failed");
            return 0;
        }
        // Two sectors count as one KiB unless the layout is resizeable, in which case kResizedKiB
        // is used. With a need of 300000 the requirement is 310240: kResizedKiB (361431) meets it,
        // while a 530082-sector partition counted plainly gives 265041 and does not.
        sizeKiB = SystemPartitionIsResizeable(sectors) ? kResizedKiB : static_cast<uint32_t>(sectors / 2);
    }
    int64_t required = 0;
    // The sum saturates instead of wrapping, so a huge need fails the check rather than turning
    // negative and passing.
    if (__builtin_add_overflow(needKiB, SYSTEM_PARTITION_MARGIN_KIB, &required)) required = INT64_MAX;
    if (required > static_cast<int64_t>(sizeKiB)) {
        QLOG(LOG_ERR, "System Partition is not sufficient. (%lu < %lld)", static_cast<unsigned long>(sizeKiB),
             static_cast<long long>(required));
        return 0;
    }
    return 1;
}
