// The plan lister in the fake appliance.
#include "tests/bench/plan_bench.h"

#include <unistd.h>

#include <cstdio>

namespace bench {

Outcome RunPlan(const FakeAppliance& appliance, const std::vector<std::string>& args) {
    if (!appliance.Exists("/bin/updater-plan")) appliance.InstallHostProgram(UPDATER_PLAN_BINARY, "/bin/updater-plan");
    std::vector<std::string> words{"/bin/updater-plan"};
    words.insert(words.end(), args.begin(), args.end());
    // The child has entered the root with its output on the outcome's pipes:
    // it becomes the program there.
    return appliance.Call([&words] {
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        perror("bench: exec /bin/updater-plan");
        return 127;
    });
}

}  // namespace bench
