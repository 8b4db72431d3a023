/*
 * Appends log bytes to an open file, counts them, and starts a new file once the count reaches the
 * threshold at a line end. Write drives rotate, which renames the full file, swaps in a fresh
 * descriptor and hands the roll to a background thread that compresses it and then prunes old
 * ones. Those threads form a chain through last_, each joining its predecessor, so joining the
 * newest waits for them all. tasksMu_ guards last_ alone; fd_ and size_ belong to the single
 * caller of Write and Close.
 */
#include "vornd/config/rotator.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace vornd::config::internal {

namespace {

// Takes the error number as an argument because cleanup calls made before reporting may overwrite
// errno.
base::Error sysError(std::string_view op, const std::string& path, int err) {
    return base::Errorf("{} {}: {}", op, path, std::strerror(err));
}

// write may accept only part of the bytes, so the loop drops what was taken and goes on; a signal
// before any byte was written (EINTR) is simply retried.
base::Error writeAll(int fd, base::ByteSpan p) {
    while (!p.empty()) {
        ssize_t n = ::write(fd, p.data(), p.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return base::Errorf("write: {}", std::strerror(errno));
        }
        p = p.subspan(static_cast<size_t>(n));
    }
    return {};
}

// "/logs/a.log" gives "/logs/" and "a.log"; keeping the slash makes "/a.log" give "/" rather than
// an empty directory.
std::pair<std::string, std::string> splitPath(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

// The highest N of the files "<base>.N" and "<base>.N.gz" in dir; 0 when none.
uint64_t highestRoll(const std::string& dir, const std::string& base) {
    uint64_t best = 0;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return 0;
    while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name.size() <= base.size() + 1 || name.substr(0, base.size()) != base ||
            name[base.size()] != '.')
            continue;
        name.remove_prefix(base.size() + 1);
        if (name.ends_with(".gz")) name.remove_suffix(3);
        uint64_t n = 0;
        // The whole remainder must be a number: with base "a.log", "a.log.12.gz" counts as 12,
        // while "a.log.3.tmp" and a number too large for 64 bits are passed over.
        auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), n);
        if (ec == std::errc() && p == name.data() + name.size() && n > best) best = n;
    }
    ::closedir(d);
    return best;
}

}  // namespace

base::Result<std::unique_ptr<logRotator>> logRotator::New(const std::string& path,
                                                          uint64_t thresholdBytes, int maxRolls) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return base::Fail(sysError("open", path, errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int e = errno;
        ::close(fd);
        return base::Fail(sysError("stat", path, e));
    }
    // The constructor is private, out of reach of std::make_unique. Starting from the size on disk
    // lets a file that is already full roll at the first line end.
    return std::unique_ptr<logRotator>(
        new logRotator(path, fd, static_cast<uint64_t>(st.st_size), thresholdBytes, maxRolls));
}

logRotator::logRotator(std::string path, int fd, uint64_t size, uint64_t threshold, int maxRolls)
    : path_(std::move(path)), fd_(fd), size_(size), threshold_(threshold), maxRolls_(maxRolls) {}

logRotator::~logRotator() { Close(); }

base::Error logRotator::Write(base::ByteSpan p) {
    if (fd_ < 0) return base::New("write to a closed log file");
    auto err = writeAll(fd_, p);
    size_ += p.size();
    if (err) return err;
    // Rolling only after a line end keeps every line whole in one file.
    if (size_ >= threshold_ && !p.empty() && p.back() == '\n') return rotate();
    return {};
}

base::Error logRotator::rotate() {
    auto [dir, base] = splitPath(path_);
    // The number comes from the directory, so it continues after a restart. Plain and ".gz" names
    // both count, since rename would silently replace an existing roll of the same name.
    const uint64_t old = highestRoll(dir, base);
    const std::string roll = path_ + "." + std::to_string(old + 1);
    // Renaming the open file first leaves the writer usable whatever fails next.
    if (::rename(path_.c_str(), roll.c_str()) != 0) return sysError("rename", path_, errno);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        // The old descriptor follows the file through both renames, so logging continues; size_
        // stays at the threshold, and the next line end tries again.
        int e = errno;
        ::rename(roll.c_str(), path_.c_str());
        return sysError("open", path_, e);
    }
    ::close(fd_);
    fd_ = fd;
    size_ = 0;
    // Each compression first waits for the one before it, so rolls are compressed
    // and pruned in order and never two at once.
    std::lock_guard lk(tasksMu_);
    // Moving last_ into prev leaves it empty before the assignment; assigning to a thread that is
    // still joinable would terminate the process.
    last_ = std::thread([this, roll, n = old + 1, prev = std::move(last_)]() mutable {
        if (prev.joinable()) prev.join();
        compress(roll);
        prune(n);
    });
    return {};
}

void logRotator::prune(uint64_t newest) {
    // Run after the compressions before it, so that the rolls it deletes exist by
    // now however fast the file was filled.
    if (newest <= static_cast<uint64_t>(maxRolls_)) return;
    // With newest 12 and maxRolls_ 10 this deletes 2, then 1. It walks downwards and stops at the
    // first missing file, as earlier prunes have removed those below. The check above keeps the
    // unsigned subtraction from wrapping.
    for (uint64_t n = newest - static_cast<uint64_t>(maxRolls_); n >= 1; n--) {
        const std::string gz = path_ + "." + std::to_string(n) + ".gz";
        if (::unlink(gz.c_str()) != 0) break;
    }
}

void logRotator::compress(std::string from) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return;
    const std::string to = from + ".gz";
    // O_EXCL refuses to overwrite an archive that already exists; the plain roll then stays.
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out < 0) {
        ::close(in);
        return;
    }
    // From here gz owns out, and gzclose closes it.
    gzFile gz = ::gzdopen(out, "wb");
    if (!gz) {
        ::close(out);
        ::close(in);
        return;
    }
    bool ok = true;
    char buf[64 * 1024];
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) break;
        if (::gzwrite(gz, buf, static_cast<unsigned>(n)) != n) {
            ok = false;
            break;
        }
    }
    // gzclose writes out the remaining compressed data, so its result must be known before the
    // plain roll is deleted.
    if (::gzclose(gz) != Z_OK) ok = false;
    ::close(in);
    if (ok) ::unlink(from.c_str());
}

void logRotator::Close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    // Joins outside the lock. A second call, such as the destructor's after an explicit Close,
    // finds no descriptor and no thread.
    std::thread last;
    {
        std::lock_guard lk(tasksMu_);
        last = std::move(last_);
    }
    if (last.joinable()) last.join();
}

}  // namespace vornd::config::internal
