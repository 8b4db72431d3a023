/*
 * Checks the text-only helpers with tables of inputs and expected results, touching no files. The
 * name guesser gets hand-built responses, so the precedence of URL and header is tested without a
 * server.
 */
#include "plovek/util.h"

#include <gtest/gtest.h>

#include "plovek/error.h"

namespace plovek::internal {
namespace {

// The rows cover names taken from the URL, then names the header overrides, then refusals. In the
// "/etc/passwd" row only the last element survives, so a header cannot choose a directory.
TEST(Util, GuessFilename) {
    struct {
        std::string url;
        std::string disposition;  // "" for none
        std::string want;         // "" for ErrNoFilename
    } cases[] = {
        {"http://gw.example/ipfs/QmSnapshotCid", "", "QmSnapshotCid"},
        {"http://gw.example/a/b.bin?x=1#frag", "", "b.bin"},
        {"http://gw.example/my%20file.bin", "", "my file.bin"},
        {"http://gw.example/a/b/../c", "", "c"},
        {"http://gw.example/x", "attachment; filename=\"snap.bin\"", "snap.bin"},
        {"http://gw.example/", "attachment; filename=\"snap.bin\"", "snap.bin"},
        {"http://gw.example/x", "attachment; filename=\"../../peers.json\"", "peers.json"},
        {"http://gw.example/x", "attachment; filename=\"/etc/passwd\"", "passwd"},
        {"http://gw.example/x", "not a / media type;;", "x"},  // unparsable: the URL's name stays
        {"http://gw.example", "", ""},
        {"http://gw.example/", "", ""},
        {"http://gw.example/dir/", "", ""},
        {"http://gw.example/a/..", "", ""},
        {"http://gw.example/a%00b", "", ""},
        {"http://gw.example/%zz", "", ""},
        {"http://gw.example/x", "attachment", ""},
        {"http://gw.example/x", "attachment; filename=\"\"", ""},
        {"http://gw.example/x", "attachment; filename=\"..\"", ""},
        {"http://gw.example/x", "attachment; filename=\"dir/\"", ""},
        {"http://gw.example/x", "attachment; filename*=utf-8''a%00b", ""},
    };
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.url + " | " + tc.disposition);
        http::Response r;
        r.URL = tc.url;
        // Without a disposition no header is added, so the URL alone decides the name.
        if (!tc.disposition.empty()) r.Header.Add("Content-Disposition", tc.disposition);
        auto name = guessFilename(r);
        if (tc.want.empty()) {
            // The name is printed only if the assertion fails, which is when there is one;
            // stopping here also keeps error() from being called on a success.
            ASSERT_FALSE(name) << *name;
            EXPECT_EQ(name.error(), ErrNoFilename);
        } else {
            ASSERT_TRUE(name) << name.error().Message();
            EXPECT_EQ(*name, tc.want);
        }
    }
}

// In "/../x" the ".." has nothing to remove at the root and vanishes, while "a/../../b" keeps one
// because a relative path may point above its start.
TEST(Util, PathsCleanedLexically) {
    struct {
        std::string in, want;
    } slash[] = {
        {"/a//b/./c/", "/a/b/c"}, {"/../x", "/x"}, {"a/../../b", "../b"}, {"", "."}, {"/", "/"}};
    for (auto& tc : slash) EXPECT_EQ(cleanSlashPath(tc.in), tc.want) << tc.in;
    EXPECT_EQ(joinPath(".", "snap"), "snap");
    EXPECT_EQ(joinPath("/data/", "snap"), "/data/snap");
}

}  // namespace
}  // namespace plovek::internal
