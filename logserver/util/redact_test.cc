/*
 * Checks that URLs vanish from the error texts of log events while the rest of each text survives.
 * The first two tests drive MaskUrls, which replaces given URLs, and MaskAnyUrls, which finds URLs
 * by their "://"; the others run both through the MaskDestinations overloads for messages,
 * workflow events and grouped runs. Most cases build an error with NetworkError and expect
 * kMaskedError, the same sentence around a "*". URL fields are expected to stay as they were,
 * except the failure function's.
 */
#include "logserver/util/redact.h"

#include <gtest/gtest.h>

#include "service/types/callback.h"
#include "service/types/workflow.h"

namespace zolvex::logserver::util {
namespace {

namespace pt = ::zolvex::types;

constexpr char kUrl[] = "http://127.0.0.1:7498/hook?apikey=SECRET";
// Begins with the whole of kUrl, so replacing kUrl first would leave "*&cb=1" behind.
constexpr char kCallback[] = "http://127.0.0.1:7498/hook?apikey=SECRET&cb=1";
constexpr char kFailure[] = "https://fail.example/f?token=FSECRET";

// The URL stands between quotes, which end it for MaskAnyUrls. The address after "dial tcp" has no
// "://", so it stays in the masked text as well.
std::string NetworkError(const std::string& url) {
  return "network error: Post \"" + url + "\": dial tcp 127.0.0.1:7498: connection refused";
}
const std::string kMaskedError = NetworkError("*");

// The cases call MaskUrls alone, so a URL missing from the list is expected to survive, as in "no
// urls". Empty entries must be skipped: an empty string is found at every position, and each "*"
// put in would lengthen the text and keep the search going.
TEST(MaskUrls, ReplacesEveryCopyOfEachUrlAndKeepsTheRest) {
  struct {
    const char* name;
    std::string text;
    std::vector<std::string> urls;
    std::string want;
  } cases[] = {
      {"one url", NetworkError(kUrl), {kUrl}, kMaskedError},
      {"twice", std::string(kUrl) + " then " + kUrl, {kUrl}, "* then *"},
      // The callback URL extends the destination's: it is replaced whole, whatever the order.
      {"longer first", "a " + std::string(kCallback) + " b " + kUrl, {kUrl, kCallback}, "a * b *"},
      {"absent", "connection refused", {kUrl}, "connection refused"},
      {"empty and masked urls", "x * y", {"", "*"}, "x * y"},
      {"no urls", NetworkError(kUrl), {}, NetworkError(kUrl)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MaskUrls(c.text, c.urls), c.want) << c.name;
  }
}

TEST(MaskAnyUrls, EveryUrlWrittenInATextAndNothingElse) {
  constexpr char kRedirect[] = "http://127.0.0.1:7578/presigned?X-Signature=topsecret123";
  struct {
    const char* name;
    std::string text, want;
  } cases[] = {
      {"quoted", NetworkError(kRedirect), kMaskedError},
      {"bare, then a colon", "Get " + std::string(kRedirect) + ": EOF", "Get *: EOF"},
      {"in brackets", "redirected (" + std::string(kRedirect) + "), stopped",
       "redirected (*), stopped"},
      {"two, any scheme and case", "HTTPS://a.example/x?t=1 then ftp://u:pw@b/y.", "* then *."},
      {"userinfo", "Post \"http://alice:s3cretpw@h/p\": EOF", "Post \"*\": EOF"},
      {"no url", "dial tcp 127.0.0.1:7578: connect: connection refused",
       "dial tcp 127.0.0.1:7578: connect: connection refused"},
      {"separator without a scheme or a rest", "a :// b x:// 1://c", "a :// b x:// 1://c"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MaskAnyUrls(c.text), c.want) << c.name;
  }
}

// Takes just the fields that MaskDestinations reads or changes; all others keep their defaults.
pt::Event MessageEvent(std::string error, std::string url, std::string callback,
                       std::string failure_callback, std::string host, std::string path) {
  pt::Event e;
  e.Error = std::move(error);
  e.Url = std::move(url);
  e.Callback = std::move(callback);
  e.FailureCallback = std::move(failure_callback);
  e.Host = std::move(host);
  e.Path = std::move(path);
  return e;
}

pt::ErrorResponse Err(std::string text) {
  pt::ErrorResponse e;
  e.Error = std::move(text);
  return e;
}

// Empty hosts and paths must stay empty: a "*" there would suggest a destination that was never
// recorded. In "redirect target" the URL in the error is none of the event's own, so only the
// MaskAnyUrls pass can remove it.
TEST(MaskDestinations, MessageEvent) {
  struct {
    const char* name;
    pt::Event in;
    std::string error, host, path;
  } cases[] = {
      {"destination", MessageEvent(NetworkError(kUrl), kUrl, "", "", "127.0.0.1:7498", "/hook"),
       kMaskedError, "*", "*"},
      {"callback message",
       MessageEvent("failed to validate URL (" + std::string(kCallback) + ")", kCallback, "", "",
                    "127.0.0.1:7498", ""),
       "failed to validate URL (*)", "*", ""},
      {"callback and failure callback named",
       MessageEvent(std::string(kCallback) + " " + kFailure, "http://other/", kCallback, kFailure,
                    "", ""),
       "* *", "", ""},
      {"no error", MessageEvent("", kUrl, "", "", "", "/hook"), "", "", "*"},
      // The destination answered with a redirect: the error names its target.
      {"redirect target",
       MessageEvent(NetworkError("http://127.0.0.1:7578/presigned?X-Signature=topsecret123"), kUrl,
                    "", "", "127.0.0.1:7498", "/hook"),
       kMaskedError, "*", "*"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Works on a copy, so that c.in still holds the URL from before the call for the last
    // comparison.
    pt::Event e = c.in;
    MaskDestinations(e);
    EXPECT_EQ(e.Error, c.error);
    EXPECT_EQ(e.Host, c.host);
    EXPECT_EQ(e.Path, c.path);
    // The display redaction masks the URLs themselves.
    EXPECT_EQ(e.Url, c.in.Url);
  }
}

// A failure step has no URL field that names the failure function; the URL sits in the callback
// message stored as JSON in Out. FailureUrlOf parses it from there, and only for a step of the
// failure type.
pt::StepInfo FailureStep() {
  pt::CallbackMessage cb;
  cb.FailureCallback = kFailure;
  cb.Url = kUrl;
  pt::StepInfo s;
  s.StepType = pt::kStepTypeFailure;
  s.Out = cb.ToJson();
  s.Errors = {Err(NetworkError(kFailure))};
  return s;
}

// The error of the event and those of its step are masked with one shared list: the run's URL plus
// the step's call, invoked workflow and failure URLs.
TEST(MaskDestinations, WorkflowEvent) {
  pt::StepInfo call;
  call.CallUrl = "https://api.example/v1?key=CSECRET";
  // One error with the step's own URL, one with no URL, which must come through unchanged, and one
  // with a URL that no field holds.
  call.Errors = {Err(NetworkError(call.CallUrl)), Err("timeout"),
                 Err(NetworkError("https://redirected.example/r?sig=RSECRET"))};
  pt::StepInfo invoke;
  invoke.InvokedWorkflowUrl = "https://other.example/wf?k=ISECRET";
  struct {
    const char* name;
    std::optional<pt::StepInfo> step;
    std::string error, want_error;
    std::vector<std::string> want_step_errors;
  } cases[] = {
      {"run url", std::nullopt, NetworkError(kUrl), kMaskedError, {}},
      {"call url",
       call,
       NetworkError(call.CallUrl),
       kMaskedError,
       {kMaskedError, "timeout", kMaskedError}},
      {"invoked workflow", invoke, NetworkError(invoke.InvokedWorkflowUrl), kMaskedError, {}},
      {"failure url", FailureStep(), NetworkError(kFailure), kMaskedError, {kMaskedError}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    pt::WorkflowEvent e;
    e.WorkflowUrl = kUrl;
    e.Host = "127.0.0.1:7498";
    e.Path = "/hook";
    e.Error = c.error;
    e.Step = c.step;
    MaskDestinations(e);
    EXPECT_EQ(e.Error, c.want_error);
    EXPECT_EQ(e.Host, "*");
    EXPECT_EQ(e.Path, "*");
    // Stays empty for an event without a step and for a step without errors, so both cases expect
    // {}.
    std::vector<std::string> got;
    if (e.Step) {
      for (const auto& x : e.Step->Errors) got.push_back(x.Error);
    }
    EXPECT_EQ(got, c.want_step_errors);
  }
}

// Covers the two shapes of a run: steps in groups with a separate failure function, and raw steps
// where the failure is itself a step.
TEST(MaskDestinations, GroupedRuns) {
  // Has no URL of its own; its error names the run's. It shows that the list gathered for the
  // whole run is applied to every step.
  pt::StepInfo step;
  step.Errors = {Err(NetworkError(kUrl))};
  pt::StepInfo call;
  call.CallUrl = "https://api.example/v1?key=CSECRET";
  call.Errors = {Err(NetworkError(call.CallUrl))};

  pt::WorkflowRun grouped;
  grouped.WorkflowUrl = kUrl;
  grouped.Grouped = std::vector<pt::GroupedSteps>{{{step, call}, "sequential"}};
  grouped.Failure = pt::FailureFunction{};
  grouped.Failure->Url = kFailure;
  // Three sources for the failure function's errors: its own URL, the run's URL, and one found
  // only by its "://".
  grouped.Failure->Errors = {Err(NetworkError(kFailure)), Err(NetworkError(kUrl)),
                             Err(NetworkError("http://elsewhere.example/?k=ESECRET"))};

  pt::WorkflowRun raw;  // raw steps: the failure URL comes from the failure step's output
  raw.WorkflowUrl = kUrl;
  raw.Steps = {step, FailureStep()};
  raw.Labels = {"l"};

  pt::GroupWorkflowEventsResponse r;
  r.WorkflowRuns = {grouped, raw};
  MaskDestinations(r);

  const pt::WorkflowRun& g = r.WorkflowRuns[0];
  // The failure URL is masked in place, which has to come after it was collected for the error
  // texts.
  EXPECT_EQ(g.Failure->Url, "*");
  // Stops the test on a wrong count; with an empty list the loop below would check nothing.
  ASSERT_EQ(g.Failure->Errors.size(), 3u);
  for (const auto& e : g.Failure->Errors) EXPECT_EQ(e.Error, kMaskedError);
  EXPECT_EQ((*g.Grouped)[0].Steps[0].Errors[0].Error, kMaskedError);
  EXPECT_EQ((*g.Grouped)[0].Steps[1].Errors[0].Error, kMaskedError);
  const pt::WorkflowRun& w = r.WorkflowRuns[1];
  EXPECT_EQ(w.Steps[0].Errors[0].Error, kMaskedError);
  EXPECT_EQ(w.Steps[1].Errors[0].Error, kMaskedError);
  // Fields that hold no destination pass through unchanged.
  EXPECT_EQ(w.Labels, std::vector<std::string>{"l"});
  // The display redaction masks the run's own URL.
  EXPECT_EQ(w.WorkflowUrl, kUrl);
}

}  // namespace
}  // namespace zolvex::logserver::util
