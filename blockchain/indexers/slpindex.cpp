/*
 * Indexes token transactions: a transaction's hash leads to its token's number, type and script,
 * and the number leads to the token's metadata. ConnectBlock judges a block's transactions in
 * dependency order, holds the records of the token transactions among them in memory and writes
 * them sorted at the end of the block. New cache entries, the number counter and the graph queue
 * wait in one pendingUpdate per database transaction and are brought up to date when it commits.
 * Init must set the counter before blocks are connected, or numbers already in use would be given
 * again. Pool transactions go to the cache alone, and a background task feeds committed ones to
 * the graph search db.
 */
#include "blockchain/indexers/slpindex.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <ranges>

#include "base/endian.h"
#include "base/io.h"
#include "blockchain/indexers/log.h"
#include "database/error.h"
#include "vornutil/block.h"
#include "vornutil/tx.h"

namespace indexers {

namespace {

std::string tokenHex(const chainhash::Hash& id) { return base::HexEncode(id); }

// Room for n more, growing geometrically: a catch-up update adds every block of its
// batch to the same lists, and an exact reserve per block would move all of them each time.
template <typename V>
void reserveMore(V& v, size_t n) {
    // A full list of 100 asked for 10 more grows to 200, not 110. One with 8 free places asked for
    // 5 is left as it is.
    if (v.capacity() - v.size() < n) v.reserve(std::max(v.size() + n, 2 * v.capacity()));
}

}  // namespace

// hardware_concurrency may return 0 when the count is not known, so cpus_ is raised to at least 1;
// the graph loader multiplies it to get its number of tasks.
SlpIndex::SlpIndex(database::DB* db, SlpConfig config, std::shared_ptr<SlpCache> cache)
    : db_(db),
      config_(std::move(config)),
      cache_(std::move(cache)),
      cpus_(std::max(1u, std::thread::hardware_concurrency())) {
    if (config_.SlpGraphSearchEnabled) {
        // Started in the constructor's body, when the members the loop uses have been built.
        graphTask_ = std::jthread([this](std::stop_token stop) { graphQueueLoop(stop); });
    }
}

// The stop request wakes the loop if it is waiting. Transactions still queued are worked off
// first, so the join can take as long as they need.
SlpIndex::~SlpIndex() {
    if (graphTask_.joinable()) {
        graphTask_.request_stop();
        graphTask_.join();
    }
}

std::shared_ptr<SlpIndex> NewSlpIndex(database::DB* db, SlpConfig config,
                                      std::shared_ptr<SlpCache> cache) {
    return std::make_shared<SlpIndex>(db, std::move(config), std::move(cache));
}

// --- The chain's update -------------------------------------------------------------

void SlpIndex::pendingUpdate::clear() {
    // Clearing a vector keeps its memory, which the next update reuses through spare_. pendingFor
    // sets the number anew before the update is used again.
    tokenID = 0;
    entries.clear();
    read.clear();
    dropped.clear();
    metadataTouched.clear();
    numbers.clear();
    tokenIDs.clear();
    minedTxs.clear();
    graphTxs.clear();
    spent.clear();
    // The bucket handle belongs to the database transaction that has ended and must not be carried
    // into the next one.
    records.reset();
    held.clear();
    heldBytes.clear();
    heldStored = 0;
    // The slot table keeps its size and is zeroed, since 0 marks an empty slot.
    std::fill(heldSlots.begin(), heldSlots.end(), 0);
    heldFindable = true;
    heldOrder.clear();
    heldRows.clear();
}

SlpIndex::pendingUpdate& SlpIndex::pendingFor(database::Tx& dbTx) {
    // The update is tied to its database transaction by address. The first call for a transaction
    // creates it and registers the end handler; later calls return the same one.
    if (pendingTx_ != &dbTx || !pending_) {
        pendingTx_ = &dbTx;
        pending_ = spare_ ? std::move(spare_) : std::make_unique<pendingUpdate>();
        // Numbering goes on from the last committed number. A rolled-back update leaves
        // curTokenID_ alone, so the numbers it gave out are given again.
        pending_->tokenID = curTokenID_.load();
        dbTx.OnEnd([this](bool committed) {
            // Detached before anything is applied, so the next transaction starts an update of its
            // own, even if it happens to live at the same address.
            auto p = std::move(pending_);
            pendingTx_ = nullptr;
            if (!p) return;
            if (committed) applyCommitted(*p);
            // An unusually large update's memory is not kept.
            if (p->heldBytes.capacity() > (16u << 20) || p->entries.capacity() > (1u << 20)) return;
            p->clear();
            spare_ = std::move(p);
        });
    }
    return *pending_;
}

void SlpIndex::applyCommitted(pendingUpdate& p) {
    curTokenID_.store(p.tokenID);
    // A cached copy may still show the record as it was before the update, so it is dropped and
    // the next lookup reads the stored one.
    for (const auto& id : p.metadataTouched) cache_->RemoveTokenMetadata(id);
    using kind = pendingUpdate::cacheChange::kind;
    // Replayed in the order they were recorded: a transaction dropped by a disconnected block and
    // indexed again by a later one in the same update ends up cached. c.at is a position in the
    // list that c.what selects.
    for (const auto& c : p.entries) {
        if (c.what == kind::held) {
            const auto& r = p.held[c.at];
            // The script starts after the 6 bytes of number and type, so a record of 40 bytes has
            // a script of 34.
            const uint8_t* script = p.heldBytes.data() + r.off + 6;
            cache_->AddSlpTxEntry(r.txHash, SlpTxEntry{r.number, r.tokenID, r.type,
                                                       base::Bytes(script, script + r.len - 6)});
        } else if (c.what == kind::read) {
            cache_->AddSlpTxEntry(p.read[c.at].first, p.read[c.at].second);
        } else {
            cache_->RemoveSlpTxEntries(std::span(&p.dropped[c.at], 1));
        }
    }
    // This comes after the confirmed entries are cached. As long as a pool entry stays,
    // GetSlpTxEntry finds it first and returns its number 0 in place of the confirmed one.
    removeMempoolSlpTxs(p.minedTxs);
    if (p.graphTxs.empty()) return;
    {
        std::lock_guard lock(queueMu_);
        for (auto& tx : p.graphTxs) graphQueue_.push_back(std::move(tx));
    }
    // WaitGraphQueue waits on the same condition variable, so waking a single waiter could miss
    // the task that has to take the transactions.
    queueCv_.notify_all();
}

namespace {

// mask is the table size less one, and the size is a power of two: with 64 slots the mask is 63,
// and a hash value of 130 falls on slot 2.
size_t slotOf(const chainhash::Hash& h, size_t mask) { return chainhash::Hasher{}(h)&mask; }

// Byte-wise key order of two transaction hashes.
bool hashLess(const chainhash::Hash& a, const chainhash::Hash& b) {
    // Swapping the bytes of a little-endian load makes the integers compare as the bytes do. Keys
    // starting 01 00 and 00 02 load as 1 and 512 when the other bytes are 0; swapped, the first is
    // the larger, as in byte order.
    uint64_t x, y;
    std::memcpy(&x, a.data(), 8);
    std::memcpy(&y, b.data(), 8);
    if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y);
    return std::memcmp(a.data() + 8, b.data() + 8, chainhash::HashSize - 8) < 0;
}

}  // namespace

