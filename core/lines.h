// Line-oriented editing of files that are not key/value files (crontab,
// passwd, service configurations): find a line by a pattern, read, replace,
// delete or insert lines, replace text. Comment lines ("#" or ";" first)
// never match a pattern.
#pragma once

#include "core/szlist.h"

// Match flags.
inline constexpr int QLIBC_LINE_LAST = 0x1;         // the last matching line, not the first
inline constexpr int QLIBC_LINE_AT_START = 0x2;     // the pattern starts the line
inline constexpr int QLIBC_LINE_AT_END = 0x4;       // the pattern ends the line (before "\n")
inline constexpr int QLIBC_LINE_AFTER = 0x200;      // QLIBCFileAddLine: insert after / append
inline constexpr int QLIBC_LINE_NO_CASE = 0x400;    // compare Unicode upper-case forms

// 1 when `szLine` matches `szPattern` under `flags`, else 0.
int QLIBCFileLineMatch(const char* szLine, const char* szPattern, int flags);
// Copies the matching line without its newline: its length plus one, 0 when
// none matches (ERR_NOT_FOUND), -1 (ERR_BUFFER_TOO_SMALL, ...).
int QLIBCFileGetLine(const char* szFile, const char* szPattern, char* szBuf, int cbBuf, int flags);
// Replaces the matching line by `szNewLine` and "\n", or deletes it when
// `szNewLine` is absent: 1, 0 when none matches (ERR_NOT_FOUND), -1.
int QLIBCFileSetLine(const char* szFile, const char* szPattern, const char* szNewLine, int flags);
// Inserts `szNewLine` and "\n" before (QLIBC_LINE_AFTER: after) the matching
// line; without a pattern as the first (QLIBC_LINE_AFTER: last) line.
// 1, 0 when none matches (ERR_NOT_FOUND), -1.
int QLIBCFileAddLine(const char* szFile, const char* szPattern, const char* szNewLine, int flags);
// Removes every line that is exactly `szText`: their number, 0 (ERR_NOT_FOUND), -1.
int QLIBCFileRemoveLine(const char* szFile, const char* szText);
// Replaces every occurrence of `szOld` by `szNew`, left to right without
// rescanning: their number, 0 (ERR_NOT_FOUND), -1.
int QLIBCFileReplaceSubStr(const char* szFile, const char* szOld, const char* szNew);
// Pushes the file's lines, in pieces of at most 1023 bytes: 0 or -1.
int QLIBCFileReadLines(const char* szFile, SzList** ppList);
