// Quoting text for the shell.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "core/shell.h"

namespace {

// What /bin/sh makes of `word` when it is one argument of printf.
std::string ShellEcho(const std::string& word) {
    // The word goes in unquoted so the shell parses it; printf repeats '%s|' per argument, so one
    // word prints its text and one bar, while a split prints more bars.
    const std::string command = "printf '%s|' " + word;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return "<popen failed>";
    std::string out;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    pclose(pipe);
    return out;
}

TEST(QLIBCShellQuote, TheShellGivesBackTheTextAsOneWord) {
    const std::string texts[] = {
        "",           "plain",        "two words",  "it's",          "'",
        "''",         "'a'b'",        "$(id)",      "`id`",          "$HOME",
        "a;b|c&d",    "*",            "-n",         "back\\slash",   "line\nbreak",
        "\"quoted\"", "tab\there",    "!history",   "/volume1/upd@te/a b'c",
    };
    for (const std::string& text : texts) {
        // Even the empty text must come back as one empty argument.
        EXPECT_EQ(ShellEcho(QLIBCShellQuote(text)), text + "|") << text;
    }
}

TEST(QLIBCShellQuote, PlainTextIsOnlyWrapped) {
    EXPECT_EQ(QLIBCShellQuote("httpd"), "'httpd'");
    // A single quote closes the quoted text, is emitted escaped, and the quoting reopens.
    EXPECT_EQ(QLIBCShellQuote("it's"), "'it'\\''s'");
}

}  // namespace
