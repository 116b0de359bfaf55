// The backup configuration and pass code steps in the fake appliance: files
// before and after byte for byte, results and the lines they log, in-process
// and through the whole program with each step's build; pass codes are
// checked by decrypting what is stored.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "sdk/appliance/encoding.h"
#include "sdk/appliance/pass_crypt.h"
#include "tests/bench/bench.h"
#include "tests/bench/old_pass_codes.h"
#include "tests/sdk/sdk_fixture.h"
#include "tests/updater/upgrade/upgrade_fixture.h"
#include "updater/upgrade/steps/steps.h"

namespace {

using Lines = std::vector<std::string>;

constexpr const char* kInfo = "/etc/qorvinfo.conf";
constexpr const char* kDefaults = "/etc.defaults/qorvinfo.conf";
constexpr const char* kVersion = "/etc.defaults/VERSION";
constexpr const char* kSecrets = "/etc/rsyncd.secrets";
constexpr const char* kNetBkp = "/etc/qorvnetbkp.conf";
constexpr const char* kS3Bkp = "/etc/qorvnetbkps3.conf";
constexpr const char* kLocalBkp = "/etc/qorvlocalbkp.conf";
constexpr const char* kMysql = "/etc/mysql.pass";
constexpr const char* kSms = "/usr/qorv/etc/qorvsms.conf";
constexpr const char* kLdap = "/usr/qorv/etc/private/ldapbrowser.conf";
constexpr const char* kPrinter = "/usr/qorv/etc/printer.conf";
constexpr const char* kMount = "/usr/qorv/etc/mount.conf";

using bench::OldCipher;  // old-scheme cipher text, as sectioned files keep it
using bench::OldStored;  // its Base64, as key/value and task files keep it

// The value of `key` in the first line "<indent>key=..." of `text`, quotes removed.
std::string ValueOf(const std::string& text, const std::string& key) {
    // Gives the first matching value with surrounding quotes removed, or "<absent>" when no line
    // starts with `key=` after its indent.
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        line.erase(0, line.find_first_not_of(" \t"));
        if (line.rfind(key + "=", 0) == 0) {
            std::string v = line.substr(key.size() + 1);
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
            return v;
        }
        pos = end + 1;
    }
    return "<absent>";
}

// Each test uses one appliance for all of its steps, so later steps see the files that earlier
// steps left.
class BackupSteps : public ::testing::Test {
protected:
    void SetUp() override { BENCH_REQUIRE(); }

    // The step in-process.
    bench::Outcome Step(int (*step)()) const {
        // Runs the step in-process through Call. The outcome's value is the step's return code.
        return a_.Call([step] { return step(); });
    }
    // updater -c before_service_start -p VERSION from `build`.
    bench::Outcome Upgrade(unsigned build) const {
        // Writes the version file named by -p, then runs the whole program.
        a_.WriteFile(kVersion, "buildnumber=" + std::to_string(build) + "\n");
        return a_.Run({"-c", "before_service_start", "-p", kVersion});
    }
    // The plain text of a new-scheme value, decrypted in the appliance.
    std::string Plain(const std::string& stored) const {
        // The decryption runs in the appliance. The text returns through /tmp/plain, because the
        // call itself only returns an int.
        const auto o = a_.Call([stored] {
            std::vector<char> out(stored.size() + 1);
            const int n = QLIBCryptSzDecrypt(stored.c_str(), out.data(), static_cast<int>(out.size()));
            sdktest::Report("/tmp/plain", n > 0 ? std::string(out.data()) : std::string("<undecryptable>"));
            return 0;
        });
        return a_.ReadFile("/tmp/plain");
    }
    // The masked lines this family logged.
    static Lines Ours(const bench::Outcome& o) {
        // Keeps only lines from backup.cpp, masked. Lines logged by other families are dropped, so
        // whole-list comparisons stay exact.
        Lines lines;
        for (const auto& l : o.logs)
            if (l.text.find("backup.cpp") != std::string::npos) lines.push_back(upgrade_test::MaskLine(l.text));
        return lines;
    }
    // An exact match on a masked line. Expected lines that end in "\n" therefore require the
    // message to end in a newline too.
    static bool Has(const bench::Outcome& o, const std::string& line) {
        for (const auto& l : Ours(o))
            if (l == line) return true;
        return false;
    }
    // No message of the run holds one of `secrets`.
    static void ExpectNoSecretLogged(const bench::Outcome& o, const std::vector<std::string>& secrets) {
        // Scans every log line of the run, not only this family's.
        for (const auto& l : o.logs)
            for (const auto& s : secrets) EXPECT_EQ(l.text.find(s), std::string::npos) << l.text;
    }
    // Gives "none" for a missing file, else the octal permission bits and the uid:gid.
    std::string Stat(const char* path) const {
        struct stat st {};
        if (stat(a_.Path(path).c_str(), &st) != 0) return "none";
        char buf[64];
        snprintf(buf, sizeof(buf), "%o %u:%u", st.st_mode & 07777, st.st_uid, st.st_gid);
        return buf;
    }
    void Own(const char* path, const char* ownerMode) const {
        // An ASSERT inside a void helper only leaves the helper; the calling test goes on after a
        // failed chown.
        ASSERT_EQ(bench::HostShell(std::string("chown ") + ownerMode + " " + a_.Path(path)), 0);
    }

