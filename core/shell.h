// Quoting text for the shell: every path, name or value that goes into a
// command line run through "/bin/sh" passes through here.
#pragma once

#include <string>
#include <string_view>

// `text` as one single-quoted shell word: "it's" becomes 'it'\''s'. The shell
// gives it back byte for byte, whatever it holds.
std::string QLIBCShellQuote(std::string_view text);
