/*
 * Turns the headers and body of one publish call into a checked Request. CreateRequest looks
 * headers up through an index over the incoming map, hands the text to a parser for that setting
 * and passes one error variable down the chain, so the order of the calls decides which failure is
 * reported. Settings meant for a callback are renamed to plain service headers and run through
 * CreateRequest again, just for their error. Numbers and flags go through shared bind helpers that
 * read empty text as zero or false, so a parser with another default has to test for empty text
 * first.
 */
#include "service/publish/request.h"

#include <algorithm>
#include <array>
#include <boost/json/parse.hpp>
#include <cctype>
#include <charconv>
#include <limits>

#include "base/ascii.h"
#include "service/proto/message.pb.h"
#include "service/proto/user.pb.h"
#include "service/proto/workflow.pb.h"
#include "service/types/workflow.h"
#include "service/util/datetime/duration.h"
#include "service/util/expr/evaluator.h"
#include "service/util/httpconv/header.h"
#include "service/validation/key_part.h"

namespace zolvex::publish {

namespace {

using errors::BadRequestError;
using errors::QuotaExceededError;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::string_view kRedactBody = "body";
constexpr std::string_view kRedactHeader = "header";
constexpr std::string_view kRedactHeaderOpen = "header[";

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// Whether `s` begins with `lower_prefix` (lower case) in any case, without a lowered copy of
// `s`: every header name of every publish is asked this for each forwarding prefix.
bool StartsWithFold(std::string_view s, std::string_view lower_prefix) {
  // The loop below indexes `s` up to the prefix's length, so a shorter name has to leave here.
  if (s.size() < lower_prefix.size()) return false;
  for (size_t i = 0; i < lower_prefix.size(); ++i) {
    if (absl::ascii_tolower(static_cast<unsigned char>(s[i])) != lower_prefix[i]) return false;
  }
  return true;
}

std::string Trim(std::string_view s) {
  // The range [b, e) shrinks from both ends. Text of white space alone ends with b == e and gives
  // an empty string, which splitCommaSeperatedValue relies on to drop blank items.
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

BadRequestError Bad(std::string reason) { return BadRequestError(std::move(reason)); }

std::string ResourceNameText(std::string_view field) {
  return std::string(field) + " " + validation::kErrResourceName;
}

// Go-style parse failures: the text the callers wrap into their own messages.
base::Error BindError(std::string_view text, std::string_view what) {
  return base::Error("invalid value for " + std::string(text) + ": " + std::string(what));
}

}  // namespace

const std::string& Request::BodyText() const {
  // The result is a reference, so the empty text needs static storage to outlive the call. A
  // caller that must tell an absent body from an empty one has to look at Body itself.
  static const std::string kEmpty;
  return Body ? *Body : kEmpty;
}

namespace {

// Whether `key` equals CanonicalHeaderKey(name), without building that text.
bool IsCanonicalFormOf(std::string_view key, std::string_view name) {
  if (key.size() != name.size()) return false;
  // A name that is not a token is compared byte for byte, with no change of case. This has to stay
  // in step with CanonicalHeaderKey, or small and large maps would answer differently.
  if (!util::httpconv::IsHttpToken(name)) return key == name;
  bool upper = true;
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    char want = static_cast<char>(upper ? absl::ascii_toupper(c) : absl::ascii_tolower(c));
    if (key[i] != want) return false;
    upper = want == '-';
  }
  return true;
}

// The entry CanonicalHeaderKey(name) names. A request is parsed with dozens of lookups in a
// map of a handful of headers: a walk through the map costs less than building each name.
const std::vector<std::string>* FindHeader(const HeaderMap& h, std::string_view name) {
  // Past 16 entries one keyed search replaces the walk. Either way the result points into `h` and
  // is null when the header is absent.
  if (h.size() > 16) {
    auto it = h.find(util::httpconv::CanonicalHeaderKey(name));
    return it == h.end() ? nullptr : &it->second;
  }
  for (const auto& [key, values] : h) {
    if (IsCanonicalFormOf(key, name)) return &values;
  }
  return nullptr;
}

// The entries of a small header map laid out flat, for the many lookups that parse one request:
// a lookup then compares each name's size without walking the tree. A map past the size a walk
// suits is searched by its canonical key instead. REQUIRES: the map outlives the index and is
// not changed while it is used.
class HeaderIndex {
 public:
  explicit HeaderIndex(const HeaderMap& h) : h_(h) {
    // A larger map leaves the index empty, and Find tests the same limit before it reads the
    // entries. The entries hold views of the map's keys and pointers to its values, not copies.
    if (h.size() > kFlat) return;
    for (const auto& [key, values] : h) entries_[n_++] = {key, &values};
  }
  HeaderIndex(const HeaderIndex&) = delete;
  HeaderIndex& operator=(const HeaderIndex&) = delete;

