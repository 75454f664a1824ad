/*
 * Sends one HTTP request on a fresh libcurl handle and gathers the whole reply in memory. Http
 * sets the options and blocks in curl_easy_perform, during which libcurl passes the reply in
 * pieces to OnBody and OnHeader; these append to the HttpReply through the untyped pointers given
 * as WRITEDATA and HEADERDATA. A failed transfer leaves status at 0, though body and headers may
 * already hold what arrived.
 */
#include "logserver/testing/http_client.h"

#include <curl/curl.h>
#include <strings.h>

namespace zolvex::logserver::testing {

namespace {

size_t OnBody(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  // libcurl aborts the transfer when the count returned differs from the bytes it handed over.
  return size * n;
}

size_t OnHeader(char* data, size_t size, size_t n, void* out) {
  std::string line(data, size * n);
  size_t colon = line.find(':');
  // A line without a colon, such as "HTTP/1.1 200 OK", is dropped. The split is at the first
  // colon, so a URL in a Location value stays whole.
  if (colon != std::string::npos) {
    std::string v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ')) v.erase(v.begin());
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.pop_back();
    static_cast<std::vector<std::pair<std::string, std::string>>*>(out)->emplace_back(
        line.substr(0, colon), v);
  }
  return size * n;
}

std::string Base64(const std::string& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The casts keep bytes from 0x80 up from sign-extending over their neighbours. "a:b" gives the
    // indexes 24, 19, 41, 34, so "YTpi".
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                 (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += {t[(v >> 18) & 63], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
  }
  if (i + 1 == in.size()) {
    // One byte left fills two characters, the second padded with zero bits: "a" gives "YQ==".
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += {t[(v >> 18) & 63], t[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    unsigned v =
        (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += {t[(v >> 18) & 63], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
  }
  return out;
}

}  // namespace

// Names compare without case and the first match wins; an absent header and an empty one both give
// "".
std::string HttpReply::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return "";
}

HttpReply Http(const std::string& method, const std::string& url,
               const std::vector<std::string>& headers, const std::string& body) {
  HttpReply r;
  CURL* c = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  // An empty POST still gets a body of size 0, so that it is sent with a length.
  if (!body.empty() || method == "POST") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    // The explicit size lets a body contain NUL bytes. libcurl keeps only the pointer, so body
    // must outlive the transfer.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  // Ignores any proxy named in the environment.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  // The handle refers to this list without copying it, so it is freed only after the transfer.
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  return r;
}

std::string BasicAuth(const std::string& user, const std::string& password) {
  return "Authorization: Basic " + Base64(user + ":" + password);
}

}  // namespace zolvex::logserver::testing
