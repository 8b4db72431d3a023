/*
 * Builds a P-256 key and a certificate signed by that same key, and hands both back as PEM text in
 * memory. The names are gathered first, from the host name, the interface addresses and the
 * caller's extra hosts, then written into the certificate as one extension. Signing follows the
 * last field and extension, because the signature covers them all. OpenSSL objects sit in owning
 * pointers, so an early return releases them, and failures carry the text of OpenSSL's error queue
 * or of errno.
 */
#include "vornutil/certgen.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace vornutil {

namespace internal {

IPBytes parseIP(std::string_view s) {
    // inet_pton needs a terminating zero, which a string_view does not promise, hence the copy.
    std::string str(s);
    in_addr a4{};
    if (inet_pton(AF_INET, str.c_str(), &a4) == 1) {
        auto* p = reinterpret_cast<const uint8_t*>(&a4);
        return IPBytes(p, p + 4);
    }
    in6_addr a6{};
    if (inet_pton(AF_INET6, str.c_str(), &a6) == 1) {
        auto* p = reinterpret_cast<const uint8_t*>(&a6);
        IPBytes ip(p, p + 16);
        // An IPv4-mapped address names the same host as its IPv4 form.
        static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (std::equal(mapped, mapped + 12, ip.begin())) return IPBytes(ip.begin() + 12, ip.end());
        return ip;
    }
    // Empty is the answer for text that is no address; collectNames then takes the text as a host
    // name.
    return {};
}

namespace {

// "host:port" or "[host]:port" gives host; anything else is not split.
std::string_view splitHost(std::string_view s) {
    if (!s.empty() && s.front() == '[') {
        auto close = s.find(']');
        // In "[::1]:8080" the bracket closes at 4, a colon follows at 5 and no other comes later,
        // so substr(1, 3) gives "::1".
        if (close != std::string_view::npos && close + 1 < s.size() && s[close + 1] == ':' &&
            s.find(':', close + 2) == std::string_view::npos) {
            return s.substr(1, close - 1);
        }
        return s;
    }
    // Exactly one colon marks a port: "node:80" gives "node". Two or more, as in "::1", mean a
    // bare IPv6 address, which must stay whole. The result is a view into the argument and lives
    // no longer than it.
    auto colon = s.find(':');
    if (colon != std::string_view::npos && s.find(':', colon + 1) == std::string_view::npos) {
        return s.substr(0, colon);
    }
    return s;
}

// Keeps the first occurrence and its position. The search is linear, once per address added.
void addIP(std::vector<IPBytes>& ips, IPBytes ip) {
    if (std::find(ips.begin(), ips.end(), ip) == ips.end()) ips.push_back(std::move(ip));
}

}  // namespace

CertNames collectNames(std::string_view hostname, const std::vector<IPBytes>& ifaceAddrs,
                       const std::vector<std::string>& extraHosts) {
    CertNames n;
    n.ips.push_back(parseIP("127.0.0.1"));
    n.ips.push_back(parseIP("::1"));
    n.hosts.emplace_back(hostname);
    // A machine that is itself called localhost would otherwise list the name twice.
    if (hostname != "localhost") n.hosts.emplace_back("localhost");
    for (const auto& ip : ifaceAddrs) addIP(n.ips, ip);
    for (const auto& h : extraHosts) {
        // host points into h, which outlives the loop body; emplace_back below makes the lasting
        // copy.
        std::string_view host = splitHost(h);
        IPBytes ip = parseIP(host);
        if (!ip.empty()) {
            addIP(n.ips, std::move(ip));
        } else if (std::find(n.hosts.begin(), n.hosts.end(), host) == n.hosts.end()) {
            n.hosts.emplace_back(host);
        }
    }
    return n;
}

}  // namespace internal

namespace {

using internal::IPBytes;

// One deleter for the OpenSSL types used here: the pointer's type picks the overload, so a new
// type held in Owned needs its own line.
struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
    void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

std::string sslError() {
    // Takes the oldest queued error, usually the root cause, and drops the rest so that a later
    // failure does not report a stale one. Call it right after the failing call.
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return "unknown OpenSSL failure";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof(buf));
    return buf;
}

base::Error sslFail(std::string_view what) { return base::Errorf("{}: {}", what, sslError()); }