  const std::vector<std::string>* Find(std::string_view name) const {
    if (h_.size() > kFlat) return FindHeader(h_, name);
    for (size_t i = 0; i < n_; ++i) {
      const Entry& e = entries_[i];
      if (e.key.size() == name.size() && IsCanonicalFormOf(e.key, name)) return e.values;
    }
    return nullptr;
  }

 private:
  // Equal to the limit in FindHeader, so a map too large for the array also takes the keyed search
  // there. With a smaller value here, maps between the two limits would be walked through
  // FindHeader instead.
  static constexpr size_t kFlat = 16;
  struct Entry {
    std::string_view key;
    const std::vector<std::string>* values = nullptr;
  };
  const HeaderMap& h_;
  std::array<Entry, kFlat> entries_;
  size_t n_ = 0;
};

}  // namespace

std::string HeaderValue(const HeaderMap& h, std::string_view name) {
  const std::vector<std::string>* v = FindHeader(h, name);
  // A header that is present with an empty list of values reads the same as an absent one.
  return v == nullptr || v->empty() ? std::string() : (*v)[0];
}

std::vector<std::string> HeaderValues(const HeaderMap& h, std::string_view name) {
  const std::vector<std::string>* v = FindHeader(h, name);
  return v == nullptr ? std::vector<std::string>() : *v;
}

// ---- bind helpers ----

base::Result<int64_t> bindInt(std::string_view text) {
  // Empty text counts as zero, so an absent header needs no special case in callers for which zero
  // means "not given".
  if (text.empty()) return int64_t{0};
  std::string_view d = text;
  // std::from_chars accepts a leading '-' but no '+', so a single plus is removed by hand. "+5"
  // gives 5, while "+", "++5" and "+-5" are refused by the test below.
  bool plus = d[0] == '+';
  if (plus) d.remove_prefix(1);
  if (d.empty() || d[0] == '+' || (plus && d[0] == '-')) return BindError(text, "invalid syntax");
  int64_t v = 0;
  const char* end = d.data() + d.size();
  auto [p, ec] = std::from_chars(d.data(), end, v);
  // Range is tested before leftover characters: "9223372036854775808" is one past the largest
  // int64 and is out of range. "12x" parses as 12 but stops before the end, so it is a syntax
  // error.
  if (ec == std::errc::result_out_of_range) return BindError(text, "value out of range");
  if (ec != std::errc() || p != end) return BindError(text, "invalid syntax");
  return v;
}

base::Result<int32_t> bindInt32(std::string_view text) {
  ZV_ASSIGN_OR_RETURN(int64_t v, bindInt(text));
  // The range is checked on the wide value, before the cast: 2147483648 is refused here, where the
  // cast would turn it into a negative number.
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    return BindError(text, "value out of range");
  }
  return static_cast<int32_t>(v);
}

base::Result<bool> bindBool(std::string_view text) {
  // Empty text is false. Otherwise only the spellings listed here count, with no trimming and no
  // other mix of case: "yes" and "tRUE" are errors.
  if (text.empty()) return false;
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue)
    if (text == t) return true;
  for (auto f : kFalse)
    if (text == f) return false;
  return BindError(text, "invalid syntax");
}

// ---- helpers ----

std::vector<std::string> splitCommaSeperatedValue(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  // The bound includes text.size(), so the piece after the last comma is visited too, and the loop
  // ends once `start` is one past it. "a, ,b," gives "a" and "b"; empty text gives an empty list.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string item = Trim(text.substr(start, comma - start));
    if (!item.empty()) out.push_back(std::move(item));
    start = comma + 1;
  }
  return out;
}

