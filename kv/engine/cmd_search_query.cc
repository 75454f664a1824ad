// SEARCH.QUERY and SEARCH.AGGREGATE: the query record, the search with the index key's lock
// let go, the hits rendered per index kind (hashes, strings holding a JSON object, JSON
// documents, stream entries) with optional highlighting, and the aggregation result stream
// written as nested maps and arrays.
#include <boost/json.hpp>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "base/json_escape.h"
#include "kv/engine/cmd_frame.h"
#include "kv/engine/cmd_search.h"
#include "kv/errors/errors.h"
#include "kv/search/binding.h"
#include "kv/store/hash_entry.h"
#include "kv/store/json_entry.h"
#include "kv/store/stream_entry.h"
#include "kv/store/stream_id.h"
#include "kv/store/stream_store.h"
#include "kv/store/string_entry.h"

namespace kv::engine::searchcmd {
namespace {

using cmdframe::refuse;
using cmdframe::wrongArgs;
namespace json = boost::json;

// ParseQuery answers this for a LIMIT that parses but falls outside 1 to kMaxLimit. Text that is
// no unsigned number gets errors::kNotInteger instead.
const base::Error kLimitRange("ERR limit should be a positive number less than 1000");
const base::Error kBadScoreMode("ERR invalid score mode");
const base::Error kBadCombineMode("ERR invalid field combine mode");
const base::Error kBadModifier("ERR invalid score modifier");
const base::Error kNoContentWithFields(
    "ERR NOCONTENT cannot be used together with highlights or return fields");
const base::Error kScoreFuncWithOrder("ERR SCOREFUNC and ORDERBY cannot be used together");
// Refused by cmdSearchQuery because rendering needs the keys of the hits, and those are known only
// once the search has run. A caller that already holds its locks gets keys and scores only.
const base::Error kQueryInTxn("ERR SEARCH.QUERY in MULTI or EVAL without NOCONTENT");

// Both bounds are inclusive: LIMIT 1000 and OFFSET 10000 pass, while LIMIT 0, LIMIT 1001 and
// OFFSET 10001 are refused. An OFFSET beyond its bound is answered with errors::kNotInteger, not
// with kLimitRange.
constexpr uint64_t kMaxLimit = 1000;
constexpr uint64_t kMaxOffset = 10000;

// Takes plain decimal digits only. from_chars accepts no sign or leading space for an unsigned
// value, a number beyond 64 bits sets r.ec, and the pointer check refuses trailing text, so "-1",
// "+1" and "10x" all give nullopt.
std::optional<uint64_t> ParseUnsigned(std::string_view s) {
  uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// strtod would skip leading whitespace, so that is refused up front. The copy gives strtod its
// terminating NUL, and the end check refuses trailing text as well as a NUL byte inside the
// argument. Values out of a double's range and NaN are refused too.
std::optional<double> ParseFloat(std::string_view s) {
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return std::nullopt;
  std::string z(s);
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(z.c_str(), &end);
  if (end != z.c_str() + z.size() || errno == ERANGE || std::isnan(v)) return std::nullopt;
  return v;
}

// Gives the native calls a pointer that is never null, even for an empty view, whose data() may be
// null. The pointer to the static byte goes with a length of 0, so that byte is not part of any
// text.
const uint8_t* Bytes(std::string_view s) {
  static const uint8_t kEmpty = 0;
  return s.empty() ? &kEmpty : reinterpret_cast<const uint8_t*>(s.data());
}

// ---- the query record ----

struct ScoreFunc {
  // RunSearch lends this string's characters to the native call, so the record has to stay
  // unchanged while the search runs.
  std::string field;
  uint8_t modifier = 0;
  // A FIELDVALUE that names only a field multiplies by 1, counts a missing value as 0 and uses
  // modifier 0, which is NONE in ModifierByName.
  double factor = 1;
  double missing = 0;
};

// The defaults describe a command with only an index and a query text: ten hits from offset 0, in
// descending order, without highlighting. ParseQuery fills the record and nothing changes it
// afterwards, so the search, the rendering and the Highlighter can share it by reference.
struct QueryState {
  std::string index;
  std::string query;
  bool library_syntax = false;
  uint64_t limit = 10;
  uint64_t offset = 0;
  std::vector<std::string> select;
  std::string order_by;
  bool ascending = false;
  std::vector<std::string> highlights;
  std::string open_tag = "<em>";
  std::string close_tag = "</em>";
  bool no_content = false;
  std::vector<ScoreFunc> score_funcs;
  // 0 is SUM, 1 is MULTIPLY and 2 is REPLACE. The combine mode below uses the same first two
  // numbers and has no REPLACE. Both go to the native search as they are.
  uint8_t score_mode = 0;
  uint8_t combine_mode = 0;
};

// Expects the name in upper case, as Upper returns it. The numbers are handed to the native search
// unchanged, so an entry's number must not be altered on its own. The std::less<> comparator
// allows a lookup by string_view without building a string.
std::optional<uint8_t> ModifierByName(std::string_view upper) {
  static const std::map<std::string, uint8_t, std::less<>> kModifiers = {
      {"NONE", 0}, {"LOG", 1},  {"LOG1P", 2},  {"LOG2P", 3}, {"LN", 4},
      {"LN1P", 5}, {"LN2P", 6}, {"SQUARE", 7}, {"SQRT", 8},  {"RECIPROCAL", 9}};
  auto it = kModifiers.find(upper);
  if (it == kModifiers.end()) return std::nullopt;
  return it->second;
}

// Reads the options after the index name and query text; writes the refusal and answers false
// on error.
bool ParseQuery(Client& client, std::string_view cmd, Args args, QueryState& s) {
  // args[0] is the index and args[1] the query text, both handled by the caller, so the options
  // begin at 2. Options may come in any order. When one is repeated its last value counts, except
  // FIELDVALUE, which adds a score function each time.
  size_t i = 2;
  const size_t n = args.size();
  auto fail = [&](const base::Error& err) {
    refuse(client, err);
    return false;
  };
  auto wrong = [&] {
    wrongArgs(client, cmd);
    return false;
  };
  // A count of at least `min` at i + 1 and that many non-empty names after it; steps past them.
  auto readNames = [&](int64_t min, std::vector<std::string>& out) {
    auto count = store::ParseDecimalInt(args[i + 1]);
    if (!count || *count < min) return fail(errors::kNotInteger);
    // Callers have checked that args[i + 1] exists, so the subtraction cannot wrap. For "idx q
    // SELECT 2 a", n is 5 and i is 2, which leaves room for 1 name; a count of 2 is therefore a
    // wrong number of arguments. The check also keeps the iterator range below inside args.
    if (static_cast<uint64_t>(*count) > n - i - 2) return wrong();
    std::vector<std::string> names(args.begin() + i + 2, args.begin() + i + 2 + *count);
    for (const std::string& name : names) {
      if (name.empty()) return fail(errors::kSyntax);
    }
    // The output is replaced only after every name has passed, and a second SELECT or FIELDS
    // replaces the earlier list instead of adding to it.
    out = std::move(names);
    i += 2 + static_cast<size_t>(*count);
    return true;
  };
  while (i < n) {
    const std::string word = Upper(args[i]);
    if (word == "LIMIT" || word == "OFFSET") {
      if (i + 1 >= n) return wrong();
      auto v = ParseUnsigned(args[i + 1]);
      if (!v) return fail(errors::kNotInteger);
      if (word == "LIMIT") {
        if (*v < 1 || *v > kMaxLimit) return fail(kLimitRange);
        s.limit = *v;
      } else {
        if (*v > kMaxOffset) return fail(errors::kNotInteger);
        s.offset = *v;
      }
      i += 2;
    } else if (word == "SELECT") {
      // One name is the least SELECT can take, so a count with nothing after it is reported as a
      // wrong number of arguments before the count itself is read.
      if (i + 2 >= n) return wrong();
      if (!readNames(1, s.select)) return false;
    } else if (word == "ORDERBY") {
      if (i + 1 >= n) return wrong();
      if (args[i + 1].empty()) return fail(errors::kSyntax);
      s.order_by = args[i + 1];
      i += 2;
      // The direction is optional. Any word other than ASC or DESC stays unread and is taken by
      // the outer loop as the next option; without a direction the order stays descending unless
      // an earlier ORDERBY set it.
      if (i < n) {
        const std::string dir = Upper(args[i]);
        if (dir == "ASC" || dir == "DESC") {
          s.ascending = dir == "ASC";
          ++i;
          if (i < n) {
            const std::string again = Upper(args[i]);
            if (again == "ASC" || again == "DESC") return fail(errors::kSyntax);
          }
        }
      }
    } else if (word == kLibrarySyntax) {
      s.library_syntax = true;
      ++i;
    } else if (word == "NOCONTENT") {
      s.no_content = true;
      ++i;
    } else if (word == "HIGHLIGHT") {
      // The shortest useful form is FIELDS, a count and one name, hence three arguments. A count
      // of 0 is still accepted by readNames when more arguments follow, and leaves highlighting
      // off.
      if (n - i - 1 < 3) return wrong();
      ++i;
      while (i < n) {
        const std::string sub = Upper(args[i]);
        if (sub == "TAGS") {
          if (i + 2 >= n) return wrong();
          if (args[i + 1].empty() || args[i + 2].empty()) return fail(errors::kSyntax);
          s.open_tag = args[i + 1];
          s.close_tag = args[i + 2];
          i += 3;
        } else if (sub == "FIELDS") {
          if (i + 1 >= n) return wrong();
          if (!readNames(0, s.highlights)) return false;
        } else {
          // An unknown word ends the group without being consumed. In "HIGHLIGHT FIELDS 1 title
          // LIMIT 5" the inner loop stops at LIMIT, and the outer loop reads it as an option of
          // its own.
          break;
        }
      }
    } else if (word == "SCOREFUNC") {
      if (n - i - 1 < 2) return wrong();
      ++i;
      while (i < n) {
        const std::string sub = Upper(args[i]);
        // The modes belong to the whole query, not to one FIELDVALUE, so they may stand before,
        // between or after the score functions, and the last one given counts.
        if (sub == "SCOREMODE" || sub == "COMBINEMODE") {
          if (i + 1 >= n) return wrong();
          const std::string mode = Upper(args[i + 1]);
          if (sub == "SCOREMODE") {
            if (mode == "SUM") {
              s.score_mode = 0;
            } else if (mode == "MULTIPLY") {
              s.score_mode = 1;
            } else if (mode == "REPLACE") {
              s.score_mode = 2;
            } else {
              return fail(kBadScoreMode);
            }
          } else {
            if (mode == "SUM") {
              s.combine_mode = 0;
            } else if (mode == "MULTIPLY") {
              s.combine_mode = 1;
            } else {
              return fail(kBadCombineMode);
            }
          }
          i += 2;
        } else if (sub == "FIELDVALUE") {
          if (i + 1 >= n) return wrong();
          if (args[i + 1].empty()) return fail(errors::kSyntax);
          ScoreFunc f;
          f.field = args[i + 1];
          i += 2;
          // FACTOR, MISSING and MODIFIER apply to the FIELDVALUE just read. The first other word
          // ends them, so a second FIELDVALUE starts with fresh defaults.
          while (i < n) {
            const std::string opt = Upper(args[i]);
            if (opt != "FACTOR" && opt != "MISSING" && opt != "MODIFIER") break;
            if (i + 1 >= n) return wrong();
            if (opt == "MODIFIER") {
              auto m = ModifierByName(Upper(args[i + 1]));
              if (!m) return fail(kBadModifier);
              f.modifier = *m;
            } else {
              auto v = ParseFloat(args[i + 1]);
              if (!v) return fail(errors::kNotFloat);
              (opt == "FACTOR" ? f.factor : f.missing) = *v;
            }
            i += 2;
          }
          s.score_funcs.push_back(std::move(f));
        } else {
          // As with HIGHLIGHT, the word is left for the outer loop, which refuses it if it is no
          // option there either.
          break;
        }
      }
    } else {
      return fail(errors::kSyntax);
    }
  }
  // These two checks wait until all options are read, because the options that conflict can come
  // in either order.
  if (s.no_content && (!s.select.empty() || !s.highlights.empty())) {
    return fail(kNoContentWithFields);
  }
  if (!s.score_funcs.empty() && !s.order_by.empty()) return fail(kScoreFuncWithOrder);
  return true;
}

// ---- the native search ----

// One search result; the highlight data it lends stays valid until it is freed.
class Result {
 public:
  // Takes ownership of the native result, which must not be null: RunSearch wraps only a result it
  // received. Copying is disabled because two owners would free the same result twice.
  explicit Result(::SearchResult* r) : r_(r) {}
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  ~Result() {
    // The free call needs an error slot, but a destructor has no way to answer an error, so
    // whatever lands in it is dropped.
    search::NativeError err;
    search_result_free(r_, err.ptr());
  }

  // Copies every hit out of the native result in the order the engine ranked them. The error slot
  // is emptied after each call, so the first failure ends the loop and no partial list is
  // returned.
  base::Result<std::vector<std::pair<std::string, double>>> Hits() const {
    search::NativeError err;
    const uint32_t size = search_result_scores_size(r_, err.ptr());
    if (auto st = err.Take(); !st) return st.error();
    std::vector<std::pair<std::string, double>> hits;
    hits.reserve(size);
    for (uint32_t i = 0; i < size; ++i) {
      const ::DocumentScore* d = search_result_get_score(r_, i, err.ptr());
      if (auto st = err.Take(); !st) return st.error();
      const char* key = document_score_key(d, err.ptr());
      if (auto st = err.Take(); !st) return st.error();
      const double score = document_score_score(d, err.ptr());
      if (auto st = err.Take(); !st) return st.error();
      // The key is copied because its characters are lent by the native result. Building a
      // std::string from a null pointer is undefined, hence the empty text in that case.
      hits.emplace_back(key ? key : "", score);
    }
    return hits;
  }

  // The pointer is borrowed from this result and must not be used after it is destroyed. Found
  // keeps both together for the rendering.
  base::Result<const ::HighlightMetas*> Highlights() const {
    search::NativeError err;
    const ::HighlightMetas* h = search_result_highlight_metas(r_, err.ptr());
    if (auto st = err.Take(); !st) return st.error();
    return h;
  }

 private:
  ::SearchResult* r_;
};

// Runs the native search and wraps what it answers. There are three outcomes: an error, a null
// pointer when the engine gives no result, and a result to read. It touches no key, which is why
// RunQuery can call it with the key lock let go.
base::Result<std::unique_ptr<Result>> RunSearch(search::Context& index, const QueryState& q) {
  // These entries and the highlight list below hold bare pointers into the strings of `q`. They
  // are valid only as long as the record lives unchanged, which covers the native call.
  std::vector<::FieldScoreFunc> funcs;
  funcs.reserve(q.score_funcs.size());
  for (const ScoreFunc& f : q.score_funcs) {
    funcs.push_back(::FieldScoreFunc{f.field.c_str(), f.modifier, f.factor, f.missing});
  }
  std::vector<const char*> highlights;
  highlights.reserve(q.highlights.size());
  for (const std::string& h : q.highlights) highlights.push_back(h.c_str());
  search::NativeError err;
  ::SearchResult* r = context_search(
      index.native(), Bytes(q.query), static_cast<uint32_t>(q.query.size()),
      q.library_syntax ? 1 : 0, q.limit, q.offset, q.order_by.empty() ? nullptr : Bytes(q.order_by),
      static_cast<uint32_t>(q.order_by.size()), q.ascending ? 0 : 1,
      static_cast<uint32_t>(funcs.size()), funcs.empty() ? nullptr : &funcs[0], q.score_mode,
      q.combine_mode, static_cast<uint32_t>(highlights.size()),
      highlights.empty() ? nullptr : highlights.data(), err.ptr());
  // The error is looked at before the pointer, so a failed search is not mistaken for one that had
  // no result.
  if (auto st = err.Take(); !st) return st.error();
  if (r == nullptr) return std::unique_ptr<Result>();
  return std::make_unique<Result>(r);
}

// ---- JSON texts of rendered values ----

void AppendQuoted(std::string& out, std::string_view s, bool escape_html) {
  base::AppendJsonString(out, s, base::WithHtml(base::kJsonDocument, escape_html));
}

// A float in its shortest form that reads back the same: plain decimals from 1e-6 up to 1e21,
// exponent form beyond.
void AppendFloat(std::string& out, double d) {
  // JSON has no form for infinity or NaN, so both become null.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[64];
  // The magnitude picks the form, so negative values follow the same limits: 0.000001 stays plain,
  // 0.0000001 becomes 1e-7 and 1e21 becomes 1e+21. Zero is tested separately because it lies below
  // the lower limit.
  const double a = std::fabs(d);
  const bool plain = a == 0 || (a >= 1e-6 && a < 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, d,
                         plain ? std::chars_format::fixed : std::chars_format::scientific);
  std::string text(buf, r.ptr);
  if (!plain) {
    // "1e-07" is written "1e-7".
    size_t e = text.find('e');
    // to_chars writes at least two exponent digits. Position e + 1 is the sign and e + 2 the first
    // digit, so one leading zero is dropped there, while "1e-10" and "1e+21" stay as they are.
    if (e != std::string::npos && e + 2 < text.size() && text[e + 2] == '0') text.erase(e + 2, 1);
  }
  out += text;
}

// JSON text with object members in ascending order of their names.
void AppendSorted(std::string& out, const json::value& v, bool escape_html) {
  switch (v.kind()) {
    case json::kind::null:
      out += "null";
      return;
    case json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      return;
    case json::kind::int64:
      out += std::to_string(v.get_int64());
      return;
    case json::kind::uint64:
      out += std::to_string(v.get_uint64());
      return;
    case json::kind::double_:
      AppendFloat(out, v.get_double());
      return;
    case json::kind::string:
      AppendQuoted(out, std::string_view(v.get_string()), escape_html);
      return;
    case json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const json::value& e : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        AppendSorted(out, e, escape_html);
      }
      out.push_back(']');
      return;
    }
    case json::kind::object: {
      // Only views of the names and pointers to the values are sorted, so no member is copied.
      // They stay valid because the object is not changed while it is written.
      std::vector<std::pair<std::string_view, const json::value*>> members;
      for (const auto& m : v.get_object()) members.emplace_back(m.key(), &m.value());
      std::sort(members.begin(), members.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      out.push_back('{');
      bool first = true;
      for (const auto& [k, mv] : members) {
        if (!first) out.push_back(',');
        first = false;
        AppendQuoted(out, k, escape_html);
        out.push_back(':');
        AppendSorted(out, *mv, escape_html);
      }
      out.push_back('}');
      return;
    }
  }
}

std::string Encode(const json::value& v, bool escape_html) { return EncodeJson(v, escape_html); }

// Answers nullopt for any text that is not one complete JSON value, without throwing. Callers
// decide what that means: a null hit when members were selected, or the text left as it is when
// only highlighting was wanted.
std::optional<json::value> Decode(std::string_view text) {
  boost::system::error_code ec;
  json::parse_options opts;
  // The library's default depth is 32. Texts nested deeper than 127 levels fail to decode, which
  // also bounds the recursion of the writers that walk a decoded value.
  opts.max_depth = 127;
  json::value v = json::parse(json::string_view(text.data(), text.size()), ec, {}, opts);
  if (ec) return std::nullopt;
  return v;
}

// ---- JSON texts re-encoded with their numbers as written ----
// These walk a text that has already been decoded successfully, so they need no checks of
// their own.

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipJsonSpace(std::string_view t, size_t p) {
  while (p < t.size() && IsJsonSpace(t[p])) ++p;
  return p;
}

// The end of the value that starts at p.
size_t SkipJsonValue(std::string_view t, size_t p) {
  // Counts open brackets to find the end without decoding. For [1,"a]"],2 from position 0 the
  // depth rises to 1, the string is skipped whole so its bracket does not count, and the real
  // closing bracket brings the depth to 0 and answers 8, the position of the comma.
  int depth = 0;
  while (p < t.size()) {
    const char c = t[p];
    if (c == '"') {
      for (++p; p < t.size() && t[p] != '"'; ++p) {
        // An escape takes two characters, so the one after the backslash is passed over; otherwise
        // the quote in \" would end the string early.
        if (t[p] == '\\') ++p;
      }
      ++p;
      if (depth == 0) return p;
      continue;
    }
    if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (depth == 0) return p;  // the end of the container around a scalar
      if (--depth == 0) return p + 1;
    } else if (depth == 0 && (c == ',' || IsJsonSpace(c))) {
      return p;
    }
    ++p;
  }
  return p;
}

std::string DecodeJsonString(std::string_view quoted) {
  auto v = Decode(quoted);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// The elements (or, for an object, the member names and values) of the container at p.
std::vector<std::string_view> JsonItems(std::string_view t, size_t p) {
  // The items are views into `t`, so the text has to outlive them. For {"a":1,"b":[2]} they are
  // "a", 1, "b" and [2], with the quotes kept: names sit at even positions, values at odd ones.
  std::vector<std::string_view> items;
  const bool object = t[p] == '{';
  p = SkipJsonSpace(t, p + 1);
  while (p < t.size() && t[p] != ']' && t[p] != '}') {
    size_t e = SkipJsonValue(t, p);
    items.push_back(t.substr(p, e - p));
    p = SkipJsonSpace(t, e);
    if (object) {  // the ':' and the member's value
      // After the name and any space, p stands on the colon; p + 1 steps over it. Reading the
      // value in the same round keeps names and values in pairs.
      p = SkipJsonSpace(t, p + 1);
      e = SkipJsonValue(t, p);
      items.push_back(t.substr(p, e - p));
      p = SkipJsonSpace(t, e);
    }
    if (p < t.size() && t[p] == ',') p = SkipJsonSpace(t, p + 1);
  }
  return items;
}

// As AppendSorted, for a decoded text: numbers keep the text they were written with.
void AppendKeepingNumbers(std::string& out, std::string_view v, bool escape_html) {
  // The first character is enough to tell the kinds apart, because JsonItems yields items without
  // surrounding space. An empty view takes the default branch and adds nothing.
  switch (v.empty() ? 'n' : v[0]) {
    case '"':
      AppendQuoted(out, DecodeJsonString(v), escape_html);
      return;
    case '[': {
      out.push_back('[');
      bool first = true;
      for (std::string_view e : JsonItems(v, 0)) {
        if (!first) out.push_back(',');
        first = false;
        AppendKeepingNumbers(out, e, escape_html);
      }
      out.push_back(']');
      return;
    }
    case '{': {
      // Sorted by name; of a name given twice the last value counts, as in the decoded value.
      std::map<std::string, std::string_view> members;
      const std::vector<std::string_view> items = JsonItems(v, 0);
      for (size_t i = 0; i + 1 < items.size(); i += 2) {
        // Keys are compared after decoding, and assignment overwrites, so {"a":1,"a":2} is written
        // as {"a":2}. The values stay views of the original text.
        members[DecodeJsonString(items[i])] = items[i + 1];
      }
      out.push_back('{');
      bool first = true;
      for (const auto& [k, mv] : members) {
        if (!first) out.push_back(',');
        first = false;
        AppendQuoted(out, k, escape_html);
        out.push_back(':');
        AppendKeepingNumbers(out, mv, escape_html);
      }
      out.push_back('}');
      return;
    }
    default:  // numbers, true, false, null
      // Copying the token keeps its spelling: 1.0 stays 1.0 here, whereas AppendSorted would write
      // 1.
      out += v;
  }
}

// The text of a selected value: strings as they are, numbers in plain decimal form, other
// values as JSON.
std::string ValueText(const json::value& v, bool numbers_as_floats) {
  switch (v.kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return v.get_bool() ? "true" : "false";
    case json::kind::string:
      return std::string(v.get_string());
    case json::kind::double_:
    case json::kind::int64:
    case json::kind::uint64: {
      // JSON documents pass false, so their integers are printed exactly as integers. String hits
      // pass true, and their integers go through a double like any other number.
      if (!numbers_as_floats && !v.is_double()) return Encode(v, true);
      const double d = v.to_number<double>();
      // Fixed notation can be long: the largest double has 309 digits before the point, and the
      // smallest ones need over 320 characters. 400 bytes hold both, with a sign.
      char buf[400];
      auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
      // to_chars would write "inf" or "nan" for a value that is not finite; Encode gives null
      // instead.
      if (r.ec != std::errc() || !std::isfinite(d)) return Encode(v, true);
      return std::string(buf, r.ptr);
    }
    default:
      return Encode(v, true);
  }
}

// A member of an object by name, or by a dotted path through nested objects.
const json::value* Member(const json::object& o, std::string_view path) {
  // Follows the path one part at a time. For "a.b" it finds "a", needs an object there, and looks
  // for "b" inside it. A dot always separates parts, so a member whose own name contains a dot is
  // not reached.
  const json::object* cur = &o;
  while (true) {
    const size_t dot = path.find('.');
    const std::string_view part = path.substr(0, dot);
    const json::value* v = cur->if_contains(json::string_view(part.data(), part.size()));
    if (v == nullptr || dot == std::string_view::npos) return v;
    // A path cannot continue through an array or a scalar; that counts as absent, just like a
    // missing name.
    if (!v->is_object()) return nullptr;
    cur = &v->get_object();
    path.remove_prefix(dot + 1);
  }
}

json::value* MutableMember(json::object& o, std::string_view path) {
  // Casting const away is allowed here because the object came in as non-const; Member only added
  // it.
  return const_cast<json::value*>(Member(o, path));
}

// ---- highlighting ----

class Highlighter {
 public:
  // Position i in `names` has to match position i of the highlight list given to the search, since
  // the native call takes the position and not the name. `metas` and `q` are borrowed, so the
  // result and the query record must outlive this object.
  Highlighter(const ::HighlightMetas* metas, std::vector<std::string> names, const QueryState& q)
      : metas_(metas), names_(std::move(names)), q_(q) {}

  // Without metas or names there is nothing to highlight. Callers test this first to avoid
  // decoding or copying a document needlessly.
  bool active() const { return metas_ != nullptr && !names_.empty(); }
  const std::vector<std::string>& names() const { return names_; }

  // The snippet of a text for highlight position i; none on failure or for an empty result.
  std::optional<std::string> One(size_t i, std::string_view text) const {
    if (text.empty()) return std::nullopt;
    search::NativeError err;
    ::HighlightedString* h = highlight_metas_highlight(
        metas_, static_cast<uint32_t>(i), Bytes(text), static_cast<uint32_t>(text.size()),
        Bytes(q_.open_tag), static_cast<uint32_t>(q_.open_tag.size()), Bytes(q_.close_tag),
        static_cast<uint32_t>(q_.close_tag.size()), err.ptr());
    if (h == nullptr || err.failed()) return std::nullopt;
    const char* s = highlighted_string_get(h, err.ptr());
    std::optional<std::string> out;
    // The snippet is copied before the native string is freed below. An empty snippet means no
    // highlight, so callers keep the original value instead of replacing it with nothing.
    if (s != nullptr && !err.failed() && *s != '\0') out = std::string(s);
    // A separate error slot for the free call, so that a failure there cannot touch the snippet
    // already taken.
    search::NativeError free_err;
    highlighted_string_free(h, free_err.ptr());
    return out;
  }

  // The JSON array text `array` (already decoded) with each string element replaced by its
  // snippet, re-encoded with its numbers as written; none when no element changed.
  std::optional<std::string> ArrayText(size_t i, std::string_view array) const {
    // JsonItems expects the position of the opening bracket itself, and the text may start with
    // space.
    const size_t start = SkipJsonSpace(array, 0);
    std::string out = "[";
    bool changed = false, first = true;
    for (std::string_view e : JsonItems(array, start)) {
      if (!first) out.push_back(',');
      first = false;
      if (e[0] == '"') {
        std::string text = DecodeJsonString(e);
        if (auto h = One(i, text)) {
          text = std::move(*h);
          changed = true;
        }
        // HTML escaping is off, so the tags put in by One stay readable. Elements without a
        // snippet are quoted the same way and remain in the array.
        AppendQuoted(out, text, false);
      } else {
        AppendKeepingNumbers(out, e, false);
      }
    }
    out.push_back(']');
    // Answering none lets the caller send the stored text untouched instead of a re-encoded copy
    // with different spacing.
    if (!changed) return std::nullopt;
    return out;
  }

  // Each string element of an array replaced by its snippet; answers whether one changed.
  bool Array(size_t i, json::array& a) const {
    bool changed = false;
    for (json::value& e : a) {
      if (!e.is_string()) continue;
      if (auto h = One(i, std::string_view(e.get_string()))) {
        e = json::string(*h);
        changed = true;
      }
    }
    return changed;
  }

  // A field value: highlighted when its name is one of the highlight names.
  std::string Value(std::string_view field, std::string value) const {
    if (!active()) return value;
    // The position of the first matching name is also its highlight position. A field that was not
    // asked for is returned unchanged.
    size_t i = 0;
    while (i < names_.size() && names_[i] != field) ++i;
    if (i == names_.size()) return value;
    // A field that holds a JSON array gets each of its strings highlighted separately. Text that
    // merely begins with a bracket, such as "[draft] notes", fails to decode and is highlighted as
    // plain text further down.
    if (!value.empty() && value[0] == '[') {
      if (auto v = Decode(value); v && v->is_array()) {
        if (auto h = ArrayText(i, value)) return *h;
        return value;
      }
    }
    if (auto h = One(i, value)) return *h;
    return value;
  }

  // The members named by the highlight names highlighted in an object; answers whether one
  // changed.
  bool Object(json::object& o) const {
    // Works in place, so the caller passes an object it owns. Only strings and arrays of strings
    // are affected; numbers, nested objects and absent names are passed over.
    bool changed = false;
    for (size_t i = 0; i < names_.size(); ++i) {
      json::value* v = MutableMember(o, names_[i]);
      if (v == nullptr) continue;
      if (v->is_string()) {
        if (auto h = One(i, std::string_view(v->get_string()))) {
          *v = json::string(*h);
          changed = true;
        }
      } else if (v->is_array()) {
        // Array comes first in the expression on purpose: with `changed` on the left, an earlier
        // change would short-circuit it and this field would stay without highlights.
        changed = Array(i, v->get_array()) || changed;
      }
    }
    return changed;
  }

 private:
  const ::HighlightMetas* metas_;
  std::vector<std::string> names_;
  const QueryState& q_;
};

// ---- rendering of hits ----

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Writes one array of two-element arrays, name then value. A highlighted value replaces the stored
// one in the reply only.
void WritePairs(Client& c, const Pairs& pairs, const Highlighter& hl) {
  c.BeginArray(static_cast<int64_t>(pairs.size()));
  for (const auto& [f, v] : pairs) {
    c.BeginArray(2);
    c.WriteInline(f);
    c.WriteInline(hl.Value(f, v));
  }
}

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void WriteHashHit(Client& c, store::RedisDB& db, const std::string& key, const QueryState& q,
                  const Highlighter& hl) {
  auto [e, ev] = db.GetEntry(key);
  // The index shows its last commit, so a hit's key may be gone by now. It then gets an empty list
  // of fields, while a key that now holds another type gets a null array. Either way exactly one
  // item is written, which the three-element array opened by RenderHits needs.
  if (!e) return c.BeginArray(0);
  auto* h = dynamic_cast<const store::HashEntry*>(e.get());
  if (!h) return c.WriteNullArray();
  // The clock is read once, so all fields of the hash are judged against the same instant.
  const int64_t now = NowNanos();
  Pairs pairs;
  if (!q.select.empty()) {
    // Selected fields appear in the order asked for. A missing or expired field is left out, so
    // the pair count can be smaller than the number of names.
    for (const std::string& name : q.select) {
      const store::HashField* f = h->find(name);
      if (f && !f->isExpired(now)) pairs.emplace_back(name, f->value);
    }
  } else {
    for (const auto& [name, f] : h->Value()) {
      if (!f.isExpired(now)) pairs.emplace_back(name, f.value);
    }
  }
  WritePairs(c, pairs, hl);
}

// Selected members of an object as pairs.
Pairs SelectMembers(const json::object& o, const QueryState& q, bool numbers_as_floats) {
  // Names may be dotted paths, and the pair carries the path as asked. Absent members are left
  // out; a member that is null is present and yields the text "null".
  Pairs pairs;
  for (const std::string& name : q.select) {
    if (const json::value* v = Member(o, name)) {
      pairs.emplace_back(name, ValueText(*v, numbers_as_floats));
    }
  }
  return pairs;
}

void WriteStringHit(Client& c, store::RedisDB& db, const std::string& key, const QueryState& q,
                    const Highlighter& hl) {
  auto [e, ev] = db.GetEntry(key);
  auto* s = dynamic_cast<const store::StringEntry*>(e.get());
  // The cast of a null pointer is null too, so a vanished key and a key of another type both end
  // here.
  if (!s) return c.WriteNullArray();
  const std::string& text = s->Value();
  if (!q.select.empty()) {
    auto v = Decode(text);
    // The value may have changed since the index read it, so it can be something other than an
    // object. Members cannot be selected from that, and the hit gets a null array.
    if (!v || !v->is_object()) return c.WriteNullArray();
    return WritePairs(c, SelectMembers(v->get_object(), q, true), hl);
  }
  // The stored text is the answer unless highlighting really changes something. Only then is it
  // re-encoded, with its members sorted by name and the tags unescaped.
  std::string whole = text;
  if (hl.active()) {
    if (auto v = Decode(text); v && v->is_object()) {
      if (hl.Object(v->get_object())) whole = Encode(*v, false);
    }
  }
  // Without a selection the reply keeps the same shape, a list of pairs, with the whole document
  // as the single pair named "$".
  c.BeginArray(1);
  c.BeginArray(2);
  c.WriteInline("$");
  c.WriteInline(whole);
}

void WriteJsonHit(Client& c, store::RedisDB& db, const std::string& key, const QueryState& q,
                  const Highlighter& hl) {
  auto [e, ev] = db.GetEntry(key);
  auto* j = dynamic_cast<const store::JsonEntry*>(e.get());
  // A missing key, another type and an entry without a document all lead to a null pointer, so one
  // check covers them.
  const util::json::Value* root = j ? j->Value() : nullptr;
  if (!root) return c.WriteNullArray();
  if (!q.select.empty()) {
    if (!root->is_object()) return c.WriteNullArray();
    return WritePairs(c, SelectMembers(root->get_object(), q, false), hl);
  }
  std::string text;
  bool highlighted = false;
  if (hl.active() && root->is_object()) {
    // The stored document never changes: the highlighting works on a copy.
    json::value copy = *root;
    if (hl.Object(copy.get_object())) {
      // Written without HTML escaping to keep the tags intact. The unhighlighted text below is
      // escaped, so "<" looks different in the two cases.
      text = Encode(copy, false);
      highlighted = true;
    }
  }
  if (!highlighted) text = Encode(*root, true);
  c.BeginArray(1);
  c.BeginArray(2);
  c.WriteInline("$");
  c.WriteInline(text);
}

// The entry of a stream whose id is `id`: from the recent-entry cache, else from storage.
std::optional<store::StreamReadEntry> StreamEntryAt(CommandEnv& e, Client& c, store::RedisDB& db,
                                                    const std::string& stream,
                                                    const std::string& id) {
  auto parsed = store::ParseStreamId(id, 0);
  // An id that does not parse cannot name an entry; the hit is then answered as a null array by
  // the caller.
  if (!parsed.ok()) return std::nullopt;
  const std::string from = store::FormatDiskStreamId(*parsed);
  // At most the client's largest request; a client without a limit has none here either.
  const int64_t budget =
      c.MaxRequestSize() > 0 ? c.MaxRequestSize() : std::numeric_limits<int64_t>::max();
  store::StreamStore ss(db);
  bool complete = false;
  std::vector<store::StreamReadEntry> found;
  auto cached = ss.GetCachedEntries(stream, from, "", 1, budget, &complete);
  if (!cached.ok()) return std::nullopt;
  // `complete` says that the cached answer stands by itself, even when it is empty. Otherwise the
  // cached entries are ignored and storage is read.
  if (complete) {
    found = std::move(cached.value);
  } else {
    auto top = ss.LastWrittenId(stream);
    // Nothing is loaded when the stream has no written entry or the wanted id lies beyond the last
    // one.
    if (!top.ok() || top.value == store::kNoStreamId || from > top.value) return std::nullopt;
    const std::string entries = store::StreamEntriesKey(stream);
    // The stream key's mark covers the entries written with its own updates.
    e.WaitKeyWritten(stream, nullptr);
    e.WaitKeyWritten(entries, nullptr);
    disk::FieldLoadOptions o;
    // The load starts at the wanted id and takes one entry, so if that entry is gone it may return
    // the next one. The id comparison at the end catches this.
    o.Start = from;
    o.MaxCount = 1;
    o.MaxSize = budget;
    auto r = db.view().LoadFields(entries, o);
    if (!r.ok() || r->fields.empty()) return std::nullopt;
    auto rid = store::DiskStreamIdToResponseStreamId(r->fields[0].k);
    auto strings = store::StreamValueToFields(r->fields[0].v);
    if (!rid.ok() || !strings.ok()) return std::nullopt;
    found.push_back(store::StreamReadEntry{
        std::move(*rid), std::make_shared<const std::vector<std::string>>(std::move(*strings))});
  }
  if (found.empty()) return std::nullopt;
  // The hit's id as the stream writes ids ("5" is entry 5-0).
  const std::string want = std::to_string(parsed->ms) + "-" + std::to_string(parsed->seq);
  // If 5-0 was deleted and 6-0 follows, the read yields 6-0; without this check its fields would
  // be shown under the hit 5-0.
  if (found[0].Id != want || !found[0].Value) return std::nullopt;
  return std::move(found[0]);
}

void WriteStreamHit(CommandEnv& e, Client& c, store::RedisDB& db, const std::string& stream,
                    const std::string& id, const QueryState& q, const Highlighter& hl) {
  auto entry = StreamEntryAt(e, c, db, stream, id);
  if (!entry) return c.WriteNullArray();
  // A reference into the entry's shared list. `entry` stays in scope to the end of the function,
  // which also keeps the views in `by_name` valid.
  const std::vector<std::string>& fv = *entry->Value;
  Pairs pairs;
  if (q.select.empty()) {
    // Names and values alternate. Without a selection every pair is written in stream order,
    // including repeated names; a last name without a value is dropped by the bound.
    for (size_t i = 0; i + 1 < fv.size(); i += 2) pairs.emplace_back(fv[i], fv[i + 1]);
  } else {
    std::map<std::string_view, std::string_view> by_name;
    // Assignment overwrites, so a selected name that occurs twice in the entry gives its last
    // value.
    for (size_t i = 0; i + 1 < fv.size(); i += 2) by_name[fv[i]] = fv[i + 1];
    for (const std::string& name : q.select) {
      auto it = by_name.find(name);
      if (it != by_name.end()) pairs.emplace_back(name, std::string(it->second));
    }
  }
  WritePairs(c, pairs, hl);
}

// ---- SEARCH.QUERY ----

// What the search hands on to the rendering.
struct Found {
  // Members are destroyed in reverse order, so the native result is freed before the reference on
  // the index is let go. Keep the searcher above the result.
  std::unique_ptr<Searcher> searcher;
  std::unique_ptr<Result> result;
  std::vector<std::pair<std::string, double>> hits;
  // Borrowed from `result`. Moving the unique_ptr does not move the Result or its native data, so
  // the pointer stays good in here.
  const ::HighlightMetas* metas = nullptr;
  // False also means that RunQuery has already written the reply, be it an error, a null or keys
  // with scores. The caller must then write nothing more.
  bool render = false;  // the search succeeded and the hits are to be written with their fields
};

void WriteKeysAndScores(Client& c, const std::vector<std::pair<std::string, double>>& hits) {
  c.BeginArray(static_cast<int64_t>(hits.size()));
  for (const auto& [key, score] : hits) {
    c.BeginArray(2);
    c.WriteInline(key);
    c.WriteDouble(score);
  }
}

void RunQuery(RedisEngine& e, Client& c, store::RedisDB& db, Context& ctx, const QueryState& q,
              Found* found) {
  // The index is opened while its key lock is held; the reference in the searcher is what lets the
  // search go on once that lock is released.
  auto opened = OpenSearcher(e, db, ctx, q.index);
  if (!opened) return c.WriteError(ReplyError(opened.error()));
  if (!*opened) return c.WriteNullArray();
  std::unique_ptr<Searcher> searcher = std::move(*opened);
  // WithoutKeyLock has taken the key lock again by the time it returns, so the rest of this
  // function runs under it as before.
  auto result = WithoutKeyLock(e, ctx, [&] { return RunSearch(*searcher->index, q); });
  if (!result) return c.WriteError(ReplyError(result.error()));
  if (!*result) return c.WriteNullArray();
  auto hits = (*result)->Hits();
  if (!hits) return c.WriteError(ReplyError(hits.error()));
  // The caller passes no `found` when it cannot run a second step. Both cases finish the reply
  // here, without reading any document.
  if (q.no_content || found == nullptr) return WriteKeysAndScores(c, *hits);
  if (!q.highlights.empty()) {
    auto metas = (*result)->Highlights();
    if (!metas) return c.WriteError(ReplyError(metas.error()));
    found->metas = *metas;
  }
  found->hits = std::move(*hits);
  found->result = std::move(*result);
  found->searcher = std::move(searcher);
  // Set last, after everything the rendering needs has been moved over, so an early return leaves
  // it false.
  found->render = true;
}

// The highlight names as the source documents name the fields.
std::vector<std::string> SourceNames(const search::Schema& schema,
                                     const std::vector<std::string>& names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const std::string& n : names) {
    const search::Field* f = schema.Find(n);
    // The lookup may fail or the field may have no alias; the name then stays as given. Exactly
    // one name is added per input, in order, because the Highlighter uses the position as
    // highlight index.
    out.push_back(f && !f->Opts.Alias.empty() ? f->Opts.Alias : n);
  }
  return out;
}

void RenderHits(RedisEngine& e, Client& client, std::string_view name, const QueryState& q,
                Found& found) {
  const Searcher& s = *found.searcher;
  // This second query locks the documents, not the index. For a stream index the hits are entry
  // ids inside one stream, so the stream's key is the only one needed; for the other kinds each
  // hit is itself a key.
  std::vector<std::string> keys;
  if (s.type == store::IndexType::kStream) {
    keys.push_back(s.prefixes.empty() ? std::string() : s.prefixes[0]);
  } else {
    keys.reserve(found.hits.size());
    for (const auto& [key, score] : found.hits) keys.push_back(key);
  }
  Highlighter hl(found.metas, SourceNames(*s.schema, q.highlights), q);
  // The captures are references to locals, so this relies on the callback running before Query
  // returns. Each hit is an array of key, score and content, and each writer below adds exactly
  // one content item, even for a document that has vanished.
  e.Query(client, name, keys, [&](Client& c, store::RedisDB& db, Context&) {
    c.BeginArray(static_cast<int64_t>(found.hits.size()));
    for (const auto& [key, score] : found.hits) {
      c.BeginArray(3);
      c.WriteInline(key);
      c.WriteDouble(score);
      switch (s.type) {
        case store::IndexType::kHash:
          WriteHashHit(c, db, key, q, hl);
          break;
        case store::IndexType::kString:
          WriteStringHit(c, db, key, q, hl);
          break;
        case store::IndexType::kJson:
          WriteJsonHit(c, db, key, q, hl);
          break;
        case store::IndexType::kStream:
          WriteStreamHit(e, c, db, keys[0], key, q, hl);
          break;
      }
    }
  });
}

// ---- SEARCH.AGGREGATE ----

struct AggregateState {
  std::string index;
  std::string query;
  // The request is handed to the native engine as it was received; this code checks only that it
  // is not empty.
  std::string request;
  bool library_syntax = false;
};

// Little-endian whatever the host's byte order: the bytes 2C 01 00 00 give 0x2C + 0x01 * 256 =
// 300. The caller must have checked that four bytes are left; ReadU64 needs eight.
uint32_t ReadU32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

uint64_t ReadU64(const uint8_t* p) { return uint64_t{ReadU32(p)} | uint64_t{ReadU32(p + 4)} << 32; }

void RunAggregate(RedisEngine& e, Client& c, store::RedisDB& db, Context& ctx,
                  const AggregateState& s) {
  auto opened = OpenSearcher(e, db, ctx, s.index);
  if (!opened) return c.WriteError(ReplyError(opened.error()));
  if (!*opened) return c.WriteNull();
  // Declared before the guard that frees the result, so the result goes first and the index
  // reference after it.
  std::unique_ptr<Searcher> searcher = std::move(*opened);
  search::NativeError err;
  ::AggregateResult* r = WithoutKeyLock(e, ctx, [&] {
    return context_aggregate(searcher->index->native(), Bytes(s.query),
                             static_cast<uint32_t>(s.query.size()), s.library_syntax ? 1 : 0,
                             Bytes(s.request), static_cast<uint32_t>(s.request.size()), err.ptr());
  });
  if (auto st = err.Take(); !st) return c.WriteError(ReplyError(st.error()));
  if (r == nullptr) return c.WriteNull();
  struct Free {
    ::AggregateResult* r;
    // Runs on every return below, including the error replies. It uses its own error slot because
    // the reply is already decided by then.
    ~Free() {
      search::NativeError e;
      aggregate_result_free(r, e.ptr());
    }
  } free_result{r};
  const uint32_t len = aggregate_result_serialized_len(r, err.ptr());
  if (auto st = err.Take(); !st) return c.WriteError(ReplyError(st.error()));
  // The bytes are lent by the result, so they have to be written to the client before the guard
  // frees it at the end of this function.
  const uint8_t* bytes = aggregate_result_serialized(r, err.ptr());
  if (auto st = err.Take(); !st) return c.WriteError(ReplyError(st.error()));
  // A malformed stream (a fault of the engine) still leaves the reply whole.
  (void)WriteAggregation(c, bytes, len);
}

}  // namespace

