// Temporary files and working names, existence checks, touch and sync.
#include "core/fileops.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/handles.h"
#include "core/log.h"

namespace {

// Numbers the names made by QLIBCFileTmpName within this process; it advances on every call that
// passes the parameter check, even when the name then does not fit.
int g_tmpNameCounter = 0;

// The longest working name accepted, in bytes, not counting the terminating NUL.
constexpr size_t kMaxPath = 4095;
constexpr size_t kWorkSuffix = 6;  // the "XXXXXX"
constexpr int kWorkLinkTries = 100;

// True when `name` is "<base>.<pid>.XXXXXX"; sets `pid`.
bool IsWorkName(std::string_view name, std::string_view base, pid_t& pid) {
    // The shortest match is the base, a dot, one pid digit, a dot and the six suffix characters:
    // for base "conf", "conf.7.aB3xZ9" is 13 bytes, the least allowed.
    if (name.size() < base.size() + 3 + kWorkSuffix || !name.starts_with(base) || name[base.size()] != '.')
        return false;
    const std::string_view rest = name.substr(base.size() + 1);
    const size_t dot = rest.find('.');
    // At most nine pid digits keeps `value` well inside pid_t, and exactly six characters must
    // follow the second dot.
    if (dot == 0 || dot == std::string_view::npos || dot > 9 || rest.size() - dot - 1 != kWorkSuffix) return false;
    long value = 0;
    for (const char c : rest.substr(0, dot)) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    for (const char c : rest.substr(dot + 1)) {
        if (isalnum(static_cast<unsigned char>(c)) == 0) return false;
    }
    pid = static_cast<pid_t>(value);
    // A pid of zero, such as "conf.000.aB3xZ9", is not a working name.
    return value > 0;
}

// EPERM means the process exists under another user, so it counts as living; this process's own
// pid counts as dead, so its leftovers are removed.
bool Alive(pid_t pid) { return pid != getpid() && (kill(pid, 0) == 0 || errno == EPERM); }

// Fills the trailing "XXXXXX" of `name` with random letters and digits.
bool FillSuffix(std::string& name) {
    static constexpr std::string_view kChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[kWorkSuffix];
    if (getrandom(bytes, sizeof(bytes), 0) != static_cast<ssize_t>(sizeof(bytes))) return false;
    // Each random byte picks one of the 62 characters by remainder: byte 200 gives index 200 % 62
    // = 14, which is 'O'.
    for (size_t i = 0; i < kWorkSuffix; ++i) name[name.size() - kWorkSuffix + i] = kChars[bytes[i] % kChars.size()];
    return true;
}

}  // namespace

FILE* QLIBCFileTempfileOpen(char* szTemplate) {
    if (szTemplate == nullptr) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    // mkostemp fills in the "XXXXXX" in place, so on success the caller's buffer holds the real
    // name.
    const int fd = mkostemp(szTemplate, O_CLOEXEC);
    if (fd < 0) {
        QLOG(LOG_ERR, "Failed to create %s, errno=%m", szTemplate);
        QLIBC_ERR_SET(ERR_OPEN);
        return nullptr;
    }
    FILE* f = fdopen(fd, "w");
    // The file already exists at this point, so a failed fdopen also removes it rather than
    // leaving an empty file behind.
    if (f == nullptr) {
        close(fd);
        unlink(szTemplate);
        QLIBC_ERR_SET(ERR_OPEN);
    }
    return f;
}