const SlpIndex::pendingUpdate::heldRecord* SlpIndex::heldFor(const pendingUpdate& p,
                                                             const chainhash::Hash& txHash) const {
    // With the table switched off, or with no record waiting to be stored, there is nothing to
    // find. The second test also keeps the mask from being computed for a table that has no slots
    // yet.
    if (!p.heldFindable || p.heldStored == p.held.size()) return nullptr;
    const size_t mask = p.heldSlots.size() - 1;
    for (size_t i = slotOf(txHash, mask);; i = (i + 1) & mask) {
        // A slot holds the record's position plus one. The search ends at an empty slot, and there
        // is one because holdRecord keeps the table at most half full.
        uint32_t at = p.heldSlots[i];
        if (at == 0) return nullptr;
        if (sameHash(p.held[at - 1].txHash, txHash)) return &p.held[at - 1];
    }
}

// Inlined into its one caller: the call and its six arguments cost a fifth of its work.
[[gnu::always_inline]] inline void SlpIndex::holdRecord(pendingUpdate& p,
                                                        const chainhash::Hash& txHash,
                                                        const chainhash::Hash& tokenID,
                                                        uint32_t number, uint16_t type,
                                                        base::ByteSpan script) {
    // Counts the new record too. The first one finds no table and makes 64 slots; the 33rd needs
    // 66 by the test below, so the table becomes bit_ceil(132) = 256 slots and the waiting records
    // are entered again.
    const size_t waiting = p.held.size() - p.heldStored + 1;
    if (p.heldFindable && 2 * waiting > p.heldSlots.size()) {
        // Kept at most half full; a block's records usually fit the first size.
        p.heldSlots.assign(std::max<size_t>(64, std::bit_ceil(4 * waiting)), 0);
        const size_t mask = p.heldSlots.size() - 1;
        for (size_t at = p.heldStored; at < p.held.size(); ++at) {
            size_t i = slotOf(p.held[at].txHash, mask);
            while (p.heldSlots[i] != 0) i = (i + 1) & mask;
            p.heldSlots[i] = static_cast<uint32_t>(at + 1);
        }
    }
    // Appended, not resized: a resize would first zero what the copy overwrites.
    const size_t off = p.heldBytes.size();
    // The stored form of a record: the number in 4 bytes and the type in 2, both little-endian,
    // then the script. Number 258 with type 129 gives 02 01 00 00 81 00. applyCommitted and
    // buildGraphSearchTokenMap rely on this layout.
    uint8_t head[6];
    base::PutLE32(head, number);
    head[4] = static_cast<uint8_t>(type);
    head[5] = static_cast<uint8_t>(type >> 8);
    p.heldBytes.insert(p.heldBytes.end(), head, head + sizeof head);
    p.heldBytes.insert(p.heldBytes.end(), script.begin(), script.end());
    if (p.heldFindable) {
        // A later record of the same transaction replaces the earlier one.
        const size_t mask = p.heldSlots.size() - 1;
        size_t i = slotOf(txHash, mask);
        while (p.heldSlots[i] != 0 && !sameHash(p.held[p.heldSlots[i] - 1].txHash, txHash))
            i = (i + 1) & mask;
        // The record itself is appended below, so the current size is the position it will get.
        p.heldSlots[i] = static_cast<uint32_t>(p.held.size() + 1);
    }
    // Filled in place: a record built aside and copied in is read back in wider pieces
    // than it was written, which stalls the copy.
    auto& r = p.held.emplace_back();
    r.txHash = txHash;
    r.tokenID = tokenID;
    r.number = number;
    r.type = type;
    // An offset and not a pointer, because heldBytes may move when it grows.
    r.off = static_cast<uint32_t>(off);
    r.len = static_cast<uint32_t>(6 + script.size());
}