    bench::FakeAppliance a_;
};

TEST_F(BackupSteps, RsyncdSecretsEncodesPlainPassCodesAndLocksTheFileDown) {
    // An already new-form value that must come through unchanged.
    const std::string fresh = [] {
        return std::string("{q2}") + "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
    }();
    // Covers a comment, a blank line, surrounding spaces, a line without a bar, an already-new
    // value, a value with a 0xff byte and an embedded NUL, and a last line without a newline.
    a_.WriteFile(kSecrets,
                 "# rsync secrets\n\nalice:rw|plain pass\n  bob:ro|YWJj  \nnobar line\ncarol:rw|" + fresh +
                     "\ndave|x\xff" + std::string("\0tail", 5) + "\nerin:rw|last!",
                 0644);
    // The file starts owned by 1000:1000 at mode 644, so the step must reset both.
    Own(kSecrets, "1000:1000");
    const auto o = Step(UpdateRsyncdSecrets);
    EXPECT_EQ(o.value, 0);
    // Comments, blank lines and the line without a bar are dropped, bob's line is trimmed, and
    // every line ends in a newline.
    EXPECT_EQ(a_.ReadFile(kSecrets), "alice:rw|cGxhaW4gcGFzcw==\nbob:ro|YWJj\ncarol:rw|" + fresh +
                                         "\ndave|eP8=\nerin:rw|bGFzdCE=\n");
    EXPECT_EQ(Stat(kSecrets), "640 0:25");
    EXPECT_TRUE(Has(o, "backup.cpp:# UpdateRsyncdSecrets, err=0")) << o.LogText();
    // The log shows only the length of alice's value: "plain pass" is 10 bytes.
    EXPECT_TRUE(o.Logged("szPtr=<10 bytes>, len=10")) << o.LogText();
    ExpectNoSecretLogged(o, {"plain pass", "cGxhaW4gcGFzcw", "YWJj", "abc", "last!", "bGFzdCE"});
    // A grep exit code of 1 means no file starting with "rsyncd.secrets." is left in /etc.
    EXPECT_EQ(bench::HostShell("ls -a " + a_.Path("/etc") + " | grep -q rsyncd.secrets."), 1) << "temp left";

    // Run again: nothing changes.
    const std::string once = a_.ReadFile(kSecrets);
    // A second pass over converted content must leave every byte as it is.
    EXPECT_EQ(Step(UpdateRsyncdSecrets).value, 0);
    EXPECT_EQ(a_.ReadFile(kSecrets), once);

    a_.Remove(kSecrets);
    const auto missing = Step(UpdateRsyncdSecrets);
    // A missing file gives -1 and logs errno 2, and the step does not create the file.
    EXPECT_EQ(missing.value, -1);
    EXPECT_EQ(Ours(missing), (Lines{"backup.cpp:# fail to open [/etc/rsyncd.secrets]! errno=2/No such file or directory",
                                    "backup.cpp:# UpdateRsyncdSecrets, err=-1"}));
    EXPECT_FALSE(a_.Exists(kSecrets));
}