HeaderMap parseForwards(const HeaderMap& headers, std::string_view prefix,
                        std::string_view replacement) {
  HeaderMap out;
  for (const auto& [name, values] : headers) {
    // `prefix` must be in lower case, since only the header's name is folded for the comparison.
    if (!StartsWithFold(name, prefix)) continue;
    // The prefix is cut off and the replacement put in its place. With "nelvora-callback-" and
    // "nelvora-", Nelvora-Callback-Retries becomes Nelvora-Retries; with "nelvora-forward-" and an
    // empty replacement, Nelvora-Forward-X-Id becomes X-Id.
    std::string target =
        util::httpconv::CanonicalHeaderKey(std::string(replacement) + name.substr(prefix.size()));
    // Two source names may end in the same target name, so values are appended and do not
    // overwrite each other.
    auto& dst = out[target];
    dst.insert(dst.end(), values.begin(), values.end());
  }
  return out;
}

std::map<std::string, bool> parseFeatureSet(const HeaderMap& headers) {
  std::map<std::string, bool> out;
  for (const auto& v : HeaderValues(headers, kHeaderFeatureSet)) {
    // Presence in the map is what HasFeature tests; the stored value is true for each name. Names
    // keep their case, and a repeated name has no further effect.
    for (auto& name : splitCommaSeperatedValue(v)) out[name] = true;
  }
  return out;
}

ErrOpt validateHeadersSize(const HeaderMap& headers) {
  // A name is counted once however many values it has, and separators are not counted. A total of
  // exactly kMaxHeadersSize still passes.
  int64_t total = 0;
  for (const auto& [name, values] : headers) {
    total += static_cast<int64_t>(name.size());
    for (const auto& v : values) total += static_cast<int64_t>(v.size());
  }
  if (total > kMaxHeadersSize) {
    return Bad("headers are too big, allowed: " + std::to_string(kMaxHeadersSize) + " bytes, got " +
               std::to_string(total) + " bytes");
  }
  return std::nullopt;
}

ErrOpt validateHeaderSafety(const HeaderMap& headers) {
  for (const auto& [name, values] : headers) {
    if (!IsHttpToken(name)) return Bad(kErrInvalidHeaderName + std::string("'") + name + "'");
    for (const auto& v : values) {
      // The explicit length of 3 is needed: built from the bare literal, the view would end at the
      // NUL and the search would miss that character.
      if (v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        return Bad(kErrInvalidHeaderValue + name + ": CR, LF and NUL are not allowed");
      }
    }
  }
  return std::nullopt;
}

// Splits the JSON envelope of a workflow invoke in two: its Body becomes the body of the request,
// and the run, headers and step it describes become the invoker context. A failure to parse,
// convert or validate returns an error and neither part.
base::Result<std::pair<std::string, proto::InvokerContext>> parseInvokeBody(std::string_view body) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  if (ec) return base::Error(ec.message());
  ZV_ASSIGN_OR_RETURN(auto req, types::InvokeWorkflowRequest::FromJson(v));
  proto::InvokerContext ctx;
  ctx.set_workflowrunid(req.WorkflowRunId);
  ctx.set_workflowurl(req.WorkflowUrl);
  ctx.set_workflowcreatedat(req.WorkflowCreatedAt);
  *ctx.mutable_headers() = util::httpconv::HttpHeaderToProto(req.Header);
  auto* s = ctx.mutable_step();
  s->set_stepid(req.Step.StepId);
  s->set_stepname(req.Step.StepName);
  s->set_steptype(req.Step.StepType);
  s->set_out(req.Step.Out);
  s->set_sleepfor(req.Step.SleepFor);
  s->set_sleepuntil(req.Step.SleepUntil);
  s->set_concurrent(req.Step.Concurrent);
  s->set_targetstep(req.Step.TargetStep);
  s->set_waiteventid(req.Step.WaitEventId);
  s->set_waittimeoutduration(req.Step.WaitTimeoutDuration);
  s->set_waittimeoutdeadline(req.Step.WaitTimeoutDeadline);
  s->set_waittimeout(req.Step.WaitTimeout);
  // The invoker's headers are sent with the invoker's next call: they must be safe to send.
  if (auto bad = validateHeaderSafety(req.Header)) return bad->AsError();
  return std::make_pair(std::move(req.Body), std::move(ctx));
}

// ---- single-header parsers ----

