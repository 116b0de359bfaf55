// Data volumes for the fake appliance: file systems of a known size mounted
// inside the child's private mount namespace, and a mount table of the
// test's own making. The Mount... helpers run in the child (inside a
// FakeAppliance::Call), after it entered the root; they return false, with
// the reason on standard error, when the mount fails.
#pragma once

#include <string>
#include <string_view>

namespace bench {

// A tmpfs of `kib` KiB (a multiple of 4) at `dir` (made when missing), read-only on request.
bool MountTmpfs(const std::string& dir, long kib, bool readOnly = false);

// Hides the real /proc behind a tmpfs whose only file is "mounts" with `table`.
bool UseMountTable(std::string_view table);

// Mounts the ext2 block device node `device` at `dir` (made when missing).
bool MountExt2(const std::string& device, const std::string& dir);

// True when `dir` is a mount point in the child's /proc/mounts.
bool IsMounted(const std::string& dir);

// Writes `content` xz-compressed to the host file `hostPath` with the host's xz.
void WriteXz(const std::string& hostPath, std::string_view content);

}  // namespace bench
