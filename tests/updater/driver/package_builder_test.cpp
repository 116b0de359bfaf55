// The package builder tools/make-package: the update directory it writes,
// run by the updater end to end, and its answers to wrong arguments.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/updater/driver/run_fixture.h"
#include "updater/installer/checksum_list.h"

namespace {

using run_test::Quote;

// The builder's exit status and what it printed on each stream.
struct ToolRun {
    int status;
    std::string out, err;
};

// Runs the builder with `args` on the host, with the build's list tool.
ToolRun MakePackage(const bench::FakeAppliance& fa, const std::vector<std::string>& args) {
    // The list tool is passed to the builder through the MAKE_CHECKSUM_LIST variable, set for this
    // one command.
    std::string cmd = std::string("MAKE_CHECKSUM_LIST=") + Quote(CHECKSUM_LIST_TOOL) + " " + Quote(MAKE_PACKAGE_TOOL);
    for (const auto& a : args) cmd += " " + Quote(a);
    // Both streams go to files in the appliance's /.bench, which are read back once the shell
    // returns.
    cmd += " >" + Quote(fa.Path("/.bench/tool.out")) + " 2>" + Quote(fa.Path("/.bench/tool.err"));
    const int status = bench::HostShell(cmd);
    return {status, fa.ReadFile("/.bench/tool.out"), fa.ReadFile("/.bench/tool.err")};
}

// Inputs on the host, under /.bench/src of the appliance.
void WriteInputs(const bench::FakeAppliance& fa) {
    // The kernel and package sizes are fixed because the VERSION file written from them is
    // compared byte for byte.
    fa.WriteFile("/.bench/src/boot/zImage", std::string(7000, 'K'));
    fa.WriteFile("/.bench/src/boot/rd.gz", "new ramdisk");
    fa.WriteFile("/.bench/src/boot/vender", "new vender");
    fa.WriteFile("/.bench/src/boot/grub_cksum.qorv", "new grub");
    fa.WriteFile("/.bench/src/system/etc/app.conf", "key=\"value\"\n");
    fa.WriteFile("/.bench/src/system/usr/bin/tool", "#!/bin/sh\n", 0755);
    fa.WriteFile("/.bench/src/packages/a.qpkg", std::string(3000, 'a'));
    fa.WriteFile("/.bench/src/packages/sub/b.qpkg", std::string(1500, 'b'));
    // When run, the bootloader script leaves /tmp/uboot-ran, which shows the update executed it.
    fa.WriteFile("/.bench/src/uboot.sh", "echo ran > /tmp/uboot-ran\n");
}

// Options come in pairs with the output directory last; the `with` helper below relies on this
// order.
std::vector<std::string> FullArgs(const bench::FakeAppliance& fa, const std::string& out) {
    const std::string src = fa.Path("/.bench/src");
    return {"--boot",   src + "/boot",     "--system", src + "/system", "--packages", src + "/packages",
            "--bootloader", src + "/uboot.sh", "--unique", driver_test::kUnique, "--major", "4",
            "--minor",  "2",  "--phase", "1", "--build", "2700", out};
}

TEST(PackageBuilder, ThePackageItBuildsUpdatesTheAppliance) {
    BENCH_REQUIRE();
    run_test::Appliance a;
    WriteInputs(a.fa);
    const auto built = MakePackage(a.fa, FullArgs(a.fa, a.fa.Path(run_test::kUpd)));
    // The 5 expected for the packages is whole KiB rounded up: 4500 / 1024 ≈ 4.4.
    ASSERT_EQ(built.status, 0) << built.err;

    // The folder packed as a tar fills one 10 KiB record; the packages hold 4500 bytes.
    EXPECT_EQ(a.fa.ReadFile(std::string(run_test::kUpd) + "/VERSION"),
              "unique=\"qorv_x86_4bay\"\nmajorversion=\"4\"\nminorversion=\"2\"\nbuildphase=\"1\"\n"
              "buildnumber=\"2700\"\nextractsize=\"10\"\npackageextractsize=\"5\"\n");
    // The --bootloader script is copied unchanged under the name uboot_do_upd.sh.
    EXPECT_EQ(a.fa.ReadFile(std::string(run_test::kUpd) + "/uboot_do_upd.sh"), "echo ran > /tmp/uboot-ran\n");
    const auto verified = a.fa.Call([] { return VerifyChecksumList(run_test::kUpd, true); });
    EXPECT_EQ(verified.value, 0);
    const std::string list = a.fa.ReadFile(std::string(run_test::kUpd) + "/checksum.qorv");
    std::vector<std::string> names;
    // A line whose first word is "#" is recorded as "#" plus its second word; every other line is
    // recorded by its third word, the file name.
    for (const auto& line : installer_test::Lines(list)) {
        std::istringstream words(line);
        std::string crc, size, name;
        words >> crc >> size >> name;
        names.push_back(crc == "#" ? "#" + size : name);
    }
    // The order is part of the check; the --system folder appears as hda1.tgz.
    EXPECT_EQ(names, (std::vector<std::string>{"zImage", "rd.gz", "vender", "grub_cksum.qorv", "hda1.tgz", "VERSION",
                                               "#Qorvcksum"}));

    // Filling `package` lets NewSet build the expected boot set from the builder's own files and
    // checksum list.
    for (const char* name : {"zImage", "rd.gz", "vender", "grub_cksum.qorv", "hda1.tgz", "VERSION", "checksum.qorv"}) {
        a.package[name] = a.fa.ReadFile(std::string(run_test::kUpd) + "/" + name);
    }
    const auto o = a.fa.Run({}, run_test::FromPackage());
    ASSERT_TRUE(o.exited) << o.err;
    EXPECT_EQ(o.status, 0) << o.LogText();
    // An empty string means every file on the boot partition matches the expected new set.
    EXPECT_EQ(run_test::Differences(a.BootPartition(), a.NewSet()), "");
    EXPECT_EQ(a.VerifyBoot(), 0);
    EXPECT_EQ(a.fa.ReadFile("/tmp/uboot-ran"), "ran\n");
    // The system folder is staged on the data volume as a tar that includes ./etc/app.conf.
    EXPECT_EQ(bench::HostShell("tar -tf " + Quote(a.fa.Path("/volume1/QorvUpgrade.tar")) +
                               " | grep -qx ./etc/app.conf"),
              0);
    // The packages folder keeps its subfolders when staged.
    EXPECT_EQ(a.fa.ReadFile("/volume1/QorvUpgradePackages/sub/b.qpkg"), std::string(1500, 'b'));
}

TEST(PackageBuilder, WrongArgumentsSayWhatIsWrongAndWriteNothing) {
    BENCH_REQUIRE();
    bench::FakeAppliance fa;
    WriteInputs(fa);
    fa.WriteFile("/.bench/src/plain.tgz", "not compressed");
    fa.WriteFile("/.bench/full/file", "x");
    const std::string out = fa.Path("/.bench/pkg");
    // Each change replaces an option's value, removes the option together with its value when the
    // value is empty, or adds the pair at the front when the option is absent; for example
    // {"--build", ""} drops "--build 2700". Because of `i + 1 < size`, the last word, the output
    // directory, is never taken as an option.
    const auto with = [&](std::vector<std::pair<std::string, std::string>> changes) {
        std::vector<std::string> args = FullArgs(fa, out);
        for (const auto& [option, value] : changes) {
            bool found = false;
            for (size_t i = 0; i + 1 < args.size(); ++i) {
                if (args[i] != option) continue;
                found = true;
                if (value.empty()) {
                    args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
                } else {
                    args[i + 1] = value;
                }
                break;
            }
            if (!found) args.insert(args.begin(), {option, value});
        }
        return args;
    };
    struct Row {
        const char* what;
        std::vector<std::string> args;
        int status;
        const char* message;
    };
    // Status 2 marks arguments that cannot be parsed; status 1 marks values that parse but are
    // refused.
    const Row rows[] = {
        {"nothing", {}, 2, "no output directory"},
        {"option without its value", {"--boot"}, 2, "--boot needs a value"},
        {"unknown option", with({{"--bogus", "x"}}), 2, "unknown option --bogus"},
        {"no build number", with({{"--build", ""}}), 2, "--build is required"},
        {"two output directories", [&] { auto a = FullArgs(fa, out); a.push_back(out + "2"); return a; }(), 2,
         "one output directory only"},
        {"build number not decimal", with({{"--build", "12a"}}), 1, "--build '12a' is not a decimal number"},
        {"build number 0", with({{"--build", "0"}}), 1, "--build must not be 0"},
        {"build number of nine digits", with({{"--build", "123456789"}}), 1, "has more than 8 digits"},
        {"version below 1.0", with({{"--major", "0"}}), 1, "below 1.0"},
        {"model identifier too long", with({{"--unique", std::string(33, 'u')}}), 1, "longer than 32 characters"},
        {"model identifier with a quote", with({{"--unique", "a\"b"}}), 1, "quotes"},
        {"boot folder missing", with({{"--boot", fa.Path("/.bench/none")}}), 1, "does not exist"},
        {"boot folder without the kernel", with({{"--boot", fa.Path("/.bench/src/system")}}), 1,
         "the boot image folder lacks zImage"},
        {"system archive missing", with({{"--system", fa.Path("/.bench/none.tgz")}}), 1, "does not exist"},
        {"system archive not xz", with({{"--system", fa.Path("/.bench/src/plain.tgz")}}), 1, "is not xz-compressed"},
        {"packages folder missing", with({{"--packages", fa.Path("/.bench/none")}}), 1, "does not exist"},
        {"output directory not empty", [&] { auto a = FullArgs(fa, fa.Path("/.bench/full")); return a; }(), 1,
         "exists and is not empty"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const auto r = MakePackage(fa, row.args);
        EXPECT_EQ(r.status, row.status);
        EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
        // No row may create the output directory or change the non-empty one.
        EXPECT_FALSE(fa.Exists("/.bench/pkg"));
        EXPECT_EQ(fa.ReadFile("/.bench/full/file"), "x");
        for (const auto& e : std::filesystem::directory_iterator(fa.Path("/.bench"))) {
            // rfind with position 0 is a prefix test: no entry starting with ".make-package." may
            // remain in /.bench.
            EXPECT_EQ(e.path().filename().string().rfind(".make-package.", 0), std::string::npos) << e.path();
        }
    }
    const auto help = MakePackage(fa, {"--help"});
    EXPECT_EQ(help.status, 0);
    // Help goes to stdout only, begins with the usage line and exits 0.
    EXPECT_EQ(help.out.rfind("usage: tools/make-package ", 0), 0u) << help.out;
    EXPECT_EQ(help.err, "");
}

}  // namespace
