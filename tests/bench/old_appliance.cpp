// The reference appliance of an old build: see old_appliance.h.
#include "tests/bench/old_appliance.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/bench/bench.h"
#include "tests/bench/old_pass_codes.h"

namespace bench {
namespace {

// A record of the old blocked-address layout: a 4-byte value in the
// machine's byte order, then the IPv4 address in network order.
std::string OldBlockRecord(uint32_t value, std::initializer_list<int> ip) {
    // Eight bytes: the value's four bytes, then the address bytes, with unused bytes left zero;
    // e.g. {172, 16, 0, 1} fills bytes 4 to 7 with 172, 16, 0 and 1.
    std::string r(8, '\0');
    memcpy(r.data(), &value, 4);
    int i = 4;
    for (int b : ip) r[i++] = static_cast<char>(b);
    return r;
}

// Writes the old appliance's input files and collects their appliance paths in the order written,
// so a test knows which files the update is handed.
class Builder {
public:
    explicit Builder(const FakeAppliance& a) : a_(a) {}

    // An input file with its mode and owner.
    void File(const std::string& path, const std::string& content, mode_t mode = 0644, uid_t uid = 0,
              gid_t gid = 0) {
        a_.WriteFile(path, content, mode);
        // The owner is set on the host path after writing; a failed chown throws rather than
        // leaving a file with the wrong owner.
        if (chown(a_.Path(path).c_str(), uid, gid) != 0) throw std::runtime_error("chown " + path);
        inputs_.push_back(path);
    }
    // Creates the link's parent first, e.g. /var/services for /var/services/photo; links are not
    // added to the inputs.
    void Link(const std::string& target, const std::string& path) const {
        a_.MakeDir(path.substr(0, path.rfind('/')));
        if (symlink(target.c_str(), a_.Path(path).c_str()) != 0) throw std::runtime_error("symlink " + path);
    }

