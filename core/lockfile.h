// The appliance's named lock files under /tmp/lock/: advisory locks that
// cooperating programs take before changing a shared file. Locks nest within
// one process by reference counts.
#pragma once

#include <cstdint>

// Modes, in the low four bits of a request: the advisory file lock values.
inline constexpr uint32_t QLIBC_LOCK_SH = 1;
inline constexpr uint32_t QLIBC_LOCK_EX = 2;
inline constexpr uint32_t QLIBC_LOCK_NB = 4;

// One bit per lock file, in the order the table walks them.
inline constexpr uint32_t QLIBC_LOCK_QORVINFO = 0x800;
inline constexpr uint32_t QLIBC_LOCK_PW = 0x10;
inline constexpr uint32_t QLIBC_LOCK_GR = 0x20;
inline constexpr uint32_t QLIBC_LOCK_RC = 0x80;
inline constexpr uint32_t QLIBC_LOCK_HOST = 0x100;
inline constexpr uint32_t QLIBC_LOCK_SMB = 0x40;
inline constexpr uint32_t QLIBC_LOCK_EXPORTS = 0x200;
inline constexpr uint32_t QLIBC_LOCK_NW = 0x400;
inline constexpr uint32_t QLIBC_LOCK_APPLE = 0x1000;
inline constexpr uint32_t QLIBC_LOCK_SNMP = 0x2000;
inline constexpr uint32_t QLIBC_LOCK_WIN = 0x4000;
inline constexpr uint32_t QLIBC_LOCK_TAPEBKP = 0x8000;
inline constexpr uint32_t QLIBC_LOCK_CONNECT = 0x10000;
inline constexpr uint32_t QLIBC_LOCK_USBIDMAP = 0x20000;
inline constexpr uint32_t QLIBC_LOCK_DUSERUID = 0x40000;
inline constexpr uint32_t QLIBC_LOCK_DUSERGID = 0x80000;
inline constexpr uint32_t QLIBC_LOCK_FSTAB = 0x100000;
inline constexpr uint32_t QLIBC_LOCK_HOTSWAP = 0x200000;
inline constexpr uint32_t QLIBC_LOCK_SPACE = 0x400000;
inline constexpr uint32_t QLIBC_LOCK_TTYS1 = 0x800000;
inline constexpr uint32_t QLIBC_LOCK_SRVMGR = 0x1000000;
inline constexpr uint32_t QLIBC_LOCK_QORVMOUNT = 0x2000000;
inline constexpr uint32_t QLIBC_LOCK_LUNBKPTASK = 0x4000000;
inline constexpr uint32_t QLIBC_LOCK_LUNBKP_ENV = 0x8000000;
inline constexpr uint32_t QLIBC_LOCK_PKG = 0x10000000;
inline constexpr uint32_t QLIBC_LOCK_FTP_CURRLOG = 0x20000000;
inline constexpr uint32_t QLIBC_LOCK_SSHD_REFERNCE = 0x40000000;
inline constexpr uint32_t QLIBC_LOCK_SFTP_CURRLOG = 0x80000000;

inline constexpr const char* QLIBC_LOCK_DIR = "/tmp/lock/";

struct QLIBCLockEntry {
    uint32_t bit;
    const char* path;
};
// The 28 lock files in table order.
const QLIBCLockEntry* QLIBCFileLockTable(int* count);

// Locks every file whose bit is in `request` with the mode in its low four
// bits (QLIBC_LOCK_SH or _EX, usually with _NB), trying every 50 ms for at
// most `seconds`. All or nothing: 0, or -1 with ERR_LOCK (ERR_LOCK_DIR,
// ERR_OPEN, ERR_BAD_PARAMETERS) and nothing new held.
int QLIBCFileLock(uint32_t request, int seconds);
// Drops one reference of every held lock whose bit is set; the last one
// releases the file. 0, or -1 when an unlock (ERR_UNLOCK) or close failed.
int QLIBCFileUnlock(uint32_t bits);
// For a new child process: forgets every inherited lock without releasing it.
int QLIBCFileLockCloseAll();
