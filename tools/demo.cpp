// updater-demo: a whole update on a throwaway demo appliance. It lays out an
// installed appliance (a loop-mounted ext2 boot partition with the old boot
// images, the installed VERSION and qorvinfo.conf, a root partition and an
// ext2 data volume), builds a newer package with tools/make-package, runs the
// package's own updater from its upd@te folder while showing the progress file
// live, and then shows the outcome: exit status, update log, the boot
// partition's new files and their verification, and what was staged. Then the
// boot that follows, on the same appliance now holding the configuration an
// old build (500) left: the four configuration upgrade calls of the start-up
// scripts in boot order, each with the rows it runs and the files it changed.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/bench/bench.h"
#include "tests/bench/old_appliance.h"
#include "tests/bench/tree_snapshot.h"
#include "tests/bench/volumes.h"
#include "tests/updater/driver/driver_fixture.h"
#include "updater/installer/checksum_list.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kVolumeNode = "/dev/sdb3";
constexpr const char* kBootLook = "/.bench/look-boot";
constexpr size_t kSystemBytes = 48u << 20;

std::string Quote(const std::string& word) {
    std::string q = "'";
    for (const char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

void Check(bool ok, const std::string& what) {
    if (ok) return;
    fprintf(stderr, "updater-demo: %s\n", what.c_str());
    exit(1);
}

// Text of partly repeating records: compresses a few times, like a system.
std::string SystemText(size_t bytes) {
    std::string text;
    text.reserve(bytes + 128);
    unsigned x = 2463534242u;
    char line[128];
    while (text.size() < bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        const int n = snprintf(line, sizeof line, "usr/lib/module-%u/%08x.so %u blocks\n", x % 5000, x, x % 97);
        text.append(line, static_cast<size_t>(n));
    }
    text.resize(bytes);
    return text;
}

// ---- the live progress line ----

int g_screen = -1;  // the terminal (or whatever stdout was) of the demo
bool g_tty = false;
std::string g_last;

const char* StageName(char stage) {
    switch (stage) {
        case 'A': return "analysing the package";
        case 'P': return "installing boot images";
        case 'C': return "staging the system";
        case 'R': return "finished";
        default: return "?";
    }
}

// Called by the bench for every report the updater writes.
bool ShowProgress(const std::string& report) {
    if (report.size() < 3 || report[1] != ':') return false;
    const char stage = report[0];
    char* end = nullptr;
    const long value = strtol(report.c_str() + 2, &end, 10);
    if (end == report.c_str() + 2 || *end != ':') return false;
    char line[160];
    if (value < 0) {
        snprintf(line, sizeof line, "  [%c] %-24s failed with error %ld", stage, StageName(stage), -value);
    } else {
        const long filled = (value > 100 ? 100 : value) * 30 / 100;
        snprintf(line, sizeof line, "  [%c] %-24s [%s%s] %3ld", stage, StageName(stage),
                 std::string(static_cast<size_t>(filled), '#').c_str(),
                 std::string(static_cast<size_t>(30 - filled), '.').c_str(), value);
    }
    const std::string text = g_tty ? std::string("\r\033[K") + line : std::string(line) + "\n";
    if (g_tty || text != g_last) {
        if (write(g_screen, text.data(), text.size()) < 0) return false;
    }
    g_last = text;
    return false;
}

// ---- the appliance ----

struct Demo {
    bench::FakeAppliance fa;
    std::unique_ptr<bench::LoopDevice> boot, root, volume;
    std::string src;  // host folder of the package's inputs

    void Appliance() {
        fa.Keep();
        fa.MakeDir("/initrd");
        driver_test::WriteSystem(fa, "", driver_test::kUnique, driver_test::SystemVersion());
        driver_test::InstallApplianceTools(fa);
        fa.LinkApplet("/usr/bin/xz");
        fa.FakeKernelFile("qorv_install_flag", "0");
        Settings();
        fa.InstallHostProgram(CHECKSUM_LIST_TOOL, "/.bench/make-checksum-list");
        fa.AddTool("/usr/bin/cksum", "exec /.bench/make-checksum-list \"$@\"");

        // Boot partition: the old images with their checksum list.
        fa.WriteFile("/.bench/old/zImage", SystemText(1500000));
        fa.WriteFile("/.bench/old/rd.gz", SystemText(900000));
        fa.WriteFile("/.bench/old/vender", "vendor data of the old build\n");
        fa.WriteFile("/.bench/old/grub_cksum.qorv", "old grub checksum\n");
        fa.WriteFile("/.bench/old/VERSION", driver_test::SystemVersion());
        // What the update that installed this build left beside the images.
        fa.WriteFile("/.bench/old/hda1.tgz", SystemText(400000));
        fa.WriteFile("/.bench/old/updater", "updater of the old build\n", 0755);
        Check(bench::HostShell(std::string(CHECKSUM_LIST_TOOL) + " " + Quote(fa.Path("/.bench/old"))) == 0,
              "cannot list the old images");
        Check(bench::HostShell("truncate -s 64M " + Quote(fa.Path("/.bench/boot.img")) + " && mke2fs -q -F -t ext2 -d " +
                               Quote(fa.Path("/.bench/old")) + " " + Quote(fa.Path("/.bench/boot.img")) +
                               " >/dev/null 2>&1") == 0,
              "cannot make the boot partition");
        boot = std::make_unique<bench::LoopDevice>(fa.Path("/.bench/boot.img"));
        fa.MakeNode("/dev/qorvboot2", S_IFBLK | 0600, boot->dev());
        fa.MakeNode(kBootLook, S_IFBLK | 0600, boot->dev());

        // Root partition of the installed system (System Migration copy).
        fa.WriteFile("/.bench/rootfs/etc.defaults/VERSION", driver_test::SystemVersion());
        driver_test::MakeDiskImage(fa.Path("/.bench/root.img"), fa.Path("/.bench/rootfs"));
        root = std::make_unique<bench::LoopDevice>(fa.Path("/.bench/root.img"));
        fa.MakeNode("/dev/sda1", S_IFBLK | 0600, root->dev());
    }

    // The settings an installed appliance holds, as far as the update run's own
    // configuration pass (the steps of every run) reads them: its time zone
    // with the zone files, the clock settings and the crontab.
    void Settings() {
        fa.WriteFile("/etc/qorvinfo.conf", "timezone=\"Amsterdam\"\n");
        fa.WriteFile("/usr/share/zoneinfo/Timezone/Amsterdam", "TZif2 Europe/Amsterdam (demo)\n");
        fa.WriteFile("/usr/share/zoneinfo/Timezone/tzlist", "Amsterdam=\"CET-1CEST,M3.5.0,M10.5.0/3\"\nUTC=\"UTC0\"\n");
        fa.WriteFile("/etc/localtime", "TZif2 Europe/Amsterdam (demo)\n");
        fa.WriteFile("/etc/TZ", "CET-1CEST,M3.5.0,M10.5.0/3\n");
        fa.WriteFile("/etc/sysconfig/clock", "ZONE=Timezone/Amsterdam\nUTC=false\nARC=false\n");
        fa.WriteFile("/etc/crontab", "#minute\thour\tmday\tmonth\twday\twho\tcommand\n"
                                     "5\t0\t*\t*\t*\troot\t/usr/qorv/bin/qorvlogrotate\n");
    }

    void PackageInputs() {
        src = fa.Path("/.bench/src");
        fa.WriteFile("/.bench/src/boot/zImage", SystemText(2000000));
        fa.WriteFile("/.bench/src/boot/rd.gz", SystemText(1200000));
        fa.WriteFile("/.bench/src/boot/vender", "vendor data of the new build\n");
        fa.WriteFile("/.bench/src/boot/grub_cksum.qorv", "new grub checksum\n");
        fa.WriteFile("/.bench/src/system/etc/release", "QVX 4.2 build 2700\n");
        fa.WriteFile("/.bench/src/system/usr/lib/modules.list", SystemText(kSystemBytes));
        fa.WriteFile("/.bench/src/packages/PhotoStation.qpkg", SystemText(3000000));
        fa.WriteFile("/.bench/src/packages/MediaServer.qpkg", SystemText(2000000));
        fa.WriteFile("/.bench/src/uboot.sh", "echo 'bootloader: already current, nothing to do'\n");
        // A newer BIOS: the flash tool's answers, and a flash that works.
        const std::string tool = "#!/bin/sh\ncase \"$*\" in\n'/s') echo 'ROM ID of current system : 1AAAA0105';;\n"
                                 "'bios.ROM /u') echo 'ROM ID in file : 1AAAA0106';;\n*) sleep 1;;\nesac\n";
        for (const char* name : {"afulnx_64", "afulnx_32"}) fa.WriteFile(std::string("/.bench/src/bios/") + name, tool, 0755);
        for (const char* name : {"amifldrv_mod64.o", "amifldrv_mod64_2_6_32.o", "amifldrv_mod32.o"}) {
            fa.WriteFile(std::string("/.bench/src/bios/") + name, "flash driver module\n");
        }
        fa.WriteFile("/.bench/src/bios/bios.ROM", SystemText(65536));
        // The package's own updater, without debugging information.
        Check(bench::HostShell("objcopy --strip-debug " + Quote(UPDATER_BINARY) + " " + Quote(src + "/updater")) == 0,
              "cannot copy the updater");
        // An existing system archive (compressed fast: this is a demo).
        Check(bench::HostShell("tar -C " + Quote(src + "/system") + " -cf - . | xz -0 -T2 -c > " +
                               Quote(src + "/hda1.tgz")) == 0,
              "cannot pack the system archive");
    }

    // The package on the data volume, as the web installer leaves it.
    void BuildPackage() {
        const std::string upd = fa.Path("/.bench/volume/upd@te");
        fs::create_directories(fa.Path("/.bench/volume"));
        const std::string cmd = "MAKE_CHECKSUM_LIST=" + Quote(CHECKSUM_LIST_TOOL) + " " + Quote(MAKE_PACKAGE_TOOL) +
                                " --boot " + Quote(src + "/boot") + " --system " + Quote(src + "/hda1.tgz") +
                                " --packages " + Quote(src + "/packages") + " --bootloader " + Quote(src + "/uboot.sh") +
                                " --bios " + Quote(src + "/bios") + " --updater " + Quote(src + "/updater") +
                                " --unique " + driver_test::kUnique +
                                " --major 4 --minor 2 --phase 1 --build 2700 " + Quote(upd);
        printf("$ tools/make-package --boot ... --system hda1.tgz --packages ... --bootloader ... --bios ... "
               "--updater ... --unique %s --major 4 --minor 2 --phase 1 --build 2700 upd@te\n",
               driver_test::kUnique);
        fflush(stdout);
        Check(bench::HostShell(cmd) == 0, "tools/make-package failed");
        const std::string image = fa.Path("/.bench/volume.img");
        Check(bench::HostShell("truncate -s 256M " + Quote(image) + " && mke2fs -q -F -t ext2 -d " +
                               Quote(fa.Path("/.bench/volume")) + " " + Quote(image) + " >/dev/null 2>&1") == 0,
              "cannot make the data volume");
        volume = std::make_unique<bench::LoopDevice>(image);
        fa.MakeNode(kVolumeNode, S_IFBLK | 0600, volume->dev());
    }
};

// Why a log line that is the demo's doing, not the appliance's, says it failed; null for any other.
const char* DemoCause(const std::string& line) {
    if (line.find("settimeofday failed") != std::string::npos) {
        return "the demo appliance shares this machine's kernel, which it may not give its time zone";
    }
    return nullptr;
}

// The lines of a run's system log; with `onlyFailures`, those that report a failure.
void ShowLog(const bench::Outcome& run, bool onlyFailures) {
    for (const auto& line : run.logs) {
        if (onlyFailures && line.text.find("failed") == std::string::npos) continue;
        printf("%s<%d> %s\n", onlyFailures ? "    " : "", line.priority, line.text.c_str());
        if (const char* cause = DemoCause(line.text)) printf("%s    (expected here: %s)\n", onlyFailures ? "    " : "", cause);
    }
}

void Show(const bench::FakeAppliance& fa, const char* title, const std::string& path) {
    printf("\n--- %s (%s)\n", title, path.c_str());
    if (!fa.Exists(path)) {
        printf("(missing)\n");
        return;
    }
    const std::string content = fa.ReadFile(path);
    printf("%s%s", content.c_str(), content.empty() || content.back() != '\n' ? "\n" : "");
}

// After the run, in its namespaces: what the boot partition and the data
// volume hold, written to files of the root for the demo to show.
int Inspect() {
    int r = bench::HostShell("{ cd /volume1 && find . -path ./lost+found -prune -o -print | sort | "
                   "while read f; do if [ -d \"$f\" ]; then echo \"$f/\"; else echo \"$f  $(wc -c < \"$f\") bytes\"; fi; done; }"
                   " > /.bench/volume.txt 2>&1");
    mkdir("/tmp/look", 0755);
    if (mount(kBootLook, "/tmp/look", "ext2", MS_RDONLY, nullptr) != 0) return -1;
    r |= bench::HostShell("cd /tmp/look && for f in $(ls | sort); do [ -f \"$f\" ] && echo \"$f  $(wc -c < \"$f\") bytes\"; done"
                " > /.bench/boot.txt 2>&1");
    const int verified = VerifyChecksumList("/tmp/look", false);
    FILE* out = fopen("/.bench/verify.txt", "w");
    if (out != nullptr) {
        if (verified == 0) {
            fprintf(out, "every file matches its line of checksum.qorv\n");
        } else {
            fprintf(out, "verification FAILED: 0x%04X\n", static_cast<unsigned>(verified));
        }
        fclose(out);
    }
    umount("/tmp/look");
    return r;
}

// One line a changed file: added, removed, or its size before and after.
void ShowChanges(const bench::TreeSnapshot& before, const bench::TreeSnapshot& after) {
    const auto paths = bench::ChangedPaths(before, after);
    if (paths.empty()) printf("  no file changed\n");
    for (const std::string& path : paths) {
        const auto was = before.find(path);
        const auto now = after.find(path);
        if (was == before.end() && now->second.type == 'd') {
            printf("  + %-48s folder added\n", path.c_str());
        } else if (was == before.end()) {
            printf("  + %-48s added, %zu bytes\n", path.c_str(), now->second.content.size());
        } else if (now == after.end()) {
            printf("  - %-48s removed\n", path.c_str());
        } else if (was->second.content == now->second.content) {
            printf("  ~ %-48s mode %04o -> %04o, owner %u:%u -> %u:%u\n", path.c_str(),
                   static_cast<unsigned>(was->second.mode), static_cast<unsigned>(now->second.mode), was->second.uid,
                   was->second.gid, now->second.uid, now->second.gid);
        } else {
            printf("  ~ %-48s %zu -> %zu bytes\n", path.c_str(), was->second.content.size(), now->second.content.size());
        }
    }
}

// The boot after the update: the configuration an old build left, carried
// forward by the four calls the start-up scripts make, in boot order.
bool ShowBoot(bench::FakeAppliance& fa) {
    printf("\n=== The boot that follows, on an appliance an old build (%s) configured ===\n", bench::kOldBuild);
    bench::MakeOldAppliance(fa);
    bool ok = true;
    for (const char* event : {"before_raduz_start", "before_space_assemble", "before_network_start",
                              "before_service_start"}) {
        printf("\n$ updater -c %s -p %s\n", event, bench::kOldVersionFile);
        const std::string plan = fa.Path("/.bench/plan.txt");
        bench::HostShell(std::string(UPDATER_PLAN_BINARY) + " -c " + event + " -m -p " +
                         Quote(fa.Path(bench::kOldVersionFile)) + " > " + Quote(plan) + " 2>/dev/null");
        printf("%s", fa.ReadFile("/.bench/plan.txt").c_str());
        const bench::TreeSnapshot before = bench::Snapshot(fa);
        const bench::Outcome o = fa.Run({"-c", event, "-p", bench::kOldVersionFile});
        const bench::TreeSnapshot after = bench::Snapshot(fa);
        int failed = 0;
        for (const auto& line : o.logs) failed += line.text.find("failed") != std::string::npos ? 1 : 0;
        printf("exit status %d%s; %d log lines, %d of them about a failure%s\n", o.exited ? o.status : -1,
               o.exited ? "" : " (killed)", static_cast<int>(o.logs.size()), failed, failed > 0 ? ":" : "");
        ShowLog(o, true);
        printf("files changed:\n");
        ShowChanges(before, after);
        ok = ok && o.exited && o.status == 0;
    }
    return ok;
}

}  // namespace

static int Demonstrate(int argc, char** argv) {
    const std::string why = bench::WhyBenchUnavailable();
    if (!why.empty()) {
        fprintf(stderr, "updater-demo: %s\n", why.c_str());
        return 1;
    }
    std::vector<std::string> args(argv + 1, argv + argc);
    g_screen = dup(STDOUT_FILENO);
    g_tty = isatty(STDOUT_FILENO) != 0;

    Demo demo;
    printf("Making a demo appliance (QVX 4.1 build 2636, model %s) ...\n", driver_test::kUnique);
    fflush(stdout);
    demo.Appliance();
    demo.PackageInputs();
    printf("Building the update package of QVX 4.2 build 2700 ...\n");
    demo.BuildPackage();

    std::string shown = "/volume1/upd@te/updater";
    for (const auto& a : args) shown += " " + a;
    printf("\nRunning %s on the appliance:\n", shown.c_str());
    fflush(stdout);

    bench::FakeAppliance::RunOptions options;
    options.program = "/volume1/upd@te/updater";
    options.argv0 = options.program;
    options.beforeExec = [] {
        // The data volume, as the appliance mounts it.
        if (!bench::MountExt2(kVolumeNode, "/volume1")) _exit(120);
    };
    options.onProgress = ShowProgress;
    options.after = Inspect;
    const bench::Outcome run = demo.fa.Run(args, options);
    if (g_tty) printf("\n");

    const auto& fa = demo.fa;
    printf("\n");
    if (run.exited) {
        printf("updater exited with status %d%s\n", run.status,
               run.status == 0 ? " (success)" : " (the update failed; see the logs below)");
    } else {
        printf("updater was killed by signal %d\n", run.status);
    }
    if (!run.out.empty()) printf("\n--- its standard output\n%s", run.out.c_str());
    if (!run.err.empty()) printf("\n--- its standard error\n%s", run.err.c_str());
    Show(fa, "progress file", "/tmp/update.progress");
    Show(fa, "update log", "/var/log/qorvupdate.log");
    Show(fa, "boot partition /dev/qorvboot2 now", "/.bench/boot.txt");
    Show(fa, "its checksum verification", "/.bench/verify.txt");
    Show(fa, "what the data volume /volume1 holds", "/.bench/volume.txt");
    printf("\n--- system log\n");
    ShowLog(run, false);
    const bool updated = run.exited && run.status == 0;
    const bool booted = updated && ShowBoot(demo.fa);
    printf("\nLook around the demo appliance in %s\n"
           "(its /etc and /usr/qorv/etc as the boot left them, /tmp, /var/log and /.bench: boot.img is the boot\n"
           "partition, volume.img the data volume).\n",
           fa.root().c_str());
    return updated && booted ? 0 : 1;
}

int main(int argc, char** argv) {
    try {
        return Demonstrate(argc, argv);
    } catch (const std::exception& e) {
        fprintf(stderr, "updater-demo: %s\n", e.what());
        return 1;
    }
}
