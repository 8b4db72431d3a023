/*
 * Builds download requests and provides the SHA-256 hasher, over OpenSSL's EVP interface, that a
 * request can carry in SetChecksum to verify its file.
 */
#include "plovek/request.h"

#include <openssl/evp.h>

namespace plovek {

namespace {

class sha256 final : public Hasher {
  public:
    // The context must be initialised before the first Write, hence the Reset.
    sha256() : ctx_(EVP_MD_CTX_new()) { Reset(); }
    ~sha256() override { EVP_MD_CTX_free(ctx_); }
    void Reset() override { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
    void Write(base::ByteSpan p) override { EVP_DigestUpdate(ctx_, p.data(), p.size()); }
    base::Bytes Sum() override {
        base::Bytes out(32);
        unsigned int n = 0;
        // Finalising ends a context, so a copy is finalised and ctx_ can take further Writes after
        // Sum.
        EVP_MD_CTX* copy = EVP_MD_CTX_new();
        EVP_MD_CTX_copy_ex(copy, ctx_);
        EVP_DigestFinal_ex(copy, out.data(), &n);
        EVP_MD_CTX_free(copy);
        return out;
    }

  private:
    EVP_MD_CTX* ctx_;
};

}  // namespace

std::shared_ptr<Hasher> NewSHA256() { return std::make_shared<sha256>(); }

Request Request::WithContext(plovek::Context c) const {
    // The copy shares the hasher with this request, since only the pointer is copied.
    Request r = *this;
    r.ctx = std::move(c);
    return r;
}

void Request::SetChecksum(std::shared_ptr<Hasher> h, base::Bytes sum, bool del) {
    hash = std::move(h);
    checksum = std::move(sum);
    deleteOnError = del;
}

base::Result<Request> NewRequest(std::string dst, std::string_view url) {
    auto hreq = http::NewRequest("GET", url);
    // A URL that does not parse fails here, before any download starts.
    if (!hreq) return base::Fail(hreq.error());
    Request r;
    r.HTTPRequest = std::move(*hreq);
    r.Filename = dst.empty() ? "." : std::move(dst);
    return r;
}

}  // namespace plovek
