// Shared by the PHP step tests: files laid out in the fake appliance with an
// owner and mode, and checks of their bytes, owner and mode afterwards.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include "tests/bench/bench.h"
#include "tests/updater/upgrade/upgrade_fixture.h"

namespace php_test {

inline constexpr const char* kUserSetting = "/usr/qorv/etc/php/user-setting.ini";
inline constexpr const char* kExtensionIni = "/usr/qorv/etc/php/extension.ini";
inline constexpr const char* kPhpIni = "/usr/qorv/etc/php.ini";
inline constexpr const char* kInfo = "/etc/qorvinfo.conf";

// A file of the appliance with an owner other than root, so a rewrite that
// forgot the owner shows.
inline void Put(const bench::FakeAppliance& a, const std::string& path, const std::string& content,
                mode_t mode = 0640, uid_t uid = 1000, gid_t gid = 100) {
    a.WriteFile(path, content, mode);
    if (chown(a.Path(path).c_str(), uid, gid) != 0) ADD_FAILURE() << "chown " << path;
}

// The file's bytes and, when it is expected to have kept them, owner and mode.
// `ignoredKeys`: lines of a key/value file that other families' steps write.
inline void ExpectFile(const bench::FakeAppliance& a, const std::string& path, const std::string& content,
                       mode_t mode = 0640, uid_t uid = 1000, gid_t gid = 100, const std::string& what = "",
                       const std::set<std::string>& ignoredKeys = {}) {
    ASSERT_TRUE(a.Exists(path)) << what << ": " << path << " is missing";
    EXPECT_EQ(upgrade_test::WithoutKeys(a.ReadFile(path), ignoredKeys), content) << what << ": " << path;
    struct stat st {};
    ASSERT_EQ(stat(a.Path(path).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode) << what << ": mode of " << path;
    EXPECT_EQ(st.st_uid, uid) << what << ": owner of " << path;
    EXPECT_EQ(st.st_gid, gid) << what << ": group of " << path;
}

// No temporary file of a rewrite is left beside `path`.
inline void ExpectNoTempFiles(const bench::FakeAppliance& a, const std::string& dir) {
    const int leftovers = bench::HostShell("ls -a '" + a.Path(dir) + "' | grep -q '\\.[A-Za-z0-9]\\{6\\}$'");
    EXPECT_NE(leftovers, 0) << "temporary files left in " << dir;
}

}  // namespace php_test
