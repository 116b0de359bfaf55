// The configuration upgrade engine: two constant tables of upgrade steps, and
// the rules that pick the rows of a boot-time event whose build is not below
// the build of the system as it was before the update.
#pragma once

#include <cstdint>

// The boot-time point at which a step runs. EVENT_ALL is a request only: no
// real row carries it.
enum UpgradeEvent : int32_t {
    EVENT_BEFORE_NETWORK_START = 1,
    EVENT_BEFORE_SPACE_ASSEMBLE = 2,
    EVENT_BEFORE_RADUZ_START = 3,
    EVENT_BEFORE_SERVICE_START = 4,
    EVENT_ALL = 5,
};

// One table row, its first three fields in the appliance's row layout. A
// table ends at the first row without a handler.
struct UpgradeStep {  // NOLINT(clang-analyzer-optin.performance.Padding): build, handler, event in that order
    uint32_t build;      // compared unsigned; 0 runs every time
    int (*handler)();    // negative result: failure
    UpgradeEvent event;  // 1 to 4 in real rows
    const char* name;    // the handler's name, for the plan lister and tests
    const char* family;  // the source file of the step family under steps/
};

// Carries the configuration forward from the build named by "buildnumber" in
// `szVersionFile`, for the event named `szEvent` (exact name). With
// `blMigrationChecks` the migration check table runs after the step table.
// 0 when every chosen step succeeded, -1 otherwise.
int RunConfigUpgrade(const char* szVersionFile, const char* szEvent, bool blMigrationChecks);
// Runs the chosen rows of the step table, then (when asked) of the migration
// check table. A failed step never stops the walk. 0 or -1.
int RunUpgradeTables(int32_t oldBuild, UpgradeEvent event, bool blMigrationChecks);
// 0 when the row was skipped or its handler succeeded, -1 when the handler
// failed or the row is absent.
int RunUpgradeStep(const UpgradeStep* row, int32_t oldBuild, UpgradeEvent event);

// The one rule that chooses a row: its event is the requested one (or "all"
// was requested), and it runs every time or its build, compared unsigned, is
// not below the old build. A negative old build is thus above every row.
bool UpgradeRowRuns(const UpgradeStep& row, int32_t oldBuild, UpgradeEvent event);

// The event of an exact command-line name; false for any other name.
bool UpgradeEventFromName(const char* szName, UpgradeEvent* pEvent);
// The command-line name of an event ("?" for a value that is none).
const char* UpgradeEventName(UpgradeEvent event);

// Steps 1 to 5 of a configuration upgrade, shared with the plan lister:
// checks the arguments, maps the event name, reads and converts the old
// build, logging each refusal. 0 with both out-values set, or -1.
int UpgradeReadRequest(const char* szVersionFile, const char* szEvent, int32_t* pOldBuild,
                       UpgradeEvent* pEvent);

// Test seam: when set, a chosen row is handed to `runner` in place of calling
// its handler, and the runner's result counts as the handler's. nullptr
// restores the handlers.
using UpgradeStepRunner = int (*)(const UpgradeStep& row);
void UpgradeSetStepRunner(UpgradeStepRunner runner);
