/*
 * Encodes and decodes a block header, a transaction count, a list of hashes and a string of flag
 * bytes, in that order. The limits are computed at each call, so they move when the block size
 * bound is changed. Decoding writes straight into the fields, so a failure part way leaves earlier
 * fields new and later ones old.
 */
#include "wire/msgmerkleblock.h"

#include "wire/msgio.h"

namespace wire {

namespace {

base::Error tooManyHashes(std::string func, uint64_t count) {
    return messageError(std::move(func),
                        fmt::format("too many transaction hashes for message [count {}, max {}]",
                                    count, maxTxPerBlock()));
}

}  // namespace

// Integer division drops the remainder: 12800001 / 8 gives 1600000.
uint32_t maxFlagsPerMerkleBlock() { return maxTxPerBlock() / 8; }

uint32_t MsgMerkleBlock::MaxPayloadLength(uint32_t) const { return Ebs(); }

base::Error MsgMerkleBlock::AddTxHash(const chainhash::Hash& h) {
    if (Hashes.size() + 1 > maxTxPerBlock()) {
        return messageError(
            "MsgMerkleBlock.AddTxHash",
            fmt::format("too many tx hashes for message [max {}]", maxTxPerBlock()));
    }
    Hashes.push_back(h);
    return {};
}

base::Error MsgMerkleBlock::VornDecode(base::Reader& r, uint32_t pver, MessageEncoding) {
    if (pver < BIP0037Version)
        return msgio::versionError("MsgMerkleBlock.VornDecode", "merkleblock", pver);
    if (auto err = readBlockHeader(r, pver, Header)) return err;
    if (auto err = readElement(r, Transactions)) return err;
    auto count = ReadVarInt(r, pver);
    if (!count) return count.error();
    // A refused count leaves Hashes as it was, but Header and Transactions have already been
    // overwritten.
    if (*count > maxTxPerBlock()) return tooManyHashes("MsgMerkleBlock.VornDecode", *count);
    std::vector<chainhash::Hash> fresh;
    // With 64 bytes left in memory this makes room for two 32-byte hashes, even if 12800001 are
    // announced.
    fresh.reserve(msgio::reserveFor(r, *count, chainhash::HashSize));
    Hashes = std::move(fresh);
    for (uint64_t i = 0; i < *count; ++i) {
        chainhash::Hash h;
        if (auto err = readElement(r, h)) return err;
        if (auto err = AddTxHash(h)) return err;
    }
    // ReadVarBytes applies the limit itself; the text names the field in its error.
    auto flags = ReadVarBytes(r, pver, maxFlagsPerMerkleBlock(), "merkle block flags size");
    if (!flags) return flags.error();
    Flags = std::move(*flags);
    return {};
}

base::Error MsgMerkleBlock::VornEncode(base::Writer& w, uint32_t pver, MessageEncoding) const {
    if (pver < BIP0037Version)
        return msgio::versionError("MsgMerkleBlock.VornEncode", "merkleblock", pver);
    // Hashes and Flags are public, so both sizes are checked here, ahead of the first write; a
    // refused message puts no bytes on the writer.
    if (Hashes.size() > maxTxPerBlock())
        return tooManyHashes("MsgMerkleBlock.VornEncode", Hashes.size());
    if (Flags.size() > maxFlagsPerMerkleBlock()) {
        return messageError("MsgMerkleBlock.VornEncode",
                            fmt::format("too many flag bytes for message [count {}, max {}]",
                                        Flags.size(), maxFlagsPerMerkleBlock()));
    }
    if (auto err = writeBlockHeader(w, pver, Header)) return err;
    // Written as the caller set it, not derived from Hashes: a block of three transactions may
    // travel with one hash.
    if (auto err = writeElement(w, Transactions)) return err;
    if (auto err = WriteVarInt(w, pver, Hashes.size())) return err;
    for (const auto& h : Hashes) {
        if (auto err = writeElement(w, h)) return err;
    }
    return WriteVarBytes(w, pver, Flags);
}

}  // namespace wire
