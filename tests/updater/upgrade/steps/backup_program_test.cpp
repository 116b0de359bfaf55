// The backup configuration and pass code steps through the whole program:
// updater -c before_service_start with each step's build, and an appliance
// of an old build carried forward twice. Later steps of every family run in
// the same call, so only the files these steps own are compared.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "sdk/appliance/encoding.h"
#include "sdk/appliance/pass_crypt.h"
#include "sdk/backup_task.h"
#include "tests/bench/bench.h"
#include "tests/bench/old_pass_codes.h"
#include "tests/sdk/sdk_fixture.h"
#include "tests/updater/upgrade/upgrade_fixture.h"

namespace {

using A = const bench::FakeAppliance&;
using O = const bench::Outcome&;

// These paths name files inside the fake appliance: Stat maps them to host paths through a.Path,
// and ReadFile and WriteFile take them as they are.
constexpr const char* kVersion = "/etc.defaults/VERSION";
constexpr const char* kInfo = "/etc/qorvinfo.conf";
constexpr const char* kSecrets = "/etc/rsyncd.secrets";
constexpr const char* kNetBkp = "/etc/qorvnetbkp.conf";
constexpr const char* kS3Bkp = "/etc/qorvnetbkps3.conf";
constexpr const char* kLocalBkp = "/etc/qorvlocalbkp.conf";
constexpr const char* kMysql = "/etc/mysql.pass";
constexpr const char* kSms = "/usr/qorv/etc/qorvsms.conf";
constexpr const char* kLdap = "/usr/qorv/etc/private/ldapbrowser.conf";
constexpr const char* kPrinter = "/usr/qorv/etc/printer.conf";
constexpr const char* kMount = "/usr/qorv/etc/mount.conf";
constexpr const char* kSmbPasswd = "/usr/qorv/etc/private/smbpasswd";

using bench::OldCipher;  // old-scheme cipher text, as sectioned files keep it
using bench::OldStored;  // its Base64, as key/value and task files keep it

// The values of `key` in the lines "<indent>key=..." of `text`, quotes removed.
std::vector<std::string> ValuesOf(const std::string& text, const std::string& key) {
    // Walks `text` one line at a time, drops the leading spaces and tabs, and keeps each line that
    // starts with `key` followed directly by '='. So "eventpass" does not match a line
    // "eventpasscrypted=...", which the check for build 2178 relies on. Example: with key
    // "bkp_folders", the line "\tbkp_folders=\"/a\"" gives "/a".
    std::vector<std::string> values;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        // A last line without a newline is still read. The next pos is then past the end, and the
        // loop stops.
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        line.erase(0, line.find_first_not_of(" \t"));
        if (line.rfind(key + "=", 0) == 0) {
            std::string v = line.substr(key.size() + 1);
            // Quotes are removed only when the value both starts and ends with one, so a lone '"'
            // stays part of the value.
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
            values.push_back(v);
        }
        pos = end + 1;
    }
    return values;
}
// Gives the first match. When the key is missing it gives the marker "<absent>", which never
// equals an expected plain text or an empty value.
std::string ValueOf(const std::string& text, const std::string& key) {
    const auto v = ValuesOf(text, key);
    return v.empty() ? "<absent>" : v.front();
}

// Decrypts each of `stored` with the new scheme in the appliance.
std::vector<std::string> Plain(A a, const std::vector<std::string>& stored) {
    // The decryption runs inside the appliance, and the lambda can only return an int. Each result
    // therefore goes back through /tmp/plain as one line, in the order of `stored`. A decrypt call
    // that returns 0 or less shows up as "<undecryptable>".
    a.Call([stored] {
        std::string all;
        for (const auto& s : stored) {
            std::vector<char> out(s.size() + 1);
            all += (QLIBCryptSzDecrypt(s.c_str(), out.data(), static_cast<int>(out.size())) > 0 ? out.data()
                                                                                               : "<undecryptable>");
            all += "\n";
        }
        sdktest::Report("/tmp/plain", all);
        return 0;
    });
    const std::string all = a.ReadFile("/tmp/plain");
    std::vector<std::string> plain;
    // Only pieces that end in a newline are taken. Every result was written with a trailing "\n",
    // so the vector has one entry per stored value.
    for (size_t p = 0, e; (e = all.find('\n', p)) != std::string::npos; p = e + 1) plain.push_back(all.substr(p, e - p));
    return plain;
}

