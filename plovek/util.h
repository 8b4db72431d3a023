// The file operations and helpers a download uses: the destination file, its
// directory, its name guessed from the response, its time and its digest.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/io.h"
#include "plovek/context.h"
#include "plovek/http.h"
#include "plovek/request.h"
#include "plovek/transfer.h"

namespace plovek::internal {

// An open file descriptor, closed when dropped. Error texts name the operation
// and the path: "open /x: permission denied".
class file final : public writer, public base::Reader {
  public:
    static base::Result<std::unique_ptr<file>> Open(const std::string& path, int flags,
                                                    mode_t mode = 0);
    ~file() override;

    // Writes all of p, or fails.
    base::Result<size_t> Write(base::ByteSpan p) override;
    // ErrEOF at the end.
    base::Result<size_t> Read(std::span<uint8_t> p) override;
    base::Error Seek(int64_t off, int whence);
    base::Error Close();

  private:
    file(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    int fd_;
    std::string path_;
};

struct fileInfo {
    int64_t size = 0;
    bool dir = false;
};

// The path's information; empty when nothing is there; a failure otherwise.
base::Result<std::optional<fileInfo>> statPath(const std::string& path);

// The system's text of an errno with a lower-case first letter.
std::string errnoText(int e);

// dir joined with name, cleaned lexically ("./x" is "x").
std::string joinPath(const std::string& dir, const std::string& name);

// The cleaned form of a slash-separated path: no empty, "." or ".." elements
// where they can be resolved, and no trailing slash.
std::string cleanSlashPath(const std::string& p);

// A file name for the response's body, from the path of the URL that produced it
// or from its Content-Disposition header; never a path.
base::Result<std::string> guessFilename(const http::Response& resp);

// Makes the parent directory of path, with its parents (mode 0755).
base::Error mkdirp(const std::string& path);

// Sets the file's access and modification times from the response's
// Last-Modified header; an absent or unparsable header is no failure.
base::Error setLastModified(const http::Response& resp, const std::string& path);

// The digest of the file's contents.
base::Result<base::Bytes> checksum(const Context& ctx, const std::string& path, Hasher& h);

}  // namespace plovek::internal
