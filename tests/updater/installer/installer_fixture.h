// Shared by the boot and firmware installer tests: the appliance's checksum
// tool and the package builder's list generator, both the build's own
// make-checksum-list, so lists and checks agree on one CRC.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "tests/bench/bench.h"

namespace installer_test {

// /usr/bin/cksum in the appliance: records its calls, then runs the build's tool.
inline void InstallChecksumTool(const bench::FakeAppliance& appliance) {
    appliance.InstallHostProgram(CHECKSUM_LIST_TOOL, "/.bench/make-checksum-list");
    appliance.AddTool("/usr/bin/cksum", "exec /.bench/make-checksum-list \"$@\"");
}

// Writes DIR/checksum.qorv (appliance path) for `names`, or for every file.
inline void WriteChecksumList(const bench::FakeAppliance& appliance, const std::string& dir,
                              const std::vector<std::string>& names = {}) {
    std::string cmd = std::string(CHECKSUM_LIST_TOOL) + " '" + appliance.Path(dir) + "'";
    for (const auto& n : names) cmd += " '" + n + "'";
    if (bench::HostShell(cmd) != 0) throw std::runtime_error("make-checksum-list failed: " + cmd);
}

// The lines of a text, without their line ends.
inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace installer_test
