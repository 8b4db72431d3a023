// Feeds arbitrary bytes to the token message parser as a locking script. A parsed
// message must keep the guarantees callers rely on, and its canonical encoding must
// parse back to the same message.
#include <cstddef>
#include <cstdint>

#include "slp/slp.h"
#include "slp/slptest.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto msg = slp::ParseSlpScript(base::ByteSpan(data, size));
    if (!msg) {
        check(!msg.error().Message().empty());
        return 0;
    }
    uint16_t t = msg->TokenType();
    check(t == slp::TokenTypeFungible || t == slp::TokenTypeNft1Child ||
          t == slp::TokenTypeNft1Group);
    check(!(t == slp::TokenTypeNft1Child && msg->Type() == slp::TxType::Mint));
    uint32_t baton = msg->MintBatonVout();
    check(baton == 0 || (baton >= 2 && baton <= 255));
    if (msg->Type() == slp::TxType::Send) {
        check(!msg->Amounts().empty() && msg->Amounts().size() <= slp::MaxSendAmounts);
    }
    check(msg->TokenID().has_value() == (msg->Type() != slp::TxType::Genesis));

    slp::Amount sum = 0;
    for (uint32_t vout = 0; vout <= 256; ++vout) {
        auto v = msg->ValueOf(vout);
        check(!(v.IsMintBaton && v.Amount));
        check(v.IsMintBaton == (baton != 0 && vout == baton));
        if (v.Amount) sum += *v.Amount;
    }
    check(sum == msg->TotalOutput());

    auto again = slp::ParseSlpScript(slp::slptest::Encode(*msg));
    check(again && *again == *msg);
    return 0;
}
