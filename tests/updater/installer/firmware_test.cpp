// The BIOS upgrade and the bootloader script, with fake vendor tools in the
// update directory.
#include <gtest/gtest.h>

#include <sys/personality.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/bench/bench.h"
#include "updater/installer/bios.h"
#include "updater/installer/bootloader.h"

namespace {

// Every BIOS test puts bios.ROM, the module and the fake flash tool here, and BiosUpgrade runs
// with this directory as its working directory.
constexpr const char* kUpdateDir = "/volume1/upd@te";

// Asks BiosChooseTool which module the host kernel needs, so each test seeds exactly the file the
// upgrade will look for on the machine running it.
std::string HostModule64() {
    utsname name {};
    uname(&name);
    return BiosChooseTool(name.machine, name.release).module;
}

// A flash tool that prints the given ROM ID lines and whose flash fails the
// first `failures` times.
void FakeFlashTool(const bench::FakeAppliance& appliance, const std::string& tool, const std::string& current,
                   const std::string& file, int failures) {
    // "/s" prints a banner and the current ROM ID line, and "bios.ROM /u" prints the image's line.
    // A flash reads the count in /tmp/flashes, stores count+1 and exits with the result of count
    // >= failures. With failures = 2, flashes 1 and 2 fail and the third succeeds.
    appliance.AddTool(std::string(kUpdateDir) + "/" + tool,
                      "case \"$*\" in\n"
                      "'/s') echo 'AMI flash utility'; echo '" + current + "';;\n"
                      "'bios.ROM /u') echo '" + file + "';;\n"
                      "'bios.ROM /p /b /n /c /x /Q') n=$(cat /tmp/flashes 2>/dev/null || echo 0)\n"
                      "  echo $((n + 1)) > /tmp/flashes; [ $n -ge " + std::to_string(failures) + " ];;\n"
                      "esac");
}

int CountFlashes(const bench::FakeAppliance& appliance) {
    int n = 0;
    // Only flash calls end with these switches, so failed attempts are counted too.
    for (const auto& call : appliance.ToolCalls()) n += call.find(" /p /b /n /c /x /Q") != std::string::npos;
    return n;
}

// -100 marks a failed chdir, a value BiosUpgrade returns in none of these cases.
int BiosInUpdateDir() { return chdir(kUpdateDir) == 0 ? BiosUpgrade() : -100; }

TEST(Bios, RomIdsDecideAsTableOfCases) {
    BENCH_REQUIRE();
    struct Case {
        const char* what;
        std::string current, file;
        int failures;
        int expected;
        int flashes;
        const char* message;  // null: none but the kernel version
    };
    // Spaces inside the ID are ignored ("1AAAA 0105" equals "1AAAA0105"), and only a newer image
    // is flashed. Flashing is tried at most three times: three failures give -1 after 3 flashes. A
    // missing prefix gives -1 with no flash, and a missing ID line gives 0.
    const std::vector<Case> cases = {
        {"equal versions", "ROM ID of current system : 1AAAA 0105", "ROM ID in file : 1AAAA0105", 0, 0, 0, nullptr},
        {"older image", "ROM ID of current system : 1AAAA0106", "ROM ID in file : 1AAAA0105", 0, 0, 0, nullptr},
        {"newer image", "ROM ID of current system : 1AAAA0105", "ROM ID in file : 1AAAA   0106", 0, 1, 1,
         "BIOS upgrade finished!"},
        {"two failing flashes, then success", "ROM ID of current system 1AAAA1", "ROM ID in file 1AAAA2", 2, 1, 3,
         "BIOS upgrade finished!"},
        {"three failing flashes", "ROM ID of current system 1AAAA1", "ROM ID in file 1AAAA2", 3, -1, 3,
         "fail execute afulnx_64 bios.ROM"},
        {"no prefix on the current line", "ROM ID of current system : 0105", "ROM ID in file : 1AAAA0106", 0, -1, 0,
         "can't get old bios version, no prefix 1AAAA in ROM ID of current system : 0105"},
        {"no prefix on the image line", "ROM ID of current system 1AAAA1", "ROM ID in file : 2BBBB0106", 0, -1, 0,
         "can't get new bios version, no prefix 1AAAA in ROM ID in file : 2BBBB0106"},
        {"no current ROM ID line", "something else", "ROM ID in file 1AAAA2", 0, 0, 0, nullptr},
        {"no image ROM ID line", "ROM ID of current system 1AAAA1", "", 0, 0, 0, nullptr},
    };
    for (const auto& c : cases) {
        // A fresh appliance per case restarts the /tmp/flashes counter at 0.
        bench::FakeAppliance appliance;
        appliance.WriteFile(std::string(kUpdateDir) + "/bios.ROM", "image");
        appliance.WriteFile(std::string(kUpdateDir) + "/" + HostModule64(), "module");
        FakeFlashTool(appliance, "afulnx_64", c.current, c.file, c.failures);
        const auto o = appliance.Call(BiosInUpdateDir);
        EXPECT_EQ(o.value, c.expected) << c.what << "\n" << o.LogText();
        EXPECT_EQ(CountFlashes(appliance), c.flashes) << c.what;
        if (c.message != nullptr) {
            EXPECT_TRUE(o.Logged(c.message)) << c.what << "\n" << o.LogText();
        }
        // Even the runs that decide nothing log a line carrying the source file prefix.
        EXPECT_TRUE(o.Logged("bios.cpp:")) << o.LogText();
        // The module is found by the tool under its fixed name.
        EXPECT_TRUE(appliance.Exists(std::string(kUpdateDir) + "/amifldrv_mod.o")) << c.what;
        // The module is renamed whether or not a flash follows.
        EXPECT_FALSE(appliance.Exists(std::string(kUpdateDir) + "/" + HostModule64())) << c.what;
    }
}

TEST(Bios, NoPrefixOnTheCurrentLineStopsBeforeTheImageIsAsked) {
    BENCH_REQUIRE();
    bench::FakeAppliance appliance;
    appliance.WriteFile(std::string(kUpdateDir) + "/bios.ROM", "image");
    appliance.WriteFile(std::string(kUpdateDir) + "/" + HostModule64(), "module");
    FakeFlashTool(appliance, "afulnx_64", "ROM ID of current system : 0105", "ROM ID in file : 1AAAA0106", 0);
    const auto o = appliance.Call(BiosInUpdateDir);
    EXPECT_EQ(o.value, -1);
    // Only the "/s" query ran, so a bad current ID ends the upgrade before the image is asked for
    // its ID.
    EXPECT_EQ(appliance.ToolCalls(), std::vector<std::string>{"./afulnx_64 /s"});
    // The memory device the tool works through.
    struct stat st {};
    ASSERT_EQ(stat(appliance.Path("/dev/mem").c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_rdev, makedev(1, 1));
}

TEST(Bios, ARunKilledBeforeItsFlashLeavesTheFlashToTheNextRun) {
    BENCH_REQUIRE();
    bench::FakeAppliance appliance;
    appliance.WriteFile(std::string(kUpdateDir) + "/bios.ROM", "image");
    appliance.WriteFile(std::string(kUpdateDir) + "/" + HostModule64(), "module");
    // The killed run renamed the module; its flash never finished.
    FakeFlashTool(appliance, "afulnx_64", "ROM ID of current system 1AAAA1", "ROM ID in file 1AAAA2", 0);
    // This tool kills the process running BiosUpgrade during its first query, after the module
    // rename; the working tool is put back below for the second run.
    appliance.AddTool(std::string(kUpdateDir) + "/afulnx_64", "kill -9 $PPID; sleep 10");
    appliance.Call(BiosInUpdateDir);
    ASSERT_TRUE(appliance.Exists(std::string(kUpdateDir) + "/amifldrv_mod.o"));
    ASSERT_FALSE(appliance.Exists(std::string(kUpdateDir) + "/" + HostModule64()));

    FakeFlashTool(appliance, "afulnx_64", "ROM ID of current system 1AAAA1", "ROM ID in file 1AAAA2", 0);
    const auto o = appliance.Call(BiosInUpdateDir);
    EXPECT_EQ(o.value, 1) << o.LogText();
    EXPECT_EQ(CountFlashes(appliance), 1);
    // The second run accepts the already renamed module, says so, and flashes once.
    EXPECT_TRUE(o.Logged("amifldrv_mod.o was prepared by an earlier run")) << o.LogText();
}

TEST(Bios, MissingFilesAndThe32BitKernel) {
    BENCH_REQUIRE();
    {
        bench::FakeAppliance appliance;
        // Without bios.ROM the upgrade returns 0, logs the message and runs no tool.
        appliance.WriteFile(std::string(kUpdateDir) + "/" + HostModule64(), "module");
        FakeFlashTool(appliance, "afulnx_64", "ROM ID of current system 1AAAA1", "ROM ID in file 1AAAA2", 0);
        const auto o = appliance.Call(BiosInUpdateDir);
        EXPECT_EQ(o.value, 0);
        EXPECT_TRUE(o.Logged("Bios upgrade needed file is not exist")) << o.LogText();
        EXPECT_TRUE(appliance.ToolCalls().empty());
    }
    {
        // A 32-bit kernel takes the 32-bit tool and module, whatever else is there.
        bench::FakeAppliance appliance;
        appliance.WriteFile(std::string(kUpdateDir) + "/bios.ROM", "image");
        appliance.WriteFile(std::string(kUpdateDir) + "/amifldrv_mod32.o", "module");
        appliance.WriteFile(std::string(kUpdateDir) + "/" + HostModule64(), "module");
        FakeFlashTool(appliance, "afulnx_64", "ROM ID of current system 1AAAA1", "ROM ID in file 1AAAA2", 0);
        FakeFlashTool(appliance, "afulnx_32", "ROM ID of current system 1AAAA1", "ROM ID in file 1AAAA2", 0);
        const auto o = appliance.Call([] {
            // PER_LINUX32 makes uname report a 32-bit machine to this process, so the 32-bit tool
            // and module are chosen although 64-bit ones are present.
            if (personality(PER_LINUX32) == -1) return -100;
            return BiosInUpdateDir();
        });
        EXPECT_EQ(o.value, 1) << o.LogText();
        // On this path no kernel version line is logged.
        EXPECT_FALSE(o.Logged("Kernel Version")) << o.LogText();
        ASSERT_FALSE(appliance.ToolCalls().empty());
        for (const auto& call : appliance.ToolCalls()) EXPECT_EQ(call.rfind("./afulnx_32 ", 0), 0u) << call;
        EXPECT_FALSE(appliance.Exists(std::string(kUpdateDir) + "/amifldrv_mod32.o"));
    }
}

TEST(Bios, ToolChoiceByKernel) {
    struct Case {
        const char* machine;
        const char* release;
        const char* module;
        const char* tool;
    };
    // An x86_64 kernel on release 2.6.32 gets its own module name; later x86_64 releases get
    // amifldrv_mod64.o; i686 gets the 32-bit pair.
    const Case cases[] = {
        {"x86_64", "2.6.32.12", "amifldrv_mod64_2_6_32.o", "afulnx_64"},
        {"x86_64", "3.10.105", "amifldrv_mod64.o", "afulnx_64"},
        {"i686", "2.6.32.12", "amifldrv_mod32.o", "afulnx_32"},
    };
    for (const auto& c : cases) {
        const BiosToolChoice choice = BiosChooseTool(c.machine, c.release);
        EXPECT_STREQ(choice.module, c.module) << c.machine << " " << c.release;
        EXPECT_STREQ(choice.tool, c.tool) << c.machine << " " << c.release;
    }
}

TEST(Bootloader, ScriptRunsInTheUpdateDirectoryAndItsStatusDoesNotCount) {
    BENCH_REQUIRE();
    bench::FakeAppliance appliance;
    const auto run = [&] {
        // The script is looked for in the working directory, hence the chdir; -100 marks a failed
        // chdir.
        return appliance.Call([] { return chdir(kUpdateDir) == 0 ? QORVRedBootUpdCheckAndApply() : -100; });
    };
    appliance.MakeDir(kUpdateDir);
    const auto none = run();
    EXPECT_EQ(none.value, 0);
    // Without the script, exactly one line is logged: the source file, the function name and the
    // skip message.
    ASSERT_EQ(none.logs.size(), 1u) << none.LogText();
    EXPECT_EQ(none.logs[0].text.rfind("bootloader.cpp:", 0), 0u) << none.LogText();
    EXPECT_NE(none.logs[0].text.find(" QORVRedBootUpdCheckAndApply("), std::string::npos) << none.LogText();
    EXPECT_NE(none.logs[0].text.find("):No uboot_do_upd.sh, skip bootloader update"), std::string::npos);

    // The script records its working directory and argument count, then exits with 1.
    appliance.WriteFile(std::string(kUpdateDir) + "/uboot_do_upd.sh", "pwd > /tmp/ran; echo \"$#\" >> /tmp/ran\nexit 1\n");
    const auto failing = run();
    // The script's exit status is ignored and nothing is logged. /tmp/ran shows it ran in the
    // update directory with no arguments.
    EXPECT_EQ(failing.value, 0);
    EXPECT_TRUE(failing.logs.empty()) << failing.LogText();
    EXPECT_EQ(appliance.ReadFile("/tmp/ran"), std::string(kUpdateDir) + "\n0\n");
}

}  // namespace
