// A parsed absolute or relative URL (RFC 3986 shapes as HTTP clients write them): scheme,
// user information, host with port, decoded path, raw query and fragment. Used to validate
// destinations and to take host and path out of logged URLs. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace zolvex::util::url {

struct Url {
  std::string scheme;    // lower-cased
  std::string userinfo;  // as written, without "@"
  std::string host;      // host and port as written ("[::1]:8080")
  std::string path;      // percent-decoded
  std::string raw_path;  // as written, escapes kept
  std::string raw_query;
  std::string fragment;
  bool has_authority = false;

  // The host without port and without the brackets of an IPv6 literal.
  std::string Hostname() const;
  // The port text, empty when none.
  std::string Port() const;
};

// Parses `text`. Errors read `parse "<text>": <reason>`.
base::Result<Url> Parse(std::string_view text);

// `text` with the password of its user information written as "***"
// ("http://alice:***@host/path"), so that a URL can go into an error text or a log; a URL
// without a password, or text that is no URL with an authority, comes back unchanged.
std::string Redacted(std::string_view text);

// Percent-decodes `s`; "+" is kept. An invalid escape is an error.
base::Result<std::string> Unescape(std::string_view s);

// Percent-encodes `s` for a query component ("+" for space).
std::string QueryEscape(std::string_view s);
// Percent-encodes `s` as one segment of a path: every byte but letters, digits and "-._~" as
// "%XX" (a space too).
std::string PathEscape(std::string_view s);

}  // namespace zolvex::util::url