base::Result<std::vector<IPBytes>> interfaceAddrs() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return base::Fail(base::Errorf("getifaddrs: {}", std::strerror(errno)));
    std::vector<IPBytes> out;
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        // An interface without an address is listed with a null ifa_addr.
        if (a->ifa_addr == nullptr) continue;
        if (a->ifa_addr->sa_family == AF_INET) {
            auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
            auto* p = reinterpret_cast<const uint8_t*>(&sin->sin_addr);
            // The bytes are copied out, so the list can be freed before returning. Entries of
            // other families are passed over.
            out.emplace_back(p, p + 4);
        } else if (a->ifa_addr->sa_family == AF_INET6) {
            auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
            auto* p = reinterpret_cast<const uint8_t*>(&sin6->sin6_addr);
            out.emplace_back(p, p + 16);
        }
    }
    freeifaddrs(list);
    return out;
}

base::Error addExt(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    // The plain declaration leaves ctx unset, so its database pointer is cleared here. The next
    // call names cert as both issuer and subject, as suits a self-signed certificate.
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    // X509_add_ext stores a duplicate, so ext is still freed here; -1 appends it after the
    // existing extensions.
    if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return sslFail("extension");
    return {};
}

base::Error addSAN(X509* cert, const internal::CertNames& names) {
    Owned<GENERAL_NAMES> gens(GENERAL_NAMES_new());
    if (!gens) return sslFail("subject alternative names");
    for (const auto& h : names.hosts) {
        GENERAL_NAME* g = GENERAL_NAME_new();
        ASN1_IA5STRING* s = ASN1_IA5STRING_new();
        // Until set0_value and the push hand them over, g and s belong to no one and are freed by
        // hand on failure; both free functions accept null.
        if (!g || !s || ASN1_STRING_set(s, h.data(), static_cast<int>(h.size())) != 1) {
            GENERAL_NAME_free(g);
            ASN1_IA5STRING_free(s);
            return sslFail("subject alternative names");
        }
        // g now owns s, and after the push gens owns g, so freeing gens releases the whole tree.
        GENERAL_NAME_set0_value(g, GEN_DNS, s);
        sk_GENERAL_NAME_push(gens.get(), g);
    }
    for (const auto& ip : names.ips) {
        GENERAL_NAME* g = GENERAL_NAME_new();
        ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
        // An IP name is the raw address, 4 or 16 bytes, which is the form IPBytes already has.
        if (!g || !s || ASN1_OCTET_STRING_set(s, ip.data(), static_cast<int>(ip.size())) != 1) {
            GENERAL_NAME_free(g);
            ASN1_OCTET_STRING_free(s);
            return sslFail("subject alternative names");
        }
        GENERAL_NAME_set0_value(g, GEN_IPADD, s);
        sk_GENERAL_NAME_push(gens.get(), g);
    }
    // This encodes gens into the certificate and leaves it ours to free. The 0 makes the extension
    // non-critical, and the default mode fails if one is already present.
    if (X509_add1_ext_i2d(cert, NID_subject_alt_name, gens.get(), 0, X509V3_ADD_DEFAULT) != 1) {
        return sslFail("subject alternative names");
    }
    return {};
}

base::Bytes bioBytes(BIO* bio) {
    char* data = nullptr;
    // data points into the BIO's own buffer, so the bytes are copied before the BIO goes away.
    long n = BIO_get_mem_data(bio, &data);
    return base::Bytes(data, data + (n > 0 ? n : 0));
}

}  // namespace

