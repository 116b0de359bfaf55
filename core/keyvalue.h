// Key/value configuration files: lines "key=value", read and changed one key
// or many keys at a time. Every change goes through the atomic rewrite.
//
// Line syntax: a line whose very first character is "#" or ";" is a comment.
// The key is the text before the first "=" (the whole line without one), the
// value the text after it; both are trimmed of space, tab, CR and LF and of
// one pair of enclosing double quotes. "=" at the end of the line, or no "=",
// means no value.
#pragma once

#include <string_view>

#include "core/szhash.h"
#include "core/szlist.h"

// The line format when a caller passes none.
inline constexpr const char* QLIBC_DEFAULT_LINE_FORMAT = "%s=%s\n";

// A line as the appliance's other programs see it: up to its first NUL.
inline std::string_view QLIBCLineText(std::string_view line) {
    const size_t nul = line.find('\0');
    return nul == std::string_view::npos ? line : line.substr(0, nul);
}

// Only the very first character makes a comment.
inline bool QLIBCLineIsComment(std::string_view text) {
    return !text.empty() && (text[0] == '#' || text[0] == ';');
}

// Reads the value of `szKey` into `szValue` (`cbValue` bytes; absent with 0
// asks for the length only). flags bit 0: take the last matching line.
// Returns the value's length plus one, 0 when the key is absent or has no
// value (ERR_NOT_FOUND), -1 on failure (ERR_BUFFER_TOO_SMALL, ERR_OPEN, ...).
int QLIBCFileGetKeyValue(const char* szFile, const char* szKey, char* szValue, int cbValue, int flags);
// Sets `szKey` to `szValue`, written with `szFormat` (key, value; "%s=%s\n"
// when absent). The first line of the key is replaced in place, later ones are
// dropped; a new key is appended. A missing file is created. 1 or -1.
int QLIBCFileSetKeyValue(const char* szFile, const char* szKey, const char* szValue, const char* szFormat);
// Removes every line of `szKey`: their number, 0 when none (ERR_NOT_FOUND,
// the file is left as it is), -1 on failure.
int QLIBCFileRemoveKey(const char* szFile, const char* szKey);
// 1 when the key's value equals `szExpected` ignoring ASCII case, 0 when it
// differs or on failure, `defValue` when the key is absent or has no value.
int QLIBCFileCheckKeyValue(const char* szFile, const char* szKey, const char* szExpected, int defValue);

// Reads pairs split at the first character of `szSep` into `*ppHash`. With
// `pWanted` (not empty) only those keys, first occurrence winning; else every
// pair, last occurrence winning. The number of entries in the hash, or -1.
int QLIBCFileGetKeys(const char* szFile, const SzList* pWanted, SzHash** ppHash, const char* szSep);
// Rewrites the keys of `pSet` with their values and drops the keys of
// `pRemove`; keys not in the file are appended. Keys found in the file are
// removed from the hashes. The number of lines written or dropped, or -1.
int QLIBCFileSetKeys(const char* szFile, SzHash* pSet, SzHash* pRemove, const char* szFormat);
// True when `szFormat` formats exactly two strings (key, then value): "%s"
// twice and no other conversion but "%%". Anything else would read arguments
// that are not there.
bool QLIBCFormatTakesTwoStrings(const char* szFormat);

// True when a key and value written as one line read back as themselves: a
// non-empty key without "=" or line break, a value without line break. A
// line break would smuggle a line of its own into the file.
bool QLIBCPairFitsOneLine(const char* szKey, const char* szValue);

// Reads every non-comment "key = value" line into `*ppHash`: its entry count or -1.
int QLIBCFileGetPair(const char* szFile, SzHash** ppHash);
