// The lock table: per-process records of which appliance lock files this
// process holds, how often, and in which mode.
#include "core/lockfile.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <iterator>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "core/errors.h"
#include "core/log.h"

namespace {

// The table is walked in this order, which is not ascending by bit. Each entry has a single bit of
// its own, and every bit is at or above 0x10.
constexpr QLIBCLockEntry kTable[] = {
    {QLIBC_LOCK_QORVINFO, "/tmp/lock/lock_qorvinfo"},
    {QLIBC_LOCK_PW, "/tmp/lock/lock_pw"},
    {QLIBC_LOCK_GR, "/tmp/lock/lock_gr"},
    {QLIBC_LOCK_RC, "/tmp/lock/lock_rc"},
    {QLIBC_LOCK_HOST, "/tmp/lock/lock_host"},
    {QLIBC_LOCK_SMB, "/tmp/lock/lock_smb"},
    {QLIBC_LOCK_EXPORTS, "/tmp/lock/lock_exports"},
    {QLIBC_LOCK_NW, "/tmp/lock/lock_nw"},
    {QLIBC_LOCK_APPLE, "/tmp/lock/lock_apple"},
    {QLIBC_LOCK_SNMP, "/tmp/lock/lock_snmp"},
    {QLIBC_LOCK_WIN, "/tmp/lock/lock_win"},
    {QLIBC_LOCK_TAPEBKP, "/tmp/lock/lock_tapebkp"},
    {QLIBC_LOCK_CONNECT, "/tmp/lock/lock_connect"},
    {QLIBC_LOCK_USBIDMAP, "/tmp/lock/lock_usbidmap"},
    {QLIBC_LOCK_DUSERUID, "/tmp/lock/lock_duseruid"},
    {QLIBC_LOCK_DUSERGID, "/tmp/lock/lock_dusergid"},
    {QLIBC_LOCK_FSTAB, "/tmp/lock/lock_fstab"},
    {QLIBC_LOCK_HOTSWAP, "/tmp/lock/lock_hotswap"},
    {QLIBC_LOCK_SPACE, "/tmp/lock/lock_space"},
    {QLIBC_LOCK_TTYS1, "/tmp/lock/lock_ttys1"},
    {QLIBC_LOCK_SRVMGR, "/tmp/lock/lock_srvmgr"},
    {QLIBC_LOCK_QORVMOUNT, "/tmp/lock/lock_qorvmount"},
    {QLIBC_LOCK_LUNBKPTASK, "/tmp/lock/lock_lunbkptask"},
    {QLIBC_LOCK_LUNBKP_ENV, "/tmp/lock/lock_lunbkp_env"},
    {QLIBC_LOCK_PKG, "/tmp/lock/lock_pkg"},
    {QLIBC_LOCK_FTP_CURRLOG, "/tmp/lock/lock_ftp_currlog"},
    {QLIBC_LOCK_SSHD_REFERNCE, "/tmp/lock/lock_sshd_refernce"},
    {QLIBC_LOCK_SFTP_CURRLOG, "/tmp/lock/lock_sftp_currlog"},
};
constexpr int kEntries = static_cast<int>(std::size(kTable));
// The mode bits sit below 0x10, which is the lowest lock bit, so a request splits into the two
// parts without overlap.
constexpr uint32_t kModeMask = 0xF;

// While held, `stream` stays open on the lock file and carries the flock. `refs` counts the nested
// takes, and `mode` is the mode of the first take.
struct Held {
    FILE* stream = nullptr;
    int refs = 0;
    uint32_t mode = 0;
};

// What this process holds; a forked child starts with a copy.
Held g_held[kEntries];

// Only SH without EX is shared, and only EX without SH is exclusive; QLIBC_LOCK_NB is ignored, and
// SH|EX counts as neither.
bool IsShared(uint32_t mode) { return (mode & (QLIBC_LOCK_SH | QLIBC_LOCK_EX)) == QLIBC_LOCK_SH; }
bool IsExclusive(uint32_t mode) { return (mode & (QLIBC_LOCK_SH | QLIBC_LOCK_EX)) == QLIBC_LOCK_EX; }

// Runs on every lock call and creates the directory and any missing lock file. The chmod sets 0755
// regardless of the umask, which mkdir is subject to.
int PrepareLockFiles() {
    struct stat st;
    if (stat(QLIBC_LOCK_DIR, &st) != 0 || !S_ISDIR(st.st_mode)) {
        if (mkdir(QLIBC_LOCK_DIR, 0700) != 0 || chmod(QLIBC_LOCK_DIR, 0755) != 0) {
            QLOG(LOG_ERR, "Failed to create %s, errno=%m", QLIBC_LOCK_DIR);
            QLIBC_ERR_SET(ERR_LOCK_DIR);
            return -1;
        }
    }
    for (const QLIBCLockEntry& e : kTable) {
        // An existing regular file is kept as it is; lock files are never written, only opened.
        if (stat(e.path, &st) == 0 && S_ISREG(st.st_mode)) continue;
        const int fd = open(e.path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            QLOG(LOG_ERR, "Failed to create %s, errno=%m", e.path);
            QLIBC_ERR_SET(ERR_OPEN);
            return -1;
        }
        close(fd);
    }
    return 0;
}

// Releases the entry outright, whatever its count.
int Release(Held& h) {
    int result = 0;
    if (flock(fileno(h.stream), LOCK_UN) != 0) {
        QLIBC_ERR_SET(ERR_UNLOCK);
        result = -1;
    }
    if (fclose(h.stream) != 0) result = -1;
    // The entry is emptied even when unlocking or closing failed.
    h = Held{};
    return result;
}

enum class Attempt { kTaken, kBusy, kRefused };

// One walk over the table. On anything but kTaken, nothing new is held.
Attempt TryOnce(uint32_t bits, uint32_t mode) {
    // `touched` collects the bits taken or re-referenced in this walk, so the QLIBCFileUnlock on
    // failure undoes exactly these. New takes are released, and re-held ones lose the reference
    // just added.
    uint32_t touched = 0;
    for (int i = 0; i < kEntries; ++i) {
        if ((bits & kTable[i].bit) == 0) continue;
        Held& h = g_held[i];
        if (h.stream != nullptr) {
            // A lock already held only gains a reference, and its recorded mode stays. An
            // exclusive hold also satisfies a shared request.
            ++h.refs;
            touched |= kTable[i].bit;
            // Taking it again in a stronger mode would silently stay shared.
            if (IsShared(h.mode) && IsExclusive(mode)) {
                QLIBCFileUnlock(touched);
                return Attempt::kRefused;
            }
            continue;
        }
        FILE* stream = fopen(kTable[i].path, "re");
        if (stream == nullptr) {
            QLIBCFileUnlock(touched);
            return Attempt::kBusy;
        }
        // The mode bits are passed to flock as they are, since their values equal LOCK_SH, LOCK_EX
        // and LOCK_NB. Without QLIBC_LOCK_NB the call waits until the lock is granted.
        if (flock(fileno(stream), static_cast<int>(mode)) != 0) {
            fclose(stream);
            QLIBCFileUnlock(touched);
            return Attempt::kBusy;
        }
        h = Held{stream, 1, mode};
        touched |= kTable[i].bit;
    }
    return Attempt::kTaken;
}

}  // namespace

