// Firewall service records: installing a records file and removing a
// service's rules, in the fake appliance.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/errors.h"
#include "sdk/appliance/firewall.h"
#include "tests/bench/bench.h"

namespace {

// Tests the firewall service helpers in a fake appliance. ServiceConfInstall checks that a file is
// a sectioned key=value records file before copying it into the service.d folder.
// FirewallServiceRemove strips one named section from the rule files under /etc/firewall. The
// checks cover the returned count or error, the exact text, file modes and, for files left alone,
// the inode.
constexpr const char* kDir = "/usr/qorv/etc/service.d";

TEST(ServiceConfInstall, CopiesAValidRecordsFile) {
    BENCH_REQUIRE();
    struct Case {
        const char* what;
        std::string content;
        int result;
    };
    // Accepted: sections, key=value lines with spaces around them, blank lines, comments starting
    // with # or ;, and an empty file. Refused with -1: a key before any section, a line with no =
    // and an empty key.
    const std::vector<Case> cases = {
        {"records", "# services\n[a]\ntitle=\"A\"\ndst.ports=\"1/tcp\"\n\n[b]\n x = 1 \n; note\n", 1},
        {"empty file", "", 1},
        {"entry before any section", "title=x\n[a]\n", -1},
        {"line without =", "[a]\ntitle\n", -1},
        {"empty key", "[a]\n = 1\n", -1},
    };
    for (const auto& c : cases) {
        bench::FakeAppliance a;
        a.WriteFile("/tmp/x.sc", c.content, 0600);
        const auto o = a.Call([] { return ServiceConfInstall("/tmp/x.sc", 1); });
        EXPECT_EQ(o.value, c.result) << c.what << "\n" << o.LogText();
        if (c.result == 1) {
            EXPECT_EQ(a.ReadFile(std::string(kDir) + "/x.sc"), c.content) << c.what;
            struct stat st {};
            ASSERT_EQ(stat(a.Path(std::string(kDir) + "/x.sc").c_str(), &st), 0);
            // A new copy gets mode 0644 even though the source is 0600, and the folder is made
            // 0755.
            EXPECT_EQ(st.st_mode & 07777, 0644u) << c.what;
            ASSERT_EQ(stat(a.Path(kDir).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0755u) << c.what;
        } else {
            // The log names the file and a line number, and the refused file is never copied.
            EXPECT_TRUE(o.Logged("/tmp/x.sc is not a service records file (line ")) << c.what << "\n" << o.LogText();
            EXPECT_FALSE(a.Exists(std::string(kDir) + "/x.sc")) << c.what;
        }
    }
}

TEST(ServiceConfInstall, OverwriteFlagAndFailures) {
    BENCH_REQUIRE();
    bench::FakeAppliance a;
    a.WriteFile(std::string(kDir) + "/x.sc", "[old]\n", 0640);
    a.WriteFile("/tmp/x.sc", "[new]\n");
    // With the flag 0, an existing copy is left alone and 0 is returned; with 1, it is replaced
    // and 1 is returned.
    EXPECT_EQ(a.Call([] { return ServiceConfInstall("/tmp/x.sc", 0); }).value, 0);
    EXPECT_EQ(a.ReadFile(std::string(kDir) + "/x.sc"), "[old]\n");
    EXPECT_EQ(a.Call([] { return ServiceConfInstall("/tmp/x.sc", 1); }).value, 1);
    EXPECT_EQ(a.ReadFile(std::string(kDir) + "/x.sc"), "[new]\n");
    struct stat st {};
    ASSERT_EQ(stat(a.Path(std::string(kDir) + "/x.sc").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << "a replaced copy keeps its mode";

    const auto missing = a.Call([] { return ServiceConfInstall("/tmp/none.sc", 1) == -1 ? QLIBCErrGet() : 0; });
    EXPECT_EQ(missing.value, ERR_OPEN);
    // A path ending in / gives ERR_BAD_PARAMETERS rather than ERR_OPEN.
    const auto bad = a.Call([] { return ServiceConfInstall("/tmp/", 1) == -1 ? QLIBCErrGet() : 0; });
    EXPECT_EQ(bad.value, ERR_BAD_PARAMETERS);
    const auto none = a.Call([] { return ServiceConfInstall(nullptr, 1) == -1 ? QLIBCErrGet() : 0; });
    EXPECT_EQ(none.value, ERR_BAD_PARAMETERS);
}

TEST(FirewallServiceRemove, DropsTheSectionFromEveryRuleFile) {
    BENCH_REQUIRE();
    bench::FakeAppliance a;
    a.WriteFile("/etc/firewall/eth0.conf", "[ssh]\nenable=yes\n[vigorna_extra]\nenable=yes\nport=9900\n[web]\nx=1\n",
                0600);
    a.WriteFile("/etc/firewall/sub/bond0.conf", "[vigorna_extra]\nenable=no\n");
    a.WriteFile("/etc/firewall/pppoe.conf", "[vigorna_extra_2]\nenable=no\n");
    a.WriteFile("/etc/outside.conf", "[vigorna_extra]\nenable=no\n");
    // The symlinked rule file points outside the folder, and its target must stay untouched.
    ASSERT_EQ(symlink("/etc/outside.conf", a.Path("/etc/firewall/link.conf").c_str()), 0);
    struct stat before {};
    stat(a.Path("/etc/firewall/pppoe.conf").c_str(), &before);

    const auto o = a.Call([] { return FirewallServiceRemove("vigorna_extra"); });
    // The result is 2 here, where eth0.conf and sub/bond0.conf each lose the section. The section
    // is matched by its full name, so [vigorna_extra_2] stays, and the linked file's target keeps
    // its section.
    EXPECT_EQ(o.value, 2) << o.LogText();
    EXPECT_EQ(a.ReadFile("/etc/firewall/eth0.conf"), "[ssh]\nenable=yes\n[web]\nx=1\n");
    // A file that held only that section is left empty, not deleted.
    EXPECT_EQ(a.ReadFile("/etc/firewall/sub/bond0.conf"), "");
    EXPECT_EQ(a.ReadFile("/etc/firewall/pppoe.conf"), "[vigorna_extra_2]\nenable=no\n");
    EXPECT_EQ(a.ReadFile("/etc/outside.conf"), "[vigorna_extra]\nenable=no\n");
    struct stat st {};
    stat(a.Path("/etc/firewall/eth0.conf").c_str(), &st);
    // The rewrite keeps the file's 0600 mode.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    stat(a.Path("/etc/firewall/pppoe.conf").c_str(), &st);
    EXPECT_EQ(st.st_ino, before.st_ino) << "a file without the section is not rewritten";

    // A second run finds nothing and returns 0, an empty name fails, and a missing /etc/firewall
    // also gives 0.
    EXPECT_EQ(a.Call([] { return FirewallServiceRemove("vigorna_extra"); }).value, 0);
    EXPECT_EQ(a.Call([] { return FirewallServiceRemove(""); }).value, -1);
    a.Remove("/etc/firewall");
    EXPECT_EQ(a.Call([] { return FirewallServiceRemove("vigorna_extra"); }).value, 0);
}

}  // namespace