// Writes the records held since the last call, from heldStored on, in key order and with one
// PutRows. Of several records for one transaction the last one held is written.
base::Error SlpIndex::storeHeld(pendingUpdate& p) {
    const size_t from = p.heldStored;
    // With no new records p.records may still be unset; dbPutSlpIndexEntry opens it before it
    // holds the first one.
    if (from == p.held.size()) return {};
    // (the key's first 8 bytes as a big-endian number, position): of two records of
    // one transaction the later one sorts last and is kept.
    const size_t n = p.held.size() - from;
    auto& order = p.heldOrder;
    order.resize(n);
    // Transaction ids are uniform: a counting pass on their top bits leaves about one
    // record per bucket, and sorting each bucket alone finishes the order.
    const int bits = std::min(16, std::max(1, static_cast<int>(std::bit_width(n))));
    auto& starts = p.heldBuckets;
    starts.assign((size_t{1} << bits) + 1, 0);
    auto prefixAt = [&](size_t at) {
        uint64_t v;
        std::memcpy(&v, p.held[at].txHash.data(), sizeof v);
        return __builtin_bswap64(v);
    };
    // Counted one place up, so that the running sum leaves in starts[b] the beginning of bucket b.
    // Four buckets with 2, 0, 3 and 1 records give 0, 2, 2, 5, 6.
    for (size_t at = from; at < p.held.size(); ++at) ++starts[(prefixAt(at) >> (64 - bits)) + 1];
    for (size_t b = 1; b < starts.size(); ++b) starts[b] += starts[b - 1];
    for (size_t at = from; at < p.held.size(); ++at) {
        const uint64_t prefix = prefixAt(at);
        // Placing a record moves its bucket's start on by one. In the example the starts end as 2,
        // 2, 5, 6, 6, so that starts[b] has become the end of bucket b.
        order[starts[prefix >> (64 - bits)]++] = {prefix, static_cast<uint32_t>(at)};
    }
    auto less = [&](const std::pair<uint64_t, uint32_t>& a,
                    const std::pair<uint64_t, uint32_t>& b) {
        if (a.first != b.first) return a.first < b.first;
        const auto& x = p.held[a.second].txHash;
        const auto& y = p.held[b.second].txHash;
        if (!sameHash(x, y)) return hashLess(x, y);
        return a.second < b.second;
    };
    // starts[b] is now the end of bucket b. Ids chosen to share their top bits make a
    // large bucket, which the general sort takes.
    for (size_t b = 0, begin = 0; b + 1 < starts.size(); begin = starts[b++]) {
        const size_t end = starts[b];
        // The usual small bucket is sorted by insertion below, in place; more than 16 records
        // would make its quadratic cost felt.
        if (end - begin > 16) {
            std::sort(order.begin() + begin, order.begin() + end, less);
            continue;
        }
        for (size_t i = begin + 1; i < end; ++i) {
            auto v = order[i];
            size_t j = i;
            for (; j > begin && less(v, order[j - 1]); --j) order[j] = order[j - 1];
            order[j] = v;
        }
    }
    auto& rows = p.heldRows;
    rows.clear();
    for (size_t k = 0; k < order.size(); ++k) {
        const auto& r = p.held[order[k].second];
        // Records of one transaction are neighbours with equal prefixes.
        if (k + 1 < order.size() && order[k + 1].first == order[k].first &&
            sameHash(p.held[order[k + 1].second].txHash, r.txHash))
            continue;
        // The rows point into held and heldBytes, so neither list may change until PutRows has
        // returned.
        rows.emplace_back(base::ByteSpan(r.txHash.data(), chainhash::HashSize),
                          base::ByteSpan(p.heldBytes.data() + r.off, r.len));
    }
    // Set before the write, so a failing PutRows is reported once and a later call does not try
    // these records again.
    p.heldStored = p.held.size();
    // The records are looked up in the bucket from now on. An old slot would also stand in the way
    // of the next block's records.
    if (p.heldFindable) std::fill(p.heldSlots.begin(), p.heldSlots.end(), 0);
    return p.records->PutRows(rows);
}

// Reads one record and fills in its token's hash. The record stores the number alone, so the
// caller supplies tokenIDOf to turn that into a hash, and may remember the answers.
base::Result<SlpTxEntry> SlpIndex::fetchRecord(
    database::Tx& dbTx, const chainhash::Hash& txHash,
    const std::function<base::Result<chainhash::Hash>(uint32_t)>& tokenIDOf) {
    if (pendingTx_ == &dbTx && pending_) {
        // Records of the block being connected reach the bucket when storeHeld runs, so a
        // transaction that spends an output from its own block has to be looked up here first.
        if (const auto* r = heldFor(*pending_, txHash)) {
            auto entry = deserializeSlpTxRecord(
                txHash, base::ByteSpan(pending_->heldBytes.data() + r->off, r->len));
            if (!entry) return entry;
            auto id = tokenIDOf(entry->TokenID);
            if (!id) return base::Fail(id.error());
            entry->TokenIDHash = *id;
            return entry;
        }
        // Read through the update's own handle of the bucket, made once.
        auto& p = *pending_;
        if (!p.records) {
            p.records = metaBucket(dbTx, slpIndexKey);
            if (!p.records) return base::Fail(errBucketNil(slpIndexKey));
        }
        return dbFetchSlpIndexEntry(*p.records, txHash, tokenIDOf);
    }
    return dbFetchSlpIndexEntry(dbTx, txHash, tokenIDOf);
}

// Makes the buckets the other methods open by name. The first failure ends the call and is
// returned.
base::Error SlpIndex::Create(database::Tx& dbTx) {
    for (auto name :
         {tokenIDByHashIndexBucketName, tokenMetadataByIDIndexBucketName, slpIndexKey}) {
        auto b = dbTx.Metadata()->CreateBucket(base::AsBytes(name));
        if (!b) return b.error();
    }
    return {};
}

base::Error SlpIndex::dbPutSlpIndexEntry(database::Tx& dbTx, pendingUpdate& p,
                                         const dbSlpIndexEntry& info) {
    const auto& txHash = info.txHash;
    const auto& msg = info.slpMsg;
    const auto& tokenID = info.tokenIDHash;

    std::optional<uint32_t> number;
    // numbers remembers what this update has found or given out, so a token that occurs in many
    // transactions costs one read by hash.
    if (const uint32_t* known = p.numbers.find(tokenID)) {
        number = *known;
    } else if (auto found = dbFetchTokenIDByHash(dbTx, tokenID)) {
        number = *found;
        // A token that is not in the index leaves number empty, which is no error:
        // putTokenMetadata then gives it one.
        p.numbers.add(tokenID, *found);
    } else if (found.error() != errNoTokenIDHashEntry) {
        return found.error();
    }
    // A SEND of a token with a number, by far the most common record, changes no
    // metadata.
    if (msg.Type() != slp::TxType::Send || !number) {
        // Takes number by reference and sets it when it was empty, for GENESIS, MINT and SEND
        // alike. That is why it can be dereferenced below.
        if (auto err = putTokenMetadata(dbTx, p, info, number)) return err;
    }

    if (!p.records) {
        p.records = metaBucket(dbTx, slpIndexKey);
        if (!p.records) return errBucketNil(slpIndexKey);
    }
    // Names the position the record is about to get, so this must come before holdRecord appends
    // it.
    p.entries.push_back(
        {pendingUpdate::cacheChange::kind::held, static_cast<uint32_t>(p.held.size())});
    holdRecord(p, txHash, tokenID, *number, msg.TokenType(), info.slpMsgPkScript);
    // A parsed entry remembered for this hash would be out of date now. The next lookup reads the
    // new record.
    p.spent.erase(txHash);
    return {};
}

