/*
 * Queues typed reply values and reads them back by kind. A Read call first removes the front value
 * and then checks it, so a value of the wrong kind is consumed along with the error it causes.
 * Write goes the other way: it parses the whole RESP input, then appends each element through the
 * typed writers or Push, so raw replies and direct writer calls leave the same kinds of values.
 * Null and OK are held as marker strings, which is why the readers compare text to recognise them.
 */
#include "kv/clients/in_memory_client.h"

#include <charconv>
#include <cstdlib>
#include <limits>

#include "absl/strings/str_format.h"
#include "kv/clients/raw_response.h"
#include "kv/shared/strutil/format_float.h"

namespace kv::clients {
namespace {

// Built on the first call and shared by later ones, so no reader depends on the order in which
// static objects are initialized.
const base::Error& ErrResponseNil() {
  static const base::Error e("response nil");
  return e;
}
const base::Error& ErrNull() {
  static const base::Error e("null");
  return e;
}

// Null when v holds another alternative. The pointer points into v, so the readers keep the popped
// value in a local while they use it.
template <typename T>
const T* As(const InMemoryValue& v) {
  return std::get_if<T>(&v);
}

}  // namespace

// The text drops the kind: the string "5" and the integer 5 both give 5, so several error messages
// print ValueKind next to it. A new alternative in InMemoryValue needs an overload here and in
// ValueKind.
std::string ValueText(const InMemoryValue& v) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(const base::Error& e) const { return e.ToString(); }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(double d) const { return shared::strutil::FormatFloat(d); }
    std::string operator()(int64_t n) const { return std::to_string(n); }
  };
  return std::visit(Visitor{}, v);
}

std::string_view ValueKind(const InMemoryValue& v) {
  struct Visitor {
    std::string_view operator()(std::monostate) const { return "<nil>"; }
    std::string_view operator()(const base::Error&) const { return "error"; }
    std::string_view operator()(const std::string&) const { return "string"; }
    std::string_view operator()(bool) const { return "bool"; }
    std::string_view operator()(double) const { return "float64"; }
    std::string_view operator()(int64_t) const { return "int64"; }
  };
  return std::visit(Visitor{}, v);
}

std::unique_ptr<InMemoryClient> InMemoryClient::NewInMemoryClient(
    std::function<bool()> checkAlive) {
  return std::make_unique<InMemoryClient>(std::move(checkAlive));
}

InMemoryClient::InMemoryClient(std::function<bool()> checkAlive)
    : check_alive_(std::move(checkAlive)) {
  SetMaxRequestSize(INT64_MAX);
}

// An empty list gives nullopt, while a stored absent value gives an optional that holds monostate;
// callers can tell the two apart.
std::optional<InMemoryValue> InMemoryClient::PopResponse() {
  if (responses_.empty()) return std::nullopt;
  InMemoryValue v = std::move(responses_.front());
  responses_.pop_front();
  return v;
}

// An absent value works as a separator. With 1, absent, 2 in the list, the first call returns 1
// and the next returns 2.
std::vector<InMemoryValue> InMemoryClient::DrainResponses() {
  std::vector<InMemoryValue> out;
  while (!responses_.empty()) {
    InMemoryValue v = std::move(responses_.front());
    responses_.pop_front();
    if (std::holds_alternative<std::monostate>(v)) break;
    out.push_back(std::move(v));
  }
  return out;
}

// A stored error is handed back as it is, so the caller sees the command's own error. Other text,
// such as "hello", ends in "expected OK, got hello".
base::Status InMemoryClient::ReadOK() {
  auto v = PopResponse();
  if (!v) return ErrResponseNil();
  if (auto* s = As<std::string>(*v)) {
    if (*s == kInMemoryOK) return base::Ok();
    if (*s == kInMemoryNull) return ErrNull();
  }
  if (auto* e = As<base::Error>(*v)) return *e;
  return base::Error(absl::StrFormat("expected OK, got %s", ValueText(*v)));
}

base::Status InMemoryClient::ReadNULL() {
  auto v = PopResponse();
  if (!v) return ErrResponseNil();
  if (auto* s = As<std::string>(*v); s && *s == kInMemoryNull) return base::Ok();
  if (auto* e = As<base::Error>(*v)) return *e;
  return base::Error(absl::StrFormat("expected NULL, got %s", ValueText(*v)));
}

base::Result<std::string> InMemoryClient::ReadString() {
  auto v = PopResponse();
  if (!v) return ErrResponseNil();
  if (auto* s = As<std::string>(*v)) {
    // The null marker is itself a std::string, so it has to be tested before the text is accepted
    // as a reply.
    if (*s == kInMemoryNull) return ErrNull();
    return *s;
  }
  if (auto* e = As<base::Error>(*v)) return *e;
  return base::Error(absl::StrFormat("expected string, got %s: %s", ValueKind(*v), ValueText(*v)));
}

namespace {

// Shared by the three scalar readers; the argument is already popped when this runs. Nothing is
// converted: the string "5" read as an int gives "expected int, got string: 5".
template <typename T>
base::Result<T> ReadKind(std::optional<InMemoryValue> v, const char* kind) {
  if (!v) return ErrResponseNil();
  if (auto* x = As<T>(*v)) return *x;
  if (auto* s = As<std::string>(*v); s && *s == kInMemoryNull) return ErrNull();
  if (auto* e = As<base::Error>(*v)) return *e;
  return base::Error(
      absl::StrFormat("expected %s, got %s: %s", kind, ValueKind(*v), ValueText(*v)));
}

}  // namespace

