/*
 * Table-driven tests that feed literal header values to the two parsers and compare results or
 * failures. Each test walks its cases in order and names the input through SCOPED_TRACE, so a
 * failing case can be found from the output. Media type failures are compared by exact message, so
 * rewording an error breaks these tests, while date failures just have to fail.
 */
#include "plovek/header.h"

#include <gtest/gtest.h>

namespace plovek {
namespace {

// Parameters are compared as a whole map, so an extra entry fails a case as surely as a missing
// one. The ISO-8859-1 case expects success with no parameters: an extended value in that charset
// is dropped, not reported as an error.
TEST(Header, ParseMediaType) {
    using P = std::map<std::string, std::string>;
    struct {
        const char* in;
        std::string wantErr;  // "" for success
        std::string type;
        P params;
    } cases[] = {
        {"text/html", "", "text/html", {}},
        {" Text/HTML ; Charset=UTF-8", "", "text/html", {{"charset", "UTF-8"}}},
        {"attachment; filename=snap.bin", "", "attachment", {{"filename", "snap.bin"}}},
        {"attachment; filename=\"a b;c.bin\"", "", "attachment", {{"filename", "a b;c.bin"}}},
        {R"(attachment; filename="a\"q\\b")", "", "attachment", {{"filename", "a\"q\\b"}}},
        {R"(attachment; filename="C:\dir\f.txt")",
         "",
         "attachment",
         {{"filename", "C:\\dir\\f.txt"}}},
        {"attachment; filename=x;", "", "attachment", {{"filename", "x"}}},
        {"attachment; filename=\"\"", "", "attachment", {{"filename", ""}}},
        {"attachment", "", "attachment", {}},
        {"attachment; filename*=UTF-8''%e2%82%ac%20rates.txt",
         "",
         "attachment",
         {{"filename", "\xe2\x82\xac rates.txt"}}},
        {"attachment; filename=plain; filename*=utf-8''better",
         "",
         "attachment",
         {{"filename", "better"}}},
        {"attachment; filename*=ISO-8859-1''x", "", "attachment", {}},
        {"attachment; filename*0=\"snap\"; filename*1=\"shot.\"; filename*2*=%62in",
         "",
         "attachment",
         {{"filename", "snapshot.bin"}}},
        {"", "mime: no media type", "", {}},
        {"; filename=x", "mime: no media type", "", {}},
        {"text/", "mime: expected token after slash", "", {}},
        {"text/html/x", "mime: unexpected content after media subtype", "", {}},
        {"te xt", "mime: expected slash after first token", "", {}},
        {"attachment; filename", "mime: invalid media parameter", "", {}},
        {"attachment; filename=\"open", "mime: invalid media parameter", "", {}},
        {"attachment; filename=\"a\nb\"", "mime: invalid media parameter", "", {}},
        {"attachment; =x", "mime: invalid media parameter", "", {}},
        {"attachment; a=1 b=2", "mime: invalid media parameter", "", {}},
        {"attachment; Filename=a; filename=b", "mime: duplicate parameter name", "", {}},
    };
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.in);
        auto mt = ParseMediaType(tc.in);
        if (!tc.wantErr.empty()) {
            // The ASSERT macros return from the test function at once, so one wrong outcome here
            // also skips the remaining cases. The guard is needed because error() is read next.
            ASSERT_FALSE(mt);
            EXPECT_EQ(mt.error().Message(), tc.wantErr);
            continue;
        }
        ASSERT_TRUE(mt) << mt.error().Message();
        EXPECT_EQ(mt->Type, tc.type);
        EXPECT_EQ(mt->Params, tc.params);
    }
}

// A negative want marks a failure, which works while the valid cases lie at or after the epoch; a
// date before 1970 would have a negative count itself and need another marker.
TEST(Header, ParseHTTPTime) {
    struct {
        const char* in;
        int64_t want;  // Unix seconds; -1 for a failure
    } cases[] = {
        {"Wed, 21 Oct 2015 07:28:00 GMT", 1445412480},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Mon, 29 Feb 2016 23:59:59 GMT", 1456790399},
        {"Wed, 21 Oct 2515 07:28:00 GMT", 17223866880},  // past the nanosecond clock's range
        {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
        {"sun, 21 oct 2015 07:28:00 GMT",
         1445412480},                           // names without case; the day name unchecked
        {"Mon, 29 Feb 2015 00:00:00 GMT", -1},  // no such day
        {"Mon, 31 Apr 2015 00:00:00 GMT", -1},
        {"Mon, 00 Jan 2015 00:00:00 GMT", -1},
        {"Mon, 01 Jan 2015 24:00:00 GMT", -1},
        {"Mon, 01 Jan 2015 00:60:00 GMT", -1},
        {"Mon, 01 Jan 2015 00:00:60 GMT", -1},
        {"Mon, 1 Jan 2015 00:00:00 GMT", -1},
        {"Mon, 01 Jan 15 00:00:00 GMT", -1},
        {"Mon, 01 Jan 2015 00:00:00 UTC", -1},
        {"Mon, 01 Jan 2015 00:00:00 GMT ", -1},
        {"Xyz, 01 Jan 2015 00:00:00 GMT", -1},
        {"Mon, 01 Foo 2015 00:00:00 GMT", -1},
        {"Monday, 01-Jan-15 00:00:00 GMT", -1},
        {"Mon Jan  1 00:00:00 2015", -1},
        {"", -1},
    };
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.in);
        auto t = ParseHTTPTime(tc.in);
        if (tc.want < 0) {
            EXPECT_FALSE(t);
            continue;
        }
        ASSERT_TRUE(t) << t.error().Message();
        // Compared as a plain count of seconds: 29 Feb 2016 23:59:59 gives 1456790399, one less
        // than midnight of 1 March.
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count(),
                  tc.want);
    }
}

}  // namespace
}  // namespace plovek
