/*
 * Runs an EventLogger against an embedded key-value server, reads back what it stored and compares
 * that with the expected records, counters and log lines. Some tests call the logging operations
 * and decode the resulting streams. Others inspect the commands that the Prepare methods return
 * and compare them with a record built by CreateEvent and encoded by Marshal, which serves as the
 * reference for content and for refusals. Messages with a workflow run id go to a separate stream
 * from plain ones, while the usage counters of both share one hash per user. Since the logging
 * operations return nothing, their failures are observed through a capturing log sink.
 */
#include "service/events/event_logger.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "service/logging/capture_sink.h"
#include "service/namespace/keys.h"
#include "service/proto/enums.h"
#include "service/proto/event.pb.h"
#include "service/proto/message.pb.h"
#include "service/proto/workflow.pb.h"
#include "service/testing/embedded_kv.h"
#include "service/types/event.h"
#include "service/types/workflow.h"

namespace zolvex::events {
namespace {

using std::chrono::system_clock;
using util::context::Background;

// Gives each test its own server, logger and sink, so stream positions, counters and log counts
// start from nothing. The read helpers use the same client as the logger and work per user, which
// lets one test keep several users apart.
class EventLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = *redisutil::NewRedisClient(kv_.URL(), 0);
    logger_ = std::make_unique<EventLogger>(client_);
    sink_ = std::make_shared<logging::CaptureSink>();
    // The logger under test takes its log as an argument on each call, so passing log_ is what
    // makes a failure countable in sink_.
    log_ = logging::CaptureLogger(sink_);
  }

  // Every entry of a stream, read back the way the log server reads it.
  std::vector<std::pair<std::string, types::StreamFields>> Entries(const std::string& key) {
    // The range from - to + returns entries in id order, which is the order of appending. Tests
    // rely on this when they address events by index.
    redis::Cmd c = client_->Do(Background(), {"XRANGE", key, "-", "+"});
    std::vector<std::pair<std::string, types::StreamFields>> out;
    for (const auto& e : c.Value().elements) {
      types::StreamFields f;
      const auto& kv = e.elements[1].elements;
      // An entry is a pair of its id and a flat list of alternating names and values. The bound i
      // + 1 < size keeps a list without a final value from being read past its end.
      for (size_t i = 0; i + 1 < kv.size(); i += 2) f[kv[i].str] = kv[i + 1].str;
      out.emplace_back(e.elements[0].str, std::move(f));
    }
    return out;
  }
  // Decodes each entry in two ways: straight from its bytes, and through the conversion from
  // stream fields. The field count is checked first because f[kEventField] would insert a missing
  // key and so hide its absence.
  std::vector<proto::Event> Events(const std::string& user) {
    std::vector<proto::Event> out;
    for (auto& [id, f] : Entries(ns::EventsStreamKey(user))) {
      EXPECT_EQ(f.size(), 1u);
      proto::Event e;
      EXPECT_TRUE(proto::Unmarshal(f[kEventField], &e).ok());
      EXPECT_TRUE(types::XMessageToProtoEvent(id, f).ok());
      out.push_back(std::move(e));
    }
    return out;
  }
  // Reads the workflow stream, whose entries hold a different record type under the same field
  // name as plain events.
  std::vector<proto::WorkflowEvent> WorkflowEvents(const std::string& user) {
    std::vector<proto::WorkflowEvent> out;
    for (auto& [id, f] : Entries(ns::WorkflowEventsStreamKey(user))) {
      proto::WorkflowEvent e;
      EXPECT_TRUE(proto::Unmarshal(f[kEventField], &e).ok());
      out.push_back(std::move(e));
    }
    return out;
  }
  // HGETALL answers with a flat list of field, value, field, value. A user with nothing counted
  // has no hash, which reads as an empty list and gives an empty map. The key must not hold
  // another type, as the command then fails and there is no list to read.
  std::map<std::string, std::string> Usage(const std::string& user) {
    auto v = client_->Do(Background(), {"HGETALL", ns::UsageMetricsKey(user)}).Texts();
    std::map<std::string, std::string> out;
    for (size_t i = 0; i + 1 < v->size(); i += 2) out[(*v)[i]] = (*v)[i + 1];
    return out;
  }

  // Declared first so that it is destroyed last: members go in reverse order, and the client and
  // logger are gone before the server they talk to.
  zolvex::testing::EmbeddedKv kv_;
  std::shared_ptr<redis::Client> client_;
  std::unique_ptr<EventLogger> logger_;
  std::shared_ptr<logging::CaptureSink> sink_;
  logging::Logger log_;
};

