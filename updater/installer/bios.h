// Flashing the BIOS image that an update package may carry, with the BIOS
// vendor's flash tool and its kernel module from the update directory, when
// the image's ROM ID is newer than the installed BIOS's.
#pragma once

inline constexpr const char* BIOS_IMAGE = "bios.ROM";
inline constexpr const char* BIOS_MODULE_NAME = "amifldrv_mod.o";
inline constexpr const char* BIOS_ROM_ID_PREFIX = "1AAAA";

// 1 when the BIOS was flashed; 0 when nothing was done (a file missing, the
// image not newer, no ROM ID line, a preparation step failed); -1 when a ROM
// ID could not be read or three flashes failed.
int BiosUpgrade();

// The kernel module and flash tool that fit a kernel.
struct BiosToolChoice {
    const char* module;
    const char* tool;
};
BiosToolChoice BiosChooseTool(const char* szMachine, const char* szRelease);
