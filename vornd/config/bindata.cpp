/*
 * Expands gzip data held in memory and writes a first configuration file from the sample found
 * there. Asset looks a name up in a table of loader functions, and the loader runs bindataRead,
 * which bounds the expanded size. createDefaultConfigFile gets its text through Asset, swaps in
 * random credentials and builds the file under a temporary name in the target directory. Failures
 * come back as error values, and the first one ends the work.
 */
#include "vornd/config/bindata.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>

#include "vornd/config/config.h"

namespace vornd::config {

namespace {

using assetFunc = std::function<base::Result<asset>()>;

const std::map<std::string, assetFunc, std::less<>>& assetTable() {
    static const std::map<std::string, assetFunc, std::less<>> table = {
        {"sample-vornd.conf", sampleVorndConf},
    };
    return table;
}

base::Result<std::string> randomBase64(size_t n) {
    std::vector<unsigned char> raw(n);
    if (RAND_bytes(raw.data(), static_cast<int>(n)) != 1)
        return base::Fail(base::New("crypto/rand: failed to read random bytes"));
    // Base64 turns every started group of three bytes into four characters, and EVP_EncodeBlock
    // adds a terminating zero. For 20 bytes that is 28 characters plus one; the resize below drops
    // the zero.
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), raw.data(),
                              static_cast<int>(n));
    out.resize(static_cast<size_t>(len));
    return out;
}

// A write may accept just part of the text, so the loop goes on with the rest. An interrupted call
// is repeated and not treated as a failure.
base::Error writeAll(int fd, std::string_view s) {
    while (!s.empty()) {
        ssize_t n = ::write(fd, s.data(), s.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return base::Errorf("write: {}", std::strerror(errno));
        }
        s.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

}  // namespace

base::Result<base::Bytes> bindataRead(base::ByteSpan data, std::string_view name, size_t maxBytes) {
    auto fail = [&](std::string_view why) {
        return base::Fail(base::Errorf("Read {:?}: {}", std::string(name), why));
    };
    z_stream zs{};
    // 15 is the largest window size and adding 16 makes zlib expect a gzip header and trailer, so
    // a bare zlib stream is refused.
    if (inflateInit2(&zs, 15 + 16) != Z_OK) return fail("gzip: cannot start expansion");
    zs.next_in = const_cast<Bytef*>(data.data());
    zs.avail_in = static_cast<uInt>(data.size());
    base::Bytes out;
    uint8_t buf[16 * 1024];
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        zs.next_out = buf;
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
            inflateEnd(&zs);
            // When the input ends early, inflate can make no progress and returns Z_BUF_ERROR.
            // Treating that as an error also ends the loop for truncated data.
            return fail(rc == Z_BUF_ERROR ? "unexpected EOF" : "gzip: invalid data");
        }
        size_t got = sizeof buf - zs.avail_out;
        // Checked before appending, so the result does not grow past the limit; exactly maxBytes
        // is still accepted.
        if (out.size() + got > maxBytes) {
            inflateEnd(&zs);
            return fail("gzip: expanded data too large");
        }
        out.insert(out.end(), buf, buf + got);
    }
    inflateEnd(&zs);
    return out;
}

base::Result<asset> sampleVorndConf() {
    auto bytes = bindataRead(internal::sampleConfGz(), "sample-vornd.conf");
    if (!bytes) return base::Fail(bytes.error());
    asset a;
    // The size has to be read before the bytes are moved out on the next line.
    a.info = {"sample-vornd.conf", static_cast<int64_t>(bytes->size()), 0664, 1577836800};
    a.bytes = std::move(*bytes);
    return a;
}

base::Result<base::Bytes> Asset(std::string_view name) {
    std::string canonical(name);
    // Only the lookup uses the changed name; the error messages show the name as it was given.
    std::replace(canonical.begin(), canonical.end(), '\\', '/');
    const auto& table = assetTable();
    auto it = table.find(canonical);
    if (it == table.end()) return base::Fail(base::Errorf("Asset {} not found", name));
    auto a = it->second();
    if (!a) return base::Fail(base::Errorf("Asset {} can't read by error: {}", name, a.error()));
    return std::move(a->bytes);
}

base::Error createDefaultConfigFile(const std::string& destinationPath) {
    auto slash = destinationPath.rfind('/');
    // "a/b.conf" gives "a" and a bare "b.conf" gives ".". For "/b.conf" the result is empty, which
    // the uses below turn into "/".
    const std::string dir = slash == std::string::npos ? "." : destinationPath.substr(0, slash);
    if (slash != std::string::npos) {
        if (auto err = internal::mkdirAll(dir.empty() ? "/" : dir, 0700)) return err;
    }
    // The credentials and the sample are obtained before the temporary file exists, so a failure
    // here leaves no file to remove.
    auto user = randomBase64(20);
    if (!user) return user.error();
    auto pass = randomBase64(20);
    if (!pass) return pass.error();
    auto sample = Asset("sample-vornd.conf");
    if (!sample) return sample.error();

    // Whole or not at all: the file appears under its name only once it is
    // written and synced, so a failure never leaves a half file for the next start.
    std::string tmp = destinationPath + ".tmp-XXXXXX";
    // mkstemp replaces the X characters in tmp with a unique ending and creates that file. It lies
    // beside the destination, so the later rename stays within one directory.
    int fd = ::mkstemp(tmp.data());
    if (fd < 0) return base::Errorf("open {}: {}", destinationPath, std::strerror(errno));
    // Closes and removes the temporary file. The caller's message is built before this runs, so
    // these calls cannot disturb the errno it reports.
    auto fail = [&](base::Error err) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return err;
    };
    if (::fchmod(fd, 0600) != 0)
        return fail(base::Errorf("chmod {}: {}", tmp, std::strerror(errno)));

    std::string_view text(reinterpret_cast<const char*>(sample->data()), sample->size());
    std::string out;
    out.reserve(text.size() + 64);
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = nl == std::string_view::npos ? text : text.substr(0, nl + 1);
        text.remove_prefix(line.size());
        // Matches anywhere in the line, so a commented ";rpcuser=" line is replaced as a whole by
        // an active setting.
        if (line.find("rpcuser=") != std::string_view::npos) {
            out += "rpcuser=" + *user + "\n";
        } else if (line.find("rpcpass=") != std::string_view::npos) {
            out += "rpcpass=" + *pass + "\n";
        } else {
            out += line;
        }
    }
    if (auto err = writeAll(fd, out)) return fail(err);
    if (::fsync(fd) != 0) return fail(base::Errorf("sync {}: {}", tmp, std::strerror(errno)));
    if (::close(fd) != 0) {
        ::unlink(tmp.c_str());
        return base::Errorf("close {}: {}", tmp, std::strerror(errno));
    }
    if (::rename(tmp.c_str(), destinationPath.c_str()) != 0) {
        // Saved first because unlink may overwrite errno.
        int e = errno;
        ::unlink(tmp.c_str());
        return base::Errorf("rename {} {}: {}", tmp, destinationPath, std::strerror(e));
    }
    // Syncing the directory makes the new name itself durable. This is a best effort: the file is
    // already in place, so a failure here is not reported.
    if (int dfd = ::open(dir.empty() ? "/" : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

}  // namespace vornd::config
