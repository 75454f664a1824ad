/*
 * Pins down how records are encoded, decoded, copied and printed, together with the small readers
 * over their headers. Most tests fill a record, encode it and compare the bytes as hex text;
 * others decode a fixed hex string and look at single fields. The direct message encoder is held
 * against the general one, for the bytes it writes as well as for the errors it gives. The
 * remaining tests cover enum names, the JSON form, deep copies and helpers that derive a value
 * from a record. The tests share no state, so they can run in any order.
 */
#include "service/proto/records.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "service/proto/bulk_action.pb.h"
#include "service/proto/cluster.pb.h"
#include "service/proto/enums.h"
#include "service/proto/event.pb.h"
#include "service/proto/message.pb.h"
#include "service/proto/notification.pb.h"
#include "service/proto/pool.pb.h"
#include "service/proto/queue.pb.h"
#include "service/proto/task.pb.h"
#include "service/proto/user.pb.h"
#include "service/proto/waiter.pb.h"
#include "service/proto/workflow.pb.h"

namespace proto {
namespace {

std::string Hex(const std::string& bytes) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  // The loop variable is unsigned because a plain char may be signed: 0xff would then shift to a
  // negative index into kHex.
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// The reverse of Hex. Digits are taken in pairs and an odd one at the end is dropped, so "0a6"
// gives the single byte 0a.
std::string Bytes(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

void AddHeader(HeaderMap* m, const std::string& name, std::initializer_list<std::string> values) {
  // Indexing creates the entry when the name is new, so a call with no values still adds the name,
  // and a second call for the same name appends to its values.
  auto& hv = (*m)[name];
  for (const auto& v : values) hv.add_values(v);
}

TEST(RecordsTest, WakerTaskBytesAreFixed) {
  Task t;
  t.set_userid("u");
  t.set_flowcontrolkey("k");
  // Read as 12 01 75, field 2 with the one byte "u", then 3a 01 6b, field 7 with "k". The tag is
  // the number times eight plus the wire type: 7 * 8 + 2 = 58 = 3a.
  EXPECT_EQ(Hex(*Marshal(t)), "1201753a016b");
}

// The scripts inside the key-value server encode and decode these records themselves, so
// their bytes are a contract: each vector below was produced by an independent encoder.
TEST(RecordsTest, ScriptRecordsMatchFixedVectors) {
  Task t;
  t.set_messageid("msg_1");
  t.set_userid("user");
  t.set_notbefore(1700000000123);
  t.set_retries(3);
  t.set_waiterid("wtr_1");
  t.set_eventid("ev");
  t.set_flowcontrolkey("fck");
  t.set_parallelism(2);
  t.set_rate(10);
  t.set_period(60);
  // A negative 64-bit value takes the full ten bytes: the tag 58 is followed by nine ff and a
  // closing 01.
  t.set_globalparallelism(-1);
  t.set_scheduleid("scd_1");
  const std::string task_hex =
      "0a056d73675f3112047573657218fbd095ffbc3120032a057774725f31320265763a0366636b4002480a503c"
      "58ffffffffffffffffff0162057363645f31";
  EXPECT_EQ(Hex(*Marshal(t)), task_hex);
  // Decoding starts from the fixed vector, not from Marshal's output, so an error made the same
  // way in both directions would still show.
  Task back;
  ASSERT_TRUE(Unmarshal(Bytes(task_hex), &back).ok());
  EXPECT_EQ(back.globalparallelism(), -1);
  EXPECT_EQ(back.scheduleid(), "scd_1");

  Waiter w;
  w.set_url("https://a/b");
  // Each header map in the fixed vectors holds one entry. Protobuf promises no order for map
  // entries, so a second name could make the expected bytes vary.
  AddHeader(w.mutable_headers(), "X-A", {"1", "2"});
  w.set_deadline(1700000100000);
  w.set_timeoutbody("tb");
  w.set_timeouturl("https://t");
  AddHeader(w.mutable_timeoutheaders(), "T", {"v"});
  Step* s = w.mutable_step();
  s->set_stepid(4);
  s->set_stepname("wait");
  s->set_steptype("Wait");
  // The length is given because the text starts with a zero byte; without it the string would end
  // up empty and the field would be left out.
  s->set_out(std::string("\x00\x01", 2));
  s->set_sleepfor(10);
  s->set_sleepuntil(1700000000);
  s->set_concurrent(1);
  s->set_waiteventid("evt");
  s->set_waittimeoutduration("1h");
  s->set_waittimeoutdeadline(1700003600);
  s->set_waittimeout(true);
  w.set_createdat(1700000000000);
  w.set_waiterid("wtr_x");
  w.set_workflowrunid("wfr_y");
  const std::string waiter_hex =
      "0a0b68747470733a2f2f612f62120d0a03582d4112060a01310a013218a0dd9bffbc31220274622a096874"
      "7470733a2f2f7432080a015412030a01763a2d08041204776169741a045761697422020001280a3080e2cfaa"
      "0638014a03657674520231685890fecfaa0660014080d095ffbc314a057774725f7852057766725f79";
  EXPECT_EQ(Hex(*Marshal(w)), waiter_hex);
  Waiter wback;
  ASSERT_TRUE(Unmarshal(Bytes(waiter_hex), &wback).ok());
  EXPECT_EQ(wback.headers().at("X-A").values(1), "2");
  EXPECT_EQ(wback.step().waittimeoutdeadline(), 1700003600);

  Notification n;
  n.set_notificationid("nid");
  // Nine bytes: ff, 00 and the seven of "payload". Such a body is not valid UTF-8 and has to pass
  // unchanged.
  n.set_body(std::string("\xff\x00payload", 9));
  n.set_createdat(1700000000000);
  EXPECT_EQ(Hex(*Marshal(n)), "0a036e69641209ff007061796c6f61641880d095ffbc31");

  CompoundMessageId id;
  id.set_database_id("db1");
  // The length 28 appears as 1c in the vector, followed by 28 times 4e, the letter N.
  id.set_nonce(std::string(28, 'N'));
  EXPECT_EQ(Hex(*Marshal(id)),
            "0a03646231121c4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e4e");

  Message m;
  m.set_responsestatus(-1);  // negative int32: ten-byte varint
  // The tag for field 16 is 16 * 8 = 128, which no longer fits in seven bits, so it takes two
  // bytes itself, 80 01, ahead of the ten of the value.
  EXPECT_EQ(Hex(*Marshal(m)), "8001ffffffffffffffffff01");
}

// The log server reads events from the streams the service writes: fixed vectors again.
TEST(RecordsTest, EventRecordsMatchFixedVectors) {
  Event e;
  e.set_userid("u1");
  e.set_time(1700000000000);
  e.set_messageid("msg_a");
  // Encoded as 28 09, field 5 with the number 9. Renumbering the enum would change the bytes that
  // stream readers depend on.
  e.set_state(REQUESTED);
  e.set_error("err");
  e.set_nextdeliverytime(1700000001000);
  e.set_url("https://h/p");
  AddHeader(e.mutable_header(), "A", {"x"});
  e.set_body("body");
  e.set_responsestatus(200);
  // 30000 needs three groups of seven bits, written lowest first: b0 ea 01.
  e.set_timeout(30000);
  e.set_method("POST");
  e.set_maxretries(3);
  e.set_flowcontrolkey("fk");
  // A repeated text is written once per element with its tag repeated, so "l1" and "l2" each
  // follow their own 82 02.
  e.add_label("l1");
  e.add_label("l2");
  e.set_callerip("9.9.9.9");
  e.set_host("h");
  e.set_path("/p");
  e.set_duration(42);
  e.set_dlqid("dlq1");
  EXPECT_EQ(Hex(*Marshal(e)),
            "120275311880d095ffbc3122056d73675f612809320365727238e8d795ffbc31420b68747470733a2f2f"
            "682f7072080a014112030a01787a04626f64798001c8019801b0ea01a20104504f5354c80103da010266"
            "6b8202026c318202026c328a0207392e392e392e399a020168a202022f70a8022ab20204646c7131");

  WorkflowEvent we;
  we.set_userid("u1");
  we.set_time(1700000000000);
  we.set_workflowrunid("wfr_1");
  we.set_workflowurl("https://w/x");
  we.set_state(RUN_STARTED);
  // The nested record goes out as 42 4a and its content: field 8, 74 bytes long. A change to any
  // field set below also changes this length.
  StepInfo* si = we.mutable_stepinfo();
  si->set_stepid(2);
  si->set_steptype("Run");
  si->set_stepname("step2");
  si->set_messageid("msg_b");
  si->set_calltype("step");
  si->set_stepcreatedat(1700000000500);
  si->set_concurrent(1);
  si->set_callurl("https://c");
  AddHeader(si->mutable_callheaders(), "H", {"v"});
  si->set_callresponsestatus(201);
  si->set_waittimeout(true);
  si->set_maxretries(5);
  si->set_retrydelayexpr("1000");
  we.set_workflowcreatedat(1699999999000);
  we.set_error("oops");
  we.set_responsestatus(500);
  we.set_messageid("msg_b");
  we.add_label("lab");
  we.set_callerip("1.1.1.1");
  we.set_host("w");
  we.set_path("/x");
  we.set_duration(7);
  const std::string we_hex =
      "120275311880d095ffbc3122057766725f312a0b68747470733a2f2f772f78300a424a0802120352756e1a05"
      "737465703222056d73675f622a047374657030f4d395ffbc315801620968747470733a2f2f637a080a014812"
      "030a01768001c901b00101e80105f20104313030304898c895ffbc315a046f6f707360f4039a01056d73675f"
      "62aa01036c6162b20107312e312e312e31ca010177d201022f78d80107";
  // The header map inside the step is covered too, so this vector checks a map within a nested
  // record.
  EXPECT_EQ(Hex(*Marshal(we)), we_hex);
  WorkflowEvent back;
  ASSERT_TRUE(Unmarshal(Bytes(we_hex), &back).ok());
  EXPECT_EQ(back.stepinfo().retrydelayexpr(), "1000");
  EXPECT_EQ(back.stepinfo().callheaders().at("H").values(0), "v");
}

// A field holding its zero value takes no bytes, so a reader cannot tell "set to zero" from "never
// set". The cases below show what that means for records, numbers, flags and enums.
TEST(RecordsTest, ZeroFieldsAreNotEncoded) {
  EXPECT_EQ(Marshal(Message())->size(), 0u);
  Message m;
  ASSERT_TRUE(Unmarshal("", &m).ok());
  // Reading a nested record that is absent gives its defaults, and CALLBACK_INPROGRESS is the zero
  // value of that enum.
  EXPECT_EQ(m.messagefailurecallback().state(), CALLBACK_INPROGRESS);

  Queue q;
  q.set_name("q");
  q.set_paused(false);
  q.set_parallelism(0);
  // Only the name is left, as field 2. The flag and the number were set explicitly and still
  // vanish.
  EXPECT_EQ(Hex(*Marshal(q)), "120171");

  WorkflowRun run;
  run.set_stepcount(0);
  EXPECT_EQ(Marshal(run)->size(), 0u);

  ClusterEvent ev;
  // RESYNC_QUEUES is the zero value, so this event encodes to nothing, and an empty payload
  // decodes as RESYNC_QUEUES. Giving zero to another type would change what empty payloads mean.
  ev.set_type(RESYNC_QUEUES);
  EXPECT_EQ(Marshal(ev)->size(), 0u);
  ClusterEvent back;
  ASSERT_TRUE(Unmarshal("", &back).ok());
  EXPECT_EQ(back.type(), RESYNC_QUEUES);

  RedisConfig rc;
  rc.set_id("a");
  rc.set_url("b");
  rc.set_state(UNSPECIFIED);
  EXPECT_EQ(Hex(*Marshal(rc)), "0a0161120162");
}

TEST(RecordsTest, ReservedFieldOfMessageDecodes) {
  // Field 22 (once "api") as text, then messageId.
  Message m;
  // b2 01 is the tag 178 = 22 * 8 + 2, then three bytes "api"; 0a 02 follows with the id in field
  // 1. The old field must be stepped over without losing what comes after it.
  ASSERT_TRUE(Unmarshal(Bytes("b201036170690a026964"), &m).ok());
  EXPECT_EQ(m.messageid(), "id");
}

TEST(RecordsTest, InvalidUtf8IsRefused) {
  Task t;
  // The byte ff never occurs in UTF-8, so the check fails wherever it stands.
  t.set_userid("bad\xff");
  auto r = Marshal(t);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().ToString(), "proto: string field contains invalid UTF-8");

  // Inside a map value's nested record as well.
  Message m;
  // c3 opens a two-byte sequence, and here nothing follows it.
  AddHeader(m.mutable_header(), "A", {"x\xc3"});
  EXPECT_FALSE(Marshal(m).ok());

  Task back;
  // Field 2 with length 2 and the bytes ff 41: the framing is right, so it is the text check that
  // refuses it and not the parser.
  auto st = Unmarshal(Bytes("1202ff41"), &back);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().ToString(), "proto: string field contains invalid UTF-8");
  // Bytes fields carry anything.
  Message body;
  body.set_body("\xff\xfe");
  EXPECT_TRUE(Marshal(body).ok());
  // Truncated data.
  EXPECT_EQ(Unmarshal(Bytes("1205ab"), &back).error().ToString(),
            "proto: cannot parse invalid wire-format data");
}

// Every field of a message set, the plain ones through the record's own description (a field
// added later is set too, or the test names it): the direct encoder writes the bytes the general
// one writes, and refuses what it refuses.
TEST(RecordsTest, MessageEncoderWritesWhatTheGeneralOneWrites) {
  using google::protobuf::FieldDescriptor;
  Message m;
  const google::protobuf::Descriptor* d = m.GetDescriptor();
  const google::protobuf::Reflection* r = m.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    // The field's own name makes each value different, so two swapped fields would show, and the
    // two-byte letter at the end takes the UTF-8 check beyond ASCII.
    const std::string text = f->name() + "-\xc3\xa9";
    // This has to come before the repeated check, because protobuf reports a map field as repeated
    // as well and the assertion there would fail on it.
    if (f->is_map() || f->type() == FieldDescriptor::TYPE_MESSAGE) continue;  // below
    if (f->is_repeated()) {
      ASSERT_EQ(f->type(), FieldDescriptor::TYPE_STRING) << f->name();
      // The empty element in the middle must be written, unlike an empty single text: leaving it
      // out would shorten the list.
      for (const char* v : {"a", "", "\xc3\xbc"}) r->AddString(&m, f, v);
      continue;
    }
    switch (f->type()) {
      case FieldDescriptor::TYPE_STRING:
        r->SetString(&m, f, text);
        break;
      case FieldDescriptor::TYPE_BYTES:
        // A zero byte and ff would be refused in a text; in a bytes field they must go through.
        r->SetString(&m, f, std::string("\0\xff", 2) + text);
        break;
      case FieldDescriptor::TYPE_INT32:
        // Even field numbers get a negative value and odd ones a positive: field 4 would hold -4
        // and field 5 would hold 5000. Negative 32-bit values are widened to ten bytes, which is
        // easy to get wrong in a hand-written encoder.
        r->SetInt32(&m, f, f->number() % 2 == 0 ? -f->number() : 1000 * f->number());
        break;
      case FieldDescriptor::TYPE_INT64:
        r->SetInt64(&m, f, f->number() % 2 == 0 ? -f->number() : 1735000000000 + f->number());
        break;
      case FieldDescriptor::TYPE_BOOL:
        r->SetBool(&m, f, true);
        break;
      default:
        // A field of a new kind stops the test here, which tells whoever adds it that the direct
        // encoder needs to handle it.
        FAIL() << "field of a kind the encoder does not write: " << f->name();
    }
  }
  // One entry a map first: the two encoders then write the same bytes (a map's entries come in
  // its own order, which either may take).
  int maps = 0;
  for (auto* h : {m.mutable_header(), m.mutable_responseheader(), m.mutable_callbackheader(),
                  m.mutable_failurecallbackheader(), m.mutable_requestheaders()}) {
    // The long value makes the lengths take two bytes. The values record is 5 bytes for "one", 2
    // for the empty value and 1 + 2 + 200 = 203 for the long one, 210 in all, so its own length
    // needs a two-byte varint too.
    AddHeader(h, "X-" + std::to_string(++maps), {"one", "", std::string(200, 'v')});
  }
  (*m.mutable_featureset())["WF_On"] = true;
  {
    Message probe = m;  // reflection on a map may change its order: not on `m`
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      if (f->type() != FieldDescriptor::TYPE_MESSAGE) continue;
      // A nested record added to Message later fails here until it is handled by name.
      EXPECT_TRUE(f->is_map() || f->name() == "messageFailureCallback") << f->name();
      if (f->is_map()) {
        EXPECT_GT(r->FieldSize(probe, f), 0) << f->name() << " left empty";
      }
    }
  }
  auto general = Marshal(m);
  ASSERT_TRUE(general.ok());
  auto direct = MarshalMessage(m);
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(Hex(*direct), Hex(*general));
  // Maps of several entries, an entry without values and one with an empty name among them.
  for (auto* h : {m.mutable_header(), m.mutable_responseheader(), m.mutable_callbackheader(),
                  m.mutable_failurecallbackheader(), m.mutable_requestheaders()}) {
    // Appends to maps that already hold an entry, so from here on the order of entries can matter.
    AddHeader(h, "Content-Type", {"text/plain"});
    (*h)[""];
  }
  (*m.mutable_featureset())["WF_Off"] = false;
  general = Marshal(m);
  direct = MarshalMessage(m);
  ASSERT_TRUE(general.ok());
  ASSERT_TRUE(direct.ok());
  // The two encoders may now order the entries differently, so the sizes are compared and then the
  // decoded content, not the bytes.
  EXPECT_EQ(direct->size(), general->size());
  Message back;
  ASSERT_TRUE(Unmarshal(*direct, &back).ok());
  // MessageDifferencer matches map entries by key, so their order does not count.
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(back, m));

  // A record with nothing set, and one with a failure-callback state (the general encoder's).
  EXPECT_EQ(*MarshalMessage(Message()), "");
  Message with_state = m;
  with_state.mutable_messagefailurecallback()->set_dlqid("dlq-1");
  EXPECT_EQ(Hex(*MarshalMessage(with_state)), Hex(*Marshal(with_state)));

  // Invalid UTF-8 in any kind of text is refused as the general encoder refuses it; in bytes it
  // is kept.
  const std::vector<std::function<void(Message&)>> bad = {
      [](Message& x) { x.set_url("http://h/\xff"); },
      [](Message& x) { x.set_workflowrunid("wfr_\xc3"); },
      [](Message& x) { x.add_label("\x80"); },
      [](Message& x) { x.add_redactfields("header[\xfe]"); },
      [](Message& x) { AddHeader(x.mutable_requestheaders(), "N\xff", {"v"}); },
      [](Message& x) {
        // ed a0 80 would stand for a surrogate, which UTF-8 does not allow. The valid value before
        // it shows that the check goes beyond the first value.
        AddHeader(x.mutable_header(), "N", {"ok", "v\xed\xa0\x80"});
      },
      [](Message& x) { (*x.mutable_featureset())["\xc0\xaf"] = true; },
  };
  for (size_t i = 0; i < bad.size(); ++i) {
    // Every case starts from a fresh copy of the full message, so the one bad text is the only
    // reason to refuse it.
    Message x = m;
    bad[i](x);
    auto want = Marshal(x);
    auto got = MarshalMessage(x);
    ASSERT_FALSE(want.ok()) << i;
    ASSERT_FALSE(got.ok()) << i;
    // The error texts must match as well, so a caller sees no difference between the two encoders.
    EXPECT_EQ(got.error().ToString(), want.error().ToString()) << i;
  }
  Message body = m;
  body.set_body("\xff\xfe");
  EXPECT_EQ(Hex(*MarshalMessage(body)), Hex(*Marshal(body)));
}

