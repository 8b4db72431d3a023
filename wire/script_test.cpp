/*
 * Runs a Script and a plain byte vector through the same edits and requires identical contents,
 * then checks copying, moving, comparison and viewing. The first test keeps a table of named
 * edits, crosses it with a list of start lengths and builds a fresh pair for each combination. The
 * second follows one value through copy, move, append and self-assignment at lengths from 0 to
 * 600.
 */
#include "wire/script.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/bytes.h"

namespace wire {
namespace {

// Byte i holds from + i modulo 256: seq(3) is 1, 2, 3, and seq(600) wraps to 0 after 255.
base::Bytes seq(size_t n, uint8_t from = 1) {
    base::Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(from + i);
    return b;
}

// Each edit applied to a Script and to a byte vector must leave the same bytes,
// on both sides of the inline size.
TEST(Script, BehavesLikeAByteVector) {
    struct edit {
        const char* name;
        std::function<void(Script&)> onScript;
        std::function<void(base::Bytes&)> onBytes;
    };
    // The generic lambda is stored twice, once instantiated for Script and once for base::Bytes,
    // so both sides run the same source.
    auto both = [](const char* name, auto f) { return edit{name, f, f}; };
    std::vector<edit> edits = {
        both("push to 29", [](auto& s) { s.push_back(0xaa); }),
        both("insert front", [](auto& s) { s.insert(s.begin(), size_t{3}, uint8_t{0x55}); }),
        both("insert range",
             [](auto& s) {
                 base::Bytes add = seq(10, 100);
                 // Inserts at index 1, or at the front when there is no byte to step over.
                 s.insert(s.begin() + (s.empty() ? 0 : 1), add.begin(), add.end());
             }),
        // A Script may take its own bytes (a vector may not: the vector side copies).
        {"insert own bytes",
         [](Script& s) {
             if (s.size() >= 2) s.insert(s.end(), s.begin(), s.begin() + 2);
         },
         [](base::Bytes& b) {
             if (b.size() >= 2) {
                 base::Bytes c(b.begin(), b.begin() + 2);
                 b.insert(b.end(), c.begin(), c.end());
             }
         }},
        both("erase middle",
             [](auto& s) {
                 if (s.size() >= 4) s.erase(s.begin() + 1, s.begin() + 4);
             }),
        both("erase to empty", [](auto& s) { s.erase(s.begin(), s.end()); }),
        both("resize up", [](auto& s) { s.resize(40, 7); }),
        both("resize down", [](auto& s) { s.resize(3); }),
        both("assign count", [](auto& s) { s.assign(size_t{30}, uint8_t{9}); }),
        {"assign own tail",
         [](Script& s) {
             if (s.size() > 2) s.assign(s.begin() + 2, s.end());
         },
         [](base::Bytes& b) {
             if (b.size() > 2) b = base::Bytes(b.begin() + 2, b.end());
         }},
        both("clear", [](auto& s) { s.clear(); }),
        both("pop",
             [](auto& s) {
                 if (!s.empty()) s.pop_back();
             }),
    };
    // An edit's name fits only some starts: "resize up" cuts 100 bytes to 40, and "resize down"
    // grows 0 or 1 byte to 3.
    for (size_t start : {0, 1, 27, 28, 29, 100}) {
        for (const auto& e : edits) {
            Script s(seq(start));
            base::Bytes b = seq(start);
            e.onScript(s);
            e.onBytes(b);
            // Compared first through the iterators, then through Script's own equality with a byte
            // vector.
            EXPECT_EQ(base::Bytes(s.begin(), s.end()), b) << e.name << " from " << start;
            EXPECT_EQ(s, b) << e.name << " from " << start;
            EXPECT_EQ(s.size(), b.size());
        }
    }
}

TEST(Script, ValueSemantics) {
    for (size_t n : {0, 28, 29, 600}) {
        Script a(seq(n));
        Script copy = a;
        Script moved = std::move(copy);
        EXPECT_TRUE(copy.empty()) << n;  // NOLINT: the moved-from state is empty
        EXPECT_EQ(moved, a) << n;
        moved.push_back(1);
        EXPECT_NE(moved, a) << n;  // the copy owns its bytes
        // The bytes of a are a strict prefix of those in moved, so a sorts first, even when a is
        // empty.
        EXPECT_LT(a, moved) << n;
        a = a;  // NOLINT: self-assignment keeps the bytes
        EXPECT_EQ(a, seq(n)) << n;
        std::span<const uint8_t> view = a;
        EXPECT_EQ(view.size(), n);
        EXPECT_EQ(base::Bytes(view.begin(), view.end()), a.Bytes());
    }
    Script lit = {0x76, 0xa9};
    EXPECT_EQ(lit.size(), 2u);
    EXPECT_EQ(lit[1], 0xa9);
    // Pins the object size; a new member that enlarges Script fails here.
    EXPECT_EQ(sizeof(Script), 32u);
}

}  // namespace
}  // namespace wire