HeaderMap parseRootForwards(ErrOpt& err, const HeaderMap& headers, bool forward_all) {
  if (err) return {};
  // The limit applies to the whole incoming map, including headers that will not be forwarded.
  if (auto e = validateHeadersSize(headers)) {
    err = std::move(e);
    return {};
  }
  HeaderMap out = parseForwards(headers, kPrefixForward, "");
  if (forward_all) {
    for (const auto& [name, values] : headers) {
      if (StartsWithFold(name, kPrefixService)) continue;
      // The caller's credentials for this service are never the destination's: an
      // Authorization for it comes only through Nelvora-Forward-Authorization.
      if (base::EqualsIgnoreCase(name, kHeaderAuthorization)) continue;
      // Values join those already placed by an explicit forward of the same name:
      // "Nelvora-Forward-X-Id: a" with a plain "X-Id: b" sends X-Id with a and then b.
      auto& dst = out[util::httpconv::CanonicalHeaderKey(name)];
      dst.insert(dst.end(), values.begin(), values.end());
    }
  }
  std::string content_type = HeaderValue(headers, kHeaderContentType);
  // Assigned and not appended, because the steps above may already have added a Content-Type; the
  // call's own first value replaces whatever they left. Without one on the call, a forwarded
  // Content-Type stays.
  if (!content_type.empty()) out[kHeaderContentType] = {content_type};
  // Checked last, on the result, so that it covers explicit forwards, copied headers and the
  // content type alike. An incoming header that is not passed on cannot fail here.
  if (auto e = validateHeaderSafety(out)) {
    err = std::move(e);
    return {};
  }
  return out;
}

std::pair<TimePoint, bool> parseNotBefore(ErrOpt& err, const std::string& value,
                                          const proto::User& user) {
  if (err) return {TimePoint{}, false};
  auto v = bindInt(value);
  if (!v) {
    err = Bad("invalid Nelvora-Not-Before header: " + v.error().ToString());
    return {TimePoint{}, false};
  }
  // Zero, negative and empty values all mean "not set" without an error, and CreateRequest then
  // turns to the delay header.
  if (*v <= 0) return {TimePoint{}, false};
  // Compared in seconds: a time far ahead does not fit the clock's nanoseconds.
  const int64_t now_s =
      std::chrono::duration_cast<seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // The quota is in seconds and limits the distance from now. With now at 1700000000 and a limit
  // of 86400, 1700086400 passes and 1700086401 is refused. A time already past gives a negative
  // distance and passes.
  if (*v - now_s > user.quota().maxdelay()) {
    err = QuotaExceededError("maxDelay", user.quota().maxdelay());
    return {TimePoint{}, false};
  }
  return {TimePoint{seconds(*v)}, true};
}

nanoseconds parseDelay(ErrOpt& err, const std::string& value, const proto::User& user) {
  if (err || value.empty()) return nanoseconds(0);
  auto d = util::datetime::ParseDuration(value);
  if (!d) {
    err = Bad(d.error().ToString());
    return nanoseconds(0);
  }
  // Same quota as in parseNotBefore, compared here with the length of the delay itself.
  if (*d > seconds(user.quota().maxdelay())) {
    err = QuotaExceededError("maxDelay", user.quota().maxdelay());
    return nanoseconds(0);
  }
  return *d;
}

std::string parseCallback(ErrOpt& err, const std::string& value,
                          const validation::URLValidator& validator) {
  if (err || value.empty()) return "";
  if (auto s = validator.Validate(value); !s) {
    err = Bad(kErrInvalidCallback + s.error().ToString());
    return "";
  }
  return value;
}

std::string parseFailureCallback(ErrOpt& err, const std::string& value,
                                 const validation::URLValidator& validator) {
  // The rule and the refusal text are those of parseCallback.
  return parseCallback(err, value, validator);
}

int32_t parseRetries(ErrOpt& err, const std::string& value, const proto::User& user) {
  if (err) return 0;
  // Has to come before bindInt32, which reads empty text as 0: a message without the header would
  // then get no retries instead of kDefaultRetries.
  if (value.empty()) return kDefaultRetries;
  auto v = bindInt32(value);
  if (!v) {
    err = Bad("invalid Nelvora-Retries header: " + v.error().ToString());
    return 0;
  }
  // A negative count would never equal the attempts made, so the message would retry forever.
  if (*v < 0) {
    err = Bad(kErrNegativeRetries);
    return 0;
  }
  if (*v > user.quota().maxretries()) {
    err = QuotaExceededError("maxRetries", user.quota().maxretries());
    return 0;
  }
  return *v;
}

