// Running a command line through the shell where the caller judges the exit
// status itself and logs in its own words (UPDTExecute logs every failure).
#pragma once

#include <string>

// The command's exit status (0 to 255), or -1 when the shell could not be run
// or ended by a signal. Quote outside text with QLIBCShellQuote first.
int UPDTShellStatus(const std::string& command);
