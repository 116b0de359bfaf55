// Running a command line through the shell.
#include "updater/driver/execute.h"

#include <cstdlib>
#include <sys/wait.h>

#include "core/log.h"

// The one place the program hands a command line to the shell.
int UPDTShellRaw(const std::string& command) {
    return system(command.c_str());  // NOLINT(cert-env33-c): running the shell is the purpose
}

int UPDTShellStatus(const std::string& command) {
    const int status = UPDTShellRaw(command);
    // A shell killed by a signal leaves a status below 256: that is a failure too.
    if (status == -1 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

int UPDTExecute(const char* szCmd) {
    if (szCmd == nullptr) return -1;
    const int ret = UPDTShellStatus(szCmd);
    if (ret != 0) {
        QLOG(LOG_ERR, "%s(%d): failed to execute cmd=[%s], ret = %d", __func__, __LINE__, szCmd, ret);
        return -1;
    }
    return 0;
}
