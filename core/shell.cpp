// Quoting text for the shell.
#include "core/shell.h"

std::string QLIBCShellQuote(std::string_view text) {
    std::string quoted;
    quoted.reserve(text.size() + 2);
    quoted += '\'';
    for (const char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}

QLIBCPipePtr QLIBCShellOpenRead(const std::string& command) {
    return QLIBCPipePtr(popen(command.c_str(), "re"));  // NOLINT(cert-env33-c): reading a tool's answer is the purpose
}
