// Quoting text for the shell: every path, name or value that goes into a
// command line run through "/bin/sh" passes through here.
#pragma once

#include <string>
#include <string_view>

#include "core/handles.h"

// `text` as one single-quoted shell word: "it's" becomes 'it'\''s'. The shell
// gives it back byte for byte, whatever it holds.
std::string QLIBCShellQuote(std::string_view text);

// Starts `command` with "/bin/sh -c" and opens its standard output for
// reading (close-on-exec); the stream closes with pclose. Empty when no shell
// could be started, errno kept. The one place a command's output is read
// back; outside text in `command` is quoted with QLIBCShellQuote.
QLIBCPipePtr QLIBCShellOpenRead(const std::string& command);
