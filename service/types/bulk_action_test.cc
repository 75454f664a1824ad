/*
 * Checks the bulk action ids, cancel filters and task parsing, and also the stream events, event
 * JSON, callback messages and stored requests of the same namespace. Most tests compare against
 * exact JSON or error text, so a change in key order, escaping or wording shows up here. The
 * filter tests run tables of filters against one fixed message or run. The callback and request
 * tests also go through JSON and back, which ties each writer to its reader.
 */
#include "service/types/bulk_action.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "service/proto/event.pb.h"
#include "service/proto/message.pb.h"
#include "service/proto/workflow.pb.h"
#include "service/types/callback.h"
#include "service/types/event.h"
#include "service/types/json_read.h"
#include "service/types/request.h"
#include "service/types/workflow.h"

namespace zolvex::types {
namespace {

// Computes the digest apart from NewActionIds, so the test pins both the JSON that is hashed and
// the lower-case hex form.
std::string Sha256Hex(const std::string& s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  std::string out;
  static const char* kHex = "0123456789abcdef";
  for (unsigned char c : d) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

TEST(ActionIdTest, DeduplicationIdIsCanonical) {
  // The two filters hold the same values in different order, and must end up with the same
  // deduplication id although n differs as well.
  CancelFilter a = {{"url", {"https://b", "https://a&<"}}, {"label", {"x"}}};
  CancelFilter b = {{"label", {"x"}}, {"url", {"https://a&<", "https://b"}}};
  auto [dedup_a, action_a] = NewActionIds(kModeMessages, kBulkActionCancel, a, 1700000000000);
  auto [dedup_b, action_b] = NewActionIds(kModeMessages, kBulkActionCancel, b, 1);
  EXPECT_EQ(dedup_a, dedup_b);
  EXPECT_EQ(a.at("url")[0], "https://a&<");  // values sorted in place
  // Spelled out by hand to fix the hashed form: keys in byte order, each followed by its sorted
  // values, with & and < written as unicode escapes. A different escaping would change the ids.
  const std::string json =
      "{\"Mode\":\"zolvex\",\"Kind\":\"cancel\",\"Filter\":[[\"label\",\"x\"],"
      "[\"url\",\"https://a\\u0026\\u003c\",\"https://b\"]]}";
  EXPECT_EQ(dedup_a, "action_" + Sha256Hex(json));
  EXPECT_EQ(action_a, "action_1700000000000_" + Sha256Hex(json));
  EXPECT_EQ(ParseToDeduplicationId(action_a), dedup_a);
  // A deduplication id has no number part to strip, so parsing it again must leave it alone.
  EXPECT_EQ(ParseToDeduplicationId(dedup_a), dedup_a);
  EXPECT_EQ(ParseToDeduplicationId("other_1_x"), "other_1_x");
  // An id without the prefix gains one: "abc" with 5 gives "action_5_abc".
  EXPECT_EQ(ActionIdAt("abc", 5), "action_5_abc");
  EXPECT_EQ(LegacyActionId(dedup_a), dedup_a);
}

TEST(CancelFilterTest, Ints) {
  CancelFilter f;
  // Zero must not create an entry, or the filter would no longer count as empty and would hash
  // differently.
  SetFilterInt(f, "fromDate", 0);
  EXPECT_TRUE(f.empty());
  // A negative value has to survive the trip through text, sign included.
  SetFilterInt(f, "fromDate", -5);
  EXPECT_EQ(FilterInt(f, "fromDate"), -5);
  f["x"] = {"abc"};
  EXPECT_EQ(FilterInt(f, "x"), 0);
  // Twenty digits exceed the 64-bit range, so the result is held at the limit on the side of the
  // sign.
  f["big"] = {"99999999999999999999"};
  EXPECT_EQ(FilterInt(f, "big"), INT64_MAX);
  f["small"] = {"-99999999999999999999"};
  EXPECT_EQ(FilterInt(f, "small"), INT64_MIN);
  EXPECT_EQ(FilterInt(f, "absent"), 0);
  // Shows keys in map order, values in the order given, & escaped as %26 and a space as a plus
  // sign.
  EXPECT_EQ(EncodeFilter({{"b", {"x y"}}, {"a", {"1", "2&"}}}), "a=1&a=2%26&b=x+y");
}

// The cases cover missing restrictions, alternatives under one key, several keys together, both
// date limits, and fields the message leaves unset. The date 1000 matches its own creation time
// from either side, whereas 1001 as the start and 999 as the end do not. An unset flow control key
// reads as empty text and so matches an empty filter value.
TEST(CancelFilterTest, Messages) {
  proto::Message m;
  m.set_url("https://api.example:8443/hook?x=1");
  m.set_topicname("group");
  m.set_createdat(1000);
  m.set_callerip("1.2.3.4");
  m.add_label("red");
  struct Case {
    CancelFilter f;
    bool want;
  } cases[] = {
      {{}, true},
      {{{"url", {}}}, true},
      {{{"url", {"https://other", "https://api.example:8443/hook?x=1"}}}, true},
      {{{"url", {"https://API.example:8443/hook?x=1"}}}, false},
      {{{"topicName", {"group"}}, {"callerIp", {"1.2.3.4"}}}, true},
      {{{"queueName", {"q"}}}, false},
      {{{"fromDate", {"0"}}}, true},
      {{{"fromDate", {"1001"}}}, false},
      {{{"toDate", {"999"}}}, false},
      {{{"fromDate", {"1000"}}, {"toDate", {"1000"}}}, true},
      {{{"label", {"blue", "red"}}}, true},
      {{{"label", {"blue"}}}, false},
      {{{"host", {"api.example"}}}, false},  // the host part carries the port
      {{{"host", {"api.example:8443"}}, {"path", {"/hook"}}}, true},
      {{{"path", {"/other"}}}, false},
      {{{"scheduleId", {"scd"}}}, false},
      {{{"flowControlKey", {""}}}, true},
  };
  for (const auto& c : cases) {
    // The encoded filter names the failing case, though a key with an empty value list does not
    // appear in it.
    EXPECT_EQ(MatchesCancelFilter(c.f, m), c.want) << EncodeFilter(c.f);
  }
  // With no labels to compare, a label filter can't be met.
  proto::Message unlabelled;
  EXPECT_FALSE(MatchesCancelFilter({{"label", {"red"}}}, unlabelled));
  // Were this URL parsed, its path would be "/" and the filter would match; the false result comes
  // from the failed parse.
  proto::Message bad_url;
  bad_url.set_url("http://a b/");
  EXPECT_FALSE(MatchesCancelFilter({{"path", {"/"}}}, bad_url));
}

// Flow control key and labels are taken from the trigger headers here, not from fields of the run.
// The label header "a, b" yields two labels, so "b" matches while the whole text "a, b" does not.
// "TRUE" does not switch on exact matching, so that case still passes as a prefix.
TEST(CancelFilterTest, WorkflowRuns) {
  proto::WorkflowRun run;
  run.set_url("https://wf.example/api/workflow");
  run.set_createdat(50);
  run.set_callerip("5.6.7.8");
  (*run.mutable_triggerheaders())["Nelvora-Label"].add_values("a, b");
  (*run.mutable_triggerheaders())["Nelvora-Flow-Control-Key"].add_values("k1");
  struct Case {
    CancelFilter f;
    bool want;
  } cases[] = {
      {{{"workflowUrl", {"https://wf.example"}}}, true},
      {{{"workflowUrl", {"https://wf.example"}}, {"workflowUrlExactMatch", {"true"}}}, false},
      {{{"workflowUrl", {"https://wf.example"}}, {"workflowUrlExactMatch", {"TRUE"}}}, true},
      {{{"workflowUrl", {"https://wf.example/api/workflow"}}, {"workflowUrlExactMatch", {"true"}}},
       true},
      {{{"label", {"b"}}}, true},
      {{{"label", {"a, b"}}}, false},
      {{{"flowControlKey", {"k1"}}}, true},
      {{{"flowControlKey", {"k2"}}}, false},
      {{{"callerIp", {"5.6.7.8"}}, {"toDate", {"50"}}}, true},
      {{{"fromDate", {"51"}}}, false},
      {{{"host", {"wf.example"}}, {"path", {"/api/workflow"}}}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchesWorkflowCancelFilter(c.f, run), c.want) << EncodeFilter(c.f);
  }
}

// Each task type has its own required fields, read in a fixed order, so the error names the first
// one absent.
TEST(BackgroundTaskTest, Parse) {
  auto q = ParseXMessageToBackgroundWorkerTask(
      "1-1", {{"type", "cancel_queue"}, {"user_id", "u"}, {"queue_name", "q"}});
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q->ID, "1-1");
  EXPECT_EQ(q->QueueName, "q");
  auto m = ParseXMessageToBackgroundWorkerTask(
      "2-0",
      {{"type", "cancel_message"}, {"user_id", "u"}, {"mode", "workflow"}, {"action_id", "a"}});
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->Mode, "workflow");
  EXPECT_EQ(m->ActionId, "a");
  // type is read before the others, since it decides which of them are needed.
  EXPECT_EQ(ParseXMessageToBackgroundWorkerTask("3-0", {}).error().ToString(),
            "task `type` field is not a string");
  EXPECT_EQ(ParseXMessageToBackgroundWorkerTask("3-0", {{"type", "cancel_queue"}, {"user_id", "u"}})
                .error()
                .ToString(),
            "task `queue_name` field is not a string");
  // Both mode and action_id are absent; mode is reported because it is read first.
  EXPECT_EQ(
      ParseXMessageToBackgroundWorkerTask("3-0", {{"type", "cancel_message"}, {"user_id", "u"}})
          .error()
          .ToString(),
      "task `mode` field is not a string");
  // An unknown type is accepted, and its remaining fields stay empty.
  auto other = ParseXMessageToBackgroundWorkerTask("4-0", {{"type", "rebuild"}});
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->Type, "rebuild");
  EXPECT_EQ(other->UserId, "");
}

