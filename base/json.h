// A low-level JSON writer with the text rules every encoded value follows: strings
// escape "<", ">" and "&" as \u003c, \u003e, \u0026 and carry U+FFFD for invalid
// UTF-8, integers are exact, floats take the shortest form that reads back (plain
// decimal from 1e-6 up to below 1e21, exponent form outside), and NaN or an
// infinity is an encoding error. Parsing is left to a JSON library.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

// Appends s as a quoted JSON string.
void AppendJSONString(std::string& out, std::string_view s);

// Appends the shortest text of v that reads back as v ("1e-7", "0.000001", "1e+21",
// "100000000000000000000", "-0"). Returns false and appends nothing for NaN and
// infinities.
bool AppendJSONFloat(std::string& out, double v);

void AppendJSONInt(std::string& out, int64_t v);
void AppendJSONUint(std::string& out, uint64_t v);

// The error an encoder reports for NaN or an infinity: "json: unsupported value: NaN"
// (or "+Inf", "-Inf").
Error JSONUnsupportedValue(double v);

// Writes one JSON text into a string, placing the commas and colons itself. Calls
// must form a well-shaped value: Key only directly inside an object, each Key
// followed by one value. The writer does not check the shape.
//
// An encoding failure (a NaN or infinite float) is kept: the first one is returned
// by Err(), and null stands in its place so the text stays well-formed.
class JSONWriter {
  public:
    JSONWriter() = default;
    // Appends to `buf`'s existing contents (pass a cleared buffer to reuse storage).
    explicit JSONWriter(std::string buf) : out_(std::move(buf)) {}

    void BeginObject() { open('{'); }
    void EndObject() { close('}'); }
    void BeginArray() { open('['); }
    void EndArray() { close(']'); }
    // An object member's name; the next call writes its value.
    void Key(std::string_view k);
    // As Key, with the name already encoded as a JSON string (quotes included).
    void EncodedKey(std::string_view quoted) {
        sep();
        out_.append(quoted);
        out_.push_back(':');
        comma_ = false;
    }

    void String(std::string_view s) {
        sep();
        AppendJSONString(out_, s);
    }
    void Bool(bool b) {
        sep();
        out_.append(b ? "true" : "false");
    }
    void Null() {
        sep();
        out_.append("null");
    }
    void Int(int64_t v) {
        sep();
        AppendJSONInt(out_, v);
    }
    void Uint(uint64_t v) {
        sep();
        AppendJSONUint(out_, v);
    }
    void Float(double v);
    // An already-encoded JSON value, copied unchanged.
    void Raw(std::string_view json) {
        sep();
        out_.append(json);
    }

    // The first encoding failure, or an empty Error.
    const Error& Err() const { return err_; }
    const std::string& Str() const { return out_; }
    // Moves the text out; the writer is empty afterwards.
    std::string Take();

  private:
    void sep() {
        if (comma_) out_.push_back(',');
        comma_ = true;
    }
    void open(char c) {
        sep();
        out_.push_back(c);
        comma_ = false;
    }
    void close(char c) {
        out_.push_back(c);
        comma_ = true;
    }

    std::string out_;
    bool comma_ = false;
    Error err_;
};

// Re-indents the JSON text src: each member and element on a line of its own that
// begins with prefix and one indent per nesting level, ": " after member names,
// empty objects and arrays kept as {} and []. Strings and numbers are copied
// unchanged; leading blanks of src are dropped, trailing ones kept. Fails on text
// that is not one valid JSON value or nests deeper than 10,000 levels.
Result<std::string> JSONIndent(std::string_view src, std::string_view prefix,
                               std::string_view indent);

// One member of a JSON object: the raw texts of its name (with the quotes) and of
// its value.
struct JSONMember {
    std::string_view key;
    std::string_view value;
};

// The members of the JSON object text src in order, as raw texts that point into
// src. Fails as JSONIndent does, or when the value is not an object.
Result<std::vector<JSONMember>> JSONObjectMembers(std::string_view src);

}  // namespace base
