/*
 * Codes four fields in a fixed order: filter bytes, hash function count, tweak, flags. Encoding
 * checks both limits before its first write, while decoding checks the hash function count only
 * after the last field is read.
 */
#include "wire/msgfilterload.h"

#include "wire/msgio.h"

namespace wire {

namespace {

base::Error tooManyHashFuncs(std::string func, uint32_t n) {
    return messageError(std::move(func),
                        fmt::format("too many filter hash functions for message [count {}, max {}]",
                                    n, MaxFilterLoadHashFuncs));
}

}  // namespace

base::Error MsgFilterLoad::VornDecode(base::Reader& r, uint32_t pver, MessageEncoding) {
    if (pver < BIP0037Version)
        return msgio::versionError("MsgFilterLoad.VornDecode", "filterload", pver);
    // The cap goes to ReadVarBytes, so an oversized filter fails there and all four fields keep
    // their earlier values.
    auto filter = ReadVarBytes(r, pver, MaxFilterLoadFilterSize, "filterload filter size");
    if (!filter) return filter.error();
    Filter = std::move(*filter);
    if (auto err = readElement(r, HashFuncs)) return err;
    if (auto err = readElement(r, Tweak)) return err;
    // Read through a plain byte; the enum's underlying type is uint8_t, so a value with no
    // enumerator, such as 7, survives the cast.
    uint8_t flags = 0;
    if (auto err = readElement(r, flags)) return err;
    Flags = static_cast<BloomUpdateType>(flags);
    // Because this comes last, a payload that ends early is reported as a read error even if its
    // count is also too large.
    if (HashFuncs > MaxFilterLoadHashFuncs)
        return tooManyHashFuncs("MsgFilterLoad.VornDecode", HashFuncs);
    return {};
}

base::Error MsgFilterLoad::VornEncode(base::Writer& w, uint32_t pver, MessageEncoding) const {
    if (pver < BIP0037Version)
        return msgio::versionError("MsgFilterLoad.VornEncode", "filterload", pver);
    if (Filter.size() > MaxFilterLoadFilterSize) {
        return messageError(
            "MsgFilterLoad.VornEncode",
            fmt::format("filterload filter size too large for message [size {}, max {}]",
                        Filter.size(), MaxFilterLoadFilterSize));
    }
    if (HashFuncs > MaxFilterLoadHashFuncs)
        return tooManyHashFuncs("MsgFilterLoad.VornEncode", HashFuncs);
    if (auto err = WriteVarBytes(w, pver, Filter)) return err;
    if (auto err = writeElement(w, HashFuncs)) return err;
    if (auto err = writeElement(w, Tweak)) return err;
    return writeElement(w, static_cast<uint8_t>(Flags));
}

}  // namespace wire
