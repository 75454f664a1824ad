#include "logserver/util/redact.h"

#include <algorithm>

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

void MaskErrors(std::vector<pt::ErrorResponse>& errors, const std::vector<std::string>& urls) {
  for (auto& e : errors) e.Error = MaskUrls(std::move(e.Error), urls);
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

void MaskDestinations(pt::Event& e) {
  e.Error = MaskUrls(std::move(e.Error), {e.Url, e.Callback, e.FailureCallback});
  MaskText(e.Host);
  MaskText(e.Path);
}

void MaskDestinations(pt::WorkflowEvent& e) {
  std::vector<std::string> urls = {e.WorkflowUrl};
  if (e.Step) AddStepUrls(*e.Step, urls);
  e.Error = MaskUrls(std::move(e.Error), urls);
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
