// The users, groups, privileges and event log services, where the upgrade
// steps' tests do not already show their contract.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "core/errors.h"
#include "core/handles.h"
#include "core/szlist.h"
#include "sdk/appliance/event_log.h"
#include "sdk/appliance/groups.h"
#include "sdk/appliance/privileges.h"
#include "sdk/appliance/users.h"
#include "tests/bench/bench.h"

namespace {

// The second "old" line is dropped, and the first is rewritten with uid 1028, one past 1027, the
// largest uid in the file.
TEST(UserSet, OneLineWithAFreshUidDuplicatesDropped) {
    BENCH_REQUIRE();
    bench::FakeAppliance a;
    a.WriteFile("/etc/passwd",
                "old:x:1022:100:Old:/home/old:/bin/sh\nalice:x:1026:100::/h:/bin/sh\nbob:x:1027:100::/h:/bin/sh\n"
                "old:x:1022:100:Dup:/x:/bin/sh\n");
    // The negative returns tell which step failed; on success the lambda returns the new uid.
    const auto o = a.Call([] {
        QORVUSER u;
        if (UserGet("old", &u) != 0) return -2;
        if (UserSet(&u) != 0) return -1;
        uid_t uid = 0;
        return UserGetUGid("old", &uid, nullptr) == 0 ? static_cast<int>(uid) : -3;
    });
    EXPECT_EQ(o.value, 1028) << o.LogText();
    EXPECT_EQ(a.ReadFile("/etc/passwd"),
              "old:x:1028:100:Old:/home/old:/bin/sh\nalice:x:1026:100::/h:/bin/sh\nbob:x:1027:100::/h:/bin/sh\n");
}

// A newline in gecos would add a whole passwd line. UserSet must fail with ERR_BAD_PARAMETERS and
// leave the file byte for byte unchanged.
TEST(UserSet, RefusesFieldsThatWouldBreakTheLine) {
    BENCH_REQUIRE();
    bench::FakeAppliance a;
    a.WriteFile("/etc/passwd", "alice:x:1026:100::/h:/bin/sh\n");
    const auto o = a.Call([] {
        QORVUSER u;
        u.name = "alice";
        u.gecos = "A\nroot:x:0:0::/:/bin/sh";
        return UserSet(&u) == -1 && QLIBCErrGet() == ERR_BAD_PARAMETERS ? 0 : 1;
    });
    EXPECT_EQ(o.value, 0);
    EXPECT_EQ(a.ReadFile("/etc/passwd"), "alice:x:1026:100::/h:/bin/sh\n");
}

TEST(QORVLocalUserInfoEnum, ParsedEntriesInOrderWhateverTheirLength) {
    BENCH_REQUIRE();
    bench::FakeAppliance a;
    const std::string gecos(20000, 'g');
    // The file holds a short malformed line, a 20000-byte gecos, a '#' line and a final line with
    // no newline. Only root, long and last must come back, in file order, with a count of 3.
    a.WriteFile("/etc/passwd", "root:x:0:0::/:/bin/sh\nbad:x:1022:\nlong:x:1030:100:" + gecos +
                                   ":/h:/bin/sh\n#c:x:1:1::/:/bin/sh\nlast:x:1031:100::/h:/bin/sh");
    const auto o = a.Call([] {
        QORVLocalUserInfoList users;
        const int n = QORVLocalUserInfoEnum(&users);
        std::string seen;
        for (const QORVLocalUserInfo* u = users.get(); u != nullptr; u = u->pNext.get()) {
            seen += u->name + "=" + std::to_string(u->uid) + ";";
        }
        return n == 3 && seen == "root=0;long=1030;last=1031;" ? 0 : 1;
    });
    EXPECT_EQ(o.value, 0) << o.LogText();
}

TEST(GroupSet, RenameOntoATakenNameOrAMissingGroupChangesNothing) {
    BENCH_REQUIRE();
    bench::FakeAppliance a;
    const std::string group = "staff:x:200:alice\nusers:x:100:\n";
    a.WriteFile("/etc/group", group);
    const auto o = a.Call([] {
        QORVGROUP g;
        if (QORVGroupGet("staff", &g) != 0) return 1;
        g.name = "users";
        // Renaming onto a taken name fails with ERR_BAD_PARAMETERS, and a missing group with
        // ERR_NOT_FOUND. Writing the unchanged record succeeds, and afterwards the file must be
        // identical.
        if (GroupSet("staff", &g) != -1 || QLIBCErrGet() != ERR_BAD_PARAMETERS) return 2;
        g.name = "ghost";
        if (GroupSet("ghost", &g) != -1 || QLIBCErrGet() != ERR_NOT_FOUND) return 3;
        g.name = "staff";
        return GroupSet("staff", &g);  // unchanged record: written, not renamed
    });
    EXPECT_EQ(o.value, 0) << o.LogText();
    EXPECT_EQ(a.ReadFile("/etc/group"), group);
}

TEST(QLIBUserPrivilegeSetOne, ReplacesTheFirstLineOfTheUserAndDropsTheOthers) {
    BENCH_REQUIRE();
    bench::FakeAppliance a;
    // User names match regardless of case and are written upper case. Bob's first line, "bob",
    // becomes "BOB:QORV.WebDAV", the later BOB line is dropped, the '#' line stays, and carol is
    // appended.
    a.WriteFile("/etc/qorvappprivilege.conf", "#BOB:x\nbob:QORV.FTP\nALICE:QORV.FTP\nBOB:QORV.Rsync", 0640);
    const auto o = a.Call([] {
        QLIBCSzListPtr list(QLIBCSzListAlloc(512));
        // Push takes SzList** and may move the list, so the pointer leaves the owner and is put
        // back afterwards.
        SzList* raw = list.release();
        QLIBCSzListPush(&raw, "QORV.WebDAV");
        list.reset(raw);
        if (QLIBUserPrivilegeSetOne("Bob", list.get()) != 0) return 1;
        if (QLIBUserPrivilegeSetOne("carol", list.get()) != 0) return 2;
        raw = list.release();
        QLIBCSzListPush(&raw, "QORV.A,QORV.B");
        list.reset(raw);
        // A privilege containing a comma is refused with ERR_BAD_PARAMETERS.
        if (QLIBUserPrivilegeSetOne("dave", list.get()) != -1 || QLIBCErrGet() != ERR_BAD_PARAMETERS) return 3;
        QLIBCSzListPtr got(UserPrivilegeGet("BOB"));
        if (!got || got->count != 1 || std::string(QLIBCSzListGet(got.get(), 0)) != "QORV.WebDAV") return 4;
        return UserPrivilegeGet("nobody") == nullptr && QLIBCErrGet() == ERR_NOT_FOUND ? 0 : 5;
    });
    EXPECT_EQ(o.value, 0) << o.LogText();
    EXPECT_EQ(a.ReadFile("/etc/qorvappprivilege.conf"), "#BOB:x\nBOB:QORV.WebDAV\nALICE:QORV.FTP\nCAROL:QORV.WebDAV\n");
    // The rewrite must keep the file's 0640 mode.
    struct stat st {};
    ASSERT_EQ(stat(a.Path("/etc/qorvappprivilege.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(SystemLogEventAdd, OneRecordPerEventArgumentsCannotBreakIt) {
    BENCH_REQUIRE();
    bench::FakeAppliance a;
    const auto o = a.Call([] {
        // The tab and the newline inside arguments must come out as spaces, and the null and empty
        // arguments as empty fields, so each event stays a single line.
        return SystemLogEventAdd(2, 1, 0x11800602, "a\tb", "c\nd", nullptr, "") == 0 &&
                       SystemLogEventAdd(1, 3, 0x1, "x", "y", "z", "w") == 0
                   ? 0
                   : 1;
    });
    EXPECT_EQ(o.value, 0);
    const std::string log = a.ReadFile("/var/log/qorvevent.log");
    const size_t nl = log.find('\n');
    ASSERT_NE(nl, std::string::npos);
    // The first 19 characters of each record are not compared. The rest is a tab, the code as 0x
    // and eight hex digits, the two numbers in call order, then four tab-separated fields.
    EXPECT_EQ(log.substr(19, nl + 1 - 19), "\t0x11800602\t2\t1\ta b\tc d\t\t\n") << log;
    EXPECT_EQ(log.substr(nl + 1 + 19), "\t0x00000001\t1\t3\tx\ty\tz\tw\n") << log;
}

}  // namespace