// Splits the text into lines and sorts them, so two files with the same lines in a different key
// order compare equal. A missing final newline yields the same result as a present one, and empty
// text yields "".
std::string SortedLines(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t p = 0, e; p < text.size(); p = e + 1) {
        e = text.find('\n', p);
        if (e == std::string::npos) e = text.size();
        lines.push_back(text.substr(p, e - p));
    }
    std::sort(lines.begin(), lines.end());
    std::string sorted;
    for (const auto& l : lines) sorted += l + "\n";
    return sorted;
}

// Gives "none" for a missing file. Otherwise it gives the permission bits in octal and the
// uid:gid, e.g. "640 0:25".
std::string Stat(A a, const char* path) {
    struct stat st {};
    if (stat(a.Path(path).c_str(), &st) != 0) return "none";
    char buf[64];
    snprintf(buf, sizeof(buf), "%o %u:%u", st.st_mode & 07777, st.st_uid, st.st_gid);
    return buf;
}

// Writes the version file that the run is pointed at with -p. It then runs the whole program with
// before_service_start.
bench::Outcome Upgrade(A a, unsigned build) {
    a.WriteFile(kVersion, "buildnumber=" + std::to_string(build) + "\n");
    return a.Run({"-c", "before_service_start", "-p", kVersion});
}

// setUp writes the files a step reads, and check inspects them after the run. A null summary skips
// the log check for that case.
struct ProgramCase {
    const char* step;
    unsigned build;
    std::function<void(A)> setUp;
    std::function<void(A, O)> check;
    const char* summary;  // a line the step logs, masked
};