TEST(RecordsTest, EnumNamesAndTables) {
  // A number without a declared name is printed as its decimal digits instead of failing.
  EXPECT_EQ(EnumName(static_cast<ScheduleState>(7)), "7");
  EXPECT_EQ(EnumName(static_cast<EventState>(16)), "16");
  EXPECT_EQ(EnumName(DELIVERED), "DELIVERED");
  EXPECT_EQ(EnumFromName<EventState>("DELIVERED"), DELIVERED);
  // Names match by exact case; an unknown one gives no value.
  EXPECT_FALSE(EnumFromName<EventState>("delivered").has_value());
  EXPECT_EQ(EnumFromName<FailureCallbackState>("CALLBACK_CANCELED"), CALLBACK_CANCELED);
  Event unknown;
  unknown.set_state(static_cast<EventState>(16));
  unknown.set_messageid("m");
  // A state this build does not know still prints, as its number.
  EXPECT_EQ(String(unknown), "messageId: \"m\" state: 16");
  auto values = EnumValues<RedisState>();
  ASSERT_EQ(values.size(), 4u);
  EXPECT_EQ(values[3], std::make_pair(3, std::string("STOPPED")));
}

TEST(RecordsTest, CopyIsDeep) {
  Message m;
  AddHeader(m.mutable_header(), "A", {"1"});
  // The edits below touch an existing entry and add a new one; neither may reach the source
  // message.
  auto copy = Copy(&m);
  ASSERT_TRUE(copy.ok());
  (*copy->mutable_header())["A"].set_values(0, "2");
  (*copy->mutable_header())["B"];
  EXPECT_EQ(m.header().at("A").values(0), "1");
  EXPECT_EQ(m.header().size(), 1u);

  const Message* none = nullptr;
  // A null pointer gives an error that names the type, and no crash.
  EXPECT_EQ(Copy(none).error().ToString(), "unable to clone *proto.Message");
}