// A message without a workflow run id, so its events go to the plain stream. Its values differ
// from one another where a mix-up matters: creation and delivery time are 5000 ms apart, and the
// two callbacks have different hosts.
proto::Message PlainMessage() {
  proto::Message m;
  m.set_messageid("msg_1");
  m.set_url("https://example.com:8443/hook?a=1");
  m.set_method("PUT");
  m.set_body("hello");
  m.set_createdat(1700000000000);
  m.set_notbefore(1700000005000);
  m.set_maxretries(3);
  m.set_timeout(15000);
  m.set_callback("https://cb.example.com/");
  m.set_failurecallback("https://fcb.example.com/");
  m.set_callerip("10.0.0.1");
  m.set_queuename("q");
  m.set_flowcontrolkey("fck");
  m.set_rate(5);
  m.set_parallelism(2);
  m.set_period(60);
  m.set_retrydelayexpr("1000");
  m.add_label("l1");
  m.add_redactfields("body");
  (*m.mutable_header())["X-A"].add_values("1");
  (*m.mutable_callbackheader())["X-C"].add_values("2");
  // Response fields are filled in even though a new message would have none, so that a state which
  // ought to leave them out is caught if it copies them.
  m.set_responsestatus(500);
  m.set_responsebody("oops");
  m.set_duration(12);
  (*m.mutable_responseheader())["X-R"].add_values("3");
  return m;
}

TEST_F(EventLoggerTest, RequestedCarriesTheMessageAndCreatedOnlyItsTimes) {
  proto::Message m = PlainMessage();
  // Read before logging, as a lower bound for the CREATED event, which takes its time from the
  // clock. REQUESTED takes the message's creation time instead.
  int64_t before = types::NowMillis();
  logger_->LogRequested(Background(), "u", m, nullptr, log_);
  logger_->LogCreated(Background(), "u", m, log_);
  auto ev = Events("u");
  ASSERT_EQ(ev.size(), 2u);
  const proto::Event& req = ev[0];
  EXPECT_EQ(req.state(), proto::REQUESTED);
  EXPECT_EQ(req.time(), 1700000000000);  // the message's creation, not now
  // The record's own id stays empty. The id of an entry is assigned by the server on append and
  // lives beside the record, not in it.
  EXPECT_EQ(req.id(), "");
  EXPECT_EQ(req.userid(), "u");
  EXPECT_EQ(req.messageid(), "msg_1");
  EXPECT_EQ(req.body(), "hello");
  EXPECT_EQ(req.method(), "PUT");
  EXPECT_EQ(req.header().at("X-A").values(0), "1");
  EXPECT_EQ(req.callbackheader().at("X-C").values(0), "2");
  EXPECT_EQ(req.callback(), "https://cb.example.com/");
  EXPECT_EQ(req.failurecallback(), "https://fcb.example.com/");
  EXPECT_EQ(req.maxretries(), 3);
  EXPECT_EQ(req.timeout(), 15000);
  EXPECT_EQ(req.rate(), 5);
  EXPECT_EQ(req.parallelism(), 2);
  EXPECT_EQ(req.period(), 60);
  EXPECT_EQ(req.retrydelayexpr(), "1000");
  EXPECT_EQ(req.redactfields(0), "body");
  EXPECT_EQ(req.host(), "example.com:8443");
  EXPECT_EQ(req.path(), "/hook");
  EXPECT_EQ(req.queuename(), "q");
  EXPECT_EQ(req.flowcontrolkey(), "fck");
  EXPECT_EQ(req.label(0), "l1");
  EXPECT_EQ(req.callerip(), "10.0.0.1");
  EXPECT_EQ(req.responsestatus(), 0);  // response fields belong to ERROR and DELIVERED

  const proto::Event& created = ev[1];
  EXPECT_EQ(created.state(), proto::CREATED);
  EXPECT_GE(created.time(), before);
  EXPECT_EQ(created.nextdeliverytime(), 1700000005000);
  EXPECT_EQ(created.body(), "");
  EXPECT_EQ(created.method(), "");
  EXPECT_EQ(created.header_size(), 0);
  EXPECT_EQ(created.callback(), "");
  EXPECT_EQ(created.maxretries(), 0);
  EXPECT_EQ(created.url(), m.url());
  // Neither state counts.
  EXPECT_TRUE(Usage("u").empty());
}