TEST(StreamEventTest, ReadBack) {
  proto::Event e;
  e.set_state(proto::DELIVERED);
  e.set_time(5);
  e.set_messageid("msg_1");
  // For a delivered event the time comes from the millisecond part of the stream id, replacing the
  // stored 5.
  auto read = XMessageToProtoEvent("1700000000000-5", {{"event", e.SerializeAsString()}});
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->id(), "1700000000000-5");
  EXPECT_EQ(read->time(), 1700000000000);

  // A requested event keeps its stored time, so a malformed stream id does no harm to it.
  e.set_state(proto::REQUESTED);
  auto requested = XMessageToProtoEvent("bad-id", {{"event", e.SerializeAsString()}});
  ASSERT_TRUE(requested.ok());
  EXPECT_EQ(requested->time(), 5);

  // Back in the delivered state, the same malformed id is an error, because the time must come
  // from it.
  e.set_state(proto::DELIVERED);
  EXPECT_EQ(XMessageToProtoEvent("bad-id", {{"event", e.SerializeAsString()}}).error().ToString(),
            "convert stream id to time invalid stream id: bad-id");
  // An absent event field and bytes that don't parse as a message give separate errors.
  EXPECT_EQ(XMessageToProtoEvent("1-1", {}).error().ToString(), "failed to parse event, got ");
  EXPECT_EQ(XMessageToProtoEvent("1-1", {{"event", "\x0a\x05x"}}).error().ToString(),
            "failed to unmarshal event, got proto: cannot parse invalid wire-format data");

  // Workflow events choose the time by their own state: a run start keeps the stored 7, while a
  // requested step takes the time of the stream id.
  proto::WorkflowEvent we;
  we.set_state(proto::RUN_STARTED);
  we.set_time(7);
  auto started =
      XMessageToProtoWorkflowEvent("1700000000000-5", {{"event", we.SerializeAsString()}});
  ASSERT_TRUE(started.ok());
  EXPECT_EQ(started->time(), 7);
  we.set_state(proto::REQUESTED);
  EXPECT_EQ(
      XMessageToProtoWorkflowEvent("1700000000000-5", {{"event", we.SerializeAsString()}})->time(),
      1700000000000);
}

