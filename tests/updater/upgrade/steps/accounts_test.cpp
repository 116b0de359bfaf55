// The account, group and privilege upgrade steps, run in the fake appliance.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tests/bench/bench.h"
#include "updater/upgrade/steps/steps.h"

namespace {

// The messages of a run without their "file:line " prefix.
std::vector<std::string> Messages(const bench::Outcome& o) {
    // Log lines are expected as "file:line message". A line with no space is kept whole rather
    // than dropped.
    std::vector<std::string> texts;
    for (const auto& l : o.logs) {
        const size_t space = l.text.find(' ');
        texts.push_back(space == std::string::npos ? l.text : l.text.substr(space + 1));
    }
    return texts;
}

// Matches a whole message after the prefix is stripped, so a message that only contains `message`
// does not count.
bool Said(const bench::Outcome& o, const std::string& message) {
    const auto m = Messages(o);
    return std::find(m.begin(), m.end(), message) != m.end();
}

// Holds the mode masked to 07777 together with the owner and group, so one stat can check both the
// permissions and the ownership that a rewrite kept.
struct Stat {
    mode_t mode;
    uid_t uid;
    gid_t gid;
};

Stat StatOf(const bench::FakeAppliance& a, const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(a.Path(path).c_str(), &st), 0) << path;
    return {st.st_mode & 07777, st.st_uid, st.st_gid};
}

// Writes a file with its mode and an owner other than root's.
void Put(const bench::FakeAppliance& a, const std::string& path, const std::string& content, mode_t mode = 0644,
         uid_t uid = 0, gid_t gid = 42) {
    // Tests pass modes such as 0600 and 0640 and keep group 42, so after a step they can tell
    // whether a replaced file kept its mode and group or received a fixed one.
    a.WriteFile(path, content, mode);
    ASSERT_EQ(chown(a.Path(path).c_str(), uid, gid), 0);
    ASSERT_EQ(chmod(a.Path(path).c_str(), mode), 0);  // a change of owner clears the set-id bits
}

void ExpectFile(const bench::FakeAppliance& a, const std::string& path, const std::string& content) {
    // The check stops here when the file is missing, rather than comparing whatever ReadFile
    // returns for it.
    ASSERT_TRUE(a.Exists(path)) << path;
    EXPECT_EQ(a.ReadFile(path), content) << path;
}

// No temporary file of a rewrite left beside `path`.
void ExpectNoTemporaries(const bench::FakeAppliance& a, const std::string& dir) {
    // The listing is taken on the host and saved inside the appliance. Any name with a
    // mkstemp-style ".XXXXXX" or one of these bases followed by a dot means a rewrite left its
    // work file behind.
    bench::HostShell("ls -a '" + a.Path(dir) + "' > '" + a.Path("/.bench/ls") + "'");
    const std::string listing = a.ReadFile("/.bench/ls");
    EXPECT_EQ(listing.find(".XXXXXX"), std::string::npos);
    for (const char* base : {"passwd.", "group.", "smbpasswd.", "qorvuser.conf.", "qorvappprivilege.conf."}) {
        EXPECT_EQ(listing.find(base), std::string::npos) << listing;
    }
}

bench::Outcome Step(const bench::FakeAppliance& a, int (*step)()) {
    // Runs the step inside the appliance. The Outcome's value is the step's int return, and its
    // logs are what the step wrote.
    return a.Call([step] { return step(); });
}

// ---- UpdateSmmspGroup -------------------------------------------------------

TEST(UpdateSmmspGroup, AddsAdminBeforeNobodyOrAtTheEnd) {
    BENCH_REQUIRE();
    struct Case {
        const char* before;
        const char* after;
        const char* summary;
    };
    // admin goes in before nobody only when nobody is the last member. Otherwise it is appended,
    // and an existing member named exactly admin means nothing changes.
    const Case cases[] = {
        {"root:x:0:\nsmmsp:x:25:root,nobody\nusers:x:100:\n", "root:x:0:\nsmmsp:x:25:root,admin,nobody\nusers:x:100:\n",
         "UpdateSmmspGroup, err=0"},
        {"smmsp:x:25:root\n", "smmsp:x:25:root,admin\n", "UpdateSmmspGroup, err=0"},
        {"smmsp:x:25:\n", "smmsp:x:25:,admin\n", "UpdateSmmspGroup, err=0"},
        // Nobody alone, and nobody that is not the last member: no member is lost.
        {"smmsp:x:25:nobody\n", "smmsp:x:25:admin,nobody\n", "UpdateSmmspGroup, err=0"},
        {"smmsp:x:25:nobody,root\n", "smmsp:x:25:nobody,root,admin\n", "UpdateSmmspGroup, err=0"},
        // A last line without its line end.
        {"users:x:100:\nsmmsp:x:25:root", "users:x:100:\nsmmsp:x:25:root,admin\n", "UpdateSmmspGroup, err=0"},
        // Already there: nothing written; the summary has always said -1.
        {"smmsp:x:25:root,admin,nobody\n", "smmsp:x:25:root,admin,nobody\n", "UpdateSmmspGroup, err=-1"},
        {"smmsp:x:25:admin\n", "smmsp:x:25:admin\n", "UpdateSmmspGroup, err=-1"},
        // Members are whole names: one that only holds "admin" is another user.
        {"smmsp:x:25:sysadmin\n", "smmsp:x:25:sysadmin,admin\n", "UpdateSmmspGroup, err=0"},
        {"smmsp:x:25:root,admin2,nobody\n", "smmsp:x:25:root,admin2,admin,nobody\n", "UpdateSmmspGroup, err=0"},
        // A commented line is not the group.
        {"#smmsp:x:25:root\n", "#smmsp:x:25:root\n", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.before);
        bench::FakeAppliance a;
        // Written 0640 with group 42, so the checks below show that the group line was changed in
        // place without a new mode or group.
        Put(a, "/etc/group", c.before, 0640, 0, 42);
        const auto o = Step(a, UpdateSmmspGroup);
        ASSERT_TRUE(o.exited) << o.err;
        // The step returns 0 in every case, whether it added admin, found admin already there, or
        // found no uncommented smmsp line.
        EXPECT_EQ(o.value, 0);
        ExpectFile(a, "/etc/group", c.after);
        const Stat st = StatOf(a, "/etc/group");
        EXPECT_EQ(st.mode, 0640u);
        EXPECT_EQ(st.gid, 42u);
        if (c.summary != nullptr) {
            EXPECT_TRUE(Said(o, c.summary)) << o.LogText();
        } else {
            // The lookup uses the key "smmsp:" at the start of a line, so "#smmsp:" does not match
            // and only the lookup failure is logged.
            EXPECT_TRUE(Said(o, "QLIBCFileGetLine() failed! file=[/etc/group] key=[smmsp:] errno=[0x2000]"))
                << o.LogText();
        }
    }
}

