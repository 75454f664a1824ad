// Test helpers that speak RESP over a raw socket to a served kv::Server: encode a request,
// split the replies read so far, send a pipeline and read its replies. Header-only; for tests.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace kv::testing {

// The request as a RESP array of bulk strings.
inline std::string Cmd(const std::vector<std::string>& args) {
  std::string out = "*" + std::to_string(args.size()) + "\r\n";
  for (const std::string& a : args) out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
  return out;
}

inline std::string Bulk(const std::string& s) {
  return "$" + std::to_string(s.size()) + "\r\n" + s + "\r\n";
}

// Moves the complete RESP replies at the front of buf[*pos..] (integers, errors, bulk strings
// and arrays of them) into `out`, one string each.
inline void SplitReplies(const std::string& buf, size_t* pos, std::vector<std::string>* out) {
  std::function<bool(size_t*)> one = [&](size_t* p) {
    size_t eol = buf.find("\r\n", *p);
    if (eol == std::string::npos) return false;
    const char kind = buf[*p];
    const std::string head = buf.substr(*p + 1, eol - *p - 1);
    *p = eol + 2;
    if (kind == '$' && head != "-1") {
      *p += std::stoul(head) + 2;
      return *p <= buf.size();
    }
    if (kind == '*') {
      for (int i = std::stoi(head); i > 0; --i) {
        if (!one(p)) return false;
      }
    }
    return true;
  };
  size_t p = *pos;
  while (p < buf.size() && one(&p)) {
    out->push_back(buf.substr(*pos, p - *pos));
    *pos = p;
  }
}

// Sends `req` and reads `n` replies (fewer when they do not come within 10 s).
inline std::vector<std::string> Exchange(int fd, const std::string& req, size_t n) {
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::vector<std::string> replies;
  std::string buf;
  size_t pos = 0;
  for (int i = 0; i < 1000 && replies.size() < n; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10) <= 0) continue;
    char b[65536];
    ssize_t got = ::recv(fd, b, sizeof b, 0);
    if (got <= 0) break;
    buf.append(b, static_cast<size_t>(got));
    SplitReplies(buf, &pos, &replies);
  }
  return replies;
}

}  // namespace kv::testing
