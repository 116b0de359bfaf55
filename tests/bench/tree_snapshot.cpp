// Snapshots of a fake appliance's tree: see tree_snapshot.h.
#include "tests/bench/tree_snapshot.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <unistd.h>

#include "tests/bench/bench.h"

namespace fs = std::filesystem;

namespace bench {
namespace {

// Matches whole appliance paths only, so "/lib" hides that entry and, because Snapshot then
// disables recursion, everything under it, while "/lib2" or "/usr/lib64" stay in.
bool Skipped(const std::string& path) {
    static const std::set<std::string> kSkipped = {"/.bench", "/proc", "/dev/log", "/lib", "/lib64", "/usr/lib",
                                                   "/bin/updater", "/bin/busybox", "/etc/ld.so.preload"};
    return kSkipped.contains(path);
}

// Makes bytes readable in a text diff: a backslash is doubled so it cannot pass for an escape,
// newline, tab and printable ASCII pass through, and any other byte becomes \xNN, e.g. 0x07 gives
// "\x07" and 0xC3 gives "\xC3".
std::string Escaped(std::string_view bytes) {
    std::string out;
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n' || c == '\t' || (u >= 0x20 && u < 0x7f)) {
            out += c;
        } else {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02X", u);
            out += hex;
        }
    }
    // Empty content gives an empty string, with no marker.
    if (!out.empty() && out.back() != '\n') out += "\n\\ no line end\n";
    return out;
}

// For mark '~', path "/etc/a" and a file of mode 0644 owned by 0:0 this gives "~ /etc/a f 0644
// 0:0" and a line end.
std::string Header(char mark, const std::string& path, const TreeNode& n) {
    char meta[64];
    snprintf(meta, sizeof meta, " %c %04o %u:%u", n.type, static_cast<unsigned>(n.mode), static_cast<unsigned>(n.uid),
             static_cast<unsigned>(n.gid));
    return std::string(1, mark) + " " + path + meta + "\n";
}

}  // namespace

TreeSnapshot Snapshot(const FakeAppliance& a) {
    TreeSnapshot tree;
    const fs::path root = a.root();
    // directory_options::none does not follow links to folders, so a link is recorded as itself
    // and the walk stays inside the root.
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::none);
         it != fs::recursive_directory_iterator(); ++it) {
        const std::string path = "/" + it->path().lexically_relative(root).string();
        if (Skipped(path)) {
            it.disable_recursion_pending();
            continue;
        }
        struct stat st {};
        if (lstat(it->path().c_str(), &st) != 0) continue;
        TreeNode n;
        // Keeps the setuid, setgid and sticky bits along with the permissions, and drops the file
        // type.
        n.mode = st.st_mode & 07777;
        n.uid = st.st_uid;
        n.gid = st.st_gid;
        if (S_ISREG(st.st_mode)) {
            n.type = 'f';
            n.content = a.ReadFile(path);
        } else if (S_ISDIR(st.st_mode)) {
            n.type = 'd';
        } else if (S_ISLNK(st.st_mode)) {
            n.type = 'l';
            n.content = fs::read_symlink(it->path()).string();
        } else {
            // Sockets, pipes and device nodes are left out of the snapshot.
            continue;
        }
        tree.emplace(path, std::move(n));
    }
    return tree;
}

std::vector<std::string> ChangedPaths(const TreeSnapshot& before, const TreeSnapshot& after) {
    // A set both sorts the paths and holds each once; the first loop finds changed and removed
    // paths, the second added ones.
    std::set<std::string> paths;
    for (const auto& [path, node] : before) {
        const auto it = after.find(path);
        if (it == after.end() || !(it->second == node)) paths.insert(path);
    }
    for (const auto& [path, node] : after) {
        if (!before.contains(path)) paths.insert(path);
    }
    return {paths.begin(), paths.end()};
}

std::string DescribeChanges(const TreeSnapshot& before, const TreeSnapshot& after) {
    std::string text;
    for (const auto& path : ChangedPaths(before, after)) {
        const auto was = before.find(path);
        const auto now = after.find(path);
        // A removed path is shown with its old node and no content; added and changed ones with
        // the new node, a folder by its header alone.
        if (now == after.end()) {
            text += Header('-', path, was->second);
            continue;
        }
        text += Header(was == before.end() ? '+' : '~', path, now->second);
        if (now->second.type == 'l') text += "-> " + now->second.content + "\n";
        if (now->second.type == 'f') text += Escaped(now->second.content);
    }
    return text;
}

void Restore(const FakeAppliance& a, const TreeSnapshot& now, const TreeSnapshot& wanted) {
    const std::vector<std::string> paths = ChangedPaths(now, wanted);
    for (const auto& path : paths) {
        const auto was = now.find(path);
        const auto want = wanted.find(path);
        // Removes first whatever must go or changes type, so a file that became a folder, or the
        // reverse, can be made again in the second pass.
        if (was != now.end() && (want == wanted.end() || want->second.type != was->second.type)) a.Remove(path);
    }
    for (const auto& path : paths) {  // sorted: a folder before what it holds
        const auto want = wanted.find(path);
        if (want == wanted.end()) continue;
        const TreeNode& n = want->second;
        const std::string host = a.Path(path);
        if (n.type == 'd') {
            fs::create_directories(host);
        } else if (n.type == 'l') {
            // create_symlink fails when the path exists, so a changed link is removed first.
            a.Remove(path);
            fs::create_directories(fs::path(host).parent_path());
            fs::create_symlink(n.content, host);
        } else {
            a.WriteFile(path, n.content, n.mode);
        }
        // lchown sets the owner of a link itself, not of its target.
        if (lchown(host.c_str(), n.uid, n.gid) != 0) throw std::runtime_error("lchown " + host);
        // chmod would follow a link to its target, so links are skipped; folders made by
        // create_directories get their snapshot bits here.
        if (n.type != 'l' && chmod(host.c_str(), n.mode) != 0) throw std::runtime_error("chmod " + host);
    }
}

}  // namespace bench
