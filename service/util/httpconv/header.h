// HTTP header maps and their conversions to and from the stored header form (HeaderValues),
// plus edits of header maps by name prefix.
//
// Functions of their arguments; the in-place edits must not run on a map that another thread
// reads or writes at the same time.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "service/proto/fwd.h"

namespace zolvex::util::httpconv {

// An HTTP header map: header name to its values in order.
using Header = std::map<std::string, std::vector<std::string>>;

// The usual form of a header name: the first letter and each letter after "-" upper case, all
// others lower case; a name holding characters not allowed in header names is returned as is.
std::string CanonicalHeaderKey(std::string_view name);

// Whether `s` is a non-empty HTTP token (RFC 9110): what a method or a header name must be.
bool IsHttpToken(std::string_view s);

// A stored header map of `h`; every value is made valid UTF-8 (each run of invalid bytes
// becomes U+FFFD). Names are kept as they are.
proto::HeaderMap HttpHeaderToProto(const Header& h);
// The same written into `out`, leaving out the header named `without` (when not empty): no map
// is built or copied first.
void HttpHeaderIntoProto(const Header& h, proto::HeaderMap* out, std::string_view without = {});

// The stored header map as an HTTP header map (names and values unchanged).
Header ProtoToHttpHeader(const proto::HeaderMap& h);

// For every header of `source`: the target's header of the canonical name is replaced by the
// source's values (an empty value list removes it). Returns `target`.
Header& MergeHeaders(const Header& source, Header& target);

// Keeps only the headers whose lower-cased name begins with `prefix`.
Header& FilterHeadersWithPrefix(Header& h, std::string_view prefix);

// Removes the headers whose lower-cased name begins with `prefix`.
Header& DeleteHeadersWithPrefix(Header& h, std::string_view prefix);

// A new map with canonical names (names equal but for case are joined) and copied values.
Header Clone(const Header& h);

// A new map with canonical names, one value each.
Header ListToHeader(const std::map<std::string, std::string>& m);

// The first value of a header looked up by its canonical name; empty when absent.
std::string Get(const Header& h, std::string_view name);

}  // namespace zolvex::util::httpconv
