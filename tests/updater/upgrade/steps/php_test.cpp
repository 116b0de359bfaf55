// The PHP and web server upgrade steps, called in the fake appliance: files
// before and after byte for byte, owner and mode, result and log lines.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/bench/bench.h"
#include "tests/updater/upgrade/steps/php_fixture.h"
#include "updater/upgrade/steps/steps.h"

namespace {

using namespace php_test;
using namespace std::string_literals;

// One case of a step that edits one file: what is there before (absent when
// not set), what must be there after, the result and the messages.
struct FileCase {
    const char* what;
    std::optional<std::string> before;
    std::optional<std::string> after;  // absent: the file must not exist
    int result;
    std::vector<std::string> logs;
    std::vector<std::string> notLogged = {};
};

// Runs `step` once per case with `path` laid out as the case says (and
// `extra` files), checking bytes, owner, mode, result and messages.
void RunFileCases(const std::function<int()>& step, const std::string& path, const std::vector<FileCase>& cases,
                  const std::function<void(const bench::FakeAppliance&)>& extra = nullptr) {
    // Every case gets a fresh FakeAppliance, so no file or log line from one case can leak into
    // the next.
    for (const auto& c : cases) {
        bench::FakeAppliance a;
        // The php folder is made in every case, so cases differ only in the step's own file and in
        // what `extra` adds.
        a.MakeDir("/usr/qorv/etc/php");
        // An absent `before` leaves the path missing, so the step sees a file that does not exist
        // rather than an empty one.
        if (c.before) Put(a, path, *c.before);
        // `extra` runs after the case's own file is laid, so it can add companion files such as
        // php.ini without them being overwritten.
        if (extra) extra(a);
        // Call runs the step and reports whether it exited normally, its exit status, its stderr
        // text, its return value and its captured log.
        const auto o = a.Call(step);
        // ASSERT rather than EXPECT: after a crash or a non-zero exit the remaining checks mean
        // nothing, and the failed assertion returns from RunFileCases, so later cases are skipped.
        ASSERT_TRUE(o.exited && o.status == 0) << c.what << "\n" << o.err;
        EXPECT_EQ(o.value, c.result) << c.what << "\n" << o.LogText();
        if (c.after) {
            // A file the step created belongs to root with the default mode.
            if (c.before) {
                // A file that existed before must still match the expected bytes and have mode
                // 0640, owner 1000 and group 100 after the step rewrites it.
                ExpectFile(a, path, *c.after, 0640, 1000, 100, c.what);
            } else {
                // For a file the step created, only the bytes are compared.
                EXPECT_EQ(a.ReadFile(path), *c.after) << c.what;
            }
        } else {
            // An absent `after` means the step must leave no file at the path. Examples are the
            // no-file cases of UpdateAddNewPathToOpenBaseDir and the removal done by
            // UpdateUnlinkOldPHPConf.
            EXPECT_FALSE(a.Exists(path)) << c.what;
        }
        for (const auto& l : c.logs) EXPECT_TRUE(o.Logged(l)) << c.what << ": " << l << "\n" << o.LogText();
        // `notLogged` entries are substrings, so a short prefix such as "Reset [" rules out every
        // variant of that message.
        for (const auto& l : c.notLogged) EXPECT_FALSE(o.Logged(l)) << c.what << ": " << l << "\n" << o.LogText();
        // This runs after every case, including the failing ones, so a step that writes through a
        // temporary file in the php folder must not leave it behind on any path.
        ExpectNoTempFiles(a, "/usr/qorv/etc/php");
    }
}

// Each case lays the info file, php.ini and the user settings file independently. The step must
// then always return 0 and write register_globals, apc.enabled and open_basedir.
TEST(PhpSteps, UpgradePHPUserSettingCarriesTheOldSettings) {
    BENCH_REQUIRE();
    // `info`, `phpIni` and `before` are optional, so any of the three files can be absent. `after`
    // is a plain string because the step leaves a settings file in every case here.
    struct Case {
        const char* what;
        std::optional<std::string> info, phpIni, before;
        std::string after;
        std::vector<std::string> logs;
    };
    const std::string failed = "QLIBCFileGetKeyValue() failed!! szFile=[";
    // First case traced: phpregisterglobal "yes" gives "register_globals= On", php_cache_enabled
    // "no" gives "apc.enabled= 0", and "/a:/b" is copied from php.ini, written with the spacing "=
    // ".
    const std::vector<Case> cases = {
        {"all keys there", "phpregisterglobal=\"yes\"\nphp_cache_enabled=\"no\"\n", "open_basedir = /a:/b\n",
         std::nullopt, "register_globals= On\napc.enabled= 0\nopen_basedir= /a:/b\n",
         {"UpgradePHPUserSetting, err: 0"}},
        {"Yes is not yes, no cache key means 1", "phpregisterglobal=\"Yes\"\n", "open_basedir = /a\n", std::nullopt,
         "register_globals= Off\napc.enabled= 1\nopen_basedir= /a\n",
         {"szFile=[/etc/qorvinfo.conf], szKey=[php_cache_enabled], qorverr=[0x2000]",
          "UpgradePHPUserSetting, err: 0"}},
        {"no settings file, php.ini without the key", std::nullopt, "safe_mode = Off\n", std::nullopt,
         "register_globals= Off\napc.enabled= 1\nopen_basedir= \n",
         {"szFile=[/etc/qorvinfo.conf], szKey=[phpregisterglobal], qorverr=[0x0900]",
          "szFile=[/usr/qorv/etc/php.ini], szKey=[open_basedir], qorverr=[0x2000]",
          "UpgradePHPUserSetting, err: 0"}},
        // A later pass: the first one removed php.ini; what it carried stays.
        {"php.ini gone: open_basedir kept", "php_cache_enabled=yes\n", std::nullopt,
         "register_globals= Off\napc.enabled= 1\nopen_basedir= /etc.defaults:/a\n",
         "register_globals= Off\napc.enabled= 1\nopen_basedir= /etc.defaults:/a\n",
         {"szFile=[/usr/qorv/etc/php.ini], szKey=[open_basedir], qorverr=[0x0900]",
          "UpgradePHPUserSetting, err: 0"}},
        {"php.ini gone, no open_basedir: none written", "php_cache_enabled=yes\n", std::nullopt, "x=1\n",
         "x=1\nregister_globals= Off\napc.enabled= 1\n", {"UpgradePHPUserSetting, err: 0"}},
        {"existing keys replaced in place, other lines kept", "php_cache_enabled=yes\n",
         "open_basedir = " + std::string(5000, 'x') + "\n",
         "; comment\napc.enabled = 0\nmemory_limit = 64M\nregister_globals=On\nopen_basedir= /old\n\xff\x01 binary",
         "; comment\napc.enabled = 1\nmemory_limit = 64M\nregister_globals= Off\nopen_basedir= " +
             std::string(5000, 'x') + "\n\xff\x01 binary",
         {"UpgradePHPUserSetting, err: 0"}},
    };
    for (const auto& c : cases) {
        bench::FakeAppliance a;
        // Only the files a case names are laid. The user settings file goes through Put, so its
        // mode and ids can be checked after the step.
        if (c.info) a.WriteFile(kInfo, *c.info);
        if (c.phpIni) a.WriteFile(kPhpIni, *c.phpIni);
        if (c.before) Put(a, kUserSetting, *c.before);
        // The step returns 0 even when a lookup fails; the missing value is replaced by a default,
        // for example "Off" and 1 in the "Yes is not yes" case.
        const auto o = a.Call(UpgradePHPUserSetting);
        EXPECT_EQ(o.value, 0) << c.what << "\n" << o.LogText();
        // A settings file the step created is checked for bytes only, as in RunFileCases.
        if (c.before) {
            ExpectFile(a, kUserSetting, c.after, 0640, 1000, 100, c.what);
        } else {
            EXPECT_EQ(a.ReadFile(kUserSetting), c.after) << c.what;
        }
        for (const auto& l : c.logs) EXPECT_TRUE(o.Logged(l)) << c.what << ": " << l << "\n" << o.LogText();
        // When the info file holds phpregisterglobal, its lookup must not fail. This covers the
        // "Yes" case, where the key is read but its value still gives "Off".
        if (c.info && c.info->find("phpregisterglobal") != std::string::npos) {
            EXPECT_FALSE(o.Logged("szKey=[phpregisterglobal]")) << c.what;
        }
    }
}

TEST(PhpSteps, UpgradePHPUserSettingFailures) {
    BENCH_REQUIRE();
    {
        // The settings file cannot be written: each write fails, the step goes on.
        bench::FakeAppliance a;
        // A directory at kUserSetting makes every write fail. The three failure lines show that
        // all three keys are still tried before -1 is returned.
        a.MakeDir(kUserSetting);
        a.WriteFile(kPhpIni, "open_basedir = /a\n");
        const auto o = a.Call(UpgradePHPUserSetting);
        EXPECT_EQ(o.value, -1);
        for (const char* key : {"register_globals", "apc.enabled", "open_basedir"}) {
            EXPECT_TRUE(o.Logged(std::string("Failed to set php configuration: [") + key + "], qorverr=[0x0900]"))
                << key << "\n" << o.LogText();
        }
        EXPECT_TRUE(o.Logged("UpgradePHPUserSetting, err: -1"));
    }
    {
        // The folder cannot be made: a file stands in its way.
        bench::FakeAppliance a;
        // A plain file at /usr/qorv/etc blocks the creation of the php folder. The step returns
        // -1, and the blocking file must keep its bytes.
        a.WriteFile("/usr/qorv/etc", "not a folder");
        const auto o = a.Call(UpgradePHPUserSetting);
        EXPECT_EQ(o.value, -1);
        EXPECT_TRUE(o.Logged("mkdir fail for path /usr/qorv/etc/php/")) << o.LogText();
        EXPECT_EQ(a.ReadFile("/usr/qorv/etc"), "not a folder");
    }
}

TEST(PhpSteps, UpdatePHPUserSettingDisplayErrorsRepairsTheFile) {
    BENCH_REQUIRE();
    // errorCase 2 traced: the value "/a:/bdisplay_errors= Off" has the key glued to a path.
    // open_basedir is reset to empty, "display_errors= Off" gets its own line, and the missing
    // final newline is added. errorCase 1 is a value whose last path is the key name, and it
    // resets the same way.
    const std::vector<FileCase> cases = {
        {"appended key ran into open_basedir", "memory_limit = 8M\nopen_basedir = /a:/bdisplay_errors= Off",
         "memory_limit = 8M\nopen_basedir = \ndisplay_errors= Off\n", 0,
         {"No end of line, add it", "Reset [open_basedir], errorCase: 2", "UpdatePHPUserSettingDisplayErrors, err: 0"}},
        {"key name as last path", "open_basedir = /a:display_errors\ndisplay_errors= On\n",
         "open_basedir = \ndisplay_errors= On\n", 0, {"Reset [open_basedir], errorCase: 1"}, {"No end of line"}},
        {"key name as the only path", "open_basedir = display_errors\ndisplay_errors= On\n",
         "open_basedir = \ndisplay_errors= On\n", 0, {"Reset [open_basedir], errorCase: 1"}, {"No end of line"}},
        {"in order", "open_basedir = /a:/b\ndisplay_errors = On\n", "open_basedir = /a:/b\ndisplay_errors = On\n", 0,
         {"UpdatePHPUserSettingDisplayErrors, err: 0"}, {"Reset [", "No end of line"}},
        {"in order without display_errors", "open_basedir = /a:/b\n", "open_basedir = /a:/b\ndisplay_errors= Off\n", 0,
         {}, {"Reset ["}},
        {"in order, no final line end", "open_basedir = /a:/b", "open_basedir = /a:/b\ndisplay_errors= Off\n", 0,
         {"No end of line, add it"}, {"Reset ["}},
        {"no open_basedir", "x=1\n", "x=1\ndisplay_errors= Off\n", 0,
         {"szKey=[open_basedir], qorverr=[0x2000]", "Reset [open_basedir], errorCase: 0",
          "Failed to set php configuration: [open_basedir], qorverr=[0x2000]"}},
        {"empty file", "", "display_errors= Off\n", 0, {"Reset [open_basedir], errorCase: 0"}, {"No end of line"}},
        {"missing file is created", std::nullopt, "display_errors= Off\n", 0, {"errorCase: 0"}},
    };
    // Even when open_basedir is missing and setting it fails, the step returns 0 and still appends
    // display_errors.
    RunFileCases(UpdatePHPUserSettingDisplayErrors, kUserSetting, cases);

    bench::FakeAppliance a;
    // A directory at kUserSetting makes the read fail. The strerror text must reach the log, and
    // the step returns -1.
    a.MakeDir(kUserSetting);
    const auto o = a.Call(UpdatePHPUserSettingDisplayErrors);
    EXPECT_EQ(o.value, -1);
    EXPECT_TRUE(o.Logged("Error message: Is a directory")) << o.LogText();
    EXPECT_TRUE(o.Logged("UpdatePHPUserSettingDisplayErrors, err: -1"));
}

TEST(PhpSteps, UpdateAddNewPathToOpenBaseDir) {
    BENCH_REQUIRE();
    // This is the lookup failure prefix. Cases append the code and a trailing space, for example
    // failed + "2000 ".
    const std::string failed = "QLIBCFileGetKeyValue() failed!! szFile=[/usr/qorv/etc/php/user-setting.ini], "
                               "szKey=[open_basedir], qorverr=[0x";
    // "comment cut" traced: "/a:/b;x" loses ";x", then /usr/qorv/etc/preference is put in front,
    // giving "/usr/qorv/etc/preference:/a:/b" with the other lines kept. A line without "=" counts
    // as no key, and the file stays as it was with -1.
    const std::vector<FileCase> cases = {
        {"comment cut", "a=1\nopen_basedir = /a:/b;x\nb=2\n",
         "a=1\nopen_basedir = /usr/qorv/etc/preference:/a:/b\nb=2\n", 0, {}},
        {"quoted, spaces", "open_basedir=\" /a \"\n", "open_basedir= /usr/qorv/etc/preference:/a\n", 0, {}},
        {"empty value stays empty", "open_basedir = \n", "open_basedir = \n", 0, {}},
        {"commented value becomes empty", "open_basedir = ;/a\n", "open_basedir = \n", 0, {}},
        {"duplicate keys: the first is set, the others go", "open_basedir=/a\nx=1\nopen_basedir=/b\n",
         "open_basedir= /usr/qorv/etc/preference:/a\nx=1\n", 0, {}},
        {"no key", "open_basedir\nx=1", "open_basedir\nx=1", -1, {failed + "2000 "}},
        {"no file", std::nullopt, std::nullopt, -1, {failed + "0900 "}},
        // Run again before the folder was taken out: it is not put in twice.
        {"already first", "open_basedir= /usr/qorv/etc/preference:/a\n", "open_basedir= /usr/qorv/etc/preference:/a\n",
         0, {}},
        {"already behind another", "open_basedir= /etc.defaults:/usr/qorv/etc/preference:/a;c\n",
         "open_basedir= /etc.defaults:/usr/qorv/etc/preference:/a\n", 0, {}},
        {"a sub-folder is not the folder", "open_basedir= /usr/qorv/etc/preference/x\n",
         "open_basedir= /usr/qorv/etc/preference:/usr/qorv/etc/preference/x\n", 0, {}},
    };
    // The sub-folder case shows that the presence test compares whole path entries, so
    // "/usr/qorv/etc/preference/x" does not count as the folder and the folder is still added in
    // front.
    RunFileCases(UpdateAddNewPathToOpenBaseDir, kUserSetting, cases);
}

TEST(PhpSteps, UpdateHttpsSettingCopiesTheSwitch) {
    BENCH_REQUIRE();
    // In "replaces", the unquoted runHTTPS=no becomes runWebHTTPS="no" with quotes, written over
    // the old value in place. When runHTTPS or the whole info file is missing, "no" is written and
    // the step still returns 0.
    const std::vector<FileCase> cases = {
        {"on", "runHTTPS=\"yes\"\nother=\"1\"\n", "runHTTPS=\"yes\"\nother=\"1\"\nrunWebHTTPS=\"yes\"\n", 0, {},
         {"Not found [runHTTPS]"}},
        {"replaces an old value", "runWebHTTPS=\"yes\"\nrunHTTPS=no\n", "runWebHTTPS=\"no\"\nrunHTTPS=no\n", 0, {}},
        {"absent means no", "a=1", "a=1\nrunWebHTTPS=\"no\"\n", 0,
         {"Not found [runHTTPS] in [/etc/qorvinfo.conf][0x2000 keyvalue.cpp:"}},
        {"no settings file", std::nullopt, "runWebHTTPS=\"no\"\n", 0, {"[/etc/qorvinfo.conf][0x0900"}},
    };
    // The step reads from and writes to the info file itself, so kInfo is both the source and the
    // checked file.
    RunFileCases(UpdateHttpsSetting, kInfo, cases);

    bench::FakeAppliance a;
    // With a directory at kInfo, writing runWebHTTPS fails and the step returns -1.
    a.MakeDir(kInfo);
    const auto o = a.Call(UpdateHttpsSetting);
    EXPECT_EQ(o.value, -1);
    EXPECT_TRUE(o.Logged("Failed to set SZK_RUN_WEB_HTTPS: qorverr=[0x0900")) << o.LogText();
}

TEST(PhpSteps, UpdateForceEnablePdoPgsql) {
    BENCH_REQUIRE();
    // The s suffix makes these std::string literals, so the embedded \x00 and the bytes after it
    // are kept. A plain char literal would be cut at the NUL when turned into a std::string.
    const std::vector<FileCase> cases = {
        {"disabled line enabled, others kept byte for byte",
         "extension = curl.so\n;extension = pdo_pgsql.so\n;extension = intl.so\r\n\n# x\n\xfe\x00z\n"s,
         "extension = curl.so\nextension = pdo_pgsql.so\n;extension = intl.so\r\n\n# x\n\xfe\x00z\n"s,
         0, {}},
        {"no final line end", "a\n;extension = pdo_pgsql.so", "a\nextension = pdo_pgsql.so\n", 0, {}},
        {"already enabled", "extension = pdo_pgsql.so\n", "extension = pdo_pgsql.so\n", 0, {}},
        {"empty file", "", "", 0, {}},
        {"missing file", std::nullopt, std::nullopt, 0, {"Not found /usr/qorv/etc/php/extension.ini "}},
    };
    RunFileCases(UpdateForceEnablePdoPgsql, kExtensionIni, cases);

    bench::FakeAppliance a;
    // Unlike a missing file, a directory in the file's place makes the open fail and the step
    // return -1.
    a.MakeDir(kExtensionIni);
    const auto o = a.Call(UpdateForceEnablePdoPgsql);
    EXPECT_EQ(o.value, -1);
    EXPECT_TRUE(o.Logged("open /usr/qorv/etc/php/extension.ini failed (Is a directory)")) << o.LogText();
}

TEST(PhpSteps, UpdatePHPUserSettingSafeModeExecDir) {
    BENCH_REQUIRE();
    // php.ini holds the value in quotes. The step writes it unquoted as "safe_mode_exec_dir =
    // /opt/bin", appending it or replacing the old line, and logs no lookup failure.
    const std::vector<FileCase> cases = {
        {"from php.ini", "a=1\n", "a=1\nsafe_mode_exec_dir = /opt/bin\n", 0, {}, {"failed!!"}},
        {"replaces", "safe_mode_exec_dir=/x\n", "safe_mode_exec_dir = /opt/bin\n", 0, {}},
    };
    // The callback writes php.ini in each case after the settings file is laid.
    RunFileCases(UpdatePHPUserSettingSafeModeExecDir, kUserSetting, cases, [](const bench::FakeAppliance& a) {
        a.WriteFile(kPhpIni, "safe_mode_exec_dir = \"/opt/bin\"\n");
    });
    // When php.ini exists but lacks the key, /usr/qorv/bin is written, and a missing settings file
    // is created holding only that line.
    const std::vector<FileCase> defaults = {
        {"no key in php.ini", "a=1", "a=1\nsafe_mode_exec_dir = /usr/qorv/bin\n", 0,
         {"QLIBCFileGetKeyValue() failed!! szKey=[safe_mode_exec_dir], qorverr=[0x2000"}},
        {"new file", std::nullopt, "safe_mode_exec_dir = /usr/qorv/bin\n", 0, {}},
    };
    RunFileCases(UpdatePHPUserSettingSafeModeExecDir, kUserSetting, defaults,
                 [](const bench::FakeAppliance& a) { a.WriteFile(kPhpIni, "safe_mode = Off\n"); });
    // A later pass: the first one removed php.ini; what it carried stays.
    const std::vector<FileCase> gone = {
        {"php.ini gone: value kept", "safe_mode_exec_dir = /opt/bin\n", "safe_mode_exec_dir = /opt/bin\n", 0,
         {"QLIBCFileGetKeyValue() failed!! szKey=[safe_mode_exec_dir], qorverr=[0x0900"}},
        {"php.ini gone, no value: none written", "a=1", "a=1", 0, {}},
    };
    // There is no callback here, so php.ini is absent. A value already in the settings file is
    // kept, and no line is added when there is none.
    RunFileCases(UpdatePHPUserSettingSafeModeExecDir, kUserSetting, gone);

    bench::FakeAppliance a;
    // A directory at kUserSetting, with php.ini present, makes the set fail, and the step returns
    // -1.
    a.MakeDir(kUserSetting);
    a.WriteFile(kPhpIni, "safe_mode = Off\n");
    const auto o = a.Call(UpdatePHPUserSettingSafeModeExecDir);
    EXPECT_EQ(o.value, -1);
    EXPECT_TRUE(o.Logged("Failed to set php configuration: [safe_mode_exec_dir], qorverr=[0x0900")) << o.LogText();
}

TEST(PhpSteps, UpdateAddEtcDefToOpenBaseDir) {
    BENCH_REQUIRE();
    // "comment cut" traced: "/a ;c" loses the comment and the space before it, then /etc.defaults
    // goes in front, giving "/etc.defaults:/a". A value PHP reads as empty, either "" or all
    // comment, is left byte for byte, whereas UpdateAddNewPathToOpenBaseDir rewrites a commented
    // value to empty.
    const std::vector<FileCase> cases = {
        {"added in front", "x=1\nopen_basedir = /a:/b\n", "x=1\nopen_basedir = /etc.defaults:/a:/b\n", 0,
         {"UpdateAddEtcDefToOpenBaseDir, err=0"}},
        {"comment cut", "open_basedir = /a ;c\n", "open_basedir = /etc.defaults:/a\n", 0, {}},
        {"already there", "open_basedir = /a:/etc.defaults\n", "open_basedir = /a:/etc.defaults\n", 0, {}},
        {"a sub-folder is not the folder", "open_basedir = /etc.defaults/x\n",
         "open_basedir = /etc.defaults:/etc.defaults/x\n", 0, {}},
        {"empty: left alone", "open_basedir = \"\"\n", "open_basedir = \"\"\n", 0,
         {"user set open_basedir to empty, skip adding /etc.defaults", "UpdateAddEtcDefToOpenBaseDir, err=0"}},
        {"commented out whole: empty to PHP, left alone", "open_basedir= ;/a:/b\n", "open_basedir= ;/a:/b\n", 0,
         {"user set open_basedir to empty, skip adding /etc.defaults", "UpdateAddEtcDefToOpenBaseDir, err=0"}},
        {"no key", "x=1\n", "x=1\n", -1,
         {"szKey=[open_basedir], qorverr=[0x2000", "UpdateAddEtcDefToOpenBaseDir, err=-1"}},
        {"no file", std::nullopt, std::nullopt, -1, {"qorverr=[0x0900", "UpdateAddEtcDefToOpenBaseDir, err=-1"}},
    };
    RunFileCases(UpdateAddEtcDefToOpenBaseDir, kUserSetting, cases);
}

TEST(PhpSteps, ExtensionStepsEnableAndDisableTheirLine) {
    BENCH_REQUIRE();
    // The last line has no final newline. Near names such as xmbstring.so, curl.so.bak and
    // ZendGuardLoader.so under extension= sit next to the real targets, so each step must touch
    // only its own lines.
    const std::string ini =
        "; PHP extensions\n"
        ";extension = mbstring.so\n"
        "extension=curl.so\n"
        "extension = intl.so\n"
        "zend_extension = /usr/lib/ZendGuardLoader.so\n"
        "extension = ZendGuardLoader.so\n"
        "extension = xmbstring.so\n"
        "extension = curl.so.bak\n"
        "; curl.so needs the CA bundle\n"
        "extension = pdo_pgsql.so";
    // `step` is a plain function pointer, so all four steps share one table and one loop.
    struct Case {
        const char* what;
        int (*step)();
        std::string after;
        std::string message;
    };
    // For curl, "extension=curl.so" becomes "extension = curl.so" and the comment line naming
    // curl.so is deleted, while curl.so.bak stays. For ZendGuardLoader, the zend_extension line is
    // deleted and the extension line is commented out.
    const std::vector<Case> cases = {
        {"mbstring", UpdateForceEnableMbstring,
         "; PHP extensions\nextension = mbstring.so\nextension=curl.so\nextension = intl.so\n"
         "zend_extension = /usr/lib/ZendGuardLoader.so\nextension = ZendGuardLoader.so\nextension = xmbstring.so\n"
         "extension = curl.so.bak\n; curl.so needs the CA bundle\nextension = pdo_pgsql.so",
         "UpdateForceEnableMbstring, err=0"},
        {"curl: its comment goes, curl.so.bak stays", UpdateForceEnableCurl,
         "; PHP extensions\n;extension = mbstring.so\nextension = curl.so\nextension = intl.so\n"
         "zend_extension = /usr/lib/ZendGuardLoader.so\nextension = ZendGuardLoader.so\nextension = xmbstring.so\n"
         "extension = curl.so.bak\nextension = pdo_pgsql.so",
         "UpdateForceEnableCurl, err=0"},
        {"ZendGuardLoader: the zend_extension line goes", UpdateDisableZendGuardLoader,
         "; PHP extensions\n;extension = mbstring.so\nextension=curl.so\nextension = intl.so\n"
         ";extension = ZendGuardLoader.so\nextension = xmbstring.so\nextension = curl.so.bak\n"
         "; curl.so needs the CA bundle\nextension = pdo_pgsql.so",
         "Disable php extension [ZendGuardLoader.so]"},
        {"intl", UpdateDisableIntl,
         "; PHP extensions\n;extension = mbstring.so\nextension=curl.so\n;extension = intl.so\n"
         "zend_extension = /usr/lib/ZendGuardLoader.so\nextension = ZendGuardLoader.so\nextension = xmbstring.so\n"
         "extension = curl.so.bak\n; curl.so needs the CA bundle\nextension = pdo_pgsql.so",
         "Disable php extension [intl.so]"},
    };
    for (const auto& c : cases) {
        bench::FakeAppliance a;
        // The file is laid with mode 0644, owner 0 and group 33, and ExpectFile requires the same
        // values after the edit.
        Put(a, kExtensionIni, ini, 0644, 0, 33);
        const auto o = a.Call(c.step);
        EXPECT_EQ(o.value, 0) << c.what << "\n" << o.LogText();
        ExpectFile(a, kExtensionIni, c.after, 0644, 0, 33, c.what);
        EXPECT_TRUE(o.Logged(c.message)) << c.what << "\n" << o.LogText();
        ExpectNoTempFiles(a, "/usr/qorv/etc/php");
    }
}

TEST(PhpSteps, ExtensionStepsFailWithoutTheirFile) {
    BENCH_REQUIRE();
    struct Case {
        int (*step)();
        std::vector<std::string> logs;
    };
    // The failure lines of the four steps differ in shape, so each is matched exactly as that step
    // writes it.
    const std::vector<Case> cases = {
        {UpdateForceEnableMbstring,
         {"Failed to enable php extension [mbstring.so], qorverr=[0x0900 php.cpp:", "UpdateForceEnableMbstring, err=-1"}},
        {UpdateForceEnableCurl,
         {"Failed to enable php extension [curl.so], qorverr=[0x0900 php.cpp:", "UpdateForceEnableCurl, err=-1"}},
        {UpdateDisableZendGuardLoader, {"Failed to disable php extension [ZendGuardLoader.so], qorverr=[0x0900"}},
        {UpdateDisableIntl, {"Failed to disable php extension [intl.so][0x0900"}},
    };
    for (const auto& c : cases) {
        // Each step runs twice, once with no file and once with a directory in its place; both
        // runs must return -1.
        for (bool directory : {false, true}) {
            bench::FakeAppliance a;
            if (directory) a.MakeDir(kExtensionIni);
            const auto o = a.Call(c.step);
            EXPECT_EQ(o.value, -1) << c.logs[0];
            std::vector<std::string> logs = c.logs;
            // The open failure line is added per run because its strerror text depends on which of
            // the two was laid.
            logs.push_back(directory ? "open /usr/qorv/etc/php/extension.ini failed (Is a directory)"
                                     : "open /usr/qorv/etc/php/extension.ini failed (No such file or directory)");
            for (const auto& l : logs) EXPECT_TRUE(o.Logged(l)) << l << "\n" << o.LogText();
        }
    }
}

TEST(PhpSteps, UpdateUsrQorvEtcPreferenceTakesThePathOut) {
    BENCH_REQUIRE();
    // "at the end" traced: "/a:/usr/qorv/etc/preference" becomes "/a", and the line is rewritten
    // as "open_basedir= /a". Only the first occurrence goes, and a commented value is left alone.
    // An absent key gets an empty "open_basedir= " line appended, while the return stays 0.
    const std::vector<FileCase> cases = {
        {"in front", "open_basedir = /usr/qorv/etc/preference:/a:/b\n", "open_basedir = /a:/b\n", 0,
         {"UpdateUsrQorvEtcPreference, err: -1"}},
        {"at the end", "x=1\nopen_basedir=/a:/usr/qorv/etc/preference\n", "x=1\nopen_basedir= /a\n", 0, {}},
        {"only the first occurrence",
         "open_basedir = /usr/qorv/etc/preference:/a:/usr/qorv/etc/preference:/b\n",
         "open_basedir = /a:/usr/qorv/etc/preference:/b\n", 0, {}},
        {"not there", "open_basedir = /a:/b\n", "open_basedir = /a:/b\n", 0, {"UpdateUsrQorvEtcPreference, err: 0"}},
        {"commented", "open_basedir = ;/usr/qorv/etc/preference:/a\n", "open_basedir = ;/usr/qorv/etc/preference:/a\n",
         0, {"UpdateUsrQorvEtcPreference, err: -1"}},
        {"absent key: empty value", "x=1", "x=1\nopen_basedir= \n", 0,
         {"szKey=[open_basedir], qorverr=[0x2000", "UpdateUsrQorvEtcPreference, err: -1"}},
    };
    RunFileCases(UpdateUsrQorvEtcPreference, kUserSetting, cases);

    bench::FakeAppliance a;
    // A directory at kUserSetting makes the set of open_basedir fail, and the step returns -1.
    a.MakeDir(kUserSetting);
    const auto o = a.Call(UpdateUsrQorvEtcPreference);
    EXPECT_EQ(o.value, -1);
    EXPECT_TRUE(o.Logged("Failed to set php configuration: [open_basedir], qorverr=[0x0900")) << o.LogText();
}

TEST(PhpSteps, UpdateUnlinkOldPHPConf) {
    BENCH_REQUIRE();
    // A php.ini that is already missing counts as done, with return 0 and "err: 0".
    const std::vector<FileCase> cases = {
        {"removed", "open_basedir = /a\n", std::nullopt, 0, {"UpdateUnlinkOldPHPConf, err: 0"}},
        {"already gone", std::nullopt, std::nullopt, 0, {"UpdateUnlinkOldPHPConf, err: 0"}},
    };
    RunFileCases(UpdateUnlinkOldPHPConf, kPhpIni, cases);

    bench::FakeAppliance a;
    // A directory at kPhpIni cannot be removed. The step returns -1, and the directory must still
    // exist afterward.
    a.MakeDir(kPhpIni);
    const auto o = a.Call(UpdateUnlinkOldPHPConf);
    EXPECT_EQ(o.value, -1);
    EXPECT_TRUE(o.Logged("Failed to remove /usr/qorv/etc/php.ini, errno=(Is a directory)")) << o.LogText();
    EXPECT_TRUE(o.Logged("UpdateUnlinkOldPHPConf, err: -1"));
    EXPECT_TRUE(a.Exists(kPhpIni));
}

TEST(PhpSteps, UpdateSSLInterCertMovesTheCertificate) {
    BENCH_REQUIRE();
    // These are the old and new places of the certificate. The step copies it to the new place and
    // removes the old file.
    constexpr const char* kOld = "/usr/qorv/apache/conf/server-ca.crt";
    constexpr const char* kNew = "/usr/qorv/etc/ssl/ssl.intercrt/server-ca.crt";
    {
        bench::FakeAppliance a;
        a.WriteFile(kOld, "-----BEGIN CERTIFICATE-----\nabc\n", 0644);
        const auto o = a.Call(UpdateSSLInterCert);
        EXPECT_EQ(o.value, 0) << o.LogText();
        EXPECT_EQ(a.ReadFile(kNew), "-----BEGIN CERTIFICATE-----\nabc\n");
        EXPECT_FALSE(a.Exists(kOld));
    }
    {
        bench::FakeAppliance a;
        // With no old certificate, the step returns 0 and must not create /usr/qorv/etc/ssl.
        const auto o = a.Call(UpdateSSLInterCert);
        EXPECT_EQ(o.value, 0);
        EXPECT_FALSE(a.Exists("/usr/qorv/etc/ssl"));
        a.MakeDir(kOld);  // not a regular file: nothing to move
        EXPECT_EQ(a.Call(UpdateSSLInterCert).value, 0);
        EXPECT_FALSE(a.Exists("/usr/qorv/etc/ssl"));
    }
    {
        bench::FakeAppliance a;
        a.WriteFile(kOld, "cert");
        // A plain file at /usr/qorv/etc/ssl makes "mkdir -p" fail. The step returns -1, and the
        // old certificate must keep its bytes.
        a.WriteFile("/usr/qorv/etc/ssl", "a file where the folder goes");
        const auto o = a.Call(UpdateSSLInterCert);
        EXPECT_EQ(o.value, -1);
        EXPECT_TRUE(o.Logged("/bin/mkdir -p /usr/qorv/etc/ssl/ssl.intercrt failed.(errno:")) << o.LogText();
        EXPECT_EQ(a.ReadFile(kOld), "cert");
    }
    {
        bench::FakeAppliance a;
        a.WriteFile(kOld, "cert");
        // The target folder already exists, so mkdir passes and only the copy can fail.
        a.MakeDir("/usr/qorv/etc/ssl/ssl.intercrt");
        // cp follows the link into a folder that does not exist
        ASSERT_EQ(symlink("/nonexistent/server-ca.crt", a.Path(kNew).c_str()), 0);
        const auto o = a.Call(UpdateSSLInterCert);
        EXPECT_EQ(o.value, -1);
        EXPECT_TRUE(o.Logged("/bin/cp /usr/qorv/apache/conf/server-ca.crt "
                             "'/usr/qorv/etc/ssl/ssl.intercrt/server-ca.crt' failed.(errno:"))
            << o.LogText();
        // The old certificate must still be there after the copy fails, so the certificate is
        // never lost.
        EXPECT_EQ(a.ReadFile(kOld), "cert");
    }
}

TEST(PhpSteps, UpdateApacheAltPortConfAddsTheInheritLine) {
    BENCH_REQUIRE();
    // `site` and `fixed` differ only by the "RewriteOptions Inherit" line placed right after
    // "RewriteEngine on".
    const std::string site = "<VirtualHost *:8080>\nRewriteEngine on\nRewriteRule ^/$ /x\n</VirtualHost>\n";
    const std::string fixed =
        "<VirtualHost *:8080>\nRewriteEngine on\nRewriteOptions Inherit\nRewriteRule ^/$ /x\n</VirtualHost>\n";
    {
        bench::FakeAppliance a;
        // Files whose names hold web.alt_port are edited under both folders, sub-folders included,
        // while web.conf must keep its bytes.
        Put(a, "/usr/qorv/etc/sites-available/web.alt_port.conf", site);
        Put(a, "/usr/qorv/etc/sites-enabled/sub/web.alt_port", site);
        Put(a, "/usr/qorv/etc/sites-enabled/web.conf", site);
        const auto o = a.Call(UpdateApacheAltPortConf);
        EXPECT_EQ(o.value, 0);
        EXPECT_FALSE(o.Logged("Fail to UpdateApacheAltPortConf")) << o.LogText();
        ExpectFile(a, "/usr/qorv/etc/sites-available/web.alt_port.conf", fixed);
        ExpectFile(a, "/usr/qorv/etc/sites-enabled/sub/web.alt_port", fixed);
        ExpectFile(a, "/usr/qorv/etc/sites-enabled/web.conf", site);
    }
    {
        // One of the two folders missing: find complains, the step still succeeds.
        bench::FakeAppliance a;
        // Only sites-enabled is made here. The failed search of the other folder is logged, yet
        // the file that exists is still edited and the step returns 0.
        a.WriteFile("/usr/qorv/etc/sites-enabled/web.alt_port.conf", site);
        const auto o = a.Call(UpdateApacheAltPortConf);
        EXPECT_EQ(o.value, 0);
        EXPECT_TRUE(o.Logged("Fail to UpdateApacheAltPortConf")) << o.LogText();
        EXPECT_EQ(a.ReadFile("/usr/qorv/etc/sites-enabled/web.alt_port.conf"), fixed);
    }
    {
        bench::FakeAppliance a;
        // With neither folder present, the step returns 0 and logs nothing at all.
        const auto o = a.Call(UpdateApacheAltPortConf);
        EXPECT_EQ(o.value, 0);
        EXPECT_TRUE(o.logs.empty()) << o.LogText();
    }
}

// Each pass of the boot runs the row again: the line is never added twice.
TEST(PhpSteps, UpdateApacheAltPortConfRunAgainAddsNothing) {
    BENCH_REQUIRE();
    struct Case {
        const char* what;
        std::string before, after;
    };
    // First case traced: each "RewriteEngine on" gets "\nRewriteOptions Inherit" right after it,
    // so text that followed on the same line, such as " # c" or a second "RewriteEngine on", moves
    // behind the new line. The last occurrence, which has no final newline, still gets the line.
    const std::vector<Case> cases = {
        {"every occurrence, the text behind one moves to the new line, no final line end",
         "RewriteEngine on\n  RewriteEngine on # c\nRewriteEngine on RewriteEngine on\nend RewriteEngine on",
         "RewriteEngine on\nRewriteOptions Inherit\n  RewriteEngine on\nRewriteOptions Inherit # c\n"
         "RewriteEngine on\nRewriteOptions Inherit RewriteEngine on\nRewriteOptions Inherit\n"
         "end RewriteEngine on\nRewriteOptions Inherit"},
        {"already there", "RewriteEngine on\nRewriteOptions Inherit\nRewriteRule ^/$ /x\n",
         "RewriteEngine on\nRewriteOptions Inherit\nRewriteRule ^/$ /x\n"},
        {"nothing to add", "RewriteRule ^/$ /x\n", "RewriteRule ^/$ /x\n"},
        {"empty", "", ""},
    };
    constexpr const char* kSite = "/usr/qorv/etc/sites-enabled/web.alt_port.conf";
    for (const auto& c : cases) {
        bench::FakeAppliance a;
        // sites-available is made so that both searched folders exist and each pass can require
        // that no failure is logged.
        a.MakeDir("/usr/qorv/etc/sites-available");
        Put(a, kSite, c.before);
        // Both passes use the same appliance, so the second pass must leave the first pass's
        // output byte for byte and keep mode 0640, owner 1000 and group 100.
        for (const char* pass : {"first pass", "second pass"}) {
            const auto o = a.Call(UpdateApacheAltPortConf);
            EXPECT_EQ(o.value, 0);
            EXPECT_FALSE(o.Logged("Fail to UpdateApacheAltPortConf")) << c.what << "\n" << o.LogText();
            ExpectFile(a, kSite, c.after, 0640, 1000, 100, std::string(c.what) + ", " + pass);
        }
    }
}

}  // namespace