base::Result<int64_t> InMemoryClient::ReadInt() { return ReadKind<int64_t>(PopResponse(), "int"); }
base::Result<bool> InMemoryClient::ReadBool() { return ReadKind<bool>(PopResponse(), "bool"); }
base::Result<double> InMemoryClient::ReadDouble() {
  return ReadKind<double>(PopResponse(), "float64");
}

// The flag, not the optional, tells success: an empty list gives no error and false, and a value
// of another kind gives a describing error and false.
std::pair<std::optional<base::Error>, bool> InMemoryClient::ReadError() {
  auto v = PopResponse();
  if (!v) return {std::nullopt, false};
  if (auto* e = As<base::Error>(*v)) return {*e, true};
  return {base::Error(absl::StrFormat("expected error, got %s: %s", ValueKind(*v), ValueText(*v))),
          false};
}

// Reads one level only. The array [1, [2, 3]] is stored as 2, 1, 2, 2, 3: this call takes the
// first 2 as the length, returns 1 and the inner length 2, and leaves 2 and 3 for further reads.
InMemoryClient::ArrayResponse InMemoryClient::ReadArrayResponse() {
  ArrayResponse out;
  auto v = PopResponse();
  if (!v) {
    out.err = ErrResponseNil();
    return out;
  }
  const int64_t* n = As<int64_t>(*v);
  // A null array is stored as the marker string, not as a count, so it also ends here, with "not
  // an array len: <NULL>".
  if (n == nullptr || *n < 0) {
    out.err = base::Error(absl::StrFormat("not an array len: %s", ValueText(*v)));
    return out;
  }
  // The slots start as nullopt, so if the list runs out early, the values read so far are kept and
  // the remaining slots stay empty.
  out.values.resize(static_cast<size_t>(*n));
  for (int64_t i = 0; i < *n; ++i) {
    auto item = PopResponse();
    if (!item) {
      out.err = base::Error(absl::StrFormat("item is nil at index %d", i));
      return out;
    }
    out.values[static_cast<size_t>(i)] = std::move(*item);
  }
  return out;
}

namespace {

// The whole text must be used: "12a" stops at the a and is an error. A number outside the int64_t
// range is reported with the same message.
base::Result<int64_t> ParseInt(std::string_view text) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) {
    return base::Error(
        absl::StrFormat("strconv.ParseInt: parsing \"%s\": invalid syntax", std::string(text)));
  }
  return v;
}

base::Result<double> ParseDouble(std::string_view text) {
  // strtod needs a terminating zero, which a string_view does not promise, hence the copy.
  std::string s(text);
  if (s == "inf" || s == "+inf") return std::numeric_limits<double>::infinity();
  if (s == "-inf") return -std::numeric_limits<double>::infinity();
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  // strtod stops at the first character it cannot use, so "1.5x" leaves end short of the string's
  // end and is refused. Empty text would pass that comparison and needs its own test.
  if (s.empty() || end != s.c_str() + s.size()) {
    return base::Error(absl::StrFormat("strconv.ParseFloat: parsing \"%s\": invalid syntax", s));
  }
  return v;
}

}  // namespace

base::Result<size_t> InMemoryClient::Write(std::string_view bytes) {
  // Parsing is finished before the first value is stored, so an error from the parser leaves the
  // list as it was.
  ZV_ASSIGN_OR_RETURN(auto items, ParseRawResponse(bytes, proto_));
  for (const Response& r : items) {
    switch (r.Type) {
      case RespType::kError:
        // WriteError also sets LastErr, and it stores an error value rather than text, so the
        // readers return it as an error.
        WriteError(base::Error(std::string(r.Value)));
        break;
      case RespType::kSimpleString:
      case RespType::kBulkString:
      case RespType::kBigNumber:
      case RespType::kVerbatimString:
        // Big numbers stay as digits in a string, so ReadString reads them, not ReadInt.
        Push(std::string(r.Value));
        break;
      case RespType::kOK:
        WriteOK();
        break;
      case RespType::kNull:
        WriteNull();
        break;
      case RespType::kArrayHeader:
      case RespType::kMapHeader:
      case RespType::kSetHeader:
      case RespType::kPushHeader: {
        // Only the count is stored here; the elements follow as items of their own. BeginMap
        // stores two pairs as 4 unless the protocol version is 3, when it stores 2.
        ZV_ASSIGN_OR_RETURN(int64_t n, ParseInt(r.Value));
        if (r.Type == RespType::kArrayHeader) BeginArray(n);
        if (r.Type == RespType::kMapHeader) BeginMap(n);
        if (r.Type == RespType::kSetHeader) BeginSet(n);
        if (r.Type == RespType::kPushHeader) BeginPush(n);
        break;
      }
      case RespType::kInteger: {
        ZV_ASSIGN_OR_RETURN(int64_t n, ParseInt(r.Value));
        WriteInt(n);
        break;
      }
      case RespType::kDouble: {
        ZV_ASSIGN_OR_RETURN(double d, ParseDouble(r.Value));
        WriteDouble(d);
        break;
      }
      case RespType::kBoolean:
        WriteBool(r.Value == "true");
        break;
      default:
        return base::Error(absl::StrFormat("unknown resp type: {Type:%d Value:%s}",
                                           static_cast<int>(r.Type), std::string(r.Value)));
    }
  }
  return bytes.size();
}

}  // namespace kv::clients
