/*
 * Turns query strings into typed request fields and back, and gives the log handlers their shared
 * pieces: error bodies, the request's user and the clock. A handler registers its fields with
 * Text, List, Int, Int32s or Bool and then calls Bind, which walks the request's parameters and
 * runs the setter stored under each name. The setters keep raw pointers to the handler's fields,
 * so those must stay in place until Bind returns. EncodeQuery goes the other way and builds query
 * text from name and value pairs. RegisterLogRoutes moves the options into one shared object that
 * both route groups hold.
 */
#include <cctype>
#include <charconv>
#include <chrono>

#include "service/api/public/logs/internal.h"
#include "service/proto/user.pb.h"
#include "service/util/jsonutil/json_writer.h"

namespace zolvex::api::publicapi::logs {

namespace {

base::Error ConvertError(const std::string& name) {
  return base::Error("schema: error converting value for \"" + name + "\"");
}

// from_chars accepts no leading space or plus sign and stops at the first character it can't use.
// Comparing r.ptr with the end makes "12x" fail, and the ec test refuses values beyond int64.
bool ParseInt64(const std::string& s, int64_t* out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), *out);
  return !s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size();
}

}  // namespace

void QueryBinder::Text(std::string name, std::string* v) {
  fields_.push_back({std::move(name), [v](const std::string& s) {
                       *v = s;
                       return base::Ok();
                     }});
}

void QueryBinder::List(std::string name, std::vector<std::string>* v) {
  // Appends, so a=1&a=2 yields both values, whereas the Text setter overwrites and keeps the last
  // one it is given.
  fields_.push_back({std::move(name), [v](const std::string& s) {
                       v->push_back(s);
                       return base::Ok();
                     }});
}

void QueryBinder::Int(std::string name, std::optional<int64_t>* v) {
  // The name is copied rather than moved because the setter needs its own copy for the error text.
  fields_.push_back({name, [v, name](const std::string& s) -> base::Status {
                       int64_t n = 0;
                       if (!ParseInt64(s, &n)) return ConvertError(name);
                       *v = n;
                       return base::Ok();
                     }});
}

void QueryBinder::Int32s(std::string name, std::vector<int32_t>* v) {
  fields_.push_back({name, [v, name](const std::string& s) -> base::Status {
                       int64_t n = 0;
                       // Parsing at 64 bits first lets 2147483648 be refused here instead of
                       // wrapping in the cast.
                       if (!ParseInt64(s, &n) || n < INT32_MIN || n > INT32_MAX) {
                         return ConvertError(name);
                       }
                       v->push_back(static_cast<int32_t>(n));
                       return base::Ok();
                     }});
}

void QueryBinder::Bool(std::string name, bool* v) {
  fields_.push_back({name, [v, name](const std::string& s) -> base::Status {
                       // An empty value counts as false, while a spelling outside these two lists,
                       // such as "yes", is an error.
                       if (s == "true" || s == "1" || s == "True" || s == "TRUE" || s == "t") {
                         *v = true;
                       } else if (s == "false" || s == "0" || s == "False" || s == "FALSE" ||
                                  s == "f" || s.empty()) {
                         *v = false;
                       } else {
                         return ConvertError(name);
                       }
                       return base::Ok();
                     }});
}

base::Status QueryBinder::Bind(const server::Ctx& c) {
  for (const auto& [k, v] : c.QueryParams()) {
    std::string lower = k;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // The token name must match exactly, but the prefix is compared in lower case, so "Nelvora-X"
    // is skipped too.
    if (k == "zolvex_token" || lower.starts_with("nelvora-")) continue;
    const Field* f = nullptr;
    for (const auto& field : fields_) {
      if (field.name == k) {
        f = &field;
        break;
      }
    }
    if (f == nullptr) return base::Error("unknown query parameter: " + k);
    // The first failure ends the walk, and fields set before it keep their new values.
    ZV_RETURN_IF_ERROR(f->set(v));
  }
  return base::Ok();
}

std::string ErrorJson(const std::string& message) {
  ::zolvex::util::jsonutil::JsonWriter w;
  w.BeginObject().Key("error").String(message).EndObject();
  return w.Take();
}

base::Status WriteError(server::Ctx& c, int status, const std::string& message) {
  return c.SendJson(status, ErrorJson(message));
}

base::Result<std::shared_ptr<const proto::User>> RequestUser(server::Ctx& c, const Options& o) {
  if (o.user) return o.user(c);
  const std::any* l = c.Local(kUserLocal);
  if (l != nullptr) {
    // any_cast matches the exact stored type, so each accepted form is tried in turn; a plain User
    // is copied into a new shared object.
    if (auto* p = std::any_cast<std::shared_ptr<const proto::User>>(l)) return *p;
    if (auto* p = std::any_cast<std::shared_ptr<proto::User>>(l)) {
      return std::shared_ptr<const proto::User>(*p);
    }
    if (auto* p = std::any_cast<proto::User>(l)) return std::make_shared<const proto::User>(*p);
  }
  return base::Error("user not found in context");
}

int64_t NowMs(const Options& o) {
  if (o.now_ms) return o.now_ms();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string EncodeQuery(const std::vector<std::pair<std::string, std::string>>& params) {
  auto enc = [](const std::string& s) {
    std::string out;
    // The unsigned type keeps bytes above 127 valid for isalnum and makes them print as two hex
    // digits: a space becomes %20. The buffer holds the percent sign, two digits and the
    // terminator.
    for (unsigned char ch : s) {
      if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
        out.push_back(static_cast<char>(ch));
      } else {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", ch);
        out += buf;
      }
    }
    return out;
  };
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out.push_back('&');
    out += enc(k) + "=" + enc(v);
  }
  return out;
}

void RegisterLogRoutes(server::Server& app, Options options) {
  auto o = std::make_shared<Options>(std::move(options));
  RegisterListRoutes(app, o);
  RegisterAnalyticsRoutes(app, o);
}

}  // namespace zolvex::api::publicapi::logs
