// A download in progress or finished, shared by the caller and the download's
// own tasks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "base/chan.h"
#include "base/error.h"
#include "base/timer.h"
#include "plovek/context.h"
#include "plovek/http.h"
#include "plovek/request.h"
#include "plovek/transfer.h"
#include "plovek/util.h"

namespace plovek {

// The caller may read Done, IsComplete, Err, BytesComplete, Progress and
// BytesPerSecond at any time; every other field is final once Done is closed.
class Response : public std::enable_shared_from_this<Response> {
  public:
    plovek::Request Request;
    // The last response received: of the HEAD or of the main request. Its body is
    // closed once the download has ended.
    std::shared_ptr<http::Response> HTTPResponse;
    std::string Filename;  // the file written, once known
    // The expected total size: bytes found on disk when resuming plus the
    // response's content length; the request's Size when the server gives no
    // length; 0 when unknown.
    int64_t Size = 0;
    std::chrono::system_clock::time_point Start, End;
    bool CanResume = false;  // the server accepts byte ranges
    bool DidResume = false;  // a file already on disk was continued, or found complete
    // Closed once, when the download has ended, successfully or not.
    base::ChanPtr<std::monostate> Done;

    Response() = default;
    Response(const Response&) = delete;
    Response& operator=(const Response&) = delete;

    // Whether Done is closed; does not wait.
    bool IsComplete() const { return Done->Closed(); }
    // Waits for the end of the download and returns its outcome.
    base::Error Err() const;
    // Bytes on disk so far, those resumed included.
    int64_t BytesComplete() const;
    // BytesComplete / Size; 0 while Size is 0.
    double Progress() const;
    // The copy rate over the last second.
    double BytesPerSecond() const;

  private:
    friend struct internal::machine;
    plovek::Context ctx;
    std::function<void()> cancel;
    std::optional<internal::fileInfo> fi;
    bool optionsKnown = false;
    std::unique_ptr<internal::file> writer;
    int64_t bytesResumed = 0;
    std::unique_ptr<plovek::transfer> transfer;
    base::TimePoint startMono;
    double bytesPerSecond = 0;
    mutable std::mutex bytesPerSecondMu;
    int bufferSize = 0;
    base::Error err;
};

}  // namespace plovek
