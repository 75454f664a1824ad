// A small blocking HTTP client for tests of the HTTP APIs (libcurl underneath).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace zolvex::logserver::testing {

struct HttpReply {
  long status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string Header(const std::string& name) const;
};

// method "GET", "POST", ...; headers as "Name: value".
HttpReply Http(const std::string& method, const std::string& url,
               const std::vector<std::string>& headers = {}, const std::string& body = "");

// "Authorization: Basic <base64 of user:password>".
std::string BasicAuth(const std::string& user, const std::string& password);

}  // namespace zolvex::logserver::testing
