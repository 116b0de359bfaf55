// The reference appliance of an old build (buildnumber 500, QVX 4.x): every
// file and key that the configuration upgrade reads, in the shapes that old
// builds left behind, and the appliance programs the upgrade runs, as
// recording fakes. Shared by the end-to-end tests, the demo and the benchmark.
//
// The appliance's environment comes with it: the test library
// appliance_shim.so is preloaded into every dynamic program of the root
// (/etc/ld.so.preload). In the updater it plays what a plain Linux lacks:
// the data volume /volume1 as a mount point, the hardware driver behind
// /dev/qorvbios, and, on request, a record of every file replaced and a
// SIGKILL before the n-th rename (see ShimConfig).
#pragma once

#include <string>
#include <vector>

namespace bench {

class FakeAppliance;

// The version file of the system before the update, for `updater -p`.
inline constexpr const char* kOldVersionFile = "/.old_patch_info/VERSION";
inline constexpr const char* kOldBuild = "500";

// What the shim reads when the updater starts (/.bench/shim.conf).
inline constexpr const char* kShimConfig = "/.bench/shim.conf";
// Where it records, one line each, "rename <bytes> <path>" for every file
// replaced and "append <bytes> <path>" for every synced append.
inline constexpr const char* kShimTrace = "/.bench/shim.trace";

// The plain pass codes behind what the old appliance stores in the old scheme
// (the event mail pass code and the rsync secret are stored plain).
struct OldPassCodes {
    const char* database = "db-secret";
    const char* network = "net-secret";
    const char* cloud = "cloud-secret";
    const char* sms = "sms-secret";
    const char* printer = "printer-secret";
    const char* directory = "ldap-secret";
    const char* mount = "mount-secret";
    const char* event = "mailsecret";
};
inline constexpr OldPassCodes kOldPassCodes{};

// Lays out the old appliance in `a`. Returns the input files it wrote (the
// configuration and data files the steps read; not the programs), in the
// order written. Adds verify_asan_link_order=0 to this process's
// ASAN_OPTIONS, which the bench hands to the updater (see the .cpp).
std::vector<std::string> MakeOldAppliance(const FakeAppliance& a);

// The backup configuration and stored pass codes of the old appliance (part
// of MakeOldAppliance): the files the backup steps read, appended to `inputs`.
void MakeOldBackupConfiguration(const FakeAppliance& a, std::vector<std::string>& inputs);

// Rewrites the shim's configuration: `lines` such as "kill_before_rename 3"
// or "trace". The volume and the driver are always there.
void ShimConfig(const FakeAppliance& a, const std::vector<std::string>& lines);

}  // namespace bench
