// A download request: where to, from which URL, and how.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "plovek/context.h"
#include "plovek/http.h"

namespace plovek {

class Response;
namespace internal {
struct machine;
}

// Paces a copy: WaitN returns once n more bytes may be read, or fails.
class RateLimiter {
  public:
    virtual ~RateLimiter() = default;
    virtual base::Error WaitN(const Context& ctx, int64_t n) = 0;
};

// A running digest that verifies a finished file.
class Hasher {
  public:
    virtual ~Hasher() = default;
    virtual void Reset() = 0;
    virtual void Write(base::ByteSpan p) = 0;
    virtual base::Bytes Sum() = 0;
};

// SHA-256.
std::shared_ptr<Hasher> NewSHA256();

// Hooks around the copy of the body; a failure ends the download with it.
using Hook = std::function<base::Error(Response&)>;

struct Request {
    std::string Label;  // free for the caller; the client does not read it
    std::any Tag;       // free for the caller; the client does not read it
    http::Request HTTPRequest;
    // A file path, or a directory into which a name taken from the URL or the
    // server's Content-Disposition is placed.
    std::string Filename;
    bool SkipExisting = false;  // fail with ErrFileExists when the file exists
    bool NoResume = false;      // never continue a partial file
    bool NoCreateDirectories = false;
    bool IgnoreBadStatusCodes = false;  // accept any status of the main request
    bool IgnoreRemoteTime = false;      // keep the file's time as the copy left it
    // The expected size in bytes, 0 for none. When given, a response announcing
    // another size, a body growing past it or ending short of it fails with
    // ErrBadLength, and a local file larger than it is refused.
    int64_t Size = 0;
    int BufferSize = 0;  // copy buffer; 0 takes the client's
    std::shared_ptr<plovek::RateLimiter> RateLimiter;
    Hook BeforeCopy;
    Hook AfterCopy;

    // The context the download watches; one never cancelled when none was given.
    plovek::Context Context() const { return ctx; }
    // A copy of the request that watches ctx.
    Request WithContext(plovek::Context c) const;
    // Verify the finished file against sum; on a mismatch the download fails with
    // ErrBadChecksum and, with deleteOnError, the file is removed.
    void SetChecksum(std::shared_ptr<Hasher> h, base::Bytes sum, bool deleteOnError);

  private:
    friend struct internal::machine;
    std::shared_ptr<Hasher> hash;
    base::Bytes checksum;
    bool deleteOnError = false;
    plovek::Context ctx;
};

// A GET request of url into dst (a file or a directory; "" means "."). Fails with
// the URL parser's error.
base::Result<Request> NewRequest(std::string dst, std::string_view url);

}  // namespace plovek