// The first form shows which fields are written even when empty, including header as null; body
// and labels appear only once set.
TEST(EventJsonTest, Forms) {
  Event e;
  e.Time = 1;
  e.MessageId = "m";
  e.State = "CREATED";
  EXPECT_EQ(ToJson(e),
            "{\"time\":1,\"messageId\":\"m\",\"state\":\"CREATED\",\"url\":\"\",\"header\":null}");
  // The body is written as base64, so a control byte comes out as plain text.
  e.ResponseBody = "\x01";
  e.Labels = {"a"};
  EXPECT_EQ(ToJson(e),
            "{\"time\":1,\"messageId\":\"m\",\"state\":\"CREATED\",\"url\":\"\",\"header\":null,"
            "\"responseBody\":\"AQ==\",\"labels\":[\"a\"]}");
  ListEventsResponse page;
  EXPECT_EQ(ToJson(page), "{\"events\":[]}") << "an empty page is an empty list";
  // The empty name is left out, yet the group's empty events list is still written.
  GroupEventsResponse groups;
  groups.Cursor = "c";
  groups.Messages.push_back(GroupedEvents{"m", "", {}});
  EXPECT_EQ(ToJson(groups),
            "{\"cursor\":\"c\",\"messages\":[{\"messageId\":\"m\",\"events\":[]}]}");
  EXPECT_EQ(ToJson(GroupEventsResponse{}), "{\"messages\":[]}");
}

