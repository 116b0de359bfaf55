// "updater -c all" on the reference appliance of build 500, beside its I/O
// floor measured in the same run: every file the run replaced and every
// synced append it made (recorded by the appliance's shim with its size),
// each costed at the measured time of one synced write-and-rename of a file
// of that size on the same file system, plus the time the child processes it
// started ran (the appliance's programs and the shell commands the steps
// run), measured by the shim. Prints, per round and as the median, the
// updater's own run time, the floor, their ratio (goal at most 1.3) and the
// peak resident size of the updater process itself (goal at most 8 MiB).
// Runs as root (the fake appliance).
#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/bench/bench.h"
#include "tests/bench/old_appliance.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 5;
constexpr int kFloorRepeats = 7;

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// One synced write-and-rename of `bytes` bytes in `dir`, as the rewrite does
// it: temporary file, write, fsync, rename, fsync of the folder.
double SyncedReplaceMillis(const std::string& dir, long long bytes) {
    const std::string data(static_cast<size_t>(bytes), 'x');
    const std::string target = dir + "/floor.target";
    const std::string temp = dir + "/floor.target.tmp";
    std::vector<double> times;
    for (int i = 0; i < kFloorRepeats; ++i) {
        const auto start = Clock::now();
        const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()) || fsync(fd) != 0) {
            perror("floor write");
        }
        close(fd);
        if (rename(temp.c_str(), target.c_str()) != 0) perror("floor rename");
        const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        fsync(dfd);
        close(dfd);
        times.push_back(Millis(Clock::now() - start));
    }
    unlink(target.c_str());
    return Median(times);
}

struct Trace {
    std::vector<std::pair<std::string, long long>> writes;  // "rename"/"append", bytes
    double runMillis = 0;    // the updater process, start to exit
    double childMillis = 0;  // every child process of the updater, start to end
    long long peakRssKiB = -1;
};

Trace ReadTrace(const bench::FakeAppliance& a) {
    Trace t;
    std::istringstream in(a.Exists(bench::kShimTrace) ? a.ReadFile(bench::kShimTrace) : "");
    std::string kind, path;
    long long bytes = 0;
    while (in >> kind >> bytes >> path) {
        if (kind == "peak_rss") t.peakRssKiB = bytes;
        if (kind == "run") t.runMillis = static_cast<double>(bytes) / 1000.0;
        if (kind == "child") t.childMillis += static_cast<double>(bytes) / 1000.0;
        if ((kind == "rename" || kind == "append") && bytes >= 0) t.writes.emplace_back(kind, bytes);
    }
    return t;
}

}  // namespace

int main() {
    const std::string why = bench::WhyBenchUnavailable();
    if (!why.empty()) {
        fprintf(stderr, "old_appliance_bench: %s\n", why.c_str());
        return 1;
    }
    std::vector<double> walls, floors, ratios, rss;
    std::map<long long, double> replaceCost;  // by size, measured once per size
    for (int round = 0; round < kRounds; ++round) {
        bench::FakeAppliance a;
        bench::MakeOldAppliance(a);
        bench::ShimConfig(a, {"trace"});
        const auto start = Clock::now();
        const auto o = a.Run({"-c", "all", "-p", bench::kOldVersionFile});
        const double outside = Millis(Clock::now() - start);
        if (!o.exited) {
            fprintf(stderr, "the run was killed: %s\n", o.err.c_str());
            return 1;
        }
        const Trace t = ReadTrace(a);
        double io = 0;
        for (const auto& [kind, bytes] : t.writes) {
            if (!replaceCost.contains(bytes)) replaceCost[bytes] = SyncedReplaceMillis(a.root(), bytes);
            io += replaceCost[bytes];
        }
        const size_t calls = a.ToolCalls().size();
        const double floor = io + t.childMillis;
        const double wall = t.runMillis;
        if (round == 0) {
            struct statfs fs {};
            statfs(a.root().c_str(), &fs);
            printf("exit status %d; %zu synced writes (renames and appends), %zu calls of fake appliance programs; file "
                   "system type 0x%lx\n",
                   o.status, t.writes.size(), calls, static_cast<unsigned long>(fs.f_type));
        }
        printf("round %d: updater %.1f ms (%.1f ms with the bench's start), floor %.1f ms (writes %.1f + child "
               "processes %.1f), ratio %.2f, peak RSS %.2f MiB\n",
               round + 1, wall, outside, floor, io, t.childMillis, wall / floor, t.peakRssKiB / 1024.0);
        walls.push_back(wall);
        floors.push_back(floor);
        ratios.push_back(wall / floor);
        rss.push_back(t.peakRssKiB / 1024.0);
    }
    printf("median: wall %.1f ms, floor %.1f ms, ratio %.2f (goal <= 1.3), peak RSS %.2f MiB (goal <= 8)\n",
           Median(walls), Median(floors), Median(ratios), Median(rss));
    return 0;
}