// A message with every field set: texts named after their field, numbers from it (one of them
// negative), lists and header maps with an empty element, so that an event leaving out or
// mis-writing any field the record encoder would write shows.
proto::Message EveryFieldMessage() {
  proto::Message m;
  int header_maps = 0;
  // Walking the descriptor means that a string, integer or bool field added to the message later
  // is filled without a change here.
  const google::protobuf::Descriptor* d = m.GetDescriptor();
  const google::protobuf::Reflection* r = m.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const google::protobuf::FieldDescriptor* f = d->field(i);
    // The suffix is one character of two bytes, so a length counted in characters shows up as
    // wrong. Field 12 gets v12 plus that suffix: four characters, five bytes.
    const std::string text = "v" + std::to_string(f->number()) + "\xC3\xA9";
    // Maps must be tested first, because protobuf reports a map field as repeated too and the
    // branch below would otherwise take it.
    if (f->is_map()) {
      // Header maps are filled below through their own accessors.
      if (f->message_type()->map_value()->cpp_type() ==
          google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) {
        // Counted here and compared with the number of maps filled by hand below, so a header map
        // added to the message fails the test until it is listed there.
        ++header_maps;
      }
      continue;
    }
    if (f->is_repeated()) {
      if (f->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_STRING) {
        r->AddString(&m, f, text);
        // An empty element still has to be written: leaving out empty values applies to single
        // fields, and dropping one here would shorten the list.
        r->AddString(&m, f, "");
      }
      continue;
    }
    switch (f->cpp_type()) {
      case google::protobuf::FieldDescriptor::CPPTYPE_STRING:
        r->SetString(&m, f, text);
        break;
      case google::protobuf::FieldDescriptor::CPPTYPE_INT32:
        // Scaling by the field number gives each field its own value, so two swapped fields are
        // noticed. Field 7 holds 7000.
        r->SetInt32(&m, f, f->number() * 1000);
        break;
      case google::protobuf::FieldDescriptor::CPPTYPE_INT64:
        // Field 7 holds 7000000000000, more than 32 bits can carry, so a value cut to 32 bits does
        // not compare equal.
        r->SetInt64(&m, f, f->number() * int64_t{1000000000000});
        break;
      case google::protobuf::FieldDescriptor::CPPTYPE_BOOL:
        r->SetBool(&m, f, true);
        break;
      // Fields of other kinds, such as enums or nested messages, stay unset.
      default:
        break;
    }
  }
  // Every header map of the record, each with an entry of two values (one empty) and an
  // entry with an empty name and no values.
  int n = 0;
  // The bare index with an empty name in the loop is enough to create an entry, since a map's
  // operator[] inserts a default value for a missing key.
  for (auto* h : {m.mutable_header(), m.mutable_responseheader(), m.mutable_callbackheader(),
                  m.mutable_failurecallbackheader(), m.mutable_requestheaders()}) {
    const std::string text = "h" + std::to_string(++n) + "\xC3\xA9";
    (*h)["K" + text].add_values(text);
    (*h)["K" + text].add_values("");
    (*h)[""];
  }
  EXPECT_EQ(header_maps, n) << "a header map of the record is not filled here";
  // Replaces the generated text, which is no URL, with one that has a port, a query and non-ASCII
  // bytes in both host and path, so the derived fields are exercised as well.
  m.set_url("https://h\xC3\xA9.example.com:8443/p\xC3\xA9/q?a=1");
  // Protobuf's plain integer types write a negative number sign-extended to ten bytes, a case the
  // positive values above do not reach.
  m.set_parallelism(-3);
  // With a run id set, the message would be logged to the workflow stream and not as the plain
  // event these tests compare.
  m.clear_workflowrunid();
  return m;
}

// A message changed from EveryFieldMessage() for one case of a table.
// `cmd` (an XADD of five words) appends `want` to the user's events stream: its time, when
// `timed`, the caller's clock between `before` and `after`; and, when `same_bytes`, in exactly
// the bytes the record encoder writes.
void ExpectEventAppend(const std::vector<std::string>& cmd, proto::Event want, bool timed,
                       int64_t before, int64_t after, bool same_bytes) {
  // The user is fixed here, so callers must prepare their events for this same user.
  EXPECT_EQ(cmd[1], ns::EventsStreamKey("u\xC3\xA9"));
  EXPECT_EQ(cmd[3], kEventField);
  proto::Event got;
  // A failed assertion returns from this helper alone; the calling test goes on with its next
  // case.
  ASSERT_TRUE(proto::Unmarshal(cmd[4], &got).ok());
  if (timed) {
    EXPECT_GE(got.time(), before);
    EXPECT_LE(got.time(), after);
    // The expected record was built by a separate call with its own clock reading. Taking over the
    // time, once it is known to be in range, lets the comparison below cover the remaining fields
    // exactly.
    want.set_time(got.time());
  }
  // Compares maps by key whatever the order of their entries, so it holds for records with
  // headers, where the encoded bytes may differ from one encoding to the next.
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(got, want))
      << proto::String(got) << "\n"
      << proto::String(want);
  if (same_bytes) {
    // The caller must already have checked that the expected record encodes, as the result is
    // dereferenced without a test.
    EXPECT_EQ(cmd[4], *proto::Marshal(want));
  }
}

// One row of a table: a label for the failure trace and a change made in place to a freshly filled
// message. A plain function pointer suffices because the lambdas capture nothing.
struct SpoilCase {
  const char* name;
  void (*spoil)(proto::Message&);
};

