// The colon-separated account files (/etc/passwd, /etc/group, /etc/group_desc,
// the file-sharing password file): reading their lines as fields and editing
// them as a whole through the one rewrite. Used by the users and groups
// services; the C library's account databases stay the way to look accounts up.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/szlist.h"

// The text of a line before its first ":" (the whole line, without its line
// end, when it has none).
std::string_view QORVAccountLineName(std::string_view line);
// The fields of a line, split at every ":", its line end removed.
std::vector<std::string_view> QORVAccountLineFields(std::string_view line);
// A field that is a plain decimal number (digits only, fits 32 bits).
bool QORVAccountParseId(std::string_view field, unsigned long* pId);
// True when the text can stand in one field of an account line.
bool QORVAccountFieldOk(std::string_view text);

// Pushes the name of every line that is neither empty nor a comment ("#"
// first), in file order, each name once. The list's count, or -1 (ERR_OPEN
// when the file cannot be read, ERR_OUT_OF_MEMORY).
int QORVAccountFileNames(const char* szFile, SzList** ppList);
// Collects the number in field `field` (0 first) of every line. 0 or -1.
int QORVAccountFileIds(const char* szFile, size_t field, std::set<unsigned long>& ids);

// Rewrites an existing file: `edit` gets its lines (each with its "\n"; the
// last may lack it) and changes them in place; false means it failed and
// recorded why. 1 when the file was replaced, 0 when nothing changed (the file
// is left alone), -1 on failure (the file is left alone).
using QORVAccountEdit = std::function<bool(std::vector<std::string>& lines)>;
int QORVAccountFileEdit(const char* szFile, const QORVAccountEdit& edit);

// The line `text` with a line end, after a line end of its own for a last
// line that lacks one.
void QORVAccountAppendLine(std::vector<std::string>& lines, std::string_view text);