TEST(BackupStepsProgram, EachStepWithItsBuild) {
    BENCH_REQUIRE();
    const std::vector<ProgramCase> cases = {
        {"UpdateRsyncdSecrets", 552,
         [](A a) { a.WriteFile(kSecrets, "# users\nu:x|plain\n", 0666); },
         [](A a, O) {
             // The comment line goes. The plain text after the bar is stored encoded. The 0666
             // file ends at 640 owned by 0:25.
             EXPECT_EQ(a.ReadFile(kSecrets), "u:x|cGxhaW4=\n");
             EXPECT_EQ(Stat(a, kSecrets), "640 0:25");
         },
         "backup.cpp:# UpdateRsyncdSecrets, err=0"},
        {"UpdateLocalbkp", 681,
         [](A a) {
             // The step also needs maxshares in the defaults file; the in-process test shows it
             // failing without it.
             a.WriteFile("/etc.defaults/qorvinfo.conf", "maxshares=\"8\"\n");
             // The date in last_bkp_time comes from the id: "20110102030405-X" gives "2011/01/02
             // 03:04".
             a.WriteFile(kInfo, "usbbkpshares=\"Public\"\nusbbkpid=\"20110102030405-X\"\nusbbkpresult=\"ok\"\n");
         },
         [](A a, O) {
             // The share "Public" becomes the folder "/Public" in the new task MyBackupSet, and
             // the result and id carry over.
             EXPECT_EQ(a.ReadFile(kLocalBkp),
                       "\n[MyBackupSet]\n\tincrbkp=\"0\"\n\tlast_bkp_time=\"2011/01/02 03:04\"\n"
                       "\tdest_id=\"20110102030405-X\"\n\tlast_bkp_result=\"ok\"\n\tdest_type=\"usbbkp\"\n"
                       "\tbkp_folders=\"/Public\"\n\tbkp_apps=\"\"\n\tdest_share=\"usbbackup\"\n"
                       "\tmaxConfVersion=\"1\"\n");
             // All three usb keys are removed from the info file once the task exists.
             for (const char* key : {"usbbkpshares", "usbbkpid", "usbbkpresult"})
                 EXPECT_TRUE(ValuesOf(a.ReadFile(kInfo), key).empty()) << key;
         },
         "backup.cpp:# UpdateLocalbkp, err=0"},
        {"UpdateAddRsyncCharSetInfo", 1100,
         [](A a) { a.WriteFile("/etc/rsyncd.conf", "uid = root\n"); },
         [](A a, O) { EXPECT_EQ(a.ReadFile("/etc/rsyncd.conf"), "uid = root\ncharset = utf-8\n"); },
         "backup.cpp:# UpdateAddRsyncCharSetInfo"},
        {"UpdateNetBkp", 1237,
         [](A a) {
             a.WriteFile(kMysql, "password=\"" + OldStored("db pw") + "\"\n", 0600);
             // The second line has no colon. It must come through untouched while the first line's
             // pass code is re-encrypted.
             a.WriteFile(kSecrets, "r:x|" + OldStored("rs pw") + "\nnext|line\n", 0600);
         },
         [](A a, O) {
             const std::string secrets = a.ReadFile(kSecrets);
             EXPECT_EQ(secrets.substr(0, 4), "r:x|");
             EXPECT_EQ(secrets.substr(secrets.find('\n')), "\nnext|line\n");
             // The stored pass code is the text between "r:x|" (4 characters) and the first
             // newline. Both values must decrypt under the new scheme.
             EXPECT_EQ(Plain(a, {ValueOf(a.ReadFile(kMysql), "password"), secrets.substr(4, secrets.find('\n') - 4)}),
                       (std::vector<std::string>{"db pw", "rs pw"}));
         },
         "backup.cpp:# UpdateNetBkp"},
        {"UpdateNetbkpConfigServerName", 1565,
         [](A a) { a.WriteFile(kNetBkp, "[t]\n\tbkp_server=\"*nas\"\n\tbkp_ip=\"10.0.0.2\"\n\tbkp_folders=\"/a\"\n"); },
         [](A a, O) {
             const std::string net = a.ReadFile(kNetBkp);
             // The leading '*' is dropped because the ip differs from the name; the in-process
             // table covers the other cases.
             EXPECT_EQ(ValueOf(net, "bkp_server"), "nas");
             EXPECT_EQ(ValueOf(net, "bkp_folders"), "/a");
         },
         "backup.cpp:# UpdateNetbkpConfigServerName, retVal: 0"},
        {"UpgradeNetBackupDataFormat", 1598, [](A a) { a.MakeDir("/var/spool"); },
         [](A a, O) { EXPECT_TRUE(a.Exists("/var/spool/update_data_format")); },
         "backup.cpp:# UpgradeNetBackupDataFormat"},
        {"UpdateFileSecKeys", 1918,
         [](A a) {
             // The printer file is sectioned, so it holds the raw old cipher, unquoted, under the
             // key "google pass".
             a.WriteFile(kPrinter, "[Google Cloud Print]\ngoogle pass=" + OldCipher("gcp pw") + "\n", 0600);
         },
         [](A a, O) {
             // The value decrypts under the new scheme, and the file keeps mode 600 with root
             // ownership.
             EXPECT_EQ(Plain(a, {ValueOf(a.ReadFile(kPrinter), "google pass")}), std::vector<std::string>{"gcp pw"});
             EXPECT_EQ(Stat(a, kPrinter), "600 0:0");
         },
         nullptr},
        {"UpdateBkpSharesToFolders", 2173,
         [](A a) { a.WriteFile(kS3Bkp, "[c]\n\tbkp_shares=\"x,y\"\n\tbucket_name=\"b\"\n"); },
         [](A a, O) { EXPECT_EQ(a.ReadFile(kS3Bkp), "[c]\n\tbkp_folders=\"/x:/y\"\n\tbucket_name=\"b\"\n"); },
         nullptr},
        {"UpdateEncryptEventPass", 2178,
         [](A a) { a.WriteFile(kInfo, "eventpass=\"mail pw\"\n"); },
         [](A a, O) {
             const std::string info = a.ReadFile(kInfo);
             // The plain key eventpass is gone and its text now sits in eventpasscrypted.
             EXPECT_TRUE(ValuesOf(info, "eventpass").empty());
             // The re-encryption of build 2205 follows in the same run.
             EXPECT_EQ(Plain(a, ValuesOf(info, "eventpasscrypted")), std::vector<std::string>{"mail pw"});
         },
         nullptr},
        {"UpdateEventPassSecKey", 2205,
         [](A a) { a.WriteFile(kInfo, "eventpasscrypted=\"" + OldStored("ev pw") + "\"\n"); },
         [](A a, O) {
             EXPECT_EQ(Plain(a, ValuesOf(a.ReadFile(kInfo), "eventpasscrypted")), std::vector<std::string>{"ev pw"});
         },
         nullptr},
        {"UpdateSmsPassSecKey", 2205,
         [](A a) { a.WriteFile(kSms, "[qorvsms]\npasswd=\"" + OldStored("sms pw") + "\"\n", 0600); },
         [](A a, O) {
             // The sms pass code decrypts under the new scheme, and the file keeps mode 600 with
             // root ownership.
             EXPECT_EQ(Plain(a, {ValueOf(a.ReadFile(kSms), "passwd")}), std::vector<std::string>{"sms pw"});
             EXPECT_EQ(Stat(a, kSms), "600 0:0");
         },
         nullptr},
    };
    // Each case gets a fresh appliance, so no file from one step reaches the next.
    for (const ProgramCase& c : cases) {
        SCOPED_TRACE(c.step);
        bench::FakeAppliance a;
        c.setUp(a);
        const auto o = Upgrade(a, c.build);
        // ASSERT_TRUE returns from the whole test, so a run that does not exit skips every later
        // case.
        ASSERT_TRUE(o.exited) << o.err;
        c.check(a, o);
        if (c.summary != nullptr) {
            bool found = false;
            // Log lines are masked before comparing, so each summary is written in its masked
            // form.
            for (const auto& l : o.logs) found = found || upgrade_test::MaskLine(l.text) == c.summary;
            EXPECT_TRUE(found) << c.summary << "\n" << o.LogText();
        }
        // The check fails if the run logs that this step is not available.
        EXPECT_FALSE(o.Logged(std::string(c.step) + " is not available"));
    }
}

