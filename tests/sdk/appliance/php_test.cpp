// The PHP settings services where the steps do not already show them: the
// removal of an open_basedir entry and the argument checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/errors.h"
#include "sdk/appliance/php.h"
#include "tests/bench/bench.h"

namespace {

// Each case writes this settings file into a fresh fake appliance, runs PHPOpenBaseDirSet on it
// and compares the whole file with the expected text.
constexpr const char* kUserSetting = "/usr/qorv/etc/php/user-setting.ini";

// The cases expect these results. An added entry goes first, so "/a:/b ; old" becomes "/p:/a:/b"
// and the trailing comment is dropped. A file without the key gets "open_basedir= /p" appended. An
// entry already listed leaves the line untouched. Removal matches whole entries only, so "/p/sub"
// stays, and it drops every copy of "/p".
TEST(PHPOpenBaseDirSet, AddsAndRemovesOneEntry) {
    BENCH_REQUIRE();
    struct Case {
        const char* what;
        int add;
        std::string before, after;
    };
    const std::vector<Case> cases = {
        {"add to a list", 1, "x=1\nopen_basedir = /a:/b ; old\n", "x=1\nopen_basedir = /p:/a:/b\n"},
        {"add to an empty value", 1, "open_basedir =\n", "open_basedir = /p\n"},
        {"add without the key", 1, "x=1\n", "x=1\nopen_basedir= /p\n"},
        {"add when listed", 1, "open_basedir = /a:/p;x\n", "open_basedir = /a:/p;x\n"},
        {"remove from the middle", 0, "open_basedir = /a:/p:/b\n", "open_basedir = /a:/b\n"},
        {"remove every copy", 0, "open_basedir = /p:/a:/p\n", "open_basedir = /a\n"},
        {"remove the only entry", 0, "open_basedir = /p\n", "open_basedir = \n"},
        {"remove what is not there", 0, "open_basedir = /a:/p/sub\n", "open_basedir = /a:/p/sub\n"},
    };
    for (const auto& c : cases) {
        bench::FakeAppliance a;
        a.WriteFile(kUserSetting, c.before);
        const int add = c.add;
        // The flag is copied into the lambda by value because the lambda runs in the appliance
        // through Call.
        const auto o = a.Call([add] { return PHPOpenBaseDirSet("/p", add); });
        // On a failure, the case name and the log of the call are printed so the failing case can
        // be found.
        EXPECT_EQ(o.value, 0) << c.what << "\n" << o.LogText();
        EXPECT_EQ(a.ReadFile(kUserSetting), c.after) << c.what;
    }
}

TEST(PHPOpenBaseDirSet, Failures) {
    BENCH_REQUIRE();
    bench::FakeAppliance a;
    // A return of -1 is turned into the error code from QLIBCErrGet and success into 0, so each
    // check below reads as a single code.
    const auto err = [&a](const char* path) {
        return a.Call([path] { return PHPOpenBaseDirSet(path, 1) == -1 ? QLIBCErrGet() : 0; }).value;
    };
    EXPECT_EQ(err(nullptr), ERR_BAD_PARAMETERS);
    EXPECT_EQ(err(""), ERR_BAD_PARAMETERS);
    // There is no settings file yet. The call fails with ERR_OPEN, and the next check shows that
    // it creates no file.
    EXPECT_EQ(err("/p"), ERR_OPEN) << "no settings file";
    EXPECT_FALSE(a.Exists(kUserSetting));
    // A directory in place of the settings file must also fail with ERR_OPEN.
    a.MakeDir(kUserSetting);
    EXPECT_EQ(err("/p"), ERR_OPEN) << "a folder";
}

TEST(PHPExtensionSet, ArgumentsAndAnUnlistedExtension) {
    BENCH_REQUIRE();
    bench::FakeAppliance a;
    a.WriteFile("/usr/qorv/etc/php/extension.ini", "extension = curl.so\n");
    // A null or empty extension name is rejected as bad parameters whether the flag is 1 or 0.
    const auto bad = a.Call([] { return PHPExtensionSet(nullptr, 1) == -1 ? QLIBCErrGet() : 0; });
    EXPECT_EQ(bad.value, ERR_BAD_PARAMETERS);
    EXPECT_EQ(a.Call([] { return PHPExtensionSet("", 0) == -1 ? QLIBCErrGet() : 0; }).value, ERR_BAD_PARAMETERS);
    // Enabling an extension that no line names returns 0 and adds nothing, so the file keeps its
    // bytes.
    EXPECT_EQ(a.Call([] { return PHPExtensionSet("gd.so", 1); }).value, 0);
    EXPECT_EQ(a.ReadFile("/usr/qorv/etc/php/extension.ini"), "extension = curl.so\n");

    // Long and binary lines that do not name the extension pass byte for byte.
    const std::string other = "; " + std::string(100000, 'x') + "\n" + std::string("\0\xff gd.so\n", 9);
    // The last line is a commented entry with 5000 spaces before "gd.so" and no final newline.
    // Enabling uncomments it as "extension = gd.so\n". The 9-byte length keeps the NUL and 0xff
    // bytes of the line before it.
    a.WriteFile("/usr/qorv/etc/php/extension.ini", other + ";extension = " + std::string(5000, ' ') + "gd.so");
    EXPECT_EQ(a.Call([] { return PHPExtensionSet("gd.so", 1); }).value, 0);
    EXPECT_EQ(a.ReadFile("/usr/qorv/etc/php/extension.ini"), other + "extension = gd.so\n");
}

}  // namespace
