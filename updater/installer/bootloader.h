// The bootloader update that a package may bring as the script
// "uboot_do_upd.sh": the script decides and applies, the program runs it.
#pragma once

inline constexpr const char* BOOTLOADER_SCRIPT = "uboot_do_upd.sh";

// 0 when there is no script in the working directory or it was run (its exit
// status does not count); -1 when the shell could not be run.
int QORVRedBootUpdCheckAndApply();