TEST(RecordsTest, InvokeCount) {
  // The first value of the header decides, so {"3", "7"} gives 3. A text that is not a number, a
  // header without values and a missing header all give 0, while a leading sign is accepted: "-2"
  // gives -2 and "+4" gives 4.
  struct Case {
    std::vector<std::string> values;
    bool present;
    int64_t want;
  } cases[] = {
      {{"3", "7"}, true, 3}, {{"x"}, true, 0}, {{"-2"}, true, -2},
      {{}, true, 0},         {{}, false, 0},   {{"+4"}, true, 4},
  };
  for (const auto& c : cases) {
    Message m;
    if (c.present) {
      auto& hv = (*m.mutable_header())["Nelvora-Workflow-Invoke-Count"];
      for (const auto& v : c.values) hv.add_values(v);
    }
    EXPECT_EQ(InvokeCount(m), c.want);
  }
  // The header map is looked up by exact spelling, so a lowercase name is not found and the count
  // is 0.
  Message lower;
  AddHeader(lower.mutable_header(), "nelvora-workflow-invoke-count", {"5"});
  EXPECT_EQ(InvokeCount(lower), 0);
}

TEST(RecordsTest, DlqRetentionBound) {
  User u;
  auto now = std::chrono::system_clock::now();
  // Without a quota the retention is 0 and the bound is the given time itself.
  EXPECT_EQ(DlqRetentionBound(u, now), now);
  u.mutable_quota()->set_maxdlqretentiontimemillis(1500);
  // The time is passed in and not read inside, so the difference is exactly the 1500 ms of the
  // quota.
  EXPECT_EQ(now - DlqRetentionBound(u, now), std::chrono::milliseconds(1500));
}

