/*
 * Turns array element texts into typed values and back, and reads and writes the array body built
 * from them. When writing, WriteArrayValue classifies each text with encodeArrayValue, which tries
 * integer, then float, then falls back to a string kind chosen by length. When reading,
 * ReadArrayObject turns each stored value into text again and passes it to the handler's callback.
 * A number kind is chosen only if printing the parsed number gives the very same text, so parsers
 * and printers must change together.
 */
#include "kv/rdb/array.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "kv/rdb/fpconv/dtoa.h"
#include "kv/rdb/reader.h"

namespace kv::rdb {

namespace {

// Integers are stored only within 62 signed bits, -2^61 to 2^61 - 1; a whole number beyond that is
// kept as a string.
constexpr int64_t kArrayIntMin = -(int64_t{1} << 61);
constexpr int64_t kArrayIntMax = (int64_t{1} << 61) - 1;
constexpr double kTwo62 = 4611686018427387904.0;
constexpr size_t kSmallStringMax = 7;

base::Error err(const std::string& text) { return base::Error(text); }

uint64_t bitsOf(double d) {
  uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

double fromBits(uint64_t b) {
  double d;
  std::memcpy(&d, &b, sizeof d);
  return d;
}

}  // namespace

bool parseArrayInt(std::string_view text, int64_t* out) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || text.empty()) return false;
  // from_chars accepts spellings that to_string never prints: "007" parses to 7 and "-0" to 0, so
  // neither matches and both stay strings.
  if (std::to_string(v) != text) return false;
  if (v < kArrayIntMin || v > kArrayIntMax) return false;
  *out = v;
  return true;
}

std::string d2string(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  // The range test guards the cast: a double beyond int64_t would make the conversion undefined.
  if (d >= -kTwo62 && d <= kTwo62 && std::trunc(d) == d) {
    return std::to_string(static_cast<int64_t>(d));
  }
  return fpconv::Dtoa(d);
}

