/*
 * Answers a subset of the Elasticsearch HTTP API from in-memory maps, over HTTP or TLS on
 * 127.0.0.1. An accept thread starts a thread per connection, whose Session loop parses requests
 * and passes them to Handle. Handle holds one mutex while it records the request, applies injected
 * failures, checks credentials and calls Serve, so requests are executed one after another. Serve
 * routes on the path segments to helpers that work on the shared State, evaluating queries, sorts
 * and aggregations directly on the JSON documents. The test's own calls take the same mutex and
 * hand out copies.
 */
#include "service/testing/fake_elasticsearch.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <cmath>
#include <ctime>
#include <list>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace zolvex::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using tcp = asio::ip::tcp;

// Forms the first half of task ids, as in "fake-node:1". TaskRecord splits an id at its first
// colon, so the name must not contain one.
constexpr char kNode[] = "fake-node";

// Runs an OpenSSL PEM writer against a memory buffer. The data pointer belongs to the BIO, so the
// text is copied into a string before the BIO is freed.
std::string PemOf(int (*write)(BIO*, void*), void* obj) {
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio, obj);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

int WriteCert(BIO* b, void* x) { return PEM_write_bio_X509(b, static_cast<X509*>(x)); }
// No cipher is given, so the key is written unencrypted and the TLS context can load it without a
// passphrase.
int WriteKey(BIO* b, void* k) {
  return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(k), nullptr, nullptr, 0, nullptr,
                                  nullptr);
}

// Returns -1 for a character that is not a hex digit, which PercentDecode uses to recognise a
// malformed escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes "a%20b+c" to "a b c". A malformed or cut-off escape such as "%zz" or a trailing "%4" is
// copied through unchanged. After a good escape the index moves by two here and by one more in the
// loop.
std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int h = HexValue(s[i + 1]), l = HexValue(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i] == '+' ? ' ' : s[i]);
  }
  return out;
}