// An appliance of build 1200 carried forward, and the same run again: share
// lists become folder lists in every task, every pass code is in the new
// scheme exactly once, and the file modes stay.
TEST(BackupStepsProgram, AnOldApplianceCarriedForwardTwice) {
    BENCH_REQUIRE();
    bench::FakeAppliance a;
    // Task n1 has a starred server name that differs from its ip, plus an old-scheme pass code.
    // Task n2 has a plain server name. Both tasks hold share lists.
    a.WriteFile(kNetBkp,
                "[n1]\n\tbkp_server=\"*nas\"\n\tbkp_ip=\"10.0.0.2\"\n\tbkp_shares=\"Public,Media\"\n"
                "\tserver_pass2=\"" + OldStored("net pw") + "\"\n"
                "[n2]\n\tbkp_server=\"other\"\n\tbkp_ip=\"10.0.0.3\"\n\tbkp_shares=\"Docs\"\n",
                0600);
    a.WriteFile(kS3Bkp, "[c1]\n\tbucket_name=\"b\"\n\tbkp_shares=\"Cloud\"\n\tsecretkey=\"" + OldStored("s3 key") + "\"\n",
                0600);
    a.WriteFile(kLocalBkp, "[l1]\n\tdest_type=\"usb\"\n\tbkp_shares=\"Home,Photos\"\n", 0644);
    a.WriteFile(kMysql, "password=\"" + OldStored("db pw") + "\"\n", 0600);
    a.WriteFile(kSecrets, "rsync:x|" + OldStored("rs pw") + "\n", 0600);
    a.WriteFile(kLdap, "[root]\nbindpw=" + OldCipher("ldap pw") + "\n", 0600);
    a.WriteFile(kMount, "[m]\npassword=" + OldCipher("mnt pw") + "\n", 0600);
    a.WriteFile(kInfo, "eventpass=\"mail pw\"\n", 0644);
    a.WriteFile(kSms, "[qorvsms]\npasswd=\"" + OldStored("sms pw") + "\"\n", 0600);
    // Two smbpasswd lines. After each run only the admin line remains, and owner 0:1000 with mode
    // 640 is kept.
    a.WriteFile(kSmbPasswd, "admin:1025:x:y:[U]:LCT:\nsys:100:x:y:[U]:LCT:\n", 0640);
    ASSERT_EQ(bench::HostShell("chown 0:1000 " + a.Path(kSmbPasswd)), 0);

    // These are the files whose contents must be identical after both runs; the info file and
    // smbpasswd are not among them.
    const std::vector<const char*> files = {kNetBkp, kS3Bkp, kLocalBkp, kMysql, kSecrets, kLdap, kMount, kSms};
    std::string first;
    // Both runs use build 1200, so the second run shows whether the steps leave converted data
    // alone.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        const auto o = Upgrade(a, 1200);
        ASSERT_TRUE(o.exited) << o.err;
        const std::string net = a.ReadFile(kNetBkp);
        // A share list such as "Public,Media" becomes the folder list "/Public:/Media": each share
        // gets a leading '/', and commas become ':'.
        EXPECT_EQ(ValuesOf(net, "bkp_folders"), (std::vector<std::string>{"/Public:/Media", "/Docs"})) << net;
        EXPECT_EQ(ValuesOf(net, "bkp_server"), (std::vector<std::string>{"nas", "other"}));
        EXPECT_EQ(ValueOf(a.ReadFile(kS3Bkp), "bkp_folders"), "/Cloud");
        EXPECT_EQ(ValueOf(a.ReadFile(kLocalBkp), "bkp_folders"), "/Home:/Photos");
        for (const char* f : {kNetBkp, kS3Bkp, kLocalBkp}) EXPECT_TRUE(ValuesOf(a.ReadFile(f), "bkp_shares").empty()) << f;

        const std::string secrets = a.ReadFile(kSecrets);
        // The order here matches the expected plain texts below. The substr(8, ...) skips
        // "rsync:x|", which is 8 characters.
        const std::vector<std::string> stored = {
            ValueOf(net, "server_pass2"), ValueOf(a.ReadFile(kS3Bkp), "secretkey"),
            ValueOf(a.ReadFile(kMysql), "password"), secrets.substr(8, secrets.find('\n') - 8),
            ValueOf(a.ReadFile(kLdap), "bindpw"), ValueOf(a.ReadFile(kMount), "password"),
            ValueOf(a.ReadFile(kInfo), "eventpasscrypted"), ValueOf(a.ReadFile(kSms), "passwd")};
        EXPECT_EQ(Plain(a, stored), (std::vector<std::string>{"net pw", "s3 key", "db pw", "rs pw", "ldap pw",
                                                              "mnt pw", "mail pw", "sms pw"}));
        // The task reader hands out the plain server pass code.
        const auto rec = a.Call([] {
            // Reads the net tasks through the backup task API. A count other than 2 returns -1, so
            // rec.value exposes it. The list is freed with the same count and type.
            void** records = nullptr;
            const int n = QORVBackupConfGetAll(&records, QORV_BKP_TYPE_NET);
            if (n != 2) return -1;
            // For the first task, the reader must give the decrypted server pass code, not the
            // stored form.
            sdktest::Report("/tmp/plain", static_cast<QORVNETBKPCONF*>(records[0])->szServerPass2Plain);
            QORVBackupConfFreeAll(records, n, QORV_BKP_TYPE_NET);
            return 0;
        });
        EXPECT_EQ(rec.value, 0);
        EXPECT_EQ(a.ReadFile("/tmp/plain"), "net pw");

        EXPECT_EQ(a.ReadFile(kSmbPasswd), "admin:1025:x:y:[U]:LCT:\n");
        EXPECT_EQ(Stat(a, kSmbPasswd), "640 0:1000");
        // The secrets file is checked at mode 600 owned by 0:0, and the local task file at 644
        // owned by 0:0.
        EXPECT_EQ(Stat(a, kSecrets), "600 0:0");
        EXPECT_EQ(Stat(a, kLocalBkp), "644 0:0");
        // The task writer may write a task's keys in another order when it
        // rewrites it: the lines of each file are compared as a set.
        std::string all;
        // The "--" separator keeps the files apart, so a line moving from one file to another
        // still shows up.
        for (const char* f : files) all += SortedLines(a.ReadFile(f)) + "--\n";
        // The first run records the sorted contents, and the second run must match them.
        if (run == 0) {
            first = all;
        } else {
            EXPECT_EQ(all, first) << "the second run changes none of these files";
        }
        // No log line of either run may contain any of the plain pass codes.
        for (const auto& l : o.logs)
            for (const char* secret : {"net pw", "s3 key", "db pw", "rs pw", "ldap pw", "mnt pw", "mail pw", "sms pw"})
                EXPECT_EQ(l.text.find(secret), std::string::npos) << l.text;
    }
}

}  // namespace
