// The BIOS upgrade.
#include "updater/installer/bios.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/handles.h"
#include "core/log.h"
#include "core/shell.h"
#include "updater/driver/execute.h"

namespace {

constexpr int kFlashAttempts = 3;
constexpr const char* kInstalledMarker = "ROM ID of current system";
constexpr const char* kImageMarker = "ROM ID in file";

enum class RomId { kFound, kNoLine, kNoPrefix, kCannotStart };

// Runs `command` and reads the version from its first line with `marker`;
// `line` keeps that line (without its end) for the message.
RomId ReadRomId(const std::string& command, const char* marker, int* version, std::string& line) {
    QLIBCPipePtr p = QLIBCShellOpenRead(command);
    if (!p) return RomId::kCannotStart;
    char buf[4096];
    while (fgets(buf, sizeof buf, p.get()) != nullptr) {
        if (strstr(buf, marker) == nullptr) continue;
        line.assign(buf, strcspn(buf, "\n"));
        const char* prefix = strstr(buf, BIOS_ROM_ID_PREFIX);
        if (prefix == nullptr) return RomId::kNoPrefix;
        const long value = strtol(prefix + strlen(BIOS_ROM_ID_PREFIX), nullptr, 10);
        *version = static_cast<int>(value > INT_MAX ? INT_MAX : value < INT_MIN ? INT_MIN : value);
        return RomId::kFound;
    }
    return RomId::kNoLine;
}

// The version of the installed BIOS ("old") or of the image ("new"): 1 with
// `*version` set, 0 when the tool printed no ROM ID line, -1 (logged) when
// the tool cannot be started or its ROM ID line has no prefix.
int RomVersion(const std::string& command, const char* marker, const char* which, int* version) {
    std::string line;
    switch (ReadRomId(command, marker, version, line)) {
        case RomId::kCannotStart:
            QLOG(LOG_ERR, "failed to get %s BIOS version", which);
            return -1;
        case RomId::kNoLine:
            return 0;
        case RomId::kNoPrefix:
            QLOG(LOG_ERR, "can't get %s bios version, no prefix %s in %s", which, BIOS_ROM_ID_PREFIX, line.c_str());
            return -1;
        case RomId::kFound:
            break;
    }
    return 1;
}

}  // namespace

BiosToolChoice BiosChooseTool(const char* szMachine, const char* szRelease) {
    if (strstr(szMachine, "x86_64") == nullptr) return {"amifldrv_mod32.o", "afulnx_32"};
    if (strstr(szRelease, "2.6.32") != nullptr) return {"amifldrv_mod64_2_6_32.o", "afulnx_64"};
    return {"amifldrv_mod64.o", "afulnx_64"};
}

int BiosUpgrade() {
    if (mknod("/dev/mem", S_IFCHR | 0640, makedev(1, 1)) != 0 && errno != EEXIST) {
        QLOG(LOG_ERR, "fail to mknod /dev/mem, errno=%d", errno);
        return 0;
    }
    utsname name {};
    if (uname(&name) != 0) {
        QLOG(LOG_ERR, "fail to get architecture type");
        return 0;
    }
    if (strstr(name.machine, "x86_64") != nullptr) QLOG(LOG_ERR, "Kernel Version: %s\n", name.release);
    const BiosToolChoice choice = BiosChooseTool(name.machine, name.release);

    // A run killed after the rename left the module under the tool's name:
    // the flash it was about to make is still to be made.
    const bool renamedBefore = access(choice.module, F_OK) != 0 && access(BIOS_MODULE_NAME, F_OK) == 0;
    if (renamedBefore) QLOG(LOG_ERR, "%s was prepared by an earlier run", BIOS_MODULE_NAME);
    for (const char* needed : {BIOS_IMAGE, renamedBefore ? BIOS_MODULE_NAME : choice.module, choice.tool}) {
        if (access(needed, F_OK) != 0) {
            QLOG(LOG_ERR, "Bios upgrade needed file is not exist");
            return 0;
        }
    }
    if (!renamedBefore && rename(choice.module, BIOS_MODULE_NAME) != 0) {
        QLOG(LOG_ERR, "fail to rename bios module");
        return 0;
    }

    const std::string tool = std::string("./") + choice.tool;
    int installed = 0, offered = 0;
    if (const int r = RomVersion(tool + " /s", kInstalledMarker, "old", &installed); r <= 0) return r;
    if (const int r = RomVersion(tool + " " + BIOS_IMAGE + " /u", kImageMarker, "new", &offered); r <= 0) return r;
    if (installed >= offered) return 0;

    const std::string flash = tool + " " + BIOS_IMAGE + " /p /b /n /c /x /Q";
    for (int attempt = 0; attempt < kFlashAttempts; ++attempt) {
        if (UPDTShellStatus(flash) == 0) {
            QLOG(LOG_ERR, "BIOS upgrade finished!");
            return 1;
        }
    }
    QLOG(LOG_ERR, "fail execute %s %s", choice.tool, BIOS_IMAGE);
    return -1;
}
