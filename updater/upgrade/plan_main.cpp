// updater-plan: lists, in table order, the upgrade rows that a configuration
// upgrade would run for an event and a version file. It reads the version
// file exactly as the engine does and refuses what the engine refuses, but
// never runs a step.
#include <getopt.h>
#include <syslog.h>

#include <cstdint>
#include <cstdio>

#include "updater/driver/updater.h"
#include "updater/upgrade/engine.h"
#include "updater/upgrade/tables.h"

namespace {

constexpr const char* kUsage[] = {
    "updater-plan [-h] -c event -p version file [-m]",
    " Lists the upgrade steps that 'updater -c event -p version file' would run, in their order; runs none.",
    " -c: event: before_raduz_start, before_space_assemble, before_network_start, before_service_start or all",
    " -p: version file whose buildnumber is the build of the system before the update",
    " -m: also list the migration checks (updater -c runs them after the steps)",
    " -h: this text",
};

void PrintUsage(FILE* out) {
    for (const char* line : kUsage) fprintf(out, "%s\n", line);
}

// The chosen rows of one table; their number.
int PrintTable(const char* title, const UpgradeStep* table, int32_t oldBuild, UpgradeEvent event) {
    printf("%s:\n", title);
    int chosen = 0;
    for (const UpgradeStep* row = table; row->handler != nullptr; ++row) {
        if (!UpgradeRowRuns(*row, oldBuild, event)) continue;
        if (chosen++ == 0) {
            printf("  %3s  %-9s  %-21s  %-34s  %s\n", "row", "build", "event", "step", "family");
        }
        char build[16];
        if (row->build == 0) {
            snprintf(build, sizeof build, "every run");
        } else {
            snprintf(build, sizeof build, "%u", row->build);
        }
        printf("  %3d  %-9s  %-21s  %-34s  %s\n", static_cast<int>(row - table) + 1, build,
               UpgradeEventName(row->event), row->name, row->family);
    }
    if (chosen == 0) printf("  (none)\n");
    return chosen;
}

}  // namespace

int main(int argc, char** argv) {
    // The engine's refusals go to the system log; a user sees them here too.
    openlog("updater-plan", LOG_PERROR, LOG_USER);

    // The same limits as updater's -c and -p, so both read the same request.
    UpdtSettings settings;
    bool eventGiven = false;
    bool migrationChecks = false;
    opterr = 0;
    int opt;
    while ((opt = getopt(argc, argv, "hc:p:m")) != -1) {
        switch (opt) {
            case 'h':
                PrintUsage(stdout);
                return 0;
            case 'c':
                snprintf(settings.szEvent, sizeof settings.szEvent, "%s", optarg);
                eventGiven = true;
                break;
            case 'p':
                snprintf(settings.szVersionFile, sizeof settings.szVersionFile, "%s", optarg);
                break;
            case 'm':
                migrationChecks = true;
                break;
            default:
                fprintf(stderr, "updater-plan: invalid option [%c]\n", optopt);
                PrintUsage(stderr);
                return -1;
        }
    }

    int32_t oldBuild = 0;
    UpgradeEvent event = EVENT_ALL;
    if (UpgradeReadRequest(settings.szVersionFile, eventGiven ? settings.szEvent : nullptr, &oldBuild,
                           &event) < 0) {
        if (!eventGiven || settings.szVersionFile[0] == '\0') PrintUsage(stderr);
        return -1;
    }
    printf("Old build %d", oldBuild);
    if (oldBuild < 0) printf(" (compared unsigned: %u)", static_cast<uint32_t>(oldBuild));
    printf(", event %s\n", UpgradeEventName(event));
    const int steps = PrintTable("Step table", g_upgradeStepTable, oldBuild, event);
    int checks = 0;
    if (migrationChecks) checks = PrintTable("Migration checks", g_migrationCheckTable, oldBuild, event);
    if (migrationChecks) {
        printf("%d of %d steps and %d of %d migration checks would run.\n", steps, UPGRADE_STEP_ROWS, checks,
               UPGRADE_MIGRATION_CHECK_ROWS);
    } else {
        printf("%d of %d steps would run (migration checks not listed: -m).\n", steps, UPGRADE_STEP_ROWS);
    }
    return 0;
}
