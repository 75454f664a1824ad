// Generic search: one request with the caller's body, the answer turned into rows by the
// caller's parser. A missing index or data stream is an empty result, not a failure, when the
// parser's error carries the cluster's "index_not_found_exception". OneOf builds the clause
// that matches a field against any one of several values. Stateless: call from any thread.
#pragma once

#include <boost/json/object.hpp>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/result.h"
#include "service/elasticsearch/client.h"

namespace zolvex::elasticsearch {

inline constexpr char kIndexNotFound[] = "index_not_found_exception";

template <typename Row>
struct SearchOptions {
  std::vector<std::string> Index;
  const boost::json::object* Query = nullptr;  // required; an empty object is accepted
  std::function<base::Result<std::vector<Row>>(const Response&)> ResponseParser;
};

template <typename Row>
struct SearchMapOptions {
  std::vector<std::string> Index;
  const boost::json::object* Query = nullptr;
  std::function<base::Result<std::map<std::string, Row>>(const Response&)> ResponseParser;
};

// The checks and the request both forms share: the answer, or the error to return.
base::Result<Response> SendSearch(const Context& ctx, const Client& c, bool has_parser,
                                  const std::vector<std::string>& index,
                                  const boost::json::object* query);

template <typename Row>
base::Result<std::vector<Row>> Search(const Context& ctx, const Client& c,
                                      const SearchOptions<Row>& o) {
  auto resp = SendSearch(ctx, c, static_cast<bool>(o.ResponseParser), o.Index, o.Query);
  if (!resp.ok()) return resp.error();
  auto rows = o.ResponseParser(*resp);
  if (!rows.ok() && rows.error().ToString().find(kIndexNotFound) != std::string::npos)
    return std::vector<Row>{};
  return rows;
}

template <typename Row>
base::Result<std::map<std::string, Row>> SearchMap(const Context& ctx, const Client& c,
                                                   const SearchMapOptions<Row>& o) {
  auto resp = SendSearch(ctx, c, static_cast<bool>(o.ResponseParser), o.Index, o.Query);
  if (!resp.ok()) return resp.error();
  auto rows = o.ResponseParser(*resp);
  if (!rows.ok() && rows.error().ToString().find(kIndexNotFound) != std::string::npos)
    return std::map<std::string, Row>{};
  return rows;
}

// {"bool": {"should": [<term or wildcard per value>], "minimum_should_match": 1}}; a value
// holding "*" becomes a wildcard clause only when `wildcard` is set.
boost::json::object OneOf(const std::vector<std::string>& values, const std::string& field,
                          bool wildcard);

// The usual parser shape: a status above 299 is an error "<prefix>: <text form>", otherwise
// the body's "hits"."hits" list (each element an object). Decoding failures are
// "<decode_prefix>: <cause>".
base::Result<std::vector<boost::json::object>> ParseHits(const Response& r,
                                                         const std::string& status_prefix,
                                                         const std::string& decode_prefix);

}  // namespace zolvex::elasticsearch
