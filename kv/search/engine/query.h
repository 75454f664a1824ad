// The engine's JSON query language: ParseQuery checks a query document against the index
// schema and builds a query tree of the full-text library. Pure functions; any number of
// parses may run at once.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kv/search/engine/fts/index.h"
#include "kv/search/engine/fts/query.h"

namespace search {

// Reads one JSON value (at most 127 nested arrays and objects, only whitespace after it); on
// failure returns nothing and sets `error` to the reader's message with its line and column.
std::optional<boost::json::value> ReadJson(std::string_view text, std::string& error);

// Builds the tree; throws SearchError of kind kQueryParse with the language's message.
fts::QueryPtr ParseQuery(std::string_view text, const fts::Index& index);

// An RFC 3339 date-time with offset as signed nanoseconds since the epoch, or the reason it is
// not one (in `error`).
std::optional<int64_t> ParseRfc3339(std::string_view text, std::string& error);

// The field type name that messages print: "Str", "Facet", "U64", "I64", "F64", "Bool", "Date".
const char* FieldTypeName(fts::FieldType type);

}  // namespace search