TEST_F(EventLoggerTest, PreparedRequestedAndCreatedAreTheRecordsTheGeneralPathWrites) {
  const SpoilCase cases[] = {
      {"every field", [](proto::Message&) {}},
      {"zero fields", [](proto::Message& m) { m = proto::Message(); }},
      {"bad header value",
       [](proto::Message& m) { (*m.mutable_header())["X"].add_values("\xFF"); }},
      {"bad header name", [](proto::Message& m) { (*m.mutable_callbackheader())["\xFF"]; }},
      {"bad label", [](proto::Message& m) { m.add_label("\xC3"); }},
      {"bad url", [](proto::Message& m) { m.set_url("http://a/\xFF"); }},
      {"bad method", [](proto::Message& m) { m.set_method("\xFF"); }},
      {"bad body is bytes", [](proto::Message& m) { m.set_body("\xFF"); }},
  };
  // Of the 16 combinations, 7 are refused: the bad header value, header name and method once each,
  // for REQUESTED, and the bad label and bad URL twice each.
  int refused = 0;
  for (const SpoilCase& c : cases) {
    SCOPED_TRACE(c.name);
    proto::Message m = EveryFieldMessage();
    c.spoil(m);
    for (proto::EventState state : {proto::REQUESTED, proto::CREATED}) {
      SCOPED_TRACE(proto::EnumName(state));
      const int64_t before = types::NowMillis();
      EventLogger::Prepared p = state == proto::REQUESTED
                                    ? logger_->PrepareRequested("u\xC3\xA9", m, nullptr, log_)
                                    : logger_->PrepareCreated("u\xC3\xA9", m, log_);
      const int64_t after = types::NowMillis();
      proto::Event want = CreateEvent("u\xC3\xA9", m, state,
                                      state == proto::CREATED ? m.notbefore() : 0, "", "", "");
      // The reference encoder decides whether a refusal is expected. Text fields must be valid
      // UTF-8 to encode, while the body is bytes and may hold anything. A refused event must leave
      // no command behind, not a partial one.
      if (!proto::Marshal(want).ok()) {
        EXPECT_TRUE(p.commands.empty());
        ++refused;
        continue;
      }
      // One command, because neither state is counted: a counted one would have an increment in
      // front of the append.
      ASSERT_EQ(p.commands.size(), 1u);
      EXPECT_FALSE(p.counted);
      EXPECT_FALSE(p.workflow);
      const auto& cmd = p.commands[0];
      ASSERT_EQ(cmd.size(), 5u);
      EXPECT_EQ(cmd[0], "XADD");
      EXPECT_EQ(cmd[2], "*");
      // Zero fields are left out, as the record encoder leaves them.
      ExpectEventAppend(cmd, want, state == proto::CREATED, before, after,
                        /*same_bytes=*/m.header_size() == 0);
    }
  }
  // What failed to encode was logged as the general path logs it: a bad header only
  // REQUESTED carries, a bad label or URL both events.
  EXPECT_EQ(refused, 7);
  // The sink is not reset between cases, so the total equals the refusals only if each of them
  // logged exactly once and nothing else did.
  EXPECT_EQ(sink_->Count(kLogEventFailed), refused);
}

// The events of an attempt's outcome (any state, with its error, caller IP and DLQ id) are the
// records the record encoder writes, and a text that is not UTF-8 refuses the event as it does.
TEST_F(EventLoggerTest, PreparedOutcomesAreTheRecordsTheGeneralPathWrites) {
  const SpoilCase cases[] = {
      {"every field", [](proto::Message&) {}},
      {"zero fields", [](proto::Message& m) { m = proto::Message(); }},
      {"no response header", [](proto::Message& m) { m.clear_responseheader(); }},
      {"bad response header",
       [](proto::Message& m) { (*m.mutable_responseheader())["X"].add_values("\xFF"); }},
      {"bad label", [](proto::Message& m) { m.add_label("\xC3"); }},
      {"bad response body is bytes", [](proto::Message& m) { m.set_responsebody("\xFF"); }},
      {"negative status", [](proto::Message& m) { m.set_responsestatus(-2); }},
  };
  const proto::EventState states[] = {proto::ACTIVE,    proto::ERROR,  proto::RETRY,
                                      proto::DELIVERED, proto::FAILED, proto::CANCELED,
                                      proto::CREATED};
  // Expected to reach 16: the bad label fails in 7 states and the bad response header in one, and
  // each combination runs with and without a caller IP.
  int refused = 0;
  for (const SpoilCase& c : cases) {
    SCOPED_TRACE(c.name);
    proto::Message m = EveryFieldMessage();
    c.spoil(m);
    for (proto::EventState state : states) {
      for (const char* ip : {"", "10.1.2.3"}) {
        SCOPED_TRACE(std::string(proto::EnumName(state)) + " ip " + ip);
        // The error text ends in a byte that is not valid UTF-8, yet the ERROR event must still
        // encode. Refusing it would push the count of refusals past its expected value.
        const std::string error = state == proto::ERROR ? "HTTP status 5\xFF" : "";
        const int64_t before = types::NowMillis();
        // The delivery time is passed for every state, whether or not the state keeps it. The
        // comparison with CreateEvent settles which records carry it.
        EventLogger::Prepared p =
            logger_->Prepare("u\xC3\xA9", m, state, 1700000099000, nullptr, log_, error, ip,
                             state == proto::FAILED ? "dlq\xC3\xA9" : "");
        const int64_t after = types::NowMillis();
        proto::Event want = CreateEvent("u\xC3\xA9", m, state, 1700000099000, error, ip,
                                        state == proto::FAILED ? "dlq\xC3\xA9" : "");
        if (!proto::Marshal(want).ok()) {
          EXPECT_TRUE(p.commands.empty());
          ++refused;
          continue;
        }
        // The states in the table other than these two add to the day's usage, which puts a
        // counter command ahead of the append.
        const bool counted = state != proto::ACTIVE && state != proto::CREATED;
        ASSERT_EQ(p.commands.size(), counted ? 2u : 1u);
        EXPECT_EQ(p.counted, counted);
        EXPECT_EQ(p.stream, ns::EventsStreamKey("u\xC3\xA9"));
        if (counted) {
          EXPECT_EQ(p.commands[0],
                    (std::vector<std::string>{"HINCRBY", ns::UsageMetricsKey("u\xC3\xA9"),
                                              UsageMetricsField(system_clock::now(), state), "1"}));
        }
        // The append is the last command in both shapes, with a counter before it or alone.
        const auto& cmd = p.commands.back();
        ASSERT_EQ(cmd.size(), 5u);
        EXPECT_EQ(cmd[0], "XADD");
        // Without a header map in the record the order of fields is fixed: the same bytes.
        ExpectEventAppend(cmd, want, /*timed=*/true, before, after,
                          /*same_bytes=*/m.responseheader_size() == 0 || state != proto::ERROR);
      }
    }
  }
  // Only the bad label (every state) and the bad response header (ERROR only) are refused.
  EXPECT_EQ(refused, 2 * (7 + 1));
  EXPECT_EQ(sink_->Count(kLogEventFailed), refused);
}

