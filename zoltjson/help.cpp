/*
 * Builds the one-line usage and the multi-line help of a registered method by walking the type
 * descriptors of its record. The usage path runs from methodUsageText through fieldUsage into a
 * pair of functions that recurse through lists and records. Help starts with that same line, then
 * adds argument and result blocks whose words come from one lookup function passed down as xT.
 * Blocks are built as rows with tab-terminated cells, and alignTabs turns the tabs into blanks
 * once a block is complete. Usage is cached in the registry; help is rebuilt on each call.
 */
#include "zoltjson/help.h"

#include <fmt/format.h>

#include <functional>

#include "base/textfmt.h"
#include "zoltjson/error.h"
#include "zoltjson/register.h"

namespace zoltjson {
namespace internal {
namespace {

// Fallback texts, consulted after the caller's own. The array entry ends in a blank because
// jsonType glues the element's type straight onto it, as in "array of string".
const std::map<std::string, std::string, std::less<>>& baseHelpDescs() {
    static const std::map<std::string, std::string, std::less<>> descs = {
        {"help-arguments", "Arguments"},     {"help-arguments-none", "None"},
        {"help-result", "Result"},           {"help-result-nothing", "Nothing"},
        {"help-default", "default"},         {"help-optional", "optional"},
        {"help-required", "required"},       {"json-type-numeric", "numeric"},
        {"json-type-string", "string"},      {"json-type-bool", "boolean"},
        {"json-type-array", "array of "},    {"json-type-object", "object"},
        {"json-type-value", "value"},        {"json-example-string", "value"},
        {"json-example-bool", "true|false"}, {"json-example-map-data", "data"},
        {"json-example-unknown", "unknown"},
    };
    return descs;
}

// %q of a text: double quotes with backslash escapes.
std::string quote(std::string_view s) { return base::QuoteText(s); }

std::string lowerText(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char can hold for bytes above 127.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Strips one level only: a reference to a reference comes back as a reference.
const TypeInfo* deref(const TypeInfo* t) { return t->kind == Kind::Ref ? t->elem : t; }

bool isNumeric(const TypeInfo* t) {
    return t->kind == Kind::Int || t->kind == Kind::Uint || t->kind == Kind::Float;
}

// The default's plain text form: a string unquoted, other values as JSON writes them.
std::string defaultText(std::string_view def, bool& isString) {
    // Set before the first return, so callers may pass an uninitialised flag.
    isString = false;
    auto v = ParseJSON(def);
    // Text that does not parse as JSON is shown unchanged.
    if (!v) return std::string(def);
    if (v->is_string()) {
        isString = true;
        return std::string(v->get_string());
    }
    base::JSONWriter w;
    encodeValue(w, *v);
    return w.Take();
}

// Declared ahead because lists and records expand into each other. The recursion has no depth
// limit; it ends at types that are neither records nor lists of records, or at a field with its
// own usage text.
std::string subStructUsage(const TypeInfo* rt);

// Shows a list as one sample element named by the singular of the field name. The longest ending
// is tested first, since "ies" also ends in "es" and "s": capabilities gives capability, addresses
// gives address, txids gives txid. A name without such an ending stays as it is.
std::string subArrayUsage(const TypeInfo* listType, std::string_view fieldName) {
    std::string s(fieldName);
    if (s.ends_with("ies")) {
        s.resize(s.size() - 3);
        s += 'y';
    } else if (s.ends_with("es")) {
        s.resize(s.size() - 2);
    } else if (s.ends_with("s")) {
        s.resize(s.size() - 1);
    }
    const TypeInfo* e = listType->elem;
    // String elements are quoted and records expanded; other kinds show the bare singular, so a
    // list of numbers named heights prints as [height,...].
    if (e->kind == Kind::String) return "[" + quote(s) + ",...]";
    if (e->kind == Kind::Record) return "[" + subStructUsage(e) + ",...]";
    return "[" + s + ",...]";
}

std::string subStructUsage(const TypeInfo* rt) {
    std::vector<std::string> parts;
    for (const auto& f : rt->record->fields) {
        // The field's own usage text replaces the whole entry, name and colon included, not just
        // the value.
        if (!f.usage.empty()) {
            parts.emplace_back(f.usage);
            continue;
        }
        // Unlike fieldUsage, this does not look through references, so an optional member keeps
        // its lower-case name as its value. Booleans and maps do the same: a boolean named trusted
        // prints as "trusted":trusted.
        const TypeInfo* t = f.type;
        std::string value = f.lower;
        if (isNumeric(t))
            value = t->kind == Kind::Float ? "n.nnn" : "n";
        else if (t->kind == Kind::String)
            value = "\"value\"";
        else if (t->kind == Kind::Record)
            value = subStructUsage(t);
        else if (t->kind == Kind::List)
            value = subArrayUsage(t, f.lower);
        parts.push_back(quote(f.lower) + ":" + value);
    }
    std::string out = "{";
    for (size_t i = 0; i < parts.size(); i++) {
        if (i) out += ',';
        out += parts[i];
    }
    return out + "}";
}

// Gives one parameter of the usage line. A field's own usage text wins over everything else; after
// that, only strings and the plain kinds show a default, while lists and records ignore it. A
// numeric verbosity with default 1 becomes verbosity=1, and a required string hash becomes "hash"
// in quotes.
std::string fieldUsage(const FieldInfo& f, bool hasDefault) {
    if (!f.usage.empty()) return std::string(f.usage);
    const TypeInfo* t = deref(f.type);
    switch (t->kind) {
        case Kind::List:
            return subArrayUsage(t, f.lower);
        case Kind::String:
            if (hasDefault) {
                bool isString;
                // defaultText removes the JSON quotes and quote puts them back with its own
                // escaping, giving flags="ALL". The flag is not needed here because the field's
                // kind is already known.
                return f.lower + "=" + quote(defaultText(f.def, isString));
            }
            return quote(f.lower);
        case Kind::Record:
            return subStructUsage(t);
        default:
            if (hasDefault) {
                bool isString;
                return f.lower + "=" + defaultText(f.def, isString);
            }
            return f.lower;
    }
}

// Sorts the fields into required and optional by whether their type is a reference. Parameters are
// positional, and the split keeps their order only because registration rejects a required field
// after an optional one (ErrNonOptionalField).
std::string methodUsageText(const TypeInfo* rt, const methodInfo& info, std::string_view method) {
    std::vector<std::string> req, opt;
    const auto& fields = rt->record->fields;
    for (size_t i = 0; i < fields.size(); i++) {
        bool hasDefault = false;
        // Defaults are held as pairs keyed by field index, so a field without an entry has no
        // default.
        for (const auto& d : info.defaults)
            hasDefault = hasDefault || d.first == static_cast<int>(i);
        std::string u = fieldUsage(fields[i], hasDefault);
        (fields[i].type->kind == Kind::Ref ? opt : req).push_back(std::move(u));
    }
    std::string out(method);
    if (!req.empty()) {
        for (const auto& r : req) out += " " + r;
    }
    if (!opt.empty()) {
        // Optional parameters share one pair of parentheses, as in getnetworkhashps (blocks=120
        // height=-1).
        out += " (";
        for (size_t i = 0; i < opt.size(); i++) {
            if (i) out += ' ';
            out += opt[i];
        }
        out += ")";
    }
    return out;
}

using Lookup = std::function<std::string(const std::string&)>;

// Names the JSON type in the caller's words, recursing for lists: a list of lists of strings reads
// "array of array of string". References are not looked through, so callers strip them first; a
// list element that is a reference is named by the generic value text.
std::string jsonType(const Lookup& xT, const TypeInfo* t) {
    if (isNumeric(t)) return xT("json-type-numeric");
    switch (t->kind) {
        case Kind::String:
            return xT("json-type-string");
        case Kind::Bool:
            return xT("json-type-bool");
        case Kind::List:
            return xT("json-type-array") + jsonType(xT, t->elem);
        case Kind::Record:
        case Kind::Map:
            return xT("json-type-object");
        default:
            return xT("json-type-value");
    }
}

// Contract with resultStructHelp, which calls back into this. With complex false the result is
// exactly one line, with no indent or trailing comma. With complex true it is a block ending in
// its closing brace; the opening brace is included only at level 0, since deeper down the field's
// own row carries it.
std::vector<std::string> jsonExample(const Lookup& xT, const TypeInfo* t, int level,
                                     const std::string& key, bool& complex);

std::vector<std::string> resultStructHelp(const Lookup& xT, const TypeInfo* rt, int level) {
    std::string indent(static_cast<size_t>(level), ' ');
    // Field descriptions are keyed by the record's lower-case name, not by the method, so methods
    // returning the same record share them: GetBestBlockResult with hash gives
    // getbestblockresult-hash.
    std::string typeName = lowerText(rt->record->name);
    std::vector<std::string> out;
    for (const auto& f : rt->record->fields) {
        std::string name = f.key.empty() ? f.lower : std::string(f.key);
        const TypeInfo* ft = deref(f.type);
        std::string fieldType = jsonType(xT, ft);
        std::string descKey = typeName + "-" + name;
        bool complex = false;
        // The level is passed on unchanged because a nested record indents its own fields by one
        // more and closes at this level.
        auto examples = jsonExample(xT, ft, level, descKey, complex);
        if (complex) {
            std::string brace = ft->kind == Kind::List ? "[{" : "{";
            out.push_back(fmt::format("{}{}: {}\t({})\t{}", indent, quote(name), brace, fieldType,
                                      xT(descKey)));
            out.insert(out.end(), examples.begin(), examples.end());
        } else {
            // The row has two tabs, hence two padded cells and a free description. The comma
            // follows the last field too.
            out.push_back(fmt::format("{}{}: {},\t({})\t{}", indent, quote(name), examples[0],
                                      fieldType, xT(descKey)));
        }
    }
    return out;
}

std::vector<std::string> jsonExample(const Lookup& xT, const TypeInfo* t, int level,
                                     const std::string& key, bool& complex) {
    t = deref(t);
    complex = false;
    if (isNumeric(t)) return {t->kind == Kind::Float ? "n.nnn" : "n"};
    std::string indent(static_cast<size_t>(level), ' ');
    switch (t->kind) {
        case Kind::String:
            return {"\"" + xT("json-example-string") + "\""};
        case Kind::Bool:
            return {xT("json-example-bool")};
        case Kind::Record: {
            // The two tabs after the brace give the closing row as many cells as the field rows.
            // Without them a nested block's end would break the column run, and the fields after
            // it would be aligned apart from those before it.
            auto lines = resultStructHelp(xT, t, level + 1);
            if (level == 0) lines.insert(lines.begin(), "{");
            std::string closing = indent + "}";
            if (level > 0) closing += ",";
            lines.push_back(closing + "\t\t");
            complex = true;
            return lines;
        }
        case Kind::List: {
            bool elemComplex = false;
            // The same key goes down to the element, so a list of maps looks up its example texts
            // under the list's key.
            auto lines = jsonExample(xT, t->elem, level, key, elemComplex);
            if (elemComplex) {
                complex = true;
                if (level == 0) {
                    // At the top level the first line is the element's own opening brace and is
                    // replaced whole. Replacing the last line also drops its tabs, so the final
                    // bracket gets no padding.
                    lines.front() = indent + "[{";
                    lines.back() = indent + "},...]";
                    return lines;
                }
                lines.back() = indent + "},...],\t\t";
                return lines;
            }
            return {"[" + lines[0] + ",...]"};
        }
        // Shows one sample entry followed by "...". Its key, value and description are looked up
        // under three suffixes of key, and the value is inserted unquoted. These lines hold no
        // tabs, so alignTabs leaves them alone.
        case Kind::Map: {
            std::vector<std::string> lines;
            if (level == 0) lines.push_back(indent + "{");
            std::string inner(static_cast<size_t>(level) + 1, ' ');
            lines.push_back(fmt::format("{}{}: {}, ({}) {}", inner, quote(xT(key + "--key")),
                                        xT(key + "--value"), jsonType(xT, t), xT(key + "--desc")));
            lines.push_back(inner + "...");
            lines.push_back(indent + "}");
            complex = true;
            return lines;
        }
        default:
            return {xT("json-example-unknown")};
    }
}

// key describes a simple result, such as "value" (string) hex, and supplies the map texts. A
// record result never looks it up, because its fields have keys of their own.
std::string resultTypeHelp(const Lookup& xT, const TypeInfo* t, const std::string& key) {
    bool complex = false;
    auto lines = jsonExample(xT, t, 0, key, complex);
    if (!complex) return fmt::format("{} ({}) {}", lines[0], jsonType(xT, t), xT(key));
    return alignTabs(lines, false);
}

// Lists type, presence and default, as in "numeric, optional, default=1". A default is shown only
// for an optional field.
std::string argTypeHelp(const Lookup& xT, const FieldInfo& f, bool hasDefault) {
    bool optional = f.type->kind == Kind::Ref;
    std::string out = jsonType(xT, deref(f.type));
    if (optional) {
        out += ", " + xT("help-optional");
        if (hasDefault) {
            bool isString;
            std::string d = defaultText(f.def, isString);
            if (isString) d = "\"" + d + "\"";
            out += ", " + xT("help-default") + "=" + d;
        }
    } else {
        out += ", " + xT("help-required");
    }
    return out;
}

std::string argHelp(const Lookup& xT, const TypeInfo* rt, const methodInfo& info,
                    std::string_view method) {
    const auto& fields = rt->record->fields;
    if (fields.empty()) return "";
    std::vector<std::string> args;
    for (size_t i = 0; i < fields.size(); i++) {
        const FieldInfo& f = fields[i];
        bool hasDefault = false;
        for (const auto& d : info.defaults)
            hasDefault = hasDefault || d.first == static_cast<int>(i);
        std::string typeHelp = argTypeHelp(xT, f, hasDefault);
        // The argument key joins method and field with one dash, as in getblock-verbosity.
        std::string key = fmt::format("{}-{}", method, f.lower);
        args.push_back(fmt::format("{}.\t{}\t({})\t{}", i + 1, f.lower, typeHelp, xT(key)));
        const TypeInfo* ft = deref(f.type);
        // Records and maps get a block below their row even when optional; a list gets one only
        // when it is not optional and holds records directly.
        bool detail = ft->kind == Kind::Record || ft->kind == Kind::Map ||
                      (f.type->kind == Kind::List && f.type->elem->kind == Kind::Record);
        // The block arrives already padded and without tabs. Its lines therefore have no cells,
        // which ends the run: argument rows above and below it are aligned separately.
        if (detail) args.push_back(resultTypeHelp(xT, ft, key));
    }
    return alignTabs(args, true);
}

// Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx. The two
// bytes C3 A9 of "é" count as one.
size_t runeCount(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

}  // namespace

std::string alignTabs(const std::vector<std::string>& texts, bool finalNewline) {
    // Split the texts into lines, and each line into its tab-terminated cells and
    // the trailing text.
    struct Line {
        // Both views point into texts, which must stay unchanged until the output is built.
        std::vector<std::string_view> cells;
        std::string_view rest;
    };
    std::vector<Line> lines;
    for (const auto& t : texts) {
        std::string_view s = t;
        // A text yields at least one line, so an empty one gives an empty line, and a trailing
        // newline adds one more.
        for (;;) {
            size_t nl = s.find('\n');
            std::string_view l = s.substr(0, nl);
            Line line;
            size_t tab;
            while ((tab = l.find('\t')) != std::string_view::npos) {
                line.cells.push_back(l.substr(0, tab));
                l.remove_prefix(tab + 1);
            }
            line.rest = l;
            lines.push_back(std::move(line));
            if (nl == std::string_view::npos) break;
            s.remove_prefix(nl + 1);
        }
    }
    // Filled one column per recursion step, so in the end a line has exactly as many widths as
    // cells.
    std::vector<std::vector<size_t>> widths(lines.size());
    // Columns left to right: a run of consecutive lines that have cell c shares
    // one width, but only within the run of the column to its left.
    std::function<void(size_t, size_t, size_t)> format = [&](size_t col, size_t from, size_t to) {
        // For cell counts 2, 1, 2 the first column is one run of three lines. The recursion then
        // finds two separate runs in the second column, each with its own width.
        for (size_t i = from; i < to;) {
            if (lines[i].cells.size() <= col) {
                i++;
                continue;
            }
            size_t j = i;
            size_t w = 0;
            for (; j < to && lines[j].cells.size() > col; j++)
                w = std::max(w, runeCount(lines[j].cells[col]) + 1);
            for (size_t k = i; k < j; k++) widths[k].push_back(w);
            format(col + 1, i, j);
            i = j;
        }
    };
    format(0, 0, lines.size());
    std::string out;
    for (size_t i = 0; i < lines.size(); i++) {
        const Line& l = lines[i];
        for (size_t c = 0; c < l.cells.size(); c++) {
            out += l.cells[c];
            // Cannot wrap below zero: the width is at least this cell's count plus one, which also
            // guarantees a blank between columns.
            out.append(widths[i][c] - runeCount(l.cells[c]), ' ');
        }
        out += l.rest;
        if (i + 1 < lines.size() || finalNewline) out += '\n';
    }
    return out;
}

}  // namespace internal

using namespace internal;

base::Result<std::string> MethodUsageText(std::string_view method) {
    const TypeInfo* rt = nullptr;
    methodInfo info;
    if (auto err = lookupMethod(method, rt, info)) return base::Fail(err);
    // Empty means not computed yet. The generated text begins with the method name, so a stored
    // one is not mistaken for that. Threads that arrive together may each build it, from the same
    // record.
    if (!info.usage.empty()) return info.usage;
    std::string usage = methodUsageText(rt, info, method);
    storeUsage(method, usage);
    return usage;
}

// Fails with an empty text for an unknown method or a bad result type, both checked before any
// text is built. A missing description is different: the full text is returned along with the
// error.
std::pair<std::string, base::Error> GenerateHelp(
    std::string_view method, const std::map<std::string, std::string, std::less<>>& descs,
    const std::vector<const TypeInfo*>& resultTypes) {
    const TypeInfo* rt = nullptr;
    methodInfo info;
    if (auto err = lookupMethod(method, rt, info)) return {"", err};
    for (size_t i = 0; i < resultTypes.size(); i++) {
        const TypeInfo* t = resultTypes[i];
        if (!t) continue;
        if (t->kind != Kind::Ref)
            return {"", makeError(ErrInvalidType,
                                  fmt::format("result #{} ({}) is not a pointer", i, kindName(t)))};
        Kind k = t->elem->kind;
        if (k == Kind::Any || k == Kind::Ref)
            return {"",
                    makeError(ErrInvalidType, fmt::format("result #{} ({}) is not an allowed type",
                                                          i, kindName(t->elem)))};
    }
    std::string missing;
    // The caller's texts come first, so they can also replace built-in words such as
    // "help-arguments". Each miss overwrites missing, leaving the last one to be reported.
    Lookup xT = [&](const std::string& key) -> std::string {
        if (auto it = descs.find(key); it != descs.end()) return it->second;
        if (auto it = baseHelpDescs().find(key); it != baseHelpDescs().end()) return it->second;
        missing = key;
        return key;
    };
    // The double dash keeps the method's own keys apart from its argument keys: getblock--synopsis
    // against getblock-hash.
    std::string help =
        methodUsageText(rt, info, method) + "\n\n" + xT(std::string(method) + "--synopsis") + "\n";
    // argHelp ends its text with a newline, or returns nothing at all when the method has no
    // parameters, which selects the "None" text.
    if (std::string args = argHelp(xT, rt, info, method); !args.empty())
        help += "\n" + xT("help-arguments") + ":\n" + args;
    else
        help += "\n" + xT("help-arguments") + ":\n" + xT("help-arguments-none") + "\n";
    std::vector<std::string> texts;
    for (size_t i = 0; i < resultTypes.size(); i++) {
        if (!resultTypes[i]) {
            texts.push_back(xT("help-result-nothing"));
            continue;
        }
        // Numbered by position in resultTypes, with null entries counted, so result and condition
        // keys with the same number belong together.
        texts.push_back(
            resultTypeHelp(xT, resultTypes[i]->elem, fmt::format("{}--result{}", method, i)));
    }
    // Condition texts are looked up only when there are several results to tell apart. An empty
    // list prints the same as a single null.
    if (texts.size() > 1) {
        for (size_t i = 0; i < texts.size(); i++)
            help += "\n" + xT("help-result") + " (" +
                    xT(fmt::format("{}--condition{}", method, i)) + "):\n" + texts[i] + "\n";
    } else if (texts.size() == 1) {
        help += "\n" + xT("help-result") + ":\n" + texts[0] + "\n";
    } else {
        help += "\n" + xT("help-result") + ":\n" + xT("help-result-nothing") + "\n";
    }
    base::Error err;
    if (!missing.empty()) err = makeError(ErrMissingDescription, missing);
    return {help, err};
}

}  // namespace zoltjson
