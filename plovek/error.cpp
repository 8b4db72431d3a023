/*
 * Defines the errors that callers compare against and the status error, whose text comes from the
 * code alone: 404 reads "server returned 404 Not Found" whatever phrase the server sent.
 */
#include "plovek/error.h"

#include "plovek/http.h"

namespace plovek {

const base::Error ErrBadLength = base::New("bad content length");
const base::Error ErrBadChecksum = base::New("checksum mismatch");
const base::Error ErrNoFilename = base::New("no filename could be determined");
const base::Error ErrFileExists = base::New("file exists");

std::string StatusCodeError::Message() const {
    return fmt::format("server returned {} {}", code_, http::StatusText(code_));
}

base::Error NewStatusCodeError(int code) { return base::MakeError<StatusCodeError>(code); }

}  // namespace plovek
