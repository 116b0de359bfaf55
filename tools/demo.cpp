// updater-demo: runs updater on a throwaway fake appliance and shows what it
// left behind: exit status, progress file, update log and system log lines.
#include <cstdio>
#include <string>
#include <vector>

#include "tests/bench/bench.h"

namespace {

void Show(const bench::FakeAppliance& appliance, const char* path) {
    printf("--- %s\n", path);
    if (!appliance.Exists(path)) {
        printf("(missing)\n");
        return;
    }
    std::string content = appliance.ReadFile(path);
    printf("%s%s", content.c_str(), content.empty() || content.back() != '\n' ? "\n" : "");
}

}  // namespace

int main(int argc, char** argv) {
    const std::string why = bench::WhyBenchUnavailable();
    if (!why.empty()) {
        fprintf(stderr, "updater-demo: %s\n", why.c_str());
        return 1;
    }
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) args = {"-v", "/volume1"};

    bench::FakeAppliance appliance;
    appliance.Keep();
    appliance.MakeDir("/initrd");  // an installed system, not the network-install environment
    appliance.MakeDir("/volume1/upd@te");

    std::string shown = "updater";
    for (const auto& a : args) shown += " " + a;
    printf("Demo appliance: %s\nRunning: %s\n\n", appliance.root().c_str(), shown.c_str());

    const bench::Outcome run = appliance.Run(args);
    if (!run.out.empty()) printf("--- standard output\n%s", run.out.c_str());
    if (!run.err.empty()) printf("--- standard error\n%s", run.err.c_str());
    printf("--- system log\n%s", run.LogText().c_str());
    Show(appliance, "/tmp/update.progress");
    Show(appliance, "/var/log/qorvupdate.log");
    if (run.exited) {
        printf("\nupdater exited with status %d.\n", run.status);
    } else {
        printf("\nupdater was killed by signal %d.\n", run.status);
    }
    printf("Look around the appliance in %s (its /tmp, /var/log, /volume1).\n", appliance.root().c_str());
    return 0;
}
