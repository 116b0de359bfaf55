// Small file operations: temporary files and names, existence, touch, and
// the plain remove, rename and unlink.
#pragma once

#include <cstddef>
#include <cstdio>

// Creates a new file from `szTemplate` (ending in "XXXXXX", changed in place)
// and opens it for writing; absent with ERR_OPEN or ERR_BAD_PARAMETERS.
FILE* QLIBCFileTempfileOpen(char* szTemplate);
// `szPrefix` followed by "<pid>-<n>", n counting calls from 0. 0 or -1.
int QLIBCFileTmpName(const char* szPrefix, char* szBuf, size_t cbBuf);
// 1 when `szPath` is an existing regular file, else 0.
int QLIBCFileExist(const char* szPath);
// 0 when `szPath` is a regular file (created empty if missing), else -1.
int QLIBCFileTouch(const char* szPath);
int QLIBCFileRemove(const char* szPath);
int QLIBCFileRename(const char* szOld, const char* szNew);
int QLIBCFileUnlink(const char* szPath);
