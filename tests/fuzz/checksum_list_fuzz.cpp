// Checksum list lines: any bytes parse without overrunning a field, and what
// is accepted as a file line has the fields a check can rely on.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "updater/installer/checksum_list.h"

namespace {

// True when the text holds a space or a tab, so an accepted field that passes this check cannot
// hide a blank.
bool HasBlank(std::string_view s) { return s.find_first_of(" \t") != std::string_view::npos; }

// Parses one line and checks it by kind. A file line is never empty or a '#' line, its crc and
// size are 1 to 15 characters, its name 1 to 255, and none of them holds a blank. Its sizeValue
// must equal ChecksumListNumber of its size text. A total line must start with '#' and contain
// "Qorvcksum".
void Check(std::string_view line) {
    const ChecksumListLine parsed = ChecksumListParseLine(line);
    switch (parsed.kind) {
        case ChecksumListLine::kFile:
            if (line.empty() || line[0] == '#') abort();
            if (parsed.crc.empty() || parsed.crc.size() > 15 || HasBlank(parsed.crc)) abort();
            if (parsed.size.empty() || parsed.size.size() > 15 || HasBlank(parsed.size)) abort();
            if (parsed.name.empty() || parsed.name.size() > 255 || HasBlank(parsed.name)) abort();
            if (parsed.sizeValue != ChecksumListNumber(parsed.size)) abort();
            break;
        case ChecksumListLine::kTotal:
            if (line.empty() || line[0] != '#' || line.find("Qorvcksum") == std::string_view::npos) abort();
            break;
        case ChecksumListLine::kMalformed:
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    // The loop uses <= so that the empty line after a final newline is checked too. For example,
    // "a\n" checks "a" and then "", and empty input checks "" once. The loop ends when start
    // passes the end.
    while (start <= input.size()) {
        size_t end = input.find('\n', start);
        if (end == std::string_view::npos) end = input.size();
        Check(input.substr(start, end - start));
        start = end + 1;
    }
    return 0;
}
