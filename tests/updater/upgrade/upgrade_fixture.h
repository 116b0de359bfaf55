// Shared by the upgrade engine tests: a recording stand-in for the steps,
// handed to the real engine through its step-runner seam, and readers of what
// a run logged.
#pragma once

#include <syslog.h>

#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "tests/bench/bench.h"
#include "updater/upgrade/engine.h"

namespace upgrade_test {

// Steps that the recorder makes fail. Set before a bench call: the child
// inherits it.
inline std::set<std::string>& FailingSteps() {
    static std::set<std::string> steps;
    return steps;
}

// Logs "ran <step> <family>" at LOG_INFO in place of the step, so the step's
// place among the engine's own messages shows in the one log stream.
inline int RecordStep(const UpgradeStep& row) {
    syslog(LOG_INFO, "ran %s %s", row.name, row.family);
    return FailingSteps().count(row.name) != 0 ? -1 : 0;
}

// The steps the recorder saw, in order.
inline std::vector<std::string> StepsRan(const bench::Outcome& o, bool withFamily = false) {
    std::vector<std::string> steps;
    for (const auto& l : o.logs) {
        if (l.priority != LOG_INFO || l.text.rfind("ran ", 0) != 0) continue;
        std::string s = l.text.substr(4);
        if (!withFamily) s = s.substr(0, s.find(' '));
        steps.push_back(s);
    }
    return steps;
}

// "file.cpp:123 text" as "file.cpp:# text"; other text unchanged.
inline std::string MaskLine(const std::string& text) {
    const size_t colon = text.find(".cpp:");
    if (colon == std::string::npos) return text;
    size_t end = colon + 5;
    while (end < text.size() && isdigit(static_cast<unsigned char>(text[end])) != 0) ++end;
    if (end == colon + 5) return text;
    return text.substr(0, colon + 5) + "#" + text.substr(end);
}

// Every message of the run, masked, with the priority of the engine's and the
// steps' messages checked: "ran ..." lines are the recorder's.
inline std::vector<std::string> Messages(const bench::Outcome& o) {
    std::vector<std::string> lines;
    for (const auto& l : o.logs) {
        const bool recorder = l.text.rfind("ran ", 0) == 0;
        const std::string masked = MaskLine(l.text);
        lines.push_back((!recorder && l.priority != LOG_ERR ? "<not LOG_ERR> " : "") +
                        (recorder ? "ran " + l.text.substr(4, l.text.find(' ', 4) - 4) : masked));
    }
    return lines;
}

// Runs RunConfigUpgrade in the appliance with the recorder in place of the steps.
inline bench::Outcome RunRecorded(const bench::FakeAppliance& appliance, const char* versionFile,
                                  const char* event, bool migrationChecks) {
    return appliance.Call([=] {
        UpgradeSetStepRunner(RecordStep);
        return RunConfigUpgrade(versionFile, event, migrationChecks);
    });
}

// A key/value file's text without the lines of `keys`. A whole-program run
// from an old build runs the later steps of every family, so a family's test
// leaves out the keys other families' steps write into a shared file.
inline std::string WithoutKeys(const std::string& text, const std::set<std::string>& keys) {
    std::string kept;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string line = text.substr(start, end - start);
        if (!keys.contains(line.substr(0, line.find('=')))) kept += line;
        start = end;
    }
    return kept;
}

}  // namespace upgrade_test
