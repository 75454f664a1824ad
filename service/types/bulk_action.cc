/*
 * Derives repeatable ids for bulk actions, encodes cancel filters, tests messages and workflow
 * runs against them, and reads background tasks out of stream fields. Values under one filter key
 * are alternatives, while separate criteria must hold together. Both matchers lean on the same
 * small helpers, which treat an absent key and an empty value list alike as no restriction.
 * Nothing is kept between calls.
 */
#include "service/types/bulk_action.h"

#include <openssl/sha.h>

#include <algorithm>
#include <charconv>

#include "service/proto/message.pb.h"
#include "service/proto/workflow.pb.h"
#include "service/types/workflow.h"
#include "service/util/jsonutil/json_writer.h"
#include "service/util/url/url.h"

namespace zolvex::types {

// n stays out of the hash, so the same mode, kind and filter share one deduplication id at
// different n, while their action ids differ.
std::pair<std::string, std::string> NewActionIds(std::string_view mode, std::string_view kind,
                                                 CancelFilter& filter, int64_t n) {
  util::jsonutil::JsonWriter w;
  w.BeginObject();
  w.Key("Mode").String(mode);
  w.Key("Kind").String(kind);
  w.Key("Filter");
  // An empty filter is hashed as null, not as an empty array; changing this form would change the
  // resulting id.
  if (filter.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (auto& [key, values] : filter) {  // std::map: keys in ascending byte order
      // Without the sort, {b, a} and {a, b} would hash differently. Duplicates are kept, so {a, a}
      // and {a} give different ids.
      std::sort(values.begin(), values.end());
      w.BeginArray().String(key);
      for (const auto& v : values) w.String(v);
      w.EndArray();
    }
    w.EndArray();
  }
  w.EndObject();
  const std::string& json = w.str();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(json.data()), json.size(), digest);
  static const char* kHex = "0123456789abcdef";
  std::string dedup = kActionPrefix;
  for (unsigned char c : digest) {
    dedup.push_back(kHex[c >> 4]);
    dedup.push_back(kHex[c & 15]);
  }
  // Has to run before the return statement moves dedup away.
  std::string action = ActionIdAt(dedup, n);
  return {std::move(dedup), std::move(action)};
}

std::string ActionIdAt(std::string_view id, int64_t n) {
  std::string_view rest = id;
  // sizeof counts the terminating null, hence the minus 1. With n = 5, both "action_ab" and "ab"
  // become "action_5_ab".
  if (rest.rfind(kActionPrefix, 0) == 0) rest.remove_prefix(sizeof(kActionPrefix) - 1);
  return std::string(kActionPrefix) + std::to_string(n) + "_" + std::string(rest);
}

std::string ParseToDeduplicationId(std::string_view text) {
  if (text.rfind(kActionPrefix, 0) != 0) return std::string(text);
  std::string_view rest = text.substr(sizeof(kActionPrefix) - 1);
  size_t underscore = rest.find('_');
  // A bare deduplication id has no second underscore, since its digest is hexadecimal, so it comes
  // back as is. For "action_5_ab", rest is "5_ab" and the result is "action_ab".
  if (underscore == std::string_view::npos) return std::string(text);
  return std::string(kActionPrefix) + std::string(rest.substr(underscore + 1));
}

std::string EncodeFilter(const CancelFilter& filter) {
  std::string out;
  for (const auto& [key, values] : filter) {
    // A key with an empty value list adds nothing to the text.
    for (const auto& v : values) {
      if (!out.empty()) out.push_back('&');
      out += util::url::QueryEscape(key);
      out.push_back('=');
      out += util::url::QueryEscape(v);
    }
  }
  return out;
}

void SetFilterInt(CancelFilter& filter, const std::string& key, int64_t value) {
  // Zero means no bound, so nothing is stored; an entry already under the key stays as it was.
  if (value == 0) return;
  filter[key] = {std::to_string(value)};
}

int64_t FilterInt(const CancelFilter& filter, const std::string& key) {
  auto it = filter.find(key);
  if (it == filter.end() || it->second.empty()) return 0;
  std::string_view s = it->second[0];
  bool neg = false;
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return 0;
  // from_chars stops at the first character it can't use and would read "12x" as 12; this check
  // turns such text into 0.
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
  }
  int64_t v = 0;
  // from_chars accepts a minus sign but not a plus, so a leading plus is skipped. s[0] exists here
  // because digits is not empty.
  auto r = std::from_chars(s.data() + (s[0] == '+' ? 1 : 0), s.data() + s.size(), v);
  if (r.ec == std::errc::result_out_of_range) return neg ? INT64_MIN : INT64_MAX;
  if (r.ec != std::errc()) return 0;
  return v;
}

