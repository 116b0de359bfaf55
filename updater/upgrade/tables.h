// The step table and the migration check table of the configuration upgrade:
// constant data, each ended by a row without a handler.
#pragma once

#include "updater/upgrade/engine.h"

inline constexpr int UPGRADE_STEP_ROWS = 76;
inline constexpr int UPGRADE_MIGRATION_CHECK_ROWS = 5;

extern const UpgradeStep g_upgradeStepTable[UPGRADE_STEP_ROWS + 1];
extern const UpgradeStep g_migrationCheckTable[UPGRADE_MIGRATION_CHECK_ROWS + 1];