// A missing file and a directory in its place give the same logged error, and the step still
// returns 0.
TEST(UpdateSmmspGroup, MissingOrUnreadableGroupFileSucceedsWithTheMessage) {
    BENCH_REQUIRE();
    {
        bench::FakeAppliance a;
        const auto o = Step(a, UpdateSmmspGroup);
        EXPECT_EQ(o.value, 0);
        EXPECT_TRUE(Said(o, "QLIBCFileGetLine() failed! file=[/etc/group] key=[smmsp:] errno=[0x0900]")) << o.LogText();
        // A failed lookup must not leave an empty /etc/group behind.
        EXPECT_FALSE(a.Exists("/etc/group"));
    }
    {
        bench::FakeAppliance a;
        a.MakeDir("/etc/group");
        const auto o = Step(a, UpdateSmmspGroup);
        EXPECT_EQ(o.value, 0);
        EXPECT_TRUE(Said(o, "QLIBCFileGetLine() failed! file=[/etc/group] key=[smmsp:] errno=[0x0900]")) << o.LogText();
    }
}

TEST(UpdateSmmspGroup, ALineTooLongForTheBufferIsLeftAlone) {
    BENCH_REQUIRE();
    bench::FakeAppliance a;
    // 1100 member bytes make a line longer than the step's line buffer. The file must stay byte
    // for byte, with a logged error distinct from the missing-file one.
    const std::string group = "smmsp:x:25:" + std::string(1100, 'm') + "\n";
    Put(a, "/etc/group", group);
    const auto o = Step(a, UpdateSmmspGroup);
    EXPECT_EQ(o.value, 0);
    ExpectFile(a, "/etc/group", group);
    EXPECT_TRUE(Said(o, "QLIBCFileGetLine() failed! file=[/etc/group] key=[smmsp:] errno=[0x0100]")) << o.LogText();
}

// ---- UpdatePasswdUserHomePathSet -------------------------------------------

TEST(UpdatePasswdUserHomePathSet, OrdinaryHomesMoveDirectoryAccountsGo) {
    BENCH_REQUIRE();
    bench::FakeAppliance a;
    // A 5000-byte comment field shows this step has no short line limit, unlike the smmsp step.
    const std::string longGecos(5000, 'g');
    // The cases: root is kept. admin's /root home is moved. guest's /nonexist stays. Names holding
    // a backslash or an at sign are dropped as directory accounts. svc, at uid 1023, keeps
    // /var/svc. svc's line has no line end.
    Put(a, "/etc/passwd",
        "root:x:0:0:root:/root:/bin/sh\n"
        "admin:x:1024:100:Admin:/root:/bin/sh\n"
        "guest:x:1025:100:Guest:/nonexist:/sbin/nologin\n"
        "alice:x:1026:100:" + longGecos + ":/home/alice:/bin/sh\n"
        "DOM\\bob:x:1030:100::/home/bob:/bin/sh\n"
        "carol@corp:x:1031:100::/home/carol:/bin/sh\n"
        "svc:x:1023:100::/var/svc:/bin/false",
        0600, 0, 42);
    const auto o = Step(a, UpdatePasswdUserHomePathSet);
    ASSERT_TRUE(o.exited) << o.err;
    EXPECT_EQ(o.value, 0) << o.LogText();
    // Only homes of uid 1024 and above that are not /nonexist move, to /var/services/homes/<name>.
    // svc's last line gains its line end.
    ExpectFile(a, "/etc/passwd",
               "root:x:0:0:root:/root:/bin/sh\n"
               "admin:x:1024:100:Admin:/var/services/homes/admin:/bin/sh\n"
               "guest:x:1025:100:Guest:/nonexist:/sbin/nologin\n"
               "alice:x:1026:100:" + longGecos + ":/var/services/homes/alice:/bin/sh\n"
               "svc:x:1023:100::/var/svc:/bin/false\n");
    const Stat st = StatOf(a, "/etc/passwd");
    // The file went in as 0600 and comes out 0644 with group 42 kept, so the rewrite sets the mode
    // and keeps the group.
    EXPECT_EQ(st.mode, 0644u);
    EXPECT_EQ(st.gid, 42u);
    // Both the inner rewrite and the step log a summary, and both must report 0.
    EXPECT_TRUE(Said(o, "UPDTpasswdRewrite, ret: 0")) << o.LogText();
    EXPECT_TRUE(Said(o, "UpdatePasswdUserHomePathSet, err: 0")) << o.LogText();
    ExpectNoTemporaries(a, "/etc");
}

// ---- UpdateUserConfInit -----------------------------------------------------

TEST(UpdateUserConfInit, OneLinePerOrdinaryUserWithTheMailAddress) {
    BENCH_REQUIRE();
    bench::FakeAppliance a;
    // root (uid 0) and guest are left out even though guest has an address. broken has too few
    // fields and is skipped.
    Put(a, "/etc/passwd",
        "root:x:0:0::/root:/bin/sh\nguest:x:1025:100::/:/bin/false\nalice:x:1026:100::/h:/bin/sh\n"
        "bob:x:2000:100::/h:/bin/sh\nbroken:x:1030:\n");
    Put(a, "/etc/mail", "alice=alice@example.com\nguest=g@example.com\n");
    // The old file is replaced whole. Its line for old vanishes and its 0600 becomes 0644.
    Put(a, "/etc/qorvuser.conf", "old:1:old\n", 0600, 0, 42);
    const auto o = Step(a, UpdateUserConfInit);
    EXPECT_EQ(o.value, 0) << o.LogText();
    // Each listed user gets flag 11, with the address from /etc/mail or an empty one. bob's uid of
    // 2000 is still included.
    ExpectFile(a, "/etc/qorvuser.conf", "alice:11:alice@example.com\nbob:11:\n");
    const Stat st = StatOf(a, "/etc/qorvuser.conf");
    EXPECT_EQ(st.mode, 0644u);
    EXPECT_EQ(st.gid, 42u);
    EXPECT_TRUE(Said(o, "UPDTQorvUserConfInit, ret: 0")) << o.LogText();
    EXPECT_TRUE(Said(o, "UpdateUserConfInit, err: 0")) << o.LogText();
}