std::pair<std::string, bool> parseDeduplication(ErrOpt& err, const std::string& id,
                                                const std::string& content_based) {
  if (err) return {"", false};
  // An explicit id wins, and the content-based flag is then not read, so a malformed flag beside
  // an id raises no error.
  if (!id.empty()) {
    if (id.find(':') != std::string::npos) {
      err = Bad(kErrDedupColon);
      return {"", false};
    }
    if (id.find(' ') != std::string::npos) {
      err = Bad(kErrDedupSpace);
      return {"", false};
    }
    return {id, false};
  }
  auto b = bindBool(content_based);
  if (!b) {
    err = Bad("invalid Nelvora-Content-Based-Deduplication header: " + b.error().ToString());
    return {"", false};
  }
  return {"", *b};
}

nanoseconds parseTimeout(ErrOpt& err, const std::string& value, const proto::User& user) {
  if (err || value.empty()) return nanoseconds(0);
  auto d = util::datetime::ParseDuration(value);
  if (!d) {
    err = Bad(d.error().ToString());
    return nanoseconds(0);
  }
  int64_t limit = user.quota().httptimeout();
  // The comparison keeps fractions of a second: 30.5 seconds exceeds a limit of 30.
  if (*d > seconds(limit)) {
    err = QuotaExceededError("httpTimeout", limit, std::chrono::duration_cast<seconds>(*d).count(),
                             "sec");
    return nanoseconds(0);
  }
  return *d;
}

std::pair<std::optional<std::string>, std::optional<proto::InvokerContext>> parseBody(
    ErrOpt& err, std::optional<std::string> body, const std::string& invoke,
    const proto::User& user) {
  if (err) return {std::nullopt, std::nullopt};
  int64_t size = body ? static_cast<int64_t>(body->size()) : 0;
  // The size is that of the body as received. For a workflow invoke that is the whole JSON
  // envelope, measured before the work of parsing it.
  if (size > user.quota().maxmessagesize()) {
    err = QuotaExceededError("maxMessageSize", user.quota().maxmessagesize(), size, "bytes");
    return {std::nullopt, std::nullopt};
  }
  // Only the exact text "true" selects the invoke path. Otherwise the body passes through as it
  // came, and an absent body stays absent.
  if (invoke != "true") return {std::move(body), std::nullopt};
  // An absent body is parsed as empty text, which is not valid JSON, so an invoke without a body
  // is refused.
  auto parsed = parseInvokeBody(body ? *body : std::string());
  if (!parsed) {
    err = Bad(parsed.error().ToString());
    return {std::nullopt, std::nullopt};
  }
  return {std::move(parsed->first), std::move(parsed->second)};
}

std::string parseWorkflowRunId(ErrOpt& err, const std::string& value) {
  if (err) return "";
  if (value.size() > kMaxWorkflowRunIdLength) {
    err = Bad(std::string(kHeaderWorkflowRunId) + " must be at most " +
              std::to_string(kMaxWorkflowRunIdLength) + " characters, got " +
              std::to_string(value.size()));
    return "";
  }
  return value;
}

int64_t ParseWorkflowCreatedAt(ErrOpt& err, const std::string& run_id, const std::string& value) {
  // Without a run id the header is ignored, even when its text is malformed. The run id therefore
  // has to be parsed before this call.
  if (err || run_id.empty() || value.empty()) return 0;
  auto v = bindInt(value);
  if (!v || *v < 0) {
    err = Bad("invalid Nelvora-Workflow-CreatedAt header: " + value);
    return 0;
  }
  return *v;
}

bool parseWorkflowInit(ErrOpt& err, const std::string& run_id, const std::string& value) {
  if (err || run_id.empty()) return false;
  // With a run id and no header the answer is true. The test has to precede bindBool, which reads
  // empty text as false.
  if (value.empty()) return true;
  auto b = bindBool(value);
  if (!b) {
    err = Bad("invalid Nelvora-Workflow-Init header: " + b.error().ToString());
    return false;
  }
  return *b;
}

