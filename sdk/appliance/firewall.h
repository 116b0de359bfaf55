// Firewall service records and the firewall rules that refer to them.
//
// A service records file is a sectioned file: one section per service, named
// after it ("[QORV.QAP.Vigorna_http]"), with its keys (title, title_key,
// desc, desc_key, port_forward, dst.ports). Installed records files live in
// /usr/qorv/etc/service.d/, under the name of the file they were installed
// from, where the firewall and its web pages read them.
//
// The firewall rules are the files under /etc/firewall (one per interface,
// "eth0.conf", "bond0.conf", "pppoe.conf", ...), sectioned files as well: a
// rule that opens a service is the section named after that service.
#pragma once

inline constexpr const char* FIREWALL_RULES_DIR = "/etc/firewall";
inline constexpr const char* FIREWALL_SERVICE_CONF_DIR = "/usr/qorv/etc/service.d";

// Installs the service records file `szFile`: checks that it is a records
// file (every line blank, a comment starting with "#" or ";", a "[name]"
// header, or a "key=value" line inside a section) and copies it to
// /usr/qorv/etc/service.d/<its base name> (created with mode 0755 when
// missing) through the rewrite helper, mode 0644 for a new copy. An installed
// copy of the same name is replaced when `blOverwrite` is not 0 and kept
// otherwise. 1 installed, 0 kept; -1 when the name is absent or has no base
// name (ERR_BAD_PARAMETERS), the file cannot be read (ERR_OPEN, ERR_READ),
// is not a records file (ERR_LINE_FORMAT, logged with the line number) or
// the copy cannot be written (ERR_NOT_DIRECTORY, ERR_WRITE, ERR_RENAME, ...).
int ServiceConfInstall(const char* szFile, int blOverwrite);

// Removes the rules of the service `szService` from the firewall: the section
// of that name in every regular file under /etc/firewall (subfolders
// included, links not followed) is dropped through QLIBCFileRemoveSection;
// files without it are left untouched. The number of files changed (0 when
// none had it, or there is no /etc/firewall); -1 for an absent or empty name
// (ERR_BAD_PARAMETERS), a folder that cannot be listed (ERR_OPEN) or a file
// that cannot be rewritten (its error kept). A failure in one file does not
// stop the others.
int FirewallServiceRemove(const char* szService);
