/*
 * Translates a glob into regular-expression text, compiles that text once for UTF-8 characters and
 * once for single bytes, and matches each subject with the form that fits it. GlobToRegexp has
 * three outcomes that callers must tell apart: an error, a null pointer for a glob without a
 * translation, and a compiled Glob. GlobToPredicate and MatchKeys both build on it but treat the
 * null case differently.
 */
#include "kv/util/glob.h"

#include "re2/re2.h"

namespace kv::util {
namespace {

// Has to run before an operator is written and once at the end, or the pending literal text would
// land after the operator that follows it.
void FlushLiteral(std::string& out, std::string& lit) {
  if (lit.empty()) return;
  out += re2::RE2::QuoteMeta(re2::StringPiece(lit.data(), lit.size()));
  lit.clear();
}

}  // namespace

std::optional<std::string> GlobToRegexpText(std::string_view glob) {
  std::string out = "(?s)^";
  std::string lit;
  const size_t n = glob.size();
  for (size_t i = 0; i < n; ++i) {
    const char c = glob[i];
    switch (c) {
      case '*':
        FlushLiteral(out, lit);
        out += ".*";
        break;
      case '?':
        FlushLiteral(out, lit);
        out += ".";
        break;
      case '[': {
        FlushLiteral(out, lit);
        std::string body;
        size_t j = i + 1;
        // The body is copied unquoted, so ranges and a leading "^" keep their meaning, and a
        // backslash pair is taken whole so that "\]" does not close the class. An unclosed "[ab"
        // ends with the glob and becomes "[ab]".
        while (j < n && glob[j] != ']') {
          if (glob[j] == '\\') {
            if (j + 1 >= n) return std::nullopt;
            body += '\\';
            body += glob[j + 1];
            j += 2;
          } else {
            body += glob[j++];
          }
        }
        if (body.empty()) return std::nullopt;
        out += '[';
        out += body;
        out += ']';
        i = j;  // at the closing "]", or past the end
        break;
      }
      case '\\':
        if (i + 1 >= n) return std::nullopt;
        lit += glob[++i];
        break;
      default:
        lit += c;
    }
  }
  FlushLiteral(out, lit);
  out += '$';
  return out;
}

bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    // Bounds for the second byte, narrowed below for four lead bytes. They refuse overlong forms,
    // surrogates and values above U+10FFFF: ED A0 80 would be U+D800 and fails because A0 is above
    // 9F.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i + len > n) return false;
    const auto c1 = static_cast<unsigned char>(s[i + 1]);
    if (c1 < lo || c1 > hi) return false;
    for (size_t k = 2; k < len; ++k) {
      const auto ck = static_cast<unsigned char>(s[i + k]);
      if (ck < 0x80 || ck > 0xBF) return false;
    }
    i += len;
  }
  return true;
}

bool Glob::Match(std::string_view s) const {
  const re2::StringPiece text(s.data(), s.size());
  // With the glob "caf?", a subject ending in the two-byte "é" matches here as one character. The
  // byte form below must exist, whereas utf8_ may be null.
  if (utf8_ && ValidUtf8(s)) return re2::RE2::FullMatch(text, *utf8_);
  return re2::RE2::FullMatch(text, *bytes_);
}

base::Result<Regexp> GlobToRegexp(std::string_view glob) {
  auto text = GlobToRegexpText(glob);
  if (!text) return Regexp();
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  opts.set_dot_nl(true);
  std::shared_ptr<const re2::RE2> utf8;
  if (ValidUtf8(glob)) {
    utf8 = std::make_shared<const re2::RE2>(*text, opts);
    if (!utf8->ok()) return base::Error("error parsing regexp: " + utf8->error());
  }
  // Changed after the UTF-8 form is built, since both share opts. Latin-1 makes each byte of the
  // pattern and the subject one character.
  opts.set_encoding(re2::RE2::Options::EncodingLatin1);
  auto bytes = std::make_shared<const re2::RE2>(*text, opts);
  if (!bytes->ok()) return base::Error("error parsing regexp: " + bytes->error());
  return Regexp(std::make_shared<const Glob>(std::move(utf8), std::move(bytes)));
}

Predicate GlobToPredicate(std::string_view glob, std::optional<base::Error>* err) {
  if (glob.empty() || glob == "*") return [](std::string_view) { return true; };
  auto re = GlobToRegexp(glob);
  if (!re) {
    if (err) *err = re.error();
    return [](std::string_view) { return false; };
  }
  if (!*re) {
    // The lambda owns a copy of the text because the predicate may outlive the view.
    return [text = std::string(glob)](std::string_view s) { return s == text; };
  }
  return [r = *re](std::string_view s) { return FullMatch(*r, s); };
}

std::vector<std::string> MatchKeys(const std::vector<std::string>& strings, std::string_view glob) {
  std::vector<std::string> out;
  // There are no shortcuts here: an empty glob becomes "(?s)^$" and matches just the empty string,
  // unlike in GlobToPredicate.
  auto re = GlobToRegexp(glob);
  if (!re || !*re) return out;
  for (const auto& s : strings) {
    if (FullMatch(**re, s)) out.push_back(s);
  }
  return out;
}

}  // namespace kv::util
