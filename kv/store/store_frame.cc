/*
 * Holds the parts of the typed stores' shared helpers that need no template: picking a key's
 * covering index names, dropping an expired key, checking document limits and recognising a JSON
 * object. The index helpers work from one name list that two end offsets split into a hash run
 * followed by a string run. The JSON check is a recursive descent over a single cursor that moves
 * only forward, and the first mismatch ends it with false.
 */
#include "kv/store/store_frame.h"

#include <algorithm>
#include <cctype>

namespace kv::store {

// Both offsets are clamped to the list, so a negative or too large one cannot reach outside it.
// With 5 names, hashEnd 2 and strEnd 4 the run is names[2] and names[3]; with strEnd 1 it is
// empty. The span points into indexes.names, which must outlive it and stay unchanged.
std::span<const std::string> StringIndexNames(const KeyIndexes& indexes) {
  size_t n = indexes.names.size();
  size_t from = std::min(static_cast<size_t>(std::max(indexes.hashEnd, 0)), n);
  size_t to = std::min(static_cast<size_t>(std::max(indexes.strEnd, 0)), n);
  if (to < from) to = from;
  return std::span<const std::string>(indexes.names.data() + from, to - from);
}

std::span<const std::string> HashIndexNames(const KeyIndexes& indexes) {
  size_t n = indexes.names.size();
  size_t to = std::min(static_cast<size_t>(std::max(indexes.hashEnd, 0)), n);
  return std::span<const std::string>(indexes.names.data(), to);
}

std::vector<std::string> IndexLockNames(const KeyIndexes& indexes) {
  std::vector<std::string> out = indexes.names;
  if (!indexes.stream.empty()) out.push_back(indexes.stream);
  return out;
}

void DropExpired(RedisDB& db, const std::string& key) {
  db.stats().expiredEntries.fetch_add(1, std::memory_order_relaxed);
  db.Delete(key);
}

OpStatus CheckDocumentLimits(RedisDB& db, std::span<const std::string> index_names) {
  for (const std::string& name : index_names) {
    // The first refusal ends the loop, so later indexes are not asked; an empty list passes.
    base::Status st = db.searchStore().CheckMaxDocumentCount(name);
    if (!st.ok()) return st;
  }
  return {};
}

namespace {

// A validating JSON reader (RFC 8259) that builds nothing. Nesting is bounded so that a hostile
// value cannot exhaust the stack.
class JsonChecker {
 public:
  explicit JsonChecker(std::string_view s) : s_(s) {}

  bool Document() {
    Blank();
    if (!Value(0)) return false;
    Blank();
    // The cursor must have reached the end, so text after the value, as in "{} x", is refused.
    return i_ == s_.size();
  }

 private:
  static constexpr int kMaxDepth = 512;

  bool More() const { return i_ < s_.size(); }
  char Peek() const { return s_[i_]; }
  void Blank() {
    while (More() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\r')) ++i_;
  }
  bool Literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }
  static bool Digit(char c) { return c >= '0' && c <= '9'; }

  bool Value(int depth) {
    // The outermost value has depth 0, so 513 nested arrays pass and a value inside the innermost
    // one is refused.
    if (!More() || depth > kMaxDepth) return false;
    switch (Peek()) {
      case '{':
        return Object(depth);
      case '[':
        return Array(depth);
      case '"':
        return String();
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      default:
        return Number();
    }
  }

  bool Object(int depth) {
    ++i_;
    Blank();
    if (More() && Peek() == '}') return ++i_, true;
    for (;;) {
      Blank();
      // A name is required after each comma too, which refuses {"a":1,}.
      if (!More() || Peek() != '"' || !String()) return false;
      Blank();
      if (!More() || Peek() != ':') return false;
      ++i_;
      Blank();
      if (!Value(depth + 1)) return false;
      Blank();
      if (!More()) return false;
      if (Peek() == '}') return ++i_, true;
      if (Peek() != ',') return false;
      ++i_;
    }
  }

  bool Array(int depth) {
    ++i_;
    Blank();
    if (More() && Peek() == ']') return ++i_, true;
    for (;;) {
      Blank();
      if (!Value(depth + 1)) return false;
      Blank();
      if (!More()) return false;
      if (Peek() == ']') return ++i_, true;
      if (Peek() != ',') return false;
      ++i_;
    }
  }

  bool String() {
    ++i_;
    while (More()) {
      // Unsigned, because where char is signed, bytes from 0x80 up would be negative and fail the
      // control character test below.
      unsigned char c = static_cast<unsigned char>(s_[i_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c == '\\') {
        if (!More()) return false;
        char e = s_[i_++];
        if (e == 'u') {
          for (int k = 0; k < 4; ++k) {
            if (!More() || !std::isxdigit(static_cast<unsigned char>(s_[i_++]))) return false;
          }
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return false;
        }
      }
    }
    return false;
  }

  bool Number() {
    if (More() && Peek() == '-') ++i_;
    if (!More() || !Digit(Peek())) return false;
    // A leading zero stands alone: for "01" the cursor stops at the 1, which the caller then
    // refuses as neither a separator nor the end.
    if (Peek() == '0') {
      ++i_;
    } else {
      while (More() && Digit(Peek())) ++i_;
    }
    if (More() && Peek() == '.') {
      ++i_;
      if (!More() || !Digit(Peek())) return false;
      while (More() && Digit(Peek())) ++i_;
    }
    if (More() && (Peek() == 'e' || Peek() == 'E')) {
      ++i_;
      if (More() && (Peek() == '+' || Peek() == '-')) ++i_;
      if (!More() || !Digit(Peek())) return false;
      while (More() && Digit(Peek())) ++i_;
    }
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

bool IsJsonObject(std::string_view text) {
  // Text that cannot be an object, such as "[1]" or blanks only, is turned away before any
  // parsing.
  size_t i = text.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos || text[i] != '{') return false;
  return JsonChecker(text).Document();
}

}  // namespace kv::store
