// The account, group and privilege steps as the boot runs them: the whole
// program, `updater -c before_service_start -p VERSIONFILE`, in the fake
// appliance, from the builds that carry each step.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/bench/bench.h"

namespace {

// Boot rewrites this version file before every run, so the build number written into it decides
// which upgrade steps the program runs.
constexpr const char* kVersion = "/etc.defaults/VERSION";

// The version file always claims 4.3 with the given build. The program then runs with the
// boot-phase command and that file, and the returned Outcome holds whether it exited, its stderr
// and its log lines.
bench::Outcome Boot(const bench::FakeAppliance& a, const std::string& build) {
    a.WriteFile(kVersion, "majorversion=\"4\"\nminorversion=\"3\"\nbuildnumber=\"" + build + "\"\n");
    return a.Run({"-c", "before_service_start", "-p", kVersion});
}

// Some message, without its "file:line " prefix, is exactly `message`.
bool Said(const bench::Outcome& o, const std::string& message) {
    // Log lines are taken as "file:line message". Only the text after the first space is compared,
    // and it must match whole, so a line with no space never matches and a longer message that
    // merely contains `message` does not count.
    return std::any_of(o.logs.begin(), o.logs.end(), [&](const bench::LogLine& l) {
        const size_t space = l.text.find(' ');
        return space != std::string::npos && l.text.substr(space + 1) == message;
    });
}

// Masking with 07777 keeps the permission and set-id bits and drops the file-type bits, so a
// regular file written 0644 compares equal to 0644u. A failed stat is reported and yields 0.
mode_t ModeOf(const bench::FakeAppliance& a, const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(a.Path(path).c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

gid_t GroupOf(const bench::FakeAppliance& a, const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(a.Path(path).c_str(), &st), 0) << path;
    return st.st_gid;
}

// Root owns the file and group 42 holds it, so the later GroupOf checks show whether a rewrite
// kept the group. chmod runs after chown so the requested mode is what the step finds.
void Put(const bench::FakeAppliance& a, const std::string& path, const std::string& content, mode_t mode = 0644) {
    a.WriteFile(path, content, mode);
    ASSERT_EQ(chown(a.Path(path).c_str(), 0, 42), 0);
    ASSERT_EQ(chmod(a.Path(path).c_str(), mode), 0);
}

// An appliance left by build 555: every account step runs, in table order.
void OldAppliance(const bench::FakeAppliance& a) {
    // smmsp ends with nobody, so admin must go in before it. legacy uses gid 102, which the
    // renumbering step moves to 65536.
    Put(a, "/etc/group", "root:x:0:\nsmmsp:x:25:root,nobody\nusers:x:100:\nlegacy:x:102:alice\n");
    // admin's /root home and alice's /home/alice are moved. guest's /nonexist stays. old has uid
    // 1022, which the renumbering step changes.
    Put(a, "/etc/passwd",
        "root:x:0:0:root:/root:/bin/sh\n"
        "admin:x:1024:100:Admin:/root:/bin/sh\n"
        "guest:x:1025:100:Guest:/nonexist:/sbin/nologin\n"
        "alice:x:1026:102:Alice:/home/alice:/bin/sh\n"
        "old:x:1022:100:Old:/home/old:/bin/sh\n");
    // Only root is in shadow, so the mail accounts' shadow lines are added, and the 0644 mode must
    // lose its bits for others.
    Put(a, "/etc/shadow", "root:*:1:0:99999:7:::\n");
    // alice's address is what ends up in /etc/qorvuser.conf.
    Put(a, "/etc/mail", "alice=alice@example.com\n");
    // root's line has uid 0 and is dropped as a system account. old's 1022 must follow the passwd
    // renumbering to 1027.
    Put(a, "/usr/qorv/etc/private/smbpasswd",
        "root:0:AAA:BBB:[U ]:LCT-0:\nalice:1026:CCC:DDD:[U ]:LCT-1:\nold:1022:EEE:FFF:[U ]:LCT-2:\n");
    Put(a, "/usr/qorv/etc/smb.conf", "[global]\n\tworkgroup = HOME\n", 0640);
}

TEST(AccountStepsProgram, AnApplianceFromBuild555IsCarriedForwardTwice) {
    BENCH_REQUIRE();
    bench::FakeAppliance a;
    OldAppliance(a);
    // Build 555 is the oldest build listed below, so this boot runs every account step.
    const auto first = Boot(a, "555");
    ASSERT_TRUE(first.exited) << first.err;
    // Each step logs its own summary line. Every one must appear once this single boot is over.
    for (const char* summary :
         {"UpdateSmmspGroup, err=0", "UpdateAddAdminGroup, err: 0", "UPDTpasswdRewrite, ret: 0",
          "UpdatePasswdUserHomePathSet, err: 0", "UPDTQorvUserConfInit, ret: 0", "UpdateUserConfInit, err: 0",
          "UpdateQorvUserAppPrivilegeInit, ret: 0", "RemoveKelvadoPriv, ret: 0", "UpdateCreateTresmoUsers, err: 0",
          "UpdateRemoveShadowWorldRead"}) {
        EXPECT_TRUE(Said(first, summary)) << summary << "\n" << first.LogText();
    }
    // A version message appears for each build from 555 upward, so the program works through every
    // later build's steps on the way to the present.
    for (const char* build : {"555", "770", "775", "1073", "1518", "1527", "1869", "2004", "2140", "2198"}) {
        EXPECT_TRUE(Said(first, std::string("update config for version: ") + build)) << build;
    }
    // The mail groups are put at the top. admin joins smmsp ahead of nobody, legacy moves from 102
    // to 65536, and administrators is appended with gid 101.
    const std::string group =
        "dovecot:x:143:dovecot\nmaildrop:x:126:\npostfix:x:125:postfix\nroot:x:0:\nsmmsp:x:25:root,admin,nobody\n"
        "users:x:100:\nlegacy:x:65536:alice\nadministrators:x:101:admin\n";
    EXPECT_EQ(a.ReadFile("/etc/group"), group);
    EXPECT_EQ(a.ReadFile("/etc/group_desc"), "administrators:System default admin group\n");
    const std::string passwd =
        "dovecot:x:143:143:Dovecot User:/nonexist:/sbin/nologin\n"
        "postfix:x:125:125:Postfix User:/nonexist:/sbin/nologin\n"
        "root:x:0:0:root:/root:/bin/sh\n"
        "admin:x:1024:100:Admin:/var/services/homes/admin:/bin/sh\n"
        "guest:x:1025:100:Guest:/nonexist:/sbin/nologin\n"
        "alice:x:1026:65536:Alice:/var/services/homes/alice:/bin/sh\n";
    // old keeps /home/old and now sits last with uid 1027. The home-path step (build 770) ran
    // while its uid was still 1022, before the renumbering step (build 1869).
    EXPECT_EQ(a.ReadFile("/etc/passwd"), passwd + "old:x:1027:100:Old:/home/old:/bin/sh\n");
    // The two mail accounts' shadow lines go above root's, and root's line is unchanged.
    EXPECT_EQ(a.ReadFile("/etc/shadow"),
              "dovecot:*:10933:0:99999:7:::\npostfix:*:10933:0:99999:7:::\nroot:*:1:0:99999:7:::\n");
    // Only alice is listed after this boot. old joins on the next boot, once its uid is 1027.
    EXPECT_EQ(a.ReadFile("/etc/qorvuser.conf"), "alice:11:alice@example.com\n");
    EXPECT_EQ(a.ReadFile("/etc/qorvappprivilege.conf"),
              "ALICE:QORV.FTP,QORV.WebDAV,QORV.Rsync,QORV.QAP.App.Kelvado3.Instance\n");
    EXPECT_EQ(a.ReadFile("/usr/qorv/etc/private/smbpasswd"),
              "alice:1026:CCC:DDD:[U ]:LCT-1:\nold:1027:EEE:FFF:[U ]:LCT-2:\n");
    EXPECT_EQ(a.ReadFile("/usr/qorv/etc/smb.conf"), "[global]\n\tadmin users = @administrators\n\tworkgroup = HOME\n");
    // shadow and smbpasswd were written 0644 and lose only the read bit for others. passwd keeps
    // 0644, and smb.conf stays at its 0640.
    EXPECT_EQ(ModeOf(a, "/etc/shadow"), 0640u);
    EXPECT_EQ(ModeOf(a, "/usr/qorv/etc/private/smbpasswd"), 0640u);
    EXPECT_EQ(ModeOf(a, "/etc/passwd"), 0644u);
    EXPECT_EQ(ModeOf(a, "/usr/qorv/etc/smb.conf"), 0640u);
    // Every file that was rewritten or changed in mode still has group 42.
    for (const char* f : {"/etc/group", "/etc/passwd", "/etc/shadow", "/usr/qorv/etc/private/smbpasswd",
                          "/usr/qorv/etc/smb.conf"}) {
        EXPECT_EQ(GroupOf(a, f), 42u) << f;
    }

    // The next boot from the same version file runs the same steps again:
    // nothing is added twice; the renumbered user is now an ordinary one.
    const auto second = Boot(a, "555");
    ASSERT_TRUE(second.exited) << second.err;
    // smmsp already holds admin, so this step reports -1, yet the program still exits and the
    // files below stay as they were.
    EXPECT_TRUE(Said(second, "UpdateSmmspGroup, err=-1")) << second.LogText();
    // The mail groups and administrators are not added a second time.
    EXPECT_EQ(a.ReadFile("/etc/group"), group);
    EXPECT_EQ(a.ReadFile("/etc/group_desc"), "administrators:System default admin group\n");
    // At uid 1027 old is an ordinary user, so this boot's home-path step moves its home as well.
    EXPECT_EQ(a.ReadFile("/etc/passwd"), passwd + "old:x:1027:100:Old:/var/services/homes/old:/bin/sh\n");
    // old gets flag 11 and an empty address, because /etc/mail has no entry for it.
    EXPECT_EQ(a.ReadFile("/etc/qorvuser.conf"), "alice:11:alice@example.com\nold:11:\n");
    EXPECT_EQ(a.ReadFile("/etc/qorvappprivilege.conf"),
              "ALICE:QORV.FTP,QORV.WebDAV,QORV.Rsync,QORV.QAP.App.Kelvado3.Instance\n"
              "OLD:QORV.FTP,QORV.WebDAV,QORV.Rsync,QORV.QAP.App.Kelvado3.Instance\n");
    // No uid 1022 is left, so smbpasswd is not renumbered again.
    EXPECT_EQ(a.ReadFile("/usr/qorv/etc/private/smbpasswd"),
              "alice:1026:CCC:DDD:[U ]:LCT-1:\nold:1027:EEE:FFF:[U ]:LCT-2:\n");
    EXPECT_EQ(a.ReadFile("/usr/qorv/etc/smb.conf"), "[global]\n\tadmin users = @administrators\n\tworkgroup = HOME\n");
}

// Each step from its own build: it runs, and the account steps of older
// builds do not.
TEST(AccountStepsProgram, EachStepRunsFromItsBuild) {
    BENCH_REQUIRE();
    // One case per build: `file` is written with `before` at mode 0604, and the optional input
    // file is written with its default mode.
    struct Case {
        const char* build;
        const char* file;
        const char* before;
        const char* after;
        mode_t modeAfter;  // the file was written with 0604
        const char* said;
        const char* inputFile = nullptr;  // another file the step reads
        const char* input = nullptr;
    };
    // Builds run from newest to oldest. Each build's run also carries every newer step, which is
    // why the 775 shadow case ends at 0600: the build-1073 step clears the others' bits. The 770
    // and 1527 files come back 0644 from their rewrites.
    const Case cases[] = {
        {"2198", "/usr/qorv/etc/private/smbpasswd", "#c\nbin:1:x:\nalice:1026:x:\n", "#c\nalice:1026:x:\n", 0604, nullptr},
        {"2140", "/usr/qorv/etc/smb.conf", "[global]\n\tadmin users = root\n",
         "[global]\n\tadmin users = root, @administrators\n", 0604, nullptr},
        {"2004", "/etc/qorvappprivilege.conf", "BOB:QORV.Kelvado,QORV.FTP\n",
         "BOB:QORV.FTP,QORV.QAP.App.Kelvado3.Instance\n", 0604, "RemoveKelvadoPriv, ret: 0"},
        {"1869", "/etc/group", "users:x:100:\nlegacy:x:102:\n", "users:x:100:\nlegacy:x:65536:\n", 0604, nullptr},
        {"1527", "/etc/qorvappprivilege.conf", "OLD:QORV.FTP\n",
         "CAROL:QORV.FTP,QORV.WebDAV,QORV.Rsync,QORV.QAP.App.Kelvado3.Instance\n", 0644,
         "UpdateQorvUserAppPrivilegeInit, ret: 0", "/etc/qorvuser.conf", "carol:11:c@example.com\n"},
        {"1518", "/etc/group", "users:x:100:\n", "users:x:100:\nadministrators:x:101:admin\n", 0604,
         "UpdateAddAdminGroup, err: 0"},
        {"1073", "/etc/shadow", "root:*:1::::::\n", "root:*:1::::::\n", 0600, "UpdateRemoveShadowWorldRead"},
        {"775", "/etc/shadow", "root:*:1::::::\n",
         "dovecot:*:10933:0:99999:7:::\npostfix:*:10933:0:99999:7:::\nroot:*:1::::::\n", 0600,
         "UpdateCreateTresmoUsers, err: 0"},
        {"770", "/etc/passwd", "carol:x:1030:100::/home/carol:/bin/sh\n",
         "dovecot:x:143:143:Dovecot User:/nonexist:/sbin/nologin\n"
         "postfix:x:125:125:Postfix User:/nonexist:/sbin/nologin\n"
         "carol:x:1030:100::/var/services/homes/carol:/bin/sh\n",
         0644, "UpdatePasswdUserHomePathSet, err: 0"},
        {"555", "/etc/group", "smmsp:x:25:root\n",
         "dovecot:x:143:dovecot\nmaildrop:x:126:\npostfix:x:125:postfix\nsmmsp:x:25:root,admin\n"
         "administrators:x:101:admin\n",
         0604, "UpdateSmmspGroup, err=0"},
    };
    // Each case gets a fresh appliance holding only its own files, so the steps of other builds
    // find their files missing and must not fail the run.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.build);
        bench::FakeAppliance a;
        Put(a, c.file, c.before, 0604);
        if (c.inputFile != nullptr) Put(a, c.inputFile, c.input);
        const auto o = Boot(a, c.build);
        ASSERT_TRUE(o.exited) << o.err;
        // In the 1527 case the privilege file is rebuilt from qorvuser.conf alone, which is why
        // OLD is replaced by CAROL.
        EXPECT_EQ(a.ReadFile(c.file), c.after) << o.LogText();
        // The file starts at 0604, so a mode of 0604 afterwards shows that no step touched its
        // permissions.
        EXPECT_EQ(ModeOf(a, c.file), c.modeAfter);
        EXPECT_EQ(GroupOf(a, c.file), 42u);
        if (c.said != nullptr) {
            EXPECT_TRUE(Said(o, c.said)) << o.LogText();
        }
        EXPECT_TRUE(Said(o, std::string("update config for version: ") + c.build)) << o.LogText();
        // The 555 message appears only in the 555 case. This proves that a newer build does not
        // run the account steps of older builds.
        EXPECT_EQ(Said(o, "update config for version: 555"), std::string(c.build) == "555");
    }
}

}  // namespace
