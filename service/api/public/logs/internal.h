// Helpers shared by the public log routes (not part of the library's interface).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "service/api/public/logs/logs.h"

namespace zolvex::api::publicapi::logs {

// The public API's query binding: every parameter must be a field of the record, except
// "zolvex_token" and names beginning "nelvora-"; a repeated parameter fills a list.
class QueryBinder {
 public:
  void Text(std::string name, std::string* v);
  void List(std::string name, std::vector<std::string>* v);
  void Int(std::string name, std::optional<int64_t>* v);
  void Int32s(std::string name, std::vector<int32_t>* v);
  void Bool(std::string name, bool* v);
  base::Status Bind(const server::Ctx& c);

 private:
  struct Field {
    std::string name;
    std::function<base::Status(const std::string&)> set;
  };
  std::vector<Field> fields_;
};

// {"error": message} with `status`.
base::Status WriteError(server::Ctx& c, int status, const std::string& message);
std::string ErrorJson(const std::string& message);

// The request's user: Options::user, or else the request local "zolvex_user" (a User, or a
// shared pointer to one).
base::Result<std::shared_ptr<const proto::User>> RequestUser(server::Ctx& c, const Options& o);

// Unix milliseconds now.
int64_t NowMs(const Options& o);

void RegisterListRoutes(server::Server& app, std::shared_ptr<Options> o);
void RegisterAnalyticsRoutes(server::Server& app, std::shared_ptr<Options> o);

// The query text of `params` (names and values percent-encoded).
std::string EncodeQuery(const std::vector<std::pair<std::string, std::string>>& params);

}  // namespace zolvex::api::publicapi::logs
