// The shares service: the old recycle-bin switch carried into smb.conf.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sdk/appliance/shares.h"
#include "tests/bench/bench.h"

namespace {

// After every run the expected content of this file lacks the cifs_recycle_bin_enabled line, so
// the upgrade takes the old switch out of it.
constexpr const char* kInfo = "/etc/qorvinfo.conf";

// Only the recycle-bin entry of each share section changes: quoted values,
// comments, blank lines, indentation and the order of entries keep their
// bytes, and a second run changes nothing.
TEST(ShareRecycleBinUpgrade, ChangesOnlyTheRecycleBinEntryOfEachShare) {
    BENCH_REQUIRE();
    struct Case {
        const char* what;
        std::string before, after;
    };
    // The expected texts show where the entry goes. It is put right after a share's header, with
    // the indentation of that section's first entry: a tab in [homes], four spaces in [public].
    // [global] and [printers] get no entry. An existing entry keeps its key spelling and its
    // "\r\n" but gets the value yes without quotes. "YES" is left as written. An empty last
    // section without a line end gains both.
    const std::vector<Case> cases = {
        {"quotes, comments, blank lines and indentation kept; entry after the header",
         "# file service\n[global]\n\tworkgroup = HOME\n\n[homes]\n\tpath = /var/services/homes\n"
         "; the public share\n[public]\n    invalid users = \"@guest group\"\n    # who may write\n"
         "    write list = \"@staff\", bob\n\n[printers]\n\tpath = /tmp\n",
         "# file service\n[global]\n\tworkgroup = HOME\n\n[homes]\n\trecycle bin = yes\n\tpath = /var/services/homes\n"
         "; the public share\n[public]\n    recycle bin = yes\n    invalid users = \"@guest group\"\n"
         "    # who may write\n    write list = \"@staff\", bob\n\n[printers]\n\tpath = /tmp\n"},
        {"an entry that says otherwise gets yes, in place, however it is spelt",
         "[a]\n\tpath = /a\n\tRecycle Bin = no\n\tcomment = x\n[b]\nrecyclebin=\"no\"\r\n[c]\n\trecycle bin = YES\n",
         "[a]\n\tpath = /a\n\tRecycle Bin = yes\n\tcomment = x\n[b]\nrecyclebin=yes\r\n[c]\n\trecycle bin = YES\n"},
        {"a commented entry is no entry; an empty section, no final line end",
         "[a]\n;recycle bin = no\npath = /a\n[Two Words]", "[a]\nrecycle bin = yes\n;recycle bin = no\npath = /a\n"
                                                          "[Two Words]\nrecycle bin = yes\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bench::FakeAppliance a;
        // The file gets mode 0640 and group 42 here. The stat checks below expect the rewrite to
        // keep both on each pass.
        a.WriteFile(QORV_SMB_CONF, c.before, 0640);
        ASSERT_EQ(chown(a.Path(QORV_SMB_CONF).c_str(), 0, 42), 0);
        // The second pass puts the old switch back in the info file and expects the same smb.conf.
        // A run on an already upgraded file must therefore change nothing more.
        for (const char* pass : {"first", "second"}) {
            a.WriteFile(kInfo, "cifs_recycle_bin_enabled=\"yes\"\nhostname=\"nas\"\n");
            const auto o = a.Call([] { return ShareRecycleBinUpgrade(); });
            EXPECT_EQ(o.value, 0) << pass << "\n" << o.LogText();
            EXPECT_EQ(a.ReadFile(QORV_SMB_CONF), c.after) << pass;
            EXPECT_EQ(a.ReadFile(kInfo), "hostname=\"nas\"\n") << pass;
            struct stat st {};
            ASSERT_EQ(stat(a.Path(QORV_SMB_CONF).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0640u) << pass;
            EXPECT_EQ(st.st_gid, 42u) << pass;
        }
    }
}

// A file that needs no change is not replaced: nothing another program holds
// open is swapped under it.
TEST(ShareRecycleBinUpgrade, AFileAlreadySwitchedOnIsNotRewritten) {
    BENCH_REQUIRE();
    bench::FakeAppliance a;
    // Every share here already has "recycle bin = yes", so the upgrade has nothing to change in
    // smb.conf.
    a.WriteFile(QORV_SMB_CONF, "[global]\n\tx = 1\n[public]\n\trecycle bin = yes\n");
    a.WriteFile(kInfo, "cifs_recycle_bin_enabled=yes\n");
    struct stat before {};
    ASSERT_EQ(stat(a.Path(QORV_SMB_CONF).c_str(), &before), 0);
    EXPECT_EQ(a.Call([] { return ShareRecycleBinUpgrade(); }).value, 0);
    struct stat after {};
    ASSERT_EQ(stat(a.Path(QORV_SMB_CONF).c_str(), &after), 0);
    // An unchanged inode shows that the file was left in place and not replaced by a new file.
    EXPECT_EQ(after.st_ino, before.st_ino);
    // The switch is still removed from the info file even though smb.conf needed no change. This
    // leaves the info file empty.
    EXPECT_EQ(a.ReadFile(kInfo), "");
}

}  // namespace