base::Error SlpIndex::putTokenMetadata(database::Tx& dbTx, pendingUpdate& p,
                                       const dbSlpIndexEntry& info,
                                       std::optional<uint32_t>& number) {
    const auto& txHash = info.txHash;
    const auto& msg = info.slpMsg;
    const auto& tokenID = info.tokenIDHash;
    // A token gets its number the first time any of its messages is indexed: as a
    // rule its GENESIS, but a SEND of no tokens may name a token that has none yet.
    auto takeNumber = [&] {
        if (!number) {
            // The counter holds the last number given: after 41 the next new token gets 42. The
            // update carries it until applyCommitted publishes it.
            number = ++p.tokenID;
            p.numbers.add(tokenID, *number);
        }
        return *number;
    };

    std::optional<TokenMetadata> update;
    switch (msg.Type()) {
        case slp::TxType::Genesis: {
            takeNumber();
            TokenMetadata md = PlainTokenMetadata(tokenID, msg.TokenType());
            if (msg.TokenType() == slp::TokenTypeNft1Child) {
                if (info.tx.TxIn.empty()) {
                    log().Warnf("entryInfo transaction has no inputs");
                } else {
                    // An NFT child's group is the token of the transaction its first input spends.
                    // That parent may be in the same block, and fetchRecord finds it among the
                    // held records too.
                    const auto& parent = info.tx.TxIn[0].PreviousOutPoint.Hash;
                    auto group =
                        fetchRecord(dbTx, parent, [&](uint32_t n) -> base::Result<chainhash::Hash> {
                            auto md = dbFetchTokenMetadataByID(dbTx, n);
                            if (!md) return base::Fail(md.error());
                            return md->TokenID;
                        });
                    if (group) {
                        md.NftGroupID = group->TokenIDHash;
                    } else {
                        log().Warnf("failed to fetch nft parent token ID {}: {}", parent,
                                    group.error().Message());
                    }
                }
            } else if (msg.MintBatonVout() > 1) {
                // A baton output of 0 or 1 leaves the record without a baton; from 2 on, this
                // transaction's hash and that output are where it now is.
                md.MintBatonHash = txHash;
                md.MintBatonVout = msg.MintBatonVout();
            }
            update = md;
            break;
        }
        case slp::TxType::Mint: {
            takeNumber();
            // The record is written anew, so a MINT that passes no baton on also removes the one
            // stored before.
            TokenMetadata md = PlainTokenMetadata(tokenID, msg.TokenType());
            if (msg.MintBatonVout() > 1) {
                md.MintBatonHash = txHash;
                md.MintBatonVout = msg.MintBatonVout();
            }
            update = md;
            break;
        }
        case slp::TxType::Send:
            // The token has no record yet, so a plain one is stored under the new number.
            // Otherwise lookups by this number would find no metadata, and Init's scan would stop
            // at it.
            if (!number) {
                takeNumber();
                update = PlainTokenMetadata(tokenID, msg.TokenType());
            }
            break;
    }

    if (update) {
        base::Error err;
        if (update->SlpVersion == slp::TokenTypeNft1Child && !update->NftGroupID) {
            // No message may stop the chain: a record whose group cannot be named is
            // kept without it.
            err = dbPutTokenIDIndexEntryUnchecked(dbTx, *number, *update);
        } else {
            err = dbPutTokenIDIndexEntry(dbTx, *number, *update);
        }
        if (err) {
            return base::Errorf("failed to update db for token id: {}, this should never happen",
                                tokenID);
        }
        // The cached copy is dropped when the update commits, not here, because the change may
        // still be rolled back.
        p.metadataTouched.push_back(tokenID);
    }
    return {};
}

// Clears the stored baton of a token when the input spends that very output. Returns true if it
// did and false if there was nothing to clear; an error means the metadata could not be written.
base::Result<bool> SlpIndex::checkBurnedInputForMintBaton(database::Tx& dbTx,
                                                          const BurnedInput& b) {
    const auto& msg = b.SlpMsg;
    if (msg.TokenType() == slp::TokenTypeNft1Child) return false;
    // A MINT that put its baton on output 2 is affected by an input spending its output 2, but not
    // by one spending output 1, which may carry tokens.
    if (msg.Type() == slp::TxType::Send || msg.MintBatonVout() == 0 ||
        msg.MintBatonVout() != b.TxInput.PreviousOutPoint.Index) {
        return false;
    }
    uint32_t number = b.Entry.TokenID;
    if (number == 0) {
        // An entry of a pool transaction: the stored number, if the token has one.
        auto found = dbFetchTokenIDByHash(dbTx, b.Entry.TokenIDHash);
        if (!found) return false;
        number = *found;
    }
    // A record without a baton replaces the old one. Child tokens, whose group this would lose,
    // have been turned away above.
    TokenMetadata md = PlainTokenMetadata(b.Entry.TokenIDHash, b.Entry.SlpVersionType);
    if (dbPutTokenIDIndexEntry(dbTx, number, md)) {
        return base::Fail(
            base::Errorf("could not update token metadata for token id: {}", b.Entry.TokenIDHash));
    }
    pendingFor(dbTx).metadataTouched.push_back(b.Entry.TokenIDHash);
    return true;
}

