// The blocked-address services: the record conversion, the FTP entries of
// /etc/hosts.deny and the automatic-block list.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/handles.h"
#include "sdk/appliance/autoblock.h"
#include "tests/bench/bench.h"

namespace {

// Tests the blocked-address services of the appliance SDK: converting packed 8-byte address
// records into records with a padded text field, listing and deleting FTP service entries in
// /etc/hosts.deny, adding addresses to the automatic-block list in the record layout it already
// uses, and storing the three block settings. Bytes, Field and Convert build the expected binary
// records and feed the converter. The service tests seed files in a bench::FakeAppliance, run the
// service inside a.Call, and then check the returned value, the rewritten file and the log.
std::string Bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s += static_cast<char>(v);
    return s;
}

std::string Field(const std::string& text) {
    std::string f(AUTOBLOCK_ADDR_FIELD_SIZE, '\0');
    memcpy(f.data(), text.data(), text.size());
    return f;
}

std::string Convert(const std::string& in) {
    return AutoBlockConvertToIPv6(std::span(reinterpret_cast<const unsigned char*>(in.data()), in.size()));
}

// Each input record is 8 bytes: 4 leading bytes are copied as they are, and a 4-byte IPv4 address
// becomes dotted text in a NUL-padded field. Input past the last whole record is dropped, so the
// 7-byte input gives nothing and the 20-byte input gives two records, losing the trailing 'xyzw'.
TEST(AutoBlockRecords, ConvertsWholeRecordsOnly) {
    struct Case {
        const char* what;
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"empty", "", ""},
        {"a partial record", "1234567", ""},
        {"one record", Bytes({1, 2, 3, 4, 127, 0, 0, 1}), Bytes({1, 2, 3, 4}) + Field("127.0.0.1")},
        {"twenty bytes", Bytes({0, 0, 0, 0, 0, 0, 0, 0, 9, 9, 9, 9, 255, 255, 255, 0, 'x', 'y', 'z', 'w'}),
         Bytes({0, 0, 0, 0}) + Field("0.0.0.0") + Bytes({9, 9, 9, 9}) + Field("255.255.255.0")},
    };
    for (const auto& c : cases) EXPECT_EQ(Convert(c.in), c.out) << c.what;
}

TEST(AutoBlockService, DenyEntriesOfTheFTPService) {
    BENCH_REQUIRE();
    bench::FakeAppliance a;
    const std::string before =
        "# proftpd: 8.8.8.8\n"
        "ALL: 7.7.7.7\n"
        "proftpd: 1.1.1.1 2.2.2.2,3.3.3.3 host.example : spawn /bin/true\n"
        "in.ftpd:1.1.1.1\n"
        "sshd,ftpd : 4.4.4.4\n"
        "no colon 5.5.5.5\n"
        "pure-ftpd: [::1]\n";
    a.WriteFile("/etc/hosts.deny", before, 0600);
    const auto listed = a.Call([] {
        QLIBCSzListPtr list(QLIBCSzListAlloc(1024));
        // The list is released to a raw pointer because the service takes SzList** and may replace
        // the block. reset hands the possibly new block back to the smart pointer so it is freed
        // on return.
        SzList* raw = list.release();
        const int n = ConnSecurityDenyIPEnum(&raw);
        list.reset(raw);
        std::string joined;
        for (uint32_t i = 0; i < list->count; ++i) joined += std::string(QLIBCSzListGet(list.get(), i)) + " ";
        return n == 5 && joined == "1.1.1.1 2.2.2.2 3.3.3.3 4.4.4.4 " ? 0 : 1;
    });
    EXPECT_EQ(listed.value, 0) << listed.LogText();

    const auto removed = a.Call([] {
        QLIBCSzListPtr list(QLIBCSzListAlloc(1024));
        SzList* raw = list.release();
        QLIBCSzListPush(&raw, "1.1.1.1");
        QLIBCSzListPush(&raw, "3.3.3.3");
        QLIBCSzListPush(&raw, "4.4.4.4");
        QLIBCSzListPush(&raw, "7.7.7.7");
        list.reset(raw);
        return ConnSecurityDenyIPDelete(list.get());
    });
    EXPECT_EQ(removed.value, 4) << removed.LogText();
    EXPECT_EQ(a.ReadFile("/etc/hosts.deny"),
              "# proftpd: 8.8.8.8\n"
              "ALL: 7.7.7.7\n"
              "proftpd: 2.2.2.2 host.example: spawn /bin/true\n"
              "no colon 5.5.5.5\n"
              "pure-ftpd: [::1]\n");

    // An address that no FTP line names changes nothing and gives 0.
    const auto nothing = a.Call([] {
        QLIBCSzListPtr list(QLIBCSzListAlloc(1024));
        SzList* raw = list.release();
        QLIBCSzListPush(&raw, "9.9.9.9");
        list.reset(raw);
        return ConnSecurityDenyIPDelete(list.get());
    });
    EXPECT_EQ(nothing.value, 0);
}

