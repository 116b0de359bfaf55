// Small file operations: temporary files and names, working names of files
// and links written beside their target, existence, touch, syncing by path,
// and the plain remove, rename and unlink.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <sys/types.h>

// Creates a new file from `szTemplate` (ending in "XXXXXX", changed in place)
// and opens it for writing; absent with ERR_OPEN or ERR_BAD_PARAMETERS.
FILE* QLIBCFileTempfileOpen(char* szTemplate);
// `szPrefix` followed by "<pid>-<n>", n counting calls from 0. 0 or -1.
int QLIBCFileTmpName(const char* szPrefix, char* szBuf, size_t cbBuf);
// 1 when `szPath` is an existing regular file, else 0.
int QLIBCFileExist(const char* szPath);
// 0 when `szPath` is a regular file (created empty if missing), else -1.
int QLIBCFileTouch(const char* szPath);

// Working names. A file or link that is made beside its target and renamed
// over it is made under "<target>.<pid>.XXXXXX", <pid> being the process that
// makes it and XXXXXX six letters or digits. What a killed process leaves
// under such a name is known as its and removed before the next attempt.
//
// "<target>.<pid>.XXXXXX" with this process's pid, the template for
// mkostemp(3); "" (errno ENAMETOOLONG) when longer than a path may be.
std::string QLIBCFileWorkTemplate(const char* szTarget);
// Removes each entry beside `szTarget` of the file type `type` (S_IFREG or
// S_IFLNK) that bears a working name of `szTarget` whose <pid> is no living
// process, or is this process (which is in no other attempt on the same
// target). Nothing else is touched: not an entry of another type or name,
// not one of a living process. errno is kept.
void QLIBCFileRemoveStaleWork(const char* szTarget, mode_t type);
// Makes a symbolic link holding `szLinkText` under a new working name of
// `szPath`, after removing the stale links of that target. The name, or
// "" (errno set) when no link could be made.
std::string QLIBCFileWorkSymlink(const char* szLinkText, const char* szPath);

// Opens `szPath` (a file or a folder) read-only and syncs it to the device.
// 0, or -1 with errno as the failing call left it; records no error.
int QLIBCFileSync(const char* szPath);
// Syncs the whole file system that holds `szPath` to its device: what a file
// system mounted in two places needs before one of them is unmounted, as
// QLIBCFileSync.
int QLIBCFileSyncFileSystem(const char* szPath);

int QLIBCFileRemove(const char* szPath);
int QLIBCFileRename(const char* szOld, const char* szNew);
int QLIBCFileUnlink(const char* szPath);
