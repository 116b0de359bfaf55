// Shares: the local shares of the file service and their recycle bins.
//
// The shares live in the sectioned file /usr/qorv/etc/smb.conf, one section
// a share, entries written "key = value". The sections "global" (the
// service's own settings) and "printers" are no shares; "homes" is the home
// share, which the enumeration leaves out because callers treat it apart.
//
// Contract:
// - QORVShareEnumLocal pushes the name of every local share (every section
//   but "global", "homes" and "printers", any case) onto `*ppList` in file
//   order, under the file service lock: the number pushed, or -1 when the
//   file cannot be read (ERR_OPEN, ...) or the list cannot grow.
// - ShareRecycleBinUpgrade carries the old switch "cifs_recycle_bin_enabled"
//   of /etc/qorvinfo.conf forward. When it is "yes" (any case), the recycle
//   bin is switched on in the "homes" section (when there is one) and in every
//   local share, in one rewrite of smb.conf under the file service lock, and
//   nothing else of the file changes: a "recycle bin" entry (compared as
//   QORVShareConfParameter does) whose value is not "yes" (any case) gets
//   "yes" in place of its value, a section without one gets
//   "recycle bin = yes" right after its header, indented as the section's
//   first entry; quotes, comments, blank lines, indentation and the order of
//   the other entries are kept byte for byte. A file already switched on is
//   not rewritten. Then the key is removed, whatever its value, under the
//   settings lock. 0, or -1 when smb.conf could not be changed (ERR_OPEN when
//   it is missing) or the key not removed; the key stays when smb.conf
//   failed, so the old switch is not lost.
#pragma once

#include <string>
#include <string_view>

#include "core/szlist.h"

inline constexpr const char* QORV_SMB_CONF = "/usr/qorv/etc/smb.conf";
inline constexpr const char* QORV_HOME_SHARE = "homes";
inline constexpr const char* QORV_RECYCLE_BIN_KEY = "recycle bin";
inline constexpr const char* QORV_OLD_RECYCLE_BIN_SWITCH = "cifs_recycle_bin_enabled";

int QORVShareEnumLocal(SzList** ppList);
// The parameter name of an smb.conf entry line as the file service compares
// names: the text before its first "=", lower case, blanks left out
// ("Recycle Bin = no" names "recyclebin"); "" for a line without "=".
std::string QORVShareConfParameter(std::string_view line);
int ShareRecycleBinUpgrade();
