// Helpers shared by the package's tests: a small script assembler and a fixture
// transaction.
#pragma once

#include <string>
#include <string_view>
#include <functional>
#include <stdexcept>

#include "base/bytes.h"
#include "txscript/opcode.h"
#include "txscript/scriptnum.h"
#include "wire/msgtx.h"

namespace txscript::testing {

// Assembles a script from blank-separated tokens: opcode names (with or without
// "OP_"), decimal numbers (pushed minimally, small ones as OP_N), 0x-prefixed hex
// (inserted raw), 'text' (pushed), and Nx<token> repeating a token N times.
inline base::Bytes Asm(std::string_view text) {
    base::Bytes out;
    auto push = [&](base::ByteSpan d) {
        size_t n = d.size();
        // Picks the shortest length prefix. Three bytes give 03 and the data, where the opcode is
        // the length itself; 80 bytes give OP_PUSHDATA1, 0x50 and the data. Longer lengths are
        // written low byte first.
        if (n < OP_PUSHDATA1) {
            out.push_back(static_cast<uint8_t>(n));
        } else if (n <= 0xff) {
            out.push_back(OP_PUSHDATA1);
            out.push_back(static_cast<uint8_t>(n));
        } else if (n <= 0xffff) {
            out.push_back(OP_PUSHDATA2);
            out.push_back(static_cast<uint8_t>(n));
            out.push_back(static_cast<uint8_t>(n >> 8));
        } else {
            out.push_back(OP_PUSHDATA4);
            for (int i = 0; i < 4; i++) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
        }
        out.insert(out.end(), d.begin(), d.end());
    };
    // Held in a std::function so that it can call itself for repeated tokens. The order of the
    // tests matters, since hex and repeat counts both begin with digits.
    std::function<void(std::string_view)> token = [&](std::string_view tok) {
        // Digits before the first "x" are a repeat count: 3xDUP emits DUP three times and 2x3x1
        // emits OP_1 six times. Excluding the "0x" prefix keeps 0x51 from being read as zero
        // repeats.
        if (auto x = tok.find('x'); x != std::string_view::npos && x > 0 &&
                                    tok.substr(0, x).find_first_not_of("0123456789") ==
                                        std::string_view::npos &&
                                    tok.substr(0, 2) != "0x") {
            int n = std::stoi(std::string(tok.substr(0, x)));
            for (int i = 0; i < n; i++) token(tok.substr(x + 1));
            return;
        }
        if (tok.substr(0, 2) == "0x") {
            auto b = base::HexDecode(tok.substr(2));
            out.insert(out.end(), b->begin(), b->end());
            return;
        }
        if (tok.front() == '\'') {
            // The surrounding quotes are stripped; the characters between them become the pushed
            // data.
            push(base::AsBytes(tok.substr(1, tok.size() - 2)));
            return;
        }
        // Numbers from 1 to 16 map onto consecutive opcodes, so 5 becomes OP_5. Beyond the
        // one-opcode values the number is encoded as data: 17 is pushed as 01 11.
        if (tok.find_first_not_of("-0123456789") == std::string_view::npos) {
            long long v = std::stoll(std::string(tok));
            if (v == 0) {
                out.push_back(OP_0);
            } else if (v == -1) {
                out.push_back(OP_1NEGATE);
            } else if (v >= 1 && v <= 16) {
                out.push_back(static_cast<uint8_t>(OP_1 - 1 + v));
            } else {
                push(scriptNum{v}.Bytes());
            }
            return;
        }
        std::string name(tok);
        // DUP and OP_DUP therefore find the same opcode; SPECIAL_TOKEN_PREFIX is looked up without
        // the prefix.
        if (name.rfind("OP_", 0) != 0 && name != "SPECIAL_TOKEN_PREFIX") name = "OP_" + name;
        auto op = OpcodeByName(name);
        if (!op) throw std::runtime_error("unknown token " + std::string(tok));
        out.push_back(*op);
    };
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ') {
            i++;
            continue;
        }
        // A token that starts with a quote runs to just past its closing quote, so it may contain
        // blanks. A repeated one such as 2x'ab' starts with a digit and ends at the first blank,
        // so its text must not contain any.
        size_t j = text[i] == '\'' ? text.find('\'', i + 1) + 1 : text.find(' ', i);
        if (j == std::string_view::npos) j = text.size();
        token(text.substr(i, j - i));
        i = j;
    }
    return out;
}

// A transaction with one input (spending output 0 of a fixed earlier
// transaction) carrying sigScript, and one output.
inline wire::MsgTx SpendingTx(base::ByteSpan sigScript, int32_t version = 1) {
    wire::MsgTx tx(version);
    wire::TxIn in;
    in.PreviousOutPoint.Hash.bytes.fill(0x11);
    in.PreviousOutPoint.Index = 0;
    in.SignatureScript.assign(sigScript.begin(), sigScript.end());
    // The highest sequence number marks the input as final, so the transaction's lock time has no
    // effect.
    in.Sequence = 0xffffffff;
    tx.TxIn.push_back(std::move(in));
    wire::TxOut out;
    out.Value = 1000;
    tx.TxOut.push_back(std::move(out));
    return tx;
}

}  // namespace txscript::testing
