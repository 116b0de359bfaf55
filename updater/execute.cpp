// Running a command line through the shell.
#include "updater/execute.h"

#include <cstdlib>
#include <sys/wait.h>

#include "core/log.h"

int UPDTExecute(const char* szCmd) {
    if (szCmd == nullptr) return -1;
    const int status = system(szCmd);
    // A shell killed by a signal leaves a status below 256: that is a failure too.
    const int ret = (status == -1 || !WIFEXITED(status)) ? -1 : status / 256;
    if (ret != 0) {
        QLOG(LOG_ERR, "%s(%d): failed to execute cmd=[%s], ret = %d", __func__, __LINE__, szCmd, ret);
        return -1;
    }
    return 0;
}
