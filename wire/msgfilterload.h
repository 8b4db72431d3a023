// The "filterload" message: loads a bloom filter on the connection, after which
// only matching transactions are relayed. The filter code keeps its state in it.
#pragma once

#include "base/bytes.h"
#include "wire/common.h"
#include "wire/message.h"

namespace wire {

enum BloomUpdateType : uint8_t {
    BloomUpdateNone = 0,
    BloomUpdateAll = 1,
    BloomUpdateP2PubkeyOnly = 2,
};

inline constexpr size_t MaxFilterLoadFilterSize = 36000;
inline constexpr uint32_t MaxFilterLoadHashFuncs = 50;

class MsgFilterLoad final : public Message {
  public:
    base::Bytes Filter;
    uint32_t HashFuncs = 0;
    uint32_t Tweak = 0;
    // Any byte is accepted and kept.
    BloomUpdateType Flags = BloomUpdateNone;

    // Both fail below BIP0037Version. A decode that fails on HashFuncs has filled
    // every field already.
    base::Error VornDecode(base::Reader& r, uint32_t pver, MessageEncoding enc) override;
    base::Error VornEncode(base::Writer& w, uint32_t pver, MessageEncoding enc) const override;
    std::string_view Command() const override { return "filterload"; }
    uint32_t MaxPayloadLength(uint32_t) const override {
        return 3 + MaxFilterLoadFilterSize + 4 + 4 + 1;
    }
};

}  // namespace wire