TEST_F(BackupSteps, LocalbkpTurnsTheUsbKeysIntoATask) {
    a_.WriteFile(kDefaults, "maxshares=\"4\"\n");
    // The usb keys sit between a and z, and only a and z remain afterwards.
    a_.WriteFile(kInfo, "a=\"1\"\nusbbkpshares=\"Public,Multimedia\"\nusbbkpid=\"20120304050607-ABCD\"\n"
                        "usbbkpresult=\"finished\"\nz=\"2\"\n");
    // The qorvusbbkp line is removed. A tab-separated qorvlocalbkp line with the same schedule "10
    // 3 * * 1" is appended after the lines that stay.
    a_.WriteFile("/etc/crontab", "10 3 * * 1 root /usr/qorv/bin/qorvusbbkp -x\n0 1 * * * root /bin/other\n");
    const auto o = Step(UpdateLocalbkp);
    EXPECT_EQ(o.value, 0) << o.LogText();
    const std::string task = a_.ReadFile(kLocalBkp);
    // The date is cut from the id: "20120304050607-ABCD" gives "2012/03/04 05:06". The shares
    // "Public,Multimedia" give "/Public:/Multimedia".
    EXPECT_EQ(task,
              "\n[MyBackupSet]\n\tincrbkp=\"0\"\n\tlast_bkp_time=\"2012/03/04 05:06\"\n"
              "\tdest_id=\"20120304050607-ABCD\"\n\tlast_bkp_result=\"finished\"\n\tdest_type=\"usbbkp\"\n"
              "\tbkp_folders=\"/Public:/Multimedia\"\n\tbkp_apps=\"\"\n\tdest_share=\"usbbackup\"\n"
              "\tmaxConfVersion=\"1\"\n");
    EXPECT_EQ(a_.ReadFile(kInfo), "a=\"1\"\nz=\"2\"\n");
    EXPECT_EQ(a_.ReadFile("/etc/crontab"),
              "0 1 * * * root /bin/other\n10\t3\t*\t*\t1\troot\t/usr/qorv/bin/qorvlocalbkp -a \"MyBackupSet\"\n");
    EXPECT_TRUE(Has(o, "backup.cpp:# UpdateLocalbkp, err=0")) << o.LogText();

    const std::string info = a_.ReadFile(kInfo);
    const std::string crontab = a_.ReadFile("/etc/crontab");

    // A cut after the task file was made, or after the keys went, leaves the
    // rest of the conversion to the next pass, which ends where one pass ends.
    struct Cut {
        const char* name;
        bool keysLeft;
    };
    // Both cuts leave the task file in place and put the old crontab back; only the first also
    // puts the keys back. The step still returns 0 but logs err=-1, and all three files end as
    // after the single full pass.
    for (const Cut& cut : {Cut{"before the keys went", true}, Cut{"before the schedule moved", false}}) {
        SCOPED_TRACE(cut.name);
        if (cut.keysLeft)
            a_.WriteFile(kInfo, "a=\"1\"\nusbbkpshares=\"Public,Multimedia\"\nusbbkpid=\"20120304050607-ABCD\"\n"
                                "usbbkpresult=\"finished\"\nz=\"2\"\n");
        a_.WriteFile("/etc/crontab", "10 3 * * 1 root /usr/qorv/bin/qorvusbbkp -x\n0 1 * * * root /bin/other\n");
        const auto again = Step(UpdateLocalbkp);
        EXPECT_EQ(again.value, 0);
        EXPECT_EQ(Ours(again), Lines{"backup.cpp:# UpdateLocalbkp, err=-1"});
        EXPECT_EQ(a_.ReadFile(kLocalBkp), task);
        EXPECT_EQ(a_.ReadFile(kInfo), info);
        EXPECT_EQ(a_.ReadFile("/etc/crontab"), crontab);
    }

    // A task file that this conversion did not make is left as it is, and
    // so are the keys.
    a_.WriteFile(kLocalBkp, "[Mine]\n\tdest_type=\"usb\"\n");
    // A task file without MyBackupSet is not treated as this conversion's output, so neither it
    // nor the key is touched.
    a_.WriteFile(kInfo, "usbbkpshares=\"x\"\n");
    const auto other = Step(UpdateLocalbkp);
    EXPECT_EQ(other.value, 0);
    EXPECT_EQ(Ours(other), Lines{"backup.cpp:# UpdateLocalbkp, err=-1"});
    EXPECT_EQ(a_.ReadFile(kLocalBkp), "[Mine]\n\tdest_type=\"usb\"\n");
    EXPECT_EQ(a_.ReadFile(kInfo), "usbbkpshares=\"x\"\n");
}

