/*
 * Tests the embedded sample configuration and the gzip reader behind it. The sample is checked for
 * the shape that createDefaultConfigFile relies on, with one line for each credential, and the
 * reader is given junk, oversized and truncated streams.
 */
#include "vornd/config/bindata.h"

#include <gtest/gtest.h>

#include <string>

namespace vornd::config {
namespace {

std::string text(const base::Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(Bindata, Assets) {
    auto sample = Asset("sample-vornd.conf");
    ASSERT_TRUE(sample) << sample.error().Message();
    const std::string s = text(*sample);
    EXPECT_TRUE(s.starts_with("[Application Options]\n"));
    // Every option line is commented out, and only two lines name the credentials.
    size_t creds = 0, pos = 0;
    while (pos < s.size()) {
        size_t nl = s.find('\n', pos);
        std::string line = s.substr(pos, nl - pos);
        pos = nl == std::string::npos ? s.size() : nl + 1;
        // Blank lines and the section header are exempt from the comment check.
        if (line.empty() || line == "[Application Options]") continue;
        EXPECT_EQ(line[0], ';') << line;
        creds += line.find("rpcuser=") != std::string::npos ||
                 line.find("rpcpass=") != std::string::npos;
    }
    // One line each for user name and password; more would make createDefaultConfigFile write a
    // credential twice.
    EXPECT_EQ(creds, 2u);
    EXPECT_TRUE(Asset("sample-vornd.conf") && Asset("sample-vornd.conf")->size() == s.size());

    auto info = sampleVorndConf();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->info.name, "sample-vornd.conf");
    EXPECT_EQ(info->info.size, int64_t(s.size()));

    struct Case {
        const char* name;
        const char* err;
    } cases[] = {
        {"nope.conf", "Asset nope.conf not found"},
        {"dir\\sample-vornd.conf", "Asset dir\\sample-vornd.conf not found"},
    };
    // The second name is looked up with a forward slash, yet its message must still show the
    // backslash.
    for (const auto& c : cases) {
        auto r = Asset(c.name);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Message(), c.err);
    }
}

TEST(Bindata, ReadRefusesBadOrHugeStreams) {
    const uint8_t junk[] = {1, 2, 3, 4};
    auto r = bindataRead(junk, "x");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with("Read \"x\": ")) << r.error().Message();

    auto sample = Asset("sample-vornd.conf");
    ASSERT_TRUE(sample);
    // The cap of 100 bytes is below the sample's size, so a valid stream must fail on size alone.
    auto small = bindataRead(internal::sampleConfGz(), "s", 100);
    ASSERT_FALSE(small);
    EXPECT_NE(small.error().Message().find("too large"), std::string::npos);

    auto gz = internal::sampleConfGz();
    // Half a stream starts with a valid header but does not reach its end marker.
    auto cut = bindataRead(gz.subspan(0, gz.size() / 2), "s");
    ASSERT_FALSE(cut);
}

}  // namespace
}  // namespace vornd::config
