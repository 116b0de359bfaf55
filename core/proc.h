// Running other programs and looking at running processes: the clean,
// detached child that is waited for, the argument-vector child, the bare fork,
// the double fork, the run with a time limit, the process table query, pid
// files and kernel modules.
//
// A waited-for child yields its exit status (0 to 255) when it exited
// normally, and -1 when a signal ended it or it could not be waited for.
#pragma once

#include <sys/types.h>

// Runs `szProg` with up to four arguments (the list ends at the first absent
// one) as argument 0 and the rest, and waits for it. The child has /dev/null
// as its streams, none of the caller's lock files, a session of its own, "/"
// as its directory and only PATH in its environment; 255 when it cannot be
// executed. 0 when the child was reaped elsewhere. -1 records ERR_CHILD, or
// ERR_BAD_PARAMETERS for an absent or empty program.
int QLIBCExec(const char* szProg, const char* szArg1 = nullptr, const char* szArg2 = nullptr,
              const char* szArg3 = nullptr, const char* szArg4 = nullptr);

// Runs `szProg` with `argv` as it is (argv[0] first, ended by an absent entry)
// and /dev/null as its streams; everything else is inherited. Waits when
// `blWait` is not 0 (else 0 at once). A child that cannot execute the program
// dies of SIGABRT, so a waiting caller sees -1. Records no error code but
// ERR_BAD_PARAMETERS for an absent or empty program or vector.
int QLIBCExecArgv(const char* szProg, const char* const argv[], int blWait);

// fork() whose child has /dev/null as its streams: the child's pid, 0 in the
// child, -1 (logged) on failure.
pid_t QLIBCProcFork();

// A worker that nobody has to reap: 1 in the caller, 0 in the worker (which
// starts one second later with /dev/null as its streams), -1 on failure.
int QLIBCProcForkNoWaitChild();

// Runs `szfProg` with up to 30 of the arguments that follow (the list ends
// with an absent one; the caller's environment is kept) and gives it at most
// `ulSecTimeout` seconds. The exit status, or -1: ERR_TIMEOUT when it was
// killed at the limit (with whatever it started in its session), ERR_CHILD
// when it could not be run or did not exit normally, ERR_BAD_PARAMETERS for
// a limit below 1 or an absent or empty program. One call at a time per
// process.
int QLIBCProcTimedExecWithEnv(long ulSecTimeout, const char* szfProg, ...) __attribute__((sentinel));

// Processes whose line in the process listing contains `szText`: stores up to
// `nPids` of their pids in `pPids` and returns how many there are (the query's
// own processes not counted), or -1.
int QLIBCPs(const char* szText, int* pPids, int nPids);
// 1 when some process matches `szName`, else 0.
int QLIBCProcIsProcAlive(const char* szName);
// Ends the processes matching `szName`: SIGKILL with `blForce`, else SIGTERM
// and, 100 ms later, SIGKILL for those still there. The number of pids found
// (at most 256; lines without a pid and the caller count too), 0 when none
// matched, -1. The calling process is never signalled.
int QLIBCProcKill(const char* szName, int blForce);
// 1 when the kernel module is loaded, 0 when not, -1 on failure.
int QLIBCProcModuleIsLoad(const char* szModule);

// The pid in a pid file ("%u\n"): the pid, 0 when the file holds none, -1
// when it cannot be opened.
int QLIBCProcPidFileRead(const char* szPath);
// Writes the caller's pid as "%u\n": 0 or -1.
int QLIBCProcPidFileWrite(const char* szPath);
// Sends `sig` to the process named by a pid file: 0 or -1.
int QLIBCProcSignalByPidFile(const char* szPath, int sig);
// 1 when the pid file names an existing process, else 0.
int QLIBCProcIsAliveByPidFile(const char* szPath);
// 1 when the process exists (signalling it may be forbidden), else 0.
int QLIBCProcIsPidAlive(pid_t pid);
