// Is the installed system's partition large enough to extract an update?
// The size of the RAID device or of the first partition of the first disk,
// allowing for the older disk layouts whose first partition can be resized.
#pragma once

#include <cstdint>

inline constexpr int64_t SYSTEM_PARTITION_MARGIN_KIB = 10240;
inline constexpr const char* SYSTEM_RAID_DEVICE = "/dev/md0";
inline constexpr const char* SYSTEM_FIRST_DISK = "/dev/hda";

// 1 when the system partition holds `needKiB` + 10240 KiB; 0 when it does
// not or when its size cannot be found.
int SystemPartitionIsSufficient(int64_t needKiB);

// 1 when partition 1 of `sizeSectors` sectors has an old layout's size and
// partition 3 starts beyond sector 1333331; 0 otherwise.
int SystemPartitionIsResizeable(int64_t sizeSectors);

// The partition query: the size in sectors of partition `partition` (from 1)
// of `szDisk` ("hda" or "/dev/hda"), with its start sector and type, as the
// partition tool lists them; -1 when it cannot be had.
int64_t RCPartitionConfigs(int partition, const char* szDisk, uint64_t* pStart, int* pType);