base::Error SlpIndex::ConnectBlock(database::Tx& dbTx, const vornutil::Block& block,
                                   const std::vector<blockchain::SpentTxOut>&) {
    auto& p = pendingFor(dbTx);
    auto lookup = [&](const chainhash::Hash& h) -> const ParsedSlpEntry* {
        // A transaction whose outputs are spent several times within the update is read and parsed
        // once. Misses are not remembered and are looked up again.
        if (const auto* known = p.spent.find(h)) return known;
        auto entry = GetSlpIndexEntry(dbTx, h);
        if (!entry) {
            log().Tracef("no slp input entry for {}, {}", h, entry.error().Message());
            return nullptr;
        }
        auto msg = slp::ParseSlpScript(entry->SlpOpReturn);
        return &p.spent.add(h, ParsedSlpEntry{std::move(*entry), std::move(msg)});
    };
    // The hash of the transaction being judged, from its wrapper: computed once.
    const chainhash::Hash* txHash = nullptr;
    auto record = [&](const wire::MsgTx& tx, const slp::Message& msg,
                      const chainhash::Hash& tokenIDHash) -> base::Error {
        // For a MINT the cached metadata is dropped at once, besides the drop at commit that
        // putTokenMetadata arranges. A reader may have cached the old record again in between.
        if (msg.Type() == slp::TxType::Mint && cache_->GetTokenMetadata(tokenIDHash)) {
            log().Debugf("clear token metadata cache for {}", tokenHex(tokenIDHash));
            cache_->RemoveTokenMetadata(tokenIDHash);
        }
        return dbPutSlpIndexEntry(dbTx, p, {tx, *txHash, msg, tokenIDHash, tx.TxOut[0].PkScript});
    };

    std::vector<BurnedInput> burned;
    const auto& txs = block.Transactions();
    // Room for a record from each of the block's transactions, so the lists need not grow while it
    // is judged.
    reserveMore(p.entries, txs.size());
    reserveMore(p.held, txs.size());
    bool namesListed = true;
    const auto order = topologicalOrder(txs, &namesListed);
    // When this is false, holdRecord fills no slot table, and heldFor finds nothing of this block
    // until storeHeld has written it.
    p.heldFindable = namesListed;
    // Every transaction's hash is listed now, while the order's pass has left them at
    // hand, in one copy, and taken back below if the block fails.
    const size_t minedFrom = p.minedTxs.size();
    // These are the hashes of the whole block, token transactions or not; for one without a pool
    // entry the later removal does nothing.
    auto hashes = txs | std::views::transform(
                            [](const auto& t) -> const chainhash::Hash& { return t->Hash(); });
    p.minedTxs.insert(p.minedTxs.end(), hashes.begin(), hashes.end());
    // One for the block: a result made and moved out per transaction costs more than
    // the judgement of most.
    SlpTxCheck checked;
    auto judged = [&]() -> base::Error {
        // order gives positions in txs. A parent from the same block must come before its child,
        // because the child's inputs are judged by the parent's record.
        for (uint32_t at : order) {
            const auto& wrapped = txs[at];
            const auto& txp = wrapped->MsgTx();
            const auto& tx = *txp;
            txHash = &wrapped->Hash();
            // checked is shared by the whole block, so the last transaction's result has to be
            // wiped first.
            checked.Valid = false;
            checked.BurnedInputs.clear();
            if (auto err = internal::checkSlpTx(tx, *txHash, lookup, record, checked)) {
                log().Criticalf("{}", err.Message());
                return err;
            }
            if (!checked.Valid) {
                // A transaction that is not valid burns whatever token outputs it spends. Inputs
                // without an entry carry no tokens and are passed over.
                for (const auto& in : tx.TxIn) {
                    auto entry = GetSlpIndexEntry(dbTx, in.PreviousOutPoint.Hash);
                    if (!entry) {
                        log().Debugf("slp entry does not exist for this transaction {}",
                                     in.PreviousOutPoint.Hash);
                        continue;
                    }
                    auto msg = slp::ParseSlpScript(entry->SlpOpReturn);
                    // Scripts are indexed after they have been parsed, so one that does not parse
                    // now means a damaged record, and the block fails.
                    if (!msg) {
                        auto err = base::Errorf("failed to parse slp message stored in db {}",
                                                in.PreviousOutPoint.Hash);
                        log().Criticalf("{}", err.Message());
                        return err;
                    }
                    burned.push_back(BurnedInput{&tx, in, std::move(*msg), std::move(*entry)});
                }
            }
            // A valid transaction can burn inputs as well; checkSlpTx has listed them. They are
            // moved out, as the list is cleared for the next transaction anyway.
            for (auto& b : checked.BurnedInputs) burned.push_back(std::move(b));
            if (checked.Valid && config_.SlpGraphSearchEnabled) p.graphTxs.push_back(txp);
        }
        return {};
    }();
    // Stored on failure too, so that the update holds what it held before the failure.
    auto stored = storeHeld(p);
    // One update may span several blocks, so the list is cut back to where this block began.
    // Hashes left in it would have their pool entries removed if the update still commits.
    if (judged || stored) p.minedTxs.resize(minedFrom);
    if (judged) return judged;
    if (stored) return stored;
    // Done after the whole block is judged. A baton created and burned in the same block has its
    // metadata written first and cleared here; the other way round the burned baton would stay on
    // record.
    for (const auto& b : burned) {
        auto cleared = checkBurnedInputForMintBaton(dbTx, b);
        if (!cleared) {
            log().Criticalf("{}", cleared.error().Message());
            return cleared.error();
        }
    }
    return {};
}

base::Error SlpIndex::DisconnectBlock(database::Tx& dbTx, const vornutil::Block& block,
                                      const std::vector<blockchain::SpentTxOut>&) {
    auto& p = pendingFor(dbTx);
    std::vector<chainhash::Hash> removed;
    auto err = dbRemoveSlpIndexEntries(dbTx, block, &removed);
    // Parsed entries may belong to the transactions just removed, and a block connected later in
    // the same update must not find them.
    p.spent.clear();
    // Runs before err is returned, so that entries removed ahead of a failure are dropped from the
    // cache too if the update commits.
    for (const auto& h : removed) {
        p.entries.push_back(
            {pendingUpdate::cacheChange::kind::dropped, static_cast<uint32_t>(p.dropped.size())});
        p.dropped.push_back(h);
    }
    return err;
}

