// The manual pages state the program's contract; each table in them must be
// the one the program holds: error numbers with their message keys, the exit
// statuses, the options, the boot events, the progress stages, the fixed
// names and the sizes of the upgrade tables. A page that drifts fails here.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "updater/driver/progress.h"
#include "updater/driver/staging.h"
#include "updater/driver/updater.h"
#include "updater/installer/boot_images.h"
#include "updater/installer/boot_lock.h"
#include "updater/upgrade/engine.h"
#include "updater/upgrade/tables.h"

namespace {

// The page's source with roff's minus sign "\-" read as "-".
std::string Page(const std::string& name) {
    std::ifstream in(std::string(MAN_PAGE_DIR) + "/" + name);
    EXPECT_TRUE(in) << name;
    std::stringstream text;
    text << in.rdbuf();
    std::string page = text.str();
    for (size_t at = 0; (at = page.find("\\-", at)) != std::string::npos;) page.replace(at, 2, "-");
    return page;
}

// The lines of one section (".SH TITLE" up to the next ".SH").
std::vector<std::string> Section(const std::string& page, const std::string& title) {
    std::vector<std::string> lines;
    std::istringstream in(page);
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(".SH ", 0) == 0) {
            inside = line == ".SH " + title;
        } else if (inside) {
            lines.push_back(line);
        }
    }
    EXPECT_FALSE(lines.empty()) << "no section " << title;
    return lines;
}

// The table rows of a section: first column -> second column, for the rows
// whose first column satisfies `isKey`.
std::map<std::string, std::string> Rows(const std::vector<std::string>& lines, bool (*isKey)(const std::string&)) {
    std::map<std::string, std::string> rows;
    for (const std::string& line : lines) {
        const size_t tab = line.find('\t');
        if (tab == std::string::npos || !isKey(line.substr(0, tab))) continue;
        const size_t end = line.find('\t', tab + 1);
        rows[line.substr(0, tab)] = line.substr(tab + 1, end == std::string::npos ? end : end - tab - 1);
    }
    return rows;
}

