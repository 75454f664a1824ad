// The search document of a stored value for one index's schema. Each schema field reads its
// source (the FROM name, else its own name) from a hash field, a stream entry's field, or a
// member of a JSON object (a dotted source walks nested objects), and adds one or more values
// of its kind. A value that does not fit its kind is skipped; a value that yields no field at
// all has no document (nullopt), which writers treat as removing the key's document.
//
// Lists: for text, keyword, date and the number kinds a JSON array, or a text that starts with
// "[" and decodes as one, stands for its elements. Booleans and facets are never expanded.
//
// The JSON texts read here (a string value, an array text) keep each number as its decimal text,
// which the field's kind parses (a signed or unsigned 64-bit integer, a float): a number of any
// size reads, and one that does not convert is skipped, never an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "kv/search/document.h"
#include "kv/search/schema.h"
#include "kv/util/json/text.h"
#include "kv/util/json/value.h"

namespace kv::store {

class HashEntry;
class JsonEntry;

using OptionalDocument = std::optional<search::Document>;

// now: Unix nanoseconds, to leave out expired hash fields.
base::Result<OptionalDocument> HashEntryToDocument(const std::string& key, const HashEntry& h,
                                                   const search::Schema& schema, int64_t now);
// A string that holds a JSON object; nullopt for any other text.
base::Result<OptionalDocument> StringEntryToDocument(const std::string& key, std::string_view text,
                                                     const search::Schema& schema);
base::Result<OptionalDocument> JsonEntryToDocument(const std::string& key, const JsonEntry& j,
                                                   const search::Schema& schema);
// A stream entry: id in reply form ("ms-seq") and its alternating field names and values.
base::Result<OptionalDocument> StreamEntryToDocument(const std::string& id,
                                                     const std::vector<std::string>& fields,
                                                     const search::Schema& schema);
// The document of a JSON value's object root (numbers held converted).
base::Result<OptionalDocument> JsonObjectToDocument(const std::string& key,
                                                    const util::json::Value& root,
                                                    const search::Schema& schema);
// The document of an object decoded from text with its numbers kept as text (a string value):
// each number text is converted as the field's kind takes it, and one that does not convert is
// skipped like any other value.
base::Result<OptionalDocument> JsonObjectToDocument(const std::string& key,
                                                    const util::json::NumberTextValue& decoded,
                                                    const search::Schema& schema);

// An RFC 3339 date-time ("Z" or a numeric offset, fractional seconds allowed) as Unix
// nanoseconds; nullopt when the text is not one (30 February included).
std::optional<int64_t> ParseRfc3339Nanos(std::string_view text);

}  // namespace kv::store