// The stream of a publish's events is kept for the last user: users in turn each get their own.
TEST_F(EventLoggerTest, PreparedEventsOfUsersInTurnGoToEachUsersStream) {
  const proto::Message m = EveryFieldMessage();
  // The order covers a change of user, a repeat and a return to an earlier one. Since u1 is a
  // prefix of u10, a kept key matched by prefix would also be caught.
  for (const char* user : {"u1", "u2", "u2", "u1", "u10"}) {
    SCOPED_TRACE(user);
    for (const EventLogger::Prepared& p : {logger_->PrepareRequested(user, m, nullptr, log_),
                                           logger_->PrepareCreated(user, m, log_)}) {
      ASSERT_EQ(p.commands.size(), 1u);
      EXPECT_EQ(p.commands[0][1], ns::EventsStreamKey(user));
    }
  }
}

TEST_F(EventLoggerTest, OutcomesCarryTheirOwnFieldsAndCountPerUtcDay) {
  proto::Message m = PlainMessage();
  logger_->LogActive(Background(), "u", m, log_);
  logger_->LogError(Background(), "u", m, "HTTP status 500", log_);
  logger_->LogRetry(Background(), "u", m, 1700000099000, log_);
  logger_->LogDelivered(Background(), "u", m, log_);
  logger_->LogFailed(Background(), "u", m, "dlq-1", log_);
  proto::Message no_ip = m;
  no_ip.set_callerip("10.9.9.9");
  logger_->LogCancelled(Background(), "u", no_ip, "", log_);
  logger_->LogCancelled(Background(), "u", m, "192.168.1.1", log_);
  // Eight calls are made but seven events are expected: this state leaves neither an event nor a
  // count.
  logger_->Log(Background(), "u", m, proto::CANCEL_REQUESTED, 0, nullptr, log_, "", "", "");
  auto ev = Events("u");
  ASSERT_EQ(ev.size(), 7u);
  EXPECT_EQ(ev[0].state(), proto::ACTIVE);
  // The message holds status 500 at this point, so the zero shows that ACTIVE leaves response
  // fields out.
  EXPECT_EQ(ev[0].responsestatus(), 0);
  EXPECT_EQ(ev[1].state(), proto::ERROR);
  EXPECT_EQ(ev[1].error(), "HTTP status 500");
  EXPECT_EQ(ev[1].responsestatus(), 500);
  EXPECT_EQ(ev[1].responsebody(), "oops");
  EXPECT_EQ(ev[1].responseheader().at("X-R").values(0), "3");
  EXPECT_EQ(ev[1].duration(), 12);
  EXPECT_EQ(ev[2].state(), proto::RETRY);
  EXPECT_EQ(ev[2].nextdeliverytime(), 1700000099000);
  EXPECT_EQ(ev[3].state(), proto::DELIVERED);
  EXPECT_EQ(ev[3].responsestatus(), 500);
  // DELIVERED carries the status and duration but not the response body, which ERROR does carry.
  EXPECT_EQ(ev[3].responsebody(), "");
  EXPECT_EQ(ev[3].duration(), 12);
  EXPECT_EQ(ev[4].state(), proto::FAILED);
  EXPECT_EQ(ev[4].dlqid(), "dlq-1");
  EXPECT_EQ(ev[5].callerip(), "10.9.9.9");  // no IP given: the message's own
  EXPECT_EQ(ev[6].callerip(), "192.168.1.1");
  EXPECT_EQ(ev[3].dlqid(), "");

  const std::string day = UTCDate(system_clock::now());
  // Both cancellations add to the same field, giving 2. ACTIVE is logged but not counted, so seven
  // events make six counts.
  EXPECT_EQ(Usage("u"), (std::map<std::string, std::string>{{day + ":CANCELED", "2"},
                                                            {day + ":DELIVERED", "1"},
                                                            {day + ":ERROR", "1"},
                                                            {day + ":FAILED", "1"},
                                                            {day + ":RETRY", "1"}}));

  // The day is the UTC calendar date: a minute before and after midnight are two days.
  auto t = system_clock::from_time_t(1741564740);  // 2025-03-09 23:59:00 UTC
  EXPECT_EQ(UsageMetricsField(t, proto::DELIVERED), "2025-03-09:DELIVERED");
  EXPECT_EQ(UsageMetricsField(t + std::chrono::minutes(2), proto::DELIVERED),
            "2025-03-10:DELIVERED");
}

