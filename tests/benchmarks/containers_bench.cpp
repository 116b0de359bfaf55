// SzHash set/get and SzList push/find at 10, 1 000 and 100 000 entries, each
// beside the standard container doing the same work.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/szhash.h"
#include "core/szlist.h"

namespace {

// Keys as configuration files have them: a word and a number.
std::vector<std::string> Keys(int64_t n) {
    std::vector<std::string> keys;
    keys.reserve(static_cast<size_t>(n));
    // Multiplying by 7919 modulo 1000003 scatters the numbers, so keys are not pushed in sorted
    // order; for example, i = 127 gives 1005713 % 1000003 = 5710, so "share_5710". The product
    // fits easily in int64_t at the largest size of 100000.
    for (int64_t i = 0; i < n; ++i) keys.push_back("share_" + std::to_string(i * 7919 % 1000003));
    return keys;
}

// At most 100 keys spread over the whole set, for the linear finds.
std::vector<std::string> Sample(const std::vector<std::string>& keys) {
    std::vector<std::string> sample;
    // Taking every step-th key spreads the sample over the whole set. For example, 1000 keys give
    // step 10 and 100 samples, 100000 give step 1000 and 100 samples, and 10 give step max(1, 0) =
    // 1, so all 10 keys.
    const size_t step = std::max<size_t>(1, keys.size() / 100);
    for (size_t i = 0; i < keys.size(); i += step) sample.push_back(keys[i]);
    return sample;
}

void SzHashSet(benchmark::State& state) {
    const auto keys = Keys(state.range(0));
    for (auto _ : state) {
        // The hash is allocated and freed inside the timed loop, so each iteration starts empty
        // and the cost of both is counted. Because h is passed by address, the free releases
        // whatever h holds after the sets.
        SzHash* h = QLIBCSzHashAlloc(512);
        for (const auto& k : keys) QLIBCSzHashSetValue(&h, k.c_str(), "value");
        benchmark::DoNotOptimize(h);
        QLIBCSzHashFree(h);
    }
    // The item count is the number of keys set per iteration, so the reported rate is entries per
    // second.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void UnorderedMapSet(benchmark::State& state) {
    const auto keys = Keys(state.range(0));
    for (auto _ : state) {
        std::unordered_map<std::string, std::string> m;
        for (const auto& k : keys) m[k] = "value";
        benchmark::DoNotOptimize(m);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void SzHashGet(benchmark::State& state) {
    const auto keys = Keys(state.range(0));
    // The hash is filled once, outside the timed loop, so only the lookups are measured; every key
    // looked up is present.
    SzHash* h = QLIBCSzHashAlloc(512);
    for (const auto& k : keys) QLIBCSzHashSetValue(&h, k.c_str(), "value");
    for (auto _ : state) {
        for (const auto& k : keys) benchmark::DoNotOptimize(QLIBCSzHashGetValue(h, k.c_str()));
    }
    QLIBCSzHashFree(h);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void UnorderedMapGet(benchmark::State& state) {
    const auto keys = Keys(state.range(0));
    std::unordered_map<std::string, std::string> m;
    for (const auto& k : keys) m[k] = "value";
    for (auto _ : state) {
        for (const auto& k : keys) benchmark::DoNotOptimize(m.find(k));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void SzListPush(benchmark::State& state) {
    const auto keys = Keys(state.range(0));
    for (auto _ : state) {
        // The list is allocated and freed per iteration, as the hash is above.
        SzList* l = QLIBCSzListAlloc(512);
        for (const auto& k : keys) QLIBCSzListPush(&l, k.c_str());
        benchmark::DoNotOptimize(l);
        QLIBCSzListFree(l);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void VectorPush(benchmark::State& state) {
    const auto keys = Keys(state.range(0));
    for (auto _ : state) {
        std::vector<std::string> v;
        for (const auto& k : keys) v.push_back(k);
        benchmark::DoNotOptimize(v);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// An unsorted list is searched front to back, as a vector with std::find.
void SzListFind(benchmark::State& state) {
    const auto keys = Keys(state.range(0));
    // Only the sample is searched, which keeps the linear search bounded: at 100000 entries that
    // is 100 finds rather than 100000, each scanning on average about half the list.
    const auto sample = Sample(keys);
    SzList* l = QLIBCSzListAlloc(512);
    for (const auto& k : keys) QLIBCSzListPush(&l, k.c_str());
    for (auto _ : state) {
        for (const auto& k : sample) benchmark::DoNotOptimize(QLIBCSzListFind(l, k.c_str()));
    }
    QLIBCSzListFree(l);
    // The item count here is the sample size, not the entry count, so 10, 100 and 100 finds per
    // iteration at the three sizes.
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(sample.size()));
}

void VectorFind(benchmark::State& state) {
    const auto keys = Keys(state.range(0));
    const auto sample = Sample(keys);
    const std::vector<std::string> v(keys.begin(), keys.end());
    for (auto _ : state) {
        for (const auto& k : sample) benchmark::DoNotOptimize(std::find(v.begin(), v.end(), k));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(sample.size()));
}

// A sorted list is searched by halves, as a sorted vector with lower_bound.
void SzListFindSorted(benchmark::State& state) {
    const auto keys = Keys(state.range(0));
    SzList* l = QLIBCSzListAlloc(512);
    for (const auto& k : keys) QLIBCSzListPush(&l, k.c_str());
    // Sorting happens before timing. All keys are searched rather than a sample, since each search
    // halves the range.
    QLIBCSzListSort(l, QLIBC_SZLIST_SORTED);
    for (auto _ : state) {
        for (const auto& k : keys) benchmark::DoNotOptimize(QLIBCSzListFind(l, k.c_str()));
    }
    QLIBCSzListFree(l);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void SortedVectorFind(benchmark::State& state) {
    const auto keys = Keys(state.range(0));
    std::vector<std::string> v(keys.begin(), keys.end());
    // Sorting a copy gives lower_bound the order it requires, mirroring the sorted list above.
    std::sort(v.begin(), v.end());
    for (auto _ : state) {
        for (const auto& k : keys) benchmark::DoNotOptimize(std::lower_bound(v.begin(), v.end(), k));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

}  // namespace

// SIZES appends the three Arg calls, so each registered benchmark runs at 10, 1000 and 100000
// entries, read back as state.range(0).
#define SIZES ->Arg(10)->Arg(1000)->Arg(100000)
BENCHMARK(SzHashSet) SIZES;
BENCHMARK(UnorderedMapSet) SIZES;
BENCHMARK(SzHashGet) SIZES;
BENCHMARK(UnorderedMapGet) SIZES;
BENCHMARK(SzListPush) SIZES;
BENCHMARK(VectorPush) SIZES;
BENCHMARK(SzListFind) SIZES;
BENCHMARK(VectorFind) SIZES;
BENCHMARK(SzListFindSorted) SIZES;
BENCHMARK(SortedVectorFind) SIZES;

BENCHMARK_MAIN();
