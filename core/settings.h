// Shortcuts for the appliance's settings files /etc/qorvinfo.conf and its
// factory defaults /etc.defaults/qorvinfo.conf.
#pragma once

inline constexpr const char* QLIBC_INFO_FILE = "/etc/qorvinfo.conf";
inline constexpr const char* QLIBC_INFO_DEFAULTS_FILE = "/etc.defaults/qorvinfo.conf";

// Sets a key of /etc/qorvinfo.conf (quoted value) under lock_qorvinfo. 0 or -1.
int QLIBCINFOSetKeyValue(const char* szKey, const char* szValue);
// "maxdisks" of the factory defaults, 0 when it cannot be read.
int QLIBCConfMaxDisksGet();
// 1 when the factory default of `szKey` is "yes" (any case), else 0.
int QLIBCConfDefaultIsYes(const char* szKey);
// 1 when "supportraid" of the factory defaults begins with "yes", else 0
// (also when the key tool cannot be started). The settings shortcut ignores
// the letter case; the system partition check asks with `blExactCase`.
int QLIBCConfSupportRaid(bool blExactCase = false);