// Eight calls must give eight entries in the workflow stream, in call order, and none in the plain
// one.
TEST_F(EventLoggerTest, WorkflowMessagesAndRunsGoToTheWorkflowStream) {
  proto::Message m = PlainMessage();
  m.set_workflowrunid("wfr_1");
  m.set_workflowurl("https://wf.example.com/run");
  m.set_workflowcreatedat(1700000000001);
  proto::StepInfo step;
  step.set_stepname("first");
  logger_->LogRequested(Background(), "u", m, &step, log_);
  logger_->LogFailed(Background(), "u", m, "dlq-2", log_);
  logger_->LogWaiterAdded(Background(), "u", step, "https://wf.example.com/run", 11, "wfr_1",
                          "1.2.3.4", log_);
  // Describes the parent run that invokes wfr_1. The INVOKED event is filed under the parent's run
  // id, while the child's id and body go into its step info.
  proto::InvokerContext inv;
  inv.set_workflowrunid("wfr_parent");
  inv.set_workflowurl("https://wf.example.com/parent");
  inv.mutable_step()->set_stepid(4);
  inv.mutable_step()->set_stepname("call child");
  // The 22 is the parent's creation time. It comes back as the workflow creation time of INVOKED
  // and as the invoker's creation time of RUN_STARTED.
  logger_->LogInvoked(Background(), "u", 22, inv, m, "child body", log_);
  logger_->LogWorkflowRunStarted(Background(), "u", "https://wf.example.com/run", "wfr_1", 33, &inv,
                                 22, {"a"}, "1.2.3.4", "fk", {"body"}, log_);
  logger_->LogWorkflowRunSuccess(Background(), "u", "https://wf.example.com/run", "wfr_1", 33,
                                 "done", "1.2.3.4", {"a"}, "fk", log_);
  logger_->LogWorkflowRunFailed(Background(), "u", "https://wf.example.com/run", "wfr_1", 33,
                                "dlq-3", "", {}, "", log_);
  logger_->LogWorkflowRunCancelled(Background(), "u", "https://wf.example.com/run", "wfr_1", 33, "",
                                   {}, "", log_);
  EXPECT_TRUE(Events("u").empty());
  auto ev = WorkflowEvents("u");
  ASSERT_EQ(ev.size(), 8u);
  EXPECT_EQ(ev[0].state(), proto::REQUESTED);
  EXPECT_EQ(ev[0].stepinfo().stepname(), "first");
  EXPECT_EQ(ev[0].workflowrunid(), "wfr_1");
  EXPECT_EQ(ev[0].host(), "wf.example.com");
  EXPECT_EQ(ev[1].state(), proto::FAILED);
  EXPECT_EQ(ev[1].dlqid(), "");  // a workflow message event does not carry it
  EXPECT_EQ(ev[2].state(), proto::WAITER_ADDED);
  EXPECT_EQ(ev[2].workflowcreatedat(), 11);
  EXPECT_EQ(ev[2].callerip(), "1.2.3.4");
  const proto::WorkflowEvent& invoked = ev[3];
  EXPECT_EQ(invoked.state(), proto::INVOKED);
  EXPECT_EQ(invoked.workflowrunid(), "wfr_parent");
  EXPECT_EQ(invoked.workflowcreatedat(), 22);
  EXPECT_EQ(invoked.stepinfo().calltype(), "invoke");
  EXPECT_EQ(invoked.stepinfo().stepid(), 4);
  EXPECT_EQ(invoked.stepinfo().stepname(), "call child");
  EXPECT_EQ(invoked.stepinfo().invokedworkflowrunid(), "wfr_1");
  EXPECT_EQ(invoked.stepinfo().invokedworkflowbody(), "child body");
  // The step's creation and the event's time must be the same value, which two separate clock
  // readings would not guarantee.
  EXPECT_EQ(invoked.stepinfo().stepcreatedat(), invoked.time());
  // Searching backwards from position 0 can match only at the start, so this tests for the prefix;
  // the rest of the id is left open.
  EXPECT_EQ(invoked.stepinfo().messageid().rfind("invoke_", 0), 0u);
  EXPECT_EQ(invoked.callerip(), "10.0.0.1");
  EXPECT_EQ(ev[4].state(), proto::RUN_STARTED);
  // The run's creation time as passed in, not the clock.
  EXPECT_EQ(ev[4].time(), 33);
  EXPECT_EQ(ev[4].invokerworkflowrunid(), "wfr_parent");
  EXPECT_EQ(ev[4].invokerworkflowcreatedat(), 22);
  EXPECT_EQ(ev[4].redactfields(0), "body");
  EXPECT_EQ(ev[5].state(), proto::RUN_SUCCESS);
  EXPECT_EQ(ev[5].workflowrunresponse(), "done");
  EXPECT_EQ(ev[5].redactfields_size(), 0);
  EXPECT_EQ(ev[6].dlqid(), "dlq-3");
  EXPECT_EQ(ev[7].state(), proto::RUN_CANCELED);

  const std::string day = UTCDate(system_clock::now());
  // Workflow events count in the same hash as plain ones. Of the eight, four count: REQUESTED,
  // WAITER_ADDED, INVOKED and RUN_STARTED do not.
  EXPECT_EQ(Usage("u"), (std::map<std::string, std::string>{{day + ":FAILED", "1"},
                                                            {day + ":RUN_CANCELED", "1"},
                                                            {day + ":RUN_FAILED", "1"},
                                                            {day + ":RUN_SUCCESS", "1"}}));
}

