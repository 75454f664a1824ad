// URL groups ("topics"): extend or create, shrink, read, list and delete.
#include <cctype>

#include "service/api/public/auth.h"
#include "service/api/public/records.h"
#include "service/proto/topic.pb.h"
#include "service/proto/user.pb.h"

namespace zolvex::api::publicapi {

namespace {

using errors::BadRequestError;
using errors::InternalServerError;
using errors::NotFoundError;

constexpr char kTopic[] = "topic";
constexpr char kTopicNameParam[] = "topicName";
// RemoveEndpoint::Validate uses this message and the next so that an entry names its endpoint in
// exactly one way.
constexpr char kOnlyOne[] = "only one of the url or the name should be given";
constexpr char kOneOf[] = "one of the url or the name should be given";
constexpr char kUsedBySchedule[] = "can not delete a topic when it is used by a schedule";

// A URL as the struct validator's `url` rule takes it: a scheme, "://" and something after it.
bool LooksLikeUrl(const std::string& s) {
  size_t at = s.find("://");
  if (at == std::string::npos || at == 0 || at + 3 >= s.size()) return false;
  for (size_t i = 0; i < at; ++i) {
    char ch = s[i];
    // The cast matters: std::isalnum is undefined for a negative char, which a non-ASCII byte can
    // be where char is signed.
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '+' && ch != '-' && ch != '.') {
      return false;
    }
  }
  return true;
}

// One entry of the add body. The url is required and the name is optional, but a given name must
// have resource-name form. This checks only the shape of the url; AddEndpoints runs the configured
// UrlValidator on it afterwards.
struct AddEndpoint : server::Validator {
  std::string url, name;
  void BindJson(server::JsonBinder& b) override {
    b.Field("url", &url);
    b.Field("name", &name);
  }
  base::Status Validate() const override {
    server::FieldRules rules("AddEndpoint");
    // An empty url is reported as missing rather than malformed, so the two cases are kept apart.
    if (url.empty()) {
      rules.Required("Url", url);
    } else if (!LooksLikeUrl(url)) {
      rules.Fail("Url", "url");
    }
    ZV_RETURN_IF_ERROR(rules.Result());
    if (!name.empty()) {
      if (auto bad = validation::CheckResourceName("endpointName", name)) return bad->AsError();
    }
    return base::Ok();
  }
};

// One entry of the remove body, which points at an existing endpoint by url or by name. The url's
// form is not checked, since it only has to match something.
struct RemoveEndpoint : server::Validator {
  std::string url, name;
  void BindJson(server::JsonBinder& b) override {
    b.Field("url", &url);
    b.Field("name", &name);
  }
  base::Status Validate() const override {
    // Past these two tests exactly one field is non-empty, so RemoveEndpoints can copy both fields
    // and leave the other one blank.
    if (!url.empty() && !name.empty()) return base::Error(kOnlyOne);
    if (url.empty() && name.empty()) return base::Error(kOneOf);
    if (!name.empty()) {
      if (auto bad = validation::CheckResourceName("endpointName", name)) return bad->AsError();
    }
    return base::Ok();
  }
};

// A header map given as JSON text, read with the binder's own type rules.
struct HeadersHolder : server::Validator {
  // The key "h" must stay the same as the one in the wrapper text that EndpointsBody::Validate
  // builds.
  std::map<std::string, std::vector<std::string>> h;
  void BindJson(server::JsonBinder& b) override { b.Field("h", &h); }
  base::Status Validate() const override { return base::Ok(); }
};

// Body shared by the add and remove routes, with T as the entry type. Parsing takes two stages:
// BindJson keeps the raw text of each key, then Validate parses that text into endpoints and
// headers. The typed members are therefore empty until Validate has run.
template <typename T>
struct EndpointsBody : server::Validator {
  // Held as a bare pointer, so the string must outlive the body; both handlers pass a literal.
  const char* record;
  // True for the remove route. It makes the endpoints key mandatory and also turns off the headers
  // key.
  bool endpoints_required;
  explicit EndpointsBody(const char* r, bool required) : record(r), endpoints_required(required) {}
  server::RawJson endpoints_raw, headers_raw;
  std::vector<T> endpoints;
  // Stays nullopt when the key is absent, while an empty JSON object gives an engaged, empty map.
  // AddEndpoints passes this difference on to the store.
  std::optional<std::map<std::string, std::vector<std::string>>> headers;
  void BindJson(server::JsonBinder& b) override {
    b.Field("endpoints", &endpoints_raw);
    if (!endpoints_required) b.Field("headers", &headers_raw);
  }
  base::Status Validate() const override {
    // The interface makes Validate const, yet this one fills the parsed members. Casting const
    // away is defined only because the handlers declare their bodies as non-const locals; a const
    // body would make these writes undefined.
    auto* self = const_cast<EndpointsBody*>(this);
    // Only the key's presence is tested here, so an empty array gets past this check.
    if (endpoints_required && !endpoints_raw.present) {
      return server::FieldRules(record).Fail("Endpoints", "required").Result();
    }
    if (endpoints_raw.present) {
      // The second callback indexes the vector without a bounds check, so it relies on the first
      // having sized it.
      ZV_RETURN_IF_ERROR(server::ParseJsonArray(
          endpoints_raw.text, [self](size_t n) { self->endpoints.resize(n); },
          [self](size_t i) -> server::Validator& { return self->endpoints[i]; }));
    }
    if (headers_raw.present) {
      HeadersHolder holder;
      // The binder reads named fields, so the bare map is wrapped in an object first: {"A":["x"]}
      // becomes {"h":{"A":["x"]}}.
      ZV_RETURN_IF_ERROR(server::ParseJson("{\"h\":" + headers_raw.text + "}", holder));
      self->headers = std::move(holder.h);
    }
    return base::Ok();
  }
};

// The path's group name, checked as a name that a route creates.
std::pair<std::string, MaybeError> TopicNameToChange(server::Ctx& c, const char* record) {
  std::string name = c.Param(kTopicNameParam);
  if (auto st = server::FieldRules(record).Required("TopicName", name).Result(); !st) {
    return {"", BadRequestError(st.error().ToString())};
  }
  // Runs after the required check, so an empty name gets the "required" message. Callers must test
  // the second member before using the name.
  if (auto bad = validation::CheckResourceName("topicName", name)) {
    return {"", BadRequestError(bad->Text())};
  }
  return {name, std::nullopt};
}

// Requires a name but does not check its form, unlike TopicNameToChange. An ill-formed name
// therefore reaches the store as an ordinary lookup key.
std::pair<std::string, MaybeError> TopicNameToRead(server::Ctx& c, const char* record) {
  std::string name = c.Param(kTopicNameParam);
  if (auto st = server::FieldRules(record).Required("TopicName", name).Result(); !st) {
    return {"", BadRequestError(st.error().ToString())};
  }
  return {name, std::nullopt};
}

// No schedule of the user has the group as its destination.
base::Result<bool> CanDeleteTopic(Public& api, const Context& ctx, const proto::User& user,
                                  const std::string& name) {
  pool::Pool* pool = api.Pipe().DatabasePool();
  // An error means the question could not be answered, which differs from false, meaning a
  // schedule uses the group. Callers have to test the two separately.
  if (pool == nullptr) return base::Error("database pool is not configured");
  ZV_ASSIGN_OR_RETURN(auto db, pool->GetDatabase(user.databaseid()));
  ZV_ASSIGN_OR_RETURN(auto schedules, db->ListUserSchedules(ctx, user.id()));
  for (const auto& s : schedules) {
    // Exact string comparison; the first match settles the answer.
    if (s.destination() == name) return false;
  }
  return true;
}

}  // namespace

