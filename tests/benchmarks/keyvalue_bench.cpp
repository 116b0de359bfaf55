// Setting one key of a settings-like file of 100 and 10 000 lines, beside the
// floor for any safe rewrite of the same file: copy it to a temporary file,
// sync it and rename it over the original. The two alternate within each
// iteration, so that a busy or idle disk weighs on both alike; the counters
// give each one's mean time and their ratio, once against the floor and once
// against the floor plus a sync of the directory (which the rewrite does so
// that the rename itself survives a power loss).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/keyvalue.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string g_dir;

std::string MakeSettingsFile(const std::string& name, int64_t lines) {
    const std::string path = g_dir + "/" + name;
    FILE* f = fopen(path.c_str(), "w");
    for (int64_t i = 0; i < lines; ++i) {
        const auto n = static_cast<long long>(i);
        if (i % 50 == 0) fprintf(f, "# section %lld\n", n / 50);
        else fprintf(f, "setting_%lld=\"value for setting %lld\"\n", n, n);
    }
    fclose(f);
    return path;
}

// Copies `path` to a temporary file beside it, syncs that and renames it over
// `path`; then syncs the directory when asked.
bool CopySyncRename(const std::string& path, bool syncDir, std::vector<char>& buf) {
    std::string temp = path + ".XXXXXX";
    const int out = mkstemp(temp.data());
    const int in = open(path.c_str(), O_RDONLY);
    bool ok = out >= 0 && in >= 0;
    for (ssize_t n; ok && (n = read(in, buf.data(), buf.size())) > 0;) ok = write(out, buf.data(), static_cast<size_t>(n)) == n;
    close(in);
    ok = ok && fsync(out) == 0;
    close(out);
    ok = ok && rename(temp.c_str(), path.c_str()) == 0;
    if (syncDir) {
        const int dir = open(g_dir.c_str(), O_RDONLY | O_DIRECTORY);
        ok = ok && fsync(dir) == 0;
        close(dir);
    }
    return ok;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void SetKeyValueBesideFloor(benchmark::State& state) {
    const int64_t lines = state.range(0);
    const std::string conf = MakeSettingsFile("set.conf", lines);
    const std::string copy = MakeSettingsFile("copy.conf", lines);
    const std::string copyDir = MakeSettingsFile("copydir.conf", lines);
    const std::string key = "setting_" + std::to_string(lines / 2 + 1);
    std::vector<char> buf(1 << 16);
    double set = 0, floor = 0, floorDir = 0;
    int flip = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        if (QLIBCFileSetKeyValue(conf.c_str(), key.c_str(), (flip ^= 1) ? "on" : "off", "%s=\"%s\"\n") != 1)
            state.SkipWithError("set failed");
        auto t1 = Clock::now();
        if (!CopySyncRename(copy, false, buf)) state.SkipWithError("copy failed");
        auto t2 = Clock::now();
        if (!CopySyncRename(copyDir, true, buf)) state.SkipWithError("copy failed");
        auto t3 = Clock::now();
        set += Seconds(t1 - t0);
        floor += Seconds(t2 - t1);
        floorDir += Seconds(t3 - t2);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["set_us"] = set / n * 1e6;
    state.counters["floor_us"] = floor / n * 1e6;
    state.counters["floor_dir_us"] = floorDir / n * 1e6;
    state.counters["ratio"] = floor > 0 ? set / floor : 0;
    state.counters["ratio_dir"] = floorDir > 0 ? set / floorDir : 0;
}

BENCHMARK(SetKeyValueBesideFloor)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond)->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
    // The directory decides what a sync costs: KEYVALUE_BENCH_DIR picks it
    // (default: a fresh directory under /var/tmp, on a real disk).
    const char* base = getenv("KEYVALUE_BENCH_DIR");
    std::string tmpl = std::string(base ? base : "/var/tmp") + "/keyvalue-bench.XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    g_dir = tmpl;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    std::filesystem::remove_all(g_dir);
    benchmark::Shutdown();
    return 0;
}
