// A scratch directory for tests of file functions, with byte-exact helpers.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace conftest {

// Owns a unique directory made by mkdtemp under /tmp and deletes it with everything inside when
// destroyed. Copying is deleted so that two objects never remove the same tree.
struct ScratchDir {
    std::string path;
    ScratchDir() {
        char tmpl[] = "/tmp/conf-test.XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~ScratchDir() { std::filesystem::remove_all(path); }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    std::string File(const std::string& name) const { return path + "/" + name; }
    std::string Write(const std::string& name, const std::string& bytes) const {
        // The unnamed ofstream is flushed and closed at the end of this statement, so the bytes
        // are on disk before the path is returned. trunc replaces any earlier contents.
        std::ofstream(File(name), std::ios::binary | std::ios::trunc) << bytes;
        return File(name);
    }
    std::string Read(const std::string& name) const {
        std::ifstream in(File(name), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Tests compare this number before and after a call: a different inode means the name now
    // refers to a different file.
    ino_t Inode(const std::string& name) const {
        struct stat st {};
        stat(File(name).c_str(), &st);
        return st.st_ino;
    }
    // Entries of the directory besides `name`: leftover temporary files.
    int Others(const std::string& name) const {
        int n = 0;
        // The comparison adds 1 for each entry whose name differs from name, and 0 for name
        // itself.
        for (const auto& e : std::filesystem::directory_iterator(path)) n += e.path().filename() != name;
        return n;
    }
};

}  // namespace conftest
