/*
 * Converts header maps between their HTTP and stored forms and edits them by name. The map
 * compares names exactly, so most edits and lookups go through one canonical spelling, while the
 * conversions to and from the stored form leave names alone. The in-place edits return the map
 * they were given.
 */
#include "service/util/httpconv/header.h"

#include <cctype>

#include "base/ascii.h"
#include "service/proto/message.pb.h"
#include "service/util/utf8/utf8.h"

namespace zolvex::util::httpconv {
namespace {

// Space, colon, control characters and bytes from 0x80 up are refused.
bool IsTokenChar(unsigned char c) {
  if (absl::ascii_isalnum(c)) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

// Removes the header `name` itself and its canonical form.
void Remove(Header& h, const std::string& name) {
  // Erasing an absent key does nothing, so it does not matter if the caller's list holds both
  // spellings.
  std::string canonical = CanonicalHeaderKey(name);
  h.erase(canonical);
  h.erase(name);
}

}  // namespace

bool IsHttpToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// "x-request-ID" becomes "X-Request-Id"; a name with a space in it comes back unchanged.
std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (auto& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? absl::ascii_toupper(u) : absl::ascii_tolower(u));
    upper = c == '-';
  }
  return out;
}

google::protobuf::Map<std::string, proto::HeaderValues> HttpHeaderToProto(const Header& h) {
  google::protobuf::Map<std::string, proto::HeaderValues> out;
  HttpHeaderIntoProto(h, &out);
  return out;
}

void HttpHeaderIntoProto(const Header& h, proto::HeaderMap* out, std::string_view without) {
  for (const auto& [name, values] : h) {
    if (!without.empty() && name == without) continue;
    // Creates the entry even for an empty value list. Values already stored in `out` under this
    // name stay, and the new ones follow them.
    auto& hv = (*out)[name];
    hv.mutable_values()->Reserve(static_cast<int>(values.size()));
    for (const auto& v : values) {
      if (utf8::Valid(v)) {
        hv.add_values(v);
      } else {
        hv.add_values(utf8::ToValid(v));
      }
    }
  }
}

Header ProtoToHttpHeader(const google::protobuf::Map<std::string, proto::HeaderValues>& h) {
  Header out;
  for (const auto& [name, hv] : h) {
    out[name].assign(hv.values().begin(), hv.values().end());
  }
  return out;
}

// The two maps must be different objects, since entries of `target` are erased while `source` is
// walked.
Header& MergeHeaders(const Header& source, Header& target) {
  for (const auto& [name, values] : source) {
    std::string canonical = CanonicalHeaderKey(name);
    target.erase(canonical);
    // Comes after the erase, so an empty list works as a removal.
    if (values.empty()) continue;
    auto& dst = target[canonical];
    dst.insert(dst.end(), values.begin(), values.end());
  }
  return target;
}

Header& FilterHeadersWithPrefix(Header& h, std::string_view prefix) {
  // Names are collected first, because erasing the current entry would invalidate the loop's
  // iterator.
  std::vector<std::string> drop;
  for (const auto& [name, _] : h) {
    // Only the name is lower-cased, so `prefix` must already be lower case. An empty prefix keeps
    // everything.
    if (base::AsciiStrToLower(name).rfind(prefix, 0) != 0) drop.push_back(name);
  }
  for (const auto& name : drop) Remove(h, name);
  return h;
}

Header& DeleteHeadersWithPrefix(Header& h, std::string_view prefix) {
  std::vector<std::string> drop;
  for (const auto& [name, _] : h) {
    // An empty prefix matches every name and clears the map.
    if (base::AsciiStrToLower(name).rfind(prefix, 0) == 0) drop.push_back(name);
  }
  for (const auto& name : drop) Remove(h, name);
  return h;
}

Header Clone(const Header& h) {
  Header out;
  for (const auto& [name, values] : h) {
    auto& dst = out[CanonicalHeaderKey(name)];
    // Appends, so that "x-a" and "X-A" end up joined under "X-A".
    dst.insert(dst.end(), values.begin(), values.end());
  }
  return out;
}

Header ListToHeader(const std::map<std::string, std::string>& m) {
  Header out;
  for (const auto& [name, value] : m) out[CanonicalHeaderKey(name)].push_back(value);
  return out;
}

std::string Get(const Header& h, std::string_view name) {
  // Finds only canonically stored names: a key kept as "x-id" is missed, even when asked for in
  // that spelling.
  auto it = h.find(CanonicalHeaderKey(name));
  if (it == h.end() || it->second.empty()) return "";
  return it->second[0];
}

}  // namespace zolvex::util::httpconv