namespace {

using namespace php_test;

// kRecords is the records file built in /tmp, kInstalled is where it is installed, and kRules is
// the firewall rules file whose old section names are renamed.
constexpr const char* kRecords = "/tmp/qorv_apachesys.sc";
constexpr const char* kInstalled = "/usr/qorv/etc/service.d/qorv_apachesys.sc";
constexpr const char* kRules = "/etc/firewall/eth0.conf";

std::string KelvadoHttp(const std::string& port) {
    return "[QORV.QAP.App.Kelvado3.Instance_http]\ntitle=\"Kelvado (Extra)\"\n"
           "title_key=\"firewall:firewall_service_opt_file_extra\"\ndesc=\"Extra HTTP port\"\n"
           "desc_key=\"firewall:firewall_service_desc_file_extra\"\nport_forward=\"yes\"\ndst.ports=\"" +
           port + "/tcp\"\n";
}
std::string KelvadoHttps(const std::string& port) {
    return "[QORV.QAP.App.Kelvado3.Instance_https]\ntitle=\"Kelvado (Extra)\"\n"
           "title_key=\"firewall:firewall_service_opt_file_extra\"\ndesc=\"Additional HTTPS port\"\n"
           "desc_key=\"firewall:firewall_service_desc_file_https_extra\"\nport_forward=\"yes\"\ndst.ports=\"" +
           port + "/tcp\"\n";
}
std::string VigornaHttp(const std::string& port) {
    return "[QORV.QAP.Vigorna_http]\ntitle=\"Vigorna\"\n"
           "title_key=\"firewall:firewall_service_opt_surveillance_extra\"\ndesc=\"HTTP (Additional port)\"\n"
           "desc_key=\"firewall:firewall_service_desc_surveillance_extra\"\nport_forward=\"yes\"\ndst.ports=\"" +
           port + "/tcp\"\n";
}
std::string VigornaHttps(const std::string& port) {
    return "[QORV.QAP.Vigorna_https]\ntitle=\"Vigorna\"\n"
           "title_key=\"firewall:firewall_service_opt_surveillance_extra\"\ndesc=\"HTTPS (Additional port)\"\n"
           "desc_key=\"firewall:firewall_service_desc_surveillance_https_extra\"\nport_forward=\"yes\"\n"
           "dst.ports=\"" + port + "/tcp\"\n";
}

// These are the old sections, one per extra port and all enabled, plus an ssh section that every
// case must find unchanged.
const std::string kOldRules =
    "[kelvado_extra]\nenable=yes\n[kelvado_https_extra]\nenable=yes\n"
    "[vigorna_extra]\nenable=yes\n[vigorna_https_extra]\nenable=yes\n[ssh]\nenable=no\n";

TEST(PhpSteps, UpdateExtraPortServiceConfTurnsPortsIntoRecords) {
    BENCH_REQUIRE();
    struct Case {
        const char* what;
        std::string info;
        std::string infoAfter;
        std::string records;
        std::string rules;
    };
    // With no keys, the ports are 7000, 7001, 9900 and 9901, and every old section is renamed to
    // its record's section name. In the second case, customizedkelvado "no" and cvg_enable "no"
    // drop those records, while "Yes" and "YES" count as enabled. The 16-digit secure_VigornaPort
    // gives way to 9901. vigorna_extra is removed, while kelvado_extra is still renamed.
    const std::vector<Case> cases = {
        {"no keys: every service counts as enabled, default ports", "hostname=\"nas\"\n", "hostname=\"nas\"\n",
         KelvadoHttp("7000") + KelvadoHttps("7001") + VigornaHttp("9900") + VigornaHttps("9901"),
         "[QORV.QAP.App.Kelvado3.Instance_http]\nenable=yes\n[QORV.QAP.App.Kelvado3.Instance_https]\nenable=yes\n"
         "[QORV.QAP.Vigorna_http]\nenable=yes\n[QORV.QAP.Vigorna_https]\nenable=yes\n[ssh]\nenable=no\n"},
        {"some disabled, own ports, a port too long for its buffer",
         "customizedkelvado=\"no\"\nckv_httpport=\"8000\"\nhostname=\"nas\"\nckv_httpsenable=\"Yes\"\n"
         "ckv_httpsport=\"8443\"\ncvg_enable=\"no\"\nVigornaPort=\"9999\"\ncvg_httpsenable=\"YES\"\n"
         "secure_VigornaPort=\"1234567890123456\"\n",
         "hostname=\"nas\"\n", KelvadoHttps("8443") + VigornaHttps("9901"),
         "[QORV.QAP.App.Kelvado3.Instance_http]\nenable=yes\n[QORV.QAP.App.Kelvado3.Instance_https]\nenable=yes\n"
         "[QORV.QAP.Vigorna_https]\nenable=yes\n[ssh]\nenable=no\n"},
        {"a key written twice goes with every line", "ckv_httpport=\"8000\"\nhostname=\"nas\"\nckv_httpport=\"8001\"\n",
         "hostname=\"nas\"\n", KelvadoHttp("8000") + KelvadoHttps("7001") + VigornaHttp("9900") + VigornaHttps("9901"),
         "[QORV.QAP.App.Kelvado3.Instance_http]\nenable=yes\n[QORV.QAP.App.Kelvado3.Instance_https]\nenable=yes\n"
         "[QORV.QAP.Vigorna_http]\nenable=yes\n[QORV.QAP.Vigorna_https]\nenable=yes\n[ssh]\nenable=no\n"},
    };
    for (const auto& c : cases) {
        bench::FakeAppliance a;
        Put(a, kInfo, c.info, 0644, 0, 0);
        Put(a, kRules, kOldRules, 0600, 0, 0);
        const auto o = a.Call(UpdateExtraPortServiceConf);
        EXPECT_EQ(o.value, 0) << c.what << "\n" << o.LogText();
        // The /tmp records file and the installed copy must hold the same bytes.
        EXPECT_EQ(a.ReadFile(kRecords), c.records) << c.what;
        ExpectFile(a, kInstalled, c.records, 0644, 0, 0, c.what);
        // Only the keys the step reads leave the info file; hostname stays.
        ExpectFile(a, kInfo, c.infoAfter, 0644, 0, 0, c.what);
        ExpectFile(a, kRules, c.rules, 0600, 0, 0, c.what);
        EXPECT_FALSE(o.Logged("Fail to replace")) << c.what << "\n" << o.LogText();
        EXPECT_FALSE(o.Logged("fail!")) << c.what << "\n" << o.LogText();
    }
}

// Run again after a run that did not reach the boot's end: the keys are gone,
// and the records installed from them stay.
TEST(PhpSteps, UpdateExtraPortServiceConfRunTwiceKeepsTheInstalledRecords) {
    BENCH_REQUIRE();
    bench::FakeAppliance a;
    // After the first run the keys are gone. The second run must not install the four default-port
    // records that the test above shows for an info file without keys; the installed file must
    // stay KelvadoHttp("8000").
    Put(a, kInfo, "customizedkelvado=\"yes\"\nckv_httpport=\"8000\"\nckv_httpsenable=\"no\"\ncvg_enable=\"no\"\n"
                  "cvg_httpsenable=\"no\"\n", 0644, 0, 0);
    Put(a, kRules, kOldRules, 0600, 0, 0);
    ASSERT_EQ(a.Call(UpdateExtraPortServiceConf).value, 0);
    ExpectFile(a, kInstalled, KelvadoHttp("8000"), 0644, 0, 0, "first run");
    const auto o = a.Call(UpdateExtraPortServiceConf);
    EXPECT_EQ(o.value, 0) << o.LogText();
    ExpectFile(a, kInstalled, KelvadoHttp("8000"), 0644, 0, 0, "second run");
}

TEST(PhpSteps, UpdateExtraPortServiceConfFailures) {
    BENCH_REQUIRE();
    {
        // No firewall rules at all: the renames fail, the records are still made.
        bench::FakeAppliance a;
        // The unquoted cvg_enable=no counts as disabled. Without a rules file, the three remaining
        // renames each log a failure, while removing vigorna_extra logs none.
        a.WriteFile(kInfo, "cvg_enable=no\n");
        const auto o = a.Call(UpdateExtraPortServiceConf);
        EXPECT_EQ(o.value, 0) << o.LogText();
        for (const char* m : {"Fail to replace kelvado_extra", "Fail to replace kelvado_https_extra",
                              "Fail to replace vigorna_https_extra"}) {
            EXPECT_TRUE(o.Logged(m)) << m << "\n" << o.LogText();
        }
        EXPECT_FALSE(o.Logged("Remove service record in firewall rule fail!")) << o.LogText();
        // The records use default ports, with the disabled one left out, and the info file empties
        // once its only key is gone.
        EXPECT_EQ(a.ReadFile(kInstalled), KelvadoHttp("7000") + KelvadoHttps("7001") + VigornaHttps("9901"));
        EXPECT_EQ(a.ReadFile(kInfo), "");
    }
    {
        // The records file cannot be made: nothing else is touched.
        bench::FakeAppliance a;
        a.WriteFile(kInfo, "cvg_enable=no\n");
        // Writing a file under kRecords makes that path a directory, so opening it fails. The step
        // stops before it touches the info file or installs anything.
        a.WriteFile(std::string(kRecords) + "/x", "");
        const auto o = a.Call(UpdateExtraPortServiceConf);
        EXPECT_EQ(o.value, -1);
        EXPECT_TRUE(o.Logged("Failed to open /tmp/qorv_apachesys.sc (Is a directory)")) << o.LogText();
        EXPECT_EQ(a.ReadFile(kInfo), "cvg_enable=no\n");
        EXPECT_FALSE(a.Exists(kInstalled));
    }
    {
        // A link left in /tmp is replaced, never written through.
        bench::FakeAppliance a;
        a.WriteFile("/etc/victim", "keep");
        a.WriteFile(kInfo, "");
        // kRecords is a symlink to /etc/victim. The target must still read "keep", and kRecords
        // must begin with the first section; 38 is the length of
        // "[QORV.QAP.App.Kelvado3.Instance_http]\n".
        ASSERT_EQ(symlink("/etc/victim", a.Path(kRecords).c_str()), 0);
        const auto o = a.Call(UpdateExtraPortServiceConf);
        EXPECT_EQ(o.value, 0) << o.LogText();
        EXPECT_EQ(a.ReadFile("/etc/victim"), "keep");
        EXPECT_EQ(a.ReadFile(kRecords).substr(0, 38), "[QORV.QAP.App.Kelvado3.Instance_http]\n");
    }
    {
        // The records cannot be installed: reported, not hidden, and the keys
        // and the surveillance rules stay for the next run, which ends where
        // one run that could install ends.
        const std::string info = "customizedkelvado=\"yes\"\nckv_httpport=\"8000\"\ncvg_enable=\"no\"\n"
                                 "VigornaPort=\"9999\"\ncvg_httpsenable=\"yes\"\nsecure_VigornaPort=\"9443\"\n";
        // After the failed install, the kelvado sections are already renamed and the vigorna
        // sections keep their old names.
        const std::string rules = "[QORV.QAP.App.Kelvado3.Instance_http]\nenable=yes\n"
                                  "[QORV.QAP.App.Kelvado3.Instance_https]\nenable=yes\n"
                                  "[vigorna_extra]\nenable=yes\n[vigorna_https_extra]\nenable=yes\n[ssh]\nenable=no\n";
        bench::FakeAppliance a;
        Put(a, kInfo, info, 0644, 0, 0);
        Put(a, kRules, kOldRules, 0600, 0, 0);
        // A plain file at service.d makes the install fail, and the step returns -1.
        a.WriteFile("/usr/qorv/etc/service.d", "not a folder");
        const auto o = a.Call(UpdateExtraPortServiceConf);
        EXPECT_EQ(o.value, -1);
        EXPECT_TRUE(o.Logged("install configue file fail! (qorv_apachesys.sc)")) << o.LogText();
        ExpectFile(a, kInfo, info, 0644, 0, 0, "failed install");
        ExpectFile(a, kRules, rules, 0600, 0, 0, "failed install");

        // The rerun reads the keys that are still present. cvg_enable "no" drops the HTTP record,
        // secure_VigornaPort 9443 is used because cvg_httpsenable is "yes", and the HTTPS record
        // of the first app takes 7001 because ckv_httpsport is absent.
        a.Remove("/usr/qorv/etc/service.d");
        const auto rerun = a.Call(UpdateExtraPortServiceConf);
        EXPECT_EQ(rerun.value, 0) << rerun.LogText();
        ExpectFile(a, kInstalled, KelvadoHttp("8000") + KelvadoHttps("7001") + VigornaHttps("9443"), 0644, 0, 0,
                   "rerun");
        ExpectFile(a, kInfo, "", 0644, 0, 0, "rerun");
        ExpectFile(a, kRules,
                   "[QORV.QAP.App.Kelvado3.Instance_http]\nenable=yes\n[QORV.QAP.App.Kelvado3.Instance_https]\n"
                   "enable=yes\n[QORV.QAP.Vigorna_https]\nenable=yes\n[ssh]\nenable=no\n",
                   0600, 0, 0, "rerun");
    }
}

}  // namespace
