// Running a command line through the shell for the update driver, the boot
// image installer and the upgrade steps.
#pragma once

#include <string>

// Runs `szCmd` with "/bin/sh -c". 0 when the shell exited with status 0; -1
// when the command is absent, the shell could not be run, the command exited
// with another status or was killed by a signal (each failure but the first is
// logged). Text taken from files or the command line must be quoted with
// QLIBCShellQuote (core/shell.h) before it goes into `szCmd`.
int UPDTExecute(const char* szCmd);

// Runs `command` with "/bin/sh -c" for callers that judge the status and log
// in their own words: the exit status (0 to 255), or -1 when the shell could
// not be run or was killed by a signal. Quote outside text as for UPDTExecute.
int UPDTShellStatus(const std::string& command);

// Runs `command` with "/bin/sh -c" and returns what system(3) returns: -1 when
// no shell could be started or waited for, else the raw wait status. For
// callers that only care whether the shell ran.
int UPDTShellRaw(const std::string& command);
