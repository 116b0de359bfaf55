// Staging a system archive by decompression, beside the floor for it: the
// appliance's xz alone on the same archive into the same volume. Runs in the
// fake appliance (root, mount namespaces), with a tmpfs volume, alternating
// the two so that a busy machine weighs on both alike; prints each one's
// best and median wall time and the ratios of the medians and of the bests.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/bench/bench.h"
#include "tests/bench/volumes.h"
#include "updater/driver/execute.h"
#include "updater/driver/staging.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 5;
constexpr size_t kArchiveBytes = 128u << 20;  // uncompressed
constexpr const char* kUpd = "/upd@te";

// Text of mixed, partly repeating records: compresses about 4:1, so the
// decompression has real work to do.
std::string Content() {
    std::string text;
    text.reserve(kArchiveBytes + 256);
    unsigned x = 2463534242u;
    char line[128];
    while (text.size() < kArchiveBytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        const int n = snprintf(line, sizeof line, "usr/lib/module-%u/%08x.so %u blocks\n", x % 5000, x, x % 97);
        text.append(line, static_cast<size_t>(n));
    }
    return text;
}

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int RunRounds() {
    if (!bench::MountTmpfs("/volume1", 600 * 1024)) return 1;
    struct stat st {};
    PatchVersionInfo patch{};
    patch.extractSize = static_cast<int64_t>(kArchiveBytes / 1024) + 1;
    const std::string floorCommand = "/usr/bin/xz -cd '/upd@te/hda1.tgz' > '/volume1/floor.tar'";
    std::vector<double> staged, floor;
    for (int round = 0; round < kRounds; ++round) {
        unlink("/volume1/floor.tar");
        unlink("/volume1/QorvUpgrade.tar");
        auto start = Clock::now();
        if (UPDTShellStatus(floorCommand) != 0) return 2;
        floor.push_back(Millis(Clock::now() - start));
        start = Clock::now();
        if (UPDTStageSystemArchive(kUpd, "/volume1", &patch, false) != 0) return 3;
        staged.push_back(Millis(Clock::now() - start));
        if (stat("/volume1/QorvUpgrade.tar", &st) != 0 || static_cast<size_t>(st.st_size) != kArchiveBytes) return 4;
    }
    printf("archive: %zu MiB uncompressed, %d rounds\n", kArchiveBytes >> 20, kRounds);
    printf("xz -cd alone:            best %8.1f ms, median %8.1f ms\n", *std::min_element(floor.begin(), floor.end()),
           Median(floor));
    printf("UPDTStageSystemArchive:  best %8.1f ms, median %8.1f ms\n",
           *std::min_element(staged.begin(), staged.end()), Median(staged));
    printf("ratio (medians): %.3f, ratio (best): %.3f  (goal: at most 1.05)\n", Median(staged) / Median(floor),
           *std::min_element(staged.begin(), staged.end()) / *std::min_element(floor.begin(), floor.end()));
    return 0;
}

}  // namespace

int main() {
    const std::string why = bench::WhyBenchUnavailable();
    if (!why.empty()) {
        fprintf(stderr, "staging_bench: skipped: %s\n", why.c_str());
        return 0;
    }
    bench::FakeAppliance appliance;
    appliance.LinkApplet("/usr/bin/xz");
    std::string content = Content();
    content.resize(kArchiveBytes);
    fprintf(stderr, "staging_bench: compressing the archive...\n");
    bench::WriteXz(appliance.Path(std::string(kUpd) + "/hda1.tgz"), content, 0);
    const auto o = appliance.Call(RunRounds);
    fputs(o.out.c_str(), stdout);
    if (!o.exited || o.value != 0) {
        fprintf(stderr, "staging_bench: failed (%d)\n%s%s", o.value, o.err.c_str(), o.LogText().c_str());
        return 1;
    }
    return 0;
}