TEST(AutoBlockService, AddKeepsTheListAlignedAndUnique) {
    BENCH_REQUIRE();
    bench::FakeAppliance a;
    a.WriteFile("/etc/qorvIPs.deny", Bytes({1, 0, 0, 0, 10, 0, 0, 1, 'x', 'y', 'z'}), 0600);
    const auto o = a.Call([] {
        if (QORVAutoBlockIPAdd("10.0.0.1") != 0) return 1;  // listed already
        if (QORVAutoBlockIPAdd("10.0.0.2") != 0) return 2;
        if (QORVAutoBlockIPAdd("10.0.0.2") != 0) return 3;
        // Only dotted IPv4 is accepted: an IPv6 address fails with ERR_BAD_PARAMETERS, and text
        // with a command after the address fails too.
        if (QORVAutoBlockIPAdd("::1") != -1 || QLIBCErrGet() != ERR_BAD_PARAMETERS) return 4;
        if (QORVAutoBlockIPAdd("10.0.0.2; rm -rf /") != -1) return 5;
        return 0;
    });
    EXPECT_EQ(o.value, 0) << o.LogText();
    const std::string list = a.ReadFile("/etc/qorvIPs.deny");
    ASSERT_EQ(list.size(), 16u);
    EXPECT_EQ(list.substr(0, 8), Bytes({1, 0, 0, 0, 10, 0, 0, 1}));
    EXPECT_EQ(list.substr(12, 4), Bytes({10, 0, 0, 2}));
    EXPECT_TRUE(o.Logged("Dropped 3 trailing bytes of /etc/qorvIPs.deny")) << o.LogText();
}

// Records are added in the layout the list is in, and an address listed in
// either layout is never added again: an old record behind converted ones
// would turn the whole list into garbage at the next conversion.
TEST(AutoBlockService, AddTakesTheLayoutOfTheList) {
    BENCH_REQUIRE();
    const std::string newOne = Bytes({1, 0, 0, 0}) + Field("10.0.0.1");
    const std::string oldOne = Bytes({2, 0, 0, 0, 10, 0, 0, 3});
    struct Case {
        const char* what;
        std::string before;
        size_t kept;      // bytes of `before` that stay
        size_t size;      // size of the records added
        size_t records;   // how many are added
    };
    const std::vector<Case> cases = {
        {"converted list: new records", newOne, 44, 44, 2},
        {"empty list: old records", "", 0, 8, 3},
        {"old list: old records", oldOne, 8, 8, 2},
        {"converted head, old tail: an old record, to be converted with the tail", newOne + oldOne, 52, 8, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh appliance for each case, so one case's list never carries into the next.
        bench::FakeAppliance a;
        a.WriteFile("/etc/qorvIPs.deny", c.before, 0600);
        const auto o = a.Call([] {
            // Listed already in the one layout or the other: never twice.
            for (const char* ip : {"10.0.0.1", "10.0.0.3", "10.0.0.4", "10.0.0.4"}) {
                if (QORVAutoBlockIPAdd(ip) != 0) return 1;
            }
            return 0;
        });
        EXPECT_EQ(o.value, 0) << o.LogText();
        const std::string list = a.ReadFile("/etc/qorvIPs.deny");
        ASSERT_EQ(list.size(), c.kept + c.records * c.size);
        EXPECT_EQ(list.substr(0, c.kept), c.before.substr(0, c.kept));
        const std::string last = list.substr(list.size() - c.size);
        if (c.size == 44) {
            EXPECT_EQ(last.substr(4), Field("10.0.0.4"));
        } else {
            EXPECT_EQ(last.substr(4), Bytes({10, 0, 0, 4}));
        }
    }
}

TEST(AutoBlockService, ConfSetStoresTheThreeKeys) {
    BENCH_REQUIRE();
    bench::FakeAppliance a;
    a.WriteFile("/etc/qorvinfo.conf", "autoblock_attempts=\"3\"\nx=\"1\"\n");
    // The arguments land as attempts 5, attempt_min 10 and expriedday 0. The existing key is
    // updated in place, other lines are kept, and the two missing keys are appended in the order
    // shown.
    const auto o = a.Call([] { return AutoBlockConfSet(5, 10, 0); });
    EXPECT_EQ(o.value, 0);
    EXPECT_EQ(a.ReadFile("/etc/qorvinfo.conf"),
              "autoblock_attempts=\"5\"\nx=\"1\"\nautoblock_expriedday=\"0\"\nautoblock_attempt_min=\"10\"\n");
}

}  // namespace