TEST(UpdateUserConfInit, MissingMailFileGivesEmptyAddresses) {
    BENCH_REQUIRE();
    bench::FakeAppliance a;
    Put(a, "/etc/passwd", "alice:x:1026:100::/h:/bin/sh\n");
    const auto o = Step(a, UpdateUserConfInit);
    EXPECT_EQ(o.value, 0) << o.LogText();
    ExpectFile(a, "/etc/qorvuser.conf", "alice:11:\n");
    EXPECT_EQ(StatOf(a, "/etc/qorvuser.conf").mode, 0644u);
    // The missing mail file is only logged. The users are still written, and the step returns 0.
    EXPECT_TRUE(Said(o, "QLIBCFileGetKeyValue failed. qorverr=[0x0900]")) << o.LogText();
}

// With no passwd, the user enumeration fails before anything is written. The old file keeps its
// content and mode, and no work file is left.
TEST(UpdateUserConfInit, WithoutPasswdTheOldFileStays) {
    BENCH_REQUIRE();
    bench::FakeAppliance a;
    Put(a, "/etc/qorvuser.conf", "old:1:old\n", 0600);
    const auto o = Step(a, UpdateUserConfInit);
    EXPECT_EQ(o.value, -1);
    ExpectFile(a, "/etc/qorvuser.conf", "old:1:old\n");
    EXPECT_EQ(StatOf(a, "/etc/qorvuser.conf").mode, 0600u);
    EXPECT_TRUE(Said(o, "QORVLocalUserInfoEnum failed. qorverr=[0x0900]")) << o.LogText();
    EXPECT_TRUE(Said(o, "UPDTQorvUserConfInit, ret: -1")) << o.LogText();
    EXPECT_TRUE(Said(o, " Create /etc/qorvuser failed.")) << o.LogText();
    EXPECT_TRUE(Said(o, "UpdateUserConfInit, err: -1")) << o.LogText();
    ExpectNoTemporaries(a, "/etc");
}

// ---- UpdateCreateTresmoUsers ------------------------------------------------

TEST(UpdateCreateTresmoUsers, MissingMailAccountsBecomeFirstLines) {
    BENCH_REQUIRE();
    bench::FakeAppliance a;
    // maildrop already exists, so only dovecot and postfix groups are added. postfix goes in first
    // and dovecot after it, each as the first line, which leaves dovecot on top.
    Put(a, "/etc/group", "root:x:0:\nmaildrop:x:126:\n");
    Put(a, "/etc/passwd", "root:x:0:0::/root:/bin/sh\n");
    // Shadow starts at 0600 with group 42. The shadow lines must be added without changing either.
    Put(a, "/etc/shadow", "root:*:1:0:99999:7:::\n", 0600, 0, 42);
    const auto o = Step(a, UpdateCreateTresmoUsers);
    EXPECT_EQ(o.value, 0) << o.LogText();
    ExpectFile(a, "/etc/group", "dovecot:x:143:dovecot\npostfix:x:125:postfix\nroot:x:0:\nmaildrop:x:126:\n");
    ExpectFile(a, "/etc/passwd",
               "dovecot:x:143:143:Dovecot User:/nonexist:/sbin/nologin\n"
               "postfix:x:125:125:Postfix User:/nonexist:/sbin/nologin\nroot:x:0:0::/root:/bin/sh\n");
    ExpectFile(a, "/etc/shadow", "dovecot:*:10933:0:99999:7:::\npostfix:*:10933:0:99999:7:::\nroot:*:1:0:99999:7:::\n");
    const Stat st = StatOf(a, "/etc/shadow");
    EXPECT_EQ(st.mode, 0600u);
    EXPECT_EQ(st.gid, 42u);
    EXPECT_TRUE(Said(o, "UpdateCreateTresmoUsers, err: 0")) << o.LogText();

    // A second run finds them all.
    const auto again = Step(a, UpdateCreateTresmoUsers);
    EXPECT_EQ(again.value, 0);
    ExpectFile(a, "/etc/group", "dovecot:x:143:dovecot\npostfix:x:125:postfix\nroot:x:0:\nmaildrop:x:126:\n");
}

TEST(UpdateCreateTresmoUsers, AFileThatCannotTakeTheLineStopsTheStep) {
    BENCH_REQUIRE();
    bench::FakeAppliance a;
    // All three groups exist, so only the user lines are tried. postfix comes first, and its
    // shadow line fails because /etc/shadow is a directory.
    Put(a, "/etc/group", "postfix:x:125:postfix\nmaildrop:x:126:\ndovecot:x:143:dovecot\n");
    Put(a, "/etc/passwd", "root:x:0:0::/root:/bin/sh\n");
    a.MakeDir("/etc/shadow");
    const auto o = Step(a, UpdateCreateTresmoUsers);
    EXPECT_EQ(o.value, -1);
    // The passwd line went in before the shadow line failed; dovecot was not tried.
    ExpectFile(a, "/etc/passwd", "postfix:x:125:125:Postfix User:/nonexist:/sbin/nologin\nroot:x:0:0::/root:/bin/sh\n");
    EXPECT_TRUE(Said(o, "Failed to QLIBCFileAddLine in to /etc/shadow.")) << o.LogText();
    EXPECT_TRUE(Said(o, "UpdateCreateTresmoUsers, err: -1")) << o.LogText();
}