TEST_F(EventLoggerTest, AMessageWithAnUnparsableUrlIsStillLogged) {
  proto::Message m = PlainMessage();
  // The bracket of the IPv6 host is never closed, so no host or path can be derived. The event
  // keeps the URL as given and leaves both empty.
  m.set_url("http://[::1");
  logger_->LogActive(Background(), "u", m, log_);
  auto ev = Events("u");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].url(), "http://[::1");
  EXPECT_EQ(ev[0].host(), "");
  EXPECT_EQ(ev[0].path(), "");
}

// Paths are logged decoded; one whose escapes decode to bytes that are not UTF-8 is kept as
// written, so that its events still encode. Texts of workflow events that came from outside
// are made valid UTF-8 for the same reason.
TEST_F(EventLoggerTest, EscapesThatDecodeToInvalidUtf8StillLogEveryEvent) {
  // Each pair is the path as written and as logged. In the last one a valid escape stands beside
  // invalid ones: the path is kept whole, with %C3%A9 undecoded and the case of the hex digits
  // unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"/a%20b", "/a b"},
      {"/caf%C3%A9", "/caf\xC3\xA9"},
      {"/%ff", "/%ff"},
      {"/caf%C3%A9/%fe%FF", "/caf%C3%A9/%fe%FF"},
  };
  for (const auto& [written, logged] : cases) {
    SCOPED_TRACE(written);
    // A user per case gives each its own streams, so the counts of 4 and 2 entries hold on every
    // round.
    const std::string user = "u" + written;
    proto::Message m = PlainMessage();
    m.set_url("http://127.0.0.1:9" + written + "?q=%ff");
    logger_->LogRequested(Background(), user, m, nullptr, log_);
    logger_->LogCreated(Background(), user, m, log_);
    logger_->LogActive(Background(), user, m, log_);
    logger_->LogError(Background(), user, m, "boom", log_);
    auto ev = Events(user);
    ASSERT_EQ(ev.size(), 4u);
    for (const auto& e : ev) {
      EXPECT_EQ(e.url(), m.url());
      EXPECT_EQ(e.host(), "127.0.0.1:9");
      EXPECT_EQ(e.path(), logged);
    }

    // From here on the same message is logged to the workflow stream. The plain events were read
    // before this change.
    m.set_workflowrunid("wfr_1");
    m.set_workflowurl("http://127.0.0.1:9" + written);
    logger_->LogError(Background(), user, m, "bad \xff answer", log_);
    // C3 opens a two-byte sequence, but 28 is an ordinary parenthesis and cannot continue it. Just
    // the C3 is replaced, by the three bytes EF BF BD, and the parenthesis stays.
    logger_->LogWorkflowRunSuccess(Background(), user, m.workflowurl(), "wfr_1", 33,
                                   "done \xC3\x28", "1.2.3.4", {}, "", log_);
    auto wev = WorkflowEvents(user);
    ASSERT_EQ(wev.size(), 2u);
    EXPECT_EQ(wev[0].path(), logged);
    EXPECT_EQ(wev[0].error(), "bad \xEF\xBF\xBD answer");
    EXPECT_EQ(wev[1].path(), logged);
    EXPECT_EQ(wev[1].workflowrunresponse(), "done \xEF\xBF\xBD(");
  }
  // A refused event would be missing from its stream and logged here; zero over the whole table
  // confirms that each one was encoded.
  EXPECT_EQ(sink_->Count(kLogEventFailed), 0);
  EXPECT_EQ(sink_->Count(kLogWorkflowEventFailed), 0);
}

