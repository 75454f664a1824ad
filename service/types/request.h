// Request: a recorded incoming HTTP request, kept as JSON so that it can be replayed later.
//
// SerializeRequest reads from the HTTP layer through IncomingRequest, which the request
// context of the API server implements; ToReplay rebuilds the parts of a request that a
// replay needs. Plain values.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "service/types/header_map.h"

namespace zolvex::types {

using FormValues = std::map<std::string, std::vector<std::string>>;

struct File {
  std::string Filename;
  HeaderMap Headers;
  std::string Data;
};

struct MultipartForm {
  FormValues Value;
  std::map<std::string, std::vector<::zolvex::types::File>> File;
};

// An uploaded file as the HTTP layer offers it; Read gives its whole content.
struct UploadedFile {
  std::string filename;
  HeaderMap headers;
  std::function<base::Result<std::string>()> read;
};

struct ParsedMultipartForm {
  FormValues values;
  std::map<std::string, std::vector<UploadedFile>> files;
};

// The view of one incoming request that recording needs.
class IncomingRequest {
 public:
  virtual ~IncomingRequest() = default;
  virtual std::string Method() const = 0;
  virtual std::string RequestUri() const = 0;  // path and query as received
  virtual std::string Scheme() const = 0;      // "http" or "https"
  virtual HeaderMap Headers() const = 0;
  virtual std::string Host() const = 0;
  virtual base::Result<std::string> Body() = 0;
  // The multipart form; none when the request is not multipart.
  virtual base::Result<std::optional<ParsedMultipartForm>> Multipart() = 0;
};

struct Request {
  std::string Method;
  std::string URL;
  std::string Proto;
  int ProtoMajor = 0;
  int ProtoMinor = 0;
  HeaderMap Header;
  std::string Body;  // bytes
  int64_t ContentLength = 0;
  std::string Host;
  FormValues Form;
  FormValues PostForm;
  std::optional<types::MultipartForm> Multipart;

  void WriteJson(util::jsonutil::JsonWriter& w) const;
  static base::Result<Request> FromJson(const boost::json::value& v);
};

// Fills `out` from the request; a form error other than "not multipart" is returned and leaves
// `out` empty.
base::Status SerializeRequest(IncomingRequest& in, Request* out);

// What a replay of a recorded request carries: the files of a form are described by name,
// headers and size, their contents are not attached.
struct ReplayRequest {
  std::string Method;
  std::string URL;
  std::string Body;
  std::string Proto;
  int ProtoMajor = 0;
  int ProtoMinor = 0;
  HeaderMap Header;
  int64_t ContentLength = 0;
  std::string Host;
  std::optional<FormValues> Form;
  std::optional<FormValues> PostForm;
  struct FileInfo {
    std::string Filename;
    HeaderMap Headers;
    int64_t Size = 0;
  };
  std::optional<std::pair<FormValues, std::map<std::string, std::vector<FileInfo>>>> Multipart;
};

ReplayRequest ToReplay(const Request& r);

}  // namespace zolvex::types