FlowControl parseFlowControl(ErrOpt& err, const std::string& key,
                             const std::vector<std::string>& values) {
  if (err) return {};
  // 1. Key and value come together or not at all; the key names records in the store, so it
  // follows the resource-name rules and fits a key.
  if (values.empty()) {
    if (!key.empty()) err = Bad(kErrFlowValueRequired);
    return {};
  }
  if (key.empty()) {
    err = Bad(kErrFlowKeyRequired);
    return {};
  }
  if (validation::CheckResourceName("flowControlKey", key)) {
    err = Bad(ResourceNameText("flowControlKey"));
    return {};
  }
  if (auto long_key = validation::CheckKeyPart(kHeaderFlowControlKey, key)) {
    err = Bad(long_key->Text());
    return {};
  }
  // 2. The value's "name=number" parts, in any order and over any number of headers; a period
  // counts in whole seconds once read (a week at most).
  FlowControl fc{key, 0, 1, 0};
  nanoseconds period = seconds(1);
  for (const auto& value : values) {
    for (const auto& part : splitCommaSeperatedValue(value)) {
      // Lower-casing the whole part lets "Rate=10" match, and folds the unit of a period as well.
      std::string p = base::AsciiStrToLower(part);
      if (StartsWith(p, "rate=")) {
        // The offsets 5, 7 and 12 used in these branches are the lengths of "rate=", "period=" and
        // "parallelism=". "rate=" with nothing after it binds to 0 and fails the positive check.
        auto v = bindInt32(std::string_view(p).substr(5));
        if (!v) {
          err = Bad(kErrRateInt);
          return {};
        }
        if (*v <= 0) {
          err = Bad(kErrRatePositive);
          return {};
        }
        // A part given twice keeps its last value.
        fc.Rate = *v;
      } else if (StartsWith(p, "period=")) {
        auto d = util::datetime::ParseDuration(std::string_view(p).substr(7));
        if (!d) {
          err = Bad(kErrPeriodParse + d.error().ToString());
          return {};
        }
        // Exactly one week is accepted.
        if (*d <= nanoseconds(0) || *d > std::chrono::hours(24 * 7)) {
          err = Bad(kErrPeriodRange);
          return {};
        }
        period = *d;
      } else if (StartsWith(p, "parallelism=")) {
        auto v = bindInt32(std::string_view(p).substr(12));
        if (!v) {
          err = Bad(kErrParallelismInt);
          return {};
        }
        if (*v <= 0) {
          err = Bad(kErrParallelismPositive);
          return {};
        }
        fc.Parallelism = *v;
      } else {
        // One unknown part refuses the whole setting. "rate = 5" ends here too, because the space
        // before '=' keeps it from matching "rate=".
        err = Bad(kErrFlowKeys);
        return {};
      }
    }
  }
  // The range check above keeps the count within 604800, so the cast to int32 fits. "rate=10,
  // period=60s" in one header and "parallelism=2" in another give rate 10, period 60 and
  // parallelism 2.
  fc.Period = static_cast<int32_t>(std::chrono::duration_cast<seconds>(period).count());
  return fc;
}

std::string parseRetryDelayExpr(ErrOpt& err, const std::string& value) {
  if (err || value.empty()) return "";
  // Length is checked first, which bounds the text handed to the evaluator.
  if (value.size() > kMaxRetryDelayExprLength) {
    err = Bad(kErrRetryExprLength);
    return "";
  }
  util::expr::Evaluator ev;
  // A trial run with one retry made: an expression that fails to evaluate is refused at publish
  // time. The computed result is dropped, and the text itself is what the request keeps.
  ev.Set("retried", 1);
  if (auto r = ev.Evaluate(value); !r) {
    err = Bad(kErrRetryExprEval + r.error().ToString());
    return "";
  }
  return value;
}

