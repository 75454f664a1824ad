/*
 * Collects the parts of a command's reply and turns them into a response body: a JSON object,
 * RESP2 bytes or server-sent events. The JSON writer stores a reply as a flat list of records in
 * which a header, holding its count as text, stands directly before its elements. Writing out
 * walks that list with one shared index, recursing at headers, and checks counts against the
 * records left. The event writer reads the same kind of list, while the RESP2 writer encodes
 * straight into a buffer and keeps no records. Each flush appends to the caller's string and can
 * leave partial text there when it fails.
 */
#include "kv/rest/writer.h"

#include <charconv>

#include "base/json_escape.h"
#include "base/quote.h"
#include "kv/shared/protocol/resp.h"
#include "kv/shared/strutil/format_float.h"

namespace kv::rest {

using clients::RespType;

namespace {

void AppendJsonStr(std::string& out, std::string_view s) {
  out.push_back('"');
  base::AppendJsonBody(out, s, base::kJsonDocument);
  out.push_back('"');
}

// Base64 text goes between the quotes unescaped: its alphabet has no quote, backslash or control
// character.
void AppendStr(std::string& out, std::string_view s, bool base64) {
  if (!base64) return AppendJsonStr(out, s);
  out.push_back('"');
  AppendBase64(out, s);
  out.push_back('"');
}

// Reads back a count that Header stored as text. The whole text must be a number, so "12x" and ""
// are errors, and so is a value outside int64.
base::Result<int64_t> ParseCount(std::string_view v) {
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size()) {
    return base::Error("strconv.Atoi: parsing " + base::Quote(v) + ": invalid syntax");
  }
  return n;
}

std::string ShowRecord(const Record& r) {
  return "{Type:" + std::to_string(static_cast<int>(r.Type)) + " Value:" + r.Value + "}";
}

std::string TypeCode(RespType t) { return std::to_string(static_cast<int>(t)); }

const shared::protocol::RESP& R2() { return shared::protocol::Resp2(); }

}  // namespace