TEST(UpdateCreateTresmoUsers, ARunCutBeforeTheShadowLineIsCompleted) {
    BENCH_REQUIRE();
    const std::string groups = "dovecot:x:143:dovecot\npostfix:x:125:postfix\nmaildrop:x:126:\n";
    const std::string postfix = "postfix:x:125:125:Postfix User:/nonexist:/sbin/nologin\n";
    const std::string dovecot = "dovecot:x:143:143:Dovecot User:/nonexist:/sbin/nologin\n";
    const std::string postfixShadow = "postfix:*:10933:0:99999:7:::\n";
    const std::string dovecotShadow = "dovecot:*:10933:0:99999:7:::\n";
    struct Case {
        const char* what;
        std::string passwd, shadow, passwdAfter, shadowAfter;
    };
    const std::string root = "root:x:0:0::/root:/bin/sh\n";
    const std::string rootShadow = "root:*:1::::::\n";
    const std::string ownersPostfix = "postfix:x:125:125:Mail:/var/spool:/bin/false\n";
    // Each case leaves a passwd line without its shadow line, the state an interrupted run leaves
    // behind. The step must add the missing shadow lines without duplicating passwd lines.
    const Case cases[] = {
        {"cut before postfix's shadow line", postfix + root, rootShadow, dovecot + postfix + root,
         dovecotShadow + postfixShadow + rootShadow},
        {"cut before dovecot's shadow line", dovecot + postfix + root, postfixShadow + rootShadow,
         dovecot + postfix + root, dovecotShadow + postfixShadow + rootShadow},
        // A mail user that is not this step's own line is not given one.
        {"a postfix of the owner's making", ownersPostfix + dovecot, dovecotShadow, ownersPostfix + dovecot,
         dovecotShadow},
    };
    for (const Case& c : cases) {
        bench::FakeAppliance a;
        Put(a, "/etc/group", groups);
        Put(a, "/etc/passwd", c.passwd);
        Put(a, "/etc/shadow", c.shadow, 0600);
        const auto o = Step(a, UpdateCreateTresmoUsers);
        // In the third case the existing postfix line differs from the step's own (Mail,
        // /var/spool). It is left alone and gets no shadow line, and the result is still 0.
        EXPECT_EQ(o.value, 0) << c.what << o.LogText();
        ExpectFile(a, "/etc/passwd", c.passwdAfter);
        ExpectFile(a, "/etc/shadow", c.shadowAfter);
        ExpectFile(a, "/etc/group", groups);
        EXPECT_EQ(StatOf(a, "/etc/shadow").mode, 0600u) << c.what;
    }
}

// ---- UpdateRemoveShadowWorldRead --------------------------------------------

TEST(UpdateRemoveShadowWorldRead, ClearsTheBitsForOthersOnly) {
    BENCH_REQUIRE();
    struct Case {
        mode_t smb, shadow, smbAfter, shadowAfter;
    };
    // Only the others' bits are cleared: 0666 gives 0660, 0604 gives 0600, 0647 gives 0640, and
    // 02777 gives 02770, so set-id bits and the owner's and group's bits stay.
    for (const Case c : {Case{0666, 0644, 0660, 0640}, Case{0600, 0604, 0600, 0600}, Case{02777, 0647, 02770, 0640}}) {
        bench::FakeAppliance a;
        Put(a, "/usr/qorv/etc/private/smbpasswd", "alice:1026:x\n", c.smb);
        Put(a, "/etc/shadow", "root:*:1::::::\n", c.shadow);
        const auto o = Step(a, UpdateRemoveShadowWorldRead);
        EXPECT_EQ(o.value, 0);
        EXPECT_EQ(StatOf(a, "/usr/qorv/etc/private/smbpasswd").mode, c.smbAfter);
        EXPECT_EQ(StatOf(a, "/etc/shadow").mode, c.shadowAfter);
        ExpectFile(a, "/etc/shadow", "root:*:1::::::\n");
        EXPECT_TRUE(Said(o, "UpdateRemoveShadowWorldRead")) << o.LogText();
    }
    // With neither file present, the step still returns 0 and logs its summary.
    bench::FakeAppliance a;
    const auto o = Step(a, UpdateRemoveShadowWorldRead);
    EXPECT_EQ(o.value, 0);
    EXPECT_TRUE(Said(o, "UpdateRemoveShadowWorldRead")) << o.LogText();
}

// ---- UpdateAddAdminGroup ----------------------------------------------------

TEST(UpdateAddAdminGroup, AddsTheGroupWithGid101AndItsDescription) {
    BENCH_REQUIRE();
    bench::FakeAppliance a;
    // The group file has no final line end. The new line must not run onto users, so "\n" is added
    // first.
    Put(a, "/etc/group", "users:x:100:", 0644, 0, 42);
    Put(a, "/etc/group_desc", "users:System default group\n");
    const auto o = Step(a, UpdateAddAdminGroup);
    EXPECT_EQ(o.value, 0) << o.LogText();
    ExpectFile(a, "/etc/group", "users:x:100:\nadministrators:x:101:admin\n");
    ExpectFile(a, "/etc/group_desc", "users:System default group\nadministrators:System default admin group\n");
    // The step also creates an empty /etc/qorvappprivilege.conf when none exists.
    ExpectFile(a, "/etc/qorvappprivilege.conf", "");
    EXPECT_EQ(StatOf(a, "/etc/group").gid, 42u);
    EXPECT_TRUE(Said(o, "UpdateAddAdminGroup, err: 0")) << o.LogText();
}

TEST(UpdateAddAdminGroup, AnExistingGroupIsKept) {
    BENCH_REQUIRE();
    // An administrators group with gid 100 or 101 is accepted as it stands. Only gid 100 is
    // logged, the description file is not created, and the privilege file is left as it is.
    for (const char* gid : {"100", "101"}) {
        bench::FakeAppliance a;
        const std::string group = std::string("administrators:x:") + gid + ":admin\n";
        Put(a, "/etc/group", group);
        Put(a, "/etc/qorvappprivilege.conf", "ALICE:QORV.FTP\n");
        const auto o = Step(a, UpdateAddAdminGroup);
        EXPECT_EQ(o.value, 0);
        ExpectFile(a, "/etc/group", group);
        ExpectFile(a, "/etc/qorvappprivilege.conf", "ALICE:QORV.FTP\n");
        EXPECT_FALSE(a.Exists("/etc/group_desc"));
        EXPECT_EQ(Said(o, "There is a group named administrators whose gid = 100."), std::string(gid) == "100")
            << o.LogText();
        EXPECT_TRUE(Said(o, "UpdateAddAdminGroup, err: 0")) << o.LogText();
    }
}

