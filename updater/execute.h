// Running a command line through the shell for the update driver, the boot
// image installer and the upgrade steps.
#pragma once

// Runs `szCmd` with "/bin/sh -c". 0 when the shell exited with status 0; -1
// when the command is absent, the shell could not be run, the command exited
// with another status or was killed by a signal (each failure but the first is
// logged). Text taken from files or the command line must be quoted with
// QLIBCShellQuote (core/shell.h) before it goes into `szCmd`.
int UPDTExecute(const char* szCmd);
