// The program's entry, its run settings and the process state that the parts
// of an update run share.
#pragma once

#include <cstdio>

#include "updater/driver/version.h"
#include "updater/upgrade/engine.h"

inline constexpr const char* UPDT_DEFAULT_VOLUME = "/volume1";
inline constexpr const char* UPDT_OPTIONS = "hgxv:r:c:p:d:";

// Filled from the command line, read-only afterwards. Over-long arguments are cut.
struct UpdtSettings {
    char szVolume[32] = "/volume1";  // volume path; with -d the package directory
    char szEvent[64] = "";           // -c event name
    char szVersionFile[128] = "";    // -p version file
    bool blConfigUpgrade = false;    // -c
    bool blDiskCheck = false;        // -d
    bool blGroupUpdate = false;      // -g
    bool blUnchecked = false;        // -r
    bool blDecompress = false;       // -x
};

// Shared by the parts of an update run.
struct UpdtProcessState {
    bool blNetworkInstall = false;  // "/initrd" is missing: network-install environment
    char szUpdateDir[256] = "";     // absolute; the working directory of the run
    int fdSavedCwd = -1;            // where the run started, returned to at its end
    char stage = 'A';               // stage letter of the phase in progress
    int errorNumber = 0;            // the result so far
    PatchVersionInfo patch{};       // filled by the analysis, read by the staging
    const char* szProgramPath = ""; // argument 0: the update directory is where the program lies
};

extern UpdtSettings g_updtSettings;
extern UpdtProcessState g_updtState;

enum class UpdtParse { kRun, kHelp, kInvalid };

// Parses argv into `settings` with getopt; logs an invalid option.
UpdtParse UPDTParseOptions(int argc, char** argv, UpdtSettings* settings);
void UPDTPrintUsage(FILE* out);

// Start-up, options, mode; returns the exit status.
int UPDTMain(int argc, char** argv);

// The modes; the configuration upgrade is RunConfigUpgrade of the upgrade engine.
int UPDTDiskVersionCheck();
int UpdateRun();