// Matches with a single point to fall back to: star is the latest '*' and mark is where the text
// it covers ends. On a mismatch that star takes one more character and matching resumes behind it.
// For "t_*7d" against "t_dlq_7d", mark moves from 2 to 6, where "7d" fits. Earlier stars need no
// second look, because the latest one can absorb the difference.
bool Glob(std::string_view pat, std::string_view s) {
  size_t p = 0, i = 0, star = std::string_view::npos, mark = 0;
  while (i < s.size()) {
    if (p < pat.size() && (pat[p] == '?' || pat[p] == s[i])) {
      ++p;
      ++i;
    } else if (p < pat.size() && pat[p] == '*') {
      star = p++;
      mark = i;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      i = ++mark;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  // The text is used up, so the match holds only if nothing but stars was left in the pattern.
  return p == pat.size();
}

// RFC 3339 to Unix milliseconds; nullopt when not a date.
std::optional<double> ParseDate(std::string_view s) {
  std::tm tm{};
  int y, mo, d, h = 0, mi = 0, sec = 0;
  // Three fields are enough, so "2024-05-01" counts as midnight. With fewer the string is not a
  // date, and the callers go on to treat it as a number or as plain text.
  if (std::sscanf(std::string(s).c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &y, &mo, &d, &h, &mi, &sec) <
      3) {
    return std::nullopt;
  }
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  // timegm reads the fields as UTC, so the time zone of the machine running the test has no
  // influence.
  double ms = static_cast<double>(timegm(&tm)) * 1000;
  // Nineteen is the length of "2024-05-01T10:00:00"; a fraction or an offset can begin there at
  // the earliest.
  size_t pos = 19;
  if (s.size() > 20 && s[19] == '.') {
    size_t end = 20;
    while (end < s.size() && std::isdigit(static_cast<unsigned char>(s[end]))) ++end;
    // The digits are read together with their dot: ".25" becomes 0.25 and adds 250 milliseconds.
    ms += std::stod("0" + std::string(s.substr(19, end - 19))) * 1000;
    pos = end;
  }
  // The search starts behind the time so that the hyphens of the date are not taken for the sign
  // of an offset. A trailing Z is not found here and leaves the value as UTC.
  auto off_at = s.find_first_of("+-", pos);
  if (off_at != std::string_view::npos && s.size() >= off_at + 6) {
    int oh = std::stoi(std::string(s.substr(off_at + 1, 2)));
    int om = std::stoi(std::string(s.substr(off_at + 4, 2)));
    double off = (oh * 60 + om) * 60000.0;
    // Local time ahead of UTC is the earlier instant: 10:00 at +02:00 is 08:00 UTC, so 7,200,000
    // milliseconds are taken off.
    ms += s[off_at] == '+' ? -off : off;
  }
  return ms;
}

// Numbers as long double, exact for every 64-bit integer (stream positions need all digits).
std::optional<long double> Num(const json::value& v) {
  if (v.is_uint64()) return static_cast<long double>(v.get_uint64());
  if (v.is_int64()) return static_cast<long double>(v.get_int64());
  if (v.is_double()) return static_cast<long double>(v.get_double());
  if (v.is_string()) {
    std::string s(v.get_string());
    // Dates come first, so a stored date string and a bound in milliseconds meet on one scale:
    // "2024-05-01T10:00:00Z" reads as 1714557600000.
    if (auto d = ParseDate(s)) return d;
    try {
      size_t n = 0;
      double x = std::stod(s, &n);
      // The whole string has to be consumed, which keeps "12abc" from counting as 12. Text that
      // stod rejects throws, is caught, and ends as nullopt.
      if (n == s.size()) return x;
    } catch (...) {
    }
  }
  return std::nullopt;
}

// Finds "a.b" both as a literal key and as b inside the object a; the literal key wins. Each
// recursion strips one name up to the first dot. The result points into the document and is null
// when a step is missing or is not an object, so arrays of objects are not entered.
const json::value* Lookup(const json::object& doc, std::string_view field) {
  if (auto it = doc.find(field); it != doc.end()) return &it->value();
  auto dot = field.find('.');
  if (dot == std::string_view::npos) return nullptr;
  auto it = doc.find(field.substr(0, dot));
  if (it == doc.end() || !it->value().is_object()) return nullptr;
  return Lookup(it->value().get_object(), field.substr(dot + 1));
}

// One number is enough to compare numerically, so 5, 5.0 and "5" are equal. Without a number, both
// sides must have the same JSON type and value.
bool Equal(const json::value& a, const json::value& b) {
  if (a.is_number() || b.is_number()) {
    auto x = Num(a), y = Num(b);
    return x && y && *x == *y;
  }
  return a == b;
}

// Gives array fields their Elasticsearch meaning: the field matches when one element does. A
// missing field, a null and an empty array match nothing.
template <typename F>
bool AnyValue(const json::value* v, F&& f) {
  if (v == nullptr || v->is_null()) return false;
  if (v->is_array()) {
    for (const auto& e : v->get_array())
      if (f(e)) return true;
    return false;
  }
  return f(*v);
}

// Splits a leaf clause such as {"state": "x"} into the field name and a pointer to its argument
// inside the query. An empty object yields a null pointer, which MatchesClause treats as no match.
std::pair<std::string, const json::value*> Single(const json::value& clause) {
  const auto& o = clause.as_object();
  if (o.empty()) return {"", nullptr};
  return {std::string(o.begin()->key()), &o.begin()->value()};
}

// Declared ahead because a bool clause contains whole queries and so calls back into it.
bool Matches(const json::object& doc, const json::value& q);

// Decides one clause kind for one document. A kind that is not handled here falls through to
// false, so an unsupported query selects nothing instead of everything.
bool MatchesClause(const json::object& doc, std::string_view kind, const json::value& arg) {
  if (kind == "match_all") return true;
  if (kind == "match_none") return false;
  if (kind == "bool") {
    const auto& b = arg.as_object();
    // A bool section may be one query or an array of them; both come back as a list of pointers
    // into the query, and an absent section as an empty list.
    auto each = [&](const char* k) -> std::vector<const json::value*> {
      std::vector<const json::value*> out;
      auto it = b.find(k);
      if (it == b.end()) return out;
      if (it->value().is_array()) {
        for (const auto& e : it->value().get_array()) out.push_back(&e);
      } else {
        out.push_back(&it->value());
      }
      return out;
    };
    for (const auto* c : each("filter"))
      if (!Matches(doc, *c)) return false;
    for (const auto* c : each("must"))
      if (!Matches(doc, *c)) return false;
    for (const auto* c : each("must_not"))
      if (Matches(doc, *c)) return false;
    auto should = each("should");
    // Should clauses are optional next to a filter or must section, but at least one has to hold
    // when they stand without these. An explicit minimum_should_match replaces either figure. An
    // empty bool needs 0 hits and has 0, so it matches.
    int64_t min = (b.contains("filter") || b.contains("must")) ? 0 : (should.empty() ? 0 : 1);
    if (auto it = b.find("minimum_should_match"); it != b.end() && it->value().is_number()) {
      min = it->value().to_number<int64_t>();
    }
    int64_t hit = 0;
    for (const auto* c : should)
      if (Matches(doc, *c)) ++hit;
    return hit >= min;
  }
  auto [field, clause_v] = Single(arg);
  auto& clause = clause_v;  // a plain name: lambdas below capture it
  if (clause == nullptr) return false;
  const json::value* v = Lookup(doc, field);
  if (kind == "term") {
    // Accepts the short form {"state": "x"} and the long form {"state": {"value": "x"}}.
    const json::value& want = clause->is_object() && clause->as_object().contains("value")
                                  ? clause->as_object().at("value")
                                  : *clause;
    return AnyValue(v, [&](const json::value& e) { return Equal(e, want); });
  }
  if (kind == "terms") {
    return AnyValue(v, [&](const json::value& e) {
      for (const auto& w : clause->as_array())
        if (Equal(e, w)) return true;
      return false;
    });
  }
  // Here the pair has another meaning: in {"field": "state"} the key is the word "field" and the
  // argument is the name to look up.
  if (kind == "exists") {
    const auto* f = Lookup(doc, clause->as_string());
    return f != nullptr && !f->is_null();
  }
  if (kind == "wildcard" || kind == "prefix") {
    std::string pat = clause->is_object() ? std::string(clause->as_object().at("value").as_string())
                                        : std::string(clause->as_string());
    // A prefix is matched as a glob: "es-" becomes "es-*".
    if (kind == "prefix") pat += "*";
    return AnyValue(
        v, [&](const json::value& e) { return e.is_string() && Glob(pat, e.as_string()); });
  }
  if (kind == "range") {
    // The bounds have to hold together for the same element: with gte 10 and lt 20, the array [5,
    // 25] does not match. Bounds that have no numeric reading, and keys other than these four, are
    // passed over.
    return AnyValue(v, [&](const json::value& e) {
      auto x = Num(e);
      if (!x) return false;
      for (const auto& kv : clause->as_object()) {
        auto bound = Num(kv.value());
        if (!bound) continue;
        if (kv.key() == "gte" && !(*x >= *bound)) return false;
        if (kv.key() == "gt" && !(*x > *bound)) return false;
        if (kv.key() == "lte" && !(*x <= *bound)) return false;
        if (kv.key() == "lt" && !(*x < *bound)) return false;
      }
      return true;
    });
  }
  return false;
}

// Several keys in one query object are joined by "and". An empty object therefore matches every
// document, and a value that is not an object matches none.
bool Matches(const json::object& doc, const json::value& q) {
  if (!q.is_object()) return false;
  for (const auto& kv : q.get_object())
    if (!MatchesClause(doc, kv.key(), kv.value())) return false;
  return true;
}

// Three-way comparison behind sorting, search_after and the order of terms buckets. Absent and
// null values equal one another and rank above present ones; a non-empty array is represented by
// its first element. Values of unlike types compare as equal, which leaves their order to the next
// sort key.
int CompareValues(const json::value* a, const json::value* b) {
  bool am = a == nullptr || a->is_null(), bm = b == nullptr || b->is_null();
  if (am || bm) return am == bm ? 0 : (am ? 1 : -1);
  if (a->is_array() && !a->get_array().empty()) a = &a->get_array()[0];
  if (b->is_array() && !b->get_array().empty()) b = &b->get_array()[0];
  if (a->is_number() && b->is_number()) {
    long double x = *Num(*a), y = *Num(*b);
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  if (a->is_string() && b->is_string()) {
    // Two date strings are ordered by instant, not by text: 10:00 at +02:00 comes before 09:00 UTC
    // although its text is greater.
    auto da = ParseDate(a->get_string()), db = ParseDate(b->get_string());
    if (da && db) return *da < *db ? -1 : (*da > *db ? 1 : 0);
    int c = std::string_view(a->get_string()).compare(std::string_view(b->get_string()));
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  if (a->is_bool() && b->is_bool()) return static_cast<int>(a->get_bool()) - b->get_bool();
  return 0;
}

struct SortKey {
  std::string field;
  bool desc = false;
};

// Reads "field", {"field": "desc"} and {"field": {"order": "desc"}}, alone or in an array, whose
// order is the priority of the keys. Without a direction a key is ascending. A missing sort gives
// no keys, and the hits then keep their selection order.
std::vector<SortKey> ParseSort(const json::value* sort) {
  std::vector<SortKey> out;
  if (sort == nullptr) return out;
  auto add = [&](const json::value& e) {
    if (e.is_string()) {
      out.push_back({std::string(e.get_string()), false});
      return;
    }
    for (const auto& kv : e.as_object()) {
      SortKey k{std::string(kv.key()), false};
      if (kv.value().is_string()) k.desc = kv.value().get_string() == "desc";
      if (kv.value().is_object()) {
        if (auto it = kv.value().get_object().find("order"); it != kv.value().get_object().end())
          k.desc = it->value().as_string() == "desc";
      }
      out.push_back(k);
    }
  };
  if (sort->is_array()) {
    for (const auto& e : sort->get_array()) add(e);
  } else {
    add(*sort);
  }
  return out;
}

// Index and id are copies, but source points into the document held by State. It must not be used
// after that document is erased or once the lock is released.
struct Hit {
  std::string index;
  std::string id;
  const json::object* source;
};

// Renders whole numbers with a decimal, as the response keys need: 50 gives "50.0" and 99.9 stays
// "99.9".
std::string PercentKey(double p) {
  std::ostringstream ss;
  ss << p;
  std::string s = ss.str();
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

// "5m" gives 300000. A unit without digits counts once, so "h" is 3600000, and a unit not listed
// is read as seconds.
int64_t IntervalMs(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
  int64_t n = i == 0 ? 1 : std::stoll(std::string(s.substr(0, i)));
  std::string_view unit = s.substr(i);
  if (unit == "ms") return n;
  if (unit == "m") return n * 60000;
  if (unit == "h") return n * 3600000;
  if (unit == "d") return n * 86400000;
  return n * 1000;
}

json::object RunAggs(const json::object& aggs, const std::vector<const json::object*>& docs);

// Evaluates one named aggregation: the key beside "aggs" picks the type, and nested aggregations
// run again on the documents of each bucket. The nested part is looked up before the loop because
// it may stand before or after the type key.
json::object RunAgg(const json::object& agg, const std::vector<const json::object*>& docs) {
  json::object out;
  const json::object* sub = nullptr;
  if (auto it = agg.find("aggs"); it != agg.end()) sub = &it->value().as_object();
  // Adds the nested results to a bucket under their own names, next to its key and doc_count.
  auto with_sub = [&](json::object bucket, const std::vector<const json::object*>& in) {
    if (sub != nullptr) {
      for (auto& kv : RunAggs(*sub, in)) bucket[kv.key()] = kv.value();
    }
    return bucket;
  };
  for (const auto& kv : agg) {
    if (kv.key() == "aggs") continue;
    const auto& a = kv.value().as_object();
    std::string field = a.contains("field") ? std::string(a.at("field").as_string()) : "";
    if (kv.key() == "date_histogram") {
      int64_t iv = IntervalMs(a.at("fixed_interval").as_string());
      // An ordered map, so the buckets come out by ascending time however the documents arrive.
      std::map<int64_t, std::vector<const json::object*>> buckets;
      for (const auto* d : docs) {
        const auto* v = Lookup(*d, field);
        if (v == nullptr) continue;
        auto x = Num(*v);
        if (!x) continue;
        int64_t t = static_cast<int64_t>(*x);
        // Rounds down to the start of the interval, also below zero. With an interval of 1000,
        // 1500 falls in bucket 1000 and -1 in bucket -1000, where plain integer division would
        // give 0.
        int64_t key = (t >= 0 ? t / iv : (t - iv + 1) / iv) * iv;
        buckets[key].push_back(d);
      }
      if (auto it = a.find("extended_bounds"); it != a.end()) {
        int64_t mn = it->value().as_object().at("min").to_number<int64_t>();
        int64_t mx = it->value().as_object().at("max").to_number<int64_t>();
        // Indexing the map creates the empty buckets that no document filled. Bounds of 1500 and
        // 3200 at an interval of 1000 guarantee the keys 1000, 2000 and 3000.
        for (int64_t k = (mn / iv) * iv; k <= mx; k += iv) buckets[k];
      }
      json::array arr;
      for (auto& [k, in] : buckets) {
        json::object b;
        b["key"] = k;
        b["doc_count"] = static_cast<int64_t>(in.size());
        arr.push_back(with_sub(std::move(b), in));
      }
      out["buckets"] = std::move(arr);
    } else if (kv.key() == "terms") {
      int64_t size = a.contains("size") ? a.at("size").to_number<int64_t>() : 10;
      // Groups are found by a linear search using JSON equality, so a key can be a string, a
      // number or a boolean.
      std::vector<std::pair<json::value, std::vector<const json::object*>>> groups;
      auto add = [&](const json::value& key, const json::object* d) {
        for (auto& g : groups) {
          if (g.first == key) {
            g.second.push_back(d);
            return;
          }
        }
        groups.push_back({key, {d}});
      };
      for (const auto* d : docs) {
        const auto* v = Lookup(*d, field);
        if (v == nullptr || v->is_null()) {
          // A document without the field is counted under the "missing" value if the request gives
          // one, and left out otherwise.
          if (auto m = a.find("missing"); m != a.end() && !m->value().is_null()) add(m->value(), d);
          continue;
        }
        if (v->is_array()) {
          // A document is counted once per array element, so the bucket counts can add up to more
          // than the number of documents.
          for (const auto& e : v->get_array()) add(e, d);
        } else {
          add(*v, d);
        }
      }
      // Largest group first; equal counts are ordered by ascending key, which makes the result
      // repeatable.
      std::stable_sort(groups.begin(), groups.end(), [](const auto& x, const auto& y) {
        if (x.second.size() != y.second.size()) return x.second.size() > y.second.size();
        return CompareValues(&x.first, &y.first) < 0;
      });
      json::array arr;
      int64_t other = 0;
      for (size_t i = 0; i < groups.size(); ++i) {
        if (static_cast<int64_t>(i) >= size) {
          // Groups beyond the size are only summed up: counts of 5, 3 and 1 with size 2 return two
          // buckets and report 1 as the remainder.
          other += static_cast<int64_t>(groups[i].second.size());
          continue;
        }
        json::object b;
        b["key"] = groups[i].first;
        // Boolean keys are reported as 1 or 0, with the word in key_as_string.
        if (groups[i].first.is_bool()) {
          b["key"] = groups[i].first.get_bool() ? 1 : 0;
          b["key_as_string"] = groups[i].first.get_bool() ? "true" : "false";
        }
        b["doc_count"] = static_cast<int64_t>(groups[i].second.size());
        arr.push_back(with_sub(std::move(b), groups[i].second));
      }
      out["doc_count_error_upper_bound"] = 0;
      out["sum_other_doc_count"] = other;
      out["buckets"] = std::move(arr);
    } else {
      // The metric types share one sorted list of numbers. Values pass through Num, so date
      // strings count in milliseconds, and values without a numeric reading are skipped.
      std::vector<double> xs;
      for (const auto* d : docs) {
        const auto* v = Lookup(*d, field);
        if (v != nullptr) {
          if (auto x = Num(*v)) xs.push_back(*x);
        }
      }
      std::sort(xs.begin(), xs.end());
      double sum = 0;
      for (double x : xs) sum += x;
      if (kv.key() == "sum") {
        out["value"] = sum;
      } else if (kv.key() == "avg" || kv.key() == "min" || kv.key() == "max") {
        // Without values these three have no result and answer null, while a sum over nothing
        // stays 0.
        if (xs.empty()) {
          out["value"] = nullptr;
        } else {
          out["value"] = kv.key() == "avg" ? sum / static_cast<double>(xs.size())
                                           : (kv.key() == "min" ? xs.front() : xs.back());
        }
      } else if (kv.key() == "percentiles") {
        json::object values;
        for (const auto& p : a.at("percents").as_array()) {
          double pc = p.to_number<double>();
          if (xs.empty()) {
            values[PercentKey(pc)] = nullptr;
            continue;
          }
          // Interpolates between the two nearest values. For 10, 20, 30, 40 the 50th percentile
          // has rank 1.5, halfway between 20 and 30, so 25. The cap on hi keeps the 100th
          // percentile inside the list.
          double rank = pc / 100.0 * static_cast<double>(xs.size() - 1);
          size_t lo = static_cast<size_t>(std::floor(rank));
          size_t hi = std::min(lo + 1, xs.size() - 1);
          values[PercentKey(pc)] = xs[lo] + (xs[hi] - xs[lo]) * (rank - static_cast<double>(lo));
        }
        out["values"] = std::move(values);
      }
    }
  }
  return out;
}

json::object RunAggs(const json::object& aggs, const std::vector<const json::object*>& docs) {
  json::object out;
  for (const auto& kv : aggs) out[kv.key()] = RunAgg(kv.value().as_object(), docs);
  return out;
}

json::object ErrorBody(int status, const std::string& type, const std::string& reason) {
  json::object cause{{"type", type}, {"reason", reason}};
  json::object err{{"root_cause", json::array{cause}}, {"type", type}, {"reason", reason}};
  return json::object{{"error", err}, {"status", status}};
}

}  // namespace

TestCertificate MakeTestCertificate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // The version field counts from zero, so 2 means X.509 v3, the version that allows the
  // extensions added below.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), static_cast<long>(std::time(nullptr)));
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  // Clients that connect to an IP address check it against the subject alternative names, so the
  // address has to appear there as an IP entry. The CA flag marks the certificate as able to act
  // as an issuer.
  for (auto [nid, val] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                          std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, val);
    X509_add_ext(x, ext, -1);
    // X509_add_ext stores a copy, so the extension made in this round is released here.
    X509_EXTENSION_free(ext);
  }
  // Signing has to follow the last change, since the signature covers the names, the key and the
  // extensions.
  X509_sign(x, key, EVP_sha256());
  TestCertificate out;
  out.cert_pem = PemOf(WriteCert, x);
  out.key_pem = PemOf(WriteKey, key);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The digest is taken over the signed certificate in DER form, which is what a certificate
  // fingerprint is.
  X509_digest(x, EVP_sha256(), md, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned int i = 0; i < len; ++i) {
    out.sha256_hex.push_back(kHex[md[i] >> 4]);
    out.sha256_hex.push_back(kHex[md[i] & 15]);
  }
  X509_free(x);
  // The certificate holds its own reference to the key, so both are released separately.
  EVP_PKEY_free(key);
  return out;
}

// The whole content of the fake server. It is guarded by the mutex in Impl, and the helpers that
// take a State& rely on the caller holding it.
struct FakeElasticsearch::State {
  // Serves for plain indexes and data streams alike. A data stream keeps its documents in this one
  // map; generation only counts rollovers and decides how many backing names are reported.
  struct Index {
    std::map<std::string, json::object> docs;
    bool data_stream = false;
    std::string template_name;
    json::object mappings;
    json::object settings;
    int generation = 1;
  };
  // A prepared answer for requests whose decoded path contains part. A positive times is counted
  // down with each use; zero or a negative value does not run out.
  struct Injection {
    std::string part;
    int status;  // 0: drop
    int times;
    std::string body;
  };
  // A failure for a single document id inside a bulk request, whose HTTP status stays 200.
  struct ItemError {
    std::string id;
    int status;
    std::string type, reason;
    int times;
  };
  std::map<std::string, Index> indexes;
  std::map<std::string, json::value> templates, policies;
  std::list<Injection> injections;
  std::list<ItemError> item_errors;
  std::vector<Recorded> requests;
  // Filled by AddRunningTask alone; work the fake does itself goes straight to the finished tasks.
  std::map<std::string, json::object> running;  // task id -> task
  std::map<std::string, json::object> done;     // task id -> details
  int64_t next_task = 1;
};

namespace {

using State = FakeElasticsearch::State;

// With drop set, status and body are ignored and the connection ends without a response.
struct Answer {
  int status = 200;
  std::string body;
  bool drop = false;
};

Answer JsonAnswer(int status, const json::value& v) { return {status, json::serialize(v)}; }

std::string NewTaskId(State& st) {
  return std::string(kNode) + ":" + std::to_string(st.next_task++);
}

// Returns the index, creating it on first use from a matching template. Templates are tried in
// name order and the first with a fitting pattern supplies the mappings, the settings and the data
// stream flag. An existing index is returned as it is, so a template stored later does not change
// it. The reference stays valid while other indexes are added, as map nodes do not move.
State::Index& EnsureIndex(State& st, const std::string& name) {
  auto it = st.indexes.find(name);
  if (it != st.indexes.end()) return it->second;
  State::Index idx;
  for (const auto& [tname, t] : st.templates) {
    const auto& o = t.as_object();
    bool match = false;
    for (const auto& p : o.at("index_patterns").as_array())
      if (Glob(p.as_string(), name)) match = true;
    if (!match) continue;
    idx.template_name = tname;
    idx.data_stream = o.contains("data_stream");
    if (auto tp = o.find("template"); tp != o.end()) {
      if (auto m = tp->value().as_object().find("mappings"); m != tp->value().as_object().end())
        idx.mappings = m->value().as_object();
      if (auto s = tp->value().as_object().find("settings"); s != tp->value().as_object().end())
        idx.settings = s->value().as_object();
    }
    break;
  }
  return st.indexes.emplace(name, std::move(idx)).first->second;
}

// The indexes a comma list of names and patterns names; the missing name when one is absent.
std::pair<std::vector<std::string>, std::string> Resolve(const State& st, const std::string& list) {
  // A pattern that matches nothing adds nothing and is no error, while an absent plain name ends
  // the search: "t_dlq*,gone" returns no names and "gone" if that index does not exist. Callers
  // test the second value first.
  std::vector<std::string> out;
  std::stringstream ss(list);
  std::string name;
  while (std::getline(ss, name, ',')) {
    if (name.find('*') != std::string::npos) {
      for (const auto& [n, _] : st.indexes)
        if (Glob(name, n)) out.push_back(n);
    } else if (st.indexes.count(name) != 0) {
      out.push_back(name);
    } else {
      return {{}, name};
    }
  }
  return {out, ""};
}

Answer NotFound(const std::string& name) {
  auto body = ErrorBody(404, "index_not_found_exception", "no such index [" + name + "]");
  return JsonAnswer(404, body);
}

// Collects hits index by index and, within one, in id order, which gives later stable sorts a
// fixed starting order. The names must come from Resolve, since an unknown one makes at() throw. A
// null query selects everything.
std::vector<Hit> Select(const State& st, const std::vector<std::string>& names,
                        const json::value* query) {
  std::vector<Hit> out;
  for (const auto& n : names) {
    const auto& idx = st.indexes.at(n);
    for (const auto& [id, doc] : idx.docs) {
      if (query == nullptr || Matches(doc, *query)) out.push_back({n, id, &doc});
    }
  }
  return out;
}

Answer Search(State& st, const std::string& list, const json::object& body) {
  auto [names, missing] = Resolve(st, list);
  if (!missing.empty()) return NotFound(missing);
  const json::value* q = body.contains("query") ? &body.at("query") : nullptr;
  auto hits = Select(st, names, q);
  auto keys = ParseSort(body.contains("sort") ? &body.at("sort") : nullptr);
  // The first key that differs decides, and a descending key reverses its result. Full ties return
  // false, as a strict ordering requires, and stable_sort then keeps their selection order.
  auto cmp = [&](const Hit& a, const Hit& b) {
    for (const auto& k : keys) {
      int c = CompareValues(Lookup(*a.source, k.field), Lookup(*b.source, k.field));
      if (c != 0) return k.desc ? c > 0 : c < 0;
    }
    return false;
  };
  std::stable_sort(hits.begin(), hits.end(), cmp);
  if (auto it = body.find("search_after"); it != body.end() && !keys.empty()) {
    const auto& after = it->value().as_array();
    std::vector<Hit> kept;
    for (const auto& h : hits) {
      // Places the hit relative to the search_after cursor in sort order; only hits strictly
      // behind it are kept, so the last hit of the previous page is not repeated. For a descending
      // key with cursor 50, a hit of 40 compares as -1, is flipped to 1 and stays.
      int verdict = 0;
      for (size_t i = 0; i < keys.size() && i < after.size(); ++i) {
        int c = CompareValues(Lookup(*h.source, keys[i].field), &after[i]);
        if (keys[i].desc) c = -c;
        if (c != 0) {
          verdict = c;
          break;
        }
      }
      if (verdict > 0) kept.push_back(h);
    }
    hits = std::move(kept);
  }
  // Taken before from and size cut out the page, so the total and the aggregations cover more than
  // the hits returned. A size of 0 gives them without hits.
  int64_t total = static_cast<int64_t>(hits.size());
  json::object resp{{"took", 1}, {"timed_out", false}};
  json::object hits_obj{{"total", json::object{{"value", total}, {"relation", "eq"}}}};
  if (auto it = body.find("aggs"); it != body.end()) {
    std::vector<const json::object*> docs;
    for (const auto& h : hits) docs.push_back(h.source);
    resp["aggregations"] = RunAggs(it->value().as_object(), docs);
  }
  int64_t from = body.contains("from") ? body.at("from").to_number<int64_t>() : 0;
  int64_t size = body.contains("size") ? body.at("size").to_number<int64_t>() : 10;
  json::array arr;
  for (int64_t i = from; i < total && i < from + size; ++i) {
    const auto& h = hits[static_cast<size_t>(i)];
    json::object src;
    // A field list copies just the named top-level keys and passes over those the document lacks;
    // otherwise the whole document is returned.
    if (auto s = body.find("_source"); s != body.end() && s->value().is_array()) {
      for (const auto& f : s->value().get_array()) {
        if (auto v = h.source->find(f.as_string()); v != h.source->end())
          src[v->key()] = v->value();
      }
    } else {
      src = *h.source;
    }
    // The sort values go out unchanged, so a client can pass those of the last hit back as its
    // next search_after.
    json::array sort;
    for (const auto& k : keys) {
      const auto* v = Lookup(*h.source, k.field);
      sort.push_back(v == nullptr ? json::value(nullptr) : *v);
    }
    json::object hit{{"_index", h.index}, {"_id", h.id}, {"_source", std::move(src)}};
    if (!keys.empty()) hit["sort"] = std::move(sort);
    arr.push_back(std::move(hit));
  }
  hits_obj["hits"] = std::move(arr);
  resp["hits"] = std::move(hits_obj);
  return JsonAnswer(200, resp);
}

// Takes the number behind the colon as the task's own id: "fake-node:7" gives 7.
json::object TaskRecord(const std::string& id, const std::string& action, const json::object& st) {
  auto colon = id.find(':');
  return json::object{{"node", kNode},
                      {"id", std::stoll(id.substr(colon + 1))},
                      {"type", "transport"},
                      {"action", action},
                      {"description", ""},
                      {"start_time_in_millis", 0},
                      {"running_time_in_nanos", 0},
                      {"cancellable", true},
                      {"cancelled", false},
                      {"status", st}};
}

// Scripts are recognised by their text, not executed. One form removes the two callback fields,
// one sets them only where the state is absent or null, and other scripts set them unconditionally
// from the parameters. A change in the client's script text has to be followed here.
Answer UpdateByQuery(State& st, const std::string& list, const json::object& body) {
  auto [names, missing] = Resolve(st, list);
  if (!missing.empty()) return NotFound(missing);
  const json::value* q = body.contains("query") ? &body.at("query") : nullptr;
  const auto& script = body.at("script").as_object();
  std::string src(script.at("source").as_string());
  int64_t updated = 0, noops = 0;
  for (const auto& n : names) {
    for (auto& [id, doc] : st.indexes.at(n).docs) {
      if (q != nullptr && !Matches(doc, *q)) continue;
      // Tested first and finished without reading params, so the removing script can be sent
      // without them.
      if (src.find("ctx._source.remove('failureCallbackState')") != std::string::npos) {
        doc.erase("failureCallbackState");
        doc.erase("failureCallbackData");
        ++updated;
        continue;
      }
      bool only_if_absent = src.rfind("if (ctx._source.failureCallbackState == null)", 0) == 0;
      if (only_if_absent && doc.contains("failureCallbackState") &&
          !doc.at("failureCallbackState").is_null()) {
        ++noops;
        continue;
      }
      const auto& params = script.at("params").as_object();
      doc["failureCallbackState"] = params.at("failureCallbackState");
      doc["failureCallbackData"] = params.at("failureCallbackData");
      ++updated;
    }
  }
  return JsonAnswer(
      200, json::object{{"updated", updated}, {"noops", noops}, {"failures", json::array{}}});
}

// Reads pairs of lines: an action, then a document for create and index; a delete has no second
// line. Items are applied in order and report their own status, so a failed item sets the errors
// flag without undoing or stopping the others.
Answer Bulk(State& st, const std::string& default_index, const std::string& body) {
  std::stringstream ss(body);
  std::string line;
  json::array items;
  bool errors = false;
  while (std::getline(ss, line)) {
    if (line.empty()) continue;
    auto action = json::parse(line).as_object();
    std::string op(action.begin()->key());
    const auto& meta = action.begin()->value().as_object();
    std::string index =
        meta.contains("_index") ? std::string(meta.at("_index").as_string()) : default_index;
    std::string id(meta.at("_id").as_string());
    json::object doc;
    // The document line is consumed before injected errors are looked at. Otherwise a failed item
    // would leave it behind to be read as the next action.
    if (op == "create" || op == "index") {
      std::string src;
      std::getline(ss, src);
      doc = json::parse(src).as_object();
    }
    json::object item{{"_index", index}, {"_id", id}};
    bool injected = false;
    for (auto it = st.item_errors.begin(); it != st.item_errors.end(); ++it) {
      if (it->id != id) continue;
      item["status"] = it->status;
      item["error"] = json::object{{"type", it->type}, {"reason", it->reason}};
      // Erasing invalidates the iterator, which is harmless only because the loop is left right
      // after. The injected item does not touch the stored documents.
      if (--it->times == 0) st.item_errors.erase(it);
      injected = true;
      errors = true;
      break;
    }
    if (!injected) {
      if (op == "delete") {
        auto found = st.indexes.find(index);
        if (found == st.indexes.end() || found->second.docs.erase(id) == 0) {
          item["status"] = 404;
          item["result"] = "not_found";
          errors = true;
        } else {
          item["status"] = 200;
          item["result"] = "deleted";
        }
      } else {
        auto& idx = EnsureIndex(st, index);
        // Create refuses an id that exists, whereas index replaces the document.
        if (op == "create" && idx.docs.count(id) != 0) {
          item["status"] = 409;
          item["error"] =
              json::object{{"type", "version_conflict_engine_exception"},
                           {"reason", "[" + id + "]: version conflict, document already exists"}};
          errors = true;
        } else {
          idx.docs[id] = std::move(doc);
          item["status"] = 201;
          item["result"] = "created";
        }
      }
    }
    items.push_back(json::object{{op, std::move(item)}});
  }
  return JsonAnswer(200,
                    json::object{{"took", 1}, {"errors", errors}, {"items", std::move(items)}});
}

// An empty body, or JSON that is not an object, becomes an empty object, so routes can ask for
// keys directly. Malformed JSON throws and is answered with 400 by Handle.
json::object ParseBody(const std::string& body) {
  if (body.empty()) return {};
  auto v = json::parse(body);
  return v.is_object() ? v.as_object() : json::object{};
}

// Routes one request; the caller holds the lock. Names starting with an underscore are tried
// first, and what remains is taken as an index name followed by an operation.
Answer Serve(State& st, const FakeElasticsearch::Recorded& r) {
  std::vector<std::string> seg;
  {
    std::string_view p = r.raw_target;
    p = p.substr(0, p.find('?'));
    size_t i = 0;
    while (i < p.size()) {
      if (p[i] == '/') {
        ++i;
        continue;
      }
      size_t j = p.find('/', i);
      if (j == std::string_view::npos) j = p.size();
      // Segments are split first and decoded afterwards, so an escaped slash stays inside its
      // segment: "/t/_doc/a%2Fb" has three segments, the last being "a/b".
      seg.push_back(PercentDecode(p.substr(i, j - i)));
      i = j;
    }
  }
  const std::string& m = r.method;
  auto param = [&](const std::string& k) -> std::string {
    auto it = r.params.find(k);
    return it == r.params.end() ? "" : it->second;
  };
  // Bulk bodies hold one JSON value per line and would fail to parse as a whole, so Bulk receives
  // the raw text instead.
  json::object body =
      m == "HEAD" || r.path.find("_bulk") != std::string::npos ? json::object{} : ParseBody(r.body);
  auto ack = [] { return JsonAnswer(200, json::object{{"acknowledged", true}}); };
  if (seg.empty()) return JsonAnswer(200, json::object{{"name", kNode}});
  if (seg[0] == "_ilm" && seg.size() == 3 && seg[1] == "policy") {
    if (m == "GET") {
      auto it = st.policies.find(seg[2]);
      if (it == st.policies.end()) return JsonAnswer(404, json::object{});
      return JsonAnswer(200, json::object{{seg[2], it->second}});
    }
    st.policies[seg[2]] = body;
    return ack();
  }
  if (seg[0] == "_index_template" && seg.size() == 2) {
    if (m == "GET") {
      auto it = st.templates.find(seg[1]);
      if (it == st.templates.end()) return JsonAnswer(404, json::object{});
      return JsonAnswer(200, it->second);
    }
    st.templates[seg[1]] = body;
    return ack();
  }
  if (seg[0] == "_bulk") return Bulk(st, "", r.body);
  if (seg[0] == "_reindex" && seg.size() == 1) {
    const auto& src = body.at("source").as_object();
    const auto& dst = body.at("dest").as_object();
    auto [names, missing] = Resolve(st, std::string(src.at("index").as_string()));
    if (!missing.empty()) return NotFound(missing);
    const json::value* q = src.contains("query") ? &src.at("query") : nullptr;
    auto hits = Select(st, names, q);
    std::vector<std::pair<std::string, json::object>> copies;
    // The hits point into the source index, which has to keep its documents, so copies are made to
    // be moved to the destination.
    for (const auto& h : hits) copies.push_back({h.id, *h.source});
    auto& d = EnsureIndex(st, std::string(dst.at("index").as_string()));
    int64_t created = 0;
    // emplace leaves an existing id alone and does not count it: three copies with one id already
    // present report a total of 3 and 2 created.
    for (auto& [id, doc] : copies) created += d.docs.emplace(id, std::move(doc)).second ? 1 : 0;
    std::string id = NewTaskId(st);
    json::object status{{"total", static_cast<int64_t>(copies.size())}, {"created", created}};
    // The copying is finished before the task id is returned, so the client's first poll already
    // finds the task completed.
    st.done[id] = json::object{{"completed", true},
                               {"task", TaskRecord(id, "indices:data/write/reindex", status)},
                               {"response", status}};
    return JsonAnswer(200, json::object{{"task", id}});
  }
  if ((seg[0] == "_reindex" || seg[0] == "_delete_by_query") && seg.size() == 3 &&
      seg[2] == "_rethrottle") {
    // Accepted without effect, since no copy or deletion is still running when a client could slow
    // it down.
    return JsonAnswer(200, json::object{{"nodes", json::object{}}});
  }
  if (seg[0] == "_tasks") {
    if (seg.size() == 1) {
      std::string actions = param("actions");
      json::object tasks;
      for (const auto& [id, t] : st.running) {
        if (actions.empty() || Glob(actions, t.at("action").as_string())) tasks[id] = t;
      }
      json::object nodes;
      if (!tasks.empty()) nodes[kNode] = json::object{{"name", kNode}, {"tasks", tasks}};
      return JsonAnswer(200, json::object{{"nodes", nodes}});
    }
    if (seg.size() == 3 && seg[2] == "_cancel") {
      // Cancelling forgets the task, so asking for it afterwards gives 404.
      st.running.erase(seg[1]);
      return JsonAnswer(200, json::object{{"nodes", json::object{}}});
    }
    if (auto it = st.running.find(seg[1]); it != st.running.end())
      return JsonAnswer(200, json::object{{"completed", false}, {"task", it->second}});
    if (auto it = st.done.find(seg[1]); it != st.done.end()) return JsonAnswer(200, it->second);
    return JsonAnswer(404, ErrorBody(404, "resource_not_found_exception", "task not found"));
  }
  if (seg[0] == "_data_stream" && seg.size() >= 2) {
    auto it = st.indexes.find(seg[1]);
    // A plain index is reported as missing here, just like an unknown name.
    if (it == st.indexes.end() || !it->second.data_stream) {
      return JsonAnswer(
          404, ErrorBody(404, "index_not_found_exception", "no such index [" + seg[1] + "]"));
    }
    const auto& idx = it->second;
    json::object info;
    if (seg.size() == 3 && seg[2] == "_mappings") {
      info = json::object{
          {"name", seg[1]}, {"mappings", idx.mappings}, {"effective_mappings", idx.mappings}};
    } else {
      json::array indices;
      // Invents one backing index name per generation: after one rollover "t_dlq" lists
      // ".ds-t_dlq-000001" and ".ds-t_dlq-000002".
      for (int g = 1; g <= idx.generation; ++g) {
        char name[256];
        std::snprintf(name, sizeof(name), ".ds-%s-%06d", seg[1].c_str(), g);
        indices.push_back(json::object{{"index_name", name},
                                       {"index_uuid", "uuid-" + std::to_string(g)},
                                       {"prefer_ilm", true}});
      }
      std::string policy;
      if (auto p = idx.settings.find("index.lifecycle.name"); p != idx.settings.end())
        policy = p->value().as_string();
      info = json::object{
          {"name", seg[1]},       {"timestamp_field", json::object{{"name", "@timestamp"}}},
          {"indices", indices},   {"generation", idx.generation},
          {"status", "GREEN"},    {"template", idx.template_name},
          {"ilm_policy", policy}, {"hidden", false},
          {"system", false},      {"allow_custom_routing", false},
          {"replicated", false}};
    }
    return JsonAnswer(200, json::object{{"data_streams", json::array{info}}});
  }
  // Routes under an index name.
  const std::string& name = seg[0];
  if (seg.size() == 1) {
    if (m == "HEAD") return {st.indexes.count(name) ? 200 : 404, ""};
    if (m == "PUT") {
      if (st.indexes.count(name) != 0) {
        return JsonAnswer(400, ErrorBody(400, "resource_already_exists_exception",
                                         "index [" + name + "] already exists"));
      }
      // An index created by name takes its mappings and settings from the request alone; templates
      // apply only through EnsureIndex.
      auto& idx = st.indexes[name];
      if (body.contains("mappings")) idx.mappings = body.at("mappings").as_object();
      if (body.contains("settings")) idx.settings = body.at("settings").as_object();
      return ack();
    }
    return JsonAnswer(405, json::object{});
  }
  const std::string& op = seg[1];
  if (op == "_doc" && seg.size() == 3) {
    const std::string& id = seg[2];
    if (m == "DELETE") {
      auto it = st.indexes.find(name);
      // The condition also does the deletion: erase returns how many entries it removed, and runs
      // only when the index exists.
      if (it == st.indexes.end() || it->second.docs.erase(id) == 0)
        return JsonAnswer(404, json::object{{"result", "not_found"}});
      return JsonAnswer(200, json::object{{"result", "deleted"}});
    }
    if (m == "GET") {
      auto it = st.indexes.find(name);
      if (it == st.indexes.end() || it->second.docs.count(id) == 0)
        return JsonAnswer(404, json::object{{"found", false}});
      return JsonAnswer(200, json::object{{"found", true}, {"_source", it->second.docs.at(id)}});
    }
    auto& idx = EnsureIndex(st, name);
    // With op_type=create a second write of the same id is a conflict; without it the document is
    // replaced.
    if (param("op_type") == "create" && idx.docs.count(id) != 0) {
      return JsonAnswer(409, ErrorBody(409, "version_conflict_engine_exception",
                                       "[" + id + "]: version conflict, document already exists"));
    }
    idx.docs[id] = body;
    return JsonAnswer(201, json::object{{"_id", id}, {"result", "created"}});
  }
  if (op == "_bulk") return Bulk(st, name, r.body);
  if (op == "_search") return Search(st, name, body);
  if (op == "_count") {
    auto [names, missing] = Resolve(st, name);
    if (!missing.empty()) return NotFound(missing);
    const json::value* q = body.contains("query") ? &body.at("query") : nullptr;
    return JsonAnswer(200,
                      json::object{{"count", static_cast<int64_t>(Select(st, names, q).size())}});
  }
  if (op == "_delete_by_query") {
    auto [names, missing] = Resolve(st, name);
    if (!missing.empty()) return NotFound(missing);
    const json::value* q = body.contains("query") ? &body.at("query") : nullptr;
    int64_t deleted = 0;
    // Select has finished its list before the first erase, so no map is changed while it is being
    // walked. The loop uses the copied index and id, because source dangles once its document is
    // gone.
    for (const auto& h : Select(st, names, q)) {
      st.indexes.at(h.index).docs.erase(h.id);
      ++deleted;
    }
    json::object status{{"total", deleted}, {"deleted", deleted}};
    // The documents are already deleted at this point; the parameter only changes the reply from
    // the counts to the id of a finished task.
    if (param("wait_for_completion") == "false") {
      std::string id = NewTaskId(st);
      st.done[id] =
          json::object{{"completed", true},
                       {"task", TaskRecord(id, "indices:data/write/delete/byquery", status)},
                       {"response", status}};
      return JsonAnswer(200, json::object{{"task", id}});
    }
    return JsonAnswer(200, status);
  }
  if (op == "_update_by_query") return UpdateByQuery(st, name, body);
  if (op == "_mapping") {
    if (m == "GET") {
      auto [names, missing] = Resolve(st, name);
      if (!missing.empty()) return NotFound(missing);
      json::object out;
      for (const auto& n : names) out[n] = json::object{{"mappings", st.indexes.at(n).mappings}};
      return JsonAnswer(200, out);
    }
    auto it = st.indexes.find(name);
    if (it == st.indexes.end()) return NotFound(name);
    // A new mapping replaces the old one as a whole, while the settings below are merged key by
    // key.
    it->second.mappings = body;
    return ack();
  }
  if (op == "_settings") {
    auto it = st.indexes.find(name);
    if (it == st.indexes.end()) return NotFound(name);
    for (auto& kv : body) it->second.settings[kv.key()] = kv.value();
    return ack();
  }
  // Writes are visible at once, so a refresh has nothing to do beyond checking that the index
  // exists.
  if (op == "_refresh") {
    if (st.indexes.count(name) == 0) return NotFound(name);
    return JsonAnswer(
        200,
        json::object{{"_shards", json::object{{"total", 1}, {"successful", 1}, {"failed", 0}}}});
  }
  if (op == "_rollover") {
    auto it = st.indexes.find(name);
    if (it == st.indexes.end()) return NotFound(name);
    // Only the counter moves; the documents stay where they are.
    it->second.generation++;
    return JsonAnswer(200, json::object{{"acknowledged", true}, {"rolled_over", true}});
  }
  // Names the method and path, so a test that reaches an unsupported route shows which one it was.
  return JsonAnswer(
      400, ErrorBody(400, "illegal_argument_exception", "unsupported " + m + " " + r.path));
}

}  // namespace

// The listener, its threads and the data. mu guards st; conn_mu guards the lists of sockets and
// threads. Keeping the two apart lets connection threads finish their requests while the
// destructor holds conn_mu and waits for them.
struct FakeElasticsearch::Impl {
  Options options;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  // Left null for plain HTTP; Connection tests this pointer to choose the protocol.
  std::unique_ptr<asio::ssl::context> tls;
  int port = 0;
  mutable std::mutex mu;
  State st;
  std::atomic<bool> stopping{false};
  std::mutex conn_mu;
  // Keeps the connections' sockets reachable until the end, so the destructor can interrupt reads
  // that are still blocked.
  std::vector<std::shared_ptr<tcp::socket>> sockets;
  std::vector<std::thread> threads;
  std::thread acceptor_thread;

  // The order matters to tests: the request is recorded first, so dropped and refused ones also
  // show up in Requests(), and an injected answer comes before the credential check and leaves the
  // data unchanged. The first injection that fits, in the order they were added, is used.
  std::optional<Answer> Handle(Recorded r) {
    std::lock_guard lock(mu);
    st.requests.push_back(r);
    for (auto it = st.injections.begin(); it != st.injections.end(); ++it) {
      if (r.path.find(it->part) == std::string::npos) continue;
      // Copied before the entry may be erased, as the body lives in it.
      Answer a{it->status, it->body, it->status == 0};
      if (it->times > 0 && --it->times == 0) st.injections.erase(it);
      return a;
    }
    if (!options.username.empty()) {
      std::string want = "Basic ";
      std::string plain = options.username + ":" + options.password;
      std::string enc;
      // Base64 needs four characters per three bytes, rounded up: 4 bytes take 8. EVP_EncodeBlock
      // also writes a closing zero, which lands on the string's own terminator.
      enc.resize(4 * ((plain.size() + 2) / 3));
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(enc.data()),
                      reinterpret_cast<const unsigned char*>(plain.data()),
                      static_cast<int>(plain.size()));
      if (r.authorization != want + enc) {
        return JsonAnswer(
            401, ErrorBody(401, "security_exception", "missing authentication credentials"));
      }
    }
    // Missing keys, wrong JSON types and parse errors surface as exceptions from the helpers; they
    // become a 400 answer and the connection goes on.
    try {
      return Serve(st, r);
    } catch (const std::exception& e) {
      return JsonAnswer(400, ErrorBody(400, "parse_exception", e.what()));
    }
  }

  // One request loop for both plain and TLS streams. The buffer lives outside the loop because a
  // read may already take in bytes of the next request.
  template <typename Stream>
  void Session(Stream& s) {
    beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // Lifts Beast's default limit on request bodies, which a large bulk request could exceed.
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      beast::error_code ec;
      http::read(s, buf, parser, ec);
      if (ec) return;
      auto& req = parser.get();
      Recorded r;
      r.method = std::string(req.method_string());
      r.raw_target = std::string(req.target());
      auto q = r.raw_target.find('?');
      r.path = PercentDecode(r.raw_target.substr(0, q));
      if (q != std::string::npos) {
        std::stringstream ss(r.raw_target.substr(q + 1));
        std::string kv;
        while (std::getline(ss, kv, '&')) {
          auto eq = kv.find('=');
          // A parameter without an equals sign is stored under its name with an empty value.
          r.params[PercentDecode(kv.substr(0, eq))] =
              eq == std::string::npos ? "" : PercentDecode(kv.substr(eq + 1));
        }
      }
      r.body = req.body();
      r.authorization = std::string(req[http::field::authorization]);
      bool keep = req.keep_alive();
      bool head = req.method() == http::verb::head;
      auto a = Handle(std::move(r));
      // Returning without a write makes Connection shut the socket down, so the client sees the
      // connection end where it expected a response.
      if (!a || a->drop) return;
      http::response<http::string_body> res{static_cast<http::status>(a->status), 11};
      res.set(http::field::content_type, "application/json");
      res.body() = a->body;
      // Sets Content-Length from the full body. For HEAD the body is cleared only afterwards and
      // the header is sent alone, so the length still describes what a GET would carry.
      res.prepare_payload();
      if (head) res.body().clear();
      res.keep_alive(keep);
      if (head) {
        http::response_serializer<http::string_body> sr{res};
        sr.split(true);
        http::write_header(s, sr, ec);
      } else {
        http::write(s, res, ec);
      }
      if (ec || !keep) return;
    }
  }

  // Runs on its own thread. Exceptions stop here because one that left the thread function would
  // end the test process.
  void Connection(std::shared_ptr<tcp::socket> sock) {
    try {
      if (tls) {
        // The TLS stream refers to the shared socket instead of owning it, so the destructor can
        // still shut that socket down from outside.
        asio::ssl::stream<tcp::socket&> s(*sock, *tls);
        beast::error_code ec;
        s.handshake(asio::ssl::stream_base::server, ec);
        if (ec) return;
        Session(s);
      } else {
        Session(*sock);
      }
    } catch (...) {
    }
    beast::error_code ec;
    sock->shutdown(tcp::socket::shutdown_both, ec);
  }

  void Accept() {
    for (;;) {
      auto sock = std::make_shared<tcp::socket>(io);
      beast::error_code ec;
      acceptor.accept(*sock, ec);
      // Checked before the error code, because the connection that wakes this loop at the end is
      // accepted successfully and must not get a thread.
      if (stopping) return;
      if (ec) continue;
      std::lock_guard lock(conn_mu);
      sockets.push_back(sock);
      threads.emplace_back([this, sock] { Connection(sock); });
    }
  }
};

