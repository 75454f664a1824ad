// The query-string syntax (see README.md): terms, field:term, "phrases", [a TO b] ranges, the
// operators AND, OR, NOT, + and -, and parentheses. A term without a field name matches whole
// keys (`__key`) exactly. Pure functions.
#pragma once

#include <string_view>

#include "kv/search/engine/fts/index.h"
#include "kv/search/engine/fts/query.h"

namespace search {

// Throws SearchError (kQuerySyntax) with "Syntax Error: {}" or "Field does not exist: '{}'".
fts::QueryPtr ParseQueryString(std::string_view text, const fts::Index& index);

}  // namespace search
