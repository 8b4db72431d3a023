/*
 * Wraps POSIX file calls so that a failure comes back as an error naming the operation and the
 * path, and builds on them the steps around a download. Text from a response becomes a bare file
 * name by unescaping it, rooting and cleaning it as a path and keeping the last element. Reading
 * and writing go through an owned descriptor, where -1 means closed; the other helpers work on
 * paths. The digest sends an opened file through the transfer code into a writer that feeds the
 * hasher.
 */
#include "plovek/util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <vector>

#include "plovek/error.h"
#include "plovek/header.h"

namespace plovek::internal {

std::string errnoText(int e) {
    std::string s = std::system_category().message(e);
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
    return s;
}

namespace {
// The errno value is a parameter, so a caller that makes another system call first can save it, as
// mkdirAll does.
base::Error pathError(std::string_view op, const std::string& path, int e) {
    return base::Errorf("{} {}: {}", op, path, errnoText(e));
}
}  // namespace

base::Result<std::unique_ptr<file>> file::Open(const std::string& path, int flags, mode_t mode) {
    int fd;
    do {
        // O_CLOEXEC keeps the descriptor from leaking into programs started by exec.
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return base::Fail(pathError("open", path, errno));
    // The constructor is private, so make_unique could not reach it.
    return std::unique_ptr<file>(new file(fd, path));
}

file::~file() {
    // An error from this close is lost; a caller that needs it calls Close first, which leaves -1
    // here and so prevents a second close.
    if (fd_ >= 0) ::close(fd_);
}

base::Result<size_t> file::Write(base::ByteSpan p) {
    if (fd_ < 0) return base::Fail(base::Errorf("write {}: file already closed", path_));
    size_t done = 0;
    // write may take only part of the buffer, so the loop goes on from the first unwritten byte.
    // On failure, earlier bytes may already be in the file, and their count is not reported.
    while (done < p.size()) {
        ssize_t n = ::write(fd_, p.data() + done, p.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return base::Fail(pathError("write", path_, errno));
        }
        done += static_cast<size_t>(n);
    }
    return done;
}

base::Result<size_t> file::Read(std::span<uint8_t> p) {
    if (fd_ < 0) return base::Fail(base::Errorf("read {}: file already closed", path_));
    // Must come before the read: a read into an empty buffer returns 0, which would be taken for
    // the end of the file.
    if (p.empty()) return 0;
    for (;;) {
        ssize_t n = ::read(fd_, p.data(), p.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return base::Fail(pathError("read", path_, errno));
        }
        if (n == 0) return base::Fail(base::ErrEOF);
        return static_cast<size_t>(n);
    }
}

base::Error file::Seek(int64_t off, int whence) {
    if (::lseek(fd_, off, whence) < 0) return pathError("seek", path_, errno);
    return {};
}

base::Error file::Close() {
    if (fd_ < 0) return base::Errorf("close {}: file already closed", path_);
    int fd = fd_;
    // Cleared before the close, so that the destructor never closes the number again after a
    // failure, when it may already belong to another file.
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return pathError("close", path_, errno);
    return {};
}

base::Result<std::optional<fileInfo>> statPath(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        // stat follows symbolic links, so a link whose target is missing also counts as nothing
        // there.
        if (errno == ENOENT) return std::optional<fileInfo>();
        return base::Fail(pathError("stat", path, errno));
    }
    return std::optional<fileInfo>(fileInfo{static_cast<int64_t>(st.st_size), S_ISDIR(st.st_mode)});
}

std::string joinPath(const std::string& dir, const std::string& name) {
    // Purely textual, so symbolic links are not resolved. An absolute name replaces dir, as the
    // path operator defines.
    auto p = (std::filesystem::path(dir) / name).lexically_normal().string();
    return p.empty() ? "." : p;
}

std::string cleanSlashPath(const std::string& p) {
    bool rooted = !p.empty() && p[0] == '/';
    std::vector<std::string> parts;
    size_t i = 0;
    // With <= the element after the last slash is handled too; i then becomes size + 1 and the
    // loop ends.
    while (i <= p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string::npos) j = p.size();
        std::string el = p.substr(i, j - i);
        if (el.empty() || el == ".") {
        } else if (el == "..") {
            // A ".." removes the element before it unless that is itself a kept "..". For
            // "a/../../b", the first ".." removes "a", the second is kept because the path is
            // relative, and the result is "../b". In a rooted path it is dropped.
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back(el);
            }
        } else {
            parts.push_back(el);
        }
        i = j + 1;
    }
    std::string out = rooted ? "/" : "";
    for (size_t k = 0; k < parts.size(); k++) {
        if (k) out += '/';
        out += parts[k];
    }
    return out.empty() ? "." : out;
}

