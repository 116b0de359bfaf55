// Temporary files, existence checks and touch.
#include "core/fileops.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/log.h"

namespace {
int g_tmpNameCounter = 0;
}

FILE* QLIBCFileTempfileOpen(char* szTemplate) {
    if (szTemplate == nullptr) {
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    const int fd = mkostemp(szTemplate, O_CLOEXEC);
    if (fd < 0) {
        QLOG(LOG_ERR, "Failed to create %s, errno=%m", szTemplate);
        QLIBC_ERR_SET(ERR_OPEN);
        return nullptr;
    }
    FILE* f = fdopen(fd, "w");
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
    const int n = snprintf(szBuf, cbBuf, "%s%d-%d", szPrefix, static_cast<int>(getpid()), g_tmpNameCounter++);
    if (n < 0 || static_cast<size_t>(n) >= cbBuf) {
        szBuf[0] = '\0';
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    return 0;
}

int QLIBCFileExist(const char* szPath) {
    struct stat st;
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
        if (S_ISREG(st.st_mode)) return 0;
        errno = EEXIST;
        QLOG(LOG_ERR, "file exist: %s, errno=%m", szPath);
        return -1;
    }
    const int fd = open(szPath, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        QLOG(LOG_ERR, "file exist: %s, errno=%m", szPath);
        return -1;
    }
    close(fd);
    return 0;
}

int QLIBCFileRemove(const char* szPath) { return remove(szPath); }
int QLIBCFileRename(const char* szOld, const char* szNew) { return rename(szOld, szNew); }
int QLIBCFileUnlink(const char* szPath) { return unlink(szPath); }