base::Error SlpIndex::Init() {
    uint32_t highest = 0;
    base::Error scanErr;
    auto err = db_->View([&](database::Tx& dbTx) -> base::Error {
        // Tries the numbers one by one until one has no metadata, which relies on their being
        // given without gaps. With 1, 2 and 3 stored, the miss at 4 gives 3; an empty index gives
        // 0. The count starts at 1 because 0 marks pool entries.
        for (uint32_t id = 1;; ++id) {
            auto md = dbFetchTokenMetadataByID(dbTx, id);
            if (md) {
                highest = id;
                continue;
            }
            // A missing record is the normal end of the scan. Another error is kept apart, so that
            // it can be reported with its own text.
            if (md.error() != errNoTokenMetadataEntry) scanErr = md.error();
            return {};
        }
    });
    if (err) return err;
    if (scanErr) return base::Errorf("could not init slp index: {}", scanErr.Message());
    log().Tracef("Forward scan (highest known {}, next unknown {})", highest, highest + 1);
    curTokenID_.store(highest);
    log().Infof("Current number of slp tokens in index: {}", highest);
    return {};
}

// --- Lookups ------------------------------------------------------------------------

base::Result<SlpTxEntry> SlpIndex::GetSlpIndexEntry(database::Tx& dbTx,
                                                    const chainhash::Hash& txHash) {
    // The cache comes first, and with it the pool entries, so the result may have the number 0.
    if (auto e = cache_->GetSlpTxEntry(txHash)) {
        log().Debugf("using slp txn entry cache for txid {}", txHash);
        return std::move(*e);
    }
    // Within the chain's update the inputs of a block's transfers mostly name a few
    // tokens: each number's metadata is read once.
    auto entry =
        pendingTx_ != &dbTx || !pending_
            ? dbFetchSlpIndexEntry(dbTx, txHash)
            : fetchRecord(dbTx, txHash, [&](uint32_t number) -> base::Result<chainhash::Hash> {
                  auto& ids = pending_->tokenIDs;
                  if (auto it = ids.find(number); it != ids.end()) return it->second;
                  auto md = dbFetchTokenMetadataByID(dbTx, number);
                  if (!md) return base::Fail(md.error());
                  ids.emplace(number, md->TokenID);
                  return md->TokenID;
              });
    if (!entry) return entry;
    // Within the chain's update the entry may yet be rolled back: it is cached once
    // the update commits.
    if (!dbTx.Metadata()->Writable()) {
        cache_->AddSlpTxEntry(txHash, *entry);
    } else if (pendingTx_ == &dbTx) {
        // Records the position the copy is about to get in read, hence before it is appended. A
        // writable transaction without a pending update caches nothing, as nobody would tell
        // whether it committed.
        pending_->entries.push_back(
            {pendingUpdate::cacheChange::kind::read, static_cast<uint32_t>(pending_->read.size())});
        pending_->read.emplace_back(txHash, *entry);
    }
    return entry;
}

// Changes its argument: an entry with number 0 gets the stored number, when the metadata is not
// cached and the token has one.
base::Result<TokenMetadata> SlpIndex::GetTokenMetadata(database::Tx& dbTx, SlpTxEntry& entry) {
    if (auto md = cache_->GetTokenMetadata(entry.TokenIDHash)) {
        log().Debugf("using token metadata cache for {}", tokenHex(entry.TokenIDHash));
        return std::move(*md);
    }
    if (entry.TokenID == 0) {
        auto number = dbFetchTokenIDByHash(dbTx, entry.TokenIDHash);
        if (!number) {
            log().Debugf("db is missing tokenID {}", tokenHex(entry.TokenIDHash));
            return base::Fail(number.error());
        }
        entry.TokenID = *number;
    }
    auto md = dbFetchTokenMetadataByID(dbTx, entry.TokenID);
    if (!md) return md;
    // A writable transaction may see metadata that is rolled back later, so it leaves the cache
    // alone.
    if (!dbTx.Metadata()->Writable()) cache_->AddTempTokenMetadata(*md);
    return md;
}

// --- Pool entries -------------------------------------------------------------------

void SlpIndex::recordPoolTx(const wire::MsgTx& tx, const chainhash::Hash& txHash,
                            const slp::Message& msg, const chainhash::Hash& tokenIDHash) {
    const auto& script = tx.TxOut[0].PkScript;
    // The number is 0 because tokens get theirs when a block is connected. Lookups that need it go
    // by the token's hash.
    cache_->AddMempoolSlpTxEntry(txHash, SlpTxEntry{0, tokenIDHash, msg.TokenType(),
                                                    base::Bytes(script.begin(), script.end())});

    if (msg.Type() == slp::TxType::Genesis) {
        log().Debugf("adding slp genesis token metadata for {}", tokenHex(tokenIDHash));
        TokenMetadata md = PlainTokenMetadata(tokenIDHash, msg.TokenType());
        if (msg.TokenType() == slp::TokenTypeNft1Child) {
            const auto& parent = tx.TxIn[0].PreviousOutPoint.Hash;
            auto err = db_->View([&](database::Tx& dbTx) -> base::Error {
                // The parent may itself be a pool transaction, which the cache answers for.
                auto group = GetSlpIndexEntry(dbTx, parent);
                if (!group) return group.error();
                md.NftGroupID = group->TokenIDHash;
                return {};
            });
            // The metadata is cached below all the same, without a group.
            if (err) {
                log().Debugf(
                    "AddPotentialSlpEntries: nft child genesis has invalid group in txn {}: {}",
                    txHash, err.Message());
            }
        } else if (msg.MintBatonVout() > 1) {
            md.MintBatonHash = txHash;
            md.MintBatonVout = msg.MintBatonVout();
        }
        cache_->AddTempTokenMetadata(md);
        return;
    }
    if (msg.Type() != slp::TxType::Mint) return;

    log().Debugf("adding slp mint token metadata for {}", tokenHex(tokenIDHash));
    auto err = db_->View([&](database::Tx& dbTx) -> base::Error {
        // The entry was put in the cache above, so this normally needs no read. Its number is 0,
        // and GetTokenMetadata looks up the real one if the metadata is not cached.
        auto entry = GetSlpIndexEntry(dbTx, txHash);
        if (!entry) {
            return base::Errorf("could not retreive token entry for mint txn {}: {}", txHash,
                                entry.error().Message());
        }
        auto md = GetTokenMetadata(dbTx, *entry);
        if (!md) {
            return base::Errorf("could not retreive token metadata for mint txn {}: {}", txHash,
                                md.error().Message());
        }
        if (msg.MintBatonVout() <= 1) {
            return base::Errorf("invalid mint baton for mint txn {}: ", txHash);
        }
        // The baton is changed on top of the existing metadata, so its other fields are kept.
        md->MintBatonHash = txHash;
        md->MintBatonVout = msg.MintBatonVout();
        cache_->AddTempTokenMetadata(*md);
        return {};
    });
    // A failure costs the metadata update and nothing more; the pool entry stays and the
    // transaction still counts as valid.
    if (err) log().Debugf("AddPotentialSlpEntries: {}", err.Message());
}

