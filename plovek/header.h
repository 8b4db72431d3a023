// Parsers for two kinds of HTTP header value: media types with parameters (as in
// Content-Type and Content-Disposition) and HTTP dates (as in Last-Modified).
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace plovek {

struct MediaType {
    // Lower case: "text/html", "attachment".
    std::string Type;
    // Keyed by lower-case name. Extended values ("name*=utf-8''%e2%82%ac") and
    // continuations ("name*0", "name*1") are decoded and joined under the plain
    // name, and take precedence over a plain value of that name.
    std::map<std::string, std::string> Params;
};

// Parses `type[/subtype] *(; name=value)`, values a token or a quoted string. A
// trailing semicolon is allowed; a repeated parameter name fails.
base::Result<MediaType> ParseMediaType(std::string_view v);

// Parses the fixed date form "Sun, 06 Nov 1994 08:49:37 GMT", with every field
// range-checked (the day within its month). The day name must be one of the seven
// but is not checked against the date. Seconds, so that any four-digit year fits.
base::Result<std::chrono::sys_seconds> ParseHTTPTime(std::string_view v);

}  // namespace plovek
