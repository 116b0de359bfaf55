// Shared by the whole-program update run tests: an installed appliance with a
// real loop-mounted ext2 boot partition holding the old image set, a root
// partition for the System Migration copy, and a package in the update
// directory; readers of the partitions after a run.
#pragma once

#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/bench/bench.h"
#include "tests/bench/volumes.h"
#include "tests/updater/driver/driver_fixture.h"
#include "tests/updater/installer/installer_fixture.h"
#include "updater/installer/boot_lock.h"
#include "updater/installer/checksum_list.h"

namespace run_test {

using Files = std::map<std::string, std::string>;

inline constexpr const char* kUpd = "/volume1/upd@te";
inline constexpr const char* kProgram = "/volume1/upd@te/updater";
inline constexpr const char* kBootNode = "/.bench/boot-partition";

// A word for the host's shell, whatever it holds.
inline std::string Quote(const std::string& word) {
    std::string q = "'";
    for (const char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// The names of the files in which two sets differ ("" when they agree): a
// set of images is too large to print.
inline std::string Differences(const Files& actual, const Files& expected) {
    std::string diff;
    for (const auto& [name, bytes] : actual) {
        const auto it = expected.find(name);
        if (it == expected.end()) diff += " +" + name;
        else if (it->second != bytes) diff += " ~" + name + (bytes.size() < 200 ? "=[" + bytes + "]" : "");
    }
    for (const auto& [name, bytes] : expected) {
        if (actual.count(name) == 0) diff += " -" + name;
    }
    return diff;
}

// One report as the progress file receives it.
inline std::string Report(char stage, int value) { return std::string(1, stage) + ":" + std::to_string(value) + ":      "; }

// Inside the child: the boot semaphore's value, -1 when there is none.
inline int SemaphoreValue() {
    const int id = semget(BOOT_SEM_KEY, 1, 0);
    return id < 0 ? -1 : semctl(id, 0, GETVAL);
}

class Appliance {
public:
    // `bootKiB`: size of the boot partition.
    explicit Appliance(int bootKiB = 8192) {
        installer_test::InstallChecksumTool(fa);
        driver_test::InstallApplianceTools(fa);
        fa.LinkApplet("/usr/bin/xz");
        fa.MakeDir("/initrd");
        fa.FakeKernelFile("qorv_install_flag", "0");
        driver_test::WriteSystem(fa, "", driver_test::kUnique, driver_test::SystemVersion());

        // The root partition the System Migration copy goes to.
        fa.WriteFile("/.bench/rootfs/.qorv/patch/stale", "from an earlier update");
        driver_test::MakeDiskImage(fa.Path("/.bench/root.img"), fa.Path("/.bench/rootfs"));
        root = std::make_unique<bench::LoopDevice>(fa.Path("/.bench/root.img"));
        fa.MakeNode("/dev/sda1", S_IFBLK | 0600, root->dev());

        // The boot partition with the set the package replaces.
        bench::MakeExt2Image(fa.Path("/.bench/boot.img"), bootKiB);
        boot = std::make_unique<bench::LoopDevice>(fa.Path("/.bench/boot.img"));
        fa.MakeNode("/dev/qorvboot2", S_IFBLK | 0600, boot->dev());
        // The tests' own way to the partition, whatever a test does to the appliance's.
        fa.MakeNode(kBootNode, S_IFBLK | 0600, boot->dev());
        oldSet = {{"zImage", std::string(5000, 'k')}, {"rd.gz", "old ramdisk"},      {"vender", "old vender"},
                  {"grub_cksum.qorv", "old grub"},    {"hda1.tgz", "old system"},     {"updater", "old updater"},
                  {"VERSION", driver_test::SystemVersion()}};
        for (const auto& [name, bytes] : oldSet) fa.WriteFile("/.bench/old/" + name, bytes);
        installer_test::WriteChecksumList(fa, "/.bench/old");
        oldSet["checksum.qorv"] = fa.ReadFile("/.bench/old/checksum.qorv");
        const auto seeded = fa.Call([] {
            if (!bench::MountExt2("/dev/qorvboot2", "/tmp/seed")) return -1;
            const int r = system("cp /.bench/old/* /tmp/seed/");
            umount("/tmp/seed");
            return r;
        });
        if (seeded.value != 0) throw std::runtime_error("seeding the boot partition failed: " + seeded.err);
    }

    // The package's files: new boot images, a small system archive of
    // `archive` (xz), its VERSION, and a packages folder.
    Files DefaultPackage(const std::string& archive = std::string(300000, 's')) {
        bench::WriteXz(fa.Path("/.bench/hda1.tgz"), archive, 0);
        return {{"zImage", std::string(7000, 'K')}, {"rd.gz", "new ramdisk"},  {"vender", "new vender"},
                {"grub_cksum.qorv", "new grub"},     {"updater", "new updater"},
                {"VERSION", driver_test::PatchVersion()},
                {"hda1.tgz", fa.ReadFile("/.bench/hda1.tgz")}};
    }

    // Writes `files` into `dir` with their checksum list, and a packages folder.
    void WritePackage(const Files& files, const std::string& dir = kUpd) {
        std::vector<std::string> names;
        for (const auto& [name, bytes] : files) {
            fa.WriteFile(dir + "/" + name, bytes);
            names.push_back(name);
        }
        fa.WriteFile(dir + "/packages/app.qpkg", "a package");
        std::string cmd = std::string(CHECKSUM_LIST_TOOL) + " " + Quote(fa.Path(dir));
        for (const auto& n : names) cmd += " " + Quote(n);
        if (bench::HostShell(cmd) != 0) throw std::runtime_error("make-checksum-list failed: " + cmd);
        package = files;
        package["checksum.qorv"] = fa.ReadFile(dir + "/checksum.qorv");
    }

    // What the boot partition holds: every regular file with its bytes.
    Files BootPartition() const { return ReadPartition(kBootNode); }

    // The checksum verification of the boot partition as the run does it: 0 or its code.
    int VerifyBoot() const {
        return fa.Call([] {
                     mkdir("/tmp/look", 0755);
                     if (mount(kBootNode, "/tmp/look", "ext2", MS_RDONLY, nullptr) != 0) return -1;
                     const int r = VerifyChecksumList("/tmp/look", false);
                     umount("/tmp/look");
                     return r;
                 })
            .value;
    }

    // The System Migration folder of the root partition.
    Files MigrationCopy() const {
        Files all = ReadPartition("/dev/sda1", ".qorv/patch");
        return all;
    }

    // The boot partition's set after an update with `package`: the package's
    // files in place of the old ones, and its lines of the installed files.
    Files NewSet() const {
        Files expected = oldSet;
        std::string list;
        for (const char* row : {"zImage", "rd.gz", "vender", "grub_cksum.qorv", "hda1.tgz", "updater", "VERSION"}) {
            if (package.count(row) == 0) continue;
            expected[row] = package.at(row);
            for (const auto& line : installer_test::Lines(package.at("checksum.qorv"))) {
                if (line.find(" " + std::string(row) + " ") != std::string::npos) list += line + "\n";
            }
        }
        expected["checksum.qorv"] = list;
        return expected;
    }

    bench::FakeAppliance fa;
    std::unique_ptr<bench::LoopDevice> boot, root;
    Files oldSet, package;

    // The regular files of the folder `sub` of the ext2 file system on the
    // appliance's block device node `device`.
    Files ReadPartition(const std::string& device, const std::string& sub = "") const {
        fa.Remove("/.bench/after");
        fa.MakeDir("/.bench/after");
        const std::string cmd = "find /tmp/look/" + sub + " -maxdepth 1 -type f -exec cp {} /.bench/after/ ';'";
        const auto o = fa.Call([&] {
            mkdir("/tmp/look", 0755);
            if (mount(device.c_str(), "/tmp/look", "ext2", MS_RDONLY, nullptr) != 0) return -1;
            const int r = system(cmd.c_str());
            umount("/tmp/look");
            return r;
        });
        if (o.value != 0) throw std::runtime_error("cannot read " + device + ": " + o.err);
        Files files;
        for (const auto& e : std::filesystem::directory_iterator(fa.Path("/.bench/after"))) {
            const std::string name = e.path().filename().string();
            files[name] = fa.ReadFile("/.bench/after/" + name);
        }
        return files;
    }
};

// What a run left in the child's namespaces once it ended: the semaphore.
inline int AfterRun() { return SemaphoreValue(); }

inline bench::FakeAppliance::RunOptions FromPackage(const std::string& argv0 = kProgram) {
    bench::FakeAppliance::RunOptions options;
    options.argv0 = argv0;
    options.after = AfterRun;
    return options;
}

}  // namespace run_test
