// Backup task files: reading every task of a file into records, and writing
// one task back (added, replaced, renamed) without touching the others.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "core/errors.h"
#include "sdk/backup_task.h"
#include "tests/bench/bench.h"
#include "tests/core/conf_fixture.h"
#include "tests/sdk/sdk_fixture.h"

namespace {

// A null string prints as "(null)". Fields the reader leaves empty appear in the expected dumps as
// "name=" with nothing after it, so they must come back as empty strings and not as null.
std::string S(const char* s) { return s == nullptr ? "(null)" : s; }

// Every field of a record, one "name=value" a line, in field order.
std::string Dump(const QORVNETBKPCONF& c) {
    std::ostringstream o;
    // The expected strings in the tests below follow exactly this line order. A change to the
    // dumped fields means updating every one of them.
    o << "status=" << c.lastBkpStatus << "\nssh=" << c.ssh << "\ncompression=" << c.compression
      << "\nblock=" << c.blockBkp << "\nincr=" << c.incrBkp << "\nmeta=" << c.metadataBkp << "\nea=" << c.eaBkp
      << "\ntype=" << c.serverType << "\nname=" << S(c.szSetName) << "\nserver=" << S(c.szServer)
      << "\nip=" << S(c.szServerIP) << "\nuser=" << S(c.szUser) << "\npass=" << S(c.szServerPass)
      << "\ntime=" << S(c.szLastBkpTime) << "\nmodule=" << S(c.szModule) << "\npass2=" << S(c.szServerPass2)
      << "\nfolders=" << S(c.szFolders) << "\napps=" << S(c.szApps) << "\nversion=" << c.dataVersion
      << "\nplain=" << S(c.szServerPass2Plain) << "\nlastuser=" << S(c.szLastBkpUser)
      << "\ndest=" << S(c.szDestDir) << "\ntask=" << S(c.szTaskId) << "\nmaxconf=" << c.maxConfVersion
      << "\nlimit=" << c.bandwidthLimit << "\nlimitset=" << c.blBandwidthLimitSet << "\n";
    return o.str();
}

std::string Dump(const QORVNETBKPS3CONF& c) {
    std::ostringstream o;
    // The S3 record has no compression, server or bandwidth fields; its RRS flag is dumped as
    // "rrs".
    o << "status=" << c.lastBkpStatus << "\nssh=" << c.ssh << "\nincr=" << c.incrBkp << "\nmeta=" << c.metadataBkp
      << "\nea=" << c.eaBkp << "\nrrs=" << c.rrs << "\nname=" << S(c.szSetName) << "\naccess=" << S(c.szAccessKey)
      << "\nsecret=" << S(c.szSecretKey) << "\ntime=" << S(c.szLastBkpTime) << "\nbucket=" << S(c.szBucketName)
      << "\nfolders=" << S(c.szFolders) << "\napps=" << S(c.szApps) << "\ndest=" << S(c.szDestDir)
      << "\ntask=" << S(c.szTaskId) << "\nmaxconf=" << c.maxConfVersion << "\n";
    return o.str();
}

std::string Dump(const QORVLOCALBKPCONF& c) {
    std::ostringstream o;
    // The destination type is printed as its number. In the read test below, "internal", "usb",
    // "esata", "usbbkp" and "esatabkp" map to 0 to 4, and any other text maps to -1.
    o << "desttype=" << c.destType << "\nincr=" << c.incrBkp << "\nmeta=" << c.metadataBkp << "\nea=" << c.eaBkp
      << "\nname=" << S(c.szSetName) << "\ndestid=" << S(c.szDestId) << "\nshare=" << S(c.szDestShare)
      << "\nfolders=" << S(c.szFolders) << "\napps=" << S(c.szApps) << "\ntime=" << S(c.szLastBkpTime)
      << "\nresult=" << S(c.szLastBkpResult) << "\ndest=" << S(c.szDestDir) << "\ntask=" << S(c.szTaskId)
      << "\nmaxconf=" << c.maxConfVersion << "\n";
    return o.str();
}

std::string DumpAny(int type, void* record) {
    // Any type other than NET or LOCAL is treated as an S3 record, so only the three known types
    // should be passed here.
    switch (type) {
        case QORV_BKP_TYPE_NET: return Dump(*static_cast<QORVNETBKPCONF*>(record));
        case QORV_BKP_TYPE_LOCAL: return Dump(*static_cast<QORVLOCALBKPCONF*>(record));
        default: return Dump(*static_cast<QORVNETBKPS3CONF*>(record));
    }
}

// Reads `file` as tasks of `type`: the result, then every record's dump
// separated by "--\n".
std::string ReadAll(const char* file, int type, int* result = nullptr) {
    // The list pointer starts as a dummy non-null value. " absent" then appears only if the reader
    // both returned no tasks and reset the pointer to nullptr. For example, a missing file gives
    // "count=0 absent\n" and a directory gives "count=-1 absent\n".
    void** records = reinterpret_cast<void**>(1);
    const int n = QORVBackupConfReadFile(file, type, &records);
    if (result != nullptr) *result = n;
    std::string all = "count=" + std::to_string(n) + (n <= 0 && records == nullptr ? " absent\n" : "\n");
    for (int i = 0; i < n; ++i) all += "--\n" + DumpAny(type, records[i]);
    // The list is freed only when tasks were returned.
    if (n > 0) QORVBackupConfFreeAll(records, n, type);
    return all;
}

// The lines of one section of `text` (between its header and the next line
// starting with "[" or "#"), sorted.
std::vector<std::string> SectionLines(const std::string& text, const std::string& header) {
    std::vector<std::string> lines;
    // Only the first occurrence of the header followed directly by a line end is used. A missing
    // header gives an empty list.
    const size_t at = text.find(header + "\n");
    if (at == std::string::npos) return lines;
    std::istringstream in(text.substr(at + header.size() + 1));
    std::string line;
    while (std::getline(in, line) && !line.empty() && line[0] != '[' && line[0] != '#') lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// The read tests work on files in a scratch directory. The host-mac name of this machine is kept
// because the reader puts it into default destinations and task ids.
class BackupTaskRead : public ::testing::Test {
protected:
    void SetUp() override {
        hostMac_ = sdktest::HostMacName(sdktest::ThisHostName());
        // The expected defaults contain the host-mac name, so without eth0 there is nothing to
        // compare against.
        if (hostMac_.empty()) GTEST_SKIP() << "this machine has no first network card eth0";
    }
    // This is used as m below: the default dest_directory is m, and the default task_id is m
    // followed by "_0".
    std::string hostMac_;
    // Write stores the text under the given name and returns the full path that the tests pass to
    // the reader.
    conftest::ScratchDir dir_;
};

TEST_F(BackupTaskRead, EveryFieldOfEachTaskTypeWithItsDefaults) {
    const std::string m = hostMac_;
    struct Case {
        int type;
        const char* file;
        std::string expected;
    };
    // The expected dumps show the reader's rules. Lines before the first header are ignored.
    // Missing keys take defaults: status -1, meta and ea 1, server type 1, version 1, maxconf 1.
    // data_version "qvx_3_1" reads as 2 and "qvx_3_0" as 1. server_pass2 stays text and the plain
    // field stays empty. A zero bandwidth limit leaves limitset 0. "yes" and "" read as 0. Local
    // tasks default their destination to "LocalBackup".
    const Case cases[] = {
        {QORV_BKP_TYPE_NET,
         "# before any header\nstray=\"ignored\"\n"
         "[full]\n\tlast_bkp_status=\"0\"\n\tssh=\"1\"\n\tcompression=\"0\"\n\tdata_compression=\"1\"\n"
         "\tblockbkp=\"1\"\n\tincrbkp=\"1\"\n\tmetadatabkp=\"0\"\n\tqorveabkp=\"0\"\n\tserver_type=\"3\"\n"
         "\tbkp_server=\"nas2\"\n\tbkp_ip=\"10.0.0.2\"\n\tbkp_auth_user=\"admin\"\n\tserver_pass=\"p1\"\n"
         "\tlast_bkp_time=\"2012/01/02 03:04\"\n\tbkp_module=\"NetBackup\"\n\tserver_pass2=\"c2VjcmV0\"\n"
         "\tbkp_folders=\"/a:/b\"\n\tbkp_apps=\"app1\"\n\tdata_version=\"qvx_3_1\"\n\tlast_bkp_user=\"bob\"\n"
         "\tdest_directory=\"nas1_dest\"\n\ttask_id=\"nas1_task_7\"\n\tmaxConfVersion=\"4\"\n"
         "\tbandwidthlimit=\"2048\"\n"
         "[empty]\n"
         "[zero limit]\n  bandwidthlimit = 0\n\tdata_version=\"qvx_3_0\"\n\tssh=\"yes\"\n\tincrbkp=\"\"\n",
         "count=3\n--\nstatus=0\nssh=1\ncompression=1\nblock=1\nincr=1\nmeta=0\nea=0\ntype=3\nname=full\n"
         "server=nas2\nip=10.0.0.2\nuser=admin\npass=p1\ntime=2012/01/02 03:04\nmodule=NetBackup\n"
         "pass2=c2VjcmV0\nfolders=/a:/b\napps=app1\nversion=2\nplain=\nlastuser=bob\ndest=nas1_dest\n"
         "task=nas1_task_7\nmaxconf=4\nlimit=2048\nlimitset=1\n"
         "--\nstatus=-1\nssh=0\ncompression=0\nblock=0\nincr=0\nmeta=1\nea=1\ntype=1\nname=empty\nserver=\n"
         "ip=\nuser=\npass=\ntime=\nmodule=\npass2=\nfolders=\napps=\nversion=1\nplain=\nlastuser=\ndest=" +
             m + "\ntask=" + m + "_0\nmaxconf=1\nlimit=0\nlimitset=0\n"
             "--\nstatus=-1\nssh=0\ncompression=0\nblock=0\nincr=0\nmeta=1\nea=1\ntype=1\nname=zero limit\n"
             "server=\nip=\nuser=\npass=\ntime=\nmodule=\npass2=\nfolders=\napps=\nversion=1\nplain=\nlastuser=\n"
             "dest=" + m + "\ntask=" + m + "_0\nmaxconf=1\nlimit=0\nlimitset=0\n"},
        {QORV_BKP_TYPE_S3,
         "[cloud]\n\tlast_bkp_status=\"2\"\n\tssh=\"1\"\n\tincrbkp=\"1\"\n\tmetadatabkp=\"0\"\n\tqorveabkp=\"0\"\n"
         "\tRRS=\"1\"\n\taccesskey=\"AK\"\n\tsecretkey=\"SK\"\n\tlast_bkp_time=\"t\"\n\tbucket_name=\"b\"\n"
         "\tbkp_folders=\"/x\"\n\tbkp_apps=\"y\"\n\tdest_directory=\"d\"\n\ttask_id=\"id\"\n"
         "\tmaxConfVersion=\"3\"\n[bare]\n",
         "count=2\n--\nstatus=2\nssh=1\nincr=1\nmeta=0\nea=0\nrrs=1\nname=cloud\naccess=AK\nsecret=SK\ntime=t\n"
         "bucket=b\nfolders=/x\napps=y\ndest=d\ntask=id\nmaxconf=3\n"
         "--\nstatus=-1\nssh=0\nincr=0\nmeta=1\nea=1\nrrs=0\nname=bare\naccess=\nsecret=\ntime=\nbucket=\n"
         "folders=\napps=\ndest=" + m + "\ntask=" + m + "_0\nmaxconf=1\n"},
        {QORV_BKP_TYPE_LOCAL,
         "[usb]\n\tdest_type=\"usbbkp\"\n\tincrbkp=\"1\"\n\tmetadatabkp=\"0\"\n\tqorveabkp=\"0\"\n"
         "\tdest_id=\"20120102030405-\"\n\tdest_share=\"usbbackup\"\n\tbkp_folders=\"/a\"\n\tbkp_apps=\"p\"\n"
         "\tlast_bkp_time=\"t\"\n\tlast_bkp_result=\"ok\"\n\tdest_directory=\"here\"\n\ttask_id=\"tid\"\n"
         "\tmaxConfVersion=\"2\"\n"
         "[i]\n\tdest_type=\"internal\"\n[u]\n\tdest_type=\"usb\"\n[e]\n\tdest_type=\"esata\"\n"
         "[eb]\n\tdest_type=\"esatabkp\"\n[odd]\n\tdest_type=\"USB\"\n",
         "count=6\n--\ndesttype=3\nincr=1\nmeta=0\nea=0\nname=usb\ndestid=20120102030405-\nshare=usbbackup\n"
         "folders=/a\napps=p\ntime=t\nresult=ok\ndest=here\ntask=tid\nmaxconf=2\n"
         "--\ndesttype=0\nincr=0\nmeta=1\nea=1\nname=i\ndestid=\nshare=\nfolders=\napps=\ntime=\nresult=\n"
         "dest=LocalBackup\ntask=" + m + "_0\nmaxconf=1\n"
         "--\ndesttype=1\nincr=0\nmeta=1\nea=1\nname=u\ndestid=\nshare=\nfolders=\napps=\ntime=\nresult=\n"
         "dest=LocalBackup\ntask=" + m + "_0\nmaxconf=1\n"
         "--\ndesttype=2\nincr=0\nmeta=1\nea=1\nname=e\ndestid=\nshare=\nfolders=\napps=\ntime=\nresult=\n"
         "dest=LocalBackup\ntask=" + m + "_0\nmaxconf=1\n"
         "--\ndesttype=4\nincr=0\nmeta=1\nea=1\nname=eb\ndestid=\nshare=\nfolders=\napps=\ntime=\nresult=\n"
         "dest=LocalBackup\ntask=" + m + "_0\nmaxconf=1\n"
         "--\ndesttype=-1\nincr=0\nmeta=1\nea=1\nname=odd\ndestid=\nshare=\nfolders=\napps=\ntime=\nresult=\n"
         "dest=LocalBackup\ntask=" + m + "_0\nmaxconf=1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        // Each case overwrites the same file, so no case reads what an earlier one left.
        const std::string file = dir_.Write("tasks.conf", c.file);
        EXPECT_EQ(ReadAll(file.c_str(), c.type), c.expected);
    }
}

// Compression is written as "data_compression" and read from it; only a
// task of an old build, without it, is read from "compression".
TEST_F(BackupTaskRead, CompressionIsReadFromTheKeyTheWriterWrites) {
    // When both keys are present, data_compression wins: "compression=1" with "data_compression=0"
    // reads as 0. With neither key, the value is 0.
    const std::pair<const char*, const char*> cases[] = {
        {"\tdata_compression=\"1\"\n", "compression=1\n"},
        {"\tcompression=\"1\"\n", "compression=1\n"},
        {"\tcompression=\"1\"\n\tdata_compression=\"0\"\n", "compression=0\n"},
        {"\tssh=\"1\"\n", "compression=0\n"},
    };
    for (const auto& [entries, expected] : cases) {
        SCOPED_TRACE(entries);
        const std::string file = dir_.Write("tasks.conf", std::string("[t]\n") + entries);
        // Only the compression line of the dump is looked for; the rest of the record is checked
        // elsewhere.
        EXPECT_NE(ReadAll(file.c_str(), QORV_BKP_TYPE_NET).find(expected), std::string::npos);
    }
}

// Task files that are not what the writer makes: which tasks come out
// (name and server address), never a crash.
TEST_F(BackupTaskRead, MalformedFilesYieldTheTasksThatCanBeTaken) {
    // The reader accepts a 194-character section name. A 195-character one drops that section and
    // its entries, and the next section is still read.
    const std::string n194(194, 'n');
    const std::string n195(195, 'n');
    const std::string huge(100000, 'v');
    struct Case {
        std::string file;
        std::string tasks;  // "name:bkp_ip" joined by ","
        int count;
    };
    // A repeated header gives two tasks with the same name, and a repeated key keeps its last
    // value. Blanks and a CR after "]" are allowed. A leading space or text after "]" makes a line
    // a non-header, and its entries then overwrite the previous section: "[b] trailing" yields
    // "a:2". "[]" is skipped and "[x]]" is named "x]". A NUL ends the line where it stands. Lines
    // without "=" are skipped. A final line without a line end and a 100000-byte value are read.
    const Case cases[] = {
        {"", "", 0},
        {"bkp_ip=1\nno header at all\n", "", 0},
        {"[a]\nbkp_ip=1\n[a]\nbkp_ip=2\n", "a:1,a:2", 2},
        {"[a]\nbkp_ip=1\nbkp_ip=2\n", "a:2", 1},
        {"[a]  \t\n bkp_ip = \"1\" \n", "a:1", 1},
        {" [a]\nbkp_ip=1\n", "", 0},
        {"[a]\nbkp_ip=1\n[b] trailing\nbkp_ip=2\n", "a:2", 1},
        {"[]\nbkp_ip=1\n[b]\nbkp_ip=2\n", "b:2", 1},
        {"[" + n194 + "]\nbkp_ip=1\n", n194 + ":1", 1},
        {"[" + n195 + "]\nbkp_ip=1\n[b]\nbkp_ip=2\n", "b:2", 1},
        {"[x]]\nbkp_ip=1\n", "x]:1", 1},
        {std::string("[a]\nbkp_ip=1\0junk\n[b\0]\nbkp_ip=2\n", 32), "a:2", 1},
        {"[a]\r\nbkp_ip=1\r\n", "a:1", 1},
        {"[a]\nno pair here\n=novalue\nbkp_ip=3", "a:3", 1},
        {"[a]\nbkp_ip=" + huge + "\n", "a:" + huge, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.substr(0, 60));
        const std::string file = dir_.Write("tasks.conf", c.file);
        void** records = nullptr;
        const int n = QORVBackupConfReadFile(file.c_str(), QORV_BKP_TYPE_NET, &records);
        // ASSERT stops the case, so the loop below never reads past the records actually returned.
        ASSERT_EQ(n, c.count);
        std::string tasks;
        for (int i = 0; i < n; ++i) {
            const auto* r = static_cast<QORVNETBKPCONF*>(records[i]);
            tasks += (i > 0 ? "," : "") + std::string(r->szSetName) + ":" + r->szServerIP;
        }
        EXPECT_EQ(tasks, c.tasks);
        // No tasks means no list: the reader must set the pointer to nullptr. FreeAll is still
        // called with a null list and a count of 0.
        if (n == 0) {
            EXPECT_EQ(records, nullptr);
        }
        QORVBackupConfFreeAll(records, n, QORV_BKP_TYPE_NET);
    }
}

TEST_F(BackupTaskRead, MissingFileIsNoTasksAndADirectoryIsAFailure) {
    int result = 0;
    // A missing file is no tasks (0) and not a failure, both for reading and for counting
    // sections.
    EXPECT_EQ(ReadAll(dir_.File("none.conf").c_str(), QORV_BKP_TYPE_LOCAL, &result), "count=0 absent\n");
    EXPECT_EQ(QORVBackupConfSectionCount(dir_.File("none.conf").c_str()), 0);

    mkdir(dir_.File("dir.conf").c_str(), 0755);
    // A directory fails with -1 and ERR_OPEN, and the list pointer is reset to nullptr even on
    // failure.
    EXPECT_EQ(ReadAll(dir_.File("dir.conf").c_str(), QORV_BKP_TYPE_LOCAL, &result), "count=-1 absent\n");
    EXPECT_EQ(QORVBackupConfSectionCount(dir_.File("dir.conf").c_str()), -1);
    EXPECT_EQ(QLIBCErrGet(), ERR_OPEN);

    EXPECT_EQ(QORVBackupConfSectionCount(nullptr), -1);
    EXPECT_EQ(QLIBCErrGet(), ERR_BAD_PARAMETERS);
    void** records = nullptr;
    // Type 3 is none of the three known types, so GetAll fails. A null output pointer fails with
    // ERR_BAD_PARAMETERS.
    EXPECT_EQ(QORVBackupConfGetAll(&records, 3), -1);
    EXPECT_EQ(QORVBackupConfGetAll(nullptr, QORV_BKP_TYPE_NET), -1);
    EXPECT_EQ(QLIBCErrGet(), ERR_BAD_PARAMETERS);
}

TEST_F(BackupTaskRead, SectionCountFollowsTheHeaderRule) {
    // The counting follows the reader's header rule. Trailing blanks and a CR are allowed. Leading
    // space, text after "]", an unclosed "[e", "#[f]" and "x]" are not headers. "[]" and "[g]]"
    // count, and so does a last header without a line end. The reader itself skips "[]", so the
    // two counts can differ.
    const std::string file = dir_.Write(
        "count.conf", "[a]\n[b]  \t\r\n [c]\n[d] x\n[]\n[e\n#[f]\nx]\n[g]]\n[h]\n\tk=v\n[i]");
    EXPECT_EQ(QORVBackupConfSectionCount(file.c_str()), 6);  // a b "" g] h i
}

TEST_F(BackupTaskRead, BadArgumentsOfTheBuildersAndTheFree) {
    SzHash* hash = QLIBCSzHashAlloc(512);
    // Each builder rejects a null or empty section name and a null hash by returning nullptr with
    // ERR_BAD_PARAMETERS.
    EXPECT_EQ(QORVNetBkpConfAlloc(nullptr, hash), nullptr);
    EXPECT_EQ(QLIBCErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(QORVLocalBkpConfAlloc("", hash), nullptr);
    EXPECT_EQ(QLIBCErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(QORVNetBkpS3ConfAlloc("a", nullptr), nullptr);
    EXPECT_EQ(QLIBCErrGet(), ERR_BAD_PARAMETERS);
    QLIBCSzHashFree(hash);
    // Writing a null record fails in the same way, whatever the section name.
    EXPECT_EQ(QORVNetBkpConfSetOne("a", nullptr), -1);
    EXPECT_EQ(QLIBCErrGet(), ERR_BAD_PARAMETERS);
    char small[8];
    // An 8-byte buffer is too small for the host-mac name and fails with ERR_BUFFER_TOO_SMALL. A
    // buffer of QORV_BKP_HOSTMAC_SIZE gives the same name the fixture computed.
    EXPECT_EQ(QORVBkpCreateHostMac(small, sizeof small), -1);
    EXPECT_EQ(QLIBCErrGet(), ERR_BUFFER_TOO_SMALL);
    char mac[QORV_BKP_HOSTMAC_SIZE];
    ASSERT_EQ(QORVBkpCreateHostMac(mac, sizeof mac), 0);
    EXPECT_EQ(mac, hostMac_);
}

// Writing tasks back, in the fake appliance with the literal task files.
class BackupTaskWrite : public ::testing::Test {
protected:
    void SetUp() override {
        // The write tests need the bench appliance. Without it they stop here, before the host-mac
        // name is looked up.
        BENCH_REQUIRE();
        // The name is computed for host "nas01", the same name Call switches the appliance to, so
        // the expected task ids match what the writer sees.
        hostMac_ = sdktest::HostMacName("nas01");
        if (hostMac_.empty()) GTEST_SKIP() << "this machine has no first network card eth0";
    }
    // Runs `fn` in the appliance as host "nas01" with umask 022.
    bench::Outcome Call(const std::function<int()>& fn) {
        return appliance_.Call([&fn] {
            // -100 marks a failed host-name switch so it cannot be taken for a result of fn, which
            // is 0 or -1 in these tests.
            if (sdktest::UseHostName("nas01") != 0) return -100;
            // The umask is fixed so that the modes of newly created files are predictable: 0600
            // for the files with pass codes, 0644 for the local task file.
            umask(022);
            return fn();
        });
    }
    struct stat Stat(const char* path) {
        struct stat st {};
        // The stat result is not checked. A missing file leaves the struct zeroed, so a mode check
        // then fails with 0 and does not crash.
        stat(appliance_.Path(path).c_str(), &st);
        return st;
    }
    // Each test gets a fresh fake appliance, so task files never carry over between tests.
    bench::FakeAppliance appliance_;
    std::string hostMac_;
};

// Fields of a record set by a caller: every one has a value of its own.
char* Dup(const char* s) { return strdup(s); }

TEST_F(BackupTaskWrite, AddedTasksOfEachTypeReadBackFieldForField) {
    const auto o = Call([] {
        // Each string field is its own heap copy. The records are built with calloc and filled in
        // field order, the same order Dump prints.
        auto* n = static_cast<QORVNETBKPCONF*>(calloc(1, sizeof(QORVNETBKPCONF)));
        *n = QORVNETBKPCONF{-1, 1, 1, 1, 1, 0, 0, 2, Dup("net task"), Dup("srv"), Dup("10.1.1.1"), Dup("usr"),
                            Dup("pw"), Dup("2020/01/01 00:00"), Dup("mod"), Dup("cGFzcw=="), Dup("/a:/b"),
                            Dup("apps"), 2, Dup("plain"), Dup("lu"), Dup("ro dest"), Dup("ro task"), 7, 512, 1};
        auto* s = static_cast<QORVNETBKPS3CONF*>(calloc(1, sizeof(QORVNETBKPS3CONF)));
        *s = QORVNETBKPS3CONF{5, 1, 1, 0, 0, 1, Dup("s3 task"), Dup("AK"), Dup("SK"), Dup("t"), Dup("bucket"),
                              Dup("/f"), Dup("ap"), Dup("ro"), Dup("ro"), 9};
        auto* l = static_cast<QORVLOCALBKPCONF*>(calloc(1, sizeof(QORVLOCALBKPCONF)));
        *l = QORVLOCALBKPCONF{QORV_LOCALBKP_DEST_ESATABKP, 1, 0, 0, Dup("MyBackupSet"), Dup("id-1"),
                              Dup("usbbackup"), Dup("/x:/y"), Dup("a"), Dup("t2"), Dup("done"), Dup("ro"), Dup("ro"),
                              3};
        // Each setter returns 0 or -1, and the results are weighted 1, 10 and 100. A total of 0
        // means all three writes succeeded, and for example -10 points to the S3 write alone.
        const int r = QORVNetBkpConfSetOne(nullptr, n) + QORVNetBkpS3ConfSetOne(nullptr, s) * 10 +
                      QORVLocalBkpConfSetOne(nullptr, l) * 100;
        QORVNetBkpConfFree(n);
        QORVNetBkpS3ConfFree(s);
        QORVLocalBkpConfFree(l);
        std::string all;
        // All three files are read back inside the appliance, and the dump is written to /tmp/dump
        // so the test can read it from outside.
        for (int type : {QORV_BKP_TYPE_NET, QORV_BKP_TYPE_S3, QORV_BKP_TYPE_LOCAL}) {
            void** records = nullptr;
            const int count = QORVBackupConfGetAll(&records, type);
            all += "count=" + std::to_string(count) + "\n";
            for (int i = 0; i < count; ++i) all += DumpAny(type, records[i]);
            QORVBackupConfFreeAll(records, count, type);
        }
        sdktest::Report("/tmp/dump", all);
        return r;
    });
    ASSERT_EQ(o.value, 0) << o.LogText();
    const std::string& m = hostMac_;
    // What is not written comes back as the default: the plain pass code is
    // never written, and the read-only fields are not written. Compression
    // comes back as written.
    EXPECT_EQ(appliance_.ReadFile("/tmp/dump"),
              "count=1\nstatus=-1\nssh=1\ncompression=1\nblock=1\nincr=1\nmeta=1\nea=1\ntype=2\nname=net task\n"
              "server=srv\nip=10.1.1.1\nuser=usr\npass=pw\ntime=2020/01/01 00:00\nmodule=mod\npass2=cGFzcw==\n"
              "folders=/a:/b\napps=apps\nversion=2\nplain=\nlastuser=lu\ndest=" + m + "\ntask=" + m +
                  "_0\nmaxconf=7\nlimit=512\nlimitset=1\n"
                  "count=1\nstatus=5\nssh=1\nincr=1\nmeta=1\nea=1\nrrs=1\nname=s3 task\naccess=AK\nsecret=SK\n"
                  "time=t\nbucket=bucket\nfolders=/f\napps=ap\ndest=" + m + "\ntask=" + m + "_0\nmaxconf=9\n"
                  "count=1\ndesttype=4\nincr=1\nmeta=1\nea=1\nname=MyBackupSet\ndestid=id-1\nshare=usbbackup\n"
                  "folders=/x:/y\napps=a\ntime=t2\nresult=done\ndest=LocalBackup\ntask=" + m + "_0\nmaxconf=3\n");

    // The files: created with the entry format, only the record's keys.
    const std::string net = appliance_.ReadFile(QORV_NETBKP_CONF);
    // A file created by an addition starts with a blank line before the header.
    EXPECT_EQ(net.substr(0, 12), "\n[net task]\n");
    // The key list has no metadatabkp, qorveabkp, dest_directory or task_id. This is why meta and
    // ea read back as the default 1 even though the record set them to 0. Version 2 is written as
    // "qvx_3_1".
    EXPECT_EQ(SectionLines(net, "[net task]"),
              (std::vector<std::string>{
                  "\tbandwidthlimit=\"512\"", "\tbkp_apps=\"apps\"", "\tbkp_auth_user=\"usr\"",
                  "\tbkp_folders=\"/a:/b\"", "\tbkp_ip=\"10.1.1.1\"", "\tbkp_module=\"mod\"", "\tbkp_server=\"srv\"",
                  "\tblockbkp=\"1\"", "\tdata_compression=\"1\"", "\tdata_version=\"qvx_3_1\"", "\tincrbkp=\"1\"",
                  "\tlast_bkp_status=\"-1\"", "\tlast_bkp_time=\"2020/01/01 00:00\"", "\tlast_bkp_user=\"lu\"",
                  "\tmaxConfVersion=\"7\"", "\tserver_pass2=\"cGFzcw==\"", "\tserver_pass=\"pw\"",
                  "\tserver_type=\"2\"", "\tssh=\"1\""}));
    EXPECT_EQ(SectionLines(appliance_.ReadFile(QORV_NETBKPS3_CONF), "[s3 task]"),
              (std::vector<std::string>{"\tRRS=\"1\"", "\taccesskey=\"AK\"", "\tbkp_apps=\"ap\"",
                                        "\tbkp_folders=\"/f\"", "\tbucket_name=\"bucket\"", "\tincrbkp=\"1\"",
                                        "\tlast_bkp_status=\"5\"", "\tlast_bkp_time=\"t\"", "\tmaxConfVersion=\"9\"",
                                        "\tsecretkey=\"SK\"", "\tssh=\"1\""}));
    // An eSATA backup destination is written as the text "esatabkp" and read back as type 4.
    EXPECT_EQ(SectionLines(appliance_.ReadFile(QORV_LOCALBKP_CONF), "[MyBackupSet]"),
              (std::vector<std::string>{"\tbkp_apps=\"a\"", "\tbkp_folders=\"/x:/y\"", "\tdest_id=\"id-1\"",
                                        "\tdest_share=\"usbbackup\"", "\tdest_type=\"esatabkp\"", "\tincrbkp=\"1\"",
                                        "\tlast_bkp_result=\"done\"", "\tlast_bkp_time=\"t2\"",
                                        "\tmaxConfVersion=\"3\""}));
    // The files with pass codes and secret keys are for root only.
    EXPECT_EQ(Stat(QORV_NETBKP_CONF).st_mode & 07777, 0600u);
    EXPECT_EQ(Stat(QORV_NETBKPS3_CONF).st_mode & 07777, 0600u);
    EXPECT_EQ(Stat(QORV_LOCALBKP_CONF).st_mode & 07777, 0644u);
}

// "second" holds keys that no record field covers (vendor_key) and a fixed task_id. kFirst and
// kThird are the exact bytes expected before and after the rewritten section.
constexpr const char* kThreeTasks =
    "# network backup tasks\n"
    "[first]\n\tbkp_ip=\"1.1.1.1\"\n\tcustom=\"keep\"\n\n"
    "[second]\n\tbkp_server=\"*old\"\n\tbkp_ip=\"2.2.2.2\"\n\ttask_id=\"fixed_id\"\n\tmetadatabkp=\"0\"\n"
    "\tvendor_key=\"x\"\n\tlast_bkp_status=\"-1\"\n# note of second\n"
    "[third]\n\tbkp_ip=\"3.3.3.3\"\n";
constexpr const char* kFirst = "# network backup tasks\n[first]\n\tbkp_ip=\"1.1.1.1\"\n\tcustom=\"keep\"\n\n";
constexpr const char* kThird = "[third]\n\tbkp_ip=\"3.3.3.3\"\n";

// Runs `change` on the record "second" of the network tasks and then
// `write` (by default: written back under its old name); the write's result.
int ChangeSecond(const std::function<void(QORVNETBKPCONF*)>& change,
                 const std::function<int(QORVNETBKPCONF*)>& write = [](QORVNETBKPCONF* c) {
                     return QORVNetBkpConfSetOne("second", c);
                 }) {
    // Tasks are read in file order, so records[1] is "second". A wrong count returns -100 minus
    // the count, for example -102 for two tasks.
    void** records = nullptr;
    const int n = QORVBackupConfGetAll(&records, QORV_BKP_TYPE_NET);
    if (n != 3) return -100 - n;
    auto* second = static_cast<QORVNETBKPCONF*>(records[1]);
    change(second);
    const int r = write(second);
    // The records are freed only after the write, because the write still uses "second".
    QORVBackupConfFreeAll(records, n, QORV_BKP_TYPE_NET);
    return r;
}

// The file gets mode 0640 and group 25. The checks at the end expect the rewrite to keep both.
TEST_F(BackupTaskWrite, RenameReplacesTheTaskInPlaceAndKeepsTheOthersAndUnwrittenKeys) {
    appliance_.WriteFile(QORV_NETBKP_CONF, kThreeTasks, 0640);
    chown(appliance_.Path(QORV_NETBKP_CONF).c_str(), 0, 25);
    const auto o = Call([] {
        return ChangeSecond([](QORVNETBKPCONF* c) {
            free(c->szServer);
            c->szServer = strdup("new");
            free(c->szSetName);
            c->szSetName = strdup("renamed");
        });
    });
    ASSERT_EQ(o.value, 0) << o.LogText();
    const std::string after = appliance_.ReadFile(QORV_NETBKP_CONF);
    ASSERT_EQ(after.substr(0, strlen(kFirst)), kFirst);
    // The new header takes the old one's place. The "# note of second" line stays before [third]
    // even though it was inside the old section.
    ASSERT_EQ(after.substr(strlen(kFirst), 10), "[renamed]\n");
    EXPECT_EQ(after.find("[second]"), std::string::npos);
    const size_t note = after.find("# note of second\n[third]\n");
    ASSERT_NE(note, std::string::npos);
    EXPECT_EQ(after.substr(note + strlen("# note of second\n")), kThird);
    // Every written key appears, with empty strings and zeros for empty fields and "qvx_3_0" for
    // version 1. Unwritten keys keep their old values: task_id, metadatabkp and even the unknown
    // vendor_key.
    EXPECT_EQ(SectionLines(after, "[renamed]"),
              (std::vector<std::string>{
                  "\tbandwidthlimit=\"0\"", "\tbkp_apps=\"\"", "\tbkp_auth_user=\"\"", "\tbkp_folders=\"\"",
                  "\tbkp_ip=\"2.2.2.2\"", "\tbkp_module=\"\"", "\tbkp_server=\"new\"", "\tblockbkp=\"0\"",
                  "\tdata_compression=\"0\"", "\tdata_version=\"qvx_3_0\"", "\tincrbkp=\"0\"",
                  "\tlast_bkp_status=\"-1\"", "\tlast_bkp_time=\"\"", "\tlast_bkp_user=\"\"", "\tmaxConfVersion=\"1\"",
                  "\tmetadatabkp=\"0\"", "\tserver_pass2=\"\"", "\tserver_pass=\"\"", "\tserver_type=\"1\"",
                  "\tssh=\"0\"", "\ttask_id=\"fixed_id\"", "\tvendor_key=\"x\""}));
    const struct stat st = Stat(QORV_NETBKP_CONF);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_gid, 25u);
}

// Each case must return -1, log its message and leave the file byte for byte as it was.
TEST_F(BackupTaskWrite, WritesThatMustNotHappenLeaveTheFileAsItWas) {
    struct Case {
        const char* what;
        std::function<int()> call;
        const char* log;
    };
    const Case cases[] = {
        {"rename onto another task's name",
         [] {
             return ChangeSecond([](QORVNETBKPCONF* c) {
                 free(c->szSetName);
                 c->szSetName = strdup("third");
             });
         },
         "Failed to rename section [second] to [third] in [/etc/qorvnetbkp.conf]: the name is taken"},
        {"addition of a name that exists",
         [] {
             return ChangeSecond(
                 [](QORVNETBKPCONF* c) {
                     free(c->szSetName);
                     c->szSetName = strdup("first");
                 },
                 [](QORVNETBKPCONF* c) { return QORVNetBkpConfSetOne(nullptr, c); });
         },
         "QLIBCFileAddSection() failed!! szFile=[/etc/qorvnetbkp.conf], section=[first], errno=[0x"},
        {"a server name with a line break",
         [] {
             return ChangeSecond([](QORVNETBKPCONF* c) {
                 free(c->szServer);
                 // A value containing a line break is rejected, so no extra section can be written
                 // into the file.
                 c->szServer = strdup("evil\n[injected]");
             });
         },
         "QLIBCFileSetSection() failed!! szFile=[/etc/qorvnetbkp.conf], old_section=[second], "
         "new_section=[second], errno=[0x0D00]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The file is rewritten before each case so every case starts from the same bytes.
        appliance_.WriteFile(QORV_NETBKP_CONF, kThreeTasks, 0600);
        const auto o = Call(c.call);
        EXPECT_EQ(o.value, -1) << o.LogText();
        EXPECT_TRUE(o.Logged(c.log)) << o.LogText();
        EXPECT_EQ(appliance_.ReadFile(QORV_NETBKP_CONF), kThreeTasks);
    }
}

TEST_F(BackupTaskWrite, DataVersionAndStatusAreWrittenAsTheyReadBack) {
    appliance_.WriteFile(QORV_NETBKP_CONF, "[t]\n\tdata_version=\"qvx_3_1\"\n\tlast_bkp_status=\"3\"\n");
    const auto o = Call([] {
        void** records = nullptr;
        if (QORVBackupConfGetAll(&records, QORV_BKP_TYPE_NET) != 1) return -100;
        auto* t = static_cast<QORVNETBKPCONF*>(records[0]);
        // 7 is not a version the writer knows. It logs "invalid data format", keeps the stored
        // "qvx_3_1" and still returns 0.
        t->dataVersion = 7;  // not a version: the old text stays
        t->lastBkpStatus = -1;
        const int r = QORVNetBkpConfSetOne("t", t);
        QORVBackupConfFreeAll(records, 1, QORV_BKP_TYPE_NET);
        return r;
    });
    ASSERT_EQ(o.value, 0) << o.LogText();
    EXPECT_TRUE(o.Logged("invalid data format")) << o.LogText();
    const auto lines = SectionLines(appliance_.ReadFile(QORV_NETBKP_CONF), "[t]");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "\tdata_version=\"qvx_3_1\""), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "\tlast_bkp_status=\"-1\""), lines.end());
}

TEST_F(BackupTaskWrite, LocalTaskWithAbsentStringsAndAnUnknownDestinationType) {
    appliance_.WriteFile(QORV_LOCALBKP_CONF, "[old]\n\tdest_type=\"usb\"\n\tbkp_shares=\"a,b\"\n");
    const auto o = Call([] {
        // A zeroed record has every string null. The expected lines show null strings written as
        // "", and maxConfVersion written as 0 because the reader's default of 1 is not applied on
        // write.
        QORVLOCALBKPCONF c{};
        // 9 is no destination type. The writer logs it and keeps the old "usb" value.
        c.destType = 9;
        c.szSetName = const_cast<char*>("old");
        return QORVLocalBkpConfSetOne("old", &c);
    });
    ASSERT_EQ(o.value, 0) << o.LogText();
    EXPECT_TRUE(o.Logged("invalid destination type [9]")) << o.LogText();
    // bkp_shares is a key that the record has no field for, and it survives the rewrite.
    EXPECT_EQ(SectionLines(appliance_.ReadFile(QORV_LOCALBKP_CONF), "[old]"),
              (std::vector<std::string>{"\tbkp_apps=\"\"", "\tbkp_folders=\"\"", "\tbkp_shares=\"a,b\"",
                                        "\tdest_id=\"\"", "\tdest_share=\"\"", "\tdest_type=\"usb\"",
                                        "\tincrbkp=\"0\"", "\tlast_bkp_result=\"\"", "\tlast_bkp_time=\"\"",
                                        "\tmaxConfVersion=\"0\""}));
}

TEST_F(BackupTaskWrite, AnOldNameInAMissingFileFailsAndCreatesNothing) {
    // Updating a named task in a file that does not exist fails, and the file is not created by
    // the attempt.
    const auto o = Call([] {
        QORVNETBKPS3CONF c{};
        c.szSetName = const_cast<char*>("x");
        return QORVNetBkpS3ConfSetOne("x", &c);
    });
    EXPECT_EQ(o.value, -1);
    EXPECT_FALSE(appliance_.Exists(QORV_NETBKPS3_CONF));
}

// A new task file appears whole or not at all: an addition that fails
// leaves no file (an empty one would hide the task from a rerun).
TEST_F(BackupTaskWrite, AFailedAdditionToAMissingFileLeavesNoFile) {
    const auto o = Call([] {
        QORVLOCALBKPCONF c{};
        c.destType = QORV_LOCALBKP_DEST_USBBKP;
        c.szSetName = const_cast<char*>("MyBackupSet");
        // The line break in the folders value makes the addition fail after the file would be
        // started.
        c.szFolders = const_cast<char*>("/a\n[injected]");
        return QORVLocalBkpConfSetOne(nullptr, &c);
    });
    EXPECT_EQ(o.value, -1) << o.LogText();
    EXPECT_FALSE(appliance_.Exists(QORV_LOCALBKP_CONF));
    // grep -q exits with 1 when nothing matches, so no temporary file named after the local task
    // file is left in /etc.
    EXPECT_EQ(bench::HostShell("ls -a " + appliance_.Path("/etc") + " | grep -q qorvlocalbkp"), 1) << "temp left";
}

TEST_F(BackupTaskWrite, WithoutTheFirstNetworkCardNoTaskCanBeRead) {
    appliance_.WriteFile(QORV_NETBKP_CONF, "[a]\n\tbkp_ip=\"1\"\n");
    const auto o = Call([] {
        // A new network namespace has only a loopback card, so the host-mac name cannot be made.
        if (unshare(CLONE_NEWNET) != 0) return -100;  // only a loopback card here
        void** records = reinterpret_cast<void**>(1);
        // The list pointer starts as a dummy value. The check requires both -1 and the pointer
        // reset to nullptr.
        const int n = QORVBackupConfGetAll(&records, QORV_BKP_TYPE_NET);
        return n == -1 && records == nullptr ? 0 : -200;
    });
    EXPECT_EQ(o.value, 0) << o.LogText();
    // The logs must show the failure passing up from the network card lookup, through the host-mac
    // name, to building task "a".
    EXPECT_TRUE(o.Logged("QORVNetGetCard1() failed!! qorverr=[0x2000]")) << o.LogText();
    EXPECT_TRUE(o.Logged("QORVBkpCreateHostMac() failed.")) << o.LogText();
    EXPECT_TRUE(o.Logged("QORVNetBkpConfAlloc() failed!! szCurSetName=[a], idx=[0], errno=[0x2000]")) << o.LogText();
}

TEST_F(BackupTaskWrite, FreeingWithABadTypeFreesNothingAndSaysSo) {
    const auto o = Call([] {
        // An unknown type (5) with a null list only logs; nothing is freed and nothing fails.
        QORVBackupConfFreeAll(nullptr, 0, 5);
        return 0;
    });
    EXPECT_TRUE(o.Logged("Failed to free backup conf struct due to bad backup type [5]!")) << o.LogText();
}

}  // namespace