namespace {

// The pointer refers into the filter, so it holds only while that entry is neither changed nor
// removed.
const std::vector<std::string>* Values(const CancelFilter& f, const char* key) {
  auto it = f.find(key);
  if (it == f.end() || it->second.empty()) return nullptr;
  return &it->second;
}

bool OneOf(const CancelFilter& f, const char* key, const std::string& actual) {
  const auto* values = Values(f, key);
  if (values == nullptr) return true;
  return std::find(values->begin(), values->end(), actual) != values->end();
}

// A template because a message's labels and a run's labels may come in different container types.
template <typename Labels>
bool AnyLabel(const CancelFilter& f, const Labels& labels) {
  const auto* values = Values(f, "label");
  if (values == nullptr) return true;
  for (const auto& v : *values) {
    if (std::find(labels.begin(), labels.end(), v) != labels.end()) return true;
  }
  return false;
}

bool InDates(const CancelFilter& f, int64_t created_at) {
  int64_t from = FilterInt(f, "fromDate");
  // Both bounds are inclusive, and 0 switches a bound off, which also covers text that FilterInt
  // can't read.
  if (from != 0 && created_at < from) return false;
  int64_t to = FilterInt(f, "toDate");
  if (to != 0 && created_at > to) return false;
  return true;
}

bool HostAndPathMatch(const CancelFilter& f, const std::string& url) {
  // The URL is parsed only when host or path is restricted, so a malformed URL fails the match
  // only in that case.
  if (Values(f, "host") == nullptr && Values(f, "path") == nullptr) return true;
  auto u = util::url::Parse(url);
  if (!u.ok()) return false;
  return OneOf(f, "host", u->host) && OneOf(f, "path", u->path);
}

}  // namespace

// Keys not looked up here have no effect on the result.
bool MatchesCancelFilter(const CancelFilter& f, const proto::Message& m) {
  return OneOf(f, "url", m.url()) && OneOf(f, "topicName", m.topicname()) &&
         OneOf(f, "queueName", m.queuename()) && InDates(f, m.createdat()) &&
         OneOf(f, "scheduleId", m.scheduleid()) && OneOf(f, "callerIp", m.callerip()) &&
         OneOf(f, "flowControlKey", m.flowcontrolkey()) && AnyLabel(f, m.label()) &&
         HostAndPathMatch(f, m.url());
}

bool MatchesWorkflowCancelFilter(const CancelFilter& f, const proto::WorkflowRun& run) {
  if (const auto* urls = Values(f, "workflowUrl")) {
    const auto* exact_values = Values(f, "workflowUrlExactMatch");
    bool exact = exact_values != nullptr && (*exact_values)[0] == "true";
    bool any = false;
    for (const auto& u : *urls) {
      // The default is a prefix test; only a first value of exactly "true" asks for equality.
      if (exact ? run.url() == u : run.url().rfind(u, 0) == 0) {
        any = true;
        break;
      }
    }
    if (!any) return false;
  }
  return InDates(f, run.createdat()) && OneOf(f, "callerIp", run.callerip()) &&
         OneOf(f, "flowControlKey", proto::FlowControlKey(run)) &&
         AnyLabel(f, proto::Labels(run)) && HostAndPathMatch(f, run.url());
}

base::Result<BackgroundWorkerTask> ParseXMessageToBackgroundWorkerTask(std::string_view id,
                                                                       const StreamFields& fields) {
  auto text = [&](const char* name, std::string* out) -> base::Status {
    auto it = fields.find(name);
    if (it == fields.end()) {
      return base::Error(std::string("task `") + name + "` field is not a string");
    }
    *out = it->second;
    return base::Ok();
  };
  BackgroundWorkerTask t;
  ZV_RETURN_IF_ERROR(text("type", &t.Type));
  t.ID = std::string(id);
  // Other types pass with just Type and ID set, leaving the decision about them to the caller.
  if (t.Type == kTaskCancelQueue) {
    ZV_RETURN_IF_ERROR(text("user_id", &t.UserId));
    ZV_RETURN_IF_ERROR(text("queue_name", &t.QueueName));
  } else if (t.Type == kTaskCancelMessage) {
    ZV_RETURN_IF_ERROR(text("user_id", &t.UserId));
    ZV_RETURN_IF_ERROR(text("mode", &t.Mode));
    ZV_RETURN_IF_ERROR(text("action_id", &t.ActionId));
  }
  return t;
}

}  // namespace zolvex::types
