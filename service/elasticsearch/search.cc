/*
 * Sends one search to the cluster and turns the hits of its answer into plain JSON objects.
 * SendSearch checks the caller's input and posts the encoded query, OneOf builds a clause that
 * such a query can hold, and ParseHits does the decoding for a caller's parser. No state is kept
 * between calls.
 */
#include "service/elasticsearch/search.h"

#include <boost/json.hpp>

#include "service/elasticsearch/operations.h"

namespace zolvex::elasticsearch {
namespace json = boost::json;

base::Result<Response> SendSearch(const Context& ctx, const Client& c, bool has_parser,
                                  const std::vector<std::string>& index,
                                  const boost::json::object* query) {
  if (!has_parser) return base::Error("parser func is not provided");
  if (query == nullptr) return base::Error("query is not provided");
  if (index.empty()) return base::Error("index name is not provided");
  auto body = EncodeBody(*query);
  if (!body.ok()) return body.error();
  std::string joined;
  // Several names share one request: "a" and "b" become "a,b", the first path segment before
  // "_search".
  for (size_t i = 0; i < index.size(); ++i) joined += (i > 0 ? "," : "") + index[i];
  Request r;
  r.method = "POST";
  r.segments = {joined, "_search"};
  r.body = std::move(*body);
  return c.Perform(ctx, r);
}

boost::json::object OneOf(const std::vector<std::string>& values, const std::string& field,
                          bool wildcard) {
  json::array should;
  for (const auto& v : values) {
    const char* kind = wildcard && v.find('*') != std::string::npos ? "wildcard" : "term";
    should.push_back(json::object{{kind, json::object{{field, v}}}});
  }
  return json::object{
      {"bool", json::object{{"should", std::move(should)}, {"minimum_should_match", 1}}}};
}

base::Result<std::vector<boost::json::object>> ParseHits(const Response& r,
                                                         const std::string& status_prefix,
                                                         const std::string& decode_prefix) {
  // Checked before decoding, so that an error answer keeps its text form; Search and SearchMap
  // look for kIndexNotFound in the parser's error text.
  if (r.status > 299) return base::Error(status_prefix + ": " + r.TextForm());
  boost::system::error_code ec;
  json::value v = json::parse(r.body, ec);
  if (ec) return WrapError(decode_prefix, base::Error(ec.message()));
  if (!v.is_object()) return WrapError(decode_prefix, base::Error("not an object"));
  std::vector<json::object> out;
  const auto* hits = v.get_object().if_contains("hits");
  if (hits == nullptr) return out;
  if (!hits->is_object()) return WrapError(decode_prefix, base::Error("hits is not an object"));
  const auto* list = hits->get_object().if_contains("hits");
  // A missing or null inner list means no rows, whereas a null outer "hits" has already failed the
  // object check above.
  if (list == nullptr || list->is_null()) return out;
  if (!list->is_array()) return WrapError(decode_prefix, base::Error("hits.hits is not a list"));
  for (const auto& h : list->get_array()) {
    if (!h.is_object()) return WrapError(decode_prefix, base::Error("hit is not an object"));
    // Copied, since `v` and all it holds end with this call.
    out.push_back(h.get_object());
  }
  return out;
}

}  // namespace zolvex::elasticsearch