// The host name and the network card only make the task id, which is never
// written: without a card the task is made all the same.
TEST_F(BackupSteps, LocalbkpNeedsNoNetworkCard) {
    a_.WriteFile(kDefaults, "maxshares=\"4\"\n");
    a_.WriteFile(kInfo, "usbbkpshares=\"Public\"\nusbbkpid=\"20120304050607-ABCD\"\nusbbkpresult=\"ok\"\n");
    const auto o = a_.Call([] {
        // -100 tells a failed unshare apart from the step's own result. In the new network
        // namespace only a loopback card exists.
        if (unshare(CLONE_NEWNET) != 0) return -100;  // only a loopback card here
        return UpdateLocalbkp();
    });
    EXPECT_EQ(o.value, 0) << o.LogText();
    EXPECT_TRUE(Has(o, "backup.cpp:# UpdateLocalbkp, err=0")) << o.LogText();
    EXPECT_EQ(a_.ReadFile(kLocalBkp),
              "\n[MyBackupSet]\n\tincrbkp=\"0\"\n\tlast_bkp_time=\"2012/03/04 05:06\"\n"
              "\tdest_id=\"20120304050607-ABCD\"\n\tlast_bkp_result=\"ok\"\n\tdest_type=\"usbbkp\"\n"
              "\tbkp_folders=\"/Public\"\n\tbkp_apps=\"\"\n\tdest_share=\"usbbackup\"\n"
              "\tmaxConfVersion=\"1\"\n");
    // Every key of the info file was a usb key, so it ends empty.
    EXPECT_EQ(a_.ReadFile(kInfo), "");
}

TEST_F(BackupSteps, LocalbkpWithoutSharesTakesEveryLocalShareAndFailsWithoutMaxshares) {
    a_.WriteFile(kDefaults, "maxshares=\"4\"\n");
    // The sections global and homes are not taken as shares, while Public and Web are, which gives
    // "/Public:/Web".
    a_.WriteFile("/usr/qorv/etc/smb.conf", "[global]\n\tx = 1\n[Public]\n\tpath = /p\n[homes]\n[Web]\n");
    // The id "bad" yields no date, so last_bkp_time stays empty, and the key is still removed.
    a_.WriteFile(kInfo, "usbbkpid=\"bad\"\n");
    const auto o = Step(UpdateLocalbkp);
    EXPECT_EQ(o.value, 0) << o.LogText();
    const std::string task = a_.ReadFile(kLocalBkp);
    EXPECT_EQ(ValueOf(task, "bkp_folders"), "/Public:/Web");
    EXPECT_EQ(ValueOf(task, "last_bkp_time"), "");
    EXPECT_EQ(a_.ReadFile(kInfo), "");

    a_.Remove(kLocalBkp);
    // Without maxshares in the defaults file the step fails before writing any task file.
    a_.WriteFile(kDefaults, "model=\"x\"\n");
    const auto no = Step(UpdateLocalbkp);
    EXPECT_EQ(no.value, -1);
    EXPECT_EQ(Ours(no), Lines{"backup.cpp:# QLIBCFileGetKeyValue() failed!! szFile=[/etc.defaults/qorvinfo.conf], "
                              "szKey=[maxshares], qorverr=[0x2000]"});
    EXPECT_FALSE(a_.Exists(kLocalBkp));
}

