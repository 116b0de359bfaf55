// The writers of the password, file-sharing password and PHP extension files
// replace them through the one rewrite helper, and log their own message for
// the stage at which it failed: a full or a read-only file system under the
// file, each in a fake appliance.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cstdio>
#include <string>

#include "sdk/appliance/php.h"
#include "tests/bench/bench.h"
#include "updater/upgrade/steps/steps.h"

namespace {

struct Case {
    const char* what;
    const char* dir;   // gets a small tmpfs of its own
    const char* file;  // in `dir`, with `content`
    const char* content;
    bool full;         // else read-only
    int (*write)();
    const char* message;
};

int SetPdoPgsql() { return PHPExtensionSet("pdo_pgsql.so", 1); }

TEST(RewriteFailureMessages, EachWriterNamesTheStageThatFailed) {
    BENCH_REQUIRE();
    const Case cases[] = {
        {"passwd on a full disk", "/etc", "/etc/passwd", "root:x:0:0:root:/root:/bin/sh\n", true,
         UpdatePasswdUserHomePathSet, "fflush failed. errno:28, message:No space left on device"},
        {"passwd read-only", "/etc", "/etc/passwd", "root:x:0:0:root:/root:/bin/sh\n", false,
         UpdatePasswdUserHomePathSet, "mkstemp passwd tmpfile failed. errno:30, message:Read-only file system"},
        {"smbpasswd read-only", "/usr/qorv/etc/private", "/usr/qorv/etc/private/smbpasswd",
         "admin:1024:A:B:[U ]:LCT-1:\n", false, UpdateSmbPasswdRemoveSystemUsers,
         "mkstemp tmpfile failed, Read-only file system"},
        {"extension file on a full disk", "/usr/qorv/etc/php", "/usr/qorv/etc/php/extension.ini",
         ";extension = pdo_pgsql.so\n", true, SetPdoPgsql, "write file fail! (No space left on device)"},
    };
    for (const Case& c : cases) {
        bench::FakeAppliance a;
        a.MakeDir(c.dir);
        const auto o = a.Call([&c] {
            if (mount("none", c.dir, "tmpfs", 0, "size=64k") != 0) return -100;
            FILE* f = fopen(c.file, "w");
            if (f == nullptr || fputs(c.content, f) < 0 || fclose(f) != 0) return -101;
            if (c.full) {
                const std::string filler = std::string(c.dir) + "/filler";
                f = fopen(filler.c_str(), "w");
                for (int i = 0; f != nullptr && i < 1000 && fputs(std::string(1024, 'f').c_str(), f) >= 0; ++i) {}
                if (f != nullptr) fclose(f);
            } else if (mount(nullptr, c.dir, nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
                return -102;
            }
            return c.write();
        });
        ASSERT_TRUE(o.exited) << c.what << o.err;
        EXPECT_EQ(o.value, -1) << c.what << o.LogText();
        EXPECT_TRUE(o.Logged(c.message)) << c.what << "\n" << o.LogText();
    }
}

}  // namespace
