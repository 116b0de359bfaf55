// vm-guest-check: the virtual appliance's own look at itself, run on the
// appliance by its start-up.
//   vm-guest-check verify DIR   "verified" when every file of DIR matches its
//                               line of DIR/checksum.qorv, else "failed-0xCODE"
//   vm-guest-check settings     "DIGEST PATH" for every configuration file of
//                               the root (programs, the system, the data and
//                               what the update leaves on the volume left
//                               out); what differs from run to run on purpose
//                               (random times, nonces, the pass-code key) is
//                               masked before the digest
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "tests/updater/upgrade/old_appliance_fixture.h"
#include "updater/installer/checksum_list.h"

namespace {

namespace fs = std::filesystem;

// Not configuration: kernel and run-time trees, programs and libraries, the
// system that the update replaces, logs, and the update's own files.
constexpr const char* kSkipped[] = {
    "/proc", "/sys", "/dev", "/tmp", "/run", "/var/run", "/lib", "/lib64", "/usr/lib", "/bin", "/sbin", "/usr/bin",
    "/usr/sbin", "/etc.defaults", "/var/log", "/.bench", "/lost+found", "/.qorv", "/tmpRoot", "/initrd",
    "/volume1/upd@te", "/volume1/qorvb@ckup", "/volume1/QorvUpgrade.tar", "/volume1/QorvUpgrade.tar.gz",
    "/volume1/QorvUpgradePackages", "/volume1/lost+found"};

bool Skipped(const std::string& path) {
    for (const char* s : kSkipped) {
        const size_t n = strlen(s);
        if (path.compare(0, n, s) == 0 && (path.size() == n || path[n] == '/')) return true;
    }
    return false;
}

uint64_t Fnv1a(const std::string& bytes) {
    uint64_t h = 1469598103934665603ull;
    for (const char c : bytes) {
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ull;
    }
    return h;
}

std::string Content(const std::string& path) {
    if (path == QLIBC_CRYPT_KEY_FILE) return "<the appliance's random pass-code key>";
    std::ifstream in(path, std::ios::binary);
    const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return path == "/etc/qorvIPs.deny" ? old_appliance_test::MaskedBlockList(raw) : old_appliance_test::Masked(raw);
}

int Settings() {
    for (auto it = fs::recursive_directory_iterator("/"); it != fs::recursive_directory_iterator(); ++it) {
        const std::string path = it->path().string();
        if (Skipped(path)) {
            if (it->is_directory()) it.disable_recursion_pending();
            continue;
        }
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
        std::ostringstream what;
        what << std::oct << st.st_mode << ' ' << std::dec << st.st_uid << ':' << st.st_gid << ' ';
        what << (S_ISLNK(st.st_mode) ? fs::read_symlink(path).string() : Content(path));
        printf("%016llx %s\n", static_cast<unsigned long long>(Fnv1a(what.str())), path.c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc == 3 && strcmp(argv[1], "verify") == 0) {
            const int r = VerifyChecksumList(argv[2], false);
            if (r == 0) {
                printf("verified\n");
            } else {
                printf("failed-0x%04X\n", static_cast<unsigned>(r));
            }
            return 0;
        }
        if (argc == 2 && strcmp(argv[1], "settings") == 0) return Settings();
    } catch (const std::exception& e) {
        fprintf(stderr, "vm-guest-check: %s\n", e.what());
        return 1;
    }
    fprintf(stderr, "usage: vm-guest-check verify DIR | vm-guest-check settings\n");
    return 2;
}
