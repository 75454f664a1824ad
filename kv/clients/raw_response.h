// ParseRawResponse: turns a buffer of complete raw RESP replies into a flat list of typed items
// (aggregates are a header item carrying their count, followed by their elements), so that a
// client can replay bytes encoded elsewhere through its own typed writers. Version 3 selects
// RESP3 types; any other value folds them into their RESP2 forms. The values view `data`,
// which must outlive them. Pure; any thread.
#pragma once

#include <string_view>
#include <vector>

#include "base/result.h"
#include "kv/clients/response.h"

namespace kv::clients {

inline constexpr std::string_view kUnableToParseRawResponse = "unable to parse raw response";

base::Result<std::vector<Response>> ParseRawResponse(std::string_view data, unsigned version);

}  // namespace kv::clients