TEST(UpdateAddAdminGroup, ADirectoryGroupOfThatNameIsRenamedAndRecorded) {
    BENCH_REQUIRE();
    bench::FakeAppliance a;
    // gid 70000 marks a directory group. administrators1 is taken, so the first free name is
    // administrators2.
    Put(a, "/etc/group", "administrators:x:70000:carol\nadministrators1:x:300:\nusers:x:100:\n");
    Put(a, "/etc/group_desc", "administrators:Directory admins\n");
    const auto o = Step(a, UpdateAddAdminGroup);
    EXPECT_EQ(o.value, 0) << o.LogText();
    ExpectFile(a, "/etc/group",
               "administrators2:x:70000:carol\nadministrators1:x:300:\nusers:x:100:\nadministrators:x:101:admin\n");
    // The description line is renamed along with the group, and the new group's description is
    // appended after it.
    ExpectFile(a, "/etc/group_desc",
               "administrators2:Directory admins\nadministrators:System default admin group\n");
    const std::string events = a.ReadFile("/var/log/qorvevent.log");
    // The rename is recorded in the event log with the old and new names.
    EXPECT_NE(events.find("\t0x11800602\t2\t1\tadministrators\tadministrators2\t\t\n"), std::string::npos) << events;
}

TEST(UpdateAddAdminGroup, ARunCutBeforeTheGroupLineIsCompleted) {
    BENCH_REQUIRE();
    bench::FakeAppliance a;
    // What a run cut after the description went in leaves.
    Put(a, "/etc/group", "users:x:100:\n");
    // The description line is already present, so only the group line is added and the description
    // is not repeated.
    Put(a, "/etc/group_desc", "users:System default group\nadministrators:System default admin group\n");
    const auto o = Step(a, UpdateAddAdminGroup);
    EXPECT_EQ(o.value, 0) << o.LogText();
    ExpectFile(a, "/etc/group", "users:x:100:\nadministrators:x:101:admin\n");
    ExpectFile(a, "/etc/group_desc", "users:System default group\nadministrators:System default admin group\n");
}

TEST(UpdateAddAdminGroup, UnwritableGroupFileFails) {
    BENCH_REQUIRE();
    bench::FakeAppliance a;
    // A directory in place of the group file makes the append fail.
    a.MakeDir("/etc/group");
    const auto o = Step(a, UpdateAddAdminGroup);
    EXPECT_EQ(o.value, -1);
    // The description goes in first; the group's line is what a rerun looks at.
    ExpectFile(a, "/etc/group_desc", "administrators:System default admin group\n");
    EXPECT_TRUE(Said(o, "UpdateAddAdminGroup, err: -1")) << o.LogText();
    bool named = false;
    // Only the start of the message is checked: the code in brackets is followed by text that is
    // not compared.
    for (const auto& m : Messages(o)) named |= m.starts_with("Failed to QLIBCFileAddLine in to /etc/group. [0x0900 ");
    EXPECT_TRUE(named) << o.LogText();
}

// ---- UpdateQorvUserAppPrivilegeInit ----------------------------------------

TEST(UpdateQorvUserAppPrivilegeInit, OneLinePerUserFromTheFlags) {
    BENCH_REQUIRE();
    bench::FakeAppliance a;
    // Blank lines name no user.
    Put(a, "/etc/qorvuser.conf",
        "# users\nadmin:11:\nGUEST:11:\n\nalice:11:alice@example.com\n \t\r\nbob:5:\n\nЖора:0:");
    Put(a, "/etc/qorvappprivilege.conf", "OLD:QORV.FTP\n", 0600, 0, 42);
    const auto o = Step(a, UpdateQorvUserAppPrivilegeInit);
    EXPECT_EQ(o.value, 0) << o.LogText();
    // Users are written in upper case, Cyrillic included. Flag 11 gives FTP, WebDAV, Rsync and the
    // Kelvado3 instance, flag 5 gives FTP, Kelvado and the instance, and flag 0 gives the instance
    // alone.
    ExpectFile(a, "/etc/qorvappprivilege.conf",
               "ALICE:QORV.FTP,QORV.WebDAV,QORV.Rsync,QORV.QAP.App.Kelvado3.Instance\n"
               "BOB:QORV.FTP,QORV.Kelvado,QORV.QAP.App.Kelvado3.Instance\n"
               "ЖОРА:QORV.QAP.App.Kelvado3.Instance\n");
    const Stat st = StatOf(a, "/etc/qorvappprivilege.conf");
    // The old OLD line is gone, and the mode becomes 0644 while group 42 is kept.
    EXPECT_EQ(st.mode, 0644u);
    EXPECT_EQ(st.gid, 42u);
    EXPECT_TRUE(Said(o, "UpdateQorvUserAppPrivilegeInit, ret: 0")) << o.LogText();
}

TEST(UpdateQorvUserAppPrivilegeInit, BadOrMissingUserFileLeavesThePrivilegesAlone) {
    BENCH_REQUIRE();
    // A line with no fields ("carol") makes the whole user file rejected, just as a missing file
    // does.
    for (const char* conf : {static_cast<const char*>("alice:11:\ncarol\n"), static_cast<const char*>(nullptr)}) {
        bench::FakeAppliance a;
        if (conf != nullptr) Put(a, "/etc/qorvuser.conf", conf);
        Put(a, "/etc/qorvappprivilege.conf", "OLD:QORV.FTP\n", 0600);
        const auto o = Step(a, UpdateQorvUserAppPrivilegeInit);
        // On failure the privilege file keeps its content and 0600 mode, and no work file is left.
        EXPECT_EQ(o.value, -1);
        ExpectFile(a, "/etc/qorvappprivilege.conf", "OLD:QORV.FTP\n");
        EXPECT_EQ(StatOf(a, "/etc/qorvappprivilege.conf").mode, 0600u);
        EXPECT_TRUE(Said(o, "UpdateQorvUserAppPrivilegeInit, ret: -1")) << o.LogText();
        ExpectNoTemporaries(a, "/etc");
    }
}

