// Writing files onto the boot partition so that a cut at any instant leaves
// the old set or the new one: the new files are written beside the old ones
// in a folder of the partition and synced, then renamed over the old names
// back to back and the partition's directory synced. Also the syncs and the
// room this needs. Used by the install and the restore of the boot images.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The folder on the boot partition that holds a set before the switch. The
// boot never looks into it.
inline constexpr const char* BOOT_STAGED_DIR = "/tmp/bootmnt/.qorvstage";

// The path of `name` in the staging folder.
std::string BootStagedPath(const std::string& name);

// Removes what a run cut short left in the staging folder and makes it anew,
// empty and for root alone. 0 or -1 (logged).
int BootStagedReset();

// Removes the staging folder and all it holds (nothing when it is absent).
// True when something was removed.
bool BootStagedClear();

// Syncs the staged files `names` and the staging folder, and drops the
// files' cached pages, so the next read of them comes from the device. 0 or -1.
int BootStagedSync(const std::vector<std::string>& names);

// Renames each staged file of `names`, in order, over its name on the
// partition, syncs the partition's directory and removes the staging folder.
// 0, or -1 (logged) at the first rename that fails.
int BootStagedSwitch(const std::vector<std::string>& names);

// Syncs a file and drops its cached pages; a folder with `directory`. False (logged) on failure.
bool BootSyncPath(const std::string& path, bool directory = false);

// Bytes of the boot partition that are still available; -1 when unknown.
int64_t BootAvailableBytes();
