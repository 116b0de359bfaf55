// The bootloader update.
#include "updater/installer/bootloader.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "core/log.h"

int QORVRedBootUpdCheckAndApply() {
    if (access(BOOTLOADER_SCRIPT, F_OK) != 0) {
        QLOG(LOG_ERR, "%s(%d):No %s, skip bootloader update", __func__, __LINE__, BOOTLOADER_SCRIPT);
        return 0;
    }
    const std::string cmd = std::string("/bin/sh ") + BOOTLOADER_SCRIPT;
    if (system(cmd.c_str()) < 0) {
        QLOG(LOG_ERR, "%s(%d):Execute %s Error", __func__, __LINE__, cmd.c_str());
        return -1;
    }
    return 0;
}