FakeElasticsearch::FakeElasticsearch() : FakeElasticsearch(Options{}) {}

// Binds port 0 so the system picks a free one, then reads it back. The listener is open before the
// accept thread starts, so a client can connect as soon as the constructor returns. The TLS
// context is complete by then too, since connection threads read it without a lock.
FakeElasticsearch::FakeElasticsearch(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  if (impl_->options.tls) {
    impl_->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(impl_->options.cert.cert_pem));
    impl_->tls->use_private_key(asio::buffer(impl_->options.cert.key_pem), asio::ssl::context::pem);
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->acceptor_thread = std::thread([this] { impl_->Accept(); });
}

// The accept thread is joined first, so no connection can be added to the lists afterwards. The
// sockets are then shut down before their threads are joined; the other way round, a thread
// waiting on an idle keep-alive connection would block the join.
FakeElasticsearch::~FakeElasticsearch() {
  impl_->stopping = true;
  beast::error_code ec;
  impl_->acceptor.cancel(ec);
  // Wake the blocking accept with a connection of our own.
  try {
    tcp::socket s(impl_->io);
    s.connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(impl_->port)));
  } catch (...) {
  }
  impl_->acceptor_thread.join();
  impl_->acceptor.close(ec);
  std::lock_guard lock(impl_->conn_mu);
  for (auto& s : impl_->sockets) s->shutdown(tcp::socket::shutdown_both, ec);
  for (auto& t : impl_->threads) t.join();
}

