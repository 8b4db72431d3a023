/*
 * Carries a download through two phases of one state machine. The first runs on the caller's
 * thread: it looks at the local file, may ask the server about the resource with a HEAD and look
 * at the file again with that answer, then sends the GET and opens the destination, unless the
 * file is already complete. The second runs on a detached thread that copies the body and verifies
 * the checksum. Both work on one shared Response, whose fields carry the state from step to step.
 * closeResponse is the common end, and closing Done there also stops the rate watcher.
 */
#include "plovek/client.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "base/select.h"
#include "base/timer.h"
#include "plovek/util.h"

namespace plovek {

namespace internal {

// The download's state machine: each step records a failure in err and goes on
// with closeResponse; a step returning no next step ends the phase.
struct machine {
    Client c;

    // Declared ahead because stepFn returns a step and step holds a stepFn; a bare function
    // pointer type cannot name itself as its own result.
    struct step;
    using stepFn = step (machine::*)(Response&) const;
    struct step {
        stepFn fn = nullptr;
        explicit operator bool() const { return fn != nullptr; }
    };

    static std::shared_ptr<Response> start(const Client& c, Request req) {
        // Reads req, so it must come before req is moved into the response.
        auto [ctx, cancel] = WithCancel(req.Context());
        auto r = std::make_shared<Response>();
        r->Request = std::move(req);
        r->Start = std::chrono::system_clock::now();
        r->startMono = base::Clock::now();
        r->Done = base::MakeChan<std::monostate>();
        r->Filename = r->Request.Filename;
        r->ctx = ctx;
        r->cancel = cancel;
        r->bufferSize = r->Request.BufferSize != 0 ? r->Request.BufferSize : c.BufferSize;

        machine m{c};
        m.run(*r, {&machine::statFileInfo});
        // Started even when the first phase has already finished the response; the second run then
        // returns at once. The lambda copies m, and the client with it, and shares ownership of r,
        // so neither can vanish under the detached thread.
        std::thread([m, r] { m.run(*r, {&machine::copyFile}); }).detach();
        return r;
    }

    void run(Response& r, step f) const {
        while (f) {
            // closeResponse cancels this context itself, so a finished response must be left alone
            // here, or the cancellation would overwrite its result. Otherwise a cancelled context
            // replaces whatever step was next.
            if (auto err = r.ctx.Err()) {
                if (r.IsComplete()) return;
                r.err = err;
                f = step{&machine::closeResponse};
            }
            f = (this->*f.fn)(r);
        }
    }

    step fail(Response& r, base::Error err) const {
        r.err = std::move(err);
        return {&machine::closeResponse};
    }

    step statFileInfo(Response& r) const {
        if (r.Filename.empty()) return {&machine::headRequest};
        auto st = statPath(r.Filename);
        if (!st) return fail(r, st.error());
        if (!*st) return {&machine::headRequest};
        if ((*st)->dir) {
            // With the name cleared, readResponse takes one from the response and joins it to
            // Request.Filename, which still holds the directory.
            r.Filename.clear();
            return {&machine::headRequest};
        }
        r.fi = **st;
        return {&machine::validateLocal};
    }

    // Weighs the file on disk against the expected length. With 1000 bytes expected, 1000 on disk
    // go straight to the checksum without a GET, 300 can be continued, and 1200 end in
    // ErrBadLength.
    step validateLocal(Response& r) const {
        if (r.Request.SkipExisting) return fail(r, ErrFileExists);
        int64_t expected = r.Request.Size;
        if (expected == 0 && r.HTTPResponse) expected = r.HTTPResponse->ContentLength;
        // A server that gives no length (-1) tells nothing about the local file.
        if (expected <= 0) return {&machine::headRequest};
        int64_t have = r.fi->size;
        if (have == expected) {
            r.DidResume = true;
            r.bytesResumed = have;
            if (r.Size == 0) r.Size = expected;
            return {&machine::checksumFile};
        }
        // Stands after the equal case and before the overlong one: under NoResume a complete file
        // is still kept, while a shorter or longer one is fetched whole and truncated in
        // openWriter.
        if (r.Request.NoResume) return {&machine::getRequest};
        if (expected < have) return fail(r, ErrBadLength);
        if (r.CanResume) {
            r.Request.HTTPRequest.Header.Set("Range", fmt::format("bytes={}-", have));
            r.DidResume = true;
            r.bytesResumed = have;
            return {&machine::getRequest};
        }
        // Range support is not established, so ask the server. If the HEAD has already been used,
        // headRequest goes on to a full GET.
        return {&machine::headRequest};
    }

