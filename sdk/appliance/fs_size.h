// The size of a directory tree, for callers that must know whether a tree
// fits on another file system before they move it there.
#pragma once

#include <cstdint>

// Adds up the sizes of everything under `szPath` without following symbolic
// links: regular files count their length, symbolic links the length of
// their target text, directories and other nodes nothing. A tree that cannot
// be walked completely (a missing start, an unreadable folder) is a failure,
// never a smaller number. 0 with the total in `*pBytes`, or -1:
// ERR_BAD_PARAMETERS for absent arguments, ERR_STAT when the start is missing
// or no directory, ERR_READ when some entry cannot be examined.
int FsGetFullDirSize(const char* szPath, uint64_t* pBytes);
