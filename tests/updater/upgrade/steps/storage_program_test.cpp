// The storage family's steps through the whole program: "updater -c
// before_service_start -p VERSIONFILE" with each step's build, so the engine
// picks the step from its table. Steps of later builds run too; each case
// checks what its own step left behind and logged.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/bench/bench.h"

namespace {

constexpr const char* kVersionFile = "/etc.defaults/VERSION";

// Reads where a link inside the fake appliance points. readlink adds no terminating zero, so the
// string is built from the returned length, with one byte of the buffer held back. Any failure,
// such as a missing path or a path that is not a link, gives an empty string, which no expectation
// here matches.
std::string LinkOf(const bench::FakeAppliance& app, const std::string& path) {
    char buf[512] = {};
    const ssize_t n = readlink(app.Path(path).c_str(), buf, sizeof(buf) - 1);
    return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

// Returns a path's permission bits, including setuid, setgid and sticky (mask 07777), using lstat
// so a final link is not followed. A missing path gives 0, so an expectation such as 0777 fails
// instead of reading an unset struct.
mode_t ModeOf(const bench::FakeAppliance& app, const std::string& path) {
    struct stat st {};
    return lstat(app.Path(path).c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// One row of the program table: the step name, which is also looked for in the log; the old build
// written to the version file; set-up run before the program; checks run after it; and log
// fragments that must each appear.
struct ProgramCase {
    const char* step;
    int build;
    std::function<void(const bench::FakeAppliance&)> before;
    std::function<void(const bench::FakeAppliance&)> after;
    std::vector<std::string> logs;
};

// Each row runs the whole program in a fresh appliance, so every step is chosen by the engine from
// the build alone. Because steps of higher builds run in the same pass, a row's checks look only
// at what its own step leaves, except where an earlier row's step shares its tools.
TEST(StorageProgram, EachStepRunsAtItsBuildThroughTheEngine) {
    BENCH_REQUIRE();
    // The SqueezeCenter MySQL folder, captured by value in both lambdas of its row.
    const std::string squeeze = "/var/packages/SqueezeCenter/target/MySQL/";
    const std::vector<ProgramCase> cases = {
        {"UpdatePhotoEadirPrivilege", 702,
         [](const bench::FakeAppliance& a) {
             // The step runs find on the photo share, so find must be present as an applet in the
             // appliance.
             a.LinkApplet("/usr/bin/find");
             a.MakeDir("/var/services/photo/x/@eaDir", 0700);
         },
         [](const bench::FakeAppliance& a) { EXPECT_EQ(ModeOf(a, "/var/services/photo/x/@eaDir"), 0777u); },
         {"storage.cpp:", " UpdatePhotoEadirPrivilege"}},
        {"UpdateBackupPgSqlDB", 882,
         [](const bench::FakeAppliance& a) {
             // Both tools are scripts that exit 0; the appliance records each call with its
             // arguments for the after-check.
             a.AddTool("/usr/qorv/etc/rc.d/S20pgsql.sh", "exit 0");
             a.AddTool("/usr/qorv/bin/qorvindex", "exit 0");
         },
         [](const bench::FakeAppliance& a) {
             const auto calls = a.ToolCalls();
             // The media database drop (a later build, an earlier row) runs first.
             EXPECT_EQ(calls, (std::vector<std::string>{
                                  "/usr/qorv/etc/rc.d/S20pgsql.sh start", "/usr/qorv/bin/qorvindex -R all",
                                  "/usr/qorv/etc/rc.d/S20pgsql.sh stop", "/usr/qorv/etc/rc.d/S20pgsql.sh start",
                                  "/usr/qorv/etc/rc.d/S20pgsql.sh stop"}));
         },
         {"UpdateBackupPgSqlDB, err: 0"}},
        {"UpdateSqueezeCenter", 887,
         [squeeze](const bench::FakeAppliance& a) {
             a.WriteFile(squeeze + "errmsg.sys", "sys");
             a.WriteFile(squeeze + "errmsg.txt", "txt");
         },
         [squeeze](const bench::FakeAppliance& a) {
             EXPECT_EQ(LinkOf(a, squeeze + "errmsg.sys"), "/usr/qorv/mysql/share/mysql/english/errmsg.sys");
             EXPECT_EQ(LinkOf(a, squeeze + "errmsg.txt"), "/usr/qorv/mysql/share/mysql/errmsg.txt");
         },
         {"UpdateSqueezeCenter, err: 0"}},
        {"UpdateMovePgSQL", 1233, [](const bench::FakeAppliance& a) { a.WriteFile("/etc/qorvinfo.conf", ""); },
         [](const bench::FakeAppliance& a) {
             // The database folder under services must become a link to the first volume, and the
             // info file must gain the runpgsql line.
             EXPECT_EQ(LinkOf(a, "/var/services/pgsql"), "/volume1/@database/pgsql");
             EXPECT_NE(a.ReadFile("/etc/qorvinfo.conf").find("runpgsql=\"yes\"\n"), std::string::npos);
         },
         {"UpdateMovePgSQL, err=0"}},
        {"UpdateMigrateISCSIConf", 1244,
         [](const bench::FakeAppliance& a) {
             a.WriteFile("/etc/qorvinfo.conf", "max_iscsitrgs=\"4\"\n");
             a.MakeDir("/usr/qorv/etc");
             // One target with tid 5 in the old flat format; the step must back up this file and
             // write target and mapping sections named after that tid.
             a.WriteFile("/etc/iscsitrg.conf",
                         "[t]\ntid=5\nname=iqn.2000-01.com.qorv:nas.t5\nenabled=yes\nrootpath=\nbytes=1024\n"
                         "authen=no\nusername=\npassword=\nmutual=no\nmutual_username=\nmutual_password=\n"
                         "hdr_chksum=no\ndata_chksum=no\nsend_seg_bytes=8192\nrecv_seg_bytes=8192\n");
         },
         [](const bench::FakeAppliance& a) {
             EXPECT_TRUE(a.Exists("/etc/iscsitrg.conf.bak"));
             EXPECT_NE(a.ReadFile("/usr/qorv/etc/iscsi_target.conf").find("[target_5]\n"), std::string::npos);
             EXPECT_NE(a.ReadFile("/usr/qorv/etc/iscsi_mapping.conf").find("[mapping_5_5]\n"), std::string::npos);
         },
         {"UpdateMigrateISCSIConf, err=0"}},
        {"UpgradeEA", 1312, [](const bench::FakeAppliance& a) { a.MakeDir("/var/spool"); },
         [](const bench::FakeAppliance& a) { EXPECT_TRUE(a.Exists("/var/spool/qorveaupgrade.init")); },
         {"UpgradeEA, err = 0"}},
        {"UpdateDropMediaDB", 1499,
         [](const bench::FakeAppliance& a) {
             a.AddTool("/usr/qorv/etc/rc.d/S20pgsql.sh", "exit 0");
             a.AddTool("/usr/qorv/bin/qorvindex", "exit 0");
         },
         [](const bench::FakeAppliance& a) {
             const auto calls = a.ToolCalls();
             // At build 1499 only UpdateDropMediaDB touches these tools, and dropdb is not added
             // as a tool here, so three calls are recorded: start, reindex and stop, with the
             // reindex in the middle.
             ASSERT_EQ(calls.size(), 3u);
             EXPECT_EQ(calls[1], "/usr/qorv/bin/qorvindex -R all");
         },
         {"UpdateDropMediaDB, err: 0"}},
        {"UpdateGenerateNewThumbnails", 1523,
         [](const bench::FakeAppliance& a) {
             a.MakeDir("/var/services");
             a.MakeDir("/var/spool");
             // The share is a link to a volume folder; both queues must name the link's target,
             // after an R: prefix, rather than the link itself.
             ASSERT_EQ(symlink("/volume1/photo", a.Path("/var/services/photo").c_str()), 0);
         },
         [](const bench::FakeAppliance& a) {
             EXPECT_EQ(a.ReadFile("/var/spool/thumb_create.queue"), "R:/volume1/photo\n");
             EXPECT_EQ(a.ReadFile("/var/spool/flv_create.queue"), "R:/volume1/photo\n");
         },
         {"UpdateGenerateNewThumbnails, err: 0"}},
        {"UpdateBackupMailConf", 2558,
         [](const bench::FakeAppliance& a) { a.WriteFile("/usr/qorv/tresmo/etc/master.cf", "smtp inet\n"); },
         [](const bench::FakeAppliance& a) {
             // This row lists no log lines, so only the copied file is checked.
             EXPECT_EQ(a.ReadFile("/usr/qorv/etc/packages/Letrix/OldConf/master.cf"), "smtp inet\n");
         },
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        bench::FakeAppliance app;
        // The engine reads the old build from this file, so the row's build chooses its step and
        // every step of a higher build.
        app.WriteFile(kVersionFile, "buildnumber=\"" + std::to_string(c.build) + "\"\n");
        c.before(app);
        // The program always reads the version file at this same path, given with -p.
        const auto o = app.Run({"-c", "before_service_start", "-p", kVersionFile});
        // The program must end by exiting, not by a signal; on failure the whole log is printed.
        EXPECT_TRUE(o.exited) << o.LogText();
        // A step the engine could not find in its table would leave this line in the log.
        EXPECT_FALSE(o.Logged(std::string(c.step) + " is not available")) << o.LogText();
        c.after(app);
        // Each fragment only has to occur somewhere in the log; the log is printed with the
        // missing fragment when the check fails.
        for (const auto& line : c.logs) EXPECT_TRUE(o.Logged(line)) << line << "\n" << o.LogText();
    }
}

// Below its build the step does not run.
TEST(StorageProgram, AStepAboveTheOldBuildOnlyRuns) {
    BENCH_REQUIRE();
    bench::FakeAppliance app;
    // Build 2559 is one above UpdateBackupMailConf's 2558, so that step must not run even though
    // its source file exists, and no backup may appear.
    app.WriteFile(kVersionFile, "buildnumber=\"2559\"\n");
    app.WriteFile("/usr/qorv/tresmo/etc/master.cf", "smtp inet\n");
    const auto o = app.Run({"-c", "before_service_start", "-p", kVersionFile});
    EXPECT_TRUE(o.exited);
    EXPECT_FALSE(app.Exists("/usr/qorv/etc/packages/Letrix/OldConf/master.cf"));
}

}  // namespace
