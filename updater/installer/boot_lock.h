// Opening the boot partition for writing and closing it again: the boot
// semaphore that every process touching the partition shares, the kernel's
// install flag, and the mount of the partition at /tmp/bootmnt.
#pragma once

#include <sys/types.h>

inline constexpr const char* BOOT_DEVICE = "/dev/qorvboot2";
inline constexpr const char* BOOT_MOUNT_POINT = "/tmp/bootmnt";
inline constexpr const char* BOOT_INSTALL_FLAG = "/proc/sys/kernel/qorv_install_flag";
inline constexpr key_t BOOT_SEM_KEY = 0x3262365;

// Takes the boot semaphore, raises the install flag and mounts `szDevice`
// (null: /dev/qorvboot2) at /tmp/bootmnt as ext2 or else vfat. 0 when it is
// mounted; -1 otherwise, with the semaphore and the flag given back. Failing
// to get or wait for the semaphore does not stop it.
int BootPartitionUnlock(const char* szDevice = nullptr);

// Unmounts /tmp/bootmnt, lowers the install flag and signals the semaphore,
// as far as this process raised and took them. Always 0.
int BootPartitionLock(const char* szDevice = nullptr);
