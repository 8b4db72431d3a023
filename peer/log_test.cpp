/*
 * Compares the summaries and sanitized texts with exact expected strings, one table row per case.
 * The message table runs under a fixture that pins the time zone, because transaction and block
 * summaries print local times. Messages are built before the table, which only refers to them.
 */
#include "peer/log.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "wire/msgaddr.h"
#include "wire/msgblock.h"
#include "wire/msgblocktxn.h"
#include "wire/msgcfheaders.h"
#include "wire/msgcmpctblock.h"
#include "wire/msggetblocks.h"
#include "wire/msggetblocktxn.h"
#include "wire/msggetcfheaders.h"
#include "wire/msggetdata.h"
#include "wire/msggetheaders.h"
#include "wire/msgheaders.h"
#include "wire/msginv.h"
#include "wire/msgnotfound.h"
#include "wire/msgping.h"
#include "wire/msgreject.h"
#include "wire/msgsendcmpct.h"
#include "wire/msgtx.h"
#include "wire/msgverack.h"
#include "wire/msgversion.h"

namespace peer {
namespace {

// Different arguments give different hashes, enough to tell the stop hash from a locator entry.
chainhash::Hash hashOf(uint8_t b) {
    chainhash::Hash h;
    h[31] = b;
    return h;
}

class LogText : public ::testing::Test {
  protected:
    // Summaries print times in the local zone; pin it so the texts are fixed.
    void SetUp() override {
        const char* tz = getenv("TZ");
        // Copied into a string because setenv may invalidate the pointer from getenv. An unset TZ
        // is kept apart from an empty one, as the two can mean different zones.
        saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
        setenv("TZ", "UTC", 1);
        // localtime_r need not reread TZ by itself, so the change is applied explicitly.
        tzset();
    }
    void TearDown() override {
        // The environment belongs to the whole process, so later tests would otherwise run in UTC.
        if (saved_) {
            setenv("TZ", saved_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

  private:
    std::optional<std::string> saved_;
};

TEST_F(LogText, MessageSummaries) {
    using namespace wire;
    auto h = hashOf(0xab);
    std::string hs = h.String();

    auto tx = std::make_unique<MsgTx>(1);
    TxIn in;
    in.SignatureScript = {0x51};
    tx->AddTxIn(in);
    // This lock time and tx2's sit on either side of the threshold between heights and times.
    tx->LockTime = 499'999'999;
    auto tx2 = std::make_unique<MsgTx>(1);
    tx2->LockTime = 500'000'000;

    auto blk = std::make_unique<MsgBlock>();
    blk->Header.Version = 4;
    blk->Header.Timestamp = std::chrono::sys_seconds(std::chrono::seconds(1231006505));

    // Uses a type number that invSummary has no case for, to reach its "unknown" text.
    auto inv1 = NewMsgInv();
    (void)inv1->AddInvVect(InvVect{static_cast<InvType>(5), h});
    // Two vectors of different kinds: with more than one, only the count is shown.
    auto inv2 = NewMsgInv();
    (void)inv2->AddInvVect(NewInvVect(InvTypeTx, h));
    (void)inv2->AddInvVect(NewInvVect(InvTypeBlock, h));
    auto gd = std::make_unique<MsgGetData>();
    (void)gd->AddInvVect(NewInvVect(InvTypeCmpctBlock, h));

    // The getheaders message has no locator and the getblocks message has one, covering both forms
    // of locatorSummary.
    auto gh = NewMsgGetHeaders();
    gh->HashStop = h;
    auto gb = NewMsgGetBlocks(h);
    (void)gb->AddBlockLocatorHash(hashOf(1));

    // The control byte must vanish for the command to match "block" and the hash to be appended.
    // The reason of 300 characters is cut to 250 plus dots.
    auto rej = NewMsgReject("bl\x01ock", RejectInvalid, std::string(300, 'r'));
    rej->Hash = h;
    auto rejTx = NewMsgReject("version", RejectDuplicate, "dup\nlicate");

    // Only the block height 321 is set here; the expected agent and protocol version come from the
    // wire package, so this row must follow changes there.
    auto ver = NewMsgVersion({}, {}, 1, 321);
    auto cmpct = std::make_unique<MsgCmpctBlock>();
    cmpct->Header.Timestamp = blk->Header.Timestamp;
    auto addr = NewMsgAddr();
    auto emptyInv = NewMsgInv();
    auto hdrs = NewMsgHeaders();
    auto sc = NewMsgSendCmpct(true, 1);
    auto ping = NewMsgPing(1);
    auto gcf = std::make_unique<MsgGetCFHeaders>();
    gcf->StartHeight = 9;
    gcf->StopHash = h;

    struct {
        // A reference keeps the dynamic type that messageSummary tests. The temporaries in the
        // last rows live as long as the array, since aggregate initialization with braces extends
        // their lifetime.
        const Message& msg;
        std::string want;
    } cases[] = {
        {*ver, "agent /vornwire:0.5.0/, pver 70016, block 321"},
        {*addr, "0 addr"},
        {*tx, fmt::format("hash {}, 1 inputs, 0 outputs, lock height 499999999", tx->TxHash())},
        {*tx2, fmt::format("hash {}, 0 inputs, 0 outputs, lock 1985-11-05 00:53:20 +0000 UTC",
                           tx2->TxHash())},
        {*blk,
         fmt::format("hash {}, ver 4, 0 tx, 2009-01-03 18:15:05 +0000 UTC", blk->BlockHash())},
        {*cmpct,
         fmt::format("hash {}, ver 0, 0 shortIDs, 0 prefilledTxs, 2009-01-03 18:15:05 +0000 UTC",
                     cmpct->BlockHash())},
        {*emptyInv, "empty"},
        {*inv1, "unknown (5) " + hs},
        {*inv2, "size 2"},
        {*gd, "cmpctblock " + hs},
        {*gh, "no locator, stop " + hs},
        {*gb, fmt::format("locator {}, stop {}", hashOf(1), hs)},
        {*hdrs, "num 0"},
        {*gcf, "start_height=9, stop_hash=" + hs},
        {*sc, "announce=true"},
        {*rej,
         "cmd block, code REJECT_INVALID, reason " + std::string(250, 'r') + "..., hash " + hs},
        {*rejTx, "cmd version, code REJECT_DUPLICATE, reason duplicate"},
        {MsgGetBlockTxns(), "indexes 0"},
        {MsgBlockTxns(), "txs 0"},
        {MsgVerAck(), ""},
        {*ping, ""},
    };
    // The command is printed on failure to identify the row.
    for (const auto& c : cases) EXPECT_EQ(messageSummary(c.msg), c.want) << c.msg.Command();
}

// No times are printed here, so the fixture is not needed.
TEST(Log, SanitizeString) {
    // A limit of 0 means none. "abc" under a limit of 3 pins the boundary: a text of exactly the
    // limit gets no dots.
    struct {
        std::string in;
        size_t max;
        std::string want;
    } cases[] = {
        {"line\nbreak\ttab caf\xc3\xa9!", 0, "linebreaktab caf"},
        {"ok .,;_/:?@ 0123456789", 0, "ok .,;_/:?@ 0123456789"},
        {"abcdef", 3, "abc..."},
        {"abc", 3, "abc"},
        {"<script>", 0, "script"},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitizeString(c.in, c.max), c.want) << c.in;
}

}  // namespace
}  // namespace peer