namespace {

int hexVal(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> unescapePath(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] != '%') {
            out.push_back(s[i]);
            continue;
        }
        // Both digits must be present: "%41" gives 4 * 16 + 1 = 65, the letter A, while "%4"
        // fails.
        if (i + 2 >= s.size()) return std::nullopt;
        int hi = hexVal(s[i + 1]), lo = hexVal(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

}  // namespace

base::Result<std::string> guessFilename(const http::Response& resp) {
    std::string name;
    if (auto u = http::ParseURL(resp.URL)) {
        auto p = unescapePath(u->Path);
        if (!p) return base::Fail(ErrNoFilename);
        name = std::move(*p);
    }
    if (std::string cd = resp.Header.Get("Content-Disposition"); !cd.empty()) {
        // A header that parses replaces the URL's name even when it has no filename, which leads
        // to ErrNoFilename. One that does not parse leaves the URL's name in place.
        if (auto mt = ParseMediaType(cd)) {
            auto it = mt->Params.find("filename");
            name = it == mt->Params.end() ? std::string() : it->second;
        }
    }
    // The trailing slash has to be tested before cleaning, which would turn "dir/" into "dir". A
    // NUL byte would cut the name short in system calls.
    if (name.empty() || name.back() == '/' || name.find('\0') != std::string::npos) {
        return base::Fail(ErrNoFilename);
    }
    // The leading slash roots the name, so ".." cannot climb: "../../peers.json" cleans to
    // "/peers.json" and yields "peers.json".
    std::string clean = cleanSlashPath("/" + name);
    auto slash = clean.rfind('/');
    std::string last = slash == std::string::npos ? clean : clean.substr(slash + 1);
    if (last.empty() || last == "." || last == "/") return base::Fail(ErrNoFilename);
    return last;
}

namespace {

base::Error mkdirAll(const std::string& dir) {
    auto parent = std::filesystem::path(dir).parent_path().string();
    // Recursion climbs until a parent exists, is empty (a single relative name) or equals dir (the
    // root).
    if (!parent.empty() && parent != dir) {
        struct stat st;
        if (::stat(parent.c_str(), &st) != 0) {
            if (errno != ENOENT) return pathError("stat", parent, errno);
            if (auto err = mkdirAll(parent)) return err;
        }
    }
    if (::mkdir(dir.c_str(), 0755) != 0) {
        int e = errno;
        struct stat st;
        // A directory that appeared in the meantime, perhaps made by another process, counts as
        // success. The stat may overwrite errno, hence the saved copy.
        if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return pathError("mkdir", dir, e);
    }
    return {};
}

}  // namespace

base::Error mkdirp(const std::string& path) {
    const std::string parent = std::filesystem::path(path).parent_path().string();
    // A bare file name has no parent part and belongs to the current directory.
    const std::string dir = parent.empty() ? std::string(".") : parent;
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) {
        int e = errno;
        if (e != ENOENT)
            return base::Errorf("error checking destination directory: {}",
                                pathError("stat", dir, e));
        if (auto err = mkdirAll(dir))
            return base::Errorf("error creating destination directory: {}", err);
        return {};
    }
    if (!S_ISDIR(st.st_mode)) return base::New("destination path is not directory");
    return {};
}

base::Error setLastModified(const http::Response& resp, const std::string& path) {
    std::string lm = resp.Header.Get("Last-Modified");
    if (lm.empty()) return {};
    auto t = ParseHTTPTime(lm);
    if (!t) return {};
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count();
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(secs);
    // The time is cut to whole seconds, and both entries, access and modification, get the same
    // value.
    ts[0].tv_nsec = ts[1].tv_nsec = 0;
    if (::utimensat(AT_FDCWD, path.c_str(), ts, 0) != 0) return pathError("chtimes", path, errno);
    return {};
}

namespace {
// Keeps only a reference, so the hasher must outlive this writer.
class hashWriter final : public writer {
  public:
    explicit hashWriter(Hasher& h) : h_(h) {}
    base::Result<size_t> Write(base::ByteSpan p) override {
        h_.Write(p);
        return p.size();
    }

  private:
    Hasher& h_;
};
}  // namespace

base::Result<base::Bytes> checksum(const Context& ctx, const std::string& path, Hasher& h) {
    auto f = file::Open(path, O_RDONLY);
    if (!f) return base::Fail(f.error());
    h.Reset();
    hashWriter w(h);
    transfer t(ctx, nullptr, &w, f->get(), {});
    auto res = t.copy();
    // Closed before either error is looked at; a copy error takes precedence over a close error.
    auto closeErr = (*f)->Close();
    if (res.err) return base::Fail(res.err);
    if (closeErr) return base::Fail(closeErr);
    return h.Sum();
}

}  // namespace plovek::internal
