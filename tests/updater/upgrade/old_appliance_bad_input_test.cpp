// The reference appliance of build 500 with one input file at a time
// removed, emptied or replaced by binary garbage: "-c all" still runs every
// row, ends with the status the rows give (0, or 255 when one failed), is
// never killed by a signal, and changes only what the undamaged run changes
// (and the damaged file itself).
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "tests/bench/bench.h"
#include "tests/bench/old_appliance.h"
#include "tests/bench/tree_snapshot.h"
#include "tests/updater/upgrade/old_appliance_fixture.h"

namespace {

using namespace old_appliance_test;

std::string Garbage() {
    std::string bytes;
    unsigned state = 12345;
    for (int i = 0; i < 300; ++i) {
        state = state * 1103515245u + 12345u;
        bytes += static_cast<char>(state >> 16);
    }
    bytes[17] = '\0';
    bytes[42] = '\n';
    return bytes;
}

enum class Damage { kRemoved, kEmptied, kGarbage };
const char* Name(Damage d) { return d == Damage::kRemoved ? "removed" : d == Damage::kEmptied ? "emptied" : "garbage"; }

void Apply(const bench::FakeAppliance& a, const std::string& path, Damage d) {
    if (d == Damage::kRemoved) {
        a.Remove(path);
    } else {
        a.WriteFile(path, d == Damage::kEmptied ? std::string() : Garbage());
    }
}

// Every row started, in table order.
void ExpectEveryRowRan(const bench::Outcome& o, const std::string& what) {
    size_t at = 0;
    for (size_t i = 0; i < std::size(kRowLines); ++i) {
        const UpgradeStep& row = Row(i);
        if (row.build == 0) continue;
        const std::string needle = "update config for version: " + std::to_string(row.build);
        while (at < o.logs.size() && o.logs[at].text.find(needle) == std::string::npos) ++at;
        ASSERT_LT(at, o.logs.size()) << what << ": row " << i + 1 << " " << row.name << " did not run\n" << o.LogText();
        ++at;
    }
}

// A damaged input that makes a row change more than the undamaged run does,
// as the row's own rule says.
struct ExtraChange {
    const char* input;
    const char* path;
    const char* reason;
};
constexpr ExtraChange kExtraChanges[] = {
    // Without the old system's platform its byte order is unknown, which
    // counts as different: the old log databases are cleaned.
    {"/.old_patch_info/qorvinfo.conf", "/var/log/qorvsys.log", "old platform unknown"},
};

bool ExtraChangeAllowed(const std::string& input, const std::string& path) {
    for (const auto& e : kExtraChanges) {
        if (input == e.input && path == e.path) return true;
    }
    return false;
}

// One appliance serves every input in turn: it is put back as built after
// each run. One test per kind of damage, so that each stays well inside the
// time a test may take, also in the sanitizer build.
class OldApplianceBadInput : public ::testing::TestWithParam<Damage> {};

TEST_P(OldApplianceBadInput, EveryInputInTurn) {
    BENCH_REQUIRE();
    const Damage d = GetParam();
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::string> inputs;
    std::set<std::string> allowed;  // what the undamaged run changes
    {
        bench::FakeAppliance a;
        inputs = bench::MakeOldAppliance(a);
        const auto before = bench::Snapshot(a);
        a.Run({"-c", "all", "-p", bench::kOldVersionFile});
        for (const auto& p : bench::ChangedPaths(before, bench::Snapshot(a))) allowed.insert(p);
    }
    bench::FakeAppliance a;
    bench::MakeOldAppliance(a);
    const bench::TreeSnapshot built = bench::Snapshot(a);
    for (const std::string& input : inputs) {
        const std::string what = input + " " + Name(d);
        Apply(a, input, d);
        const auto before = bench::Snapshot(a);
        const auto o = a.Run({"-c", "all", "-p", bench::kOldVersionFile});
        const auto after = bench::Snapshot(a);
        bench::Restore(a, after, built);
        ASSERT_TRUE(o.exited) << what << ": killed by signal " << o.status << "\n" << o.err << o.LogText();
        EXPECT_TRUE(o.status == 0 || o.status == 255) << what << ": status " << o.status << "\n" << o.err;
        if (input == bench::kOldVersionFile) {
            // Without the old build nothing may run at all.
            EXPECT_EQ(o.status, 255) << what;
            EXPECT_FALSE(o.Logged("update config for version")) << what;
        } else {
            ExpectEveryRowRan(o, what);
        }
        for (const auto& p : bench::ChangedPaths(before, after)) {
            if (p == input || p.starts_with(input + "/") || allowed.contains(p)) continue;
            EXPECT_TRUE(ExtraChangeAllowed(input, p)) << what << ": changed " << p;
        }
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    std::cout << inputs.size() << " inputs " << Name(d) << " in " << seconds.count() << " s\n";
}

INSTANTIATE_TEST_SUITE_P(Damages, OldApplianceBadInput,
                         ::testing::Values(Damage::kRemoved, Damage::kEmptied, Damage::kGarbage),
                         [](const ::testing::TestParamInfo<Damage>& info) { return std::string(Name(info.param)); });

}  // namespace
