// Checking a directory against its checksum list, in the fake appliance with
// the checksum tool and the list generator of the build.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/bench/bench.h"
#include "tests/updater/installer/installer_fixture.h"
#include "updater/installer/checksum_list.h"

namespace {

using installer_test::Lines;

// A directory of every kind of entry a list can name, and its generated list.
class ChecksumList : public ::testing::Test {
protected:
    // Each test gets the same /boot tree: regular files of 3000, 13, 2 and 0 bytes, a block and a
    // character device, a FIFO and a relative symbolic link. The build's generator then lists
    // them, so every case edits lines the real tool would accept.
    void SetUp() override {
        BENCH_REQUIRE();
        installer_test::InstallChecksumTool(appliance);
        std::string kernel;
        // The bytes cycle through 251 values, so four sampled bytes, and their sum, change with
        // where the sample starts in the file.
        for (int i = 0; i < 3000; ++i) kernel += static_cast<char>(i * 7 % 251);
        appliance.WriteFile("/boot/zImage", kernel);
        appliance.WriteFile("/boot/rd.gz", "ramdisk bytes");
        appliance.WriteFile("/boot/two", "AB");
        appliance.WriteFile("/boot/empty", "");
        appliance.MakeNode("/boot/block", S_IFBLK | 0600, makedev(7, 200));
        appliance.MakeNode("/boot/char", S_IFCHR | 0600, makedev(1, 3));
        appliance.MakeNode("/boot/fifo", S_IFIFO | 0600, 0);
        // The link target "zImage" is 6 bytes long. That is the size the "offset below its size"
        // case compares against when it sets the offset field to 5.
        ASSERT_EQ(symlink("zImage", appliance.Path("/boot/link").c_str()), 0);
        installer_test::WriteChecksumList(appliance, "/boot");
        generated = Lines(appliance.ReadFile("/boot/checksum.qorv"));
        // Eight entries created above plus one total line make nine. A generator that lists more
        // or fewer entries stops the fixture here, before any case runs.
        ASSERT_EQ(generated.size(), 9u);
        // Only the last line, the total, is dropped. Cases rebuild partial lists from these file
        // lines alone.
        fileLines.assign(generated.begin(), generated.end() - 1);
        total = generated.back();
    }

    // Each call overwrites the list, so one case's text never carries over into the next.
    // VerifyChecksumList runs inside the appliance, and only its return code comes back.
    int Verify(const std::string& list, bool totalRequired) {
        appliance.WriteFile("/boot/checksum.qorv", list);
        return appliance.Call([totalRequired] { return VerifyChecksumList("/boot", totalRequired); }).value;
    }

    // The file lines (and the total line) joined with line ends.
    std::string Join(const std::vector<std::string>& lines) {
        std::string text;
        // The last line also gets its line end, as in a generated list. The blank-line cases add
        // their extra "\n" themselves.
        for (const auto& l : lines) text += l + "\n";
        return text;
    }

    // The file line of `name`, with field `field` (0..4) replaced.
    std::string Edit(const std::string& name, int field, const std::string& value) {
        for (const auto& line : fileLines) {
            std::vector<std::string> words;
            size_t start = 0;
            // Splits on single spaces only; two spaces in a row would yield an empty word.
            // Generated lines separate their fields with one space.
            for (size_t sp; (sp = line.find(' ', start)) != std::string::npos; start = sp + 1) {
                words.push_back(line.substr(start, sp - start));
            }
            words.push_back(line.substr(start));
            // Word 2 is the entry name, matched in full. Fields run crc, size, name, offset field,
            // byte sum, the same order ChecksumListParseLine fills.
            if (words[2] != name) continue;
            words[static_cast<size_t>(field)] = value;
            std::string edited;
            for (const auto& w : words) edited += (edited.empty() ? "" : " ") + w;
            return edited;
        }
        // An unknown name fails the test but still returns an empty line, so the remaining cases
        // keep running.
        ADD_FAILURE() << "no line for " << name;
        return "";
    }

