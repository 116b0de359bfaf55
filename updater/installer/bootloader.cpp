// The bootloader update.
#include "updater/installer/bootloader.h"

#include <unistd.h>

#include <string>

#include "core/log.h"
#include "updater/driver/execute.h"

int QORVRedBootUpdCheckAndApply() {
    if (access(BOOTLOADER_SCRIPT, F_OK) != 0) {
        QLOG(LOG_ERR, "%s(%d):No %s, skip bootloader update", __func__, __LINE__, BOOTLOADER_SCRIPT);
        return 0;
    }
    const std::string cmd = std::string("/bin/sh ") + BOOTLOADER_SCRIPT;
    // The script's own status is not judged: only a shell that did not run fails.
    if (UPDTShellRaw(cmd) < 0) {
        QLOG(LOG_ERR, "%s(%d):Execute %s Error", __func__, __LINE__, cmd.c_str());
        return -1;
    }
    return 0;
}