TEST_F(BackupSteps, AddRsyncCharSet) {
    struct Case {
        const char* before;  // nullptr: no file
        const char* after;
        int result;
    };
    // "charset = UTF-8" counts as present, but "charset = latin1" does not, so that file gets a
    // utf-8 line appended. A file with no final newline gets one before the new line.
    const std::vector<Case> cases = {
        {"uid = root\ncharset = UTF-8\n", "uid = root\ncharset = UTF-8\n", 0},
        {"uid = root\n", "uid = root\ncharset = utf-8\n", 0},
        {"charset = latin1\nuid = root", "charset = latin1\nuid = root\ncharset = utf-8\n", 0},
        {"", "charset = utf-8\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.before);
        a_.WriteFile("/etc/rsyncd.conf", c.before, 0600);
        const auto o = Step(UpdateAddRsyncCharSetInfo);
        EXPECT_EQ(o.value, c.result);
        EXPECT_EQ(a_.ReadFile("/etc/rsyncd.conf"), c.after);
        // Each rewrite keeps mode 600 owned by 0:0.
        EXPECT_EQ(Stat("/etc/rsyncd.conf"), "600 0:0");
        EXPECT_EQ(Ours(o), Lines{"backup.cpp:# UpdateAddRsyncCharSetInfo"});
    }
    a_.MakeDir("/etc/rsyncd.conf.d");
    a_.Remove("/etc/rsyncd.conf");
    // A directory in place of the file makes the add-line call fail, and the step returns -1.
    a_.MakeDir("/etc/rsyncd.conf");
    const auto dir = Step(UpdateAddRsyncCharSetInfo);
    EXPECT_EQ(dir.value, -1);
    EXPECT_EQ(Ours(dir),
              Lines{"backup.cpp:# QLIBCFileAddLine(szFile=[/etc/rsyncd.conf], szKey=[charset]) failed"});
}

TEST_F(BackupSteps, NetBkpReencodesEveryStoreOnceAndKeepsWhatItCannotRead) {
    // t1 has a decodable pass code, t2's pass code is not Base64, and t3 has no pass code at all.
    a_.WriteFile(kNetBkp, "[t1]\n\tbkp_server=\"host\"\n\tserver_pass2=\"" + OldStored("net pass") +
                              "\"\n\tbkp_shares=\"a,b\"\n[t2]\n\tserver_pass2=\"not base64!\"\n[t3]\n\tbkp_ip=\"1.2.3.4\"\n",
                 0600);
    a_.WriteFile(kS3Bkp, "[c1]\n\tsecretkey=\"" + OldStored("cloud key") + "\"\n", 0640);
    a_.WriteFile(kMysql, "user=\"root\"\npassword=\"" + OldStored("db pass") + "\"\n", 0600);
    a_.WriteFile(kSecrets, "rsync:x|" + OldStored("rsync pass") + "\nsecond|line\nthird", 0600);
    const std::string t2t3 = "[t2]\n\tserver_pass2=\"not base64!\"\n[t3]\n\tbkp_ip=\"1.2.3.4\"\n";

    std::string first;
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        const auto o = Step(UpdateNetBkp);
        EXPECT_EQ(o.value, 0);
        const std::string net = a_.ReadFile(kNetBkp);
        EXPECT_EQ(Plain(ValueOf(net, "server_pass2")), "net pass");
        EXPECT_EQ(ValueOf(net, "bkp_shares"), "a,b");
        // t2 and t3 come out byte for byte as written.
        EXPECT_EQ(net.substr(net.find("[t2]")), t2t3) << "tasks without a readable pass code are not written";
        EXPECT_EQ(Plain(ValueOf(a_.ReadFile(kS3Bkp), "secretkey")), "cloud key");
        const std::string mysql = a_.ReadFile(kMysql);
        // The first 12 characters are the untouched user line "user=\"root\"\n".
        EXPECT_EQ(mysql.substr(0, 12), "user=\"root\"\n");
        EXPECT_EQ(Plain(ValueOf(mysql, "password")), "db pass");
        const std::string secrets = a_.ReadFile(kSecrets);
        const std::string line1 = secrets.substr(0, secrets.find('\n'));
        EXPECT_EQ(line1.substr(0, 8), "rsync:x|");
        EXPECT_EQ(Plain(line1.substr(8)), "rsync pass");
        // Lines after the first, including "third" without a newline, stay as they were.
        EXPECT_EQ(secrets.substr(line1.size()), "\nsecond|line\nthird");
        // Modes are kept, 600 or 640, and each file ends owned by 0:0.
        for (const char* f : {kNetBkp, kMysql, kSecrets}) EXPECT_EQ(Stat(f), "600 0:0") << f;
        EXPECT_EQ(Stat(kS3Bkp), "640 0:0");
        ExpectNoSecretLogged(o, {"net pass", "cloud key", "db pass", "rsync pass", "not base64!"});
        const std::string all = net + a_.ReadFile(kS3Bkp) + mysql + secrets;
        if (run == 0) {
            // The log gives only the length of the bad value: "not base64!" is 11 bytes.
            EXPECT_TRUE(Has(o, "backup.cpp:# Decode Old pass code [<11 bytes>] fail!!!\n")) << o.LogText();
            // The net task file reports err -1, yet the step as a whole still returns 0.
            EXPECT_TRUE(Has(o, "backup.cpp:# UpdateNetbkpConf, err: -1")) << o.LogText();
            EXPECT_TRUE(Has(o, "backup.cpp:# UpdateS3NetbkpConf, err: 0")) << o.LogText();
            EXPECT_TRUE(Has(o, "backup.cpp:# UpdateMySQLPass, err=0")) << o.LogText();
            first = all;
        } else {
            EXPECT_EQ(all, first) << "the second run encrypts nothing again";
        }
        EXPECT_TRUE(Has(o, "backup.cpp:# UpdateRsyncSecrets")) << o.LogText();
        // The step's own summary is the last line this family logs.
        EXPECT_EQ(Ours(o).back(), "backup.cpp:# UpdateNetBkp");
    }
}