int QLIBCFileTmpName(const char* szPrefix, char* szBuf, size_t cbBuf) {
    if (szPrefix == nullptr || szBuf == nullptr || cbBuf == 0) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    // For example, prefix "/tmp/q", pid 42 and counter 3 give "/tmp/q42-3".
    const int n = snprintf(szBuf, cbBuf, "%s%d-%d", szPrefix, static_cast<int>(getpid()), g_tmpNameCounter++);
    if (n < 0 || static_cast<size_t>(n) >= cbBuf) {
        // A truncated name is cleared so the caller cannot use part of one.
        szBuf[0] = '\0';
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    return 0;
}

std::string QLIBCFileWorkTemplate(const char* szTarget) {
    std::string name = std::string(szTarget) + "." + std::to_string(getpid()) + ".XXXXXX";
    if (name.size() > kMaxPath) {
        errno = ENAMETOOLONG;
        return "";
    }
    return name;
}

void QLIBCFileRemoveStaleWork(const char* szTarget, mode_t type) {
    const std::string_view path(szTarget);
    const size_t slash = path.rfind('/');
    // "/a" scans "/", "a/b" scans "a", and a bare "b" scans ".".
    const std::string dir = slash == std::string_view::npos ? "." : std::string(path.substr(0, slash == 0 ? 1 : slash));
    const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // opendir, kill and fstatat may change errno, and the caller's value must survive the scan.
    const int saved = errno;
    const QLIBCDirPtr d(opendir(dir.c_str()));
    while (d) {
        const dirent* e = readdir(d.get());
        if (e == nullptr) break;
        pid_t pid = 0;
        if (!IsWorkName(e->d_name, base, pid) || Alive(pid)) continue;
        struct stat st;
        // AT_SYMLINK_NOFOLLOW makes a link be judged as a link, not by what it points to.
        if (fstatat(dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || (st.st_mode & S_IFMT) != type)
            continue;
        if (unlinkat(dirfd(d.get()), e->d_name, 0) == 0) {
            QLOG(LOG_WARNING, "Removed %s/%s, left by a writer that was stopped", dir.c_str(), e->d_name);
        }
    }
    errno = saved;
}

std::string QLIBCFileWorkSymlink(const char* szLinkText, const char* szPath) {
    std::string name = QLIBCFileWorkTemplate(szPath);
    if (name.empty()) return "";
    QLIBCFileRemoveStaleWork(szPath, S_IFLNK);
    // Only EEXIST, a clash with an existing name, leads to another try with a fresh suffix; any
    // other failure ends at once.
    for (int i = 0; i < kWorkLinkTries; ++i) {
        if (!FillSuffix(name)) return "";
        if (symlink(szLinkText, name.c_str()) == 0) return name;
        if (errno != EEXIST) return "";
    }
    return "";
}

namespace {

// Opens `szPath` read-only and hands the descriptor to `sync`.
int SyncByPath(const char* szPath, int (*sync)(int)) {
    if (szPath == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // O_RDONLY also opens a folder, and QLIBCFd closes the descriptor on every return.
    const QLIBCFd fd(open(szPath, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0 || sync(fd.get()) != 0) return -1;
    return 0;
}

}  // namespace

int QLIBCFileSync(const char* szPath) { return SyncByPath(szPath, fsync); }

int QLIBCFileSyncFileSystem(const char* szPath) { return SyncByPath(szPath, syncfs); }

int QLIBCFileExist(const char* szPath) {
    struct stat st;
    // stat follows symbolic links, so a link to a regular file counts as existing.
    return szPath != nullptr && stat(szPath, &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}

int QLIBCFileTouch(const char* szPath) {
    if (szPath == nullptr) {
        QLOG(LOG_ERR, "Bad parameters");
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    struct stat st;
    if (stat(szPath, &st) == 0) {
        // An existing regular file is left as it is: neither its contents nor its times change.
        if (S_ISREG(st.st_mode)) return 0;
        errno = EEXIST;
        QLOG(LOG_ERR, "file exist: %s, errno=%m", szPath);
        return -1;
    }
    // Without O_TRUNC or O_EXCL; the mode 0666 is narrowed by the umask.
    const int fd = open(szPath, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        QLOG(LOG_ERR, "file exist: %s, errno=%m", szPath);
        return -1;
    }
    close(fd);
    return 0;
}

// These pass the call's result straight back and record no error state.
int QLIBCFileRemove(const char* szPath) { return remove(szPath); }
int QLIBCFileRename(const char* szOld, const char* szNew) { return rename(szOld, szNew); }
int QLIBCFileUnlink(const char* szPath) { return unlink(szPath); }
