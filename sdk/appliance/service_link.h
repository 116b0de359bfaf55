// System services and the links that point each one at its data. A service
// keeps its data behind one symbolic link of the appliance ("/var/services/
// <name>"); moving the data elsewhere means pointing that link at the new
// place. The services are a fixed table of the system:
//   11  "pgsql"   the database server, link /var/services/pgsql
#pragma once

#include <cstddef>

inline constexpr int SERVICE_PGSQL = 11;

struct ServiceSetting {
    int id;
    char szName[32];
    char szLinkPath[256];  // the data link; "" for a service without one
};

// Fills `pSetting` with the settings of service `id`. 0, or -1:
// ERR_BAD_PARAMETERS for an absent record, ERR_NOT_FOUND for an unknown id.
int ServiceSettingGet(int id, ServiceSetting* pSetting);

// Points the data link of service `id` at `szTarget` through SymlinkReplace,
// so the link is always either the old one or the new one. The link's
// folder is made (mode 0755) when missing. A real file or folder standing
// where the link belongs is never removed: that is a failure. 0, or -1: ERR_BAD_PARAMETERS
// (absent or empty target), ERR_NOT_FOUND (unknown id or no data link),
// ERR_NOT_DIRECTORY (something else than a link in the way), ERR_OPEN (the
// link cannot be made), ERR_RENAME.
int ServiceLinkSet(int id, const char* szTarget);

// Makes `szPath` a symbolic link to `szTarget` in one step: the link is made
// under a working name beside `szPath` ("<path>.<pid>.XXXXXX", core/fileops.h)
// and renamed over whatever file is there, so `szPath` is always either the
// old file or the new link, and the folder is synced. A link that a killed
// call left under such a name is removed by the next call for `szPath`. 0, or -1: ERR_BAD_PARAMETERS (absent or empty text),
// ERR_OPEN (the link cannot be made), ERR_RENAME (it cannot take the place of
// `szPath`, e.g. a folder); no temporary link is left on failure.
int SymlinkReplace(const char* szTarget, const char* szPath);
