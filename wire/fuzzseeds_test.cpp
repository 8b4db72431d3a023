// The fuzz corpus must hold valid encodings, or the fuzzer starts from noise; every
// transaction in it must keep the id of its bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/io.h"
#include "wire/message.h"
#include "wire/msgblock.h"
#include "wire/msgtx.h"

namespace wire {
namespace {

base::Bytes ReadFile(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return base::Bytes(std::istreambuf_iterator<char>(f), {});
}

TEST(FuzzSeeds, DecodeCleanly) {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("testdata/wire_fuzz")) {
        auto b = ReadFile(e.path());
        ASSERT_FALSE(b.empty()) << e.path();
        base::BytesReader r(base::ByteSpan(b).subspan(1));
        std::string name = e.path().filename().string();
        switch (b[0]) {
            case 0: {
                // Every message reads; one from another network may come first, and
                // commands whose records are not built yet are skipped cleanly.
                bool any = false;
                while (r.Remaining() > 0) {
                    auto res = ReadMessageWithEncodingN(r, ProtocolVersion, MainNet, BaseEncoding);
                    ASSERT_TRUE(!res.Err || res.Err.As<MessageError>()) << name;
                    any = any || !res.Err;
                }
                if (name != "msg_verack") {
                    EXPECT_TRUE(any) << name;
                }
                break;
            }
            case 1: {
                // The id is the hash of exactly the bytes received.
                MsgTx tx;
                EXPECT_FALSE(tx.Deserialize(r)) << name;
                EXPECT_EQ(r.Remaining(), 0u) << name;
                EXPECT_EQ(tx.TxHash(), chainhash::DoubleHashH(base::ByteSpan(b).subspan(1)))
                    << name;
                break;
            }
            case 2: {
                base::ByteSpan body = base::ByteSpan(b).subspan(1);
                MsgBlock blk;
                auto locs = blk.DeserializeTxLoc(r);
                ASSERT_TRUE(locs) << name << ": " << locs.error().Message();
                EXPECT_EQ(r.Remaining(), 0u) << name;
                for (size_t i = 0; i < locs->size(); i++) {
                    auto bytes = body.subspan((*locs)[i].TxStart, (*locs)[i].TxLen);
                    EXPECT_EQ(blk.Transactions[i]->TxHash(), chainhash::DoubleHashH(bytes))
                        << name << " tx " << i;
                }
                break;
            }
            default:
                FAIL() << name;
        }
        ++n;
    }
    EXPECT_GE(n, 8);
}

}  // namespace
}  // namespace wire