// ---- UpdateRenewUidGid ------------------------------------------------------

TEST(UpdateRenewUidGid, RenumbersUid1022AndGid102AndDropsDeadEntries) {
    BENCH_REQUIRE();
    bench::FakeAppliance a;
    // old has uid 1022 and a full line. broken also has 1022 but too few fields. alice's primary
    // gid is 102. weird's uid is not a number.
    Put(a, "/etc/passwd",
        "root:x:0:0::/root:/bin/sh\n"
        "old:x:1022:100:Old:/home/old:/bin/sh\n"
        "broken:x:1022:\n"
        "alice:x:1026:102:A:/h:/bin/sh\n"
        "weird:x:abc:100::/:/bin/sh\n",
        0644, 0, 42);
    Put(a, "/etc/group", "users:x:100:\nlegacy:x:102:alice\nstaff:x:200:\n", 0644, 0, 42);
    Put(a, "/usr/qorv/etc/private/smbpasswd", "old:1022:AAA:BBB:[U ]:LCT-1:\nbroken:1022:CCC:DDD:\nalice:1026:E:F:\n",
        0600, 0, 42);
    Put(a, "/etc/qorvappprivilege.conf", "OLD:QORV.FTP\nBROKEN:QORV.FTP\nALICE:QORV.FTP\n");
    const auto o = Step(a, UpdateRenewUidGid);
    EXPECT_EQ(o.value, 0) << o.LogText();
    // old moves to 1027 (alice holds 1026), and broken is dropped. alice's primary gid follows
    // legacy to 65536. weird is kept, and the failure is logged.
    ExpectFile(a, "/etc/passwd",
               "root:x:0:0::/root:/bin/sh\n"
               "old:x:1027:100:Old:/home/old:/bin/sh\n"
               "alice:x:1026:65536:A:/h:/bin/sh\n"
               "weird:x:abc:100::/:/bin/sh\n");
    ExpectFile(a, "/etc/group", "users:x:100:\nlegacy:x:65536:alice\nstaff:x:200:\n");
    // smbpasswd follows passwd: old's uid becomes 1027, and broken's line is removed. The
    // privilege file loses BROKEN too.
    ExpectFile(a, "/usr/qorv/etc/private/smbpasswd", "old:1027:AAA:BBB:[U ]:LCT-1:\nalice:1026:E:F:\n");
    ExpectFile(a, "/etc/qorvappprivilege.conf", "OLD:QORV.FTP\nALICE:QORV.FTP\n");
    for (const char* f : {"/etc/passwd", "/etc/group", "/usr/qorv/etc/private/smbpasswd"}) {
        EXPECT_EQ(StatOf(a, f).gid, 42u) << f;
    }
    // The sharing password file keeps its 0600 and its group while being rewritten.
    EXPECT_EQ(StatOf(a, "/usr/qorv/etc/private/smbpasswd").mode, 0600u);
    EXPECT_TRUE(Said(o, "get uid/gid failed for broken.")) << o.LogText();
    EXPECT_TRUE(Said(o, "get uid/gid failed for weird.")) << o.LogText();
}