    step headRequest(Response& r) const {
        // Lets one HEAD through per download. Without the flag, a missing file or an unknown
        // length would send the steps round from here to statFileInfo and back without end.
        if (r.optionsKnown) return {&machine::getRequest};
        r.optionsKnown = true;
        if (r.Request.NoResume || (!r.Filename.empty() && !r.fi)) return {&machine::getRequest};
        // A copy, so that the later GET keeps its own method.
        http::Request hreq = r.Request.HTTPRequest;
        hreq.Method = "HEAD";
        auto resp = doHTTPRequest(r, hreq);
        if (!resp) return fail(r, resp.error());
        r.HTTPResponse = std::move(*resp);
        r.HTTPResponse->Body->Close();
        if (r.HTTPResponse->StatusCode != 200) return {&machine::getRequest};
        return {&machine::readResponse};
    }

    step getRequest(Response& r) const {
        auto resp = doHTTPRequest(r, r.Request.HTTPRequest);
        if (!resp) return fail(r, resp.error());
        r.HTTPResponse = std::move(*resp);
        int code = r.HTTPResponse->StatusCode;
        if (!r.Request.IgnoreBadStatusCodes && (code < 200 || code > 299)) {
            return fail(r, NewStatusCodeError(code));
        }
        // A server that ignores the range sends the whole file: write it anew
        // rather than append it to the part on disk.
        if (r.bytesResumed > 0 && code != 206 && r.Request.HTTPRequest.Header.Has("Range")) {
            r.DidResume = false;
            r.bytesResumed = 0;
        }
        return {&machine::readResponse};
    }

    step readResponse(Response& r) const {
        int64_t cl = r.HTTPResponse->ContentLength;
        // A resumed response gives the length of the remaining part: 300 bytes on disk plus 700 to
        // come make 1000. Without a length (-1) the requested size is used, or 0 when that is
        // unknown too.
        r.Size = cl >= 0 ? r.bytesResumed + cl : (r.Request.Size > 0 ? r.Request.Size : 0);
        if (cl > 0 && r.Request.Size > 0 && r.Size != r.Request.Size) return fail(r, ErrBadLength);
        if (r.Filename.empty()) {
            auto name = guessFilename(*r.HTTPResponse);
            if (!name) return fail(r, name.error());
            r.Filename = joinPath(r.Request.Filename, *name);
        }
        // After a HEAD the local file is examined again, now with a name and perhaps a length to
        // compare.
        if (r.HTTPResponse->RequestMethod == "HEAD") {
            if (r.HTTPResponse->Header.Get("Accept-Ranges") == "bytes") r.CanResume = true;
            return {&machine::statFileInfo};
        }
        return {&machine::openWriter};
    }

    step openWriter(Response& r) const {
        if (!r.Request.NoCreateDirectories) {
            if (auto err = mkdirp(r.Filename)) return fail(r, err);
        }
        // DidResume decides whether the bytes on disk survive. getRequest clears it when the whole
        // file is coming, and the old part is then truncated.
        int flags = O_WRONLY | O_CREAT | (r.DidResume ? O_APPEND : O_TRUNC);
        auto f = file::Open(r.Filename, flags, 0644);
        if (!f) return fail(r, f.error());
        r.writer = std::move(*f);
        if (auto err = r.writer->Seek(0, r.bytesResumed > 0 ? SEEK_END : SEEK_SET))
            return fail(r, err);
        if (r.bufferSize <= 0) r.bufferSize = 32 * 1024;
        r.transfer = std::make_unique<transfer>(r.Request.Context(), r.Request.RateLimiter,
                                                r.writer.get(), r.HTTPResponse->Body.get(),
                                                base::Bytes(static_cast<size_t>(r.bufferSize)));
        // What is still to come: 1000 requested with 300 on disk leaves 700.
        if (r.Request.Size > 0) r.transfer->limit = r.Request.Size - r.bytesResumed;
        return {};
    }

