// What a fake appliance's tree holds, and what changed between two moments:
// for golden comparisons and for "changes nothing it should not" checks.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

class FakeAppliance;

// One node of the tree: a regular file, a folder or a symbolic link.
struct TreeNode {
    char type = 'f';       // 'f' file, 'd' folder, 'l' link
    mode_t mode = 0;       // permission bits
    uid_t uid = 0;
    gid_t gid = 0;
    std::string content;   // a file's bytes or a link's target
    bool operator==(const TreeNode&) const = default;
};

using TreeSnapshot = std::map<std::string, TreeNode>;  // by appliance path

// Every file, folder and link of the root, by appliance path, except the
// bench's own (/.bench, /proc, /dev/log), the programs (/bin/busybox, the
// installed updater, the libraries in /lib, /lib64 and /usr/lib) and the
// preload list.
TreeSnapshot Snapshot(const FakeAppliance& a);

// The paths whose node differs (added, changed or removed), sorted.
std::vector<std::string> ChangedPaths(const TreeSnapshot& before, const TreeSnapshot& after);

// A reviewable text of the changes: one block a path, "+ path" (added),
// "~ path" (changed) or "- path" (removed) with type, mode and owner, then a
// file's bytes (non-printable bytes as \xNN, a missing last line end marked)
// or a link's target.
std::string DescribeChanges(const TreeSnapshot& before, const TreeSnapshot& after);

// Puts the root back as `wanted` holds it, `now` being what it holds: added
// paths are removed, changed and removed ones written again with their mode
// and owner. Lets one appliance serve many runs.
void Restore(const FakeAppliance& a, const TreeSnapshot& now, const TreeSnapshot& wanted);

}  // namespace bench
