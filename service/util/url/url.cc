#include "service/util/url/url.h"

#include <algorithm>
#include <cctype>

namespace zolvex::util::url {
namespace {

base::Error ParseError(std::string_view text, const std::string& reason) {
  std::string q = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') q.push_back('\\');
    q.push_back(c);
  }
  q.push_back('"');
  return base::Error("parse " + q + ": " + reason);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Characters a host name may hold besides letters and digits (sub-delims, unreserved, and the
// IPv6 literal and zone characters).
bool HostChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '[':
    case ']':
    case '%':
      return true;
    default:
      return false;
  }
}

// Scheme: a letter, then letters, digits, "+", "-", ".", ending at ":". Where that ":" of
// `text` is (0 when the text begins with ":", which is no scheme); npos when it has none.
size_t SchemeColon(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (std::isalpha(c)) continue;
    if (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':') return i;
    break;
  }
  return std::string_view::npos;
}

}  // namespace

std::string Redacted(std::string_view text) {
  // The authority as Parse finds it: after "scheme://", up to the path, query or fragment; the
  // user information ends at its last "@" and the password starts after its first ":".
  size_t colon = SchemeColon(text);
  if (colon == std::string_view::npos || colon == 0 || text.substr(colon + 1, 2) != "//") {
    return std::string(text);
  }
  const size_t start = colon + 3;
  const size_t end = std::min(text.find_first_of("/?#", start), text.size());
  const std::string_view authority = text.substr(start, end - start);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  const size_t pw = authority.substr(0, at).find(':');
  if (pw == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, start + pw + 1));
  out.append("***");
  out.append(text.substr(start + at));
  return out;
}

base::Result<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
      std::string_view bad = s.substr(i, 3);
      return base::Error("invalid URL escape \"" + std::string(bad) + "\"");
    }
    out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
    i += 2;
  }
  return out;
}

namespace {

std::string Escape(std::string_view s, bool space_as_plus) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && space_as_plus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::string QueryEscape(std::string_view s) { return Escape(s, true); }

std::string PathEscape(std::string_view s) { return Escape(s, false); }

std::string Url::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    size_t close = h.find(']');
    if (close == std::string_view::npos) return std::string(h.substr(1));
    return std::string(h.substr(1, close - 1));
  }
  size_t colon = h.rfind(':');
  if (colon != std::string_view::npos) h = h.substr(0, colon);
  return std::string(h);
}

std::string Url::Port() const {
  std::string_view h = host;
  size_t start = 0;
  if (!h.empty() && h[0] == '[') {
    size_t close = h.find(']');
    if (close == std::string_view::npos) return "";
    start = close + 1;
  }
  size_t colon = h.find(':', start);
  if (colon == std::string_view::npos) return "";
  return std::string(h.substr(colon + 1));
}

base::Result<Url> Parse(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return ParseError(text, "net/url: invalid control character in URL");
  }
  Url u;
  std::string_view rest = text;
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    auto frag = Unescape(rest.substr(hash + 1));
    if (!frag.ok()) return ParseError(text, frag.error().Message());
    u.fragment = *frag;
    rest = rest.substr(0, hash);
  }
  if (text.empty()) return ParseError(text, "empty url");

  if (size_t colon = SchemeColon(rest); colon != std::string_view::npos) {
    if (colon == 0) return ParseError(text, "missing protocol scheme");
    for (size_t k = 0; k < colon; ++k) {
      u.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(rest[k]))));
    }
    rest = rest.substr(colon + 1);
  }

  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.substr(0, 2) == "//") {
    u.has_authority = true;
    rest = rest.substr(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      u.userinfo = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    // Host: an IPv6 literal in brackets, or a name; then an optional ":port".
    std::string_view port;
    if (!authority.empty() && authority[0] == '[') {
      size_t close = authority.find(']');
      if (close == std::string_view::npos) return ParseError(text, "missing ']' in host");
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') {
          return ParseError(text, "invalid port \"" + std::string(after) + "\" after host");
        }
        port = after.substr(1);
      }
    } else {
      size_t colon = authority.rfind(':');
      if (colon != std::string_view::npos) port = authority.substr(colon + 1);
      std::string_view name = authority.substr(0, colon);
      for (unsigned char c : name) {
        if (c >= 0x80) continue;  // international names are kept as written
        if (!HostChar(c) || c == ':' || c == '[' || c == ']') {
          return ParseError(text, "invalid character \"" + std::string(1, static_cast<char>(c)) +
                                      "\" in host name");
        }
      }
    }
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c))) {
        return ParseError(text, "invalid port \":" + std::string(port) + "\" after host");
      }
    }
    u.host = std::string(authority);
  } else if (!u.scheme.empty() && !rest.empty() && rest[0] != '/') {
    // An opaque URL such as "mailto:x": there is no host and no path.
    return u;
  }
  auto path = Unescape(rest);
  if (!path.ok()) return ParseError(text, path.error().Message());
  u.path = *path;
  u.raw_path = std::string(rest);
  return u;
}

}  // namespace zolvex::util::url