    step copyFile(Response& r) const {
        if (r.IsComplete()) return {};
        if (r.Request.BeforeCopy) {
            if (auto err = r.Request.BeforeCopy(r)) return fail(r, err);
        }
        startWatchBps(r);
        auto res = r.transfer->copy();
        if (res.err) return fail(r, res.err);
        // Catches a wrong total that readResponse could not see because the server gave no length.
        if (r.Request.Size > 0 && r.bytesResumed + res.n != r.Request.Size)
            return fail(r, ErrBadLength);
        // Closed before the time is set, since a later write would change the modification time
        // again, and before AfterCopy, so the hook finds a closed file.
        closeWriter(r);
        if (!r.Request.IgnoreRemoteTime) {
            if (auto err = setLastModified(*r.HTTPResponse, r.Filename)) return fail(r, err);
        }
        if (r.Request.AfterCopy) {
            if (auto err = r.Request.AfterCopy(r)) return fail(r, err);
        }
        return {&machine::checksumFile};
    }

    // Also reached straight from validateLocal, so a file that was already complete is verified
    // too, and with deleteOnError removed on a mismatch. If the removal fails, that error replaces
    // ErrBadChecksum.
    step checksumFile(Response& r) const {
        if (!r.Request.hash) return {&machine::closeResponse};
        auto sum = checksum(r.ctx, r.Filename, *r.Request.hash);
        if (!sum) {
            r.err = sum.error();
        } else if (*sum != r.Request.checksum) {
            r.err = ErrBadChecksum;
            if (r.Request.deleteOnError && std::remove(r.Filename.c_str()) != 0) {
                r.err = base::Errorf("cannot remove downloaded file with checksum mismatch: {}",
                                     base::Errorf("remove {}: {}", r.Filename, errnoText(errno)));
            }
        }
        return {&machine::closeResponse};
    }

    // err and End are set before Done closes, so whoever waits for Done finds their final values.
    step closeResponse(Response& r) const {
        if (r.IsComplete()) return {};
        r.fi.reset();
        closeWriter(r);
        if (r.HTTPResponse && r.HTTPResponse->Body) r.HTTPResponse->Body->Close();
        r.End = std::chrono::system_clock::now();
        // Cancel before announcing the end: once Done closes the caller may return
        // and the process exit, and this task must touch nothing shared after that.
        r.cancel();
        r.Done->Close();
        return {};
    }

    static void closeWriter(Response& r) {
        if (r.writer) {
            (void)r.writer->Close();
            r.writer.reset();
        }
    }

    base::Result<std::shared_ptr<http::Response>> doHTTPRequest(Response& r,
                                                                http::Request& hreq) const {
        if (!c.UserAgent.empty() && !hreq.Header.Has("User-Agent"))
            hreq.Header.Set("User-Agent", c.UserAgent);
        // The copy sent carries the response's context, while the stored request keeps the
        // caller's.
        http::Request sent = hreq;
        sent.Ctx = r.ctx;
        auto resp = c.HTTPClient->Do(sent);
        if (!resp) return base::Fail(resp.error());
        return std::shared_ptr<http::Response>(std::move(*resp));
    }

    // Once a second until the download ends, the rate of the last interval.
    static void startWatchBps(Response& r) {
        std::thread([self = r.shared_from_this()] {
            Response& r = *self;
            base::Ticker tick(std::chrono::seconds(1));
            // The first interval counts from the start of the download, requests included:
            // 8,000,000 bytes seen at a first tick 4 seconds after the start give 2,000,000 per
            // second.
            auto last = r.startMono;
            int64_t prev = 0;
            for (;;) {
                bool ended = false;
                base::Select().Recv(r.Done, [&] { ended = true; }).Recv(tick).Wait();
                if (ended) return;
                auto now = base::Clock::now();
                int64_t n = r.transfer->N();
                double secs = std::chrono::duration<double>(now - last).count();
                {
                    std::lock_guard lk(r.bytesPerSecondMu);
                    r.bytesPerSecond = secs > 0 ? static_cast<double>(n - prev) / secs : 0;
                }
                prev = n;
                last = now;
            }
        }).detach();
    }
};

}  // namespace internal

std::shared_ptr<Response> Client::Do(Request req) const {
    return internal::machine::start(*this, std::move(req));
}

Client NewClientWithProxy(std::optional<SOCKS5Proxy> proxy) {
    auto hc = std::make_shared<http::Client>();
    hc->Proxy = http::ProxyConfig::FromEnvironment();
    hc->SOCKS5 = std::move(proxy);
    return Client{std::move(hc), "plovek", 0};
}

}  // namespace plovek
