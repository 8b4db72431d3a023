// Usage and help texts generated from the registered records: a one-line usage text
// per method and a multi-line help text whose prose all comes from a description
// lookup by key.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "zoltjson/value.h"

namespace zoltjson {

// The one-line usage text of method, e.g. getblock "hash" (verbosity=1). Computed on
// first use and kept in the registry.
base::Result<std::string> MethodUsageText(std::string_view method);

// A result type for GenerateHelp: a reference to T.
template <class T>
const TypeInfo* ResultType() {
    return typeOf<std::optional<T>>();
}

// The help text of method. descs maps description keys to texts (the package's
// built-in ones are consulted after them); resultTypes lists the possible results,
// each a reference type (ResultType<T>()) or null for "no result". A missing
// description does not stop the text: the key stands in its place and the error
// (ErrMissingDescription, naming the last missing key) comes with the text.
std::pair<std::string, base::Error> GenerateHelp(
    std::string_view method, const std::map<std::string, std::string, std::less<>>& descs,
    const std::vector<const TypeInfo*>& resultTypes);

namespace internal {
// Go-style tab alignment: cells end at tabs, each column padded to its widest cell
// plus one blank within runs of lines that have that column.
std::string alignTabs(const std::vector<std::string>& lines, bool finalNewline);
}  // namespace internal

}  // namespace zoltjson
