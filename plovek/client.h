// plovek downloads one URL to a file over HTTP(S), optionally through a SOCKS5
// proxy: it names the file from the URL or the server, skips a download whose
// file is already complete, continues a partial file with a byte range where the
// server allows it, copies the body in a task of its own while the caller watches
// the progress, sets the file's time from the server and can verify a checksum.
//
//   auto client = plovek::NewClientWithProxy(std::nullopt);
//   auto req = plovek::NewRequest("/data/snapshot.bin", url);   // or a directory
//   req->Size = expectedSize;
//   auto resp = client.Do(std::move(*req));
//   ... watch resp->Done, resp->Progress() ...
//   if (auto err = resp->Err()) ...
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "plovek/context.h"
#include "plovek/error.h"
#include "plovek/http.h"
#include "plovek/request.h"
#include "plovek/response.h"

namespace plovek {

class Client {
  public:
    // Sends every request. Its time-outs bound a silent server.
    std::shared_ptr<http::Client> HTTPClient;
    // Sent as User-Agent unless the request has one; "" for none.
    std::string UserAgent;
    // Copy buffer for requests that give none; 0 or less means 32,768 bytes.
    int BufferSize = 0;

    // Starts the download. It never fails itself: every failure ends up in the
    // response. The work up to the opened destination file runs on the calling
    // task, the copy in a task of its own; the response's Done is closed when it
    // has ended. The client may be dropped while downloads run.
    std::shared_ptr<Response> Do(Request req) const;
};

// A client whose HTTP proxies come from HTTP_PROXY, HTTPS_PROXY and NO_PROXY (read
// now), and whose every connection goes through the SOCKS5 proxy when one is
// given. User-Agent "plovek".
Client NewClientWithProxy(std::optional<SOCKS5Proxy> proxy);

}  // namespace plovek
