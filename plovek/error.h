// The download errors callers tell apart.
#pragma once

#include <string>

#include "base/error.h"

namespace plovek {

extern const base::Error ErrBadLength;    // "bad content length"
extern const base::Error ErrBadChecksum;  // "checksum mismatch"
extern const base::Error ErrNoFilename;   // "no filename could be determined"
extern const base::Error ErrFileExists;   // "file exists"

// An HTTP status the download does not accept: "server returned 404 Not Found",
// with the standard reason phrase of the code.
class StatusCodeError final : public base::ErrorObject {
  public:
    explicit StatusCodeError(int code) : code_(code) {}
    int Code() const { return code_; }
    std::string Message() const override;

  private:
    int code_;
};

base::Error NewStatusCodeError(int code);

}  // namespace plovek
