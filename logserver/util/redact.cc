#include "logserver/util/redact.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "service/types/callback.h"
#include "service/types/json_read.h"

namespace zolvex::logserver::util {

namespace pt = ::zolvex::types;

namespace {

void MaskText(std::string& s) {
  if (!s.empty()) s = kMaskedUrl;
}

// A failure step's output is the callback message it delivered, which names the failure URL.
std::string FailureUrlOf(const pt::StepInfo& s) {
  if (!s.IsFailureStep() || s.Out.empty()) return "";
  auto v = pt::ParseJson(s.Out);
  if (!v.ok()) return "";
  auto cb = pt::CallbackMessage::FromJson(*v);
  return cb.ok() ? cb->FailureCallback : "";
}

void AddStepUrls(const pt::StepInfo& s, std::vector<std::string>& urls) {
  urls.push_back(s.CallUrl);
  urls.push_back(s.InvokedWorkflowUrl);
  urls.push_back(FailureUrlOf(s));
}

// An error names the destination's URLs, and also URLs that none of them is: the one a
// destination redirected to, say, which may carry a signed query. Every one of them goes.
std::string MaskError(std::string text, const std::vector<std::string>& urls) {
  return MaskAnyUrls(MaskUrls(std::move(text), urls));
}

void MaskErrors(std::vector<pt::ErrorResponse>& errors, const std::vector<std::string>& urls) {
  for (auto& e : errors) e.Error = MaskError(std::move(e.Error), urls);
}

bool IsSchemeChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// What ends a URL written in a text: a blank or a control byte, a quote, an angle bracket.
bool EndsUrl(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u <= ' ' || u == 0x7f || c == '"' || c == '\'' || c == '`' || c == '<' || c == '>';
}

// Punctuation of the sentence around a URL rather than part of it.
bool IsTrailingPunctuation(char c) {
  return std::string_view(".,;:!?)]}").find(c) != std::string_view::npos;
}

void MaskStepErrors(pt::StepInfo& s, const std::vector<std::string>& urls) {
  MaskErrors(s.Errors, urls);
  MaskErrors(s.planStepErrors, urls);
  MaskErrors(s.resultStepErrors, urls);
}

}  // namespace

std::string MaskUrls(std::string text, std::vector<std::string> urls) {
  std::sort(urls.begin(), urls.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const auto& url : urls) {
    if (url.empty() || url == kMaskedUrl) continue;
    for (size_t at = text.find(url); at != std::string::npos; at = text.find(url, at + 1)) {
      text.replace(at, url.size(), kMaskedUrl);
    }
  }
  return text;
}

std::string MaskAnyUrls(std::string text) {
  constexpr std::string_view kSeparator = "://";
  std::string out;
  size_t done = 0;  // text[done, ...) is still to be copied
  for (size_t at = text.find(kSeparator); at != std::string::npos;
       at = text.find(kSeparator, at + kSeparator.size())) {
    size_t begin = at;
    while (begin > done && IsSchemeChar(text[begin - 1])) --begin;
    // A scheme begins with a letter.
    while (begin < at && !std::isalpha(static_cast<unsigned char>(text[begin]))) ++begin;
    size_t end = at + kSeparator.size();
    while (end < text.size() && !EndsUrl(text[end])) ++end;
    while (end > at + kSeparator.size() && IsTrailingPunctuation(text[end - 1])) --end;
    if (begin == at || end == at + kSeparator.size()) continue;  // no scheme, or nothing after
    out.append(text, done, begin - done);
    out.append(kMaskedUrl);
    done = end;
    at = end - kSeparator.size();
  }
  if (done == 0) return text;
  out.append(text, done, std::string::npos);
  return out;
}

void MaskDestinations(pt::Event& e) {
  e.Error = MaskError(std::move(e.Error), {e.Url, e.Callback, e.FailureCallback});
  MaskText(e.Host);
  MaskText(e.Path);
}

void MaskDestinations(pt::WorkflowEvent& e) {
  std::vector<std::string> urls = {e.WorkflowUrl};
  if (e.Step) AddStepUrls(*e.Step, urls);
  e.Error = MaskError(std::move(e.Error), urls);
  if (e.Step) MaskStepErrors(*e.Step, urls);
  MaskText(e.Host);
  MaskText(e.Path);
}

void MaskDestinations(pt::GroupWorkflowEventsResponse& r) {
  for (auto& run : r.WorkflowRuns) {
    std::vector<std::string> urls = {run.WorkflowUrl};
    if (run.Failure) urls.push_back(run.Failure->Url);
    for (const auto& s : run.Steps) AddStepUrls(s, urls);
    if (run.Grouped) {
      for (const auto& g : *run.Grouped) {
        for (const auto& s : g.Steps) AddStepUrls(s, urls);
      }
    }
    for (auto& s : run.Steps) MaskStepErrors(s, urls);
    if (run.Grouped) {
      for (auto& g : *run.Grouped) {
        for (auto& s : g.Steps) MaskStepErrors(s, urls);
      }
    }
    if (run.Failure) {
      MaskErrors(run.Failure->Errors, urls);
      MaskText(run.Failure->Url);
    }
  }
}

}  // namespace zolvex::logserver::util
