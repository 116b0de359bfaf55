// What the upgrade steps share.
#pragma once

// A step whose body this build lacks: logs "<name> is not available in this
// build of updater" and fails (-1), so the engine counts it as not done.
int UPDTStepUnavailable(const char* name);
