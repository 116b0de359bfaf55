// A whole update run beside its floor, in the fake appliance: a system
// archive of 112 MiB unpacked, boot images of 10 MiB on a loop-mounted ext2
// boot partition, a tmpfs data volume. The floor is the same work done by
// hand: the appliance's xz -cd of the archive onto the volume, plus copying
// the images onto the mounted partition with cp and syncing. Rounds
// alternate the two; prints their times, the ratio of the medians and of the
// bests (the goal is at most 1.05), and the updater's own peak resident
// memory (VmHWM at its end, children excluded; the goal is at most 16 MiB).
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tests/bench/bench.h"
#include "tests/bench/volumes.h"
#include "tests/updater/driver/driver_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 3;
constexpr size_t kSystemBytes = 112u << 20;
constexpr long kVolumeKiB = 256 * 1024;
constexpr const char* kUpd = "/upd@te";
constexpr const char* kImages[] = {"zImage", "rd.gz", "grub_cksum.qorv", "hda1.tgz", "VERSION"};

// Text of partly repeating records (compresses about 4:1).
std::string Text(size_t bytes, unsigned seed) {
    std::string text;
    text.reserve(bytes + 128);
    unsigned x = seed;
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

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The floor, inside the root: the decompression and the image copy alone.
int Floor() {
    if (!bench::MountTmpfs("/volume1", kVolumeKiB)) return -1;
    if (!bench::MountExt2("/dev/qorvboot2", "/tmp/bootmnt")) return -2;
    std::string copy = "cd /upd@te && /bin/cp -f";
    for (const char* image : kImages) copy += std::string(" ") + image;
    copy += " /tmp/bootmnt && sync";
    const auto start = Clock::now();
    if (system("/usr/bin/xz -cd /upd@te/hda1.tgz > /volume1/QorvUpgrade.tar") != 0) return -3;
    if (system(copy.c_str()) != 0) return -4;
    umount("/tmp/bootmnt");
    return static_cast<int>(Millis(Clock::now() - start));
}

}  // namespace

int main() {
    const std::string why = bench::WhyBenchUnavailable();
    if (!why.empty()) {
        fprintf(stderr, "update_run_bench: skipped: %s\n", why.c_str());
        return 0;
    }
    bench::FakeAppliance fa;
    fa.MakeDir("/initrd");
    driver_test::WriteSystem(fa, "", driver_test::kUnique, driver_test::SystemVersion());
    driver_test::InstallApplianceTools(fa);
    fa.LinkApplet("/usr/bin/xz");
    fa.FakeKernelFile("qorv_install_flag", "0");
    fa.InstallHostProgram(CHECKSUM_LIST_TOOL, "/.bench/make-checksum-list");
    fa.AddTool("/usr/bin/cksum", "exec /.bench/make-checksum-list \"$@\"");

    // The package: kernel 4 MiB, ramdisk 6 MiB, the system archive.
    fprintf(stderr, "update_run_bench: making the package...\n");
    fa.WriteFile(std::string(kUpd) + "/zImage", Text(4u << 20, 11));
    fa.WriteFile(std::string(kUpd) + "/rd.gz", Text(6u << 20, 12));
    fa.WriteFile(std::string(kUpd) + "/grub_cksum.qorv", "grub checksum\n");
    bench::WriteXz(fa.Path(std::string(kUpd) + "/hda1.tgz"), Text(kSystemBytes, 13), 0);
    fa.WriteFile(std::string(kUpd) + "/VERSION",
                 driver_test::PatchVersion({{"extractsize", std::to_string(kSystemBytes / 1024)}}));
    std::string list = std::string(CHECKSUM_LIST_TOOL) + " '" + fa.Path(kUpd) + "'";
    for (const char* image : kImages) list += std::string(" ") + image;
    if (bench::HostShell(list) != 0) return 1;

    // Boot partition with an old set, and the root partition.
    bench::MakeExt2Image(fa.Path("/.bench/boot.img"), 96 * 1024);
    bench::LoopDevice boot(fa.Path("/.bench/boot.img"));
    fa.MakeNode("/dev/qorvboot2", S_IFBLK | 0600, boot.dev());
    driver_test::MakeDiskImage(fa.Path("/.bench/root.img"), "");
    bench::LoopDevice root(fa.Path("/.bench/root.img"));
    fa.MakeNode("/dev/sda1", S_IFBLK | 0600, root.dev());
    const auto seeded = fa.Call([] {
        if (!bench::MountExt2("/dev/qorvboot2", "/tmp/seed")) return -1;
        // vender and updater are not in the package: the partition keeps its own.
        const int r = system("cd /upd@te && cp zImage rd.gz grub_cksum.qorv checksum.qorv VERSION /tmp/seed/ && "
                             "echo vendor > /tmp/seed/vender && echo updater > /tmp/seed/updater");
        umount("/tmp/seed");
        return r;
    });
    if (seeded.value != 0) {
        fprintf(stderr, "update_run_bench: cannot seed the boot partition\n%s", seeded.err.c_str());
        return 1;
    }

    bench::FakeAppliance::RunOptions options;
    options.argv0 = std::string(kUpd) + "/updater";
    options.watchProgress = false;
    options.beforeExec = [] {
        if (!bench::MountTmpfs("/volume1", kVolumeKiB)) _exit(120);
    };
    std::vector<double> floor, run;
    long peak = 0;
    for (int round = 0; round < kRounds; ++round) {
        const auto f = fa.Call(Floor);
        if (f.value < 0) {
            fprintf(stderr, "update_run_bench: floor failed (%d)\n%s", f.value, f.err.c_str());
            return 1;
        }
        floor.push_back(f.value);
        fa.Remove("/volume1/qorvb@ckup");
        const auto start = Clock::now();
        const auto o = fa.Run({}, options);
        run.push_back(Millis(Clock::now() - start));
        if (!o.exited || o.status != 0) {
            fprintf(stderr, "update_run_bench: the update run failed (%d)\n%s", o.status, o.LogText().c_str());
            return 1;
        }
        peak = std::max(peak, o.peakRssKiB);
    }
    printf("system archive: %zu MiB unpacked; boot images 10 MiB; %d rounds\n", kSystemBytes >> 20, kRounds);
    printf("floor (xz -cd, cp, sync):  best %8.1f ms, median %8.1f ms\n", *std::min_element(floor.begin(), floor.end()),
           Median(floor));
    printf("update run (whole program): best %8.1f ms, median %8.1f ms\n", *std::min_element(run.begin(), run.end()),
           Median(run));
    printf("ratio (medians): %.3f, ratio (best): %.3f  (goal: at most 1.05)\n", Median(run) / Median(floor),
           *std::min_element(run.begin(), run.end()) / *std::min_element(floor.begin(), floor.end()));
    printf("updater peak resident memory: %ld KiB (goal: at most 16384 KiB)\n", peak);
    return 0;
}
