/*
 * Rewrites an entry in place from its own body, which holds the step list. The library decoder is
 * tried first; only when it fails does the decoder here recover the leading bytes.
 */
#include "service/dlq/dlqshared/initial_request.h"

#include <string>
#include <string_view>

#include "service/proto/message.pb.h"
#include "service/types/workflow.h"
#include "service/util/base64/base64.h"
#include "service/util/httpconv/header.h"

namespace zolvex::dlq::dlqshared {
namespace {

int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The bytes of the whole quantums of `text` before the first one that does not decode: what a
// strict decoder has written when it meets the fault.
std::string DecodedPrefix(std::string_view text) {
  // Line breaks are taken out first so that the groups of four line up across them.
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') clean.push_back(c);
  }
  std::string out;
  // A tail shorter than four symbols is dropped: "aGVsbG8" gives "hel".
  for (size_t i = 0; i + 4 <= clean.size(); i += 4) {
    int v[4];
    int pad = 0;
    bool bad = false;
    for (int j = 0; j < 4; ++j) {
      char c = clean[i + j];
      // Padding counts only as the third or fourth symbol, and nothing else may follow it within
      // the group: "QQ==" is good, "QQ=A" is not.
      if (c == '=' && j >= 2) {
        ++pad;
        v[j] = 0;
        continue;
      }
      if (pad > 0) bad = true;
      v[j] = Sextet(c);
      if (v[j] < 0) bad = true;
    }
    if (bad) break;
    uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | v[3];
    out.push_back(static_cast<char>((n >> 16) & 0xff));
    // Each padding symbol drops one byte: "QQ==" packs to 0x410000 and, with pad at 2, yields just
    // "A".
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
    if (pad > 0) break;
  }
  return out;
}

}  // namespace

void SetInitialBodyAndHeaderForWorkflow(proto::Message& m, const logging::Logger& log) {
  if (m.workflowrunid().empty()) return;
  if (m.header().count(kHeaderWorkflowFailureCallback) > 0) return;
  auto steps = types::JsonUnmarshallWorkflowSteps(m.body());
  if (steps.ok() && !steps->empty()) {
    const types::WorkflowStep& first = steps->front();
    auto body = util::base64::Decode(first.Body);
    if (body.ok()) {
      m.set_body(*body);
    } else {
      m.set_body(DecodedPrefix(first.Body));
      log.Warn().Err(body.error()).Msg(kLogInitialBodyDecode);
    }
    *m.mutable_header() = util::httpconv::HttpHeaderToProto(first.Headers);
  }
  // Reached whether or not a first step was found.
  m.clear_callbackheader();
  m.clear_failurecallbackheader();
}

}  // namespace zolvex::dlq::dlqshared