std::string EncodeJson(const json::value& v, bool escape_html) {
  std::string out;
  AppendSorted(out, v, escape_html);
  return out;
}

// Map and array headers open maps and arrays of their counts, strings are simple strings,
// numbers integers or doubles (unsigned values beyond the signed range as big numbers, so
// that they never read as negative), booleans and nulls as such.
base::Status WriteAggregation(Client& c, const uint8_t* p, size_t len) {
  if (len == 0) {
    // A command must get one reply, so even an empty payload writes a null before the error is
    // answered.
    c.WriteNull();
    return base::Error("invalid aggregation payload: empty payload");
  }
  // Items still owed by the open containers, so that a cut stream still ends the reply whole.
  std::vector<uint64_t> owed;
  // Counts one finished value against the innermost container. When that container is full it is
  // itself a finished item of its parent, so the loop goes on outward. For [[1],2] the counts are
  // 2 and 1: writing 1 closes the inner array and lowers the outer count to 1, and writing 2
  // closes the outer one.
  auto item_written = [&] {
    while (!owed.empty()) {
      if (--owed.back() > 0) return;
      owed.pop_back();
    }
  };
  auto open = [&](uint64_t items) {
    // An empty container gets no items that could close it, so it counts as finished at once.
    // Pushing 0 would make the next decrement wrap around.
    if (items == 0) {
      item_written();
    } else {
      owed.push_back(items);
    }
  };
  auto fail = [&](std::string msg) -> base::Status {
    // Fills the open containers with nulls from the innermost outward. A map of 2 entries cut
    // after its first key still owes 3 items and gets 3 nulls. With nothing open, the loop does
    // nothing, which is why callers write a null themselves when `owed` is empty.
    while (!owed.empty()) {
      c.WriteNull();
      item_written();
    }
    return base::Error(std::move(msg));
  };
  size_t i = 0;
  bool first = true;
  while (i < len) {
    // On the first round nothing is owed yet, hence the flag. Later an empty list means the value
    // is complete, and any bytes after it are ignored.
    if (!first && owed.empty()) break;  // one value only
    first = false;
    const uint8_t tag = p[i++];
    const size_t left = len - i;
    switch (tag) {
      case 0:
      case 1: {
        if (left < 4) {
          if (owed.empty()) c.WriteNull();
          return fail(tag == 0 ? "invalid aggregation payload: short map header"
                               : "invalid aggregation payload: short array header");
        }
        const uint32_t n = ReadU32(p + i);
        i += 4;
        if (tag == 0) {
          c.BeginMap(n);
          // A map owes a key and a value for each entry. The count is widened first, since
          // doubling it in 32 bits would wrap from 2^31 entries on.
          open(uint64_t{n} * 2);
        } else {
          c.BeginArray(n);
          open(n);
        }
        break;
      }
      case 2: {
        if (left < 4) {
          if (owed.empty()) c.WriteNull();
          return fail("invalid aggregation payload: short string length");
        }
        const uint32_t n = ReadU32(p + i);
        i += 4;
        // Compares with what is left instead of adding n to i, so a huge length cannot overflow
        // the sum.
        if (len - i < n) {
          if (owed.empty()) c.WriteNull();
          return fail("invalid aggregation payload: short string data");
        }
        c.WriteInline(std::string_view(reinterpret_cast<const char*>(p + i), n));
        i += n;
        item_written();
        break;
      }
      case 3:
      case 4:
      case 5: {
        if (left < 8) {
          if (owed.empty()) c.WriteNull();
          return fail(tag == 3   ? "invalid aggregation payload: short u64"
                      : tag == 4 ? "invalid aggregation payload: short i64"
                                 : "invalid aggregation payload: short f64");
        }
        const uint64_t bits = ReadU64(p + i);
        i += 8;
        if (tag == 3) {
          // 9223372036854775807 is still written as an integer; 9223372036854775808 no longer fits
          // a signed one and goes out as a big number.
          if (bits > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            c.WriteBigNumber(std::to_string(bits));
          } else {
            c.WriteInt(static_cast<int64_t>(bits));
          }
        } else if (tag == 4) {
          // The same 64 bits read as two's complement, so eight bytes of FF become -1.
          c.WriteInt(static_cast<int64_t>(bits));
        } else {
          double d;
          // Copies the bit pattern into the double; a cast would convert the integer's value
          // instead.
          std::memcpy(&d, &bits, sizeof d);
          c.WriteDouble(d);
        }
        item_written();
        break;
      }
      case 6: {
        if (left < 1) {
          if (owed.empty()) c.WriteNull();
          return fail("invalid aggregation payload: short bool");
        }
        const uint8_t b = p[i++];
        if (b > 1) {
          if (owed.empty()) c.WriteNull();
          return fail("invalid aggregation payload: invalid bool value " + std::to_string(b));
        }
        c.WriteBool(b == 1);
        item_written();
        break;
      }
      case 7:
        c.WriteNull();
        item_written();
        break;
      default:
        if (owed.empty()) c.WriteNull();
        return fail("invalid aggregation payload: unknown tag " + std::to_string(tag));
    }
  }
  // The bytes ended while containers were still open. fail supplies the owed nulls, so no extra
  // null is written here.
  if (!owed.empty()) return fail("invalid aggregation payload: missing items");
  return base::Ok();
}

