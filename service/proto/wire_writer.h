// Writing a record's binary form field by field, as the general encoder writes it: the caller
// writes fields in ascending number; zero scalars and empty texts are left out, negative 32-bit
// values take ten bytes, and a map entry's key and value are always written. Used where a hot
// record is encoded straight from its fields instead of through the general encoder (which
// measures every field first and then walks the bytes again for UTF-8).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "service/util/utf8/utf8.h"

namespace proto {

// Appends to `out`. The text writers return false for a text that is not valid UTF-8 (what
// was written is then of no use: the caller takes the general path or refuses the record).
class WireWriter {
 public:
  explicit WireWriter(std::string* out) : out_(*out) {}

  void Int(int field, int64_t v) {
    if (v == 0) return;
    Tag(field, 0);
    Varint(static_cast<uint64_t>(v));
  }
  void Bool(int field, bool v) {
    if (!v) return;
    Tag(field, 0);
    out_.push_back(1);
  }
  void Bytes(int field, std::string_view s) {
    if (!s.empty()) Delimited(field, s);
  }
  bool Text(int field, std::string_view s) {
    if (s.empty()) return true;
    if (!zolvex::util::utf8::Valid(s)) return false;
    Delimited(field, s);
    return true;
  }
  // Every element, empty ones too.
  template <class List>
  bool Texts(int field, const List& list) {
    for (const std::string& s : list) {
      if (!zolvex::util::utf8::Valid(s)) return false;
      Delimited(field, s);
    }
    return true;
  }
  // A map of header names to HeaderValues records: an entry per name holding the name (1) and
  // the record (2) with each value (1).
  template <class HeaderMap>
  bool Headers(int field, const HeaderMap& h) {
    for (const auto& [name, values] : h) {
      if (!zolvex::util::utf8::Valid(name)) return false;
      size_t inner = 0;
      for (const std::string& v : values.values()) {
        if (!zolvex::util::utf8::Valid(v)) return false;
        inner += 1 + VarintSize(v.size()) + v.size();
      }
      Tag(field, 2);
      Varint(1 + VarintSize(name.size()) + name.size() + 1 + VarintSize(inner) + inner);
      Delimited(1, name);
      Tag(2, 2);
      Varint(inner);
      for (const std::string& v : values.values()) Delimited(1, v);
    }
    return true;
  }
  // A map of names to booleans: an entry per name holding the name (1) and the flag (2).
  template <class FlagMap>
  bool Flags(int field, const FlagMap& flags) {
    for (const auto& [name, on] : flags) {
      if (!zolvex::util::utf8::Valid(name)) return false;
      Tag(field, 2);
      Varint(1 + VarintSize(name.size()) + name.size() + 2);
      Delimited(1, name);
      Tag(2, 0);
      out_.push_back(on ? 1 : 0);
    }
    return true;
  }

  static size_t VarintSize(uint64_t v) {
    size_t n = 1;
    while (v >= 0x80) {
      v >>= 7;
      ++n;
    }
    return n;
  }

 private:
  void Varint(uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<char>(v | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<char>(v));
  }
  void Tag(int field, int wire_type) {
    Varint((static_cast<uint64_t>(field) << 3) | static_cast<uint64_t>(wire_type));
  }
  void Delimited(int field, std::string_view s) {
    Tag(field, 2);
    Varint(s.size());
    out_.append(s);
  }

  std::string& out_;
};

}  // namespace proto