TEST(RecordsTest, RunLabelsAndFlowControlKey) {
  WorkflowRun run;
  EXPECT_TRUE(Labels(run).empty());
  // A single value is split at its commas. Spaces around a part are trimmed, while the empty part
  // between two commas is kept, giving four labels.
  AddHeader(run.mutable_triggerheaders(), "Nelvora-Label", {"a, b,,c"});
  EXPECT_EQ(Labels(run), (std::vector<std::string>{"a", "b", "", "c"}));
  WorkflowRun two;
  // With more than one value nothing is split: "a,b" stays one label.
  AddHeader(two.mutable_triggerheaders(), "Nelvora-Label", {"a,b", "c"});
  EXPECT_EQ(Labels(two), (std::vector<std::string>{"a,b", "c"}));
  AddHeader(two.mutable_triggerheaders(), "Nelvora-Flow-Control-Key", {"k1", "k2"});
  // The first of several values wins, and a run without the header gives an empty key.
  EXPECT_EQ(FlowControlKey(two), "k1");
  EXPECT_EQ(FlowControlKey(run), "");
}

TEST(RecordsTest, BulkActionJson) {
  BulkAction a;
  a.set_actionid("action_1_x");
  a.set_mode("zolvex");
  a.set_kind("cancel");
  a.set_filter("url=https%3A%2F%2Fa&x=<1>");
  a.set_createdat(1700000000000);
  EXPECT_EQ(
      *MarshalJson(a),
      "{\"actionId\":\"action_1_x\",\"mode\":\"zolvex\",\"kind\":\"cancel\","
      "\"filter\":\"url=https%3A%2F%2Fa\\u0026x=\\u003c1\\u003e\",\"createdAt\":1700000000000}");
  BulkAction back;
  ASSERT_TRUE(UnmarshalJson(*MarshalJson(a), &back).ok());
  EXPECT_EQ(back.filter(), a.filter());
  // A total of 0 is left out of the JSON and reads back as 0.
  EXPECT_EQ(back.total(), 0);

  // The same record is decoded into again: mode, set by the previous decode, is empty afterwards,
  // so old content is cleared first. The unknown key is skipped.
  ASSERT_TRUE(UnmarshalJson("{\"total\":5,\"other\":[1,2]}", &back).ok());
  EXPECT_EQ(back.total(), 5);
  EXPECT_EQ(back.mode(), "");
  // A number written as a string is refused, and so is a top-level value that is not an object.
  EXPECT_FALSE(UnmarshalJson("{\"total\":\"5\"}", &back).ok());
  EXPECT_FALSE(UnmarshalJson("[1]", &back).ok());
}

