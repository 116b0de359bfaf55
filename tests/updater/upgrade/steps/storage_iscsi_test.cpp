// UpdateMigrateISCSIConf: the old target file turned into targets, access
// lists, LUNs and mappings, each section completed or rolled back whole.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include "tests/bench/bench.h"
#include "updater/upgrade/steps/steps.h"

namespace {

// OldSection builds one section of the old target file: a bracketed header, then fixed key=value
// lines tied to `tid` (for tid 7 the name ends in ".t7"). `drop` leaves out one key by name, and
// an empty `drop` leaves out none. `extra` is appended raw after the keys, so callers can add lun,
// max_sessions or pre_alloc lines, or a second "name=" line.
std::string OldSection(const std::string& header, int tid, const std::string& extra = "",
                       const std::string& drop = "", const std::string& rootpath = "/dev/sdb1") {
    // A vector of pairs keeps the written order fixed. The step's log cites item positions counted
    // from tid at 0; mutual_password is item 10 in that count.
    const std::vector<std::pair<std::string, std::string>> keys = {
        {"tid", std::to_string(tid)}, {"name", "iqn.2000-01.com.qorv:nas.t" + std::to_string(tid)},
        {"enabled", "Yes"},           {"rootpath", rootpath},
        {"bytes", "10737418240"},     {"authen", "yes"},
        {"username", "host"},         {"password", "secret1"},
        {"mutual", "yes"},            {"mutual_username", "nas"},
        {"mutual_password", "secret2"}, {"hdr_chksum", "no"},
        {"data_chksum", "YES"},       {"send_seg_bytes", "262144"},
        {"recv_seg_bytes", "131072"},
    };
    std::string text = "[" + header + "]\n";
    for (const auto& [k, v] : keys)
        if (k != drop) text += k + "=" + v + "\n";
    return text + extra;
}

// kOld is the only input the step reads here; the other four are the files it writes, one section
// per migrated target in each.
constexpr const char* kOld = "/etc/iscsitrg.conf";
constexpr const char* kTargets = "/usr/qorv/etc/iscsi_target.conf";
constexpr const char* kAcls = "/usr/qorv/etc/iscsi_acl.conf";
constexpr const char* kLuns = "/usr/qorv/etc/iscsi_lun.conf";
constexpr const char* kMappings = "/usr/qorv/etc/iscsi_mapping.conf";

class MigrateIscsi : public ::testing::Test {
protected:
    // Every test starts with a limit of 10 targets and an existing output folder. Tests that need
    // another limit overwrite the info file after this.
    void SetUp() override {
        BENCH_REQUIRE();
        app.WriteFile("/etc/qorvinfo.conf", "max_iscsitrgs=\"10\"\n");
        app.MakeDir("/usr/qorv/etc");
    }
    // Joins the bracketed headers in file order, or gives "" when the file is absent;
    // "[target_1]\nx=1\n[target_7]\n" gives "[target_1][target_7]". This checks which sections
    // exist, and their order, without comparing whole contents.
    std::string Sections(const std::string& path) const {
        if (!app.Exists(path)) return "";
        std::string names;
        const std::string text = app.ReadFile(path);
        for (size_t at = 0; (at = text.find('[', at)) != std::string::npos; ++at)
            names += text.substr(at, text.find(']', at) - at + 1);
        return names;
    }
    bench::FakeAppliance app;
};

TEST_F(MigrateIscsi, MigratesEveryTargetAndRenamesTheOldFile) {
    // The second section has no lun, max_sessions or pre_alloc lines, so "max_sessions=1" and
    // "pre_alloc=no" below can only come from it. Its rootpath is an image file, not a device.
    const std::string old = OldSection("disk1", 1, "lun=0\nmax_sessions=4\npre_alloc=yes\n") +
                            OldSection("disk2", 7, "", "", "/volume1/@iSCSITrg/disk2.img");
    // The old file is 0600, and the targets file is checked for the same mode at the end.
    app.WriteFile(kOld, old, 0600);
    const auto o = app.Call([] { return UpdateMigrateISCSIConf(); });
    EXPECT_EQ(o.value, 0) << o.LogText();
    EXPECT_TRUE(o.Logged("UpdateMigrateISCSIConf, err=0")) << o.LogText();
    EXPECT_FALSE(app.Exists(kOld));
    // The old file is renamed to the .bak name unchanged, not deleted.
    EXPECT_EQ(app.ReadFile("/etc/iscsitrg.conf.bak"), old);
    // Section names follow each section's tid (1 and 7), while the "name=" values below count
    // migrated targets in order: Target-1, Target-2.
    EXPECT_EQ(Sections(kTargets), "[target_1][target_7]");
    EXPECT_EQ(Sections(kAcls), "[acl_1][acl_7]");
    EXPECT_EQ(Sections(kLuns), "[lun_1][lun_7]");
    EXPECT_EQ(Sections(kMappings), "[mapping_1_1][mapping_7_7]");
    const std::string targets = app.ReadFile(kTargets);
    // Values are normalised: "Yes" and "YES" are both written as "yes".
    for (const char* line : {"name=Target-1\n", "iqn=iqn.2000-01.com.qorv:nas.t1\n", "name=Target-2\n",
                             "enabled=yes\n", "hdr_chksum=no\n", "data_chksum=yes\n", "recv_seg_bytes=131072\n",
                             "send_seg_bytes=262144\n", "max_sessions=4\n", "max_sessions=1\n", "auth_type=2\n",
                             "mutual_password=secret2\n"})
        EXPECT_NE(targets.find(line), std::string::npos) << line << targets;
    const std::string luns = app.ReadFile(kLuns);
    // A /dev rootpath gives dev_type=2; an image file under a volume gives dev_type=1.
    for (const char* line : {"rootpath=/dev/sdb1\n", "dev_type=2\n", "rootpath=/volume1/@iSCSITrg/disk2.img\n",
                             "dev_type=1\n", "bytes=10737418240\n", "pre_alloc=yes\n", "pre_alloc=no\n"})
        EXPECT_NE(luns.find(line), std::string::npos) << line << luns;
    // Each target gets an access list with this default initiator name and permission=3.
    EXPECT_NE(app.ReadFile(kAcls).find("name=iqn.2000-01.com.qorv:default-acl\npermission=3\n"), std::string::npos)
        << app.ReadFile(kAcls);
    EXPECT_NE(app.ReadFile(kMappings).find("mapped_lun=0"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(stat(app.Path(kTargets).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);  // it holds the CHAP secrets
}

// Four sections are each rejected for a different reason: no mutual password, tid 0, tid 257, and
// an unknown device path. A trailing section has no tid and only unreadable bytes. Yet the step
// returns 0 and still renames the old file.
TEST_F(MigrateIscsi, BadSectionsAreSkippedAndTheOldFileStillRenamed) {
    const std::string old = OldSection("no-mutual-pass", 1, "", "mutual_password") + OldSection("tid0", 0) +
                            OldSection("tid257", 257) + OldSection("odd-root", 3, "", "", "/mnt/disk") +
                            OldSection("good", 4) + "[empty]\n\x01\xff binary junk without equals\n";
    app.WriteFile(kOld, old);
    const auto o = app.Call([] { return UpdateMigrateISCSIConf(); });
    EXPECT_EQ(o.value, 0) << o.LogText();
    EXPECT_TRUE(o.Logged("Failed to get mutual_password in /etc/iscsitrg.conf, the 0 section 10 item is NULL"))
        << o.LogText();
    EXPECT_TRUE(o.Logged("Failed, In-Valid tid 0, for tid0 in /etc/iscsitrg.conf")) << o.LogText();
    EXPECT_TRUE(o.Logged("Failed, In-Valid tid 257, for tid257 in /etc/iscsitrg.conf")) << o.LogText();
    EXPECT_TRUE(o.Logged("unknown device type: [/mnt/disk]")) << o.LogText();
    // "[empty]" is the sixth section, index 5, and tid is item 0, so it is reported as the missing
    // first item of section 5.
    EXPECT_TRUE(o.Logged("Failed to get tid in /etc/iscsitrg.conf, the 5 section 0 item is NULL")) << o.LogText();
    // Only the good section is written, and it is still named Target-1, since skipped sections do
    // not advance the name counter.
    EXPECT_EQ(Sections(kTargets), "[target_4]");
    EXPECT_NE(app.ReadFile(kTargets).find("name=Target-1\n"), std::string::npos);
    EXPECT_EQ(app.ReadFile("/etc/iscsitrg.conf.bak"), old);
}

// With a limit of 2, the third section needs name index 3 and fails. The two before it stay
// written, the result is -1, and the old file is kept unrenamed.
TEST_F(MigrateIscsi, TargetNamesCountOnAndStopAtTheMaximum) {
    app.WriteFile("/etc/qorvinfo.conf", "max_iscsitrgs=\"2\"\n");
    const std::string old = OldSection("a", 1) + OldSection("b", 2) + OldSection("c", 3);
    app.WriteFile(kOld, old);
    const auto o = app.Call([] { return UpdateMigrateISCSIConf(); });
    EXPECT_EQ(o.value, -1) << o.LogText();
    EXPECT_TRUE(o.Logged("Failed to generate Target Name for c in /etc/iscsitrg.conf, targetNameIndex:3 exceed "
                         "max_targets:2"))
        << o.LogText();
    EXPECT_TRUE(o.Logged("UpdateMigrateISCSIConf, err=-1")) << o.LogText();
    EXPECT_EQ(Sections(kTargets), "[target_1][target_2]");
    const std::string targets = app.ReadFile(kTargets);
    EXPECT_NE(targets.find("name=Target-1\n"), std::string::npos);
    EXPECT_NE(targets.find("name=Target-2\n"), std::string::npos);
    EXPECT_EQ(app.ReadFile(kOld), old);
}

// A failure at each stage of a section takes back every part of that
// section already written; the sections before it stay migrated and the
// old file is kept for another try.
TEST_F(MigrateIscsi, AFailureAtEachStageRollsTheSectionBack) {
    struct Case {
        const char* name;
        // In the "target" case, "name" is dropped and replaced by an iqn made overlong by 230 'x'
        // characters, so the target write itself fails. In the "mapping" case, lun=999 fails only
        // the last stage.
        std::string failing;       // the second, failing section
        // A folder at the path where a new file must be written makes every write to that file
        // fail.
        const char* folderInTheWay;  // a folder where a new file goes
        const char* log;
    };
    const std::vector<Case> cases = {
        {"target", OldSection("bad", 2, "", "name") + "name=iqn." + std::string(230, 'x') + "\n", nullptr,
         "Failed to Update target tid:2, iqn:iqn.xxx"},
        {"access list", OldSection("bad", 2), kAcls, "Failed to Update acl of target tid:2"},
        {"lun", OldSection("bad", 2), kLuns, "Failed to Update lun lid:2 name:iqn.2000-01.com.qorv:nas.t2"},
        {"mapping", OldSection("bad", 2, "lun=999\n"), nullptr,
         "Failed to Update mapping lun lid:2 to target tid:2 as mapped_lun:999"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bench::FakeAppliance fresh;
        fresh.WriteFile("/etc/qorvinfo.conf", "max_iscsitrgs=\"10\"\n");
        fresh.MakeDir("/usr/qorv/etc");
        const bool first = c.folderInTheWay == nullptr;  // a folder in the way fails the first section too
        // A folder in the way fails any section, so those cases carry only the failing one, and
        // nothing may remain but the folder.
        const std::string old = (first ? OldSection("good", 1) : "") + c.failing;
        fresh.WriteFile(kOld, old);
        if (c.folderInTheWay != nullptr) fresh.MakeDir(c.folderInTheWay);
        const auto o = fresh.Call([] { return UpdateMigrateISCSIConf(); });
        EXPECT_EQ(o.value, -1) << o.LogText();
        EXPECT_TRUE(o.Logged(c.log)) << o.LogText();
        EXPECT_TRUE(o.Logged("UpdateMigrateISCSIConf, err=-1")) << o.LogText();
        EXPECT_FALSE(o.Logged("Failed to RollBack")) << o.LogText();
        // Any failed section leaves the old file byte for byte and makes no .bak, so the next pass
        // can start over.
        EXPECT_EQ(fresh.ReadFile(kOld), old);
        EXPECT_FALSE(fresh.Exists("/etc/iscsitrg.conf.bak"));
        // Unlike the fixture's Sections, this tells "missing" and "folder" apart from a file with
        // no sections.
        auto sections = [&fresh](const char* path) {
            if (!fresh.Exists(path)) return std::string("missing");
            struct stat st {};
            stat(fresh.Path(path).c_str(), &st);
            if (S_ISDIR(st.st_mode)) return std::string("folder");
            std::string names;
            const std::string text = fresh.ReadFile(path);
            for (size_t at = 0; (at = text.find('[', at)) != std::string::npos; ++at)
                names += text.substr(at, text.find(']', at) - at + 1);
            return names;
        };
        // Only the good section's parts remain. Whatever the failing section wrote before its
        // failing stage has been taken back from every file.
        if (first) {
            EXPECT_EQ(sections(kTargets), "[target_1]");
            EXPECT_EQ(sections(kAcls), "[acl_1]");
            EXPECT_EQ(sections(kLuns), "[lun_1]");
            EXPECT_EQ(sections(kMappings), "[mapping_1_1]");
        } else {
            EXPECT_EQ(sections(kTargets), "missing");
            EXPECT_EQ(sections(kMappings), "missing");
            for (const char* p : {kAcls, kLuns})
                EXPECT_EQ(sections(p), std::string(p) == c.folderInTheWay ? "folder" : "missing") << p;
        }
    }
}

// A pass that failed on a target, or was cut short, leaves the old file; the
// next pass takes the missing targets up and ends where one whole pass ends,
// each target under the name it would have had.
TEST_F(MigrateIscsi, ATargetNotMigratedIsTakenUpByTheNextPass) {
    // A clean single pass over the same three sections, used as the reference result for both
    // cases.
    const std::string old = OldSection("a", 1) + OldSection("b", 2) + OldSection("c", 3);
    bench::FakeAppliance once;
    once.WriteFile("/etc/qorvinfo.conf", "max_iscsitrgs=\"10\"\n");
    once.MakeDir("/usr/qorv/etc");
    once.WriteFile(kOld, old);
    ASSERT_EQ(once.Call([] { return UpdateMigrateISCSIConf(); }).value, 0);
    ASSERT_TRUE(once.Exists("/etc/iscsitrg.conf.bak"));

    struct Case {
        const char* name;
        std::string firstOld;  // the old file of the first pass
        // files the first pass left: the targets file of the whole pass (a cut
        // after every target was written), or nothing (the first pass failed)
        bool cutAfterTargets;
    };
    const std::vector<Case> cases = {
        {"a mapping failed", OldSection("a", 1) + OldSection("b", 2) + OldSection("c", 3, "lun=999\n"), false},
        {"cut after the targets", old, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bench::FakeAppliance fresh;
        fresh.WriteFile("/etc/qorvinfo.conf", "max_iscsitrgs=\"10\"\n");
        fresh.MakeDir("/usr/qorv/etc");
        if (c.cutAfterTargets) {
            // This stages a pass that stopped after writing every target: only the reference
            // targets file is present, with its 0600 mode, and no old file.
            fresh.WriteFile(kTargets, once.ReadFile(kTargets), 0600);
        } else {
            // Section c's mapping fails with lun=999, so this pass returns -1, and only a and b
            // are migrated.
            fresh.WriteFile(kOld, c.firstOld);
            const auto first = fresh.Call([] { return UpdateMigrateISCSIConf(); });
            EXPECT_EQ(first.value, -1) << first.LogText();
            EXPECT_TRUE(fresh.Exists(kOld));
        }
        // Both cases rerun on the intact old file.
        fresh.WriteFile(kOld, old);  // e.g. the cause of the failure mended
        const auto o = fresh.Call([] { return UpdateMigrateISCSIConf(); });
        EXPECT_EQ(o.value, 0) << o.LogText();
        EXPECT_FALSE(fresh.Exists(kOld));
        EXPECT_EQ(fresh.ReadFile("/etc/iscsitrg.conf.bak"), once.ReadFile("/etc/iscsitrg.conf.bak"));
        // A section written again on the rerun may come later in its file.
        const auto sections = [](const std::string& text) {
            std::multiset<std::string> all;
            for (size_t at = 0; at < text.size();) {
                const size_t next = text.find("\n[", at);
                const size_t end = next == std::string::npos ? text.size() : next + 1;
                all.insert(text.substr(at, end - at));
                at = end;
            }
            return all;
        };
        for (const char* file : {kTargets, kAcls, kLuns, kMappings})
            EXPECT_EQ(sections(fresh.ReadFile(file)), sections(once.ReadFile(file))) << file;
    }
}

TEST_F(MigrateIscsi, NothingToMigrateOrNoLimit) {
    struct Case {
        const char* name;
        const char* info;       // /etc/qorvinfo.conf
        bool oldFile;
        const char* existing;   // a new iSCSI file already there
        int result;
        const char* log;
    };
    // The two "already migrated" cases log err=-1 but return 0, and the existing new file is kept
    // untouched. Without a usable limit, the step returns -1.
    const std::vector<Case> cases = {
        {"no old file", "max_iscsitrgs=\"4\"\n", false, nullptr, 0, "UpdateMigrateISCSIConf, err=-1"},
        {"targets already migrated", "max_iscsitrgs=\"4\"\n", true, kTargets, 0, "UpdateMigrateISCSIConf, err=-1"},
        {"mappings already migrated", "max_iscsitrgs=\"4\"\n", true, kMappings, 0,
         "UpdateMigrateISCSIConf, err=-1"},
        {"no limit", "hostname=nas\n", true, nullptr, -1, "Failed to get max_iscsitrgs from /etc/qorvinfo.conf"},
        {"zero limit", "max_iscsitrgs=0\n", true, nullptr, -1, "INVALID VALUE max_iscsitrgs:0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bench::FakeAppliance fresh;
        fresh.WriteFile("/etc/qorvinfo.conf", c.info);
        fresh.MakeDir("/usr/qorv/etc");
        if (c.oldFile) fresh.WriteFile(kOld, OldSection("a", 1));
        if (c.existing != nullptr) fresh.WriteFile(c.existing, "[keep]\nx=1\n");
        const auto o = fresh.Call([] { return UpdateMigrateISCSIConf(); });
        EXPECT_EQ(o.value, c.result) << o.LogText();
        EXPECT_TRUE(o.Logged(c.log)) << o.LogText();
        if (c.oldFile) {
            EXPECT_EQ(fresh.ReadFile(kOld), OldSection("a", 1));
        }
        if (c.existing != nullptr) {
            EXPECT_EQ(fresh.ReadFile(c.existing), "[keep]\nx=1\n");
        }
        // No case writes a LUN file, so none of them started a migration.
        EXPECT_FALSE(fresh.Exists(kLuns));
    }
}

// A folder at the old file's path is treated like no old file: the result is 0 and nothing is
// written or renamed.
TEST_F(MigrateIscsi, AnOldFileThatIsAFolderIsLeftAlone) {
    app.MakeDir(kOld);
    const auto o = app.Call([] { return UpdateMigrateISCSIConf(); });
    EXPECT_EQ(o.value, 0) << o.LogText();
    EXPECT_FALSE(app.Exists(kTargets));
    EXPECT_FALSE(app.Exists("/etc/iscsitrg.conf.bak"));
}

}  // namespace