// A file of the accounts that another program holds locked makes a write of
// the step fail halfway: what the step wrote before must let the next run
// finish, ending where one undisturbed run ends.
TEST(UpdateRenewUidGid, AWriteThatFailsHalfwayIsFinishedByTheNextRun) {
    BENCH_REQUIRE();
    const std::string passwd = "old:x:1022:100:Old:/home/old:/bin/sh\nalice:x:1026:102:A:/h:/bin/sh\n";
    const std::string group = "users:x:100:\nlegacy:x:102:alice\n";
    const std::string smbpasswd = "old:1022:AAA:BBB:[U ]:LCT-1:\nalice:1026:E:F:\n";
    const auto layOut = [&](const bench::FakeAppliance& a) {
        Put(a, "/etc/passwd", passwd);
        Put(a, "/etc/group", group);
        Put(a, "/usr/qorv/etc/private/smbpasswd", smbpasswd, 0600);
    };
    // An undisturbed run on the same layout gives the expected end state for both cut-off cases.
    bench::FakeAppliance once;
    layOut(once);
    ASSERT_EQ(Step(once, UpdateRenewUidGid).value, 0);
    // The users move before their group; the file-sharing uid before /etc/passwd.
    for (const char* held : {"/tmp/lock/lock_pw", "/tmp/lock/lock_smb"}) {
        SCOPED_TRACE(held);
        bench::FakeAppliance a;
        layOut(a);
        // The lock file must exist before it can be opened and held with flock.
        a.WriteFile(held, "");
        {
            // O_CLOEXEC keeps the descriptor, and with it the lock, out of any program that is
            // exec'd while the lock is held.
            const int fd = open(a.Path(held).c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(flock(fd, LOCK_EX), 0);
            // This run's result is ignored. It only has to leave some files written and others
            // not.
            Step(a, UpdateRenewUidGid);
            // Closing the descriptor releases the lock, so the next run can write every file.
            close(fd);
        }
        EXPECT_EQ(Step(a, UpdateRenewUidGid).value, 0);
        for (const char* f : {"/etc/passwd", "/etc/group", "/usr/qorv/etc/private/smbpasswd"}) {
            EXPECT_EQ(a.ReadFile(f), once.ReadFile(f)) << f;
        }
    }
}

// broken is removed from passwd alone. With no sharing or privilege file, nothing is removed there
// and neither file is created.
TEST(UpdateRenewUidGid, NoSharingOrPrivilegeFilesNothingToRemoveThere) {
    BENCH_REQUIRE();
    bench::FakeAppliance a;
    Put(a, "/etc/passwd", "root:x:0:0::/root:/bin/sh\nbroken:x:1022:\n");
    Put(a, "/etc/group", "users:x:100:\n");
    const auto o = Step(a, UpdateRenewUidGid);
    EXPECT_EQ(o.value, 0) << o.LogText();
    ExpectFile(a, "/etc/passwd", "root:x:0:0::/root:/bin/sh\n");
    ExpectFile(a, "/etc/group", "users:x:100:\n");
    for (const auto& m : Messages(o)) EXPECT_FALSE(m.starts_with("Remove ")) << m;
    EXPECT_FALSE(a.Exists("/usr/qorv/etc/private/smbpasswd"));
    EXPECT_FALSE(a.Exists("/etc/qorvappprivilege.conf"));
}

// Users and groups are enumerated separately, and each failure is logged before -1 is returned.
TEST(UpdateRenewUidGid, WithoutAccountFilesBothHalvesFail) {
    BENCH_REQUIRE();
    bench::FakeAppliance a;
    const auto o = Step(a, UpdateRenewUidGid);
    EXPECT_EQ(o.value, -1);
    EXPECT_TRUE(Said(o, "fail to enumerate all users! qorverr=0x0900")) << o.LogText();
    EXPECT_TRUE(Said(o, "fail to enumerate all group! qorverr=0x0900")) << o.LogText();
}

// ---- RemoveKelvadoPriv ------------------------------------------------------

TEST(RemoveKelvadoPriv, ReplacesTheOldFileManagerPrivilege) {
    BENCH_REQUIRE();
    bench::FakeAppliance a;
    // ADMIN and Guest hold only QORV.Kelvado and are left unchanged.
    Put(a, "/etc/qorvappprivilege.conf",
        "# privileges\nADMIN:QORV.Kelvado\nALICE:QORV.FTP,QORV.Kelvado\nBOB:QORV.FTP\n"
        "CAROL:QORV.Kelvado,QORV.QAP.App.Kelvado3.Instance\nGuest:QORV.Kelvado\n",
        0640, 0, 42);
    const auto o = Step(a, RemoveKelvadoPriv);
    EXPECT_EQ(o.value, 0);
    // QORV.Kelvado becomes the Kelvado3 instance. CAROL already has the instance, so it is not
    // repeated.
    ExpectFile(a, "/etc/qorvappprivilege.conf",
               "# privileges\nADMIN:QORV.Kelvado\nALICE:QORV.FTP,QORV.QAP.App.Kelvado3.Instance\nBOB:QORV.FTP\n"
               "CAROL:QORV.QAP.App.Kelvado3.Instance\nGuest:QORV.Kelvado\n");
    const Stat st = StatOf(a, "/etc/qorvappprivilege.conf");
    // The file is changed in place, so 0640 and group 42 stay.
    EXPECT_EQ(st.mode, 0640u);
    EXPECT_EQ(st.gid, 42u);
    EXPECT_TRUE(Said(o, "RemoveKelvadoPriv, ret: 0")) << o.LogText();
}

// With no file the step returns -1 and creates nothing.
TEST(RemoveKelvadoPriv, MissingFileFails) {
    BENCH_REQUIRE();
    bench::FakeAppliance a;
    const auto o = Step(a, RemoveKelvadoPriv);
    EXPECT_EQ(o.value, -1);
    EXPECT_FALSE(a.Exists("/etc/qorvappprivilege.conf"));
}

// ---- UpdateAddAdminUsersEntry -----------------------------------------------

TEST(UpdateAddAdminUsersEntry, TheGlobalSectionNamesTheAdministrators) {
    BENCH_REQUIRE();
    struct Case {
        const char* before;
        const char* after;
    };
    // The cases: a missing key is inserted first in [global], and [share] is untouched. An
    // existing key in any case gains ", @administrators". One already naming the group is
    // unchanged. A missing [global] is created at the top. A bare "[global]" gains its line end.
    const Case cases[] = {
        {"[global]\n\tworkgroup = HOME\n[share]\n\tadmin users = x\n",
         "[global]\n\tadmin users = @administrators\n\tworkgroup = HOME\n[share]\n\tadmin users = x\n"},
        {"[global]\n\tAdmin Users = root\n", "[global]\n\tAdmin Users = root, @administrators\n"},
        {"[global]\n\tadmin users = root, @administrators\n", "[global]\n\tadmin users = root, @administrators\n"},
        {"[share]\n\tpath = /a\n", "[global]\n\tadmin users = @administrators\n[share]\n\tpath = /a\n"},
        {"[global]", "[global]\n\tadmin users = @administrators\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.before);
        bench::FakeAppliance a;
        Put(a, "/usr/qorv/etc/smb.conf", c.before, 0640, 0, 42);
        const auto o = Step(a, UpdateAddAdminUsersEntry);
        EXPECT_EQ(o.value, 0) << o.LogText();
        ExpectFile(a, "/usr/qorv/etc/smb.conf", c.after);
        EXPECT_EQ(StatOf(a, "/usr/qorv/etc/smb.conf").mode, 0640u);
        EXPECT_EQ(StatOf(a, "/usr/qorv/etc/smb.conf").gid, 42u);
    }
}

TEST(UpdateAddAdminUsersEntry, MissingConfigurationFails) {
    BENCH_REQUIRE();
    bench::FakeAppliance a;
    const auto o = Step(a, UpdateAddAdminUsersEntry);
    EXPECT_EQ(o.value, -1);
    bool said = false;
    // Only the start is compared: the code in brackets is followed by text that is not checked.
    for (const auto& m : Messages(o)) said |= m.starts_with("Fail to add 'admin users' entry to smb.conf[0x0900 ");
    EXPECT_TRUE(said) << o.LogText();
}

// ---- UpdateSmbPasswdRemoveSystemUsers ---------------------------------------

TEST(UpdateSmbPasswdRemoveSystemUsers, DropsSystemAccountsKeepsEverythingElse) {
    BENCH_REQUIRE();
    bench::FakeAppliance a;
    // Comments, blank lines and leading blanks before the name are allowed. uids that are not
    // numbers, that are negative, or that are too large to hold are also present.
    Put(a, "/usr/qorv/etc/private/smbpasswd",
        "# comment\n"
        "\n"
        "root:0:AAA:BBB:[U ]:LCT-0:\n"
        "  nobody:99:AAA:BBB:\n"
        "\tsvc:1023:x:\n"
        "guest:1025:AAA:BBB:\n"
        "alice:1024:x:\n"
        "bob:abc:x:\n"
        "neg:-5:x:\n"
        "nocolon:12\n"
        "  carol:2000:x:\n"
        "huge:99999999999999999999:x:\n"
        "last:5:x:",
        0640, 0, 42);
    const auto o = Step(a, UpdateSmbPasswdRemoveSystemUsers);
    EXPECT_EQ(o.value, 0) << o.LogText();
    // Lines with a numeric uid below 1024 are removed: 0, 99, 1023 and 5 go, while 1024 and above
    // stay. Text that does not parse as such a uid is kept, and the last line without its line end
    // is dropped here too.
    ExpectFile(a, "/usr/qorv/etc/private/smbpasswd",
               "# comment\n"
               "\n"
               "guest:1025:AAA:BBB:\n"
               "alice:1024:x:\n"
               "bob:abc:x:\n"
               "neg:-5:x:\n"
               "nocolon:12\n"
               "  carol:2000:x:\n"
               "huge:99999999999999999999:x:\n");
    // The mode and owner of the replaced file stay: the file-sharing service
    // reads it as its own group, and others must never see the hashes.
    const Stat st = StatOf(a, "/usr/qorv/etc/private/smbpasswd");
    EXPECT_EQ(st.mode, 0640u);
    EXPECT_EQ(st.uid, 0u);
    EXPECT_EQ(st.gid, 42u);
    ExpectNoTemporaries(a, "/usr/qorv/etc/private");
}

TEST(UpdateSmbPasswdRemoveSystemUsers, BinaryBytesAreCarriedByteForByte) {
    BENCH_REQUIRE();
    bench::FakeAppliance a;
    using namespace std::string_literals;
    // The kept line holds a NUL and high bytes, and a 3000-byte line follows it. Both must come
    // through unchanged.
    const std::string kept = "user:2000:\0\xff\x01:\n"s + std::string(3000, 'L') + "\n";
    // The NUL inside daemon's line does not split it. The whole line up to "\n" is removed.
    Put(a, "/usr/qorv/etc/private/smbpasswd", "daemon:1:x\0junk\n"s + kept, 0600);
    const auto o = Step(a, UpdateSmbPasswdRemoveSystemUsers);
    EXPECT_EQ(o.value, 0) << o.LogText();
    ExpectFile(a, "/usr/qorv/etc/private/smbpasswd", kept);
    EXPECT_EQ(StatOf(a, "/usr/qorv/etc/private/smbpasswd").mode, 0600u);
}

// A missing file and a directory both give -1 with no log line. In the missing case no file is
// created.
TEST(UpdateSmbPasswdRemoveSystemUsers, MissingFileOrDirectoryFailsQuietly) {
    BENCH_REQUIRE();
    for (const bool directory : {false, true}) {
        bench::FakeAppliance a;
        if (directory) a.MakeDir("/usr/qorv/etc/private/smbpasswd");
        const auto o = Step(a, UpdateSmbPasswdRemoveSystemUsers);
        EXPECT_EQ(o.value, -1);
        EXPECT_TRUE(o.logs.empty()) << o.LogText();
        EXPECT_EQ(a.Exists("/usr/qorv/etc/private/smbpasswd"), directory);
    }
}

}  // namespace

namespace {

// Whatever the account files hold (nothing, binary bytes, long lines, odd
// fields, a directory), every step ends with its result and no temporary file.
TEST(AccountSteps, BadInputEndsWithAResultAndNoTemporaries) {
    BENCH_REQUIRE();
    using namespace std::string_literals;
    const std::vector<std::string> files = {"/etc/passwd", "/etc/group", "/etc/shadow", "/etc/group_desc",
                                            "/etc/qorvuser.conf", "/etc/qorvappprivilege.conf", "/etc/mail",
                                            "/usr/qorv/etc/private/smbpasswd", "/usr/qorv/etc/smb.conf"};
    // Three inputs: an empty file, binary bytes with one 70000-byte line and stray brackets, and
    // repeated lines with too many fields or a duplicated admin at uid 1022.
    const std::vector<std::string> contents = {
        "",
        "\x01\xff\xfe:\0:\0\n\n::::::\n:\n"s + std::string(70000, '\xc3') + "\n#\n[global\n[]\n=\n",
        "a:b:c:d:e:f:g:h:i:j\na:b:c:d:e:f:g:h:i:j\nadmin:x:1022:\nadmin:1022:x\n",
    };
    int (*const steps[])() = {UpdateSmmspGroup,   UpdateAddAdminGroup,        UpdatePasswdUserHomePathSet,
                              UpdateUserConfInit, UpdateQorvUserAppPrivilegeInit, RemoveKelvadoPriv,
                              UpdateCreateTresmoUsers, UpdateRemoveShadowWorldRead, UpdateRenewUidGid,
                              UpdateAddAdminUsersEntry, UpdateSmbPasswdRemoveSystemUsers};
    // kind runs one past the last content index. That extra pass puts a directory at every path
    // instead of a file.
    for (size_t kind = 0; kind <= contents.size(); ++kind) {
        SCOPED_TRACE(kind);
        bench::FakeAppliance a;
        for (const auto& f : files) {
            if (kind == contents.size()) {
                a.MakeDir(f);
            } else {
                // WriteFile alone sets mode 0640 without Put's chown and chmod, since only results
                // and temporaries are checked here.
                a.WriteFile(f, contents[kind], 0640);
            }
        }
        // All steps run in turn on the same appliance, so each meets whatever the earlier steps
        // left.
        for (auto* step : steps) {
            const auto o = Step(a, step);
            ASSERT_TRUE(o.exited) << o.err;
            // The process must exit, and the step must return only 0 or -1.
            EXPECT_TRUE(o.value == 0 || o.value == -1) << o.value;
        }
        ExpectNoTemporaries(a, "/etc");
        ExpectNoTemporaries(a, "/usr/qorv/etc/private");
    }
}

}  // namespace
