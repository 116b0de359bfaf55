// Owning handles for the library's C resources, so every stream, descriptor,
// list and hash is released on every path.
#pragma once

#include <cstdio>
#include <dirent.h>
#include <memory>
#include <unistd.h>

#include "core/szhash.h"
#include "core/szlist.h"

struct QLIBCFileCloser {
    void operator()(FILE* f) const { fclose(f); }
};
using QLIBCFilePtr = std::unique_ptr<FILE, QLIBCFileCloser>;

struct QLIBCDirCloser {
    void operator()(DIR* d) const { closedir(d); }
};
using QLIBCDirPtr = std::unique_ptr<DIR, QLIBCDirCloser>;

struct QLIBCSzListFreer {
    void operator()(SzList* l) const { QLIBCSzListFree(l); }
};
using QLIBCSzListPtr = std::unique_ptr<SzList, QLIBCSzListFreer>;

struct QLIBCSzHashFreer {
    void operator()(SzHash* h) const { QLIBCSzHashFree(h); }
};
using QLIBCSzHashPtr = std::unique_ptr<SzHash, QLIBCSzHashFreer>;

// A file descriptor, closed when the handle goes.
class QLIBCFd {
public:
    explicit QLIBCFd(int fd = -1) : fd_(fd) {}
    QLIBCFd(const QLIBCFd&) = delete;
    QLIBCFd& operator=(const QLIBCFd&) = delete;
    ~QLIBCFd() {
        if (fd_ >= 0) close(fd_);
    }
    int get() const { return fd_; }
    // Closes the descriptor held so far and takes `fd`.
    void reset(int fd = -1) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// A stream of popen(3), closed with pclose(3) when the handle goes.
struct QLIBCPipeCloser {
    void operator()(FILE* p) const { pclose(p); }
};
using QLIBCPipePtr = std::unique_ptr<FILE, QLIBCPipeCloser>;
