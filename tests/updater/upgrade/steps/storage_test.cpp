// The database, media, package and storage upgrade steps, run in the fake
// appliance with their literal paths: files before and after, results, log
// lines and the calls of the appliance's programs they run.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/bench/bench.h"
#include "tests/bench/volumes.h"
#include "updater/upgrade/steps/steps.h"

namespace {

// Gives each test a fresh fake appliance in app. The helpers read status, modes, link targets and
// folder contents through app.Path, which maps appliance paths to where they really are.
class StorageSteps : public ::testing::Test {
protected:
    void SetUp() override { BENCH_REQUIRE(); }

    // Uses lstat, so a link is described as itself. A failed call is reported with its path, and a
    // zeroed struct is returned so the test can go on.
    struct stat Stat(const std::string& path) const {
        struct stat st {};
        EXPECT_EQ(lstat(app.Path(path).c_str(), &st), 0) << path;
        return st;
    }
    mode_t Mode(const std::string& path) const { return Stat(path).st_mode & 07777; }
    // Gives an empty string when the path is missing or is not a link, as LinkOf does in the
    // program test.
    std::string Link(const std::string& path) const {
        char buf[512] = {};
        const ssize_t n = readlink(app.Path(path).c_str(), buf, sizeof(buf) - 1);
        return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
    }
    // The names in a folder of the appliance, sorted.
    std::vector<std::string> Names(const std::string& dir) const {
        std::vector<std::string> names;
        // directory_iterator leaves out "." and "..", and throws if the folder cannot be opened.
        for (const auto& e : std::filesystem::directory_iterator(app.Path(dir)))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // lchown changes a link itself, not its target. Because the ASSERT sits in a void helper, a
    // failure ends only this helper and not the calling test.
    void Own(const std::string& path, uid_t uid, gid_t gid) const {
        ASSERT_EQ(lchown(app.Path(path).c_str(), uid, gid), 0);
    }

    bench::FakeAppliance app;
};

// ---- UpdatePhotoEadirPrivilege ----

TEST_F(StorageSteps, PhotoEadirFoldersBecomeWritableForEveryone) {
    app.LinkApplet("/usr/bin/find");
    // A nested @eaDir holding a folder named like an image, an @eaDir at the top, an unrelated
    // folder and a plain image. Only the @eaDir trees, down to the file inside, may change mode.
    app.MakeDir("/var/services/photo/album/@eaDir/a.jpg", 0700);
    app.WriteFile("/var/services/photo/album/@eaDir/a.jpg/thumb", "t", 0600);
    app.MakeDir("/var/services/photo/@eaDir", 0700);
    app.MakeDir("/var/services/photo/other", 0700);
    app.WriteFile("/var/services/photo/album/a.jpg", "p", 0600);
    // app.Call runs the step inside the appliance and returns its value together with its log.
    const auto o = app.Call([] { return UpdatePhotoEadirPrivilege(); });
    EXPECT_EQ(o.value, 0) << o.LogText();
    EXPECT_EQ(Mode("/var/services/photo/album/@eaDir"), 0777u);
    EXPECT_EQ(Mode("/var/services/photo/album/@eaDir/a.jpg"), 0777u);
    EXPECT_EQ(Mode("/var/services/photo/album/@eaDir/a.jpg/thumb"), 0777u);
    EXPECT_EQ(Mode("/var/services/photo/@eaDir"), 0777u);
    // find picks folders by the name @eaDir alone, so the other folder and the plain image keep
    // their modes.
    EXPECT_EQ(Mode("/var/services/photo/other"), 0700u);
    EXPECT_EQ(Mode("/var/services/photo/album/a.jpg"), 0600u);
    EXPECT_TRUE(o.Logged(" UpdatePhotoEadirPrivilege")) << o.LogText();
}

TEST_F(StorageSteps, PhotoEadirFailsQuietlyWhenFindFails) {
    // A find that fails makes the step return -1 without logging its own name. The single recorded
    // call shows the exact command: find on the share running a recursive chmod 777 on each
    // @eaDir.
    app.AddTool("/usr/bin/find", "exit 1");
    const auto o = app.Call([] { return UpdatePhotoEadirPrivilege(); });
    EXPECT_EQ(o.value, -1);
    EXPECT_EQ(app.ToolCalls(), std::vector<std::string>{
                                   "/usr/bin/find /var/services/photo/ -type d -name @eaDir -exec /bin/chmod -R 777 {} ;"});
    EXPECT_FALSE(o.Logged("UpdatePhotoEadirPrivilege")) << o.LogText();
}

// ---- database server: UpdateBackupPgSqlDB, UpdateDropMediaDB ----

constexpr const char* kPgsqlScript = "/usr/qorv/etc/rc.d/S20pgsql.sh";

struct PgsqlCase {
    const char* name;
    const char* scriptBody;  // of the start script
    const char* mounts;      // the mount table; absent: none can be read
    // The value the step must return.
    int result;
    // Every tool call, in order, with its arguments.
    std::vector<std::string> calls;
    std::vector<std::string> logs;
};

// Each of the four databases is dumped with pg_dump -C -o -U admin into .@pgsql_upgrade on the
// first volume of the mount table, and the media index is rebuilt before the server stops. "server
// killed" makes the start script kill its own shell, so start fails, yet the dumps still run and
// the step returns -1. With no volume, or no readable mount table, only start and stop run and the
// result is 0.
TEST_F(StorageSteps, BackupPgSqlDBDumpsEveryDatabaseToTheFirstVolume) {
    const std::vector<PgsqlCase> cases = {
        {"main path", "exit 0", "/dev/md2 /volume1 ext4 rw 0 0\n/dev/md3 /volume2 ext4 rw 0 0\n", 0,
         {"/usr/qorv/etc/rc.d/S20pgsql.sh start", "/usr/qorv/pgsql/bin/pg_dump -C -o -U admin photo",
          "/usr/qorv/pgsql/bin/pg_dump -C -o -U admin download",
          "/usr/qorv/pgsql/bin/pg_dump -C -o -U admin surveillance",
          "/usr/qorv/pgsql/bin/pg_dump -C -o -U admin roundcubemail", "/usr/qorv/bin/qorvindex -R all",
          "/usr/qorv/etc/rc.d/S20pgsql.sh stop"},
         {"UpdateBackupPgSqlDB, err: 0"}},
        {"server killed: dumps still run, step fails", "[ \"$1\" = start ] && kill -9 $$; exit 0",
         "/dev/md2 /volume1 ext4 rw 0 0\n", -1,
         {"/usr/qorv/etc/rc.d/S20pgsql.sh start", "/usr/qorv/pgsql/bin/pg_dump -C -o -U admin photo",
          "/usr/qorv/pgsql/bin/pg_dump -C -o -U admin download",
          "/usr/qorv/pgsql/bin/pg_dump -C -o -U admin surveillance",
          "/usr/qorv/pgsql/bin/pg_dump -C -o -U admin roundcubemail", "/usr/qorv/bin/qorvindex -R all",
          "/usr/qorv/etc/rc.d/S20pgsql.sh stop"},
         {"failed to start postgre database.", "UpdateBackupPgSqlDB, err: -1"}},
        {"no volume", "exit 0", "/dev/root / ext4 rw 0 0\n", 0,
         {"/usr/qorv/etc/rc.d/S20pgsql.sh start", "/usr/qorv/etc/rc.d/S20pgsql.sh stop"},
         {"UpdateBackupPgSqlDB, err: 0"}},
        {"mount table unreadable", "exit 0", nullptr, 0,
         {"/usr/qorv/etc/rc.d/S20pgsql.sh start", "/usr/qorv/etc/rc.d/S20pgsql.sh stop"},
         {"Failed to enumerate file system path, errno=2304 \n", "UpdateBackupPgSqlDB, err: 0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bench::FakeAppliance fresh;
        fresh.AddTool(kPgsqlScript, c.scriptBody);
        // The dump tool echoes its fifth argument, the database name, so each dump file's content
        // shows which database it came from.
        fresh.AddTool("/usr/qorv/pgsql/bin/pg_dump", "echo \"-- dump of $5\"");
        fresh.AddTool("/usr/qorv/bin/qorvindex", "exit 0");
        const std::string mounts = c.mounts == nullptr ? "" : c.mounts;
        const bool readable = c.mounts != nullptr;
        const auto o = fresh.Call([mounts, readable] {
            // A readable row replaces the mount table with the row's text; an unreadable row
            // mounts an empty tmpfs over /proc, so the table cannot be read. If either set-up
            // fails the call returns -100, which no row expects.
            if (readable ? !bench::UseMountTable(mounts) : !bench::MountTmpfs("/proc", 64)) return -100;
            return UpdateBackupPgSqlDB();
        });
        EXPECT_EQ(o.value, c.result) << o.LogText();
        EXPECT_EQ(fresh.ToolCalls(), c.calls);
        for (const auto& line : c.logs) EXPECT_TRUE(o.Logged(line)) << line << "\n" << o.LogText();
        // Only rows that reached the dumps (more calls than start and stop) check the dump files;
        // the second volume must get no backup folder.
        if (c.calls.size() > 2) {
            EXPECT_EQ(fresh.ReadFile("/volume1/.@pgsql_upgrade/photo.sql"), "-- dump of photo\n");
            EXPECT_EQ(fresh.ReadFile("/volume1/.@pgsql_upgrade/roundcubemail.sql"), "-- dump of roundcubemail\n");
            EXPECT_FALSE(fresh.Exists("/volume2/.@pgsql_upgrade"));
        }
    }
}

// A later pass whose dump fails, or is cut short, keeps the dumps of the
// pass before; a dump takes its name only when it is whole.
TEST_F(StorageSteps, BackupPgSqlDBKeepsTheGoodDumpsWhenALaterDumpFails) {
    app.AddTool(kPgsqlScript, "exit 0");
    app.AddTool("/usr/qorv/bin/qorvindex", "exit 0");
    app.AddTool("/usr/qorv/pgsql/bin/pg_dump", "echo \"-- dump of $5\"");
    const auto run = [this] {
        return app.Call([] {
            if (!bench::UseMountTable("/dev/md2 /volume1 ext4 rw 0 0\n")) return -100;
            return UpdateBackupPgSqlDB();
        });
    };
    // The first pass, with a working dump tool, leaves a whole dump of each database.
    ASSERT_EQ(run().value, 0);
    struct Case {
        const char* name;
        const char* dump;  // body of the dump tool on the later pass
    };
    for (const Case& c : {Case{"dump fails", "echo partial; exit 1"},
                          Case{"dump killed", "echo partial; kill -9 $$"}}) {
        SCOPED_TRACE(c.name);
        // On the later pass the dump tool prints part of a dump and then either exits 1 or kills
        // its own shell.
        app.AddTool("/usr/qorv/pgsql/bin/pg_dump", c.dump);
        const auto o = run();
        // Failed dumps are logged once for each database but leave the step's result at 0.
        EXPECT_EQ(o.value, 0) << o.LogText();
        for (const char* db : {"photo", "download", "surveillance", "roundcubemail"}) {
            const std::string dump = std::string("/volume1/.@pgsql_upgrade/") + db + ".sql";
            EXPECT_EQ(app.ReadFile(dump), std::string("-- dump of ") + db + "\n");
            // A dump is written under its name plus .updater and renamed only when whole, so no
            // such working file may remain after a failure.
            EXPECT_FALSE(app.Exists(dump + ".updater"));
            EXPECT_TRUE(o.Logged(std::string("failed to dump database ") + db)) << o.LogText();
        }
    }
}

TEST_F(StorageSteps, BackupPgSqlDBQuotesTheVolumePathForTheShell) {
    app.AddTool(kPgsqlScript, "exit 0");
    app.AddTool("/usr/qorv/pgsql/bin/pg_dump", "echo dump");
    app.AddTool("/usr/qorv/bin/qorvindex", "exit 0");
    // The folder's name holds shell separators; it stands as a volume in the mount table below.
    app.MakeDir("/volume1;touch /pwned;");
    const auto o = app.Call([] {
        // In a mount table \040 stands for a space, so the volume path read is "/volume1;touch
        // /pwned;", the folder made above.
        if (!bench::UseMountTable("/dev/md2 /volume1;touch\\040/pwned; ext4 rw 0 0\n")) return -100;
        return UpdateBackupPgSqlDB();
    });
    EXPECT_EQ(o.value, 0) << o.LogText();
    // The separators must stay part of the path: no /pwned file is created, and the dump lands
    // inside the oddly named folder.
    EXPECT_FALSE(app.Exists("/pwned"));
    EXPECT_EQ(app.ReadFile("/volume1;touch /pwned;/.@pgsql_upgrade/photo.sql"), "dump\n");
}

TEST_F(StorageSteps, DropMediaDBDropsAndReindexesBetweenStartAndStop) {
    // The recorded calls are the same in every row: start, drop, reindex and stop are each tried
    // even when start or stop fails. dropdb exits 1 and the index tool exits 3, yet the main path
    // returns 0, so their exit codes do not affect the result; only a failed start or stop gives
    // -1.
    const std::vector<PgsqlCase> cases = {
        {"main path", "exit 0", nullptr, 0, {}, {"UpdateDropMediaDB, err: 0"}},
        {"stop killed", "[ \"$1\" = stop ] && kill -9 $$; exit 0", nullptr, -1, {},
         {"failed to stop postgre database.", "UpdateDropMediaDB, err: -1"}},
        {"start killed", "[ \"$1\" = start ] && kill -9 $$; exit 0", nullptr, -1, {},
         {"failed to start postgre database.", "UpdateDropMediaDB, err: -1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bench::FakeAppliance fresh;
        fresh.AddTool(kPgsqlScript, c.scriptBody);
        // "su" is the shell's own applet here: a real account runs the drop tool.
        fresh.WriteFile("/etc/passwd", "root:x:0:0::/:/bin/sh\nadmin:x:1024:100::/:/bin/sh\n");
        // The drop tool runs under another account, so the file of recorded calls must be writable
        // by everyone for its call to be recorded.
        fresh.WriteFile("/.bench/calls", "", 0666);
        fresh.AddTool("/usr/qorv/pgsql/bin/dropdb", "exit 1");
        fresh.AddTool("/usr/qorv/bin/qorvindex", "exit 3");
        const auto o = fresh.Call([] { return UpdateDropMediaDB(); });
        EXPECT_EQ(o.value, c.result) << o.LogText();
        EXPECT_EQ(fresh.ToolCalls(),
                  (std::vector<std::string>{"/usr/qorv/etc/rc.d/S20pgsql.sh start",
                                            "/usr/qorv/pgsql/bin/dropdb vedamo",
                                            "/usr/qorv/bin/qorvindex -R all", "/usr/qorv/etc/rc.d/S20pgsql.sh stop"}));
        for (const auto& line : c.logs) EXPECT_TRUE(o.Logged(line)) << line << "\n" << o.LogText();
    }
}

// ---- UpdateSqueezeCenter ----

TEST_F(StorageSteps, SqueezeCenterLinksPlainMessageFilesOnly) {
    const std::string dir = "/var/packages/SqueezeCenter/target/MySQL/";
    struct Case {
        const char* name;
        bool sysIsLink;  // errmsg.sys already a link
        bool txtExists;
    };
    // Plain files are replaced by links into the MySQL share. An errmsg.sys that is already a link
    // keeps its target, and a missing errmsg.txt is not created.
    for (const Case c : {Case{"both plain", false, true}, Case{"sys a link, txt missing", true, false}}) {
        SCOPED_TRACE(c.name);
        bench::FakeAppliance fresh;
        if (c.sysIsLink) {
            fresh.MakeDir(dir);
            ASSERT_EQ(symlink("/elsewhere/errmsg.sys", fresh.Path(dir + "errmsg.sys").c_str()), 0);
        } else {
            fresh.WriteFile(dir + "errmsg.sys", "old sys");
        }
        if (c.txtExists) fresh.WriteFile(dir + "errmsg.txt", "old txt");
        const auto o = fresh.Call([] { return UpdateSqueezeCenter(); });
        EXPECT_EQ(o.value, 0) << o.LogText();
        EXPECT_TRUE(o.Logged("UpdateSqueezeCenter, err: 0")) << o.LogText();
        char buf[256] = {};
        ASSERT_GT(readlink(fresh.Path(dir + "errmsg.sys").c_str(), buf, sizeof(buf) - 1), 0);
        EXPECT_EQ(std::string(buf), c.sysIsLink ? "/elsewhere/errmsg.sys" : "/usr/qorv/mysql/share/mysql/english/errmsg.sys");
        if (c.txtExists) {
            char txt[256] = {};
            ASSERT_GT(readlink(fresh.Path(dir + "errmsg.txt").c_str(), txt, sizeof(txt) - 1), 0);
            EXPECT_EQ(std::string(txt), "/usr/qorv/mysql/share/mysql/errmsg.txt");
        } else {
            EXPECT_FALSE(fresh.Exists(dir + "errmsg.txt"));
        }
    }
}

// The link takes the file's place in one step: nothing in between (here no
// shell to run "ln" with) can leave the package without the file.
TEST_F(StorageSteps, SqueezeCenterNeverLeavesTheFileRemovedWithoutItsLink) {
    const std::string dir = "/var/packages/SqueezeCenter/target/MySQL/";
    app.WriteFile(dir + "errmsg.sys", "old sys");
    app.WriteFile(dir + "errmsg.txt", "old txt");
    // With /bin/sh gone no shell command can run, so the step must make the links itself for both
    // to appear.
    app.Remove("/bin/sh");
    const auto o = app.Call([] { return UpdateSqueezeCenter(); });
    EXPECT_EQ(o.value, 0) << o.LogText();
    EXPECT_EQ(Link(dir + "errmsg.sys"), "/usr/qorv/mysql/share/mysql/english/errmsg.sys");
    EXPECT_EQ(Link(dir + "errmsg.txt"), "/usr/qorv/mysql/share/mysql/errmsg.txt");
    // Only the two final names may remain; a temporary link left beside them would appear here.
    EXPECT_EQ(Names(dir), (std::vector<std::string>{"errmsg.sys", "errmsg.txt"})) << "working link left";
}

// A pass stopped before a link took its file's place left the link under its
// working name; the next pass makes the link and leaves nothing beside it.
TEST_F(StorageSteps, SqueezeCenterRemovesTheWorkingLinksOfAStoppedPass) {
    const std::string dir = "/var/packages/SqueezeCenter/target/MySQL/";
    app.WriteFile(dir + "errmsg.sys", "old sys");
    app.WriteFile(dir + "errmsg.txt", "old txt");
    // Working links are named after the file, a process number and a suffix; a number that no
    // process has stands for a pass that stopped.
    const std::string dead = "999999999";  // no process has this number
    ASSERT_EQ(symlink("/usr/qorv/mysql/share/mysql/english/errmsg.sys",
                      app.Path(dir + "errmsg.sys." + dead + ".Ab12Cd").c_str()), 0);
    ASSERT_EQ(symlink("/usr/qorv/mysql/share/mysql/errmsg.txt", app.Path(dir + "errmsg.txt." + dead + ".Ef34Gh").c_str()),
              0);
    const auto o = app.Call([] { return UpdateSqueezeCenter(); });
    EXPECT_EQ(o.value, 0) << o.LogText();
    EXPECT_EQ(Link(dir + "errmsg.sys"), "/usr/qorv/mysql/share/mysql/english/errmsg.sys");
    EXPECT_EQ(Link(dir + "errmsg.txt"), "/usr/qorv/mysql/share/mysql/errmsg.txt");
    // The step replaces both files, and the stale working links are gone from the folder.
    EXPECT_EQ(Names(dir), (std::vector<std::string>{"errmsg.sys", "errmsg.txt"}));
}

TEST_F(StorageSteps, SqueezeCenterReportsAFileItCannotRemove) {
    const std::string dir = "/var/packages/SqueezeCenter/target/MySQL/";
    // errmsg.sys is a folder with a file in it, so it cannot be removed as a file. The step
    // returns -1 and keeps the folder's contents, yet still links errmsg.txt, so one failure does
    // not stop the other file.
    app.WriteFile(dir + "errmsg.sys/inside", "x");  // a folder that is not empty
    app.WriteFile(dir + "errmsg.txt", "old txt");
    const auto o = app.Call([] { return UpdateSqueezeCenter(); });
    EXPECT_EQ(o.value, -1);
    EXPECT_TRUE(o.Logged("Failed to remove errmsg.sys in Squeeze Center.")) << o.LogText();
    EXPECT_TRUE(o.Logged("UpdateSqueezeCenter, err: -1")) << o.LogText();
    EXPECT_EQ(app.ReadFile(dir + "errmsg.sys/inside"), "x");
    EXPECT_EQ(Link(dir + "errmsg.txt"), "/usr/qorv/mysql/share/mysql/errmsg.txt");
}

// ---- UpdateGenerateNewThumbnails ----

TEST_F(StorageSteps, ThumbnailsQueuesAskForTheWholeShareKeepingTheirMode) {
    app.MakeDir("/volume1/photo");
    app.MakeDir("/var/services");
    ASSERT_EQ(symlink("/volume1/photo", app.Path("/var/services/photo").c_str()), 0);
    // A queue with two entries, mode 0640 and owner 1024:100. The step rewrites it to a single R:
    // line for the share's target and keeps its mode and owner.
    app.WriteFile("/var/spool/thumb_create.queue", "A:/volume1/photo/old.jpg\nA:/volume1/photo/b.jpg", 0640);
    Own("/var/spool/thumb_create.queue", 1024, 100);
    const auto o = app.Call([] { return UpdateGenerateNewThumbnails(); });
    EXPECT_EQ(o.value, 0) << o.LogText();
    EXPECT_EQ(app.ReadFile("/var/spool/thumb_create.queue"), "R:/volume1/photo\n") << o.LogText();
    // The flv queue did not exist and is created with the same line.
    EXPECT_EQ(app.ReadFile("/var/spool/flv_create.queue"), "R:/volume1/photo\n");
    EXPECT_EQ(Mode("/var/spool/thumb_create.queue"), 0640u);
    EXPECT_EQ(Stat("/var/spool/thumb_create.queue").st_uid, 1024u);
    EXPECT_EQ(Stat("/var/spool/thumb_create.queue").st_gid, 100u);
    EXPECT_TRUE(o.Logged("Ready write [/var/spool/thumb_create.queue]")) << o.LogText();
    EXPECT_TRUE(o.Logged("Ready write [/var/spool/flv_create.queue]")) << o.LogText();
    EXPECT_TRUE(o.Logged("UpdateGenerateNewThumbnails, err: 0")) << o.LogText();
}

TEST_F(StorageSteps, ThumbnailsWithoutAShareOrAsAFolder) {
    {
        // With no photo share the step returns 0, logs that it skips, and creates no queue.
        const auto o = app.Call([] { return UpdateGenerateNewThumbnails(); });
        EXPECT_EQ(o.value, 0);
        EXPECT_TRUE(o.Logged("Not found /var/services/photo, skip Generate New Thumbnails")) << o.LogText();
        EXPECT_FALSE(app.Exists("/var/spool/thumb_create.queue"));
        EXPECT_FALSE(app.Exists("/var/spool/flv_create.queue"));
    }
    // A share that is a real folder makes readlink fail with EINVAL. The step returns -1 and
    // leaves the existing queue as it was.
    app.MakeDir("/var/services/photo");
    app.WriteFile("/var/spool/thumb_create.queue", "A:x\n");
    const auto o = app.Call([] { return UpdateGenerateNewThumbnails(); });
    EXPECT_EQ(o.value, -1);
    EXPECT_TRUE(o.Logged("Fail to readlink, err=Invalid argument")) << o.LogText();
    EXPECT_EQ(app.ReadFile("/var/spool/thumb_create.queue"), "A:x\n");
}

TEST_F(StorageSteps, ThumbnailsSkipAQueueThatCannotBeWritten) {
    app.MakeDir("/var/services");
    ASSERT_EQ(symlink("/volume1/photo", app.Path("/var/services/photo").c_str()), 0);
    // A folder stands where the thumbnail queue should be. That queue is skipped without its
    // "Ready write" line, while the flv queue is still written and the result stays 0.
    app.MakeDir("/var/spool/thumb_create.queue");  // a folder in the way
    const auto o = app.Call([] { return UpdateGenerateNewThumbnails(); });
    EXPECT_EQ(o.value, 0) << o.LogText();
    EXPECT_FALSE(o.Logged("Ready write [/var/spool/thumb_create.queue]")) << o.LogText();
    EXPECT_EQ(app.ReadFile("/var/spool/flv_create.queue"), "R:/volume1/photo\n");
}

// ---- UpgradeEA, UpdateBackupMailConf ----

TEST_F(StorageSteps, UpgradeEATouchesItsMarkerAndAlwaysSucceeds) {
    app.MakeDir("/var/spool");
    // With /var/spool present, touch creates the marker.
    auto o = app.Call([] { return UpgradeEA(); });
    EXPECT_EQ(o.value, 0);
    EXPECT_TRUE(app.Exists("/var/spool/qorveaupgrade.init"));
    EXPECT_TRUE(o.Logged("UpgradeEA, err = 0")) << o.LogText();
    app.Remove("/var/spool");
    // Once /var/spool is removed, touch fails and the failure is logged, but the step still
    // returns 0.
    o = app.Call([] { return UpgradeEA(); });
    EXPECT_EQ(o.value, 0);
    EXPECT_TRUE(o.Logged("failed to execute cmd=[/bin/touch /var/spool/qorveaupgrade.init]")) << o.LogText();
    EXPECT_TRUE(o.Logged("UpgradeEA, err = 0")) << o.LogText();
}

// Three of the four mail files exist and are copied with their content; master.cf is absent, so it
// gets no backup and no failure is logged.
TEST_F(StorageSteps, BackupMailConfCopiesTheFilesThereAre) {
    app.WriteFile("/usr/qorv/tresmo/etc/aliases", "root: admin\n", 0644);
    app.WriteFile("/usr/qorv/tresmo/etc/main.cf", "myhostname = nas\n", 0600);
    app.WriteFile("/usr/qorv/tresmo/etc/dovecot.conf", "protocols = imap\n", 0644);
    const auto o = app.Call([] { return UpdateBackupMailConf(); });
    EXPECT_EQ(o.value, 0);
    const std::string dir = "/usr/qorv/etc/packages/Letrix/OldConf/";
    EXPECT_EQ(app.ReadFile(dir + "aliases"), "root: admin\n");
    EXPECT_EQ(app.ReadFile(dir + "main.cf"), "myhostname = nas\n");
    EXPECT_EQ(app.ReadFile(dir + "dovecot.conf"), "protocols = imap\n");
    EXPECT_FALSE(app.Exists(dir + "master.cf"));
    EXPECT_FALSE(o.Logged("failed.")) << o.LogText();
}

// The update run's pass backs up the user's mail configuration; the boot pass
// that follows, with the new system's files in place, keeps that backup.
TEST_F(StorageSteps, BackupMailConfKeepsTheBackupOfAnEarlierPass) {
    const std::string dir = "/usr/qorv/etc/packages/Letrix/OldConf/";
    app.WriteFile("/usr/qorv/tresmo/etc/main.cf", "myhostname = users-nas\n", 0600);
    app.WriteFile("/usr/qorv/tresmo/etc/aliases", "root: admin\n", 0644);
    ASSERT_EQ(app.Call([] { return UpdateBackupMailConf(); }).value, 0);
    // The second pass sees new default files and a master.cf that was not there before. It keeps
    // the earlier backups' content and mode 0600, and backs up only master.cf.
    app.WriteFile("/usr/qorv/tresmo/etc/main.cf", "myhostname = default\n", 0644);
    app.WriteFile("/usr/qorv/tresmo/etc/aliases", "postmaster: root\n", 0644);
    app.WriteFile("/usr/qorv/tresmo/etc/master.cf", "smtp inet\n", 0644);
    const auto o = app.Call([] { return UpdateBackupMailConf(); });
    EXPECT_EQ(o.value, 0);
    EXPECT_FALSE(o.Logged("failed.")) << o.LogText();
    EXPECT_EQ(app.ReadFile(dir + "main.cf"), "myhostname = users-nas\n");
    EXPECT_EQ(Mode(dir + "main.cf"), 0600u);
    EXPECT_EQ(app.ReadFile(dir + "aliases"), "root: admin\n");
    // A file the first pass did not find is backed up when it turns up.
    EXPECT_EQ(app.ReadFile(dir + "master.cf"), "smtp inet\n");
    // Lists the backup folder on the host with ls -A, which shows hidden names too, and requires
    // exactly the three backup names, so no working file or extra copy is left.
    EXPECT_EQ(bench::HostShell("test \"$(ls -A " + app.Path(dir) + " | tr '\\n' ' ')\" = "
                               "'aliases main.cf master.cf '"),
              0)
        << "only the three backups";
}

TEST_F(StorageSteps, BackupMailConfReportsAFolderItCannotMake) {
    // A file stands where the packages folder must be made, so each copy fails and is logged. The
    // step still returns 0, and the file in the way is left untouched.
    app.WriteFile("/usr/qorv/etc/packages", "a file in the way");
    app.WriteFile("/usr/qorv/tresmo/etc/aliases", "root: admin\n");
    const auto o = app.Call([] { return UpdateBackupMailConf(); });
    EXPECT_EQ(o.value, 0);
    EXPECT_TRUE(o.Logged("backup aliases failed.")) << o.LogText();
    EXPECT_EQ(app.ReadFile("/usr/qorv/etc/packages"), "a file in the way");
}

}  // namespace
