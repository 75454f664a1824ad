#include "kv/util/glob.h"

#include "re2/re2.h"

namespace kv::util {
namespace {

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

base::Result<Regexp> GlobToRegexp(std::string_view glob) {
  auto text = GlobToRegexpText(glob);
  if (!text) return Regexp();
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  opts.set_dot_nl(true);
  auto re = std::make_shared<const re2::RE2>(*text, opts);
  if (!re->ok()) return base::Error("error parsing regexp: " + re->error());
  return Regexp(std::move(re));
}

bool FullMatch(const re2::RE2& re, std::string_view s) {
  return re2::RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re);
}

Predicate GlobToPredicate(std::string_view glob, std::optional<base::Error>* err) {
  if (glob.empty() || glob == "*") return [](std::string_view) { return true; };
  auto re = GlobToRegexp(glob);
  if (!re) {
    if (err) *err = re.error();
    return [](std::string_view) { return false; };
  }
  if (!*re) {
    return [text = std::string(glob)](std::string_view s) { return s == text; };
  }
  return [r = *re](std::string_view s) { return FullMatch(*r, s); };
}

std::vector<std::string> MatchKeys(const std::vector<std::string>& strings, std::string_view glob) {
  std::vector<std::string> out;
  auto re = GlobToRegexp(glob);
  if (!re || !*re) return out;
  for (const auto& s : strings) {
    if (FullMatch(**re, s)) out.push_back(s);
  }
  return out;
}

}  // namespace kv::util
