/*
 * Reads HTTP/1.x requests off one connection and holds the URL, query and header helpers that go
 * with them. Bytes from the transport collect in buf_, and pos_ marks how far they are consumed:
 * Fill appends, while ReadLine and ReadBody advance. A caller alternates ReadRequest with ReadBody
 * or DiscardBody, because unread bytes of one body would otherwise be parsed as the next request
 * line. must_close_ is only ever raised here, and it tells the caller that this connection must
 * not carry another request.
 */
#include "kv/rest/http.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>
#include <vector>

#include "base/ascii.h"

namespace kv::rest {

namespace {

// Returns a view into the argument, so it is valid only as long as that text. A CR or NUL is not
// trimmed; ReadRequest refuses it in a header value.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A header name is a token: visible characters other than separators, no white space.
bool IsTokenChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar);
}

// A Content-Length value: decimal digits only (no sign, no list), within int64.
std::optional<int64_t> ParseContentLength(std::string_view v) {
  // The digit check comes first because from_chars would accept a leading minus sign.
  if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // A value past int64, such as 99999999999999999999, ends here with result_out_of_range instead
  // of wrapping.
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return n;
}

// One shared error object, so that ReadRequest can tell this case from a transport failure through
// Is() and report kHeaderTooLarge instead of kBad.
const base::Error& ErrHeaderTooLarge() {
  static const base::Error e("request header too large");
  return e;
}

}  // namespace

// The view points into list_, so a later Add, Set or Del may invalidate it. An absent header and
// one with an empty value look the same here; Has tells them apart.
std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : list_) {
    if (base::EqualsIgnoreCase(k, name)) return v;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(list_.begin(), list_.end(),
                     [&](const auto& kv) { return base::EqualsIgnoreCase(kv.first, name); });
}