    std::vector<std::string>& inputs() { return inputs_; }

private:
    const FakeAppliance& a_;
    std::vector<std::string> inputs_;
};

// The settings a QVX 4.x appliance kept in /etc/qorvinfo.conf, keys of long
// gone features and old names included.
constexpr const char* kInfo =
    "hostname=\"oldnas\"\n"
    "configured=\"yes\"\n"
    "ftplowport=\"55536\"\n"
    "ftphighport=\"56000\"\n"
    "ftpipautodeny=\"yes\"\n"
    "phpregisterglobal=\"yes\"\n"
    "php_cache_enabled=\"no\"\n"
    "runHTTPS=\"yes\"\n"
    "customizedkelvado=\"yes\"\n"
    "ckv_httpport=\"8080\"\n"
    "ckv_httpsenable=\"no\"\n"
    "ckv_httpsport=\"8081\"\n"
    "cvg_enable=\"yes\"\n"
    "VigornaPort=\"9900\"\n"
    "cvg_httpsenable=\"no\"\n"
    "secure_VigornaPort=\"9901\"\n"
    "run_ntpdate=\"yes\"\n"
    "ntpdate_server=\"time.qorv.com\"\n"
    "ntpdate_period=\"daily\"\n"
    "codepage=\"950\"\n"
    "codepage_mediaservice=\"932\"\n"
    "codepage_apple=\"10002\"\n"
    "fan_config_type_internal=\"low\"\n"
    "timezone=\"Taipei\"\n"
    "MTUValue=\"9000\"\n"
    "eventtest=\"yes\"\n"
    "telnet=\"1\"\n"
    "max_iscsitrgs=\"10\"\n"
    "auto_poweron_enable1=\"yes\"\n"
    "auto_poweron_date1=\"7:30,0,1,1,1,1,1,0\"\n"
    "auto_poweron_enable2=\"no\"\n"
    "auto_poweron_date2=\"9:0,1,0,0,0,0,0,1\"\n"
    "runAutoupdateQVX=\"yes\"\n"
    "runupnpportmapping=\"yes\"\n"
    "runsnmpd=\"yes\"\n"
    "cifs_recycle_bin_enabled=\"yes\"\n"
    "domain_dns=\"192.168.1.53\"\n"
    "maxlanport=\"1\"\n";

// The model's description: a two-bay x86 model with RAID, fans of table 4,
// scheduled power-on, no domain restrictions and no wireless card.
constexpr const char* kDefaults =
    "unique=\"qorv_x86_qs207\"\n"
    "majorversion=\"4\"\n"
    "minorversion=\"3\"\n"
    "buildnumber=\"500\"\n"
    "supportraid=\"yes\"\n"
    "fan_table_type=\"4\"\n"
    "support_auto_poweron=\"yes\"\n"
    "support_s2s=\"yes\"\n"
    "supportdomain=\"yes\"\n"
    "support_pci_wifi=\"no\"\n"
    "maxlanport=\"2\"\n"
    "maxshares=\"256\"\n";

// The current settings, the model's defaults, the version file and the old patch information that
// names the model and its byte order.
void Settings(Builder& b) {
    b.File("/etc/qorvinfo.conf", kInfo, 0644);
    b.File("/etc.defaults/qorvinfo.conf", kDefaults, 0644);
    b.File(kOldVersionFile,
           "majorversion=\"4\"\nminorversion=\"3\"\nbuildnumber=\"500\"\nbuilddate=\"2009/06/01\"\n");
    b.File("/.old_patch_info/qorvinfo.conf", "unique=\"qorv_x86_qs207\"\n");
    b.File("/.old_patch_info/.system_info/endian", "little\n");
    b.File("/.old_patch_info/.system_info/pgsql_alignment", "4\n");
}

// Web server and scripting settings, with some extensions commented out and others enabled.
void Php(Builder& b) {
    b.File("/usr/qorv/etc/php.ini",
           "[PHP]\nopen_basedir = /usr/qorv/etc/preference:/var/services/web:/tmp\n"
           "safe_mode_exec_dir = /usr/qorv/php/bin\nmemory_limit = 32M\n");
    b.File("/usr/qorv/etc/php/extension.ini",
           "[Extension]\n;extension = pdo_pgsql.so\n;extension = mbstring.so\n;extension = curl.so\n"
           "extension = intl.so\nextension = ZendGuardLoader.so\nextension = gd.so\n");
    b.File("/usr/qorv/apache/conf/server-ca.crt", "-----BEGIN CERTIFICATE-----\nMIIBold\n-----END CERTIFICATE-----\n");
    b.File("/usr/qorv/etc/sites-available/web.alt_port.conf", "Listen 8080\nRewriteEngine on\n");
    b.File("/usr/qorv/etc/sites-enabled/web.alt_port.conf", "Listen 8080\nRewriteEngine on\n");
}

// Account numbers agree across files: admin is 1024 in both passwd and smbpasswd, and group 102
// lists alice, whose primary group it also is.
void Accounts(Builder& b) {
    b.File("/etc/group",
           "root:x:0:\nsmmsp:x:25:root,nobody\nusers:x:100:\nlegacy:x:102:alice\nnobody:x:65534:\n");
    b.File("/etc/passwd",
           "root:x:0:0:root:/root:/bin/sh\n"
           "nobody:x:99:65534:nobody:/nonexist:/sbin/nologin\n"
           "admin:x:1024:100:System default admin:/root:/bin/sh\n"
           "guest:x:1025:100:Guest:/nonexist:/sbin/nologin\n"
           "alice:x:1026:102:Alice:/home/alice:/bin/sh\n"
           "old:x:1022:100:Old account:/home/old:/bin/sh\n");
    // World-readable, as the old builds left them.
    b.File("/etc/shadow", "root:$1$abc$def:14000:0:99999:7:::\nadmin:$1$ghi$jkl:14000:0:99999:7:::\n", 0644);
    b.File("/usr/qorv/etc/private/smbpasswd",
           "root:0:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA:BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB:[U          ]:LCT-4A000000:\n"
           "admin:1024:CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC:DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD:[U          ]:LCT-4A000001:\n"
           "alice:1026:EEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEE:FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF:[U          ]:LCT-4A000002:\n"
           "old:1022:GGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGG:HHHHHHHHHHHHHHHHHHHHHHHHHHHHHHHH:[U          ]:LCT-4A000003:\n",
           0644);
    b.File("/etc/mail", "alice=alice@example.com\nadmin=admin@example.com\n");
    b.File("/usr/qorv/etc/smb.conf",
           "[global]\n\tworkgroup = HOME\n\tsecurity = user\n"
           "[homes]\n\tpath = /var/services/homes\n"
           "[public]\n\tpath = /volume1/public\n\tftp write only = yes\n"
           "[photo]\n\tpath = /volume1/photo\n\tftp write only = no\n",
           0644);
}

// Files at the root's /sys paths, blocked-address lists in the old formats and a fake route tool;
// the appliance is passed for the tool, which is not an input.
void Network(Builder& b, const FakeAppliance& a) {
    // A bonded pair in adaptive load balancing, which newer builds dropped.
    b.File("/sys/class/net/eth0/address", "00:11:32:00:00:01\n");
    b.File("/sys/class/net/eth1/address", "00:11:32:00:00:02\n");
    // Mode 6 here matches mode=6 in the BONDING_OPTS stored in ifcfg-bond0 below.
    b.File("/sys/class/net/bond0/bonding/mode", "balance-alb 6\n");
    b.File("/sys/class/net/bond0/bonding/slaves", "eth0 eth1\n");
    b.File("/sys/class/net/bonding_masters", "bond0\n");
    // The same bond as the network start-up has it stored (eth0's file is
    // the wireless migration's, below).
    b.File("/etc/sysconfig/network-scripts/ifcfg-bond0",
           "DEVICE=bond0\nBOOTPROTO=static\nIPADDR=192.168.1.10\nNETMASK=255.255.255.0\n"
           "BONDING_OPTS=\"mode=6 miimon=100\"\n");
    b.File("/etc/sysconfig/network-scripts/ifcfg-eth1", "DEVICE=eth1\nMASTER=bond0\nSLAVE=yes\n");
    b.File("/etc/firewall/pppoe.conf", "[ftp]\nenable=yes\n");
    b.File("/etc/firewall/eth0.conf",
           "[kelvado_extra]\nenable=yes\n[vigorna_extra]\nenable=yes\n[vigorna_https_extra]\nenable=no\n");
    b.File("/etc/hosts.deny", "proftpd: 10.0.0.9 10.0.0.10\nsshd: 10.0.0.8\n");
    // Two records back to back, a sixteen-byte file of two blocked addresses.
    b.File("/etc/qorvIPs.deny", OldBlockRecord(1244000000, {172, 16, 0, 1}) + OldBlockRecord(1244000100, {8, 8, 4, 4}));
    // One eight-byte record with value 3 for 192.168.1.77.
    b.File("/tmp/login_fail.list", OldBlockRecord(3, {192, 168, 1, 77}));
    b.File("/etc/inetd.conf", "ftp\tstream\ttcp\tnowait\troot\t/usr/sbin/proftpd\n#telnet\tstream\ttcp\tnowait\troot\t/usr/sbin/telnetd\n");
    b.File("/usr/qorv/etc/snmpd.conf", "syslocation office\nrocommunity public\n");
    b.File("/etc/portforward/router.conf", "[192.168.1.1]\nrouter_type=igd\nrouter_model=old\n");
    a.AddTool("/sbin/route",
              "echo 'Kernel IP routing table'\n"
              "echo 'Destination     Gateway         Genmask         Flags Metric Ref    Use Iface'\n"
              "echo '192.168.1.0     0.0.0.0         255.255.255.0   U     0      0        0 bond0'\n"
              "echo '0.0.0.0         192.168.1.1     0.0.0.0         UG    0      0        0 bond0'");
}

// Scheduled jobs, time zone, start scripts of add-ons, and the fake hardware driver's device file.
void SystemSettings(Builder& b, const FakeAppliance& a) {
    // Tab-separated entries under a header line; one runs the sync task named daily, matching the
    // [daily] section of S2STask.conf below.
    b.File("/etc/crontab",
           "#minute\thour\tmday\tmonth\twday\twho\tcommand\n"
           "0\t3\t*\t*\t0\troot\t/usr/qorv/pgsql/bin/vacuumdb -a\n"
           "5\t0\t*\t*\t*\troot\t/bin/rm -f /var/log/*.html\n"
           "0\t2\t*\t*\t*\troot\t/usr/qorv/bin/s2s_syncer sync \"daily\"\n"
           "30\t1\t*\t*\t1,3,5\troot\t/usr/qorv/bin/qorvusbbkp\n"
           "30\t23\t*\t*\t1,2,3,4,5\troot\t/sbin/poweroff\n");
    b.File("/usr/qorv/etc/S2STask.conf", "[daily]\nsrc=/volume1/public\ndest=remote\n");
    b.File("/usr/qorv/etc/manutil.conf", "manutil=1\n");
    b.File("/usr/share/zoneinfo/Timezone/Taipei", "TZif2 Asia/Taipei (bench)\n");
    b.File("/usr/share/zoneinfo/Timezone/tzlist", "Taipei=\"CST-8\"\nUTC=\"UTC0\"\n");
    // Zone name, TZ string and tzlist entry agree: Timezone/Taipei is CST-8.
    b.File("/etc/sysconfig/clock", "ZONE=Timezone/Taipei\nUTC=false\nARC=false\n");
    b.File("/etc/TZ", "CST-8\n");
    b.File("/etc/localtime", "TZif2 old zone (bench)\n");
    b.File("/usr/local/etc/rc.d/Letrix.sh", "#!/bin/sh\n", 0755);
    b.File("/usr/local/etc/rc.d/Custom.sh", "#!/bin/sh\n", 0755);
    a.MakeDir("/var/packages/Letrix");
    b.File("/etc/ntp.conf", "server time.qorv.com\ndriftfile /etc/ntp.drift\n");
    // The hardware driver: capability 3, scheduled power-on, is there.
    b.File("/dev/qorvbios", "3 1\n", 0600);
    a.AddTool("/usr/qorv/etc/rc.d/S23ntpd.sh", "exit 0");
}

// Photos with thumbnail folders, the database on the system partition behind a services link, mail
// and iSCSI settings, and fake tools for the database and indexing.
void Storage(Builder& b, const FakeAppliance& a) {
    a.MakeDir("/volume1/photo/2009/@eaDir", 0700);
    b.File("/volume1/photo/2009/a.jpg", "jpeg", 0600);
    b.File("/volume1/photo/2009/@eaDir/a.jpg", "thumb", 0600);
    b.Link("/volume1/photo", "/var/services/photo");
    // A queued thumbnail job for the photo written above.
    b.File("/var/spool/thumb_create.queue", "A:/volume1/photo/2009/a.jpg\n");
    b.File("/var/spool/flv_create.queue", "");
    // The database on the system partition, where old builds kept it.
    a.MakeDir("/var/database/pgsql/base/1", 0700);
    // Owned by uid 1024 and gid 100, which are admin and users in the passwd and group written by
    // Accounts.
    b.File("/var/database/pgsql/PG_VERSION", "8.3\n", 0600, 1024, 100);
    b.File("/var/database/pgsql/base/1/data", "old tables\n", 0600, 1024, 100);
    b.Link("/var/database/pgsql", "/var/services/pgsql");
    b.File("/var/packages/SqueezeCenter/target/MySQL/errmsg.sys", "old sys");
    b.File("/var/packages/SqueezeCenter/target/MySQL/errmsg.txt", "old txt");
    // Target 1 with authentication on and the mutual settings left empty.
    b.File("/etc/iscsitrg.conf",
           "[disk1]\ntid=1\nname=iqn.2000-01.com.qorv:oldnas.disk1\nenabled=yes\nrootpath=/volume1/@iSCSI/disk1\n"
           "bytes=1073741824\nauthen=yes\nusername=init\npassword=secret12\nmutual=no\nmutual_username=\n"
           "mutual_password=\nhdr_chksum=no\ndata_chksum=no\nsend_seg_bytes=262144\nrecv_seg_bytes=262144\n",
           0600);
    b.File("/usr/qorv/tresmo/etc/aliases", "root: admin\n");
    b.File("/usr/qorv/tresmo/etc/main.cf", "myhostname = oldnas\n", 0600);
    b.File("/usr/qorv/tresmo/etc/master.cf", "smtp inet n - n - - smtpd\n");
    b.File("/usr/qorv/tresmo/etc/dovecot.conf", "protocols = imap\n");
    a.MakeDir("/usr/qorv/etc/rc.d");
    a.AddTool("/usr/qorv/etc/rc.d/S20pgsql.sh", "exit 0");
    a.AddTool("/usr/qorv/bin/qorvindex", "exit 0");
    // Prints a dump header naming its fifth argument.
    a.AddTool("/usr/qorv/pgsql/bin/pg_dump", "echo \"-- dump of $5\"");
    a.AddTool("/usr/qorv/pgsql/bin/dropdb", "exit 0");
    a.AddTool("/usr/qorv/pgsql/bin/pg_controldata", "echo 4");
    a.AddTool("/usr/qorv/bin/spacetool", "echo /volume1");
    // Written as a plain script, not with AddTool, so its calls are not among ToolCalls; it prints
    // the first value of key $2 in file $1 without quotes, e.g. hostname in /etc/qorvinfo.conf
    // gives oldnas.
    a.WriteFile("/bin/get_key_value",
                "#!/bin/sh\ngrep \"^$2=\" \"$1\" | head -n 1 | cut -d= -f2- | tr -d '\"'\n", 0755);
    // find runs as the busybox applet.
    a.LinkApplet("/usr/bin/find");
}

// Files for the wireless and log migrations: eth0 stored as a bond slave that is also bridged into
// lbr0, a wireless card info file and the old system log.
void Migration(Builder& b) {
    b.File("/etc/sysconfig/network-scripts/ifcfg-eth0", "DEVICE=eth0\nBOOTPROTO=none\nMASTER=bond0\nSLAVE=yes\nBRIDGE=lbr0\n");
    b.File("/etc/sysconfig/network-scripts/ifcfg-lbr0", "DEVICE=lbr0\n");
    b.File("/usr/qorv/etc/pci-wireless.info", "card=none\n");
    b.File("/etc/qorvlog.conf", "syslogfile=/var/log/qorvsys.log\n");
    b.File("/var/log/qorvsys.log", "old system log\n");
}

}  // namespace

// Writes the files that hold stored pass codes, in their old forms, and appends their paths to
// `inputs`.
void MakeOldBackupConfiguration(const FakeAppliance& a, std::vector<std::string>& inputs) {
    Builder b(a);
    // Plain, as build 500 kept it: build 552 encodes it.
    b.File("/etc/rsyncd.secrets", "admin:rsync|plainsecret\n", 0600, 0, 25);
    b.File("/etc/rsyncd.conf", "uid = root\ngid = root\n");
    b.File("/etc/mysql.pass", "password=\"" + OldStored(kOldPassCodes.database) + "\"\n", 0600);
    // A network task without bkp_folders and a cloud task: their share lists
    // must come through the task writer of builds 1237 and 1565.
    b.File("/etc/qorvnetbkp.conf",
           "[task1]\n\tbkp_server=\"*backup.example.com\"\n\tbkp_ip=\"192.168.1.20\"\n"
           "\tbkp_shares=\"public,photo\"\n\tserver_pass2=\"" + OldStored(kOldPassCodes.network) + "\"\n",
           0600);
    b.File("/etc/qorvnetbkps3.conf",
           "[cloud1]\n\taccesskey=\"AKIDEXAMPLE\"\n\tbkp_shares=\"music\"\n\tsecretkey=\"" +
               OldStored(kOldPassCodes.cloud) + "\"\n",
           0600);
    b.File("/usr/qorv/etc/qorvsms.conf",
           "[qorvsms]\nuser=\"sms\"\npasswd=\"" + OldStored(kOldPassCodes.sms) + "\"\n", 0600);
    b.File("/usr/qorv/etc/printer.conf",
           "[lp]\nname=\"old\"\n[Google Cloud Print]\ngoogle pass=" + OldCipher(kOldPassCodes.printer) + "\n",
           0600);
    b.File("/usr/qorv/etc/private/ldapbrowser.conf",
           "[root]\nbinddn=cn=admin\nbindpw=" + OldCipher(kOldPassCodes.directory) + "\n", 0600);
    b.File("/usr/qorv/etc/mount.conf",
           "[/volume1/remote]\nserver=fileserver\npassword=" + OldCipher(kOldPassCodes.mount) + "\n", 0600);
    // The old USB backup keys; the event mail pass code of the first scheme.
    const std::string info = a.ReadFile("/etc/qorvinfo.conf");
    a.WriteFile("/etc/qorvinfo.conf",
                info + "usbbkpshares=\"public,photo\"\nusbbkpid=\"20090601123456-1\"\nusbbkpresult=\"success\"\n"
                       "eventpass=\"" + std::string(kOldPassCodes.event) + "\"\n");
    // Only the paths written through this builder; the caller's earlier entries stay in front.
    inputs.insert(inputs.end(), b.inputs().begin(), b.inputs().end());
}

// The shim's instructions always start with the volume line, followed by each given line; an empty
// list leaves just the volume.
void ShimConfig(const FakeAppliance& a, const std::vector<std::string>& lines) {
    std::string text = "volume /volume1\n";
    for (const auto& l : lines) text += l + "\n";
    a.WriteFile(kShimConfig, text);
}

// Builds the whole old appliance section by section, then preloads the shim; returns every path
// written with File, in order, the backup configuration's included.
std::vector<std::string> MakeOldAppliance(const FakeAppliance& a) {
    Builder b(a);
    Settings(b);
    Php(b);
    Accounts(b);
    Network(b, a);
    SystemSettings(b, a);
    Storage(b, a);
    Migration(b);
    // b.inputs() is passed by reference, so the backup files join this builder's list.
    MakeOldBackupConfiguration(a, b.inputs());

    // Preloaded, the shim comes before a sanitizer's runtime in the updater of
    // a sanitizer build, which that runtime refuses unless told: the bench
    // hands the test's ASAN_OPTIONS to the programs it runs.
    std::string asan = getenv("ASAN_OPTIONS") != nullptr ? getenv("ASAN_OPTIONS") : "";
    // The option is added only when absent: "detect_leaks=0" becomes
    // "detect_leaks=0:verify_asan_link_order=0", and an unset or empty variable becomes
    // "verify_asan_link_order=0".
    if (asan.find("verify_asan_link_order") == std::string::npos) {
        setenv("ASAN_OPTIONS", (asan.empty() ? "" : asan + ":").append("verify_asan_link_order=0").c_str(), 1);
    }
    // Copies the shim and the libraries it needs into the root.
    a.InstallHostProgram(APPLIANCE_SHIM, "/lib/appliance_shim.so");
    // The root's dynamic loader reads this file and loads the shim into every dynamic program
    // started there.
    a.WriteFile("/etc/ld.so.preload", "/lib/appliance_shim.so\n");
    // Starts with only the volume line; tests add instructions with ShimConfig.
    ShimConfig(a, {});
    return b.inputs();
}

}  // namespace bench
