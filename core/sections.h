// Sectioned configuration files: "[name]" header lines, each followed by its
// "key=value" entries up to the next line that starts with "[".
#pragma once

#include <cstdio>
#include <string_view>

#include "core/szhash.h"
#include "core/szlist.h"

// Adds the entries of the first section `szSection` to `*ppHash`: the hash's
// entry count afterwards, 0 when the section is missing or empty, -1.
int QLIBCFileGetSection(const char* szFile, const char* szSection, SzHash** ppHash);
// Copies one value of a section, cut to fit `cbValue` bytes. 0 or -1
// (ERR_SECTION_NOT_FOUND, ERR_NOT_FOUND, ERR_BAD_PARAMETERS).
int QLIBCFileGetSectionValue(const char* szFile, const char* szSection, const char* szKey, char* szValue,
                             int cbValue);
// Pushes every section name in file order: the list's count, or -1.
int QLIBCFileEnumSection(const char* szFile, SzList** ppList);
// Appends a section (in place, creating the file): 1, 0 when one of that
// name exists already, -1.
int QLIBCFileAddSection(const char* szFile, const char* szSection, const SzHash* pHash, const char* szFormat);
// Replaces the entries of every section `szSection` by `pHash`, renaming it
// to `szNewName` when given: 1, 0 when there is none (ERR_NOT_FOUND), -1.
int QLIBCFileSetSection(const char* szFile, const char* szSection, const char* szNewName, const SzHash* pHash,
                        const char* szFormat);
// Sets one key of an existing, non-empty section (the section is rewritten
// whole, in hash order). 0 or -1.
int QLIBCFileSetSectionValue(const char* szFile, const char* szSection, const char* szKey, const char* szValue,
                             const char* szFormat);
// Drops every section `szSection`: 1, 0 when there is none (ERR_NOT_FOUND), -1.
int QLIBCFileRemoveSection(const char* szFile, const char* szSection);
// The rewrite behind the two above. Mode bit 0 set: write the section from
// `pHash` where the old header stood; clear: drop it. The old section's
// comment lines follow; its other lines are dropped.
int QLIBCFileModifySection(const char* szFile, const char* szSection, const char* szNewName, const SzHash* pHash,
                           int mode, const char* szFormat);
// Writes "[name]\n" (when given) and every entry of the hash in slot order.
int QLIBCFileHash2File(FILE* out, const char* szSection, const SzHash* pHash, const char* szFormat);
// 1 when the format is absent or "%s", "=", "%s", newline in this order (and
// takes nothing but the two strings); else 0 with ERR_LINE_FORMAT.
int QLIBCFileCheckFormat(const char* szFormat);

// The header rule of sectioned files, for readers that walk lines themselves:
// a line that starts with "[" and whose last character but white space is "]".
bool QLIBCSectionIsHeader(std::string_view text);
// True when `text` is the header of section `name`: "[name]" and white space only after it.
bool QLIBCSectionHeaderIs(std::string_view text, std::string_view name);