    bench::FakeAppliance appliance;
    std::vector<std::string> generated, fileLines;
    std::string total;
};

TEST_F(ChecksumList, ListsAsTableOfCases) {
    const std::string all = Join(generated);
    const std::string files = Join(fileLines);
    const std::string head = Join({fileLines[0], fileLines[1]});
    const std::string rest = Join(std::vector<std::string>(fileLines.begin() + 2, fileLines.end()));
    struct Case {
        const char* what;
        std::string list;
        bool totalRequired;
        int expected;
    };
    // total.substr(11) drops the 11 characters "# Qorvcksum" and keeps the real totals with their
    // leading space. Single-entry lists verify when no total is required, and "2-byte file" passes
    // because field 3 minus size 2 gives offset 1, which falls back to 0 for a file under four
    // bytes. The device case shows a link with CRC field 0 and a character device with offset
    // field 9 still verifying.
    const std::vector<Case> cases = {
        {"generated list", all, true, 0},
        {"no total line, not required", files, false, 0},
        {"no total line, required", files, true, CKSUM_ERR_MISMATCH},
        {"total line indented by tabs", files + "#\tQorvcksum" + total.substr(11), true, 0},
        {"blank line first", "\n" + all, false, CKSUM_ERR_MISMATCH},
        {"blank line between files", head + "\n" + rest, false, CKSUM_ERR_MISMATCH},
        {"blank line at the end", files + "\n", false, CKSUM_ERR_MISMATCH},
        {"total line off by one", files + "# Qorvcksum 1 2 3\n", false, CKSUM_ERR_MISMATCH},
        {"total line first, all zero", "# Qorvcksum 0 0 0\n" + files, false, CKSUM_ERR_MISMATCH},
        {"total keyword in the wrong case", files + "# qorvcksum" + total.substr(11) + "\n", false,
         CKSUM_ERR_MISMATCH},
        {"total line with two numbers", files + "# Qorvcksum 1 2\n", false, CKSUM_ERR_MISMATCH},
        {"lines after a matching total are not read", all + "garbage\n\n0 0 missing 0 0\n", true, 0},
        {"empty list", "", false, CKSUM_ERR_MISMATCH},
        {"file line of four fields", Join({"123 2 two 2"}), false, CKSUM_ERR_MISMATCH},
        {"field longer than its limit", Join({Edit("two", 0, std::string(16, '1'))}), false, CKSUM_ERR_MISMATCH},
        {"line longer than the line buffer", Join({Edit("two", 4, "131" + std::string(600, ' ') + "x")}), false,
         CKSUM_ERR_MISMATCH},
        {"missing file first", "0 0 nothing 0 0\n" + files, false, CKSUM_ERR_STAT},
        {"size field differs", Join({Edit("rd.gz", 1, "14")}), false, CKSUM_ERR_MISMATCH},
        {"CRC field differs", Join({Edit("zImage", 0, "12345")}), false, CKSUM_ERR_MISMATCH},
        {"byte sum field differs", Join({Edit("zImage", 4, "1")}), false, CKSUM_ERR_MISMATCH},
        {"offset field below the size", Join({Edit("zImage", 3, "2999")}), false, CKSUM_ERR_OFFSET},
        {"symbolic link's offset below its size", Join({Edit("link", 3, "5")}), false, CKSUM_ERR_OFFSET},
        {"2-byte file, offset field 3 sampled at 0", Join({Edit("two", 3, "3")}), false, 0},
        {"devices, FIFO, link and empty file", Join({Edit("block", 3, "0"), Edit("char", 3, "9"),
                                                     Edit("fifo", 3, "0"), Edit("empty", 3, "0")}) +
                                                    Join({Edit("link", 0, "0")}),
         false, 0},
        {"device with a wrong byte sum", Join({Edit("char", 4, "1813")}), false, CKSUM_ERR_MISMATCH},
        {"device listed with a size", Join({Edit("block", 1, "1")}), false, CKSUM_ERR_MISMATCH},
    };
    for (const auto& c : cases) {
        // The list is cut at 800 characters because one case holds a line of over 600 bytes.
        EXPECT_EQ(Verify(c.list, c.totalRequired), c.expected) << c.what << "\n" << c.list.substr(0, 800);
    }
}

TEST_F(ChecksumList, MissingFileFailsBeforeTheToolRuns) {
    // The stat of the first, absent entry ends the run before any later regular file is handed to
    // the tool.
    EXPECT_EQ(Verify("0 0 nothing 0 0\n" + Join(fileLines), false), CKSUM_ERR_STAT);
    EXPECT_TRUE(appliance.ToolCalls().empty());
}

TEST_F(ChecksumList, ToolRunsOncePerRegularFileAndItsOutputStays) {
    ASSERT_EQ(Verify(Join(generated), true), 0);
    const auto calls = appliance.ToolCalls();
    // The rest are the devices, the FIFO and the link, whose lines are echoed rather than passed
    // to the tool.
    ASSERT_EQ(calls.size(), 4u);  // empty, rd.gz, two, zImage; the rest are echoed
    EXPECT_EQ(calls.back(), "/usr/bin/cksum -o 3 /boot/zImage");
    // The tool's output file is left in /tmp after verification, holding the size 3000 and the
    // full path of the last file checked.
    EXPECT_NE(appliance.ReadFile("/tmp/cksum.tmp").find(" 3000 /boot/zImage"), std::string::npos);
}

TEST_F(ChecksumList, ToolOutputLongerThanTheLineBufferStillVerifies) {
    // The tool prints the whole path after the CRC and size: over 512 bytes here.
    const std::string dir = "/" + std::string(250, 'd') + "/" + std::string(250, 'e');
    appliance.WriteFile(dir + "/k", "kernel");
    installer_test::WriteChecksumList(appliance, dir);
    const auto o = appliance.Call([dir] { return VerifyChecksumList(dir.c_str(), true); });
    EXPECT_EQ(o.value, 0);
    // The output exceeded 512 bytes, yet verification returned 0, so a tool line longer than the
    // buffer does not break the comparison.
    EXPECT_GT(appliance.ReadFile("/tmp/cksum.tmp").size(), 512u);
}

TEST_F(ChecksumList, ToolFailureAndUnopenableListOrDirectory) {
    // With the tool failing, any list holding a regular file returns CKSUM_ERR_TOOL.
    appliance.AddTool("/usr/bin/cksum", "exit 1");
    EXPECT_EQ(Verify(Join(generated), true), CKSUM_ERR_TOOL);
    // Devices are echoed, so they still verify without the tool.
    EXPECT_EQ(Verify(Join({Edit("fifo", 3, "0")}), false), 0);

    appliance.Remove("/boot/checksum.qorv");
    // All three results are folded into one bool, so a value of 1 means each call returned its
    // expected code. None of them logged anything.
    const auto o = appliance.Call([] {
        return VerifyChecksumList("/boot", false) == CKSUM_ERR_OPEN &&
               VerifyChecksumList("", false) == CKSUM_ERR_NO_DIRECTORY &&
               VerifyChecksumList(nullptr, false) == CKSUM_ERR_NO_DIRECTORY;
    });
    EXPECT_EQ(o.value, 1);
    EXPECT_TRUE(o.logs.empty()) << o.LogText();
}

TEST_F(ChecksumList, SamplingRule) {
    // /s holds a 10-byte digit file, 50 identical bytes, and a link whose target is 16 characters
    // long and does not exist.
    appliance.WriteFile("/s/ten", "0123456789");
    appliance.WriteFile("/s/same", std::string(50, 'a'));
    ASSERT_EQ(symlink("0123456789abcdef", appliance.Path("/s/link").c_str()), 0);
    struct Case {
        const char* file;
        int32_t offsetField;
        int expected;
        int64_t offset;
        int32_t sum;
        int64_t size;
    };
    // Digit sums are written as 4*d plus the digit values. For example, offset 3 reads '3' through
    // '6', giving 4*d + 3+4+5+6 = 4*d + 18.
    const int d = '0';
    // The offset is the field minus the size. For "ten": field 13 gives 3; field 17 gives 7, and
    // 7+4 > 10, so it steps back 4 to 3; field 9 is below the size, so CKSUM_ERR_OFFSET. The link
    // gives offset 56-16 = 40. A negative field picks a random offset, which an expected offset of
    // -1 leaves unchecked.
    const Case cases[] = {
        {"ten", 10, 0, 0, 4 * d + 6, 10},
        {"ten", 13, 0, 3, 4 * d + 18, 10},
        {"ten", 16, 0, 6, 4 * d + 30, 10},   // 6 + 4 fits exactly
        {"ten", 17, 0, 3, 4 * d + 18, 10},   // 7 + 4 does not: offset - 4
        {"ten", 9, CKSUM_ERR_OFFSET, 0, 0, 0},
        {"ten", 30, CKSUM_ERR_READ, 0, 0, 0},  // 20 - 4 lies beyond the end
        {"/boot/two", 2, 0, 0, 'A' + 'B', 2},
        {"/boot/two", 3, 0, 0, 'A' + 'B', 2},  // offset 1 and size below 4: 0
        {"same", -1, 0, -1, 4 * 'a', 50},      // random offset, any 4 bytes sum alike
        {"link", 16 + 40, 0, 40, 40, 16},
        {"/boot/empty", 77, 0, 0, 2767, 0},
        {"/boot/block", 0, 0, 117, 2552, 0},
        {"/boot/char", 0, 0, 130, 1814, 0},
        {"/boot/fifo", -5, 0, 51, 1824, 0},
        {"missing", 0, CKSUM_ERR_STAT, 0, 0, 0},
    };
    for (const auto& c : cases) {
        const std::string path = c.file[0] == '/' ? appliance.Path(c.file) : appliance.Path(std::string("/s/") + c.file);
        // The -2 starting values would show through if a successful call left an output unset.
        int64_t offset = -2, size = -2;
        int32_t sum = -2;
        EXPECT_EQ(SampleFileBytes(path.c_str(), c.offsetField, &offset, &sum, &size), c.expected)
            << c.file << " " << c.offsetField;
        if (c.expected != 0) continue;
        if (c.offset >= 0) {
            EXPECT_EQ(offset, c.offset) << c.file << " " << c.offsetField;
        }
        EXPECT_EQ(sum, c.sum) << c.file << " " << c.offsetField;
        EXPECT_EQ(size, c.size) << c.file << " " << c.offsetField;
    }
    // A random offset stays inside the file with room for four bytes.
    for (int i = 0; i < 200; ++i) {
        int64_t offset = -1;
        // A negative field asks for a random offset; null sum and size pointers are accepted. For
        // 50 bytes, 46 is the last start that leaves four bytes to read.
        ASSERT_EQ(SampleFileBytes(appliance.Path("/s/same").c_str(), -7, &offset, nullptr, nullptr), 0);
        ASSERT_GE(offset, 0);
        ASSERT_LE(offset, 46);
    }
}

TEST(ChecksumListLine, NumbersAndFields) {
    // Parsing stops at the first non-digit; no leading digit gives 0. 4294967297 is 2^32 + 1, so
    // 32-bit wrapping leaves 1.
    EXPECT_EQ(ChecksumListNumber("123abc"), 123);
    EXPECT_EQ(ChecksumListNumber("-42"), -42);
    EXPECT_EQ(ChecksumListNumber("x1"), 0);
    EXPECT_EQ(ChecksumListNumber("4294967297"), 1);  // wraps around at 32 bits

    // Leading spaces and tabs are skipped and words after the fifth are ignored. CRC and size stay
    // text, while the offset field and byte sum become signed numbers.
    const auto file = ChecksumListParseLine("  \t123 45 dir/name -1 99 extra words");
    ASSERT_EQ(file.kind, ChecksumListLine::kFile);
    EXPECT_EQ(file.crc, "123");
    EXPECT_EQ(file.size, "45");
    EXPECT_EQ(file.name, "dir/name");
    EXPECT_EQ(file.offsetField, -1);
    EXPECT_EQ(file.byteSum, 99);

    // No space is needed after '#', totals may be negative, and a fourth number is ignored.
    const auto totalLine = ChecksumListParseLine("#Qorvcksum 1 -2 3 more");
    ASSERT_EQ(totalLine.kind, ChecksumListLine::kTotal);
    EXPECT_EQ(totalLine.totals[1], -2);
    // A non-numeric total, another keyword, or a file line of only four fields each count as
    // malformed, as does an empty line.
    for (const char* bad : {"", "# Qorvcksum 1 2 x", "# Other 1 2 3", "1 2 3 4"}) {
        EXPECT_EQ(ChecksumListParseLine(bad).kind, ChecksumListLine::kMalformed) << bad;
    }
}

}  // namespace
