// The webhook's view of an incoming request for recording (types::SerializeRequest), with a
// multipart/form-data reader for the form values and files of a multipart body.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "service/api/server/server.h"
#include "service/types/request.h"

namespace zolvex::api::publicapi {

// The parts of a multipart/form-data body; none when `content_type` is not multipart/form-data.
base::Result<std::optional<types::ParsedMultipartForm>> ParseMultipartForm(
    std::string_view content_type, std::string_view body);

class CapturedRequest : public types::IncomingRequest {
 public:
  explicit CapturedRequest(server::Ctx& c) : c_(c) {}
  std::string Method() const override { return std::string(c_.Method()); }
  std::string RequestUri() const override;
  std::string Scheme() const override { return "http"; }
  types::HeaderMap Headers() const override;
  std::string Host() const override { return std::string(c_.Header("Host")); }
  base::Result<std::string> Body() override { return c_.Body(); }
  base::Result<std::optional<types::ParsedMultipartForm>> Multipart() override {
    return ParseMultipartForm(c_.Header("Content-Type"), c_.Body());
  }

 private:
  server::Ctx& c_;
};

}  // namespace zolvex::api::publicapi
