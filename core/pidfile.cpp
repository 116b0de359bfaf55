// Pid files: reading and writing them, signalling and checking the process
// that one names.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "core/log.h"
#include "core/proc.h"

int QLIBCProcPidFileRead(const char* szPath) {
    if (szPath == nullptr) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    const int fd = open(szPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        QLIBC_ERR_SET(ERR_OPEN);
        return -1;
    }
    char buf[32] = {};
    const ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return 0;
    // An unsigned decimal number after optional blanks. Anything that is no
    // pid (a sign, a value beyond the pid range) reads as none, so it can
    // never turn into a process group or a failure value.
    const char* p = buf;
    while (isspace(static_cast<unsigned char>(*p))) ++p;
    long pid = 0;
    if (!isdigit(static_cast<unsigned char>(*p))) return 0;
    for (; isdigit(static_cast<unsigned char>(*p)); ++p) {
        pid = pid * 10 + (*p - '0');
        if (pid > INT_MAX) return 0;
    }
    return static_cast<int>(pid);
}

int QLIBCProcPidFileWrite(const char* szPath) {
    if (szPath == nullptr) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    const int fd = open(szPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        QLIBC_ERR_SET(ERR_OPEN);
        return -1;
    }
    char buf[32];
    const int len = snprintf(buf, sizeof buf, "%u\n", static_cast<unsigned>(getpid()));
    const bool written = write(fd, buf, len) == len;
    if (close(fd) != 0 || !written) {
        QLIBC_ERR_SET(ERR_WRITE);
        return -1;
    }
    return 0;
}

int QLIBCProcSignalByPidFile(const char* szPath, int sig) {
    if (szPath == nullptr || sig < 0) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    const int pid = QLIBCProcPidFileRead(szPath);
    if (pid <= 0) {
        QLIBC_ERR_SET(ERR_OPEN);
        return -1;
    }
    if (kill(pid, sig) != 0) {
        QLIBC_ERR_SET(ERR_SIGNAL);
        return -1;
    }
    return 0;
}

int QLIBCProcIsAliveByPidFile(const char* szPath) {
    return QLIBCProcSignalByPidFile(szPath, 0) == 0 ? 1 : 0;
}

int QLIBCProcIsPidAlive(pid_t pid) {
    // 0 and negative values name process groups, never one process.
    if (pid <= 0) return 0;
    return kill(pid, 0) == 0 || errno == EPERM ? 1 : 0;
}
