// Data volumes for the fake appliance.
#include "tests/bench/volumes.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/bench/bench.h"

namespace bench {
namespace {

// Always false, so a helper can end with "return Report(...)"; the message carries errno as the
// failed call left it.
bool Report(const char* what, const std::string& path) {
    fprintf(stderr, "bench: %s %s: %s\n", what, path.c_str(), strerror(errno));
    return false;
}

// The error_code form throws nothing, and a folder that already exists counts as success.
bool MakeDirs(const std::string& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return !ec;
}

}  // namespace

bool MountTmpfs(const std::string& dir, long kib, bool readOnly) {
    if (!MakeDirs(dir)) return Report("mkdir", dir);
    // For kib 1024 the options are "size=1024k,mode=0755".
    const std::string options = "size=" + std::to_string(kib) + "k,mode=0755";
    const unsigned long flags = readOnly ? MS_RDONLY : 0;
    if (mount("tmpfs", dir.c_str(), "tmpfs", flags, options.c_str()) != 0) return Report("mount tmpfs", dir);
    return true;
}

bool UseMountTable(std::string_view table) {
    // A tmpfs over /proc turns /proc/mounts into an ordinary file, so whatever reads it in this
    // child, IsMounted included, sees the table written here.
    if (mount("tmpfs", "/proc", "tmpfs", 0, "size=64k") != 0) return Report("mount tmpfs", "/proc");
    std::ofstream out("/proc/mounts", std::ios::binary);
    out.write(table.data(), static_cast<std::streamsize>(table.size()));
    out.close();
    // Checked after close so that a failed flush also counts as a failed write.
    return out ? true : Report("write", "/proc/mounts");
}

bool MountExt2(const std::string& device, const std::string& dir) {
    if (!MakeDirs(dir)) return Report("mkdir", dir);
    if (mount(device.c_str(), dir.c_str(), "ext2", 0, nullptr) != 0) return Report("mount ext2", dir);
    return true;
}

bool IsMounted(const std::string& dir) {
    std::ifstream in("/proc/mounts");
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string device, at;
        fields >> device >> at;
        // The second field is the mount point, compared exactly, so "/volume1/" does not match
        // "/volume1".
        if (at == dir) return true;
    }
    return false;
}

void WriteXz(const std::string& hostPath, std::string_view content) {
    const std::string plain = hostPath + ".plain";
    {
        std::ofstream out(plain, std::ios::binary);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    // xz runs on one thread at level 3 with both paths in single quotes; the plain copy is removed
    // only when xz succeeds.
    if (HostShell("xz -c -T1 -3 '" + plain + "' > '" + hostPath + "' && rm -f '" + plain + "'") != 0) {
        throw std::runtime_error("xz failed for " + hostPath);
    }
}

}  // namespace bench
