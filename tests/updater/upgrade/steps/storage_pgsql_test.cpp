// UpdateMovePgSQL: the database directory restored from a reinstall note or
// moved to a data volume, in the fake appliance with real volumes of a known
// size; the database must stay whole and usable whatever fails.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/bench/bench.h"
#include "tests/bench/volumes.h"
#include "updater/upgrade/steps/steps.h"

namespace {

// The info text that turns RAID support on; the fixture writes it into the defaults file.
constexpr const char* kRaid = "supportraid=\"yes\"\n";

// The appliance's key reader, which the RAID support question asks.
void AddKeyReader(const bench::FakeAppliance& app) {
    // The script prints the first value of key $2 in file $1 with its quotes removed;
    // `supportraid="yes"` gives yes.
    app.WriteFile("/bin/get_key_value",
                  "#!/bin/sh\ngrep \"^$2=\" \"$1\" | head -n 1 | cut -d= -f2- | tr -d '\"'\n", 0755);
}

class MovePgsql : public ::testing::Test {
protected:
    // RAID support is on by default. The user info file holds one hostname line at mode 0600, so
    // tests can see exactly what the step appends.
    void SetUp() override {
        BENCH_REQUIRE();
        AddKeyReader(app);
        app.WriteFile("/etc.defaults/qorvinfo.conf", kRaid);
        app.WriteFile("/etc/qorvinfo.conf", "hostname=\"nas\"\n", 0600);
    }
    // A small database of known bytes.
    void MakeDatabase(size_t bigBytes = 100) const {
        app.MakeDir("/var/database/pgsql/base/1", 0700);
        app.WriteFile("/var/database/pgsql/PG_VERSION", "8.3\n", 0600);
        app.WriteFile("/var/database/pgsql/base/1/big", std::string(bigBytes, 'd'), 0600);
        // The link is relative, so it still resolves after the folder is moved; ExpectDatabaseAt
        // compares its text.
        ASSERT_EQ(symlink("base/1", app.Path("/var/database/pgsql/current").c_str()), 0);
        // The data file gets uid and gid 55, so a move must keep the owner rather than take the
        // caller's.
        ASSERT_EQ(lchown(app.Path("/var/database/pgsql/base/1/big").c_str(), 55, 55), 0);
    }
    // Checks contents, mode, owner and the link text of a database at `dir`. lstat reads the file
    // itself, not a link to it.
    void ExpectDatabaseAt(const std::string& dir, size_t bigBytes = 100) const {
        EXPECT_EQ(app.ReadFile(dir + "/PG_VERSION"), "8.3\n");
        EXPECT_EQ(app.ReadFile(dir + "/base/1/big"), std::string(bigBytes, 'd'));
        struct stat st {};
        ASSERT_EQ(lstat(app.Path(dir + "/base/1/big").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, 55u);
        EXPECT_EQ(Link(dir + "/current"), "base/1");
    }
    // Returns the link text, or "" when the path is absent or not a link. The buffer keeps one
    // byte spare.
    std::string Link(const std::string& path) const {
        char buf[512] = {};
        const ssize_t n = readlink(app.Path(path).c_str(), buf, sizeof(buf) - 1);
        return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
    }
    // Runs the step with tmpfs volumes of `kib` KiB at each directory and the
    // mount table `table`.
    bench::Outcome RunWithVolumes(const std::vector<std::pair<std::string, long>>& volumes,
                                  const std::string& table) const {
        // The lambda copies both arguments. The mounts and the mount table are set up inside the
        // call, and -100 marks a setup failure, which differs from the step's own 0 and -1.
        return app.Call([volumes, table] {
            for (const auto& [dir, kib] : volumes)
                if (!bench::MountTmpfs(dir, kib)) return -100;
            if (!bench::UseMountTable(table)) return -100;
            return UpdateMovePgSQL();
        });
    }

    bench::FakeAppliance app;
};

// Without RAID support, the service link points at the first volume, yet the database stays on the
// system partition; runpgsql is still appended.
TEST_F(MovePgsql, WithoutRaidSupportPointsAtTheFirstVolume) {
    app.WriteFile("/etc.defaults/qorvinfo.conf", "supportraid=\"no\"\n");
    MakeDatabase();
    const auto o = app.Call([] { return UpdateMovePgSQL(); });
    EXPECT_EQ(o.value, 0) << o.LogText();
    EXPECT_EQ(Link("/var/services/pgsql"), "/volume1/@database/pgsql");
    EXPECT_EQ(app.ReadFile("/etc/qorvinfo.conf"), "hostname=\"nas\"\nrunpgsql=\"yes\"\n");
    ExpectDatabaseAt("/var/database/pgsql");
    EXPECT_TRUE(o.Logged("UpdateMovePgSQL, err=0")) << o.LogText();
}

TEST_F(MovePgsql, MovesTheDatabaseToTheFirstInternalVolumeWithRoom) {
    MakeDatabase();
    // The USB share is listed first and has room, yet the step picks /volume1.
    const auto o = RunWithVolumes({{"/volumeUSB1/usbshare", 4096}, {"/volume1", 4096}, {"/volume2", 4096}},
                                  "/dev/sdq1 /volumeUSB1/usbshare vfat rw 0 0\n/dev/md2 /volume1 ext4 rw 0 0\n"
                                  "/dev/md3 /volume2 ext4 rw 0 0\n");
    EXPECT_EQ(o.value, 0) << o.LogText();
    // The volumes were the child's own mounts: what the host sees is what the
    // step left below them, the mount points being plain folders here.
    EXPECT_TRUE(o.Logged("[UPDTFindVoltoMovePGSQL] Find [3] internal volume, external volume count= [1]"))
        << o.LogText();
    EXPECT_TRUE(o.Logged("UPDTFindVoltoMovePGSQL, err=0")) << o.LogText();
    EXPECT_TRUE(o.Logged("UpdateMovePgSQL, err=0")) << o.LogText();
    EXPECT_EQ(Link("/var/services/pgsql"), "/volume1/@database/pgsql");
    EXPECT_EQ(app.ReadFile("/etc/qorvinfo.conf"), "hostname=\"nas\"\nrunpgsql=\"yes\"\n");
}

TEST_F(MovePgsql, MoveOntoAPlainVolumeKeepsEveryByteOwnerAndMode) {
    MakeDatabase();
    // A plain folder serves as the volume; only the mount table lists it.
    app.MakeDir("/volume1");
    const auto o = app.Call([] {
        if (!bench::UseMountTable("/dev/md2 /volume1 ext4 rw 0 0\n")) return -100;
        return UpdateMovePgSQL();
    });
    EXPECT_EQ(o.value, 0) << o.LogText();
    ExpectDatabaseAt("/volume1/@database/pgsql");
    EXPECT_FALSE(app.Exists("/var/database/pgsql"));
    EXPECT_FALSE(app.Exists("/volume1/@database/pgsql.updater"));
    struct stat st {};
    // The @database parent the step makes must have mode 0755, uid 1024 and gid 100.
    ASSERT_EQ(stat(app.Path("/volume1/@database").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_uid, 1024u);
    EXPECT_EQ(st.st_gid, 100u);
    EXPECT_EQ(Link("/var/services/pgsql"), "/volume1/@database/pgsql");
    EXPECT_TRUE(o.Logged("[UPDTFindVoltoMovePGSQL] Find [1] internal volume, external volume count= [0]"))
        << o.LogText();
}

TEST_F(MovePgsql, NoVolumeWithRoomOrOnlyExternalOnesLeavesTheDatabase) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, long>> volumes;
        std::string table;
        bool findLine;  // the "Find [..] internal volume" line
        std::string findText;
    };
    // Each database is 100 KiB, so a 64 KiB volume is too small. When only external volumes exist,
    // the "Find" line is not logged at all.
    const std::vector<Case> cases = {
        {"internal volume too small", {{"/volume1", 64}}, "/dev/md2 /volume1 ext4 rw 0 0\n", true,
         "[UPDTFindVoltoMovePGSQL] Find [1] internal volume, external volume count= [0]"},
        {"only external volumes", {{"/volumeUSB1/usbshare", 4096}, {"/volumeSATA1/satashare", 4096}},
         "/dev/sdq1 /volumeUSB1/usbshare vfat rw 0 0\n/dev/sdr1 /volumeSATA1/satashare ext4 rw 0 0\n", false, ""},
        {"small internal after an external", {{"/volumeUSB1/usbshare", 4096}, {"/volume1", 64}},
         "/dev/sdq1 /volumeUSB1/usbshare vfat rw 0 0\n/dev/md2 /volume1 ext4 rw 0 0\n", true,
         "[UPDTFindVoltoMovePGSQL] Find [2] internal volume, external volume count= [1]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bench::FakeAppliance fresh;
        AddKeyReader(fresh);
        fresh.WriteFile("/etc.defaults/qorvinfo.conf", kRaid);
        fresh.WriteFile("/etc/qorvinfo.conf", "hostname=\"nas\"\n");
        fresh.MakeDir("/var/database/pgsql", 0700);
        fresh.WriteFile("/var/database/pgsql/big", std::string(100 * 1024, 'd'), 0600);
        const auto volumes = c.volumes;
        const auto table = c.table;
        const auto o = fresh.Call([volumes, table] {
            for (const auto& [dir, kib] : volumes)
                if (!bench::MountTmpfs(dir, kib)) return -100;
            if (!bench::UseMountTable(table)) return -100;
            return UpdateMovePgSQL();
        });
        EXPECT_EQ(o.value, -1) << o.LogText();
        EXPECT_EQ(o.Logged("internal volume, external volume count="), c.findLine) << o.LogText();
        if (c.findLine) {
            EXPECT_TRUE(o.Logged(c.findText)) << o.LogText();
        }
        EXPECT_TRUE(o.Logged(
            "Insufficient volume space for backing up pgsql. Please make [1] MB free space and try again."))
            << o.LogText();
        EXPECT_TRUE(o.Logged("UPDTFindVoltoMovePGSQL, err=1")) << o.LogText();
        EXPECT_TRUE(o.Logged("Not found volume for pgsql: ret=1")) << o.LogText();
        EXPECT_TRUE(o.Logged("UpdateMovePgSQL, err=-1")) << o.LogText();
        // On every failure, the database, the info file and the absent service link are as they
        // were.
        EXPECT_EQ(fresh.ReadFile("/var/database/pgsql/big"), std::string(100 * 1024, 'd'));
        EXPECT_EQ(fresh.ReadFile("/etc/qorvinfo.conf"), "hostname=\"nas\"\n");
        EXPECT_FALSE(fresh.Exists("/var/services/pgsql"));
    }
}

// Two phases run on one appliance: first with no database, then with one already linked to a data
// volume.
TEST_F(MovePgsql, NothingToMove) {
    // No database directory at all: nothing is done.
    auto o = app.Call([] { return UpdateMovePgSQL(); });
    EXPECT_EQ(o.value, 0) << o.LogText();
    EXPECT_FALSE(o.Logged("UPDTFindVoltoMovePGSQL")) << o.LogText();
    EXPECT_EQ(app.ReadFile("/etc/qorvinfo.conf"), "hostname=\"nas\"\n");
    // Already on a data volume.
    MakeDatabase();
    app.MakeDir("/var/services");
    // An existing service link to /volume2 counts as already moved. The step keeps both the
    // database and this link.
    ASSERT_EQ(symlink("/volume2/@database/pgsql", app.Path("/var/services/pgsql").c_str()), 0);
    o = app.Call([] { return UpdateMovePgSQL(); });
    EXPECT_EQ(o.value, 0) << o.LogText();
    EXPECT_TRUE(o.Logged("pgsql has already on data volume")) << o.LogText();
    EXPECT_TRUE(o.Logged("Not found volume for pgsql: ret=0")) << o.LogText();
    ExpectDatabaseAt("/var/database/pgsql");
    EXPECT_EQ(Link("/var/services/pgsql"), "/volume2/@database/pgsql");
}

TEST_F(MovePgsql, AFailedMoveLeavesTheOriginalWholeAndUsable) {
    struct Case {
        const char* name;
        const char* cpBody;     // a fake /bin/cp; absent: the real one
        bool destExists;        // @database/pgsql is there already
        bool databaseIsAFile;   // @database is a file
        const char* log;
    };
    const std::vector<Case> cases = {
        {"copy fails half-way", "/bin/busybox cp \"$@\"; rm -f \"$3/PG_VERSION\"; exit 1", false, false,
         "Failed to move pgsql to /volume1/@database/pgsql"},
        {"copy differs from the source", "/bin/busybox cp \"$@\" && echo x >> \"$3/base/1/big\"", false, false,
         "Failed to move pgsql to /volume1/@database/pgsql"},
        {"destination exists", nullptr, true, false, "Failed to move pgsql to /volume1/@database/pgsql"},
        {"destination folder cannot be made", nullptr, false, true,
         "Failed to prepare dir = /volume1/@database"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bench::FakeAppliance fresh;
        AddKeyReader(fresh);
        fresh.WriteFile("/etc.defaults/qorvinfo.conf", kRaid);
        fresh.WriteFile("/etc/qorvinfo.conf", "");
        fresh.MakeDir("/var/database/pgsql/base/1", 0700);
        fresh.WriteFile("/var/database/pgsql/PG_VERSION", "8.3\n", 0600);
        fresh.WriteFile("/var/database/pgsql/base/1/big", std::string(100, 'd'), 0600);
        if (c.cpBody != nullptr) {
            fresh.Remove("/bin/cp");
            fresh.AddTool("/bin/cp", c.cpBody);
        }
        // A destination already holding a file must be kept as it is, not merged into or replaced.
        if (c.destExists) fresh.WriteFile("/volume1/@database/pgsql/other", "keep");
        // A file where the @database folder should be makes preparing the destination fail.
        if (c.databaseIsAFile) fresh.WriteFile("/volume1/@database", "a file");
        const auto o = fresh.Call([] {
            if (!bench::UseMountTable("/dev/md2 /volume1 ext4 rw 0 0\n")) return -100;
            return UpdateMovePgSQL();
        });
        EXPECT_EQ(o.value, -1) << o.LogText();
        EXPECT_TRUE(o.Logged(c.log)) << o.LogText();
        EXPECT_EQ(fresh.ReadFile("/var/database/pgsql/PG_VERSION"), "8.3\n");
        EXPECT_EQ(fresh.ReadFile("/var/database/pgsql/base/1/big"), std::string(100, 'd'));
        // Whatever failed, no copy is left under the ".updater" working name.
        EXPECT_FALSE(fresh.Exists("/volume1/@database/pgsql.updater"));
        if (c.destExists) {
            EXPECT_EQ(fresh.ReadFile("/volume1/@database/pgsql/other"), "keep");
        } else {
            EXPECT_FALSE(fresh.Exists("/volume1/@database/pgsql"));
        }
        EXPECT_FALSE(fresh.Exists("/var/services/pgsql"));
        // The database server must not be told to use a database that is not there.
        EXPECT_EQ(fresh.ReadFile("/etc/qorvinfo.conf"), "");
    }
}

// A move cut short at any of its commits, then run again, ends where one
// whole move ends: the database whole at its new place, the service pointing
// at it, "runpgsql" stored, and nothing left on the system partition.
TEST_F(MovePgsql, AMoveCutShortAnywhereIsFinishedByTheNextPass) {
    struct Case {
        const char* name;
        const char* tool;  // a fake tool that kills the step, ...
        const char* body;  // ... with this body
        // The hand-made states stage a stop after one commit: copy renamed into place, link
        // switched, or a working link left.
        bool copied;       // or by hand: the finished copy is there
        bool linked;       //            the service points at it
        bool leftLink;     //            a stopped pass's link to it under its working name
    };
    // The step's process is the parent of the tool it runs.
    const std::vector<Case> cases = {
        {"while copying", "/bin/cp", "/bin/busybox cp \"$@\"; kill -9 $PPID", false, false, false},
        {"while removing the source", "/bin/rm",
         "case \"$2\" in /var/database/pgsql*) /bin/busybox rm -f \"$2/PG_VERSION\"; kill -9 $PPID; exit 1;; esac; "
         "exec /bin/busybox rm \"$@\"",
         false, false, false},
        {"after the copy took its name", nullptr, nullptr, true, false, false},
        {"before the link took its name", nullptr, nullptr, true, false, true},
        {"after the link was switched", nullptr, nullptr, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bench::FakeAppliance fresh;
        AddKeyReader(fresh);
        fresh.WriteFile("/etc.defaults/qorvinfo.conf", kRaid);
        fresh.WriteFile("/etc/qorvinfo.conf", "hostname=\"nas\"\n", 0600);
        fresh.MakeDir("/var/database/pgsql/base/1", 0700);
        fresh.WriteFile("/var/database/pgsql/PG_VERSION", "8.3\n", 0600);
        fresh.WriteFile("/var/database/pgsql/base/1/big", std::string(100, 'd'), 0600);
        fresh.MakeDir("/volume1");
        if (c.copied) {
            fresh.MakeDir("/volume1/@database");
            ASSERT_EQ(bench::HostShell("cp -a " + fresh.Path("/var/database/pgsql") + " " +
                                       fresh.Path("/volume1/@database/pgsql")),
                      0);
        }
        fresh.MakeDir("/var/services");
        if (c.linked) {
            ASSERT_EQ(symlink("/volume1/@database/pgsql", fresh.Path("/var/services/pgsql").c_str()), 0);
        }
        if (c.leftLink) {  // 999999999: no process has this number
            // The working link name carries a process number and a suffix, and this number belongs
            // to no running process.
            ASSERT_EQ(symlink("/volume1/@database/pgsql", fresh.Path("/var/services/pgsql.999999999.Ab12Cd").c_str()), 0);
        }
        const auto run = [&fresh] {
            return fresh.Call([] {
                if (!bench::UseMountTable("/dev/md2 /volume1 ext4 rw 0 0\n")) return -100;
                return UpdateMovePgSQL();
            });
        };
        if (c.tool != nullptr) {
            fresh.Remove(c.tool);
            fresh.AddTool(c.tool, c.body);
            const auto cut = run();
            // The killed pass must not have exited normally; the real applet is put back before
            // the rerun.
            ASSERT_FALSE(cut.exited) << cut.LogText();
            fresh.Remove(c.tool);
            fresh.LinkApplet(c.tool);
            // Whatever the cut left, the database is where the service looks for it.
            char linked[256] = {};
            // A switched service link is followed; otherwise the data must still be at the old
            // place.
            const bool isLinked = readlink(fresh.Path("/var/services/pgsql").c_str(), linked, sizeof(linked) - 1) > 0;
            EXPECT_EQ(fresh.ReadFile((isLinked ? linked : "/var/database/pgsql") + std::string("/base/1/big")),
                      std::string(100, 'd'));
        }
        const auto o = run();
        EXPECT_EQ(o.value, 0) << o.LogText();
        EXPECT_EQ(fresh.ReadFile("/volume1/@database/pgsql/PG_VERSION"), "8.3\n");
        EXPECT_EQ(fresh.ReadFile("/volume1/@database/pgsql/base/1/big"), std::string(100, 'd'));
        char buf[256] = {};
        ASSERT_GT(readlink(fresh.Path("/var/services/pgsql").c_str(), buf, sizeof(buf) - 1), 0);
        EXPECT_EQ(std::string(buf), "/volume1/@database/pgsql");
        EXPECT_EQ(fresh.ReadFile("/etc/qorvinfo.conf"), "hostname=\"nas\"\nrunpgsql=\"yes\"\n");
        // Neither the source nor any working name for it may remain after the rerun.
        for (const char* gone : {"/var/database/pgsql", "/var/database/pgsql.removing",
                                 "/volume1/@database/pgsql.updater"})
            EXPECT_FALSE(fresh.Exists(gone)) << gone;
        // Only the final link may sit in /var/services: no working links are left beside it.
        std::vector<std::string> services;
        for (const auto& e : std::filesystem::directory_iterator(fresh.Path("/var/services")))
            services.push_back(e.path().filename().string());
        EXPECT_EQ(services, std::vector<std::string>{"pgsql"}) << "something left beside the link";
        // A pass after that changes nothing.
        const auto again = run();
        EXPECT_EQ(again.value, 0) << again.LogText();
        EXPECT_EQ(fresh.ReadFile("/etc/qorvinfo.conf"), "hostname=\"nas\"\nrunpgsql=\"yes\"\n");
        EXPECT_EQ(fresh.ReadFile("/volume1/@database/pgsql/PG_VERSION"), "8.3\n");
    }
}

// The update run moves the database on the running system: the server is
// stopped before the copy is made, and a server that cannot be stopped
// keeps its database where it is.
TEST_F(MovePgsql, TheServerIsStoppedBeforeTheDatabaseIsCopied) {
    struct Case {
        const char* name;
        // The stub touches a marker when called with "stop". The second stub kills its own shell,
        // so the stop fails.
        const char* stop;  // body of the start script
        int result;
        bool moved;
    };
    const std::vector<Case> cases = {
        {"stopped", "[ \"$1\" = stop ] && touch /tmp/stopped; exit 0", 0, true},
        {"the script dies", "kill -9 $$", -1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bench::FakeAppliance fresh;
        AddKeyReader(fresh);
        fresh.WriteFile("/etc.defaults/qorvinfo.conf", kRaid);
        fresh.WriteFile("/etc/qorvinfo.conf", "");
        fresh.MakeDir("/var/database/pgsql", 0700);
        fresh.WriteFile("/var/database/pgsql/PG_VERSION", "8.3\n", 0600);
        fresh.MakeDir("/volume1");
        fresh.AddTool("/usr/qorv/etc/rc.d/S20pgsql.sh", c.stop);
        // A copy made while the server runs loses what it writes afterwards.
        fresh.Remove("/bin/cp");
        // This cp stub leaves a flag when it copies before the stop marker exists, whatever the
        // stop script did.
        fresh.AddTool("/bin/cp", "[ -e /tmp/stopped ] || touch /tmp/copied-while-running; /bin/busybox cp \"$@\"");
        const auto o = fresh.Call([] {
            if (!bench::UseMountTable("/dev/md2 /volume1 ext4 rw 0 0\n")) return -100;
            return UpdateMovePgSQL();
        });
        EXPECT_EQ(o.value, c.result) << o.LogText();
        EXPECT_FALSE(fresh.Exists("/tmp/copied-while-running"));
        // The stop call is the first tool call the step makes.
        EXPECT_EQ(fresh.ToolCalls().at(0), "/usr/qorv/etc/rc.d/S20pgsql.sh stop");
        EXPECT_EQ(fresh.Exists("/volume1/@database/pgsql/PG_VERSION"), c.moved);
        EXPECT_EQ(fresh.Exists("/var/database/pgsql/PG_VERSION"), !c.moved);
        // runpgsql is written only when the move happened; a failed stop returns -1 and leaves the
        // database in place.
        EXPECT_EQ(fresh.ReadFile("/etc/qorvinfo.conf"), c.moved ? "runpgsql=\"yes\"\n" : "");
        if (!c.moved) {
            EXPECT_TRUE(o.Logged("failed to stop postgre database.")) << o.LogText();
        }
    }
}

TEST_F(MovePgsql, RestoresFromTheReinstallNote) {
    // The note holds a volume id. The space tool is faked to answer /volume2, where the database
    // is kept in the old @pgsql folder.
    app.WriteFile("/.pgsql_bkp", "1a2b-3c4d\n");
    app.AddTool("/usr/qorv/bin/spacetool", "echo /volume2");
    app.WriteFile("/volume2/@pgsql/PG_VERSION", "8.3\n", 0600);
    MakeDatabase();  // what the reinstall left on the system partition
    const auto o = app.Call([] { return UpdateMovePgSQL(); });
    EXPECT_EQ(o.value, 0) << o.LogText();
    // The step makes exactly one tool call: the volume lookup with the note's id.
    EXPECT_EQ(app.ToolCalls(), std::vector<std::string>{"/usr/qorv/bin/spacetool --get-volpath 1a2b-3c4d"});
    EXPECT_EQ(app.ReadFile("/volume2/@database/pgsql/PG_VERSION"), "8.3\n");
    EXPECT_FALSE(app.Exists("/volume2/@pgsql"));
    EXPECT_FALSE(app.Exists("/.pgsql_bkp"));
    EXPECT_EQ(Link("/var/services/pgsql"), "/volume2/@database/pgsql");
    EXPECT_TRUE(o.Logged("Restore pgsql database...")) << o.LogText();
    EXPECT_TRUE(o.Logged("RenamePgSQL, err=0")) << o.LogText();
    EXPECT_FALSE(o.Logged("UPDTFindVoltoMovePGSQL")) << o.LogText();
    // The restore renames @pgsql on the volume. It does not touch the system partition copy,
    // search for a volume or write runpgsql.
    ExpectDatabaseAt("/var/database/pgsql");
    EXPECT_EQ(app.ReadFile("/etc/qorvinfo.conf"), "hostname=\"nas\"\n");
}

TEST_F(MovePgsql, NoteCases) {
    struct Case {
        const char* name;
        const char* note;       // absent: /.pgsql_bkp is a folder
        const char* spacetool;  // its body
        std::vector<std::string> logs;
        bool noteRemoved;
    };
    const std::vector<Case> cases = {
        {"old folder missing", "id-1", "echo /volume2",
         {"Skip restore pgSQL, because not found [/volume2/@pgsql]", "RenamePgSQL, err=0"}, true},
        {"empty note", "", "echo /volume2",
         {"failed to read uuid from /.pgsql_bkp", "RenamePgSQL, err=-1", "UpdateMovePgSQL, err=0"}, false},
        {"space tool says nothing", "id-1\n", "exit 1",
         {"failed to read volume from /usr/qorv/bin/spacetool --get-volpath 'id-1'", "RenamePgSQL, err=-1"}, false},
        {"note with shell text", "$(touch /pwned)'\n", "echo /volume2",
         {"Skip restore pgSQL, because not found [/volume2/@pgsql]"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bench::FakeAppliance fresh;
        AddKeyReader(fresh);
        fresh.WriteFile("/etc.defaults/qorvinfo.conf", kRaid);
        fresh.WriteFile("/.pgsql_bkp", c.note);
        fresh.AddTool("/usr/qorv/bin/spacetool", c.spacetool);
        const auto o = fresh.Call([] { return UpdateMovePgSQL(); });
        EXPECT_EQ(o.value, 0) << o.LogText();
        for (const auto& line : c.logs) EXPECT_TRUE(o.Logged(line)) << line << "\n" << o.LogText();
        EXPECT_EQ(!fresh.Exists("/.pgsql_bkp"), c.noteRemoved);
        EXPECT_FALSE(fresh.Exists("/pwned"));
        char buf[256] = {};
        const ssize_t n = readlink(fresh.Path("/var/services/pgsql").c_str(), buf, sizeof(buf) - 1);
        // The service link exists, pointing at /volume2, exactly when the note was removed.
        EXPECT_EQ(n > 0 ? std::string(buf) : "", c.noteRemoved ? "/volume2/@database/pgsql" : "");
    }
}

}  // namespace