TEST(CallbackTest, CreateAndJson) {
  proto::Message m;
  m.set_messageid("msg_1");
  m.set_url("https://a/<x>");
  // Set to zero on purpose: maxRetries must appear in the JSON even then.
  m.set_maxretries(0);
  m.add_label("l1");
  m.add_label("l2");
  m.set_body("hi");
  auto cb = CreateCallbackMessage(200, {{"A", {"1"}}}, "ok", 2, "", m);
  // The single label is the first of the list, which is written in full beside it.
  EXPECT_EQ(cb.Label, "l1");
  EXPECT_EQ(cb.ToJson(),
            "{\"status\":200,\"header\":{\"A\":[\"1\"]},\"body\":\"b2s=\",\"retried\":2,"
            "\"sourceMessageId\":\"msg_1\",\"url\":\"https://a/<x>\",\"sourceBody\":\"aGk=\","
            "\"maxRetries\":0,\"label\":\"l1\",\"labels\":[\"l1\",\"l2\"]}");
  // The JSON lacks the empty fields, so this also shows that the reader accepts their absence.
  auto back = CallbackMessage::FromJson(*ParseJson(cb.ToJson()));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Body, "ok");
  EXPECT_EQ(back->Labels.size(), 2u);
}

// A request with fixed answers, whose two flags pick what Multipart returns. broken_form is tested
// first and wins when both are set; with neither set the result is an empty optional, meaning no
// form rather than a failure.
struct FakeRequest : IncomingRequest {
  bool multipart = false;
  bool broken_form = false;
  std::string Method() const override { return "POST"; }
  std::string RequestUri() const override { return "/v2/publish?x=1"; }
  std::string Scheme() const override { return "http"; }
  HeaderMap Headers() const override { return {{"Content-Type", {"text/plain"}}}; }
  std::string Host() const override { return "127.0.0.1:8080"; }
  base::Result<std::string> Body() override { return std::string("hello"); }
  base::Result<std::optional<ParsedMultipartForm>> Multipart() override {
    if (broken_form) return base::Error("multipart: NextPart: EOF");
    if (!multipart) return std::optional<ParsedMultipartForm>();
    ParsedMultipartForm f;
    f.values = {{"k", {"v"}}};
    f.files["upload"].push_back(UploadedFile{
        "a.txt", {{"Content-Type", {"text/plain"}}}, [] { return std::string("abc"); }});
    return std::optional<ParsedMultipartForm>(std::move(f));
  }
};

// Reuses one Request across three calls, so values left from an earlier call would be noticed.
TEST(RequestTest, SerializeAndReplay) {
  FakeRequest in;
  Request r;
  ASSERT_TRUE(SerializeRequest(in, &r).ok());
  // The length is that of the body "hello", 5 bytes, not of its base64 text.
  EXPECT_EQ(r.ContentLength, 5);
  EXPECT_EQ(ToJson(r),
            "{\"method\":\"POST\",\"url\":\"/v2/publish?x=1\",\"proto\":\"http\",\"protoMajor\":0,"
            "\"protoMinor\":0,\"header\":{\"Content-Type\":[\"text/plain\"]},\"body\":\"aGVsbG8=\","
            "\"contentLength\":5,\"host\":\"127.0.0.1:8080\"}");
  in.multipart = true;
  ASSERT_TRUE(SerializeRequest(in, &r).ok());
  ASSERT_TRUE(r.Multipart.has_value());
  EXPECT_EQ(r.Form, r.PostForm);
  // Goes through JSON to check that file contents survive, then turns the result into a replay,
  // whose file size 3 is the length of "abc".
  auto back = Request::FromJson(*ParseJson(ToJson(r)));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->Multipart->File.at("upload")[0].Data, "abc");
  ReplayRequest replay = ToReplay(*back);
  EXPECT_EQ(replay.Body, "hello");
  EXPECT_EQ(replay.Multipart->second.at("upload")[0].Size, 3);

  in.broken_form = true;
  EXPECT_FALSE(SerializeRequest(in, &r).ok());
  // The earlier calls had filled r with "POST", so the empty method shows that a failed call does
  // not leave old data behind.
  EXPECT_EQ(r.Method, "");
}

}  // namespace
}  // namespace zolvex::types
