/*
 * Checks which proxy a URL gets under given settings, and the message built for a bad HTTP status.
 * Both tests walk tables of inputs and expected strings, and no request is sent.
 */
#include "plovek/http.h"

#include <gtest/gtest.h>

#include "plovek/error.h"

namespace plovek::http {
namespace {

TEST(HTTP, ProxyFor) {
    const ProxyConfig cfg{
        "proxy.example:3128", "https://tls-proxy.example",
        "internal.example, .corp.example,*.wild.example, 10.0.0.0/8, 192.168.1.5, "
        "ported.example:8080, [2001:db8::1]"};
    // A plain host name covers itself and its subdomains, matched at a dot, so xinternal.example
    // is still proxied. With a leading dot, corp.example itself is proxied too. An entry with a
    // port exempts that port only.
    struct {
        std::string url;
        std::string want;
    } cases[] = {
        {"http://gw.example/ipfs/x", "http://proxy.example:3128"},
        {"https://gw.example/ipfs/x", "https://tls-proxy.example"},
        {"http://localhost:8080/ipfs/x", ""},
        {"http://127.0.0.1:8080/ipfs/x", ""},
        {"http://[::1]:8080/ipfs/x", ""},
        {"http://internal.example/x", ""},
        {"http://a.internal.example/x", ""},
        {"http://xinternal.example/x", "http://proxy.example:3128"},
        {"http://corp.example/x", "http://proxy.example:3128"},
        {"http://a.corp.example/x", ""},
        {"http://a.wild.example/x", ""},
        {"http://10.1.2.3/x", ""},
        {"http://11.1.2.3/x", "http://proxy.example:3128"},
        {"http://192.168.1.5/x", ""},
        {"http://192.168.1.6/x", "http://proxy.example:3128"},
        {"http://ported.example:8080/x", ""},
        {"http://ported.example/x", "http://proxy.example:3128"},
        {"http://[2001:db8::1]/x", ""},
    };
    for (auto& tc : cases) {
        auto u = ParseURL(tc.url);
        // Ends the test on a parse failure, since u is dereferenced next.
        ASSERT_TRUE(u) << tc.url;
        EXPECT_EQ(cfg.ProxyFor(*u), tc.want) << tc.url;
    }
    ProxyConfig all{"p:1", "p:1", "*"};
    EXPECT_EQ(all.ProxyFor(*ParseURL("http://gw.example/")), "");
    ProxyConfig none;
    EXPECT_EQ(none.ProxyFor(*ParseURL("http://gw.example/")), "");
}

TEST(HTTP, StatusTexts) {
    // 599 has no standard phrase, so its message ends in a space.
    struct {
        int code;
        std::string want;
    } cases[] = {{404, "server returned 404 Not Found"},
                 {416, "server returned 416 Range Not Satisfiable"},
                 {503, "server returned 503 Service Unavailable"},
                 {599, "server returned 599 "}};
    for (auto& tc : cases) EXPECT_EQ(NewStatusCodeError(tc.code).Message(), tc.want);
}

}  // namespace
}  // namespace plovek::http
