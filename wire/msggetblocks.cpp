/*
 * Codes a block locator on behalf of more than one message type. Locator holds references, so
 * readLocator fills the caller's message directly, and the name argument only shapes error texts.
 * Reading appends through addLocatorHash, which enforces the limit; writeLocator checks it again
 * because the list can also be filled without that function.
 */
#include "wire/msggetblocks.h"

#include "wire/msgio.h"

namespace wire {

namespace internal {

base::Error addLocatorHash(std::vector<chainhash::Hash>& list, const chainhash::Hash& h,
                           std::string_view name) {
    // With 499 hashes in the list, 500 > 500 is false and the hash goes in; with 500 the call
    // fails before push_back.
    if (list.size() + 1 > MaxBlockLocatorsPerMsg) {
        return messageError(fmt::format("{}.AddBlockLocatorHash", name),
                            fmt::format("too many block locator hashes for message [max {}]",
                                        MaxBlockLocatorsPerMsg));
    }
    list.push_back(h);
    return {};
}

base::Error readLocator(base::Reader& r, uint32_t pver, Locator msg, std::string_view name) {
    if (auto err = readElement(r, msg.protocolVersion)) return err;
    auto count = ReadVarInt(r, pver);
    if (!count) return count.error();
    // The count is refused before any memory is reserved for it. A count of 0 is valid, and the
    // stop hash then follows at once.
    if (*count > MaxBlockLocatorsPerMsg) {
        return messageError(
            fmt::format("{}.VornDecode", name),
            fmt::format("too many block locator hashes for message [count {}, max {}]", *count,
                        MaxBlockLocatorsPerMsg));
    }
    // A new list replaces the old one, so decoding into a used message does not mix two locators.
    // If a later read fails, the message keeps the new protocol version and the hashes read so
    // far.
    std::vector<chainhash::Hash> fresh;
    fresh.reserve(msgio::reserveFor(r, *count, chainhash::HashSize));
    msg.hashes = std::move(fresh);
    for (uint64_t i = 0; i < *count; ++i) {
        chainhash::Hash h;
        if (auto err = readElement(r, h)) return err;
        // The list started empty and the count is at most the limit, so this call does not run
        // into it.
        if (auto err = addLocatorHash(msg.hashes, h, name)) return err;
    }
    return readElement(r, msg.hashStop);
}

base::Error writeLocator(base::Writer& w, uint32_t pver, uint32_t protocolVersion,
                         const std::vector<chainhash::Hash>& hashes,
                         const chainhash::Hash& hashStop, std::string_view name) {
    if (hashes.size() > MaxBlockLocatorsPerMsg) {
        return messageError(
            fmt::format("{}.VornEncode", name),
            fmt::format("too many block locator hashes for message [count {}, max {}]",
                        hashes.size(), MaxBlockLocatorsPerMsg));
    }
    if (auto err = writeElement(w, protocolVersion)) return err;
    if (auto err = WriteVarInt(w, pver, hashes.size())) return err;
    for (const auto& h : hashes) {
        if (auto err = writeElement(w, h)) return err;
    }
    return writeElement(w, hashStop);
}

}  // namespace internal

std::unique_ptr<MsgGetBlocks> NewMsgGetBlocks(const chainhash::Hash& hashStop) {
    auto msg = std::make_unique<MsgGetBlocks>();
    msg->ProtocolVersion = wire::ProtocolVersion;
    // Changes the capacity, not the size: a full locator can be added without reallocation.
    msg->BlockLocatorHashes.reserve(MaxBlockLocatorsPerMsg);
    msg->HashStop = hashStop;
    return msg;
}

}  // namespace wire
