// The configuration upgrade engine: reads the build of the system before the
// update, then walks the step table and the migration check table in their
// order, running every row that the event and the build choose.
#include "updater/upgrade/engine.h"

#include <cstdlib>
#include <cstring>

#include "core/errors.h"
#include "core/keyvalue.h"
#include "core/log.h"
#include "updater/upgrade/tables.h"

namespace {

struct EventName {
    const char* name;
    UpgradeEvent event;
};

// Matched exactly, case and all, in this order.
constexpr EventName kEventNames[] = {
    {"before_service_start", EVENT_BEFORE_SERVICE_START},
    {"before_network_start", EVENT_BEFORE_NETWORK_START},
    {"before_space_assemble", EVENT_BEFORE_SPACE_ASSEMBLE},
    {"before_raduz_start", EVENT_BEFORE_RADUZ_START},
    {"all", EVENT_ALL},
};

constexpr int kBuildNumberSize = 64;

UpgradeStepRunner g_stepRunner = nullptr;

// A signed decimal as the appliance has always read it: leading white space
// and a sign are taken, the digits end at the first other character, and
// text that starts with no number is 0. A number beyond 32 bits is held at
// the nearest 32-bit limit instead of wrapping: wrapped, 4294967297 would
// read as build 1 and run every versioned step again.
int32_t BuildFromText(const char* text) {
    const long long value = strtoll(text, nullptr, 10);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

int CallHandler(const UpgradeStep& row) {
    return g_stepRunner != nullptr ? g_stepRunner(row) : row.handler();
}

int RunTable(const UpgradeStep* table, int32_t oldBuild, UpgradeEvent event) {
    int result = 0;
    for (const UpgradeStep* row = table; row->handler != nullptr; ++row) {
        if (RunUpgradeStep(row, oldBuild, event) < 0) result = -1;
    }
    return result;
}

}  // namespace

bool UpgradeEventFromName(const char* szName, UpgradeEvent* pEvent) {
    if (szName == nullptr) return false;
    for (const EventName& e : kEventNames) {
        if (strcmp(szName, e.name) == 0) {
            if (pEvent != nullptr) *pEvent = e.event;
            return true;
        }
    }
    return false;
}

const char* UpgradeEventName(UpgradeEvent event) {
    for (const EventName& e : kEventNames) {
        if (e.event == event) return e.name;
    }
    return "?";
}

bool UpgradeRowRuns(const UpgradeStep& row, int32_t oldBuild, UpgradeEvent event) {
    if (row.event != event && event != EVENT_ALL) return false;
    return row.build == 0 || row.build >= static_cast<uint32_t>(oldBuild);
}

void UpgradeSetStepRunner(UpgradeStepRunner runner) { g_stepRunner = runner; }

int RunUpgradeStep(const UpgradeStep* row, int32_t oldBuild, UpgradeEvent event) {
    if (row == nullptr) return -1;
    if (!UpgradeRowRuns(*row, oldBuild, event)) return 0;
    if (row->build == 0) {
        if (CallHandler(*row) < 0) {
            QLOG(LOG_ERR, "failed to update config for version: %d", oldBuild);
            return -1;
        }
        return 0;
    }
    QLOG(LOG_ERR, "update config for version: %d", static_cast<int>(row->build));
    return CallHandler(*row) < 0 ? -1 : 0;
}

int RunUpgradeTables(int32_t oldBuild, UpgradeEvent event, bool blMigrationChecks) {
    int result = RunTable(g_upgradeStepTable, oldBuild, event);
    if (blMigrationChecks && RunTable(g_migrationCheckTable, oldBuild, event) < 0) result = -1;
    return result;
}

int UpgradeReadRequest(const char* szVersionFile, const char* szEvent, int32_t* pOldBuild,
                       UpgradeEvent* pEvent) {
    if (szVersionFile == nullptr || szVersionFile[0] == '\0' || szEvent == nullptr) {
        QLOG(LOG_ERR, "bad parameters");
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    UpgradeEvent event = EVENT_ALL;
    if (!UpgradeEventFromName(szEvent, &event)) {
        QLOG(LOG_ERR, "bad parameters: %s", szEvent);
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    char szBuild[kBuildNumberSize] = {};
    if (QLIBCFileGetKeyValue(szVersionFile, "buildnumber", szBuild, kBuildNumberSize, 0) < 1) {
        QLOG(LOG_ERR, "failed to get buildnumber from %s", szVersionFile);
        return -1;
    }
    const int32_t oldBuild = BuildFromText(szBuild);
    if (oldBuild == 0) {
        QLOG(LOG_ERR, "bad original version number: %s, event: %s", szBuild, szEvent);
        QLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    QLOG(LOG_ERR, "Original version number before upgrade: %s, event: %s", szBuild, szEvent);
    if (pOldBuild != nullptr) *pOldBuild = oldBuild;
    if (pEvent != nullptr) *pEvent = event;
    return 0;
}

int RunConfigUpgrade(const char* szVersionFile, const char* szEvent, bool blMigrationChecks) {
    int32_t oldBuild = 0;
    UpgradeEvent event = EVENT_ALL;
    if (UpgradeReadRequest(szVersionFile, szEvent, &oldBuild, &event) < 0) return -1;
    return RunUpgradeTables(oldBuild, event, blMigrationChecks) < 0 ? -1 : 0;
}
