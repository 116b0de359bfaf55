// vm-export-appliance DIR: writes the reference appliance of an old build
// (tests/bench/old_appliance.h) into DIR, the folder that becomes the root
// partition of the virtual appliance. Of the bench's own parts only the
// preloaded shim stays, with an empty configuration: it answers for the
// appliance's hardware driver (/dev/qorvbios), which a Debian kernel lacks;
// its volume, trace and kill instructions stay unused. The log socket and
// the call record stay out.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "tests/bench/bench.h"
#include "tests/bench/old_appliance.h"

namespace fs = std::filesystem;

static void Export(const std::string& out) {
    bench::FakeAppliance appliance;
    bench::MakeOldAppliance(appliance);
    fs::create_directories(out);
    // cp keeps owners, modes, links and device nodes (the log socket it
    // cannot copy is left out below anyway).
    bench::HostShell("cp -a '" + appliance.root() + "/.' '" + out + "/' 2>/dev/null");
    for (const char* own : {"/dev/log", "/.bench/calls"}) fs::remove(out + own);
    FILE* conf = fopen((out + bench::kShimConfig).c_str(), "w");
    if (conf == nullptr || fclose(conf) != 0) throw std::runtime_error("cannot empty the shim's configuration");
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: vm-export-appliance DIR\n");
        return 2;
    }
    try {
        Export(argv[1]);
        return 0;
    } catch (const std::exception& e) {
        fprintf(stderr, "vm-export-appliance: %s\n", e.what());
        return 1;
    }
}