std::string FakeElasticsearch::Address() const {
  return std::string(impl_->options.tls ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(impl_->port);
}

// Returns a copy, so the test can walk it while further requests arrive.
std::vector<FakeElasticsearch::Recorded> FakeElasticsearch::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->st.requests;
}

// An empty method matches any method, and part is searched in the decoded path without the query.
// The locking is left to Requests(), as std::mutex cannot be taken twice by one thread.
std::vector<FakeElasticsearch::Recorded> FakeElasticsearch::RequestsTo(
    const std::string& method, const std::string& part) const {
  std::vector<Recorded> out;
  for (auto& r : Requests()) {
    if ((method.empty() || r.method == method) && r.path.find(part) != std::string::npos)
      out.push_back(r);
  }
  return out;
}

void FakeElasticsearch::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->st.requests.clear();
}

void FakeElasticsearch::InjectStatus(const std::string& part, int status, int times,
                                     std::string body) {
  std::lock_guard lock(impl_->mu);
  impl_->st.injections.push_back({part, status, times, std::move(body)});
}

// Status 0 is the mark Handle turns into a dropped connection.
void FakeElasticsearch::InjectDrop(const std::string& part, int times) {
  std::lock_guard lock(impl_->mu);
  impl_->st.injections.push_back({part, 0, times, ""});
}

