#include "service/publish/request.h"

#include <gtest/gtest.h>

#include <functional>

// The table leaves trailing members out where a case does not need them.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "service/proto/workflow.pb.h"
#include "service/publish/test_users.h"
#include "service/util/httpconv/header.h"

namespace zolvex::publish {
namespace {

using std::chrono::seconds;

struct Case {
  std::string name;
  HeaderMap headers;
  std::string want_error;  // empty: success
  std::function<void(const Request&)> check;
  std::string queue;
  std::optional<std::string> body;
};

validation::URLValidator Validator(bool allow_local = true) {
  return *validation::URLValidator::New(allow_local, {}, {});
}

std::pair<Request, ErrOpt> Create(const HeaderMap& h, const std::string& queue = "",
                                  std::optional<std::string> body = std::nullopt,
                                  bool allow_local = true) {
  // Callers hand over canonical names, as the HTTP layer makes them.
  return CreateRequest(std::nullopt, testusers::Payg(), body, util::httpconv::Clone(h), "1.2.3.4",
                       queue, queue.empty() ? "" : queue + "-1", "", Validator(allow_local));
}

TEST(CreateRequestTest, HeaderTable) {
  std::string big_name = "X-Big";
  const std::vector<Case> cases = {
      {"defaults",
       {},
       "",
       [](const Request& r) {
         EXPECT_EQ(r.Retries, 3);
         EXPECT_FALSE(r.NotBefore);
         EXPECT_EQ(r.Delay.count(), 0);
         EXPECT_TRUE(r.CallbackHeader.empty());
         EXPECT_TRUE(r.RedactFields.empty());
         EXPECT_EQ(r.CallerIP, "1.2.3.4");
         EXPECT_FALSE(r.Body);
       }},
      {"retries over quota",
       {{"Nelvora-Retries", {"6"}}},
       "quota maxRetries exceeded, current limit: 5"},
      {"retries at quota",
       {{"Nelvora-Retries", {"5"}}},
       "",
       [](const Request& r) { EXPECT_EQ(r.Retries, 5); }},
      {"negative retries refused", {{"Nelvora-Retries", {"-1"}}}, kErrNegativeRetries},
      {"retries not a number",
       {{"Nelvora-Retries", {"x"}}},
       "invalid Nelvora-Retries header: invalid value for x: invalid syntax"},
      {"timeout over quota",
       {{"Nelvora-Timeout", {"2h"}}},
       "quota httpTimeout exceeded, current limit: 3600 sec given value: 7200 sec"},
      {"timeout fraction above limit takes short form",
       {{"Nelvora-Timeout", {"3600.5s"}}},
       "quota httpTimeout exceeded, current limit: 3600"},
      {"timeout",
       {{"Nelvora-Timeout", {"30s"}}},
       "",
       [](const Request& r) { EXPECT_EQ(r.Timeout, seconds(30)); }},
      {"redact capital Body",
       {{"Nelvora-Redact-Fields", {"Body"}}},
       "invalid redact field specification: 'Body'. Valid formats: 'body', \"header[HeaderName]\""},
      {"redact list",
       {{"Nelvora-Redact-Fields", {"body, header[Authorization],header[]"}}},
       "",
       [](const Request& r) {
         EXPECT_EQ(r.RedactFields,
                   (std::vector<std::string>{"body", "header[Authorization]", "header[]"}));
       }},
      {"retry delay expression",
       {{"Nelvora-Retry-Delay", {"1000*pow(2,retried)"}}},
       "",
       [](const Request& r) { EXPECT_EQ(r.RetryDelayExpr, "1000*pow(2,retried)"); }},
      {"retry delay unknown variable",
       {{"Nelvora-Retry-Delay", {"x+1"}}},
       "failed to evaluate the retry expression: undefined variable: x"},
      {"retry delay too long",
       {{"Nelvora-Retry-Delay", {std::string(65, '1')}}},
       kErrRetryExprLength},
      {"flow control rate period parallelism",
       {{"Nelvora-Flow-Control-Key", {"k1"}},
        {"Nelvora-Flow-Control-Value", {"rate=10, Period=7d", "parallelism=3"}}},
       "",
       [](const Request& r) {
         EXPECT_EQ(r.FlowControlKey, "k1");
         EXPECT_EQ(r.Rate, 10);
         EXPECT_EQ(r.Period, 7 * 86400);
         EXPECT_EQ(r.Parallelism, 3);
       }},
      {"flow control period under a second",
       {{"Nelvora-Flow-Control-Key", {"k"}},
        {"Nelvora-Flow-Control-Value", {"rate=1,period=500ms"}}},
       "",
       [](const Request& r) { EXPECT_EQ(r.Period, 0); }},
      {"flow control default period",
       {{"Nelvora-Flow-Control-Key", {"k"}}, {"Nelvora-Flow-Control-Value", {"parallelism=2"}}},
       "",
       [](const Request& r) {
         EXPECT_EQ(r.Period, 1);
         EXPECT_EQ(r.Rate, 0);
       }},
      {"flow control rate zero",
       {{"Nelvora-Flow-Control-Key", {"k"}}, {"Nelvora-Flow-Control-Value", {"rate=0"}}},
       kErrRatePositive},
      {"flow control period too long",
       {{"Nelvora-Flow-Control-Key", {"k"}}, {"Nelvora-Flow-Control-Value", {"period=169h"}}},
       kErrPeriodRange},
      {"flow control unknown part",
       {{"Nelvora-Flow-Control-Key", {"k"}}, {"Nelvora-Flow-Control-Value", {"burst=5"}}},
       kErrFlowKeys},
      {"flow control key without value",
       {{"Nelvora-Flow-Control-Key", {"k"}}},
       kErrFlowValueRequired},
      {"flow control value without key",
       {{"Nelvora-Flow-Control-Value", {"rate=1"}}},
       kErrFlowKeyRequired},
      {"flow control bad key",
       {{"Nelvora-Flow-Control-Key", {"a b"}}, {"Nelvora-Flow-Control-Value", {"rate=1"}}},
       "flowControlKey must be alphanumeric, hyphen, underscore, or period"},
      {"method with newline refused",
       {{"Nelvora-Method", {"GET\r\nX-Evil: 1"}}},
       kErrInvalidMethod},
      {"method with space refused", {{"Nelvora-Method", {"GET /x"}}}, kErrInvalidMethod},
      {"method kept verbatim",
       {{"Nelvora-Method", {"patch"}}},
       "",
       [](const Request& r) { EXPECT_EQ(r.Method, "patch"); }},
      {"forwarded header value with newline refused",
       {{"Nelvora-Forward-X-A", {"v\r\nX-Evil: 1"}}},
       "invalid value of header X-A: CR, LF and NUL are not allowed"},
      {"labels",
       {{"Nelvora-Label", {"a,b.c"}}},
       "",
       [](const Request& r) {
         EXPECT_EQ(r.Label, (std::vector<std::string>{"a", "b.c"}));
       }},
      {"label with space",
       {{"Nelvora-Label", {"a, b"}}},
       "label must be alphanumeric, hyphen, underscore, or period"},
      {"eleven labels", {{"Nelvora-Label", {"a,b,c,d,e,f,g,h,i,j,k"}}}, kErrMaxLabels},
      {"dedup colon before space", {{"Nelvora-Deduplication-Id", {"a: b"}}}, kErrDedupColon},
      {"dedup space", {{"Nelvora-Deduplication-Id", {"a b"}}}, kErrDedupSpace},
      {"content based TRUE",
       {{"Nelvora-Content-Based-Deduplication", {"TRUE"}}, {"Nelvora-Hide-Headers", {"TRUE"}}},
       "",
       [](const Request& r) {
         EXPECT_TRUE(r.ContentBasedDeduplication);
         EXPECT_FALSE(r.HideHeaders);
       }},
      {"not before wins over bad delay",
       {{"Nelvora-Not-Before", {"1000"}}, {"Nelvora-Delay", {"junk"}}},
       "",
       [](const Request& r) {
         ASSERT_TRUE(r.NotBefore);
         EXPECT_EQ(r.NotBefore->time_since_epoch(), seconds(1000));
         EXPECT_EQ(r.Delay.count(), 0);
       }},
      {"not before zero ignored",
       {{"Nelvora-Not-Before", {"0"}}, {"Nelvora-Delay", {"2d"}}},
       "",
       [](const Request& r) {
         EXPECT_FALSE(r.NotBefore);
         EXPECT_EQ(r.Delay, seconds(2 * 86400));
       }},
      {"not before too far",
       {{"Nelvora-Not-Before", {"99999999999"}}},
       "quota maxDelay exceeded, current limit: 31557600"},
      {"delay too long",
       {{"Nelvora-Delay", {"400d"}}},
       "quota maxDelay exceeded, current limit: 31557600"},
      {"bad delay", {{"Nelvora-Delay", {"10x"}}}, "time: unknown unit \"x\" in duration \"10x\""},
      {"run id too long",
       {{"Nelvora-Workflow-RunId", {std::string(451, 'r')}},
        {"Nelvora-Workflow-Url", {"http://w"}}},
       "Nelvora-Workflow-RunId must be at most 450 characters, got 451"},
      {"run id without url", {{"Nelvora-Workflow-RunId", {"wfr_1"}}}, kErrWorkflowUrlMandatory},
      {"run id is initial call with step type",
       {{"Nelvora-Workflow-RunId", {std::string(450, 'r')}},
        {"Nelvora-Workflow-Url", {"http://w"}}},
       "",
       [](const Request& r) {
         EXPECT_TRUE(r.WorkflowInitialCall);
         EXPECT_EQ(r.WorkflowCallType, "step");
       }},
      {"created at negative",
       {{"Nelvora-Workflow-RunId", {"r"}},
        {"Nelvora-Workflow-Url", {"http://w"}},
        {"Nelvora-Workflow-CreatedAt", {"-5"}}},
       "invalid Nelvora-Workflow-CreatedAt header: -5"},
      {"forwarding",
       {{"Nelvora-Forward-Authorization", {"Bearer x"}},
        {"Content-Type", {"text/plain"}},
        {"X-Other", {"o"}},
        {"nELVORA-fORWARD-x-case", {"c"}},
        {"Nelvora-Callback-Retries", {"2"}},
        {"Nelvora-Failure-Callback-Forward-Y", {"y"}}},
       "",
       [](const Request& r) {
         EXPECT_EQ(r.Header, (HeaderMap{{"Authorization", {"Bearer x"}},
                                        {"Content-Type", {"text/plain"}},
                                        {"X-Case", {"c"}}}));
         EXPECT_EQ(r.CallbackHeader, (HeaderMap{{"Nelvora-Retries", {"2"}}}));
         EXPECT_EQ(r.FailureCallbackHeader, (HeaderMap{{"Nelvora-Forward-Y", {"y"}}}));
       }},
      {"forward all",
       {{"Nelvora-Header-Forward", {"true"}}, {"X-Other", {"o"}}, {"Nelvora-Retries", {"1"}}},
       "",
       [](const Request& r) {
         EXPECT_EQ(r.Header, (HeaderMap{{"X-Other", {"o"}}}));
       }},
      {"forward all keeps the caller's token",
       {{"Nelvora-Header-Forward", {"true"}},
        {"authorization", {"Bearer caller-token"}},
        {"X-Other", {"o"}}},
       "",
       [](const Request& r) {
         EXPECT_EQ(r.Header, (HeaderMap{{"X-Other", {"o"}}}));
       }},
      {"forward all with a forwarded Authorization: that one only",
       {{"Nelvora-Header-Forward", {"true"}},
        {"Authorization", {"Bearer caller-token"}},
        {"Nelvora-Forward-Authorization", {"Bearer dest"}}},
       "",
       [](const Request& r) {
         EXPECT_EQ(r.Header, (HeaderMap{{"Authorization", {"Bearer dest"}}}));
       }},
      {"flow-control key too long for a key",
       {{"Nelvora-Flow-Control-Key", {std::string(16385, 'k')}},
        {"Nelvora-Flow-Control-Value", {"rate=1"}}},
       "Nelvora-Flow-Control-Key must be at most 16384 bytes, got 16385"},
      {"flow-control key at the length limit",
       {{"Nelvora-Flow-Control-Key", {std::string(16384, 'k')}},
        {"Nelvora-Flow-Control-Value", {"rate=1"}}},
       ""},
      {"callback setting reported first with its own name",
       {{"Nelvora-Callback-Retries", {"x"}}, {"Nelvora-Retries", {"99"}}},
       "invalid Nelvora-Retries header: invalid value for x: invalid syntax"},
      {"enqueue with callback delay",
       {{"Nelvora-Callback-Delay", {"10s"}}},
       kErrEnqueueDelay,
       nullptr,
       "q"},
      {"enqueue with run id", {{"Nelvora-Workflow-RunId", {"r"}}}, kErrEnqueueRunId, nullptr, "q"},
      {"enqueue with flow control",
       {{"Nelvora-Flow-Control-Key", {"k"}}},
       kErrEnqueueFlowControl,
       nullptr,
       "q"},
      {"body at size limit",
       {},
       "",
       [](const Request& r) { EXPECT_EQ(r.Body->size(), 10485760u); },
       "",
       std::string(10485760, 'b')},
      {"body over size limit",
       {},
       "quota maxMessageSize exceeded, current limit: 10485760 bytes given value: 10485761 bytes",
       nullptr,
       "",
       std::string(10485761, 'b')},
      {"feature set",
       {{"Nelvora-Feature-Set", {"WF_NoDelete, InitialBody", "X"}}},
       "",
       [](const Request& r) {
         EXPECT_TRUE(r.HasFeature("WF_NoDelete"));
         EXPECT_TRUE(r.HasFeature("InitialBody"));
         EXPECT_TRUE(r.HasFeature("X"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [r, err] = Create(c.headers, c.queue, c.body);
    if (c.want_error.empty()) {
      ASSERT_FALSE(err) << err->Text();
      if (c.check) c.check(r);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->Text(), c.want_error);
      EXPECT_EQ(r.User, nullptr);  // the request is empty on failure
    }
  }
}

// A header is found under its canonical name however the caller spells the name, in small
// maps and in large ones alike; names that are not tokens are matched as they are.
TEST(CreateRequestTest, HeaderLookupFindsTheCanonicalEntry) {
  HeaderMap small{{"Nelvora-Retries", {"3", "4"}},
                  {"X-Empty", {}},
                  {"nelvora-delay", {"raw"}},
                  {"Bad Name", {"b"}}};
  HeaderMap large = small;
  for (int i = 0; i < 40; ++i) large["X-Filler-" + std::to_string(i)] = {"f"};
  for (const HeaderMap* h : {&small, &large}) {
    for (std::string_view name : {"Nelvora-Retries", "nelvora-retries", "NELVORA-RETRIES",
                                  "Nelvora-Retrie", "Nelvora-Delay", "nelvora-delay", "X-Empty",
                                  "Bad Name", "bad name", "", "-", "X-Filler-7"}) {
      EXPECT_EQ(HeaderValue(*h, name), util::httpconv::Get(*h, name)) << name << h->size();
      auto it = h->find(util::httpconv::CanonicalHeaderKey(name));
      EXPECT_EQ(HeaderValues(*h, name), it == h->end() ? std::vector<std::string>() : it->second)
          << name << h->size();
    }
  }
  EXPECT_EQ(HeaderValue(small, "NELVORA-RETRIES"), "3");
  EXPECT_EQ(HeaderValues(small, "nelvora-retries"), (std::vector<std::string>{"3", "4"}));
  EXPECT_EQ(HeaderValue(small, "Nelvora-Delay"), "");  // stored under a non-canonical key
  EXPECT_EQ(HeaderValue(small, "Bad Name"), "b");
  EXPECT_EQ(HeaderValue(small, "bad name"), "");
}

// A request reads its settings alike from a few headers and from many, on either side of the
// size up to which the lookups walk the entries rather than search the map.
TEST(CreateRequestTest, SettingsAreReadAlikeFromFewAndManyHeaders) {
  for (size_t size : {3u, 15u, 16u, 17u, 40u}) {
    HeaderMap h{
        {"Nelvora-Retries", {"2"}}, {"Nelvora-Delay", {"10s"}}, {"Nelvora-Method", {"PUT"}}};
    // Fillers sort both before and after the settings.
    for (size_t i = 0; h.size() < size; ++i) {
      h[(i % 2 == 0 ? "A-Filler-" : "Z-Filler-") + std::to_string(i)] = {"f"};
    }
    ASSERT_EQ(h.size(), size);
    auto [r, err] = Create(h);
    ASSERT_FALSE(err) << size << ": " << err->Text();
    EXPECT_EQ(r.Retries, 2) << size;
    EXPECT_EQ(r.Delay, seconds(10)) << size;
    EXPECT_EQ(r.Method, "PUT") << size;
    EXPECT_EQ(r.RawHeaders.size(), size);
  }
}

TEST(CreateRequestTest, HeaderSizeLimitIsInclusive) {
  // "X-Big" (5 bytes) plus the value makes the total.
  HeaderMap ok{{"X-Big", {std::string(kMaxHeadersSize - 5, 'v')}}};
  EXPECT_FALSE(Create(ok).second);
  HeaderMap over{{"X-Big", {std::string(kMaxHeadersSize - 4, 'v')}}};
  auto err = Create(over).second;
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "headers are too big, allowed: 102400 bytes, got 102401 bytes");
}

TEST(CreateRequestTest, QuotaErrorsAnswer412AndBadRequests400) {
  auto quota = Create({{"Nelvora-Retries", {"6"}}}).second;
  ASSERT_TRUE(quota);
  EXPECT_EQ(quota->Status(), 412);
  auto bad = Create({{"Nelvora-Method", {"G\nET"}}}).second;
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->Status(), 400);
}

TEST(CreateRequestTest, PreviousErrorIsReturnedUnchanged) {
  ErrOpt prev = errors::BadRequestError("earlier");
  auto [r, err] =
      CreateRequest(prev, testusers::Payg(), std::nullopt, {}, "", "", "", "", Validator());
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "earlier");
}

TEST(CreateRequestTest, CallbackUrlIsValidated) {
  auto err = Create({{"Nelvora-Callback", {"ftp://x"}}}).second;
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(),
            "invalid callback url: endpoint has invalid scheme, add http:// or https://");
  auto local = Create({{"Nelvora-Failure-Callback", {"http://127.0.0.1:1/x"}}}, "", std::nullopt,
                      /*allow_local=*/false)
                   .second;
  ASSERT_TRUE(local);
  EXPECT_EQ(local->Text().rfind("invalid callback url: endpoint resolves to a loopback", 0), 0u)
      << local->Text();
}

TEST(CreateRequestTest, InvocationBody) {
  std::string body =
      R"({"workflowUrl":"http://inv","workflowRunId":"wfr_a","workflowRunCreatedAt":17,
    "headers":{"X-A":["1"]},"step":{"stepId":3,"stepName":"s","stepType":"Invoke","concurrent":1},
    "body":"inner"})";
  auto [r, err] = Create({{"Nelvora-Workflow-Invoke", {"true"}}}, "", body);
  ASSERT_FALSE(err) << err->Text();
  EXPECT_EQ(*r.Body, "inner");
  ASSERT_TRUE(r.InvokerContext);
  EXPECT_EQ(r.InvokerContext->workflowrunid(), "wfr_a");
  EXPECT_EQ(r.InvokerContext->workflowcreatedat(), 17);
  EXPECT_EQ(r.InvokerContext->step().stepid(), 3);
  EXPECT_EQ(r.InvokerContext->headers().at("X-A").values(0), "1");

  auto bad_json = Create({{"Nelvora-Workflow-Invoke", {"true"}}}, "", std::string("{")).second;
  ASSERT_TRUE(bad_json);
  EXPECT_EQ(bad_json->Status(), 400);

  // Headers from the JSON body are sent later: CR/LF and bad names are refused.
  for (const char* h : {R"({"headers":{"X-A":["1\r\nX-B: 2"]}})", R"({"headers":{"X A":["1"]}})",
                        R"({"headers":{"X-A":["a\u0000b"]}})"}) {
    auto e = Create({{"Nelvora-Workflow-Invoke", {"true"}}}, "", std::string(h)).second;
    ASSERT_TRUE(e) << h;
    EXPECT_EQ(e->Status(), 400);
  }
}

TEST(BindTest, IntegersAndBooleans) {
  EXPECT_EQ(*bindInt("+12"), 12);
  EXPECT_EQ(*bindInt("-12"), -12);
  EXPECT_EQ(*bindInt(""), 0);
  EXPECT_FALSE(bindInt("+-1"));
  EXPECT_FALSE(bindInt("1.5"));
  EXPECT_FALSE(bindInt("99999999999999999999"));
  EXPECT_FALSE(bindInt32("2147483648"));
  EXPECT_EQ(*bindInt32("-2147483648"), INT32_MIN);
  EXPECT_TRUE(*bindBool("T"));
  EXPECT_FALSE(*bindBool("False"));
  EXPECT_FALSE(bindBool("yes"));
}

TEST(SplitTest, CommaListsAreTrimmedAndEmptyPiecesDropped) {
  EXPECT_EQ(splitCommaSeperatedValue(" a, ,b ,, c"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(splitCommaSeperatedValue("").empty());
}

}  // namespace
}  // namespace zolvex::publish
