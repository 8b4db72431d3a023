// The compiled schema against the API's own tables: every message and field, the
// enumerations and the service's methods, then the wire forms other clients rely on.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "vornrpc/pb/vornrpc.grpc.pb.h"
#include "vornrpc/pb/vornrpc.pb.h"

namespace pb {
namespace {

namespace gp = google::protobuf;

const gp::FileDescriptor* schema() {
    return gp::DescriptorPool::generated_pool()->FindFileByName("vornrpc.proto");
}

// Names as the API writes them: without the package, nested types by their parents' names.
std::string shortName(const std::string& full) {
    return full.starts_with("pb.") ? full.substr(3) : full;
}

std::string lowerCamel(const std::string& name) {
    std::string out;
    bool upper = false;
    for (char c : name) {
        if (c == '_') {
            upper = true;
        } else {
            out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
            upper = false;
        }
    }
    return out;
}

// "<number> <name> [repeated] <type> [oneof <name>] [packed] [js_string]", plus a marker for
// anything the API does not ask for (explicit presence, other options, a JSON name override).
std::string fieldLine(const gp::FieldDescriptor* f) {
    std::string s = std::to_string(f->number()) + " " + f->name();
    if (f->is_repeated()) s += " repeated";
    if (f->message_type()) {
        s += " " + shortName(f->message_type()->full_name());
    } else if (f->enum_type()) {
        s += " " + shortName(f->enum_type()->full_name());
    } else {
        s += " " + std::string(f->type_name());
    }
    if (auto* o = f->real_containing_oneof()) s += " oneof " + o->name();
    if (f->is_packed()) s += " packed";
    if (f->options().jstype() == gp::FieldOptions::JS_STRING) s += " js_string";
    if (f->has_optional_keyword()) s += " optional";
    gp::FieldOptions rest = f->options();
    rest.clear_jstype();
    if (rest.ByteSizeLong() != 0) s += " options{" + rest.ShortDebugString() + "}";
    if (f->json_name() != lowerCamel(f->name())) s += " json=" + f->json_name();
    return s;
}

// Every message in declaration order, each followed by the types nested in it.
void walk(const gp::Descriptor* d, std::vector<const gp::Descriptor*>& msgs,
          std::vector<const gp::EnumDescriptor*>& enums) {
    msgs.push_back(d);
    for (int i = 0; i < d->enum_type_count(); i++) enums.push_back(d->enum_type(i));
    for (int i = 0; i < d->nested_type_count(); i++) walk(d->nested_type(i), msgs, enums);
}

struct Schema {
    std::vector<const gp::Descriptor*> msgs;
    std::vector<const gp::EnumDescriptor*> enums;
};

Schema walkSchema() {
    Schema s;
    const auto* file = schema();
    for (int i = 0; i < file->message_type_count(); i++)
        walk(file->message_type(i), s.msgs, s.enums);
    for (int i = 0; i < file->enum_type_count(); i++) s.enums.push_back(file->enum_type(i));
    return s;
}

struct MessageCase {
    std::string_view name;
    std::vector<std::string> fields;
};

const std::vector<MessageCase>& messageCases() {
    static const std::vector<MessageCase> cases = {
        {"GetMempoolInfoRequest", {}},
        {"GetMempoolInfoResponse", {"1 size uint32", "2 bytes uint32"}},
        {"GetMempoolRequest", {"1 full_transactions bool"}},
        {"GetMempoolResponse", {"1 transaction_data repeated GetMempoolResponse.TransactionData"}},
        {"GetMempoolResponse.TransactionData",
         {"1 transaction_hash bytes oneof txids_or_txs",
          "2 transaction Transaction oneof txids_or_txs"}},
        {"GetBlockchainInfoRequest", {}},
        {"GetBlockchainInfoResponse",
         {"1 bitcoin_net GetBlockchainInfoResponse.BitcoinNet", "2 best_height int32",
          "3 best_block_hash bytes", "4 difficulty double", "5 median_time int64",
          "6 tx_index bool", "7 addr_index bool", "8 slp_index bool", "9 slp_graphsearch bool"}},
        {"GetBlockInfoRequest",
         {"1 hash bytes oneof hash_or_height", "2 height int32 oneof hash_or_height"}},
        {"GetBlockInfoResponse", {"1 info BlockInfo"}},
        {"GetBlockRequest",
         {"1 hash bytes oneof hash_or_height", "2 height int32 oneof hash_or_height",
          "3 full_transactions bool"}},
        {"GetBlockResponse", {"1 block Block"}},
        {"GetRawBlockRequest",
         {"1 hash bytes oneof hash_or_height", "2 height int32 oneof hash_or_height"}},
        {"GetRawBlockResponse", {"1 block bytes"}},
        {"GetBlockFilterRequest",
         {"1 hash bytes oneof hash_or_height", "2 height int32 oneof hash_or_height"}},
        {"GetBlockFilterResponse", {"1 filter bytes"}},
        {"GetHeadersRequest", {"1 block_locator_hashes repeated bytes", "2 stop_hash bytes"}},
        {"GetHeadersResponse", {"1 headers repeated BlockInfo"}},
        {"GetTransactionRequest", {"1 hash bytes", "2 include_token_metadata bool"}},
        {"GetTransactionResponse",
         {"1 transaction Transaction", "2 token_metadata SlpTokenMetadata"}},
        {"GetRawTransactionRequest", {"1 hash bytes"}},
        {"GetRawTransactionResponse", {"1 transaction bytes"}},
        {"GetAddressTransactionsRequest",
         {"1 address string", "2 nb_skip uint32", "3 nb_fetch uint32",
          "4 hash bytes oneof start_block", "5 height int32 oneof start_block"}},
        {"GetAddressTransactionsResponse",
         {"1 confirmed_transactions repeated Transaction",
          "2 unconfirmed_transactions repeated MempoolTransaction"}},
        {"GetRawAddressTransactionsRequest",
         {"1 address string", "2 nb_skip uint32", "3 nb_fetch uint32",
          "4 hash bytes oneof start_block", "5 height int32 oneof start_block"}},
        {"GetRawAddressTransactionsResponse",
         {"1 confirmed_transactions repeated bytes", "2 unconfirmed_transactions repeated bytes"}},
        {"GetAddressUnspentOutputsRequest",
         {"1 address string", "2 include_mempool bool", "3 include_token_metadata bool"}},
        {"GetAddressUnspentOutputsResponse",
         {"1 outputs repeated UnspentOutput", "2 token_metadata repeated SlpTokenMetadata"}},
        {"GetUnspentOutputRequest",
         {"1 hash bytes", "2 index uint32", "3 include_mempool bool",
          "4 include_token_metadata bool"}},
        {"GetUnspentOutputResponse",
         {"1 outpoint Transaction.Input.Outpoint", "2 pubkey_script bytes", "3 value int64",
          "4 is_coinbase bool", "5 block_height int32", "6 slp_token SlpToken",
          "7 token_metadata SlpTokenMetadata", "8 cash_token CashToken"}},
        {"GetMerkleProofRequest", {"1 transaction_hash bytes"}},
        {"GetMerkleProofResponse",
         {"1 block BlockInfo", "2 hashes repeated bytes", "3 flags bytes"}},
        {"SubmitTransactionRequest",
         {"1 transaction bytes", "2 skip_slp_validity_check bool",
          "3 required_slp_burns repeated SlpRequiredBurn"}},
        {"SubmitTransactionResponse", {"1 hash bytes"}},
        {"CheckSlpTransactionRequest",
         {"1 transaction bytes", "2 required_slp_burns repeated SlpRequiredBurn",
          "3 use_spec_validity_judgement bool"}},
        {"CheckSlpTransactionResponse",
         {"1 is_valid bool", "2 invalid_reason string", "3 best_height int32"}},
        {"SubscribeTransactionsRequest",
         {"1 subscribe TransactionFilter", "2 unsubscribe TransactionFilter",
          "3 include_mempool bool", "4 include_in_block bool", "5 serialize_tx bool"}},
        {"SubscribeBlocksRequest",
         {"1 full_block bool", "2 full_transactions bool", "3 serialize_block bool"}},
        {"GetSlpTokenMetadataRequest", {"1 token_ids repeated bytes"}},
        {"GetSlpTokenMetadataResponse", {"1 token_metadata repeated SlpTokenMetadata"}},
        {"GetSlpParsedScriptRequest", {"1 slp_opreturn_script bytes"}},
        {"GetSlpParsedScriptResponse",
         {"1 parsing_error string", "2 token_id bytes", "3 slp_action SlpAction",
          "4 token_type SlpTokenType", "5 v1_genesis SlpV1GenesisMetadata oneof slp_metadata",
          "6 v1_mint SlpV1MintMetadata oneof slp_metadata",
          "7 v1_send SlpV1SendMetadata oneof slp_metadata",
          "8 v1_nft1_child_genesis SlpV1Nft1ChildGenesisMetadata oneof slp_metadata",
          "9 v1_nft1_child_send SlpV1Nft1ChildSendMetadata oneof slp_metadata"}},
        {"GetSlpTrustedValidationRequest",
         {"1 queries repeated GetSlpTrustedValidationRequest.Query",
          "2 include_graphsearch_count bool"}},
        {"GetSlpTrustedValidationRequest.Query",
         {"1 prev_out_hash bytes", "2 prev_out_vout uint32",
          "3 graphsearch_valid_hashes repeated bytes"}},
        {"GetSlpTrustedValidationResponse",
         {"1 results repeated GetSlpTrustedValidationResponse.ValidityResult"}},
        {"GetSlpTrustedValidationResponse.ValidityResult",
         {"1 prev_out_hash bytes", "2 prev_out_vout uint32", "3 token_id bytes",
          "4 slp_action SlpAction", "5 token_type SlpTokenType",
          "6 v1_token_amount uint64 oneof validity_result_type js_string",
          "7 v1_mint_baton bool oneof validity_result_type", "8 slp_txn_opreturn bytes",
          "9 graphsearch_txn_count uint32"}},
        {"GetSlpGraphSearchRequest", {"1 hash bytes", "2 valid_hashes repeated bytes"}},
        {"GetSlpGraphSearchResponse", {"1 txdata repeated bytes"}},
        {"BlockNotification",
         {"1 type BlockNotification.Type", "2 block_info BlockInfo oneof block",
          "3 marshaled_block Block oneof block", "4 serialized_block bytes oneof block"}},
        {"TransactionNotification",
         {"1 type TransactionNotification.Type",
          "2 confirmed_transaction Transaction oneof transaction",
          "3 unconfirmed_transaction MempoolTransaction oneof transaction",
          "4 serialized_transaction bytes oneof transaction"}},
        {"BlockInfo",
         {"1 hash bytes", "2 height int32", "3 version int32", "4 previous_block bytes",
          "5 merkle_root bytes", "6 timestamp int64", "7 bits uint32", "8 nonce uint32",
          "9 confirmations int32", "10 difficulty double", "11 next_block_hash bytes",
          "12 size int32", "13 median_time int64"}},
        {"Block", {"1 info BlockInfo", "2 transaction_data repeated Block.TransactionData"}},
        {"Block.TransactionData",
         {"1 transaction_hash bytes oneof txids_or_txs",
          "2 transaction Transaction oneof txids_or_txs"}},
        {"Transaction",
         {"1 hash bytes", "2 version int32", "3 inputs repeated Transaction.Input",
          "4 outputs repeated Transaction.Output", "5 lock_time uint32", "8 size int32",
          "9 timestamp int64", "10 confirmations int32", "11 block_height int32",
          "12 block_hash bytes", "13 slp_transaction_info SlpTransactionInfo"}},
        {"Transaction.Input",
         {"1 index uint32", "2 outpoint Transaction.Input.Outpoint", "3 signature_script bytes",
          "4 sequence uint32", "5 value int64", "6 previous_script bytes", "7 address string",
          "8 slp_token SlpToken", "9 cash_token CashToken"}},
        {"Transaction.Input.Outpoint", {"1 hash bytes", "2 index uint32"}},
        {"Transaction.Output",
         {"1 index uint32", "2 value int64", "3 pubkey_script bytes", "4 address string",
          "5 script_class string", "6 disassembled_script string", "7 slp_token SlpToken",
          "8 cash_token CashToken"}},
        {"MempoolTransaction",
         {"1 transaction Transaction", "2 added_time int64", "3 added_height int32", "4 fee int64",
          "5 fee_per_kb int64", "6 starting_priority double"}},
        {"UnspentOutput",
         {"1 outpoint Transaction.Input.Outpoint", "2 pubkey_script bytes", "3 value int64",
          "4 is_coinbase bool", "5 block_height int32", "6 slp_token SlpToken",
          "7 cash_token CashToken"}},
        {"TransactionFilter",
         {"1 addresses repeated string", "2 outpoints repeated Transaction.Input.Outpoint",
          "3 data_elements repeated bytes", "4 all_transactions bool",
          "5 all_slp_transactions bool", "6 slp_token_ids repeated bytes"}},
        {"CashToken",
         {"1 category_id bytes", "2 amount uint64 js_string", "3 commitment bytes",
          "4 bitfield bytes"}},
        {"SlpToken",
         {"1 token_id bytes", "2 amount uint64 js_string", "3 is_mint_baton bool",
          "4 address string", "5 decimals uint32", "6 slp_action SlpAction",
          "7 token_type SlpTokenType"}},
        {"SlpTransactionInfo",
         {"1 slp_action SlpAction", "2 validity_judgement SlpTransactionInfo.ValidityJudgement",
          "3 parse_error string", "4 token_id bytes",
          "5 burn_flags repeated SlpTransactionInfo.BurnFlags packed",
          "6 v1_genesis SlpV1GenesisMetadata oneof tx_metadata",
          "7 v1_mint SlpV1MintMetadata oneof tx_metadata",
          "8 v1_send SlpV1SendMetadata oneof tx_metadata",
          "9 v1_nft1_child_genesis SlpV1Nft1ChildGenesisMetadata oneof tx_metadata",
          "10 v1_nft1_child_send SlpV1Nft1ChildSendMetadata oneof tx_metadata"}},
        {"SlpV1GenesisMetadata",
         {"1 name bytes", "2 ticker bytes", "3 document_url bytes", "4 document_hash bytes",
          "5 decimals uint32", "6 mint_baton_vout uint32", "7 mint_amount uint64 js_string"}},
        {"SlpV1MintMetadata", {"1 mint_baton_vout uint32", "2 mint_amount uint64 js_string"}},
        {"SlpV1SendMetadata", {"1 amounts repeated uint64 packed js_string"}},
        {"SlpV1Nft1ChildGenesisMetadata",
         {"1 name bytes", "2 ticker bytes", "3 document_url bytes", "4 document_hash bytes",
          "5 decimals uint32", "6 group_token_id bytes"}},
        {"SlpV1Nft1ChildSendMetadata", {"1 group_token_id bytes"}},
        {"SlpTokenMetadata",
         {"1 token_id bytes", "2 token_type SlpTokenType",
          "3 v1_fungible SlpTokenMetadata.V1Fungible oneof type_metadata",
          "4 v1_nft1_group SlpTokenMetadata.V1NFT1Group oneof type_metadata",
          "5 v1_nft1_child SlpTokenMetadata.V1NFT1Child oneof type_metadata"}},
        {"SlpTokenMetadata.V1Fungible",
         {"1 token_ticker string", "2 token_name string", "3 token_document_url string",
          "4 token_document_hash bytes", "5 decimals uint32", "6 mint_baton_hash bytes",
          "7 mint_baton_vout uint32"}},
        {"SlpTokenMetadata.V1NFT1Group",
         {"1 token_ticker string", "2 token_name string", "3 token_document_url string",
          "4 token_document_hash bytes", "5 decimals uint32", "6 mint_baton_hash bytes",
          "7 mint_baton_vout uint32"}},
        {"SlpTokenMetadata.V1NFT1Child",
         {"1 token_ticker string", "2 token_name string", "3 token_document_url string",
          "4 token_document_hash bytes", "5 group_id bytes"}},
        {"SlpRequiredBurn",
         {"1 outpoint Transaction.Input.Outpoint", "2 token_id bytes", "3 token_type SlpTokenType",
          "4 amount uint64 oneof burn_intention js_string",
          "5 mint_baton_vout uint32 oneof burn_intention"}},
    };
    return cases;
}

TEST(Schema, FileIsRegisteredUnderItsBareName) {
    const auto* file = schema();
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->package(), "pb");
    EXPECT_EQ(file->syntax(), gp::FileDescriptor::SYNTAX_PROTO3);
    EXPECT_EQ(file->dependency_count(), 0);
    EXPECT_EQ(file->service_count(), 1);
    // The generated classes are the ones the registry describes.
    EXPECT_EQ(Transaction::Input::Outpoint::descriptor()->file(), file);
    EXPECT_EQ(Transaction::Input::Outpoint::descriptor()->full_name(),
              "pb.Transaction.Input.Outpoint");
}

TEST(Schema, Totals) {
    const auto* file = schema();
    auto s = walkSchema();
    int fields = 0, oneofs = 0;
    for (const auto* d : s.msgs) {
        fields += d->field_count();
        oneofs += d->real_oneof_decl_count();
    }
    EXPECT_EQ(file->message_type_count(), 62);
    EXPECT_EQ(s.msgs.size(), 72u);
    EXPECT_EQ(file->enum_type_count(), 2);
    EXPECT_EQ(s.enums.size(), 7u);
    EXPECT_EQ(oneofs, 15);
    EXPECT_EQ(fields, 261);
}

TEST(Schema, MessagesAndFields) {
    auto s = walkSchema();
    const auto& cases = messageCases();
    std::vector<std::string> got, want;
    for (const auto* d : s.msgs) got.push_back(shortName(d->full_name()));
    for (const auto& c : cases) want.emplace_back(c.name);
    ASSERT_EQ(got, want);
    for (size_t i = 0; i < cases.size(); i++) {
        const auto* d = s.msgs[i];
        std::vector<std::string> lines;
        for (int j = 0; j < d->field_count(); j++) lines.push_back(fieldLine(d->field(j)));
        EXPECT_EQ(lines, cases[i].fields) << cases[i].name;
        EXPECT_EQ(d->options().ByteSizeLong(), 0u) << cases[i].name;
    }
}

TEST(Schema, Enumerations) {
    struct Case {
        std::string_view name;
        std::string_view values;
    } cases[] = {
        {"GetBlockchainInfoResponse.BitcoinNet",
         "0 MAINNET, 1 REGTEST, 2 TESTNET3, 3 SIMNET, 4 TESTNET4"},
        {"BlockNotification.Type", "0 CONNECTED, 1 DISCONNECTED"},
        {"TransactionNotification.Type", "0 UNCONFIRMED, 1 CONFIRMED"},
        {"SlpTransactionInfo.ValidityJudgement", "0 UNKNOWN_OR_INVALID, 1 VALID"},
        {"SlpTransactionInfo.BurnFlags",
         "0 BURNED_INPUTS_OUTPUTS_TOO_HIGH, 1 BURNED_INPUTS_BAD_OPRETURN, 2 "
         "BURNED_INPUTS_OTHER_TOKEN, 3 BURNED_OUTPUTS_MISSING_BCH_VOUT, 4 "
         "BURNED_INPUTS_GREATER_THAN_OUTPUTS"},
        {"SlpTokenType", "0 VERSION_NOT_SET, 1 V1_FUNGIBLE, 65 V1_NFT1_CHILD, 129 V1_NFT1_GROUP"},
        {"SlpAction",
         "0 NON_SLP, 1 NON_SLP_BURN, 2 SLP_PARSE_ERROR, 3 SLP_UNSUPPORTED_VERSION, 4 "
         "SLP_V1_GENESIS, 5 SLP_V1_MINT, 6 SLP_V1_SEND, 7 SLP_V1_NFT1_GROUP_GENESIS, 8 "
         "SLP_V1_NFT1_GROUP_MINT, 9 SLP_V1_NFT1_GROUP_SEND, 10 SLP_V1_NFT1_UNIQUE_CHILD_GENESIS, "
         "11 SLP_V1_NFT1_UNIQUE_CHILD_SEND"},
    };
    auto s = walkSchema();
    ASSERT_EQ(s.enums.size(), std::size(cases));
    for (size_t i = 0; i < s.enums.size(); i++) {
        const auto* e = s.enums[i];
        EXPECT_EQ(shortName(e->full_name()), cases[i].name);
        std::string values;
        for (int j = 0; j < e->value_count(); j++) {
            if (j) values += ", ";
            values += std::to_string(e->value(j)->number()) + " " + e->value(j)->name();
        }
        EXPECT_EQ(values, cases[i].values) << cases[i].name;
    }
}

TEST(Schema, ServiceMethods) {
    enum Kind { Unary, ServerStream, Bidi };
    struct Case {
        std::string_view path;
        Kind kind;
        std::string_view request, response;
    } cases[] = {
        {"/pb.vornrpc/GetMempoolInfo", Unary, "GetMempoolInfoRequest", "GetMempoolInfoResponse"},
        {"/pb.vornrpc/GetMempool", Unary, "GetMempoolRequest", "GetMempoolResponse"},
        {"/pb.vornrpc/GetBlockchainInfo", Unary, "GetBlockchainInfoRequest",
         "GetBlockchainInfoResponse"},
        {"/pb.vornrpc/GetBlockInfo", Unary, "GetBlockInfoRequest", "GetBlockInfoResponse"},
        {"/pb.vornrpc/GetBlock", Unary, "GetBlockRequest", "GetBlockResponse"},
        {"/pb.vornrpc/GetRawBlock", Unary, "GetRawBlockRequest", "GetRawBlockResponse"},
        {"/pb.vornrpc/GetBlockFilter", Unary, "GetBlockFilterRequest", "GetBlockFilterResponse"},
        {"/pb.vornrpc/GetHeaders", Unary, "GetHeadersRequest", "GetHeadersResponse"},
        {"/pb.vornrpc/GetTransaction", Unary, "GetTransactionRequest", "GetTransactionResponse"},
        {"/pb.vornrpc/GetRawTransaction", Unary, "GetRawTransactionRequest",
         "GetRawTransactionResponse"},
        {"/pb.vornrpc/GetAddressTransactions", Unary, "GetAddressTransactionsRequest",
         "GetAddressTransactionsResponse"},
        {"/pb.vornrpc/GetRawAddressTransactions", Unary, "GetRawAddressTransactionsRequest",
         "GetRawAddressTransactionsResponse"},
        {"/pb.vornrpc/GetAddressUnspentOutputs", Unary, "GetAddressUnspentOutputsRequest",
         "GetAddressUnspentOutputsResponse"},
        {"/pb.vornrpc/GetUnspentOutput", Unary, "GetUnspentOutputRequest",
         "GetUnspentOutputResponse"},
        {"/pb.vornrpc/GetMerkleProof", Unary, "GetMerkleProofRequest", "GetMerkleProofResponse"},
        {"/pb.vornrpc/GetSlpTokenMetadata", Unary, "GetSlpTokenMetadataRequest",
         "GetSlpTokenMetadataResponse"},
        {"/pb.vornrpc/GetSlpParsedScript", Unary, "GetSlpParsedScriptRequest",
         "GetSlpParsedScriptResponse"},
        {"/pb.vornrpc/GetSlpTrustedValidation", Unary, "GetSlpTrustedValidationRequest",
         "GetSlpTrustedValidationResponse"},
        {"/pb.vornrpc/GetSlpGraphSearch", Unary, "GetSlpGraphSearchRequest",
         "GetSlpGraphSearchResponse"},
        {"/pb.vornrpc/CheckSlpTransaction", Unary, "CheckSlpTransactionRequest",
         "CheckSlpTransactionResponse"},
        {"/pb.vornrpc/SubmitTransaction", Unary, "SubmitTransactionRequest",
         "SubmitTransactionResponse"},
        {"/pb.vornrpc/SubscribeTransactions", ServerStream, "SubscribeTransactionsRequest",
         "TransactionNotification"},
        {"/pb.vornrpc/SubscribeTransactionStream", Bidi, "SubscribeTransactionsRequest",
         "TransactionNotification"},
        {"/pb.vornrpc/SubscribeBlocks", ServerStream, "SubscribeBlocksRequest",
         "BlockNotification"},
    };
    const auto* svc = schema()->service(0);
    EXPECT_EQ(svc->full_name(), "pb.vornrpc");
    EXPECT_STREQ(vornrpc::service_full_name(), "pb.vornrpc");
    ASSERT_EQ(svc->method_count(), static_cast<int>(std::size(cases)));
    for (int i = 0; i < svc->method_count(); i++) {
        const auto* m = svc->method(i);
        const auto& c = cases[i];
        // The transport's path: "/" + the service's full name + "/" + the method.
        EXPECT_EQ("/" + svc->full_name() + "/" + m->name(), c.path);
        EXPECT_EQ(m->client_streaming(), c.kind == Bidi) << c.path;
        EXPECT_EQ(m->server_streaming(), c.kind != Unary) << c.path;
        EXPECT_EQ(shortName(m->input_type()->full_name()), c.request) << c.path;
        EXPECT_EQ(shortName(m->output_type()->full_name()), c.response) << c.path;
        EXPECT_EQ(m->options().ByteSizeLong(), 0u) << c.path;
    }
}

constexpr uint64_t kMaxU64 = UINT64_MAX;

// Each case builds a message, expects its exact bytes, and reads them back to the same message.
TEST(Wire, EncodingsAndRoundTrips) {
    struct Case {
        std::string_view name;
        std::function<std::unique_ptr<gp::Message>()> build;
        std::string_view hex;
    } cases[] = {
        {"cash token amount 2^64-1",
         [] {
             auto m = std::make_unique<CashToken>();
             m->set_amount(kMaxU64);
             return m;
         },
         "10ffffffffffffffffff01"},
        {"send amounts 1 and 2^64-1, packed",
         [] {
             auto m = std::make_unique<SlpV1SendMetadata>();
             m->add_amounts(1);
             m->add_amounts(kMaxU64);
             return m;
         },
         "0a0b01ffffffffffffffffff01"},
        {"burn flags 0 and 4: one packed field of two bytes",
         [] {
             auto m = std::make_unique<SlpTransactionInfo>();
             m->add_burn_flags(SlpTransactionInfo::BURNED_INPUTS_OUTPUTS_TOO_HIGH);
             m->add_burn_flags(SlpTransactionInfo::BURNED_INPUTS_GREATER_THAN_OUTPUTS);
             return m;
         },
         "2a020004"},
        {"cash token of an unspent output is field 7",
         [] {
             auto m = std::make_unique<UnspentOutput>();
             m->mutable_cash_token()->set_bitfield("\x10");
             return m;
         },
         "3a03220110"},
        {"cash token of GetUnspentOutputResponse is field 8",
         [] {
             auto m = std::make_unique<GetUnspentOutputResponse>();
             m->mutable_cash_token()->set_bitfield("\x10");
             return m;
         },
         "4203220110"},
        {"oneof member holding zero is written",
         [] {
             auto m = std::make_unique<GetSlpTrustedValidationResponse::ValidityResult>();
             m->set_v1_token_amount(0);
             return m;
         },
         "3000"},
        {"token type without a name is kept",
         [] {
             auto m = std::make_unique<SlpToken>();
             m->set_token_type(static_cast<SlpTokenType>(2));
             return m;
         },
         "3802"},
    };
    for (const auto& c : cases) {
        auto m = c.build();
        std::string wire = m->SerializeAsString();
        EXPECT_EQ(base::HexEncode(
                      base::ByteSpan(reinterpret_cast<const uint8_t*>(wire.data()), wire.size())),
                  c.hex)
            << c.name;
        std::unique_ptr<gp::Message> back(m->New());
        ASSERT_TRUE(back->ParseFromString(wire)) << c.name;
        EXPECT_TRUE(gp::util::MessageDifferencer::Equals(*m, *back)) << c.name;
        EXPECT_EQ(back->SerializeAsString(), wire) << c.name;
    }
}

}  // namespace
}  // namespace pb