// Judges one pool transaction and, if it is a token transaction, records it in the cache. The
// database is used for reading inputs. False means it is not valid; an error means it could not be
// judged.
base::Result<bool> SlpIndex::AddPotentialSlpEntries(database::Tx& dbTx, const wire::MsgTx& tx) {
    const auto txHash = tx.TxHash();
    auto checked = CheckSlpTx(
        tx, txHash, [&](const chainhash::Hash& h) { return GetSlpIndexEntry(dbTx, h); },
        [&](const wire::MsgTx& t, const slp::Message& msg,
            const chainhash::Hash& tokenIDHash) -> base::Error {
            recordPoolTx(t, txHash, msg, tokenIDHash);
            return {};
        });
    if (!checked) return base::Fail(checked.error());
    return checked->Valid;
}

void SlpIndex::removeMempoolSlpTxs(std::span<const chainhash::Hash> txHashes) {
    if (config_.SlpGraphSearchEnabled) {
        // The graph load takes the pool entries too: they stay until it has them.
        std::lock_guard lock(graphMu_);
        // Entries left behind here are not lost track of: the pool map drops its oldest ones when
        // it is full.
        if (!graphSearchDb_ || !graphSearchDb_->IsLoaded()) return;
    }
    cache_->RemoveMempoolSlpTxHashes(txHashes);
}

void SlpIndex::RemoveMempoolTxs(std::span<const chainhash::Hash> txHashes) {
    for (const auto& h : txHashes) {
        // The shared pointer keeps the entry alive while it is parsed, even if another task
        // removes it from the map. The entries themselves must go last, since the token is read
        // from them.
        auto item = cache_->GetMempoolItem(h);
        if (!item) continue;
        // A pool GENESIS or MINT may have set the token's cached metadata (its baton);
        // the next lookup reads the stored record instead.
        auto msg = slp::ParseSlpScript(item->SlpOpReturn);
        if (msg && msg->Type() != slp::TxType::Send) cache_->RemoveTokenMetadata(item->TokenIDHash);
    }
    cache_->RemoveMempoolSlpTxHashes(txHashes);
}

// --- Graph search -------------------------------------------------------------------

GraphSearchDbState SlpIndex::GetGraphSearchDb() const {
    if (!config_.SlpGraphSearchEnabled) {
        return {nullptr, base::Errorf("slp graph search is not enabled")};
    }
    std::shared_ptr<slpgraphsearch::Db> gs;
    {
        std::lock_guard lock(graphMu_);
        // Copied under the lock and used outside it, so a slow call on the db does not hold up the
        // others that need graphMu_.
        gs = graphSearchDb_;
    }
    if (!gs) {
        return {nullptr,
                base::Errorf("an internal error has occurred, slp graph search db has not been "
                             "created yet")};
    }
    // These two states return the db along with the error, so a caller can tell them from a db
    // that does not exist.
    if (!gs->IsLoaded()) return {gs, base::Errorf("graph search db is loading")};
    if (!gs->IsReady()) return {gs, base::Errorf("graph search db is waiting on the next block")};
    return {gs, {}};
}

void SlpIndex::AddGraphSearchTxn(const wire::MsgTx& tx) {
    std::shared_ptr<slpgraphsearch::Db> gs;
    {
        std::lock_guard lock(graphMu_);
        gs = graphSearchDb_;
    }
    if (!gs) return;
    // The first committed transaction after the load makes the db ready, which is the next block
    // that GetGraphSearchDb speaks of. The result is ignored and the transaction is added either
    // way.
    if (!gs->IsReady()) (void)gs->SetReady();
    if (auto err = gs->AddTxn(tx)) {
        log().Criticalf("Failed to add transcation {} to graph search db due to error: {}",
                        tx.TxHash(), err.Message());
    }
}

void SlpIndex::graphQueueLoop(std::stop_token stop) {
    for (;;) {
        std::shared_ptr<const wire::MsgTx> tx;
        {
            std::unique_lock lock(queueMu_);
            // After a stop request the wait still returns true while the queue has items, so the
            // loop ends once it is empty.
            if (!queueCv_.wait(lock, stop, [&] { return !graphQueue_.empty(); })) return;
            tx = std::move(graphQueue_.front());
            graphQueue_.pop_front();
            // Counted under the same lock as the removal. Otherwise WaitGraphQueue could see an
            // empty queue while the last transaction is still being added.
            ++graphBusy_;
        }
        // Runs without queueMu_, so a commit can queue more transactions meanwhile.
        AddGraphSearchTxn(*tx);
        {
            std::lock_guard lock(queueMu_);
            --graphBusy_;
        }
        queueCv_.notify_all();
    }
}