const QLIBCLockEntry* QLIBCFileLockTable(int* count) {
    if (count != nullptr) *count = kEntries;
    return kTable;
}

int QLIBCFileLock(uint32_t request, int seconds) {
    // For example, QLIBC_LOCK_PW|QLIBC_LOCK_EX|QLIBC_LOCK_NB (0x16) gives mode 6 and bits 0x10.
    const uint32_t mode = request & kModeMask;
    const uint32_t bits = request & ~kModeMask;
    // Only a shared or an exclusive lock, optionally non-blocking, is a lock:
    // anything else would report success with nothing held.
    if (seconds < 0 || !(IsShared(mode) || IsExclusive(mode)) || (mode & ~(QLIBC_LOCK_SH | QLIBC_LOCK_EX | QLIBC_LOCK_NB)) != 0) {
        QLOG(LOG_ERR, "Bad parameters request=0x%X seconds=%d", request, seconds);
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    if (PrepareLockFiles() != 0) return -1;

    // `limit` and `elapsed` count hundredths of a second, and each 50 ms pause adds 5. With 2
    // seconds the limit is 200 and the loop stops at 205, after 41 pauses and 42 attempts. With 0
    // seconds there is a single attempt.
    const int64_t limit = static_cast<int64_t>(seconds) * 100;
    int64_t elapsed = 0;
    for (;;) {
        const Attempt a = TryOnce(bits, mode);
        if (a == Attempt::kTaken) return 0;
        if (a == Attempt::kRefused) {
            QLOG(LOG_ERR, "Lock 0x%X held shared, may not be taken exclusive", bits);
            QLIBC_ERR_SET(ERR_LOCK);
            return -1;
        }
        if (limit == 0) break;
        const timespec pause{0, 50L * 1000 * 1000};
        nanosleep(&pause, nullptr);
        elapsed += 5;
        if (elapsed > limit) break;
    }
    QLIBC_ERR_SET(ERR_LOCK);
    return -1;
}

int QLIBCFileUnlock(uint32_t bits) {
    int result = 0;
    for (int i = 0; i < kEntries; ++i) {
        Held& h = g_held[i];
        // Bits that are not held are skipped, and mode bits match no entry, so a whole request
        // value may be passed.
        if ((bits & kTable[i].bit) == 0 || h.stream == nullptr) continue;
        if (h.refs > 1) {
            --h.refs;
        } else if (Release(h) != 0) {
            result = -1;
        }
    }
    return result;
}

int QLIBCFileLockCloseAll() {
    int result = 0;
    for (Held& h : g_held) {
        // The streams are closed without LOCK_UN. A flock belongs to the open file description
        // shared with the parent, so closing the child's copy leaves the parent's lock in place.
        if (h.stream != nullptr && fclose(h.stream) != 0) result = -1;
        h = Held{};
    }
    return result;
}
