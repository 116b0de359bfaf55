// The message file the web interface shows the user after an update run.
#include <gtest/gtest.h>

#include "tests/bench/bench.h"
#include "updater/driver/progress.h"

namespace {

TEST(MessageFile, CreatedThenReplacedInPlace) {
    BENCH_REQUIRE();
    bench::FakeAppliance appliance;
    // With no message file yet, the call creates it with a single extramsg line.
    auto o = appliance.Call([] { return UPDTMessageSet("Please upgrade to QVX 4.0 first."); });
    EXPECT_EQ(o.value, 0);
    EXPECT_EQ(appliance.ReadFile("/tmp/update.message"), "extramsg=\"Please upgrade to QVX 4.0 first.\"\n");

    // The existing other key is kept, and both old extramsg lines are replaced by one new line.
    appliance.WriteFile("/tmp/update.message", "other=\"kept\"\nextramsg=\"old\"\nextramsg=\"older\"\n");
    o = appliance.Call([] {
        return UPDTMessageSet(
            "Insufficient capacity for update. Please make sure the volume has at least 12.50 MB available.");
    });
    EXPECT_EQ(o.value, 0);
    EXPECT_EQ(appliance.ReadFile("/tmp/update.message"),
              "other=\"kept\"\nextramsg=\"Insufficient capacity for update. Please make sure the volume has at "
              "least 12.50 MB available.\"\n");
    // The percent signs, %s and %n are written as they stand, so the text is not used as a format.
    o = appliance.Call([] { return UPDTMessageSet("100% %s %n"); });
    EXPECT_EQ(o.value, 0);
    EXPECT_EQ(appliance.ReadFile("/tmp/update.message"), "other=\"kept\"\nextramsg=\"100% %s %n\"\n");
}

}  // namespace