std::string formatArrayFloat(double d) {
  std::string s = d2string(d);
  if (std::isnan(d) || std::isinf(d)) return s;
  // A whole float needs the suffix: 5 prints as "5", which would be classified as an integer if
  // written again. Text with an exponent is left as it is.
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

// Accepts an optional minus, digits and exactly one dot. The scan turns away exponents, "inf" and
// "nan", which from_chars alone would take.
bool parseArrayFloat(std::string_view text, double* out) {
  if (text.empty()) return false;
  std::string_view body = text;
  if (body[0] == '-') body.remove_prefix(1);
  if (body.empty()) return false;
  int dots = 0;
  for (char c : body) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  if (dots != 1) return false;
  double v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return false;
  if (std::isnan(v) || std::isinf(v)) return false;
  // Only doubles that survive losing their two lowest bits are stored as floats. 0.5 has zeros
  // there and passes; 0.1 ends in hex A, so clearing changes the value, its text no longer
  // matches, and it is stored as a string.
  double cleared = fromBits(bitsOf(v) & ~uint64_t{3});
  if (formatArrayFloat(cleared) != text) return false;
  *out = cleared;
  return true;
}

ArrayValue encodeArrayValue(std::string_view text) {
  ArrayValue v;
  if (parseArrayInt(text, &v.integer)) {
    v.kind = kArrayInt;
  } else if (parseArrayFloat(text, &v.number)) {
    v.kind = kArrayFloat;
  } else {
    // Seven bytes or fewer, the empty text included, make a small string; eight make a string.
    v.kind = text.size() > kSmallStringMax ? kArrayString : kArraySmallString;
  }
  return v;
}

// Body order is element count, cursor marker, the cursor if the marker is 1, then index, kind and
// value for each element. Elements reach the callback as they are read, so a later error leaves
// earlier ones already delivered.
base::Status ReadArrayObject(ValueReader& r, std::string_view key, ValueHandler& h) {
  ValueHandler::ArrayFn fn = h.ArrayEntryHandler(key);
  ZV_ASSIGN_OR_RETURN(uint64_t n, r.ReadLen());
  if (n == 0) return err("array must have at least one element");
  ZV_ASSIGN_OR_RETURN(uint64_t marker, r.ReadLen());
  uint64_t cursor = kNoArrayCursor;
  if (marker == 1) {
    ZV_ASSIGN_OR_RETURN(auto c, r.ReadLenSpecial());
    // The all-ones value means "no cursor", so it can be neither a stored cursor nor an index.
    if (c.second || c.first == kNoArrayCursor) {
      return err("invalid array insert cursor " + std::to_string(c.first));
    }
    cursor = c.first;
  } else if (marker != 0) {
    return err("unexpected array insert cursor marker " + std::to_string(marker));
  }
  for (uint64_t i = 0; i < n; ++i) {
    ZV_ASSIGN_OR_RETURN(auto idx, r.ReadLenSpecial());
    if (idx.second || idx.first == kNoArrayCursor) {
      return err("invalid array index " + std::to_string(idx.first));
    }
    ZV_ASSIGN_OR_RETURN(uint64_t kind, r.ReadLen());
    switch (kind) {
      case kArrayString: {
        ZV_ASSIGN_OR_RETURN(Str s, r.ReadString());
        ZV_RETURN_IF_ERROR(fn(idx.first, s.view()));
        break;
      }
      case kArrayInt: {
        ZV_ASSIGN_OR_RETURN(uint64_t v, r.ReadUint64());
        ZV_RETURN_IF_ERROR(fn(idx.first, std::to_string(static_cast<int64_t>(v))));
        break;
      }
      case kArrayFloat: {
        ZV_ASSIGN_OR_RETURN(uint64_t v, r.ReadUint64());
        ZV_RETURN_IF_ERROR(fn(idx.first, formatArrayFloat(fromBits(v))));
        break;
      }
      case kArraySmallString: {
        ZV_ASSIGN_OR_RETURN(Str s, r.ReadString());
        if (s.view().size() > kSmallStringMax) {
          return err("too long small string of length " + std::to_string(s.view().size()) +
                     " in array");
        }
        ZV_RETURN_IF_ERROR(fn(idx.first, s.view()));
        break;
      }
      default:
        return err("unknown array element type " + std::to_string(kind));
    }
  }
  // Reached only after all n elements were accepted, so the ending call marks a complete array.
  h.HandleArrayEnding(key, n, cursor);
  return base::Ok();
}

base::Status WriteArrayValue(Writer& w, std::span<const uint64_t> indexes,
                             std::span<const std::string> values, uint64_t insert_cursor) {
  // These checks come before the first write, so mismatched or empty input leaves the writer
  // untouched. A bad index is found later, after part of the payload is written.
  if (indexes.size() != values.size()) {
    return err("indexes and values must be of the same length");
  }
  if (indexes.empty()) return err("array must have at least one element");
  ZV_RETURN_IF_ERROR(w.WriteType(kTypeArray));
  ZV_RETURN_IF_ERROR(w.writeLen(indexes.size()));
  if (insert_cursor == kNoArrayCursor) {
    ZV_RETURN_IF_ERROR(w.writeLen(0));
  } else {
    ZV_RETURN_IF_ERROR(w.writeLen(1));
    ZV_RETURN_IF_ERROR(w.writeLen(insert_cursor));
  }
  for (size_t i = 0; i < indexes.size(); ++i) {
    if (indexes[i] == kNoArrayCursor) {
      return err("invalid array index " + std::to_string(indexes[i]));
    }
    ZV_RETURN_IF_ERROR(w.writeLen(indexes[i]));
    ArrayValue v = encodeArrayValue(values[i]);
    ZV_RETURN_IF_ERROR(w.writeLen(v.kind));
    switch (v.kind) {
      case kArrayInt:
        ZV_RETURN_IF_ERROR(w.writeUint64(static_cast<uint64_t>(v.integer)));
        break;
      case kArrayFloat:
        ZV_RETURN_IF_ERROR(w.writeUint64(bitsOf(v.number)));
        break;
      // Both string kinds write the original text; only the kind number differs.
      default:
        ZV_RETURN_IF_ERROR(w.WriteString(values[i]));
        break;
    }
  }
  return base::Ok();
}

}  // namespace kv::rdb
