// Header values from a server: media types with parameters, HTTP dates, and the
// file name taken from a Content-Disposition header.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "plovek/header.h"
#include "plovek/http.h"
#include "plovek/util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string in(reinterpret_cast<const char*>(data), size);

    if (auto mt = plovek::ParseMediaType(in)) {
        if (mt->Type.empty()) std::abort();
        for (char c : mt->Type) {
            if (c >= 'A' && c <= 'Z') std::abort();
        }
    }

    if (auto t = plovek::ParseHTTPTime(in)) {
        if (in.size() != 29) std::abort();
    }

    plovek::http::Response r;
    r.URL = "http://gw.example/ipfs/x";
    r.Header.Add("Content-Disposition", in);
    if (auto name = plovek::internal::guessFilename(r)) {
        // Always one plain element of a directory, never a path.
        if (name->empty() || *name == "." || *name == ".." ||
            name->find('/') != std::string::npos || name->find('\0') != std::string::npos) {
            std::abort();
        }
    }
    return 0;
}