std::vector<std::string> parseLabel(ErrOpt& err, const std::string& value) {
  if (err || value.empty()) return {};
  std::vector<std::string> labels;
  size_t start = 0;
  while (true) {
    // Split by hand because splitCommaSeperatedValue trims items and drops empty ones. Here "a, b"
    // gives "a" and " b", and each item meets the name check exactly as written.
    size_t comma = value.find(',', start);
    std::string item =
        value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (validation::CheckResourceName("label", item)) {
      err = Bad(ResourceNameText("label"));
      return {};
    }
    labels.push_back(std::move(item));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // Counted after the names are checked, so an invalid name is reported ahead of too many labels.
  if (labels.size() > kMaxLabels) {
    err = Bad(kErrMaxLabels);
    return {};
  }
  return labels;
}

std::vector<std::string> parseRedactFields(ErrOpt& err, const std::string& value) {
  if (err) return {};
  std::vector<std::string> out;
  for (auto& item : splitCommaSeperatedValue(value)) {
    // Case matters, and "header[X-Id]" is the form that names a single header. back() needs a
    // non-empty item, which the prefix test before it ensures.
    bool ok = item == kRedactBody || item == kRedactHeader ||
              (StartsWith(item, kRedactHeaderOpen) && item.back() == ']');
    if (!ok) {
      err = Bad("invalid redact field specification: '" + item +
                "'. Valid formats: 'body', \"header[HeaderName]\"");
      return {};
    }
    out.push_back(std::move(item));
  }
  return out;
}

std::string parseMethod(ErrOpt& err, const std::string& value) {
  // An empty result means no method was given; a given one is returned in the case it was written.
  if (err || value.empty()) return "";
  if (!IsHttpToken(value)) {
    err = Bad(kErrInvalidMethod);
    return "";
  }
  return value;
}

// ---- CreateRequest ----

std::pair<Request, ErrOpt> CreateRequest(const ErrOpt& prev, UserPtr user,
                                         std::optional<std::string> body, HeaderMap headers,
                                         const std::string& caller_ip,
                                         const std::string& queue_name,
                                         const std::string& queue_name_with_created_at,
                                         const std::string& schedule_id,
                                         const validation::URLValidator& validator) {
  if (prev) return {Request{}, prev};
  // The first value of a header, read in place: `headers` stays as it is until the request
  // takes it over at the end.
  static const std::string kNone;
  // Points into `headers`, so the map may not be changed or moved while `index` or `get` is still
  // used.
  const HeaderIndex index(headers);
  // The return type is spelled out so that the lambda gives a reference and not a copy. It refers
  // either to a value inside `headers` or to the static empty string, and both outlive the parsing
  // below.
  auto get = [&](std::string_view name) -> const std::string& {
    const std::vector<std::string>* v = index.Find(name);
    return v == nullptr || v->empty() ? kNone : (*v)[0];
  };

  // 1. An ordered queue decides the delivery time and the pace itself.
  if (!queue_name.empty()) {
    if (!get(kHeaderWorkflowRunId).empty()) return {Request{}, Bad(kErrEnqueueRunId)};
    if (!get(kHeaderNotBefore).empty() || !get(kHeaderDelay).empty()) {
      return {Request{}, Bad(kErrEnqueueDelay)};
    }
    if (!get(kHeaderFlowControlKey).empty() || !get(kHeaderFlowControlValue).empty()) {
      return {Request{}, Bad(kErrEnqueueFlowControl)};
    }
  }

  // 2. The callback's own settings meet every rule the message's do; only their error counts.
  ErrOpt err;
  // Nelvora-Callback-Retries is checked as Nelvora-Retries by the nested call. The nesting ends
  // because each level strips part of the names, and a map without such a prefix yields nothing to
  // recurse on. The nested call gets a copy, since the renamed map is stored in the request later.
  HeaderMap callback_header = parseForwards(headers, kPrefixCallback, kPrefixService);
  if (!callback_header.empty()) {
    err = CreateRequest(std::nullopt, user, std::nullopt, callback_header, caller_ip, queue_name,
                        queue_name_with_created_at, schedule_id, validator)
              .second;
  }
  HeaderMap failure_callback_header =
      parseForwards(headers, kPrefixFailureCallback, kPrefixService);
  if (!err && !failure_callback_header.empty()) {
    err = CreateRequest(std::nullopt, user, std::nullopt, failure_callback_header, caller_ip,
                        queue_name, queue_name_with_created_at, schedule_id, validator)
              .second;
  }

  static const proto::User kNoUser;
  // Without a user, the quotas are those of a default User message. The parsers can then take a
  // reference and need no null check.
  const proto::User& u = user ? *user : kNoUser;

  // 3. The message's settings, one header at a time in a fixed order: the first failure is the
  // one reported, and every parser after it reads nothing.
  Request r;
  r.ForwardAllHeaders = get(kHeaderHeaderForward) == "true";
  r.Header = parseRootForwards(err, headers, r.ForwardAllHeaders);
  auto [not_before, not_before_set] = parseNotBefore(err, get(kHeaderNotBefore), u);
  // A usable not-before time wins, and the delay header is then not read at all. If parseNotBefore
  // failed, parseDelay sees the error and returns zero.
  if (not_before_set) {
    r.NotBefore = not_before;
  } else {
    r.Delay = parseDelay(err, get(kHeaderDelay), u);
  }
  r.Callback = parseCallback(err, get(kHeaderCallback), validator);
  r.FailureCallback = parseFailureCallback(err, get(kHeaderFailureCallback), validator);
  r.Retries = parseRetries(err, get(kHeaderRetries), u);
  std::tie(r.DeduplicationId, r.ContentBasedDeduplication) =
      parseDeduplication(err, get(kHeaderDeduplicationId), get(kHeaderContentBasedDeduplication));
  r.Timeout = parseTimeout(err, get(kHeaderTimeout), u);
  auto [body_text, invoker] = parseBody(err, std::move(body), get(kHeaderWorkflowInvoke), u);
  r.Body = std::move(body_text);
  if (invoker)
    r.InvokerContext = std::make_shared<const proto::InvokerContext>(std::move(*invoker));
  r.HideHeaders = get(kHeaderHideHeaders) == "true";
  // Comes before the other run settings, which take the parsed run id and ignore their own headers
  // when it is empty.
  r.WorkflowRunId = parseWorkflowRunId(err, get(kHeaderWorkflowRunId));
  r.WorkflowCreatedAt = ParseWorkflowCreatedAt(err, r.WorkflowRunId, get(kHeaderWorkflowCreatedAt));
  if (!err && !r.WorkflowRunId.empty()) {
    // The URL is required only with a run id; without one, a URL header is ignored and the field
    // stays empty.
    r.WorkflowUrl = get(kHeaderWorkflowUrl);
    if (r.WorkflowUrl.empty()) err = Bad(kErrWorkflowUrlMandatory);
  }
  r.WorkflowInitialCall = parseWorkflowInit(err, r.WorkflowRunId, get(kHeaderWorkflowInit));
  if (!err && !r.WorkflowRunId.empty()) {
    r.WorkflowCallType = get(kHeaderWorkflowCallType);
    if (r.WorkflowCallType.empty()) r.WorkflowCallType = types::kCallTypeStep;
  }
  // Takes every value of the header, where `get` would give only the first, because the parts may
  // be spread over several headers.
  FlowControl fc = parseFlowControl(err, get(kHeaderFlowControlKey),
                                    HeaderValues(headers, kHeaderFlowControlValue));
  r.RetryDelayExpr = parseRetryDelayExpr(err, get(kHeaderRetryDelay));
  r.Label = parseLabel(err, get(kHeaderLabel));
  r.RedactFields = parseRedactFields(err, get(kHeaderRedactFields));
  r.Method = parseMethod(err, get(kHeaderMethod));
  // The partly filled request is dropped, so a caller never receives settings from a publish that
  // was refused.
  if (err) return {Request{}, err};

  // 4. What cannot fail, and what the caller decided.
  r.TriggerBySdk = get(kHeaderWorkflowTriggerBySdk) == "true";
  r.FeatureSet = parseFeatureSet(headers);
  r.FlowControlKey = std::move(fc.Key);
  r.Rate = fc.Rate;
  r.Period = fc.Period;
  r.Parallelism = fc.Parallelism;
  // `user` is empty after this move. The object that `u` refers to lives on through the request's
  // own pointer.
  r.User = std::move(user);
  r.CallerIP = caller_ip;
  r.QueueName = queue_name;
  r.QueueNameWithCreatedAt = queue_name_with_created_at;
  r.ScheduleId = schedule_id;
  // Has to follow the last use of `get` and the feature parsing above, since both read this map.
  r.RawHeaders = std::move(headers);
  r.CallbackHeader = std::move(callback_header);
  r.FailureCallbackHeader = std::move(failure_callback_header);
  r.StepListLength = 0;
  r.IsWorkflowFailureCallback = false;
  return {std::move(r), std::nullopt};
}

}  // namespace zolvex::publish