TEST_F(EventLoggerTest, AnUnreachableStoreCostsOneLoggedLineAndNoWait) {
  kv_.Stop();
  auto start = std::chrono::steady_clock::now();
  logger_->LogDelivered(Background(), "u", PlainMessage(), log_);
  // The logging call is synchronous and sits on the caller's path, so a dead store must fail it
  // within a bound and not hang it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(sink_->Count(kLogEventFailed), 1);
  EXPECT_EQ(sink_->Count("failed to append event to stream, pipeline failed"), 1);
  kv_.Start();
}

TEST_F(EventLoggerTest, AFailedCounterIsToldApartFromAFailedAppend) {
  // The usage hash is of the wrong type: the counter fails, the append is still made.
  client_->Do(Background(), {"SET", ns::UsageMetricsKey("u"), "not a hash"});
  // LogEvent hands its status back to the caller, where LogDelivered, used further down, turns the
  // same failure into a log line.
  base::Status st = logger_->LogEvent(
      Background(), "u", CreateEvent("u", PlainMessage(), proto::DELIVERED, 0, "", "", ""));
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().ToString().find("failed to increase usage metrics"), std::string::npos)
      << st.error();
  EXPECT_NE(st.error().ToString().find("failed to increase usage metrics"), std::string::npos);
  // Commands in a pipeline run independently, so the refused increment does not stop the append
  // that follows it.
  EXPECT_EQ(Events("u").size(), 1u);
  // The logging operation tells the same apart in its one logged line.
  logger_->LogDelivered(Background(), "u", PlainMessage(), log_);
  EXPECT_EQ(sink_->Count(kLogEventFailed), 1);
  EXPECT_EQ(sink_->Count("failed to increase usage metrics"), 1);
  EXPECT_EQ(Events("u").size(), 2u);
}

TEST_F(EventLoggerTest, ConcurrentCallersEachGetTheirOwnOutcomeAndEveryEntryOnce) {
  // Callers logging at once share pipelines: each entry is written once, and one user's
  // refused counter fails that user's calls alone.
  client_->Do(Background(), {"SET", ns::UsageMetricsKey("bad"), "not a hash"});
  // 16 threads of 50 calls make 800 entries. Four users share them, so each has 4 threads and 200
  // entries.
  constexpr int kThreads = 16, kPerThread = 50;
  std::atomic<int> bad_failed{0}, good_failed{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      // Threads 0, 4, 8 and 12 log as the user with the broken counter; threads 1, 5, 9 and 13 as
      // u1, and so on. Failing and working users are thus interleaved.
      const std::string user = t % 4 == 0 ? "bad" : "u" + std::to_string(t % 4);
      for (int i = 0; i < kPerThread; ++i) {
        proto::Message m = PlainMessage();
        // Thread and round make each message id unique, for example m3_17, so a repeated entry can
        // be recognised.
        m.set_messageid("m" + std::to_string(t) + "_" + std::to_string(i));
        base::Status st = logger_->LogEvent(Background(), user,
                                            CreateEvent(user, m, proto::DELIVERED, 0, "", "", ""));
        if (!st.ok()) (user == "bad" ? bad_failed : good_failed)++;
      }
    });
  }
  // The joins must come first: until then calls may still be appending, and the streams and counts
  // would be incomplete.
  for (auto& t : ts) t.join();
  EXPECT_EQ(good_failed.load(), 0);
  EXPECT_EQ(bad_failed.load(), kThreads / 4 * kPerThread);
  // Both numbers are needed: the total alone would miss one entry lost and another written twice,
  // which the distinct ids reveal.
  std::set<std::string> ids;
  size_t total = 0;
  for (const std::string user : {"bad", "u1", "u2", "u3"}) {
    for (const auto& e : Events(user)) {
      ids.insert(e.messageid());
      ++total;
    }
    // This user's usage key holds a string, so it cannot be read as a hash. Its 200 appended
    // events still belong to the total above.
    if (user == "bad") continue;
    // Adding up the fields keeps the check valid when a run crosses midnight UTC and its counts
    // are split over two days.
    int64_t counted = 0;
    for (const auto& [field, n] : Usage(user)) counted += std::stoll(n);
    EXPECT_EQ(counted, kThreads / 4 * kPerThread) << user;
  }
  EXPECT_EQ(total, static_cast<size_t>(kThreads * kPerThread));
  EXPECT_EQ(ids.size(), total);
}

}  // namespace
}  // namespace zolvex::events
