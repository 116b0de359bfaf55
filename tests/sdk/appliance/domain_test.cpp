// Domain membership services on the appliance's file-sharing configuration
// and settings, beyond what the migration check shows.
#include "sdk/appliance/domain.h"

#include <gtest/gtest.h>

#include <string>

#include "core/errors.h"
#include "tests/bench/bench.h"

namespace {

// Tests the domain-membership services against smb.conf and the settings file in a fake appliance.
// QORVWinJoin1 writes workgroup mode into the [global] section, and WINIQuery1 reads back whether
// that section's security mode is a domain one. DomainJoinedSet records membership as domainjoined
// in the settings. Each test seeds the file, runs the service in a.Call and compares the file text
// exactly.
constexpr const char* kSmb = "/usr/qorv/etc/smb.conf";
constexpr const char* kInfo = "/etc/qorvinfo.conf";

TEST(QORVWinJoin1, RefusesWhatItCannotWriteAndLeavesTheFile) {
    BENCH_REQUIRE();
    bench::FakeAppliance a;
    const std::string before = "[global]\nsecurity = ads\nworkgroup = CORP\n";
    a.WriteFile(kSmb, before);
    struct Case {
        const char* what;
        QORVWINJOIN join;
    };
    // Only workgroup mode with a non-empty, single-line name is written, and the domain mode is
    // refused too. A line break would let the name add a setting line of its own. Every refusal
    // leaves the file byte for byte as it was.
    const Case cases[] = {
        {"a domain", {QORV_WIN_MODE_DOMAIN, 0, "CORP", "admin", "secret"}},
        {"no name", {QORV_WIN_MODE_WORKGROUP, 0, nullptr, "", ""}},
        {"empty name", {QORV_WIN_MODE_WORKGROUP, 0, "", "", ""}},
        {"a name with a line break", {QORV_WIN_MODE_WORKGROUP, 0, "W\nsecurity = ads", "", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QORVWINJOIN join = c.join;
        const auto o = a.Call([join] { return QORVWinJoin1(&join) == -1 && QLIBCErrGet() == ERR_BAD_PARAMETERS; });
        EXPECT_EQ(o.value, 1);
        EXPECT_EQ(a.ReadFile(kSmb), before);
    }
    EXPECT_EQ(a.Call([] { return QORVWinJoin1(nullptr); }).value, -1);
}

TEST(QORVWinJoin1, AddsAMissingGlobalSectionAndKeepsTheDomainKeysWithoutLeave) {
    BENCH_REQUIRE();
    bench::FakeAppliance a;
    a.WriteFile(kSmb, "[homes]\npath = /volume1/homes\n");
    const auto added = a.Call([] {
        const QORVWINJOIN join = {QORV_WIN_MODE_WORKGROUP, 0, "HOME", "", ""};
        return QORVWinJoin1(&join);
    });
    EXPECT_EQ(added.value, 0);
    // With no [global] section, one is appended after the others, holding security = user and the
    // workgroup.
    EXPECT_EQ(a.ReadFile(kSmb), "[homes]\npath = /volume1/homes\n[global]\nsecurity = user\nworkgroup = HOME\n");

    a.WriteFile(kSmb, "[global]\nrealm = CORP.EXAMPLE\nsecurity = ads\n");
    const auto kept = a.Call([] {
        const QORVWINJOIN join = {QORV_WIN_MODE_WORKGROUP, 0, "HOME", "", ""};
        int domain = -1;
        if (QORVWinJoin1(&join) != 0 || WINIQuery1(&domain) != 0) return -1;
        return domain;
    });
    EXPECT_EQ(kept.value, 0);
    // Keys other than security and workgroup, such as realm, are kept. security changes in place,
    // workgroup is added at the end of the section, and WINIQuery1 then answers 0.
    EXPECT_EQ(a.ReadFile(kSmb), "[global]\nrealm = CORP.EXAMPLE\nsecurity = user\nworkgroup = HOME\n");

    a.Remove(kSmb);
    EXPECT_EQ(a.Call([] {
                   const QORVWINJOIN join = {QORV_WIN_MODE_WORKGROUP, 0, "HOME", "", ""};
                   return QORVWinJoin1(&join);
               }).value,
              -1);
    // With no smb.conf the join fails and does not create one.
    EXPECT_FALSE(a.Exists(kSmb));
}

TEST(WINIQuery1, ReadsTheSecurityModeOfTheGlobalSection) {
    BENCH_REQUIRE();
    bench::FakeAppliance a;
    struct Case {
        std::string smb;
        int result;  // -1 failure, else the answer
    };
    // The answer is 1 for ads or domain in any case, quoted or not, and 0 for any other value, a
    // commented line or no security key. It is -1 for an empty file, a key before any section, and
    // an empty [global] after another section. The last case is 29 bytes with a NUL after ads, and
    // the text past the NUL does not change the answer.
    const Case cases[] = {
        {"[global]\nsecurity = ads\n", 1},
        {"[global]\nsecurity = Domain\n", 1},
        {"[global]\nsecurity = \"ads\"\n", 1},
        {"[global]\nsecurity = user\n", 0},
        {"[global]\nsecurity = adsx\n", 0},
        {"[global]\nworkgroup = W\n", 0},
        {"[homes]\nsecurity = ads\n[global]\n", -1},
        {"security = ads\n", -1},
        {"", -1},
        {"[global]\n#security = ads\n", 0},
        {std::string("[global]\nsecurity = ads\0junk\n", 29), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.smb);
        a.WriteFile(kSmb, c.smb);
        const auto o = a.Call([] {
            int domain = 7;
            // domain starts at 7, so a failure that still writes it shows up as -9 rather than -1.
            return WINIQuery1(&domain) < 0 ? (domain == 7 ? -1 : -9) : domain;
        });
        EXPECT_EQ(o.value, c.result);
    }
    EXPECT_EQ(a.Call([] { return WINIQuery1(nullptr); }).value, -1);
}

TEST(DomainJoinedSet, StoresTheMembershipInTheSettings) {
    BENCH_REQUIRE();
    bench::FakeAppliance a;
    a.WriteFile(kInfo, "domainjoined=\"no\"\nx=1\n");
    EXPECT_EQ(a.Call([] { return DomainJoinedSet(QORV_WIN_MODE_DOMAIN); }).value, 0);
    // Only the domainjoined value changes; x=1 is kept as it was.
    EXPECT_EQ(a.ReadFile(kInfo), "domainjoined=\"yes\"\nx=1\n");
    EXPECT_EQ(a.Call([] { return DomainJoinedSet(QORV_WIN_MODE_WORKGROUP); }).value, 0);
    EXPECT_EQ(a.ReadFile(kInfo), "domainjoined=\"no\"\nx=1\n");
    a.Remove(kInfo);
    a.MakeDir(kInfo);
    // With a directory in place of the settings file, the write fails with -1.
    EXPECT_EQ(a.Call([] { return DomainJoinedSet(QORV_WIN_MODE_WORKGROUP); }).value, -1);
}

}  // namespace
