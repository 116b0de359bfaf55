// Running a command line through the shell for its exit status.
#include "updater/shell_status.h"

#include <cstdlib>
#include <sys/wait.h>

int UPDTShellStatus(const std::string& command) {
    const int status = system(command.c_str());
    if (status == -1 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}