void FakeElasticsearch::InjectItemError(const std::string& doc_id, int status,
                                        const std::string& type, const std::string& reason,
                                        int times) {
  std::lock_guard lock(impl_->mu);
  impl_->st.item_errors.push_back({doc_id, status, type, reason, times});
}

// The given fields override the defaults of the record. The task then stays listed as running
// until it is cancelled or the running tasks are cleared.
void FakeElasticsearch::AddRunningTask(const std::string& action, boost::json::object task) {
  std::lock_guard lock(impl_->mu);
  std::string id = NewTaskId(impl_->st);
  json::object rec = TaskRecord(id, action, json::object{});
  for (auto& kv : task) rec[kv.key()] = kv.value();
  impl_->st.running[id] = std::move(rec);
}

void FakeElasticsearch::ClearRunningTasks() {
  std::lock_guard lock(impl_->mu);
  impl_->st.running.clear();
}

// An unknown index gives an empty map, just like one without documents; HasIndex tells the two
// apart.
std::map<std::string, boost::json::object> FakeElasticsearch::Docs(const std::string& index) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->st.indexes.find(index);
  if (it == impl_->st.indexes.end()) return {};
  return it->second.docs;
}

// Works on the copy made by Docs, which does the locking, so no lock is taken here.
std::optional<boost::json::object> FakeElasticsearch::Doc(const std::string& index,
                                                          const std::string& id) const {
  auto docs = Docs(index);
  auto it = docs.find(id);
  if (it == docs.end()) return std::nullopt;
  return it->second;
}

bool FakeElasticsearch::HasIndex(const std::string& name) const {
  std::lock_guard lock(impl_->mu);
  return impl_->st.indexes.count(name) != 0;
}

std::optional<boost::json::value> FakeElasticsearch::Template(const std::string& name) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->st.templates.find(name);
  if (it == impl_->st.templates.end()) return std::nullopt;
  return it->second;
}

std::optional<boost::json::value> FakeElasticsearch::Policy(const std::string& name) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->st.policies.find(name);
  if (it == impl_->st.policies.end()) return std::nullopt;
  return it->second;
}

bool FakeElasticsearch::IsDataStream(const std::string& name) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->st.indexes.find(name);
  return it != impl_->st.indexes.end() && it->second.data_stream;
}

// Stores a document directly, without a recorded request. It goes through EnsureIndex, so a new
// index picks up its template as it would on a write over HTTP, and an existing id is overwritten.
void FakeElasticsearch::PutDoc(const std::string& index, const std::string& id,
                               boost::json::object doc) {
  std::lock_guard lock(impl_->mu);
  EnsureIndex(impl_->st, index).docs[id] = std::move(doc);
}

}  // namespace zolvex::testing