base::Result<TLSCertPair> NewTLSCertPair(std::string_view organization,
                                         std::chrono::system_clock::time_point validUntil,
                                         const std::vector<std::string>& extraHosts) {
    using namespace std::chrono;
    const auto now = system_clock::now();
    if (validUntil < now) {
        return base::Fail(base::New("validUntil would create an already-expired certificate"));
    }

    Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
    if (!key) return base::Fail(sslFail("failed to generate key"));

    // Later times do not fit the UTCTime form of the validity field.
    const auto endOfTime =
        sys_days{year{2049} / December / 31} + hours{23} + minutes{59} + seconds{59};
    if (validUntil > endOfTime) validUntil = endOfTime;

    uint8_t serialBytes[16];
    if (RAND_bytes(serialBytes, sizeof(serialBytes)) != 1) {
        return base::Fail(base::Errorf("failed to generate serial number: {}", sslError()));
    }
    // The 16 random bytes are read as an unsigned big-endian number, so the serial is never
    // negative, and two certificates from one host almost surely differ in it.
    Owned<BIGNUM> serial(BN_bin2bn(serialBytes, sizeof(serialBytes), nullptr));
    if (!serial)
        return base::Fail(base::Errorf("failed to generate serial number: {}", sslError()));

    char hostbuf[256] = {};
    // The last byte is held back and stays zero, so a name cut to fit still ends the string.
    if (gethostname(hostbuf, sizeof(hostbuf) - 1) != 0) {
        return base::Fail(base::Errorf("hostname: {}", std::strerror(errno)));
    }
    const std::string hostname = hostbuf;

    auto ifaces = interfaceAddrs();
    if (!ifaces) return base::Fail(ifaces.error());
    const auto names = internal::collectNames(hostname, *ifaces, extraHosts);

    auto createFail = [](std::string_view cause) {
        return base::Fail(base::Errorf("failed to create certificate: {}", cause));
    };
    Owned<X509> cert(X509_new());
    // Extensions need version 3. The serial is written into the certificate's own integer, so the
    // BIGNUM stays ours.
    if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
        !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))) {
        return createFail(sslError());
    }
    // subject belongs to cert and must not be freed.
    X509_NAME* subject = X509_get_subject_name(cert.get());
    // The length -1 below makes OpenSSL look for a terminating zero, which organization may lack.
    // Both entries must be in place before the issuer name is copied from the subject.
    const std::string org(organization);
    if (X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(org.c_str()), -1, -1,
                                   0) != 1 ||
        X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(hostname.c_str()), -1, -1,
                                   0) != 1 ||
        X509_set_issuer_name(cert.get(), subject) != 1) {
        return createFail(sslError());
    }
    // A client whose clock runs up to 24 hours behind still finds the certificate valid.
    const time_t notBefore = system_clock::to_time_t(now - hours{24});
    const time_t notAfter = system_clock::to_time_t(time_point_cast<seconds>(validUntil));
    if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), notBefore) ||
        !ASN1_TIME_set(X509_getm_notAfter(cert.get()), notAfter) ||
        X509_set_pubkey(cert.get(), key.get()) != 1) {
        return createFail(sslError());
    }
    // keyCertSign goes together with CA:TRUE below: the certificate is its own issuer, and clients
    // can install it as a root.
    if (auto err = addExt(cert.get(), NID_key_usage,
                          "critical,digitalSignature,keyEncipherment,keyCertSign")) {
        return createFail(err.Message());
    }
    if (auto err = addExt(cert.get(), NID_basic_constraints, "critical,CA:TRUE")) {
        return createFail(err.Message());
    }
    if (auto err = addSAN(cert.get(), names)) return createFail(err.Message());
    // X509_sign returns the signature's length, so success is any positive number, not 1. A field
    // changed after this would break the signature.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return createFail(sslError());

    Owned<BIO> certBio(BIO_new(BIO_s_mem()));
    if (!certBio || PEM_write_bio_X509(certBio.get(), cert.get()) != 1) {
        return base::Fail(base::Errorf("failed to encode certificate: {}", sslError()));
    }

    // i2d of an EC key without an encoder selection is the SEC 1 ECPrivateKey form.
    unsigned char* der = nullptr;
    // With der null, OpenSSL allocates the buffer and the caller must free it.
    int derLen = i2d_PrivateKey(key.get(), &der);
    if (derLen <= 0)
        return base::Fail(base::Errorf("failed to marshal private key: {}", sslError()));
    // Wipes the plain key bytes before freeing them on each return path below. It is set up only
    // once derLen is known to be positive, which the cast to size_t relies on.
    struct DerGuard {
        unsigned char* p;
        int n;
        ~DerGuard() { OPENSSL_clear_free(p, static_cast<size_t>(n)); }
    } derGuard{der, derLen};
    Owned<BIO> keyBio(BIO_new(BIO_s_mem()));
    if (!keyBio || PEM_write_bio(keyBio.get(), "EC PRIVATE KEY", "", der, derLen) <= 0) {
        return base::Fail(base::Errorf("failed to encode private key: {}", sslError()));
    }

    TLSCertPair out;
    out.cert = bioBytes(certBio.get());
    out.key = bioBytes(keyBio.get());
    return out;
}

}  // namespace vornutil