namespace handlers {

// Checks run from cheap to costly, and the store is called last, so a refused request changes
// nothing.
base::Status AddEndpoints(Public& api, server::Ctx& c) {
  auto [user, uerr] = GetUserFromContext(c);
  if (uerr) return WriteError(c, *uerr);
  auto [name, nerr] = TopicNameToChange(c, "AddEndpointRequest");
  if (nerr) return WriteError(c, *nerr);
  // With false the endpoints key may be left out, so a body can carry headers alone and the store
  // then gets an empty endpoint list.
  EndpointsBody<AddEndpoint> body("AddEndpointsBody", false);
  if (auto st = server::ParseBodyAsJson(c, body); !st) {
    return WriteError(c, BadRequestError(st.error().ToString()));
  }
  std::vector<proto::Endpoint> endpoints;
  for (const auto& e : body.endpoints) {
    if (auto st = api.UrlValidator().Validate(e.url); !st) {
      return WriteError(c, BadRequestError(st.error().ToString()));
    }
    proto::Endpoint ep;
    ep.set_url(e.url);
    ep.set_name(e.name);
    endpoints.push_back(std::move(ep));
  }
  if (body.headers) {
    // Called for its error only: the built request is dropped, and headers that cannot form a
    // request are refused before they are stored.
    auto [req, err] =
        api.Pipe().CreateRequest(std::nullopt, user, std::nullopt, *body.headers, "", "", "", "");
    if (err) return WriteError(c, *err);
  }
  const auto& q = user->quota();
  // The quota limits are handed to the store rather than tested here. The headers pointer is null
  // when the body had no headers key, and otherwise points into body, which outlives the call.
  if (auto err = api.UserStore().AddEndpoints(c.Context(), user->id(), q.maxtopics(),
                                              q.maxendpointspertopic(), name, endpoints,
                                              body.headers ? &*body.headers : nullptr)) {
    return WriteError(c, *err);
  }
  return c.SendString(201, "Created");
}

base::Status RemoveEndpoints(Public& api, server::Ctx& c) {
  auto [user, uerr] = GetUserFromContext(c);
  if (uerr) return WriteError(c, *uerr);
  auto [name, nerr] = TopicNameToChange(c, "RemoveEndpointRequest");
  if (nerr) return WriteError(c, *nerr);
  EndpointsBody<RemoveEndpoint> body("RemoveEndpointsBody", true);
  if (auto st = server::ParseBodyAsJson(c, body); !st) {
    return WriteError(c, BadRequestError(st.error().ToString()));
  }
  std::vector<proto::Endpoint> endpoints;
  for (const auto& e : body.endpoints) {
    proto::Endpoint ep;
    ep.set_url(e.url);
    ep.set_name(e.name);
    endpoints.push_back(std::move(ep));
  }
  // A group used by a schedule is no error on this route, unlike in DeleteTopic. The answer
  // travels to the store as a flag beside the endpoints to remove.
  auto may_delete = CanDeleteTopic(api, c.Context(), *user, name);
  if (!may_delete) return WriteError(c, InternalServerError(may_delete.error().ToString()));
  if (auto err =
          api.UserStore().RemoveEndpoints(c.Context(), user->id(), name, *may_delete, endpoints)) {
    return WriteError(c, *err);
  }
  return c.SendString(200, "OK");
}

base::Status DeleteTopic(Public& api, server::Ctx& c) {
  auto [user, uerr] = GetUserFromContext(c);
  if (uerr) return WriteError(c, *uerr);
  auto [name, nerr] = TopicNameToRead(c, "DeleteTopicRequest");
  if (nerr) return WriteError(c, *nerr);
  auto may_delete = CanDeleteTopic(api, c.Context(), *user, name);
  // The first test is for a failed lookup, the next one for the answer itself; dereferencing
  // before the first would read a result that holds no value.
  if (!may_delete) return WriteError(c, InternalServerError(may_delete.error().ToString()));
  if (!*may_delete) return WriteError(c, BadRequestError(kUsedBySchedule));
  if (auto err = api.UserStore().DeleteTopic(c.Context(), user->id(), name)) {
    return WriteError(c, *err);
  }
  return c.SendString(200, "");
}

base::Status GetTopic(Public& api, server::Ctx& c) {
  auto [user, uerr] = GetUserFromContext(c);
  if (uerr) return WriteError(c, *uerr);
  auto [name, nerr] = TopicNameToRead(c, "GetTopicRequest");
  if (nerr) return WriteError(c, *nerr);
  auto topic = api.UserStore().GetTopic(c.Context(), user->id(), name);
  // The result has two layers: the outer one fails when the store does, the inner one is empty
  // when no such group exists. Both must be tested before the double dereference below.
  if (!topic) return WriteError(c, InternalServerError(topic.error().ToString()));
  if (!topic->has_value()) return WriteError(c, NotFoundError(kTopic, name));
  return SendRecord(c, 200, FromProtoTopic(api.Pipe(), user, **topic));
}

base::Status ListTopics(Public& api, server::Ctx& c) {
  auto [user, uerr] = GetUserFromContext(c);
  if (uerr) return WriteError(c, *uerr);
  auto topics = api.UserStore().ListTopics(c.Context(), user->id());
  if (!topics) return WriteError(c, InternalServerError(topics.error().ToString()));
  // A user without groups gets an empty list with status 200, not an error.
  std::vector<RedactValue> list;
  for (const auto& t : *topics) list.push_back(FromProtoTopic(api.Pipe(), user, t));
  return SendRecord(c, 200, RedactValue::List(std::move(list)));
}

}  // namespace handlers

}  // namespace zolvex::api::publicapi
