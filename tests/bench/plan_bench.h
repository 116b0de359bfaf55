// The plan lister in the fake appliance: the built updater-plan, copied into
// the root as /bin/updater-plan and run there like updater itself.
#pragma once

#include <string>
#include <vector>

#include "tests/bench/bench.h"

namespace bench {

// Runs /bin/updater-plan with `args` inside the root; its exit status,
// standard output and error, and what it sent to the system log.
Outcome RunPlan(const FakeAppliance& appliance, const std::vector<std::string>& args);

}  // namespace bench
