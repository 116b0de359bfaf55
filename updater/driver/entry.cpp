// Start-up, the command line and the choice of mode.
#include <cstring>
#include <getopt.h>
#include <sys/stat.h>

#include "core/log.h"
#include "updater/driver/progress.h"
#include "updater/driver/updater.h"

// Parsed options, reset by UPDTMain before each parse and read by the mode that runs, for example
// the disk check reads szVolume from here.
UpdtSettings g_updtSettings;
// Process state that is not an option: the program path and whether this is a network install,
// which UPDTDiskVersionCheck requires.
UpdtProcessState g_updtState;

namespace {

constexpr const char* kBanner = "QVX system updater";

constexpr const char* kUsage[] = {
    "updater [-h] [[-g][-v vol][-x]] [[-c before_network_start|before_service_start][-p version file]] [-d vol]",
    " -g: for group update",
    " -c: Do configuration upgrade",
    " -p: version file path for '-c' option ",
    " -v: specify an avaible volume for upgrade task.",
    " -x: decompress hda1.tgz to QorvUpgrade.tar, default to mv hda1.tgz to QorvUpgrade.tar.gz",
    " -d: specify an upd@ter path and check version of system on disk.",
};

// snprintf cuts a too-long argument to N-1 bytes and always terminates it, so an oversized option
// value is shortened rather than rejected.
template <size_t N>
void CopyCut(char (&dst)[N], const char* src) {
    snprintf(dst, N, "%s", src);
}

bool PathExists(const char* path) {
    struct stat st {};
    return stat(path, &st) == 0;
}

}  // namespace

void UPDTPrintUsage(FILE* out) {
    fprintf(out, "%s\n", kBanner);
    for (const char* line : kUsage) fprintf(out, "%s\n", line);
    fflush(out);
}

// Returns at the first -h or unknown option, leaving any settings already set; -v, -r and -d all
// write szVolume, so the last of them wins.
UpdtParse UPDTParseOptions(int argc, char** argv, UpdtSettings* settings) {
    optind = 0;  // a fresh scan, also when called more than once in a process
    int opt;
    while ((opt = getopt(argc, argv, UPDT_OPTIONS)) != -1) {
        switch (opt) {
            case 'h':
                return UpdtParse::kHelp;
            case 'g':
                settings->blGroupUpdate = true;
                break;
            case 'x':
                settings->blDecompress = true;
                break;
            case 'v':
                CopyCut(settings->szVolume, optarg);
                break;
            // Like -v, but also sets blUnchecked.
            case 'r':
                CopyCut(settings->szVolume, optarg);
                settings->blUnchecked = true;
                break;
            case 'c':
                CopyCut(settings->szEvent, optarg);
                settings->blConfigUpgrade = true;
                break;
            case 'p':
                CopyCut(settings->szVersionFile, optarg);
                break;
            case 'd':
                CopyCut(settings->szVolume, optarg);
                settings->blDiskCheck = true;
                break;
            default:
                QLOG(LOG_ERR, "updater: invalid option [%c]", opt);
                return UpdtParse::kInvalid;
        }
    }
    return UpdtParse::kRun;
}

int UPDTMain(int argc, char** argv) {
    QLOG(LOG_ERR, "Start of the updater...");
    UPDTProgressSet(UPDT_STAGE_ANALYSIS, 0);
    UPDTLogTrim();
    UPDTLogAppend("Start of the update...");

    // A fresh default struct, so flags from an earlier call in the same process cannot leak into
    // this run.
    g_updtSettings = UpdtSettings{};
    // argv[0] may be null even when argc is positive, so it falls back to an empty path.
    g_updtState.szProgramPath = argc > 0 && argv[0] != nullptr ? argv[0] : "";
    switch (UPDTParseOptions(argc, argv, &g_updtSettings)) {
        case UpdtParse::kHelp:
            UPDTPrintUsage(stdout);
            return 0;
        case UpdtParse::kInvalid:
            return -1;
        case UpdtParse::kRun:
            break;
    }
    // A missing /initrd marks a network install; this must be set before the disk check, which
    // refuses to run otherwise.
    g_updtState.blNetworkInstall = !PathExists("/initrd");

    // Modes are chosen in a fixed order: -d wins over -c, and -c wins over a plain update,
    // whatever order they appear in.
    if (g_updtSettings.blDiskCheck) return UPDTDiskVersionCheck();
    if (g_updtSettings.blConfigUpgrade) {
        return RunConfigUpgrade(g_updtSettings.szVersionFile, g_updtSettings.szEvent, true);
    }
    return UpdateRun();
}
