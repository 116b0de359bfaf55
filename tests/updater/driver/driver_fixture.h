// Shared by the update driver tests: version files, the appliance tools the
// analysis asks (RAID key, partition tool), a recording umount, and a
// snapshot of the appliance tree to prove that a refusal changed nothing.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/bench/bench.h"

namespace driver_test {

inline constexpr const char* kUnique = "qorv_x86_4bay";
inline constexpr const char* kUpdateDir = "/volume1/upd@te";
inline constexpr const char* kAbsent = "<absent>";

using Keys = std::vector<std::pair<std::string, std::string>>;

// key="value" lines; `overrides` replace values of `base` (kAbsent drops the
// key) or add keys.
inline std::string KeyFile(Keys base, const Keys& overrides) {
    for (const auto& [k, v] : overrides) {
        bool found = false;
        for (auto& [bk, bv] : base) {
            if (bk == k) {
                bv = v;
                found = true;
            }
        }
        if (!found) base.emplace_back(k, v);
    }
    std::string text;
    for (const auto& [k, v] : base) {
        if (v != kAbsent) text += k + "=\"" + v + "\"\n";
    }
    return text;
}

// The installed system: version 4.1, build phase 0, build 2636.
inline std::string SystemVersion(const Keys& overrides = {}) {
    return KeyFile({{"majorversion", "4"}, {"minorversion", "1"}, {"buildphase", "0"}, {"buildnumber", "2636"}},
                   overrides);
}

// The package: version 4.2, build phase 1, build 2700, 1000 KiB unpacked, 10 KiB of packages.
inline std::string PatchVersion(const Keys& overrides = {}) {
    return KeyFile({{"unique", kUnique},
                    {"majorversion", "4"},
                    {"minorversion", "2"},
                    {"buildphase", "1"},
                    {"buildnumber", "2700"},
                    {"extractsize", "1000"},
                    {"packageextractsize", "10"}},
                   overrides);
}

// A fake tool in place of an applet link. The link must go first: writing
// through it would write the host's busybox.
inline void ReplaceWithTool(const bench::FakeAppliance& appliance, const std::string& path, const std::string& body) {
    appliance.Remove(path);
    appliance.AddTool(path, body);
}

// A model without RAID (or with, on request) whose first disk's first
// partition holds 2000000 KiB, and an umount that records its calls.
inline void InstallApplianceTools(const bench::FakeAppliance& appliance, bool raid = false) {
    appliance.AddTool("/bin/get_key_value", raid ? "echo yes" : "echo no");
    appliance.AddTool("/sbin/sfdisk",
                      "case \"$3\" in -N1) echo '/dev/hda1 63 4000062 4000000 83 Linux';; "
                      "-N3) echo '/dev/hda3 4000063 9999999 5999937 83 Linux';; esac");
    ReplaceWithTool(appliance, "/bin/umount", "exec /bin/busybox umount \"$@\"");
}

// A system's version files under `root` ("" for the appliance itself); an
// empty `unique` leaves the key out.
inline void WriteSystem(const bench::FakeAppliance& appliance, const std::string& root, const std::string& unique,
                        const std::string& version) {
    appliance.WriteFile(root + "/etc.defaults/qorvinfo.conf",
                        (unique.empty() ? "" : "unique=\"" + unique + "\"\n") + "supportraid=\"no\"\n");
    appliance.WriteFile(root + "/etc.defaults/VERSION", version);
}

inline int CountCalls(const bench::FakeAppliance& appliance, const std::string& call) {
    int n = 0;
    for (const auto& c : appliance.ToolCalls()) n += c == call ? 1 : 0;
    return n;
}

// Every path of the tree with its type, mode, size and modification time,
// but the files a refusal may write (message file, logs, call record).
inline std::map<std::string, std::string> Snapshot(const bench::FakeAppliance& appliance) {
    namespace fs = std::filesystem;
    static const char* kMayChange[] = {"/tmp/update.message", "/var/log/qorvupdate.log", "/.bench/calls",
                                       "/dev/log"};
    std::map<std::string, std::string> seen;
    const std::string root = appliance.root();
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string path = it->path().string().substr(root.size());
        bool skip = false;
        for (const char* p : kMayChange) skip |= path == p;
        if (skip) continue;
        struct stat st {};
        lstat(it->path().c_str(), &st);
        // A directory's own time changes with the files it may hold.
        seen[path] = S_ISDIR(st.st_mode) ? std::to_string(st.st_mode)
                                         : std::to_string(st.st_mode) + ":" + std::to_string(st.st_size) + ":" +
                                               std::to_string(st.st_mtim.tv_sec) + "." +
                                               std::to_string(st.st_mtim.tv_nsec);
    }
    return seen;
}

}  // namespace driver_test

namespace driver_test {

// An ext2 image of 16 MiB at the host path `image`, holding the tree under
// the host directory `content` (empty when that is "").
inline void MakeDiskImage(const std::string& image, const std::string& content) {
    std::string cmd = "rm -f '" + image + "' && truncate -s 16M '" + image + "' && mke2fs -q -F -t ext2 ";
    if (!content.empty()) cmd += "-d '" + content + "' ";
    cmd += "'" + image + "' >/dev/null 2>&1";
    if (bench::HostShell(cmd) != 0) throw std::runtime_error("mke2fs failed: " + cmd);
}

// The texts of the update log's lines, time stamps cut off.
inline std::vector<std::string> LogTexts(const bench::FakeAppliance& appliance) {
    std::vector<std::string> texts;
    if (!appliance.Exists("/var/log/qorvupdate.log")) return texts;
    const std::string log = appliance.ReadFile("/var/log/qorvupdate.log");
    size_t start = 0;
    while (start < log.size()) {
        size_t end = log.find('\n', start);
        if (end == std::string::npos) end = log.size();
        const std::string line = log.substr(start, end - start);
        const size_t tab = line.find('\t');
        texts.push_back(tab == std::string::npos ? "(no tab) " + line : line.substr(tab + 1));
        start = end + 1;
    }
    return texts;
}

// A recording mount, like the recording umount.
inline void RecordMounts(const bench::FakeAppliance& appliance) {
    ReplaceWithTool(appliance, "/bin/mount", "exec /bin/busybox mount \"$@\"");
}

}  // namespace driver_test