// Standard base64 with padding, appended to `out`. Three input bytes form a 24-bit group that is
// cut into four 6-bit indexes.
void AppendBase64(std::string& out, std::string_view in) {
  static constexpr char kAlpha[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Every started group of three takes four characters: 4 input bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve(out.size() + (in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // The uint8_t casts keep bytes from 0x80 up from being sign-extended into the neighbouring
    // bits.
    const uint32_t v = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8) |
                       uint32_t(uint8_t(in[i + 2]));
    out.push_back(kAlpha[v >> 18]);
    out.push_back(kAlpha[(v >> 12) & 63]);
    out.push_back(kAlpha[(v >> 6) & 63]);
    out.push_back(kAlpha[v & 63]);
  }
  const size_t rest = in.size() - i;
  if (rest == 0) return;
  // One or two bytes are left, and the missing ones count as zero bits. "M" (0x4D) gives indexes
  // 19 and 16, so "TQ==".
  uint32_t v = uint32_t(uint8_t(in[i])) << 16;
  if (rest == 2) v |= uint32_t(uint8_t(in[i + 1])) << 8;
  out.push_back(kAlpha[v >> 18]);
  out.push_back(kAlpha[(v >> 12) & 63]);
  out.push_back(rest == 2 ? kAlpha[(v >> 6) & 63] : '=');
  out.push_back('=');
}

// ---- JsonWriter ----

void JsonWriter::Header(RespType t, int64_t n) {
  std::string v = std::to_string(n);
  size_ += static_cast<int64_t>(v.size());
  records_.push_back(Record{t, std::move(v)});
  // Makes room for the announced elements. Zero and negative counts are skipped, since a negative
  // one would turn into a huge size_t, and a count of 2^20 or more does not allocate up front.
  if (n > 0 && n < (1 << 20)) records_.reserve(records_.size() + static_cast<size_t>(n));
}

// `n` counts pairs. Outside protocol 3 the map becomes a flat array of keys and values, so 3 pairs
// give an array header of 6.
void JsonWriter::BeginMap(int64_t n) {
  if (proto_ == 3) {
    Header(RespType::kMapHeader, n);
  } else {
    Header(RespType::kArrayHeader, 2 * n);
  }
}

void JsonWriter::BeginPush(int64_t n) {
  Header(proto_ == 3 ? RespType::kPushHeader : RespType::kArrayHeader, n);
}

void JsonWriter::BeginSet(int64_t n) {
  Header(proto_ == 3 ? RespType::kSetHeader : RespType::kArrayHeader, n);
}

void JsonWriter::WriteBigNumber(std::string_view digits) {
  Add(proto_ == 3 ? RespType::kBigNumber : RespType::kBulkString, digits);
}

void JsonWriter::WriteBool(bool flag) {
  if (proto_ == 3) {
    Add(RespType::kBoolean, flag ? "true" : "false");
  } else {
    Add(RespType::kInteger, flag ? "1" : "0");
  }
}

// The record type decides the JSON form: 1.5 is a bare number under protocol 3, otherwise a quoted
// string, which is also base64-encoded when that is asked for.
void JsonWriter::WriteDouble(double value) {
  Add(proto_ == 3 ? RespType::kDouble : RespType::kSimpleString,
      shared::strutil::FormatFloat(value));
}

void JsonWriter::WriteInt(int64_t n) { Add(RespType::kInteger, std::to_string(n)); }

// Writes the value at `*i` and leaves `*i` just past it, nested elements included, so the caller
// can go on with the next sibling.
base::Status JsonWriter::WriteValue(std::string& out, size_t* i, bool base64) const {
  if (*i >= records_.size()) return base::Error("wrong bulk response length");
  const Record& r = records_[*i];
  ++*i;
  switch (r.Type) {
    case RespType::kError:
      // Error text stays readable: it is never base64-encoded, whatever the flag says.
      AppendJsonStr(out, r.Value);
      return base::Ok();
    case RespType::kSimpleString:
    case RespType::kBulkString:
    case RespType::kVerbatimString:
      AppendStr(out, r.Value, base64);
      return base::Ok();
    case RespType::kOK:
      out += "\"OK\"";
      return base::Ok();
    case RespType::kNull:
      out += "null";
      return base::Ok();
    case RespType::kInteger:
    case RespType::kBoolean:
      out += r.Value;
      return base::Ok();
    case RespType::kDouble:
      // JSON has no literal for infinities or NaN, so these go out as strings.
      if (r.Value == "inf" || r.Value == "-inf" || r.Value == "nan") {
        AppendJsonStr(out, r.Value);
      } else {
        out += r.Value;
      }
      return base::Ok();
    case RespType::kBigNumber:
      // Quoted because many JSON readers hold numbers as doubles and would lose digits of a large
      // one.
      AppendJsonStr(out, r.Value);
      return base::Ok();
    case RespType::kArrayHeader:
    case RespType::kSetHeader:
    case RespType::kPushHeader: {
      auto n = ParseCount(r.Value);
      if (!n.ok()) return n.error();
      // The header and its elements must lie within the list.
      if (*n < 0 || static_cast<size_t>(*n) >= records_.size() - (*i - 1)) {
        return base::Error("wrong bulk response length");
      }
      out.push_back('[');
      for (int64_t k = 0; k < *n; ++k) {
        if (k > 0) out.push_back(',');
        if (auto st = WriteValue(out, i, base64); !st.ok()) return st;
      }
      out.push_back(']');
      return base::Ok();
    }
    case RespType::kMapHeader: {
      auto n = ParseCount(r.Value);
      if (!n.ok()) return n.error();
      // The count is in pairs, hence the doubling: 2 pairs need 4 records after the header.
      if (*n < 0 || static_cast<size_t>(2 * *n) >= records_.size() - (*i - 1)) {
        return base::Error("wrong map response length");
      }
      out.push_back('{');
      for (int64_t k = 0; k < *n; ++k) {
        if (k > 0) out.push_back(',');
        // Nested values may have used up records the check above counted for later keys.
        if (*i >= records_.size()) return base::Error("wrong map response length");
        const Record& key = records_[*i];
        // JSON member names must be strings, so other key types are refused. Keys are written
        // plain even when values are base64-encoded.
        if (key.Type != RespType::kSimpleString && key.Type != RespType::kBulkString) {
          return base::Error("unexpected response type in map key: " + TypeCode(key.Type));
        }
        ++*i;
        AppendJsonStr(out, key.Value);
        out.push_back(':');
        if (auto st = WriteValue(out, i, base64); !st.ok()) return st;
      }
      out.push_back('}');
      return base::Ok();
    }
  }
  // Reached only by a type value that matches no case above.
  return base::Error("unexpected response type: " + TypeCode(r.Type));
}

// Writes one top-level reply as an "error" or "result" member. The caller must ensure that `*i` is
// within the list; WriteTo's loop does.
base::Status JsonWriter::WriteMember(std::string& out, size_t* i, bool base64) const {
  const Record& r = records_[*i];
  switch (r.Type) {
    case RespType::kError:
      out += "\"error\":";
      AppendJsonStr(out, r.Value);
      ++*i;
      return base::Ok();
    case RespType::kSimpleString:
    case RespType::kOK:
    case RespType::kBulkString:
    case RespType::kNull:
    case RespType::kArrayHeader:
    case RespType::kInteger:
    case RespType::kDouble:
    case RespType::kBoolean:
    case RespType::kMapHeader:
    case RespType::kSetHeader:
    case RespType::kPushHeader:
    case RespType::kBigNumber:
    case RespType::kVerbatimString:
      out += "\"result\":";
      return WriteValue(out, i, base64);
  }
  return base::Error("unknown resp type: " + ShowRecord(r));
}

// Each pass of the loop consumes one whole top-level reply, not one record. An empty list gives
// "{}". The records stay in the list afterwards.
base::Status JsonWriter::WriteTo(std::string& out, bool base64) {
  // A hint only: quotes, escapes, commas and base64 growth are not counted exactly, and the string
  // grows if needed.
  out.reserve(out.size() + static_cast<size_t>(size_) + 16);
  out.push_back('{');
  size_t i = 0;
  while (i < records_.size()) {
    if (i > 0) out.push_back(',');
    if (auto st = WriteMember(out, &i, base64); !st.ok()) return st;
  }
  out.push_back('}');
  return base::Ok();
}

// ---- Resp2Writer ----

void Resp2Writer::BeginArray(int64_t n) { R2().BeginArray(buf_, n); }
void Resp2Writer::BeginMap(int64_t n) { R2().BeginMap(buf_, n); }
void Resp2Writer::BeginPush(int64_t n) { R2().BeginPush(buf_, n); }
void Resp2Writer::BeginSet(int64_t n) { R2().BeginSet(buf_, n); }
void Resp2Writer::WriteBigNumber(std::string_view digits) { R2().WriteBigNumber(buf_, digits); }
void Resp2Writer::WriteBlob(std::string_view bytes) { R2().WriteBlob(buf_, bytes); }
void Resp2Writer::WriteBool(bool flag) { R2().WriteBool(buf_, flag); }
void Resp2Writer::WriteDouble(double value) { R2().WriteDouble(buf_, value); }
void Resp2Writer::WriteError(std::string_view message) { R2().WriteError(buf_, message); }
void Resp2Writer::WriteInline(std::string_view text) { R2().WriteString(buf_, text); }
void Resp2Writer::WriteInt(int64_t n) { R2().WriteInt(buf_, n); }
void Resp2Writer::WriteNull() { R2().WriteNull(buf_); }
void Resp2Writer::WriteNullArray() { R2().WriteNullArray(buf_); }
void Resp2Writer::WriteOK() { R2().WriteOK(buf_); }
void Resp2Writer::WriteVerbatimString(std::string_view format, std::string_view text) {
  R2().WriteVerbatimString(buf_, format, text);
}

// Base64 is refused before anything moves, so the buffer survives that error. After a successful
// flush it is empty, and the next flush carries only new replies.
base::Status Resp2Writer::WriteTo(std::string& out, bool base64) {
  if (base64) return base::Error(std::string(kResp2NoBase64));
  out += buf_;
  buf_.clear();
  return base::Ok();
}

// ---- SseWriter ----

base::Status SseWriter::WriteTo(std::string& out, bool base64) {
  if (base64) return base::Error(std::string(kSseNoBase64));
  // The blank line ends an event. Values go in as they are, without JSON quoting or escaping.
  auto event = [&](std::string_view text) {
    out += "data: ";
    out += text;
    out += "\n\n";
  };
  size_t i = 0;
  while (i < records_.size()) {
    const Record& r = records_[i];
    switch (r.Type) {
      case RespType::kError:
      case RespType::kSimpleString:
      case RespType::kBulkString:
      case RespType::kInteger:
        event(r.Value);
        ++i;
        continue;
      case RespType::kOK:
        event("\"OK\"");
        ++i;
        continue;
      case RespType::kNull:
        event("null");
        ++i;
        continue;
      case RespType::kPushHeader: {
        auto n = ParseCount(r.Value);
        if (!n.ok()) return n.error();
        // The header and its `n` elements must all be present, hence the + 1.
        if (*n < 0 || records_.size() - i < static_cast<size_t>(*n) + 1) {
          return base::Error("wrong bulk response length");
        }
        // A push becomes a single event with its elements joined by commas: "message", "foo", "hi"
        // give "data: message,foo,hi". The text is built apart from `out`, so a bad element adds
        // nothing of its push.
        std::string text;
        for (int64_t k = 1; k <= *n; ++k) {
          const Record& e = records_[i + static_cast<size_t>(k)];
          if (k > 1) text.push_back(',');
          switch (e.Type) {
            case RespType::kSimpleString:
            case RespType::kBulkString:
            case RespType::kInteger:
              text += e.Value;
              break;
            case RespType::kOK:
              text += "\"OK\"";
              break;
            case RespType::kNull:
              text += "null";
              break;
            // Elements must be flat; a nested header ends the flush with an error.
            default:
              return base::Error("unexpected response type: " + TypeCode(e.Type));
          }
        }
        event(text);
        // Skips the header and its elements: a push of 3 advances by 4 records.
        i += static_cast<size_t>(*n) + 1;
        continue;
      }
      default:
        return base::Error("unknown resp type: " + ShowRecord(r));
    }
  }
  return base::Ok();
}

}  // namespace kv::rest
