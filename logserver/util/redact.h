// The destinations an admin view of the logs hides beyond the display redaction: the host and
// path cut from a destination, a failure function's URL, and every URL inside an error text
// (the destination's own and any other it names, such as a redirect's target). An error keeps the
// rest of its text, so the reader still sees why a delivery failed.
//
// The MaskDestinations functions run before the display redaction, while the URLs they look for
// are still in clear; they change only the value they are given and are safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "service/types/event.h"
#include "service/types/step_info.h"

namespace zolvex::logserver::util {

// What a hidden destination shows instead.
inline constexpr char kMaskedUrl[] = "*";

// `text` with every occurrence of each non-empty entry of `urls` replaced by "*". Longer entries
// go first, so a URL that extends another is replaced whole.
std::string MaskUrls(std::string text, std::vector<std::string> urls);

// `text` with every URL written in it replaced by "*": a scheme (a letter, then letters, digits,
// "+", "-" or "."), "://" and what follows up to a blank, a quote or an angle bracket, less the
// punctuation that closes a sentence or a bracket around it. An error names URLs beyond the
// destination's own (the target of a redirect, with its query), and an admin view shows none.
std::string MaskAnyUrls(std::string text);

// A message event: host and path, and every URL in its error.
void MaskDestinations(zolvex::types::Event& e);
// A workflow event: host and path, and every URL in its error and in the step's errors (the
// run's, the step's call, invoked workflow and failure function URLs among them).
void MaskDestinations(zolvex::types::WorkflowEvent& e);
// Every run of a grouped view: the failure function's URL, and every URL in every error of its
// steps and of its failure function.
void MaskDestinations(zolvex::types::GroupWorkflowEventsResponse& r);

}  // namespace zolvex::logserver::util