void Headers::Set(std::string_view name, std::string value) {
  Del(name);
  list_.emplace_back(std::string(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(list_, [&](const auto& kv) { return base::EqualsIgnoreCase(kv.first, name); });
}

// Drops consumed bytes, then appends one read of up to 16 KiB. This can move pos_ and the buffer's
// contents, so offsets or views into buf_ taken before the call must not be used after it.
base::Status HttpConn::Fill() {
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    // A partly consumed buffer is shifted only once more than 64 KiB lies before pos_, which
    // avoids moving the remaining bytes on each small read.
    pos_ = 0;
  } else if (pos_ > (1 << 16)) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  char tmp[16384];
  auto n = t_.Read(tmp, sizeof(tmp));
  if (!n.ok()) return n.error();
  // A read of zero bytes counts as the end of the stream; returning Ok would make the callers'
  // loops spin without progress.
  if (*n == 0) return base::Error("EOF");
  buf_.append(tmp, *n);
  return base::Ok();
}

// The transport may accept only part of the data, so the loop goes on with the rest. Zero bytes
// accepted is an error, since the loop would otherwise never end.
base::Status HttpConn::WriteAll(std::string_view data) {
  while (!data.empty()) {
    auto n = t_.Write(data);
    if (!n.ok()) return n.error();
    if (*n == 0) return base::Error("short write");
    data.remove_prefix(*n);
  }
  return base::Ok();
}

// Returns the next line without its LF and without one CR before it, so a bare LF also ends a
// line. `max` counts the bytes before the LF, CR included. The search restarts at pos_ after each
// Fill because Fill may have moved the buffer.
base::Result<std::string> HttpConn::ReadLine(size_t max) {
  for (;;) {
    const size_t nl = buf_.find('\n', pos_);
    if (nl != std::string::npos) {
      if (nl - pos_ > max) return ErrHeaderTooLarge();
      std::string line = buf_.substr(pos_, nl - pos_);
      pos_ = nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    // Stops an endless line while its LF is still missing, so that the buffer cannot grow without
    // bound.
    if (buf_.size() - pos_ > max) return ErrHeaderTooLarge();
    if (auto st = Fill(); !st.ok()) return st.error();
  }
}

HttpConn::ReadResult HttpConn::ReadRequest(Request* req, std::chrono::nanoseconds idle,
                                           std::chrono::nanoseconds header_timeout,
                                           std::atomic<bool>* waiting) {
  *req = Request{};
  body_read_ = false;
  // With a pipelined request the bytes are already buffered, and the idle wait is skipped.
  if (pos_ >= buf_.size()) {
    t_.SetReadDeadline(Clock::now() + idle);
    auto st = Fill();
    if (!st.ok()) {
      t_.SetReadDeadline(kNoDeadline);
      return ReadResult::kClosed;
    }
  }
  if (waiting != nullptr) waiting->store(false);
  // One absolute deadline covers all header reads, so a client sending a byte at a time cannot
  // stretch it.
  t_.SetReadDeadline(Clock::now() + header_timeout);
  // A refused request: the caller answers it and closes the connection.
  auto bad = [this] {
    t_.SetReadDeadline(kNoDeadline);
    return ReadResult::kBad;
  };
  size_t budget = kMaxHeaderBytes;
  auto line = ReadLine(budget);
  // Blank lines before a request line are allowed.
  while (line.ok() && line->empty()) line = ReadLine(budget);
  if (!line.ok()) {
    t_.SetReadDeadline(kNoDeadline);
    return line.error().Is(ErrHeaderTooLarge()) ? ReadResult::kHeaderTooLarge : ReadResult::kBad;
  }
  budget -= std::min(budget, line->size());
  const size_t sp1 = line->find(' ');
  // With no first space, sp2 becomes npos too, so the single check below covers both missing
  // spaces.
  const size_t sp2 = sp1 == std::string::npos ? sp1 : line->find(' ', sp1 + 1);
  if (sp2 == std::string::npos) return bad();
  req->method = line->substr(0, sp1);
  req->target = line->substr(sp1 + 1, sp2 - sp1 - 1);
  // Everything after the second space must be exactly the version, so an extra space in the
  // request line ends in kBad.
  const std::string proto = line->substr(sp2 + 1);
  if (proto == "HTTP/1.1") {
    req->minor = 1;
  } else if (proto == "HTTP/1.0") {
    req->minor = 0;
  } else {
    return bad();
  }
  for (;;) {
    auto h = ReadLine(budget);
    if (!h.ok()) {
      t_.SetReadDeadline(kNoDeadline);
      return h.error().Is(ErrHeaderTooLarge()) ? ReadResult::kHeaderTooLarge : ReadResult::kBad;
    }
    // The 2 stands for the line's CRLF. The min keeps the unsigned budget from wrapping below
    // zero, which would lift the limit.
    budget -= std::min(budget, h->size() + 2);
    if (h->empty()) break;
    // A name with white space or other stray bytes (also a folded continuation line) is
    // refused rather than passed over: a header some other reader of the bytes takes for
    // Content-Length must not be one this reader ignores.
    const size_t colon = h->find(':');
    if (colon == std::string::npos || !IsToken(std::string_view(*h).substr(0, colon))) {
      return bad();
    }
    std::string_view value = Trim(std::string_view(*h).substr(colon + 1));
    // The length is given because the set holds a NUL, at which a plain literal would end.
    if (value.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos) return bad();
    req->headers.Add(h->substr(0, colon), std::string(value));
  }
  // Target: origin form, or absolute form whose path is taken.
  std::string_view target = req->target;
  if (target.starts_with("http://") || target.starts_with("https://")) {
    const size_t s = target.find('/', target.find("//") + 2);
    target = s == std::string_view::npos ? std::string_view("/") : target.substr(s);
  }
  if (target.empty() || target[0] != '/') return bad();
  const size_t q = target.find('?');
  req->raw_path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) req->raw_query = std::string(target.substr(q + 1));
  // "+" stays literal in a path. An escaped slash becomes a real one in path, while raw_path still
  // shows the difference.
  if (!PercentDecode(req->raw_path, &req->path, false)) return bad();

  // Body framing. Any doubt about where the body ends is refused, since the bytes after it
  // would be read as the next request: Content-Length values that disagree or do not parse,
  // Transfer-Encoding beside Content-Length (or in HTTP/1.0), and any coding but a lone
  // "chunked". Repeating one Content-Length value is harmless and passes.
  bool has_te = false;
  // These are views into the header values, which must not change until the checks below are done.
  std::vector<std::string_view> codings;
  std::optional<int64_t> content_length;
  for (const auto& [name, value] : req->headers.List()) {
    if (base::EqualsIgnoreCase(name, "Transfer-Encoding")) {
      has_te = true;
      std::string_view rest = value;
      // Codings from repeated headers add up in one list, so "gzip, chunked" and two separate
      // headers both give two entries and are refused below.
      for (;;) {
        const size_t comma = rest.find(',');
        codings.push_back(Trim(rest.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    } else if (base::EqualsIgnoreCase(name, "Content-Length")) {
      auto n = ParseContentLength(value);
      if (!n || (content_length && *content_length != *n)) return bad();
      content_length = n;
    }
  }
  if (has_te) {
    if (content_length || req->minor == 0) return bad();
    if (codings.size() != 1 || !base::EqualsIgnoreCase(codings[0], "chunked")) return bad();
    req->chunked = true;
  } else if (content_length) {
    req->content_length = *content_length;
  }
  // HasBody reads chunked and content_length, so this must follow the framing above.
  req->expect_continue = req->minor == 1 && req->HasBody() &&
                         base::EqualsIgnoreCase(req->headers.Get("Expect"), "100-continue");
  std::string_view conn = req->headers.Get("Connection");
  if (base::EqualsIgnoreCase(conn, "close") ||
      (req->minor == 0 && !base::EqualsIgnoreCase(conn, "keep-alive"))) {
    must_close_ = true;
  }
  return ReadResult::kOk;
}

// Collects the body from buf_ and the transport, by length or chunk by chunk. Going over `limit`
// is not an error: the first `limit` bytes are returned with *too_large set.
base::Result<std::string> HttpConn::ReadBody(const Request& req, int64_t limit, bool* too_large) {
  *too_large = false;
  body_read_ = true;
  if (limit < 0) limit = 0;
  // A client that asked to be told first sends the body once it is (curl waits a second for
  // it on every body over 1 MiB, then sends anyway).
  if (req.expect_continue) {
    if (auto st = WriteAll("HTTP/1.1 100 Continue\r\n\r\n"); !st.ok()) return st.error();
  }
  std::string body;
  auto take = [&](int64_t want, bool* over) -> base::Status {
    // Reads `want` bytes of body, keeping at most `limit` in total.
    while (want > 0) {
      if (pos_ >= buf_.size()) {
        if (auto st = Fill(); !st.ok()) return st;
      }
      const int64_t n = std::min<int64_t>(want, static_cast<int64_t>(buf_.size() - pos_));
      // With limit 4 and chunks "xyz" and "12", the second chunk finds room for 1 byte: the body
      // becomes "xyz1" and "2" stays unread. A body of exactly `limit` bytes is not over.
      const int64_t room = limit - static_cast<int64_t>(body.size());
      if (n > room) {
        body.append(buf_, pos_, static_cast<size_t>(room));
        pos_ += static_cast<size_t>(room);
        *over = true;
        return base::Ok();
      }
      body.append(buf_, pos_, static_cast<size_t>(n));
      pos_ += static_cast<size_t>(n);
      want -= n;
    }
    return base::Ok();
  };
  if (!req.chunked) {
    if (auto st = take(req.content_length, too_large); !st.ok()) return st.error();
  } else {
    for (;;) {
      auto line = ReadLine(4096);
      if (!line.ok()) return line.error();
      std::string_view sz = *line;
      // Cuts a chunk extension, so "2;ext" is read as size 2.
      sz = sz.substr(0, sz.find(';'));
      int64_t n = -1;
      auto [p, ec] = std::from_chars(sz.data(), sz.data() + sz.size(), n, 16);
      // The sign is checked because from_chars also parses "-5"; a size past int64 or with
      // trailing characters fails as well.
      if (ec != std::errc() || p != sz.data() + sz.size() || n < 0) {
        return base::Error("malformed chunked encoding");
      }
      if (n == 0) {
        // Trailers up to the blank line.
        for (;;) {
          auto t = ReadLine(4096);
          if (!t.ok()) return t.error();
          if (t->empty()) break;
        }
        break;
      }
      if (auto st = take(n, too_large); !st.ok()) return st.error();
      if (*too_large) break;
      // Chunk data must be followed directly by a line end; any text in between means the
      // announced size was wrong.
      auto crlf = ReadLine(2);
      if (!crlf.ok() || !crlf->empty()) return base::Error("malformed chunked encoding");
    }
  }
  // The rest of the body is still in the stream and would be taken for a request.
  if (*too_large) must_close_ = true;
  return body;
}

// Goes through ReadBody, so a client waiting for "100 Continue" gets it here too. At most 1 MiB is
// skipped; a larger body returns false and leaves must_close_ set.
bool HttpConn::DiscardBody(const Request& req) {
  if (body_read_ || !req.HasBody()) return true;
  bool over = false;
  auto b = ReadBody(req, 1 << 20, &over);
  return b.ok() && !over;
}

std::string_view StatusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Request Entity Too Large";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
  }
  return "Unknown";
}

// Ends with the blank line, so body bytes can follow directly. Framing headers are written only if
// the caller put them in `headers`.
std::string ResponseHead(int status, const Headers& headers) {
  std::string out =
      "HTTP/1.1 " + std::to_string(status) + " " + std::string(StatusText(status)) + "\r\n";
  for (const auto& [k, v] : headers.List()) {
    out += k;
    out += ": ";
    // No header may break the response framing.
    for (char c : v) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

// `in` must not view *out, which is cleared first. On false, *out holds what was decoded before
// the bad escape.
bool PercentDecode(std::string_view in, std::string* out, bool plus_is_space) {
  out->clear();
  out->reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '%') {
      // Both digits must exist: in "a%2" the "%" is at 1 and 1 + 2 reaches the size 3, so it
      // fails.
      if (i + 2 >= in.size()) return false;
      const int h = Hex(in[i + 1]), l = Hex(in[i + 2]);
      if (h < 0 || l < 0) return false;
      out->push_back(static_cast<char>(h * 16 + l));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out->push_back(' ');
    } else {
      out->push_back(c);
    }
  }
  return true;
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The bound is inclusive so that an empty last segment is visited too; i then becomes size + 1
  // and the loop ends.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      // ".." at the root is ignored, so "/../a" gives "/a" and never climbs above the root.
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto s : parts) {
    out.push_back('/');
    out.append(s);
  }
  if (out.empty()) return "/";
  // A trailing slash (or a final "." or "..") stays a trailing slash.
  if (p.back() == '/' || p.ends_with("/.") || p.ends_with("/..")) out.push_back('/');
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = 0;
  while (i <= raw.size()) {
    size_t j = raw.find('&', i);
    if (j == std::string_view::npos) j = raw.size();
    std::string_view part = raw.substr(i, j - i);
    // Advances before the checks below, whose `continue` would otherwise repeat the same part
    // forever.
    i = j + 1;
    // A part containing ";" is dropped whole, not split there.
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    // Without "=", eq is npos: the whole part becomes the key and the value stays empty.
    const size_t eq = part.find('=');
    std::string k, v;
    if (!PercentDecode(part.substr(0, eq), &k, true)) continue;
    if (eq != std::string_view::npos && !PercentDecode(part.substr(eq + 1), &v, true)) continue;
    out.emplace_back(std::move(k), std::move(v));
  }
  return out;
}

}  // namespace kv::rest
