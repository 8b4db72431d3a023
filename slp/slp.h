// Token messages of the Simple Ledger Protocol: the OP_RETURN script in a transaction's
// output 0 that creates (GENESIS), mints more of (MINT) or moves (SEND) a token of type 1
// (fungible), 0x81 (NFT1 group) or 0x41 (NFT1 child). Parsing is strict: anything that is
// no valid message of these types is an error whose text reaches API clients.
#pragma once

#include <algorithm>
#include <boost/multiprecision/cpp_int.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "chaincfg/chainhash/chainhash.h"

namespace wire {
class MsgTx;
}

namespace slp {

inline constexpr uint16_t TokenTypeFungible = 0x01;
inline constexpr uint16_t TokenTypeNft1Child = 0x41;
inline constexpr uint16_t TokenTypeNft1Group = 0x81;

// A SEND names 1 to 19 outputs.
inline constexpr size_t MaxSendAmounts = 19;

// Token amounts are summed without bound: a SEND's 19 amounts or a transaction's
// inputs can exceed 64 bits together.
using Amount = boost::multiprecision::cpp_int;

enum class TxType : uint8_t { Genesis, Mint, Send };

struct Genesis {
    base::Bytes Ticker;
    base::Bytes Name;
    base::Bytes DocumentURI;
    base::Bytes DocumentHash;    // empty or 32 bytes
    uint8_t Decimals = 0;        // 0 to 9
    uint32_t MintBatonVout = 0;  // 0 for none, else 2 to 255
    uint64_t Quantity = 0;

    friend bool operator==(const Genesis&, const Genesis&) = default;
};

struct Mint {
    chainhash::Hash TokenID;     // the 32 bytes as the message carries them
    uint32_t MintBatonVout = 0;  // 0 for none, else 2 to 255
    uint64_t Quantity = 0;

    friend bool operator==(const Mint&, const Mint&) = default;
};

struct Send {
    chainhash::Hash TokenID;        // the 32 bytes as the message carries them
    std::vector<uint64_t> Amounts;  // for outputs 1, 2, ...: 1 to MaxSendAmounts of them

    friend bool operator==(const Send&, const Send&) = default;
};

// What a message puts on one output: a token amount, the mint baton, or nothing.
struct OutputValue {
    std::optional<slp::Amount> Amount;
    bool IsMintBaton = false;

    friend bool operator==(const OutputValue&, const OutputValue&) = default;
};

// One parsed message. Every parsed message has a supported token type, and a MINT is
// never of type 0x41.
class Message {
  public:
    Message(uint16_t tokenType, slp::Genesis g)
        : tokenType_(tokenType), body_(std::in_place_index<0>, std::move(g)) {}
    Message(uint16_t tokenType, slp::Mint m)
        : tokenType_(tokenType), body_(std::in_place_index<1>, std::move(m)) {}
    Message(uint16_t tokenType, slp::Send s)
        : tokenType_(tokenType), body_(std::in_place_index<2>, std::move(s)) {}

    uint16_t TokenType() const { return tokenType_; }
    TxType Type() const { return static_cast<TxType>(body_.index()); }

    // The kind's own fields, or null for another kind.
    const slp::Genesis* AsGenesis() const { return std::get_if<slp::Genesis>(&body_); }
    const slp::Mint* AsMint() const { return std::get_if<slp::Mint>(&body_); }
    const slp::Send* AsSend() const { return std::get_if<slp::Send>(&body_); }

    // The token ID a MINT or SEND carries; none for a GENESIS, whose token ID is its
    // transaction's (TokenIDOf).
    std::optional<chainhash::Hash> TokenID() const;
    // The mint baton's output of a GENESIS or MINT: 0 for none and for a SEND.
    uint32_t MintBatonVout() const;
    // The quantity a GENESIS or MINT creates; 0 for a SEND.
    uint64_t Quantity() const;
    // A SEND's amounts, for outputs 1, 2, ...; empty for the other kinds.
    std::span<const uint64_t> Amounts() const;

    // What output `vout` receives: a GENESIS or MINT puts its quantity on output 1 and
    // the baton on its baton output; a SEND puts its k-th amount on output k.
    OutputValue ValueOf(uint32_t vout) const;
    // The token amount of ValueOf(vout), 0 when it has none.
    uint64_t AmountOf(uint32_t vout) const;
    // The quantity of a GENESIS or MINT, the sum of a SEND's amounts.
    Amount TotalOutput() const;

    friend bool operator==(const Message&, const Message&) = default;

  private:
    uint16_t tokenType_;
    std::variant<slp::Genesis, slp::Mint, slp::Send> body_;
};

// The accessors are inline: a block's judgement calls several per transaction.
inline std::optional<chainhash::Hash> Message::TokenID() const {
    if (auto* m = AsMint()) return m->TokenID;
    if (auto* s = AsSend()) return s->TokenID;
    return std::nullopt;
}

inline uint32_t Message::MintBatonVout() const {
    if (auto* g = AsGenesis()) return g->MintBatonVout;
    if (auto* m = AsMint()) return m->MintBatonVout;
    return 0;
}

inline uint64_t Message::Quantity() const {
    if (auto* g = AsGenesis()) return g->Quantity;
    if (auto* m = AsMint()) return m->Quantity;
    return 0;
}

inline std::span<const uint64_t> Message::Amounts() const {
    if (auto* s = AsSend()) return s->Amounts;
    return {};
}

inline uint64_t Message::AmountOf(uint32_t vout) const {
    if (auto* s = AsSend())
        return vout >= 1 && vout <= s->Amounts.size() ? s->Amounts[vout - 1] : 0;
    // A baton is never on output 1.
    return vout == 1 ? Quantity() : 0;
}

// Parses a locking script as a token message. Scripts that are no valid message fail
// with one of a fixed set of texts; the parse never allocates for them.
base::Result<Message> ParseSlpScript(base::ByteSpan pkScript);

// The token ID of the transaction with hash `txHash` carrying `msg`: for a GENESIS the
// hash's bytes reversed (the usual display order), otherwise the message's token ID.
// Stored and compared in this byte order, never reversed back.
inline chainhash::Hash TokenIDOf(const Message& msg, const chainhash::Hash& txHash) {
    if (auto id = msg.TokenID()) return *id;
    chainhash::Hash id;
    std::reverse_copy(txHash.bytes.begin(), txHash.bytes.end(), id.bytes.begin());
    return id;
}

// Parses output 0 of `tx` and derives its token ID. Fails with the parse error, or with
// "transaction has no outputs".
base::Result<chainhash::Hash> GetSlpTokenID(const wire::MsgTx& tx);

}  // namespace slp
