// NewCmd from a method and words: the first line is the method, each further line
// one word.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zoltjson/jsonrpc.h"
#include "zoltjson/register.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string in(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> words;
    size_t start = 0;
    for (size_t i = 0; i <= in.size(); i++) {
        if (i == in.size() || in[i] == '\n') {
            words.push_back(in.substr(start, i - start));
            start = i + 1;
        }
    }
    std::string method = words.front();
    words.erase(words.begin());
    auto cmd = zoltjson::NewCmd(method, words);
    if (!cmd) return 0;
    auto text = zoltjson::MarshalCmd("1.0", zoltjson::Value(1), *cmd);
    if (!text) return 0;
    auto r = zoltjson::DecodeRequest(*text);
    if (!r) __builtin_trap();
    return 0;
}
