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
//   of /etc/qorvinfo.conf forward. When it is "yes" (any case), the entry
//   "recycle bin = yes" is set in the "homes" section (when there is one) and
//   in every local share, under the file service lock. Then the key is
//   removed, whatever its value, under the settings lock. 0, or -1 when a
//   share could not be changed or the key not removed; the key stays when a
//   share failed, so the old switch is not lost.
#pragma once

#include "core/szlist.h"

inline constexpr const char* QORV_SMB_CONF = "/usr/qorv/etc/smb.conf";
inline constexpr const char* QORV_HOME_SHARE = "homes";
inline constexpr const char* QORV_RECYCLE_BIN_KEY = "recycle bin";
inline constexpr const char* QORV_OLD_RECYCLE_BIN_SWITCH = "cifs_recycle_bin_enabled";

int QORVShareEnumLocal(SzList** ppList);
int ShareRecycleBinUpgrade();
