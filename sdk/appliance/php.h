// PHP settings of the web server: the extension list and the open_basedir
// path list of the per-user settings file.
//
// /usr/qorv/etc/php/extension.ini holds one line per extension, of the form
// "extension = name", with a ";" in front when the extension is disabled.
// /usr/qorv/etc/php/user-setting.ini is a key/value file whose lines this
// code writes as "key= value".
//
// Every change goes through the one rewrite helper: the file keeps its owner,
// group and mode, and a failure leaves it as it was.
#pragma once

#include <functional>
#include <string>
#include <string_view>

inline constexpr const char* PHP_EXTENSION_FILE = "/usr/qorv/etc/php/extension.ini";
inline constexpr const char* PHP_USER_SETTING_FILE = "/usr/qorv/etc/php/user-setting.ini";
inline constexpr const char* PHP_USER_SETTING_FORMAT = "%s= %s\n";

// Rewrites extension.ini line by line: `edit` gets each line (with its "\n",
// the last one may lack it) and returns the bytes to write in its place
// (empty drops the line). Failures are logged with the system's error text:
// "open %s failed (%s)" (missing, unreadable or a directory; ERR_OPEN),
// "mkstemp %s failed (%s)" (the temporary file "extension.ini.XXXXXX";
// ERR_OPEN), "write file fail! (%s)" (ERR_WRITE), "parse error! (%s)" (the
// file could not be read to its end; ERR_READ), "rename error! (%s)"
// (ERR_RENAME). 0, or -1 with extension.ini untouched.
int PHPExtensionFileRewrite(const std::function<std::string(std::string_view line)>& edit);

// Enables (`blEnable` not 0) or disables one extension, `szExtension` being
// its file name ("curl.so"). A line that names the extension and splits at
// its first "=" into the key "extension" (a ";" in front of it, with or
// without blanks, counts as disabled) and the value `szExtension` becomes
// "extension = NAME" or ";extension = NAME". Any other line that names the
// extension (a comment about it, a zend_extension line, a malformed line) is
// dropped; all other lines are copied byte for byte. The name counts only as
// a whole file name: "xmbstring.so" or "curl.so.bak" do not name "mbstring.so"
// or "curl.so", so another extension's line is never lost. An extension
// without a line in the file is not added. An absent or empty name records
// ERR_BAD_PARAMETERS. 0, or -1 as PHPExtensionFileRewrite.
int PHPExtensionSet(const char* szExtension, int blEnable);

// Edits the ":"-separated path list "open_basedir" of user-setting.ini; the
// value is first cut at its first ";" (PHP's comment) and trimmed.
// Add (`blAdd` not 0): an empty or absent value becomes `szPath`; a list that
// already has `szPath` as one of its entries is left as it is (nothing
// written); otherwise the value becomes `szPath`, ":" and the old value.
// Remove: every entry equal to `szPath` is taken out (nothing written when
// there is none). Writes "open_basedir= VALUE" with QLIBCFileSetKeyValue.
// 0 when the file is in order; -1 for an absent or empty path
// (ERR_BAD_PARAMETERS), a settings file that cannot be read (missing, a
// directory: ERR_OPEN) or a failed write. An absent key reads as empty.
int PHPOpenBaseDirSet(const char* szPath, int blAdd);

// Reads the value of `szKey` of a key/value file whatever its length (the
// PHP files' path lists have no length limit). Results as
// QLIBCFileGetKeyValue: the length plus one, 0 when absent (ERR_NOT_FOUND),
// -1 on failure; `value` is set only when found.
int PHPIniGetValue(const char* szFile, const char* szKey, std::string* value);