TEST(RecordsTest, GeneralJsonFormOfOtherShapes) {
#if defined(ZV_SANITIZER_THREAD)
  // Debian's libprotobuf is not built for ThreadSanitizer, and its headers lay map fields out
  // differently under it, so map reflection cannot run in that build. Nothing here is threaded.
  GTEST_SKIP() << "map-field reflection is not usable against an uninstrumented libprotobuf";
#endif
  // Declared names as spelled, enums as numbers, bytes as Base64, maps with sorted keys.
  CompoundMessageId id;
  id.set_database_id("db");
  EXPECT_EQ(*MarshalJson(id), "{\"database_id\":\"db\"}");
  Message m;
  m.set_callerip("1.2.3.4");
  m.set_body("\x01\x02");
  (*m.mutable_featureset())["b"] = true;
  (*m.mutable_featureset())["a"] = true;
  m.mutable_messagefailurecallback()->set_state(CALLBACK_FAIL);
  m.add_label("l");
  // "b" was put in before "a", so the expected order shows the sorting. The bytes 01 02 become
  // "AQI=", and the state is written as its number, 2.
  EXPECT_EQ(*MarshalJson(m),
            "{\"body\":\"AQI=\",\"callerIP\":\"1.2.3.4\",\"featureSet\":{\"a\":true,\"b\":true},"
            "\"messageFailureCallback\":{\"state\":2},\"label\":[\"l\"]}");
  Message back;
  ASSERT_TRUE(UnmarshalJson(*MarshalJson(m), &back).ok());
  // Sizes are compared and not bytes, because the two flag entries may be encoded in either order.
  EXPECT_EQ(back.SerializeAsString().size(), m.SerializeAsString().size());
  EXPECT_EQ(back.messagefailurecallback().state(), CALLBACK_FAIL);
  EXPECT_EQ(back.body(), "\x01\x02");
}

}  // namespace
}  // namespace proto
