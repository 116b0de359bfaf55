// Windows domain membership: whether the file-sharing service is set up as a
// member of a domain, joining a workgroup, and the "domainjoined" setting.
//
// Contract:
// - The file-sharing configuration is /usr/qorv/etc/smb.conf, a sectioned
//   file whose [global] section holds "key = value" lines. It is changed
//   under lock_smb (exclusive, five seconds) through the one rewrite, keeping
//   its owner, group and mode; the [global] section is written back whole,
//   its entries as "%s = %s\n" in the core library's hash order.
// - WINIQuery1 reads "security" of [global] into `*pblDomain`: 1 when it is
//   "ads" or "domain" (any case, as the file-sharing service reads it), else
//   0; a [global] without "security" is a stand-alone server (0). Result 0,
//   or -1 (the file cannot be read: its ErrorState; no [global] section:
//   ERR_SECTION_NOT_FOUND; no output: ERR_BAD_PARAMETERS) with `*pblDomain`
//   left alone.
// - QORVWinJoin1 with mode QORV_WIN_MODE_WORKGROUP makes the server a
//   stand-alone member of the workgroup `szName`: "workgroup" becomes the
//   name and "security" becomes "user"; with flag QORV_WIN_FLAG_LEAVE the
//   domain's own keys "realm" and "password server" are dropped as well.
//   Every other key and section is kept. A missing [global] section is
//   added. 0, or -1 (ERR_BAD_PARAMETERS: no record, an empty name or one
//   with a line break, or QORV_WIN_MODE_DOMAIN, which needs the domain
//   controller and is never done at boot; ERR_LOCK; the rewrite's codes).
//   The account and password texts are only used to join a domain.
// - DomainJoinedSet stores "domainjoined" in /etc/qorvinfo.conf under
//   lock_qorvinfo: "yes" for QORV_WIN_MODE_DOMAIN, "no" for any other mode.
//   0 or -1 (the ErrorState of the store).
#pragma once

inline constexpr const char* QORV_WIN_CONF_FILE = "/usr/qorv/etc/smb.conf";

inline constexpr int QORV_WIN_MODE_WORKGROUP = 0;
inline constexpr int QORV_WIN_MODE_DOMAIN = 1;
inline constexpr int QORV_WIN_FLAG_LEAVE = 1;

// What to join: a workgroup or a domain, and the account that joins a domain.
struct QORVWINJOIN {
    int mode;                // QORV_WIN_MODE_*
    int flag;                // QORV_WIN_FLAG_* bits
    const char* szName;      // workgroup or domain name
    const char* szAccount;   // domain account; "" for a workgroup
    const char* szPassword;  // its password; "" for a workgroup
};

int WINIQuery1(int* pblDomain);
int QORVWinJoin1(const QORVWINJOIN* pJoin);
int DomainJoinedSet(int mode);