TEST_F(BackupSteps, NetBkpWithoutItsFiles) {
    struct Case {
        const char* what;
        std::function<void()> setUp;
        std::vector<std::string> logged;
    };
    const std::vector<Case> cases = {
        {"nothing", [] {},
         {"backup.cpp:# Not found /etc/mysql.pass", "backup.cpp:# Open rsyncd.secrets Fail!!! "}},
        {"empty secrets",
         [this] { a_.WriteFile(kSecrets, ""); },
         {"backup.cpp:# /etc/rsyncd.secrets can not get content from file "}},
        {"no colon",
         [this] { a_.WriteFile(kSecrets, "rsync|" + OldStored("p") + "\n"); },
         {"backup.cpp:# /etc/rsyncd.secrets format error! "}},
        {"no line end",
         [this] { a_.WriteFile(kSecrets, "rsync:x|" + OldStored("p")); },
         {"backup.cpp:# /etc/rsyncd.secrets format error! "}},
        {"mysql without password",
         [this] { a_.WriteFile(kMysql, "user=\"root\"\n"); },
         {"backup.cpp:# UpdateMySQLPass, err=0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both files are removed before every case, so one case's input cannot reach the next.
        for (const char* f : {kSecrets, kMysql}) a_.Remove(f);
        c.setUp();
        const std::string secrets = a_.Exists(kSecrets) ? a_.ReadFile(kSecrets) : "";
        const auto o = Step(UpdateNetBkp);
        // Every missing or malformed input still gives 0. Only the logged lines, some with
        // trailing spaces, differ.
        EXPECT_EQ(o.value, 0);
        for (const auto& l : c.logged) EXPECT_TRUE(Has(o, l)) << l << "\n" << o.LogText();
        if (a_.Exists(kSecrets)) {
            EXPECT_EQ(a_.ReadFile(kSecrets), secrets);
        }
        EXPECT_EQ(Ours(o).back(), "backup.cpp:# UpdateNetBkp");
    }
}

TEST_F(BackupSteps, NetbkpConfigServerName) {
    struct Case {
        const char* server;
        const char* ip;
        const char* stored;
    };
    const std::vector<Case> cases = {
        {"*host", "host", ""}, {"*name", "10.0.0.1", "name"}, {"name", "10.0.0.1", "name"},
        {"10.0.0.1", "10.0.0.1", ""}, {"**x", "", "*x"}, {"", "", ""}, {"*", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server);
        a_.WriteFile(kNetBkp, std::string("[t]\n\tbkp_server=\"") + c.server + "\"\n\tbkp_ip=\"" + c.ip +
                                  "\"\n\tbkp_shares=\"s\"\n", 0600);
        const auto o = Step(UpdateNetbkpConfigServerName);
        EXPECT_EQ(o.value, 0);
        const std::string net = a_.ReadFile(kNetBkp);
        EXPECT_EQ(ValueOf(net, "bkp_server"), c.stored);
        EXPECT_EQ(ValueOf(net, "bkp_ip"), c.ip);
        EXPECT_EQ(ValueOf(net, "bkp_shares"), "s");
        EXPECT_EQ(Stat(kNetBkp), "600 0:0");
        EXPECT_EQ(Ours(o), Lines{"backup.cpp:# UpdateNetbkpConfigServerName, retVal: 0"});
    }
    a_.Remove(kNetBkp);
    // A directory in place of the task file makes the task read fail, so the step returns -1.
    a_.MakeDir(kNetBkp);
    const auto dir = Step(UpdateNetbkpConfigServerName);
    EXPECT_EQ(dir.value, -1);
    EXPECT_EQ(Ours(dir), Lines{"backup.cpp:# QORVBackupConfGetAll() failed!!\n"});
}

TEST_F(BackupSteps, FileSecKeysReencryptsEachFileOnItsOwn) {
    const std::string ldap = "[root]\nbindpw=" + OldCipher("ldap pw") + "\nbinddn=cn=admin\n";
    a_.WriteFile(kLdap, ldap, 0600);
    // Only a [Google Cloud Print] section is converted (see the program test), so [Other] stays as
    // written.
    a_.WriteFile(kPrinter, "[Other]\ngoogle pass=x\n", 0644);
    // m1 converts, m2's value cannot be decrypted, and m3 has no password. The step reports -1 for
    // m2 while still converting m1 and ldap.
    a_.WriteFile(kMount, "[m1]\npassword=" + OldCipher("m1 pw") + "\nuser=u\n[m2]\npassword=garbage\n[m3]\nuser=v\n",
                 0600);
    const auto o = Step(UpdateFileSecKeys);
    EXPECT_EQ(o.value, -1) << "m2 cannot be decrypted";
    const std::string l = a_.ReadFile(kLdap);
    EXPECT_EQ(Plain(ValueOf(l, "bindpw")), "ldap pw");
    EXPECT_EQ(ValueOf(l, "binddn"), "cn=admin");
    EXPECT_EQ(a_.ReadFile(kPrinter), "[Other]\ngoogle pass=x\n");
    const std::string m = a_.ReadFile(kMount);
    EXPECT_EQ(Plain(ValueOf(m, "password")), "m1 pw");
    EXPECT_NE(m.find("[m2]\npassword=garbage\n[m3]\nuser=v\n"), std::string::npos) << m;
    EXPECT_EQ(Stat(kLdap), "600 0:0");
    ASSERT_EQ(Ours(o).size(), 1u) << o.LogText();
    // Only the prefix is compared, since the rest of the line carries a source location.
    EXPECT_EQ(Ours(o)[0].rfind("backup.cpp:# decrypt old field in [/usr/qorv/etc/mount.conf][m2][password] "
                               "failed[0x0D00 pass_crypt.cpp:", 0), 0u) << o.LogText();
    ExpectNoSecretLogged(o, {"ldap pw", "m1 pw", "garbage"});

    // Again, with the broken value mended: what is new already stays.
    a_.WriteFile(kMount, m.substr(0, m.find("[m2]")) + "[m2]\npassword=" + OldCipher("m2 pw") + "\n", 0600);
    const auto again = Step(UpdateFileSecKeys);
    EXPECT_EQ(again.value, 0) << again.LogText();
    // Values already in the new scheme are not re-encrypted on the second pass.
    EXPECT_EQ(a_.ReadFile(kLdap), l);
    const std::string m2 = a_.ReadFile(kMount);
    EXPECT_EQ(m2.substr(0, m2.find("[m2]")), m.substr(0, m.find("[m2]")));
    // 14 is the length of "[m2]\npassword=", and one more character is dropped for the final
    // newline.
    EXPECT_EQ(Plain(m2.substr(m2.find("[m2]\npassword=") + 14, m2.size() - m2.find("[m2]\npassword=") - 15)),
              "m2 pw");

    for (const char* f : {kLdap, kPrinter, kMount}) a_.Remove(f);
    // With none of the three files present, the step returns 0.
    EXPECT_EQ(Step(UpdateFileSecKeys).value, 0);
}

TEST_F(BackupSteps, BkpSharesToFolders) {
    struct Case {
        const char* what;
        std::string local, net, s3;  // "" : no file
        std::string localAfter, netAfter, s3After;
        int result;
        const char* logged;
    };
    // bkp_folders is appended at the end of the section, and shares become "/a:/b". In the fourth
    // case, the failure on the local file leaves the net file unconverted. In the fifth case, the
    // step logs the S3 failure and leaves every file unchanged.
    const std::vector<Case> cases = {
        {"converted everywhere",
         "[l]\n\tbkp_shares=\"a,b\"\n\tdest_type=\"usb\"\n", "[n]\n\tbkp_shares=\"s\"\n", "[c]\n\tbkp_shares=\"\"\n",
         "[l]\n\tdest_type=\"usb\"\n\tbkp_folders=\"/a:/b\"\n", "[n]\n\tbkp_folders=\"/s\"\n", "[c]\n\tbkp_folders=\"\"\n",
         0, nullptr},
        {"folders kept, shares dropped",
         "[l]\n\tbkp_folders=\"/x\"\n\tbkp_shares=\"y\"\n", "", "",
         "[l]\n\tbkp_folders=\"/x\"\n", "", "", 0, nullptr},
        {"an empty folder list beside shares is converted",
         "", "[n]\n\tbkp_folders=\"\"\n\tbkp_shares=\"p,q\"\n", "[c]\n\tbkp_folders=\"\"\n",
         "", "[n]\n\tbkp_folders=\"/p:/q\"\n", "[c]\n\tbkp_folders=\"\"\n", 0, nullptr},
        {"a task with neither stops the step",
         "[l]\n\tdest_type=\"usb\"\n", "[n]\n\tbkp_shares=\"s\"\n", "",
         "[l]\n\tdest_type=\"usb\"\n", "[n]\n\tbkp_shares=\"s\"\n", "", -1,
         "backup.cpp:# Failed to UpdateLocalBkpConf"},
        {"no sections", "# none\n", "", "[c]\n\tbkp_shares=\"" + std::string(4094, 'x') + "\"\n",
         "# none\n", "", "[c]\n\tbkp_shares=\"" + std::string(4094, 'x') + "\"\n", -1,
         "backup.cpp:# Failed to UpdateS3BkpConf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<std::pair<const char*, const std::string*>> files = {
            {kLocalBkp, &c.local}, {kNetBkp, &c.net}, {kS3Bkp, &c.s3}};
        for (const auto& [path, text] : files) {
            a_.Remove(path);
            // An empty text means the file is not written, and afterwards it must be absent.
            if (!text->empty()) a_.WriteFile(path, *text, 0640);
        }
        const auto o = Step(UpdateBkpSharesToFolders);
        EXPECT_EQ(o.value, c.result);
        const std::vector<std::pair<const char*, const std::string*>> after = {
            {kLocalBkp, &c.localAfter}, {kNetBkp, &c.netAfter}, {kS3Bkp, &c.s3After}};
        for (const auto& [path, text] : after) {
            if (text->empty()) {
                EXPECT_FALSE(a_.Exists(path)) << path;
                continue;
            }
            EXPECT_EQ(a_.ReadFile(path), *text) << path;
            // Each rewritten file keeps the mode 640 it was written with and ends owned by 0:0.
            EXPECT_EQ(Stat(path), "640 0:0") << path;
        }
        if (c.logged != nullptr) {
            EXPECT_TRUE(Has(o, c.logged)) << o.LogText();
        }
    }
}

TEST_F(BackupSteps, EventAndSmsPassCodesEndInTheNewScheme) {
    a_.WriteFile(kInfo, "a=\"1\"\neventpass=\"mail pw\"\nz=\"2\"\n", 0600);
    a_.WriteFile(kSms, "[qorvsms]\nuser=\"u\"\npasswd=\"" + OldStored("sms pw") + "\"\n[other]\nx=1\n", 0600);
    const auto e = Step(UpdateEncryptEventPass);
    EXPECT_EQ(e.value, 0);
    const std::string info = a_.ReadFile(kInfo);
    EXPECT_EQ(ValueOf(info, "eventpass"), "<absent>");
    // The plain eventpass moves to the end in the old stored form. The SecKey step then brings it
    // to the new scheme.
    EXPECT_EQ(info, "a=\"1\"\nz=\"2\"\neventpasscrypted=\"" + OldStored("mail pw") + "\"\n");

    std::string afterFirst;
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        const auto k = Step(UpdateEventPassSecKey);
        const auto s = Step(UpdateSmsPassSecKey);
        EXPECT_EQ(k.value, 0) << k.LogText();
        EXPECT_EQ(s.value, 0) << s.LogText();
        const std::string now = a_.ReadFile(kInfo);
        // The first 12 characters are the two untouched keys, a and z.
        EXPECT_EQ(now.substr(0, 12), "a=\"1\"\nz=\"2\"\n");
        EXPECT_EQ(Plain(ValueOf(now, "eventpasscrypted")), "mail pw");
        const std::string sms = a_.ReadFile(kSms);
        EXPECT_EQ(Plain(ValueOf(sms, "passwd")), "sms pw");
        EXPECT_EQ(ValueOf(sms, "user"), "u");
        EXPECT_NE(sms.find("[other]\nx=1\n"), std::string::npos);
        EXPECT_EQ(Stat(kSms), "600 0:0");
        if (run == 0) {
            afterFirst = now + sms;
        } else {
            // The second pass must leave both files byte for byte as after the first.
            EXPECT_EQ(now + sms, afterFirst);
        }
        ExpectNoSecretLogged(k, {"mail pw"});
    }

    struct Bad {
        const char* value;
        const char* logged;
    };
    // The first value fails Base64 decoding. The second decodes but fails the old decryption. Both
    // steps return -1 and log only that failure.
    for (const Bad& b : std::vector<Bad>{{"not base64", "backup.cpp:# QORVEncodingBase64Decode failed"},
                                          {"YWJjZA==", "backup.cpp:# QORVStrCrypt failed"}}) {
        SCOPED_TRACE(b.value);
        const std::string before = std::string("eventpasscrypted=\"") + b.value + "\"\n";
        a_.WriteFile(kInfo, before);
        a_.WriteFile(kSms, std::string("[qorvsms]\npasswd=\"") + b.value + "\"\n");
        const auto k = Step(UpdateEventPassSecKey);
        const auto s = Step(UpdateSmsPassSecKey);
        EXPECT_EQ(k.value, -1);
        EXPECT_EQ(s.value, -1);
        EXPECT_EQ(Ours(k), Lines{b.logged});
        EXPECT_EQ(Ours(s), Lines{b.logged});
        // The info file stays as written on failure.
        EXPECT_EQ(a_.ReadFile(kInfo), before);
    }
    a_.Remove(kInfo);
    a_.Remove(kSms);
    // With no info file and no sms file, each step returns 0.
    for (auto* step : {UpdateEncryptEventPass, UpdateEventPassSecKey, UpdateSmsPassSecKey})
        EXPECT_EQ(Step(step).value, 0);
}

}  // namespace