void SlpIndex::WaitGraphQueue() {
    std::unique_lock lock(queueMu_);
    // Both tests are needed: the queue may be empty with one transaction still in hand. Without
    // graph search nothing is queued and this returns at once.
    queueCv_.wait(lock, [&] { return graphQueue_.empty() && graphBusy_ == 0; });
}

base::Result<std::unordered_map<chainhash::Hash, chainhash::Hash, chainhash::Hasher>>
SlpIndex::buildGraphSearchTokenMap() {
    std::unordered_map<chainhash::Hash, chainhash::Hash, chainhash::Hasher> out;
    // One read transaction covers the records and the metadata, so both come from the same state
    // of the database.
    auto err = db_->View([&](database::Tx& dbTx) -> base::Error {
        auto b = metaBucket(dbTx, slpIndexKey);
        if (!b) return errBucketNil(slpIndexKey);
        std::unordered_map<uint32_t, chainhash::Hash> byNumber;
        return b->ForEach([&](base::ByteSpan key, base::ByteSpan value) -> base::Error {
            auto hash = chainhash::NewHash(key);
            if (!hash) return hash.error();
            if (value.size() < 4) {
                return database::MakeError(database::ErrCorruption,
                                           fmt::format("corrupt slp index entry for {}", *hash));
            }
            // The first 4 bytes of a record are its token's number. byNumber keeps the hash found
            // for it, so a token with many transactions has its metadata read once.
            uint32_t number = base::GetLE32(value.data());
            auto it = byNumber.find(number);
            if (it == byNumber.end()) {
                auto md = dbFetchTokenMetadataBySerializedID(dbTx, value.first(4));
                if (!md) return md.error();
                it = byNumber.emplace(number, md->TokenID).first;
            }
            out.emplace(*hash, it->second);
            return {};
        });
    });
    if (err) return base::Fail(err);
    (void)cache_->ForEachMempoolItem([&](const chainhash::Hash& h, const SlpTxEntry& e) {
        // emplace leaves a hash already taken from the database as it is, so a transaction that is
        // both stored and in the pool map counts once.
        out.emplace(h, e.TokenIDHash);
        return base::Error{};
    });
    log().Infof("SLP graph search is loading {} transactions...", out.size());
    return out;
}

// Fetches, decodes and adds one transaction. An error concerns this transaction alone: the loader
// logs it and goes on with the next.
base::Error SlpIndex::fetchGraphTxn(slpgraphsearch::Db& gs, const FetchTxnFunc& fetchTxn,
                                    const chainhash::Hash& hash) {
    auto bytes = fetchTxn(hash);
    if (!bytes) {
        log().Debugf("slp graph search transaction {} was not found", hash);
        return base::Errorf("transaction has no outputs");
    }
    wire::MsgTx tx;
    base::BytesReader r(*bytes);
    if (auto err = tx.Deserialize(r)) {
        return base::Errorf("loadSlpGraphSearchDb failed to deserialize transaction: {}",
                            err.Message());
    }
    return gs.AddTxn(std::move(tx));
}

void SlpIndex::LoadSlpGraphSearchDb(const FetchTxnFunc& fetchTxn, base::WaitGroup* initWg,
                                    const std::atomic<int32_t>* interrupt) {
    std::shared_ptr<slpgraphsearch::Db> gs;
    {
        std::lock_guard lock(graphMu_);
        // The db is created under the lock, so of two callers one does the load and the other
        // returns.
        if (graphSearchDb_ || !config_.SlpGraphSearchEnabled) return;
        graphSearchDb_ = gs = std::make_shared<slpgraphsearch::Db>();
    }
    // Signalled when the db exists, not when it is filled, so those waiting do not sit through the
    // load.
    if (initWg) initWg->Done();

    auto tokenMap = buildGraphSearchTokenMap();
    if (!tokenMap) {
        log().Debugf("slp graph search failed to load with error: {}", tokenMap.error().Message());
        return;
    }
    std::vector<chainhash::Hash> hashes;
    hashes.reserve(tokenMap->size());
    for (const auto& [h, _] : *tokenMap) hashes.push_back(h);
    log().Debugf("fetching {} transactions for slp graph search db...", hashes.size());

    // On 8 processors this is 24 tasks. With 24 transactions or fewer the calling thread does the
    // work itself.
    const size_t maxTasks = 3 * static_cast<size_t>(cpus_.load());
    std::atomic<size_t> next{0};
    std::atomic<size_t> txnCount{0};
    std::atomic<bool> stopped{false};
    // Takes list items until none is left or the node shuts down.
    auto work = [&] {
        for (;;) {
            if (stopped.load()) return;
            if (interrupt && interrupt->load() == 1) {
                // exchange returns the old value, so a single task logs the warning however many
                // see the signal.
                if (!stopped.exchange(true)) {
                    log().Warnf("slp graph search loading interupted signal received");
                }
                return;
            }
            // Hands each position to one task. At the end the tasks push the counter past the
            // size, which does no harm.
            size_t i = next.fetch_add(1);
            if (i >= hashes.size()) return;
            // Counts the attempts, including those that fail below.
            size_t n = txnCount.fetch_add(1);
            if (n > 0 && n % 10000 == 0)
                log().Infof("slp graph search {} transactions loaded...", n);
            if (auto err = fetchGraphTxn(*gs, fetchTxn, hashes[i]))
                log().Warnf("{}", err.Message());
        }
    };
    if (maxTasks < hashes.size()) {
        log().Debugf("loading slp graph search transactions concurrently");
        // The vector's end joins the tasks, so they have finished before the db is marked as
        // loaded and before the counters they share go away.
        std::vector<std::jthread> tasks;
        tasks.reserve(maxTasks);
        for (size_t t = 0; t < maxTasks; ++t) tasks.emplace_back(work);
    } else {
        work();
    }
    if (auto err = gs->SetLoaded()) {
        log().Debugf("couldn't set state to loaded: {}", err.Message());
        return;
    }
    log().Infof("slp graph search finished fetching {} transactions", txnCount.load());
}

}  // namespace indexers