bool IsNumber(const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }
bool IsLetter(const std::string& s) { return s.size() == 1 && isupper(static_cast<unsigned char>(s[0])) != 0; }
bool IsName(const std::string& s) { return !s.empty() && s.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") == std::string::npos; }
bool IsAny(const std::string& s) { return !s.empty() && s[0] != '\\' && s[0] != '.'; }

TEST(ManPage, ErrorNumbersCarryTheProgramsMessageKeys) {
    std::map<std::string, std::string> expected;
    for (const UpdtErrorInfo& row : UPDTErrorTable()) {
        expected[std::to_string(row.number)] = row.key != nullptr ? row.key : "(none)";
    }
    EXPECT_EQ(Rows(Section(Page("updater.8"), "ERROR NUMBERS"), IsNumber), expected);
}

TEST(ManPage, ExitStatusesCoverHelpFailuresAndEveryErrorNumber) {
    const int last = UPDTErrorTable().back().number;
    // getopt's refusal and a failed configuration upgrade return -1: the shell sees 255.
    const std::map<std::string, std::string> rows = Rows(Section(Page("updater.8"), "EXIT STATUS"), IsAny);
    std::set<std::string> statuses;
    for (const auto& row : rows) statuses.insert(row.first);
    EXPECT_EQ(statuses, (std::set<std::string>{"0", std::to_string(static_cast<unsigned char>(-1)),
                                                "1\\(en" + std::to_string(last)}));
}

TEST(ManPage, OptionsAreTheProgramsOptions) {
    // "x" for a flag, "x:" for an option that takes an argument.
    const auto parse = [](const std::string& optstring) {
        std::set<std::string> options;
        for (size_t i = 0; i < optstring.size(); ++i) {
            const bool arg = i + 1 < optstring.size() && optstring[i + 1] == ':';
            options.insert(std::string(1, optstring[i]) + (arg ? ":" : ""));
            if (arg) ++i;
        }
        return options;
    };
    // The entries of OPTIONS: the tag line after each ".TP".
    const auto listed = [](const std::string& page) {
        std::set<std::string> options;
        std::string previous;
        for (const std::string& line : Section(page, "OPTIONS")) {
            if (previous == ".TP" && line.rfind(".B -", 0) == 0 && line.size() == 5) options.insert(line.substr(4, 1));
            if (previous == ".TP" && line.rfind(".BI -", 0) == 0) options.insert(line.substr(5, 1) + ":");
            previous = line;
        }
        return options;
    };
    EXPECT_EQ(listed(Page("updater.8")), parse(UPDT_OPTIONS));
    // updater-plan reads -c and -p as updater does, and adds -m.
    EXPECT_EQ(listed(Page("updater-plan.8")), parse("hc:p:m"));
}

TEST(ManPage, BootEventsHaveTheProgramsNamesAndValues) {
    std::map<std::string, std::string> expected;
    for (const UpgradeEvent e : {EVENT_BEFORE_NETWORK_START, EVENT_BEFORE_SPACE_ASSEMBLE, EVENT_BEFORE_RADUZ_START,
                                 EVENT_BEFORE_SERVICE_START, EVENT_ALL}) {
        UpgradeEvent parsed{};
        ASSERT_TRUE(UpgradeEventFromName(UpgradeEventName(e), &parsed));
        expected[UpgradeEventName(e)] = std::to_string(parsed);
    }
    EXPECT_EQ(Rows(Section(Page("updater.8"), "BOOT EVENTS"), IsName), expected);
}

TEST(ManPage, ProgressStagesAreTheProgramsLetters) {
    std::set<std::string> letters;
    for (const auto& row : Rows(Section(Page("updater.8"), "FILES"), IsLetter)) letters.insert(row.first);
    std::set<std::string> expected;
    for (const char c : {UPDT_STAGE_ANALYSIS, UPDT_STAGE_BOOT, UPDT_STAGE_STAGING, UPDT_STAGE_RESULT}) {
        expected.insert(std::string(1, c));
    }
    EXPECT_EQ(letters, expected);
}

TEST(ManPage, NamesTheProgramsFilesLocksAndTableSizes) {
    const std::string updater = Page("updater.8");
    const std::string plan = Page("updater-plan.8");
    char semKey[16];
    snprintf(semKey, sizeof semKey, "0x%X", static_cast<unsigned>(BOOT_SEM_KEY));
    const std::string steps = std::to_string(UPGRADE_STEP_ROWS);
    const std::string checks = std::to_string(UPGRADE_MIGRATION_CHECK_ROWS);
    const struct {
        const std::string& page;
        std::string text;
    } cases[] = {
        {updater, std::string(UPDT_DEFAULT_VOLUME) + "/upd@te"},
        {updater, UPDT_PROGRESS_FILE},
        {updater, UPDT_MESSAGE_FILE},
        {updater, UPDT_LOG_FILE},
        {updater, std::to_string(UPDT_LOG_MAX_BYTES) + " bytes"},
        {updater, UPDT_STAGED_TAR},
        {updater, UPDT_STAGED_TAR_GZ},
        {updater, UPDT_STAGED_PACKAGES},
        {updater, UPDT_STAGED_PART_SUFFIX},
        {updater, UPDT_MIGRATION_PATCH_DIR},
        {updater, BOOT_BACKUP_DIR_NAME},
        {updater, BOOT_DEVICE},
        {updater, BOOT_MOUNT_POINT},
        {updater, BOOT_INSTALL_FLAG},
        {updater, semKey},
        {updater, "the " + steps + "\nupgrade steps, then the " + checks + " migration checks"},
        {plan, "of " + steps + " steps would run"},
        {plan, "of " + checks + " migration checks would run"},
    };
    for (const auto& c : cases) EXPECT_NE(c.page.find(c.text), std::string::npos) << c.text;
}

}  // namespace