void cmdSearchQuery(RedisEngine& e, Client& client, std::string_view name, Args args) {
  if (args.size() < 2) return wrongArgs(client, name);
  if (args[1].empty()) return refuse(client, errors::kSyntax);
  auto q = std::make_shared<QueryState>();
  q->query = args[1];
  // ParseQuery has already written the refusal, so nothing may be added to the reply.
  if (!ParseQuery(client, name, args, *q)) return;
  q->index = Resolve(e, args[0]);
  Context& ctx = clients::GetContext(client);
  // Checked before the counter below, so refused commands are not counted. Within a script or
  // transaction only NOCONTENT gets past this point.
  if (HoldsOwnLocks(ctx) && !q->no_content) return refuse(client, kQueryInTxn);
  e.Metrics().searchQueryCommands.fetch_add(1, std::memory_order_relaxed);
  if (HoldsOwnLocks(ctx)) {
    // The record is held through the shared pointer in the capture, so it lives as long as the
    // callback does, even if that runs after this function has returned. The null `found` makes
    // RunQuery write the whole reply itself.
    e.Query(client, name, q->index, [&e, q](Client& c, store::RedisDB& db, Context& ctx) {
      RunQuery(e, c, db, ctx, *q, nullptr);
    });
    return;
  }
  Found found;
  // Here `found` is a local captured by reference and read right after Query, so the callback must
  // have run by then.
  e.Query(client, name, q->index, [&](Client& c, store::RedisDB& db, Context& ctx) {
    RunQuery(e, c, db, ctx, *q, &found);
  });
  // The documents are read in a second step under locks of their own. Documents can change between
  // the two steps, which is why the hit writers cope with missing keys and other types.
  if (found.render) RenderHits(e, client, name, *q, found);
}

void cmdSearchAggregate(RedisEngine& e, Client& client, std::string_view name, Args args) {
  if (args.size() < 3) return wrongArgs(client, name);
  if (args[1].empty() || args[2].empty()) return refuse(client, errors::kSyntax);
  auto s = std::make_shared<AggregateState>();
  // The only option is the syntax keyword; repeating it does no harm, and any other word is a
  // syntax error.
  for (size_t i = 3; i < args.size(); ++i) {
    if (Upper(args[i]) != kLibrarySyntax) return refuse(client, errors::kSyntax);
    s->library_syntax = true;
  }
  s->index = Resolve(e, args[0]);
  s->query = args[1];
  s->request = args[2];
  e.Metrics().searchQueryCommands.fetch_add(1, std::memory_order_relaxed);
  // One step is enough here, inside a transaction too: the aggregation result carries its own
  // values and no document is read afterwards.
  e.Query(client, name, s->index, [&e, s](Client& c, store::RedisDB& db, Context& ctx) {
    RunAggregate(e, c, db, ctx, *s);
  });
}

}  // namespace kv::engine::searchcmd
