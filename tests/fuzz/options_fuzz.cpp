// The command line: any argument vector parses without overflowing a setting.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>
#include <vector>

#include "updater/driver/updater.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Arguments are the input split at NUL bytes.
    std::vector<std::string> args{"updater"};
    std::string current;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    // The piece after the last NUL is always pushed, even when empty. For example, "a\0" gives
    // {"updater", "a", ""}.
    args.push_back(current);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    // getopt-style parsing expects argv to end with a null pointer.
    argv.push_back(nullptr);

    // Setting opterr to 0 stops getopt printing diagnostics for unknown options on every run.
    opterr = 0;
    UpdtSettings s;
    UPDTParseOptions(static_cast<int>(args.size()), argv.data(), &s);
    // Each string setting must end inside its own array.
    if (strlen(s.szVolume) >= sizeof s.szVolume || strlen(s.szEvent) >= sizeof s.szEvent ||
        strlen(s.szVersionFile) >= sizeof s.szVersionFile) {
        abort();
    }
    return 0;
}
