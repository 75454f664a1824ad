/*
 * Checks the aggregation request parser against a table of refusals, then runs whole requests
 * through the engine's context calls and compares the results with values worked out by hand.
 * Documents go in through Add, become searchable through CommitReload, and a request then passes
 * through Raw, which yields the binary stream, or Agg, which renders that stream as text with
 * Decoder. Commits made halfway through the data spread it over segments, so totals must also
 * survive merging. The last tests cover the text form of composite keys, the numerical accuracy of
 * variances, and a memory limit shared by two contexts.
 */
#include "kv/search/engine/aggregation.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "kv/search/engine/context.h"
#include "kv/search/engine/fake_host_directory.h"
#include "kv/search/engine/search_engine.h"
#include "kv/search/engine/test_util.h"
#include "kv/search/engine/typed_key.h"

namespace search {
namespace {

using testing::ErrBuf;
using testing::N;
using testing::NewFakeDirectory;
using testing::U;

// These ids must follow the order of the add calls in BuildSchema, because Add passes them to the
// document functions as plain numbers. Id 0 is the field in which Add stores the document key.
constexpr uint32_t kTag = 1;                    // keyword
constexpr uint32_t kCount = 2;                  // fast u64
constexpr uint32_t kRatio = 3;                  // fast f64
constexpr uint32_t kWhen = 4;                   // fast date
constexpr uint32_t kCat = 5;                    // facet
// Add never fills this field; the schema needs it only so that a request can name a field that is
// not fast.
[[maybe_unused]] constexpr uint32_t kSlow = 6;  // u64, not fast
constexpr uint32_t kText = 7;                   // text

Schema* BuildSchema() {
  ErrBuf err;
  SchemaBuilder* b = schema_builder_create(err.ptr());
  schema_builder_add_keyword_field(b, U("tag"), N("tag"), err.ptr());
  // The argument after the name length makes the field fast: 1 here, 0 for "slow" below.
  schema_builder_add_u64_field(b, U("count"), N("count"), 1, err.ptr());
  schema_builder_add_f64_field(b, U("ratio"), N("ratio"), 1, err.ptr());
  schema_builder_add_date_field(b, U("when"), N("when"), 1, err.ptr());
  schema_builder_add_facet_field(b, U("cat"), N("cat"), err.ptr());
  schema_builder_add_u64_field(b, U("slow"), N("slow"), 0, err.ptr());
  // Checking the last id catches a field added or dropped above, which would shift it from 7. Two
  // earlier fields swapped would go unnoticed here.
  EXPECT_EQ(schema_builder_add_text_field(b, U("text"), N("text"), 0, 0, 0, err.ptr()), kText);
  Schema* s = schema_builder_build(b, err.ptr());
  EXPECT_TRUE(err.ok()) << err.text();
  return s;
}

// A readable JSON-like rendering of a tagged stream; "!" marks a malformed stream.
class Decoder {
 public:
  // Only a view is kept, so the string must outlive the decoder; Agg holds it in a local for that
  // reason.
  explicit Decoder(std::string_view s) : s_(s) {}
  // A stream is exactly one item, normally an object, so bytes left after it are reported as
  // malformed.
  std::string All() {
    std::string out = Item();
    return pos_ == s_.size() ? out : out + "!trailing";
  }

 private:
  // Reads an n-byte little-endian number, n at most 8, and moves past it: the bytes 05 01 give
  // 0x0105, or 261. A stream that ends too early throws, which fails the running test.
  uint64_t Fixed(size_t n) {
    if (pos_ + n > s_.size()) throw std::out_of_range("short");
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i)
      v |= uint64_t{static_cast<unsigned char>(s_[pos_ + i])} << (8 * i);
    pos_ += n;
    return v;
  }
  // Reads one item at pos_, recursing into containers, and leaves pos_ on the item after it. A
  // one-byte tag comes first; objects, arrays and strings then carry a four-byte count or length,
  // numbers eight bytes, a boolean one byte and null nothing.
  std::string Item() {
    const auto tag = static_cast<uint8_t>(Fixed(1));
    switch (tag) {
      case 0:
      case 1: {
        const uint64_t n = Fixed(4);
        std::string out = tag == 0 ? "{" : "[";
        for (uint64_t i = 0; i < n; ++i) {
          if (i) out += ",";
          out += Item();
          // An object's count is of pairs, so each round takes two items. The key is read by the
          // statement above, which fixes the order of the two reads.
          if (tag == 0) out += ":" + Item();
        }
        return out + (tag == 0 ? "}" : "]");
      }
      case 2: {
        const uint64_t n = Fixed(4);
        // substr shortens a length that runs past the end, but pos_ still moves by the full
        // length. The next read then throws, or All reports the mismatch.
        std::string out = "\"" + std::string(s_.substr(pos_, n)) + "\"";
        pos_ += n;
        return out;
      }
      case 3:
        return std::to_string(Fixed(8));
      case 4:
        // The prefix keeps signed integers apart from unsigned ones in the expected text: i5
        // against 5.
        return "i" + std::to_string(static_cast<int64_t>(Fixed(8)));
      case 5: {
        char buf[64];
        // With %g, whole floats look like integers and six digits are kept, so 432000000 prints as
        // 4.32e+08. The text cannot tell the float 5 from the integer 5; the byte-for-byte test
        // pins the tags.
        snprintf(buf, sizeof buf, "%g", std::bit_cast<double>(Fixed(8)));
        return buf;
      }
      case 6:
        return Fixed(1) ? "true" : "false";
      case 7:
        return "null";
      default:
        return "!tag";
    }
  }
  std::string_view s_;
  size_t pos_ = 0;
};

class AggregationTest : public ::testing::Test {
 protected:
  void SetUp() override { ctx_ = Create(nullptr); }
  void TearDown() override { context_free(ctx_, nullptr); }

  // The caller frees the context. TearDown does so for ctx_, while tests that create more contexts
  // free those themselves. EXPECT is used because gtest's ASSERT macros need a function returning
  // void.
  static Context* Create(AggregationLimitsGuard* guard) {
    ErrBuf err;
    Context* c = context_create(NewFakeDirectory(), 0, BuildSchema(), 15'000'000, guard, err.ptr());
    EXPECT_TRUE(err.ok()) << err.text();
    return c;
  }

  // An empty string or an unset optional leaves the field out of the document, which is how tests
  // make missing values. The optionals are tested for presence, so a count of 0 or a ratio of 0.0
  // is still stored.
  static void Add(Context* c, std::string_view key, std::string_view tag,
                  std::optional<uint64_t> count, std::optional<double> ratio = {},
                  std::string_view cat = {}, std::optional<int64_t> when = {}) {
    Document* d = document_create(nullptr);
    // This key is also what context_delete_document takes to name the document, so tests that
    // delete need distinct keys.
    document_add_text_field(d, 0, U(key), N(key), nullptr);
    if (!tag.empty()) document_add_keyword_field(d, kTag, U(tag), N(tag), nullptr);
    if (count) document_add_u64_field(d, kCount, *count, nullptr);
    if (ratio) document_add_f64_field(d, kRatio, *ratio, nullptr);
    if (!cat.empty()) document_add_facet_field(d, kCat, U(cat), N(cat), nullptr);
    // The date is given in nanoseconds since 1970; aggregation results show it in milliseconds.
    if (when) document_add_date_field(d, kWhen, *when, nullptr);
    ErrBuf err;
    context_add_document(c, d, err.ptr());
    ASSERT_TRUE(err.ok()) << err.text();
  }
  // Must run after adding or deleting and before a query that should see the change: the commit
  // comes first, then the reload brings it to the reader. Calling it between adds also splits the
  // data.
  static void CommitReload(Context* c) {
    // Shared by all contexts and tests in the process, so each commit gets a higher number than
    // the one before, starting at 1.
    static uint64_t seq = 0;
    ErrBuf err;
    context_commit(c, ++seq, err.ptr());
    ASSERT_TRUE(err.ok()) << err.text();
    context_reload(c, err.ptr());
    ASSERT_TRUE(err.ok()) << err.text();
  }

  // The raw stream, or "error: <message>".
  static std::string Raw(Context* c, std::string_view request, std::string_view query = "{}") {
    ErrBuf err;
    AggregateResult* r =
        context_aggregate(c, U(query), N(query), 0, U(request), N(request), err.ptr());
    // The prefix cannot be mistaken for a stream, whose first byte is a small tag value and not
    // the letter e. Agg relies on this to tell the two apart.
    if (r == nullptr) return "error: " + err.text();
    // The length is passed because the stream is full of zero bytes, and the copy is made before
    // the result that owns the bytes is freed.
    std::string out(reinterpret_cast<const char*>(aggregate_result_serialized(r, nullptr)),
                    aggregate_result_serialized_len(r, nullptr));
    aggregate_result_free(r, nullptr);
    return out;
  }
  std::string Agg(std::string_view request, std::string_view query = "{}") {
    std::string raw = Raw(ctx_, request, query);
    if (raw.starts_with("error: ")) return raw;
    return Decoder(raw).All();
  }

  Context* ctx_ = nullptr;
};

// Feeds one request per refusal straight to the parser and checks both the recorded case and the
// message, then a few rules on order and defaults. Only the schema of the context is used, so no
// documents are added.
TEST_F(AggregationTest, EveryParseErrorCase) {
  struct Case {
    const char* request;
    AggParseErrorCase c;
    const char* message;  // a prefix for the reader's error
  };
  using C = AggParseErrorCase;
  // Several requests hold two faults to pin which check runs first. '$nope' with an empty object
  // reports the missing field before the unknown type, size 0 is refused before the empty sources,
  // and a facet with "$aggs" is refused before its unknown field is looked up.
  const Case cases[] = {
      {"{} x", C::kJson, "Failed to parse aggregation JSON: "},
      {"[]", C::kNotObject, "Aggregation must be a JSON object"},
      {R"({"b": {"$max": {"field": "count"}}, "a": 5})", C::kAggregationNotObject,
       "Aggregation 'a' must be a JSON object"},
      {R"({"a": {"$aggs": {}}})", C::kNoTypeKey,
       "Aggregation 'a' must have exactly one $type key (e.g. $terms, $avg)"},
      {R"({"a": {"$avg": {}, "$max": 1}})", C::kMultipleTypeKeys,
       "Aggregation 'a' has multiple $type keys"},
      {R"({"a": {"$nope": {"field": "count"}}})", C::kUnknownTypeKey,
       "Aggregation 'a' has unknown type key '$nope'"},
      {R"({"a": {"$avg": 1}})", C::kTypeValueNotObject,
       "Aggregation 'a' type key value must be an object"},
      {R"({"a": {"$nope": {}}})", C::kMissingField,
       "Aggregation 'a' is missing required 'field' property"},
      {R"({"a": {"$avg": {"field": 1}}})", C::kFieldNotString,
       "Aggregation 'a' 'field' property must be a string"},
      {R"({"a": {"$range": {"field": "count"}}})", C::kMissingOption,
       "Aggregation 'a' is missing required option 'ranges'"},
      {R"({"a": {"$terms": {"field": "tag", "include": 5}}})", C::kOptionType,
       "Option 'include' must be of type string or array of strings in aggregation 'a'"},
      {R"({"a": {"$range": {"field": "count", "ranges": []}}})", C::kInvalidRanges,
       "Aggregation 'a' has invalid 'ranges' (must be a non-empty array of objects)"},
      {R"({"a": {"$percentiles": {"field": "count", "percents": ["x"]}}})", C::kInvalidPercents,
       "Aggregation 'a' has invalid 'percents' (must be an array of numbers)"},
      {R"({"a": {"$terms": {"field": "tag", "order": {"key": "asc", "count": "asc"}}}})",
       C::kInvalidOrder, "Aggregation 'a' has invalid 'order'"},
      {R"({"a": {"$composite": {"sources": []}}})", C::kInvalidSources,
       "Aggregation 'a' has invalid 'sources' (must be a non-empty array of single-key source "
       "objects)"},
      {R"({"a": {"$composite": {"sources": [{"s": {"$terms": 1}}]}}})", C::kInvalidCompositeSource,
       "Aggregation 'a' has an invalid composite source (each source must have exactly one $type "
       "key with an object value)"},
      {R"({"a": {"$composite": {"size": 0, "sources": []}}})", C::kInvalidSize,
       "Aggregation 'a' has an invalid 'size' (must be an integer between 1 and 4294967295)"},
      {R"({"a": {"$composite": {"sources": [{"s": {"$terms": {"field": "tag"}}}], "after": {"s": 5}}}})",
       C::kInvalidAfter,
       "Aggregation 'a' has an invalid 'after' (must be an object mapping source names to "
       "'<type>:<value>' keys)"},
      {R"({"a": {"$facet": {"field": "cat", "path": "x"}}})", C::kInvalidPath,
       "Aggregation 'a' has invalid 'path' (must be a string starting with '/')"},
      {R"({"a": {"$facet": {"field": "cat", "path": "/", "depth": 0}}})", C::kInvalidDepth,
       "Aggregation 'a' has invalid 'depth' (must be an integer >= 1)"},
      {R"({"a": {"$avg": {"field": "nope"}}})", C::kUnknownField,
       "Aggregation 'a' references unknown field 'nope'"},
      {R"({"a": {"$avg": {"field": "tag"}}})", C::kFieldTypeNotAllowed,
       "Aggregation 'a' operator '$avg' cannot be used with field 'tag'. Allowed types: U64, I64, "
       "F64, BOOL, DATE"},
      {R"({"a": {"$avg": {"field": "slow"}}})", C::kFieldNotFast,
       "Aggregation 'a' operator '$avg' requires field 'slow' to be FAST"},
      {R"({"a": {"$terms": {"field": "tag"}, "$aggs": {"f": {"$facet": {"field": "cat"}}}}})",
       C::kFacetAsSub,
       "Aggregation 'f' uses '$facet' as a sub-aggregation, which is not supported"},
      {R"({"a": {"$facet": {"field": "nope"}, "$aggs": {}}})", C::kFacetWithSubs,
       "Aggregation 'a' is a facet hierarchy aggregation and cannot have sub-aggregations"},
      {R"({"a": {"$avg": {"field": "count"}, "$aggs": {}}})", C::kMetricWithSubs,
       "Aggregation 'a' is a metric aggregation and cannot have sub-aggregations"},
  };
  // The loop below requires each row to stand at the index of its enum value, so a new case needs
  // a row in the same position and a higher count here.
  static_assert(std::size(cases) == 26);
  const fts::Schema& schema = ctx_->reader_index.schema();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(static_cast<size_t>(c.c), i);
    AggParseErrorCase got = AggParseErrorCase::kJson;
    try {
      ParseAggregationRequest(c.request, schema, &got);
      ADD_FAILURE() << "accepted " << c.request;
    } catch (const SearchError& e) {
      EXPECT_EQ(got, c.c) << c.request;
      EXPECT_TRUE(std::string(e.what()).starts_with(c.message)) << c.request << " -> " << e.what();
      // A JSON syntax error ends in the reader's own text, so only its prefix is compared. The
      // other messages must match in full.
      if (c.c != AggParseErrorCase::kJson) {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
    }
  }
  // A few more orderings and defaults.
  auto message = [&](const char* request) {
    try {
      // Called without the third argument, so the parser must also work when nobody asks for the
      // case.
      ParseAggregationRequest(request, schema);
      return std::string("ok");
    } catch (const SearchError& e) {
      return std::string(e.what());
    }
  };
  // Both names refer to unknown fields, yet 'a' is reported although 'b' comes first in the text:
  // aggregations are checked in ascending name order.
  EXPECT_EQ(message(R"({"b": {"$avg": {"field": "nope"}}, "a": {"$avg": {"field": "nope2"}}})"),
            "Aggregation 'a' references unknown field 'nope2'");
  // A wrong element inside the array gives a message without the aggregation's name, unlike the
  // wrong type of the whole option in the table.
  EXPECT_EQ(message(R"({"a": {"$terms": {"field": "tag", "include": [1]}}})"),
            "Option 'include' must be of type string or array of strings");
  // A bad "$aggs" value gets the same message as a bad top level, since both must be a map of
  // named aggregations.
  EXPECT_EQ(message(R"({"a": {"$terms": {"field": "tag"}, "$aggs": 5}})"),
            "Aggregation must be a JSON object");
  // An empty list of percents is accepted, whereas empty ranges and sources are refused.
  EXPECT_EQ(message(R"({"a": {"$percentiles": {"field": "count", "percents": []}}})"), "ok");
  EXPECT_EQ(
      message(
          R"({"a": {"$composite": {"sources": [{"s": {"$dateHistogram": {"field": "when", "calendarInterval": "day"}}}]}}})"),
      "Aggregation 'a' has an invalid composite source (each source must have exactly one "
      "$type key with an object value)");
  const auto parsed =
      ParseAggregationRequest(R"({"t": {"$terms": {"field": "tag", "size": 4294967296}},
                                  "c": {"$composite": {"sources": [{"s": {"$terms": {"field": "tag"}}}]}}})",
                              schema);
  // 4294967296 is 2^32, one more than 32 bits can hold. A $terms size of that value is not refused
  // and comes out as 0, its low 32 bits.
  EXPECT_EQ(parsed.aggregations.at("t").size, 0u);
  // A composite without "size" gets pages of 10.
  EXPECT_EQ(parsed.aggregations.at("c").composite_size, 10u);
}

TEST_F(AggregationTest, TaggedFormByteForByte) {
  Add(ctx_, "a", "x", 1, 2.0);
  Add(ctx_, "b", "y", 2, 3.0);
  CommitReload(ctx_);
  // The length of 35 is needed because the first byte is zero and would end a C string. The
  // literals are split so that the hex escape before "a" does not take that letter as another
  // digit.
  const std::string want(
      "\x00\x01\x00\x00\x00"
      "\x02\x01\x00\x00\x00"
      "a"
      "\x00\x01\x00\x00\x00"
      "\x02\x05\x00\x00\x00"
      "value"
      "\x05\x00\x00\x00\x00\x00\x00\x04\x40",
      35);
  EXPECT_EQ(Raw(ctx_, R"({"a": {"$avg": {"field": "ratio"}}})"), want);
  // An empty request is valid and yields an object with no entries: the tag and a four-byte count
  // of 0.
  EXPECT_EQ(Raw(ctx_, "{}"), std::string("\x00\x00\x00\x00\x00", 5));
}

TEST_F(AggregationTest, HandComputedBuckets) {
  // count: 0..9, tag: "even"/"odd", ratio only on the first five, dates one day apart.
  const int64_t day = 86'400'000'000'000;
  for (int i = 0; i < 10; ++i) {
    std::optional<double> ratio;
    // Gives the ratios 0, 1.5, 3, 4.5 and 6, with a sum of 15; the other five documents have none.
    if (i < 5) ratio = i * 1.5;
    Add(ctx_, "k" + std::to_string(i), i % 2 ? "odd" : "even", static_cast<uint64_t>(i), ratio, {},
        i * day);
    // Documents 0 to 4 are committed apart from 5 to 9, so most results below have to combine both
    // halves.
    if (i == 4) CommitReload(ctx_);
  }
  CommitReload(ctx_);
  // The even counts 0, 2, 4, 6 and 8 add up to 20, the odd ones to 25. With five documents each,
  // the tie puts "even" first.
  EXPECT_EQ(
      Agg(R"({"t": {"$terms": {"field": "tag"}, "$aggs": {"s": {"$sum": {"field": "count"}}}}})"),
      R"({"t":{"buckets":[{"key":"even","docCount":5,"s":{"value":20}},)"
      R"({"key":"odd","docCount":5,"s":{"value":25}}],"sumOtherDocCount":0}})");
  // Ordering by the sub-aggregation keeps "odd", as 25 beats 20, and the five documents of the
  // dropped bucket move to sumOtherDocCount.
  EXPECT_EQ(
      Agg(R"({"t": {"$terms": {"field": "tag", "size": 1, "order": {"s": "desc"}}, "$aggs": {"s": {"$sum": {"field": "count"}}}}})"),
      R"({"t":{"buckets":[{"key":"odd","docCount":5,"s":{"value":25}}],"sumOtherDocCount":5}})");
  EXPECT_EQ(
      Agg(R"({"h": {"$histogram": {"field": "count", "interval": 4}}})"),
      R"({"h":{"buckets":[{"key":0,"docCount":4},{"key":4,"docCount":4},{"key":8,"docCount":2}]}})");
  // "from" is included and "to" is not: 0, 1 and 2 fall below 3, while 3 and 4 are in "mid". A
  // range without a key is named after its bounds.
  EXPECT_EQ(
      Agg(R"({"r": {"$range": {"field": "count", "ranges": [{"to": 3}, {"from": 3, "to": 5, "key": "mid"}]}}})"),
      R"({"r":{"buckets":[{"key":"*-3","docCount":3,"to":3},{"key":"mid","docCount":2,"from":3,"to":5}]}})");
  // "missing" stands in for the five documents without a ratio, so the maximum is 100, while
  // $stats skips them and counts 5. Results come out in name order, "m" before "s".
  EXPECT_EQ(
      Agg(R"({"s": {"$stats": {"field": "ratio"}}, "m": {"$max": {"field": "ratio", "missing": 100}}})"),
      R"({"m":{"value":100},"s":{"count":5,"sum":15,"min":0,"max":6,"avg":3}})");
  // The median of 0 to 9 lies halfway between 4 and 5.
  EXPECT_EQ(Agg(R"({"p": {"$percentiles": {"field": "count", "percents": [50]}}})"),
            R"({"p":{"values":{"50.0":4.5}}})");
  EXPECT_EQ(
      Agg(R"({"c": {"$cardinality": {"field": "tag"}}, "n": {"$count": {"field": "ratio"}}})"),
      R"({"c":{"value":2},"n":{"value":5}})");
  // The query narrows the documents first: 1, 3, 5, 7 and 9 average 5.
  EXPECT_EQ(Agg(R"({"a": {"$avg": {"field": "count"}}})", R"({"tag": "odd"})"),
            R"({"a":{"value":5}})");
  // Five days are 432,000,000 ms, so days 0 to 4 fall in the bucket at 0 and days 5 to 9 in the
  // next one.
  EXPECT_EQ(
      Agg(R"({"d": {"$dateHistogram": {"field": "when", "fixedInterval": "5d", "minDocCount": 1}}})"),
      R"({"d":{"buckets":[{"key":0,"docCount":5,"keyAsString":"1970-01-01T00:00:00Z"},)"
      R"({"key":4.32e+08,"docCount":5,"keyAsString":"1970-01-06T00:00:00Z"}]}})");
  // Composite paging with after keys.
  const std::string page1 = Agg(
      R"({"c": {"$composite": {"size": 1, "sources": [{"t": {"$terms": {"field": "tag"}}}]}}})");
  EXPECT_EQ(page1,
            R"({"c":{"buckets":[{"key":{"t":"even"},"docCount":5}],"afterKey":{"t":"str:even"}}})");
  // Paging resumes strictly after the given key, so "even" is not repeated. A page shorter than
  // its size still carries an afterKey.
  EXPECT_EQ(
      Agg(R"({"c": {"$composite": {"size": 5, "after": {"t": "str:even"}, "sources": [{"t": {"$terms": {"field": "tag"}}}]}}})"),
      R"({"c":{"buckets":[{"key":{"t":"odd"},"docCount":5}],"afterKey":{"t":"str:odd"}}})");
  // In descending order the bucket of documents without a ratio does not come ahead of 6 and 4.5,
  // and the size of 2 cuts it off.
  EXPECT_EQ(
      Agg(R"({"c": {"$composite": {"sources": [{"r": {"$terms": {"field": "ratio", "missingBucket": true, "order": "desc"}}}], "size": 2}}})"),
      R"({"c":{"buckets":[{"key":{"r":6},"docCount":1},{"key":{"r":4.5},"docCount":1}],"afterKey":{"r":"f64:4.5"}}})");
  // Both ranges would take 3 and 4, so the whole request fails instead of counting those documents
  // twice.
  EXPECT_EQ(Agg(R"({"r": {"$range": {"field": "count", "ranges": [{"to": 5}, {"from": 3}]}}})"),
            "error: Invalid aggregation request: overlapping ranges");
}

TEST_F(AggregationTest, FacetCountsInEveryOrder) {
  // Counts 5, 3, 3 under /c, /b, /a; two of /a's in another segment; one deleted document.
  int n = 0;
  // The running number makes every key unique across calls, so after the last add n - 1 names the
  // "/a/gone" document.
  auto add = [&](const char* path, int times) {
    for (int i = 0; i < times; ++i) Add(ctx_, "f" + std::to_string(n++), {}, {}, {}, path);
  };
  add("/c/x", 3);
  add("/c/y", 2);
  add("/b", 3);
  add("/a/z", 1);
  CommitReload(ctx_);
  add("/a/z", 2);
  add("/a/gone", 1);
  CommitReload(ctx_);
  ErrBuf err;
  const std::string gone = "f" + std::to_string(n - 1);
  // The deletion shows only after the CommitReload that follows. It leaves /a with 1 + 2 = 3
  // documents.
  context_delete_document(ctx_, U(gone), N(gone), err.ptr());
  CommitReload(ctx_);
  // The parameters are spliced in behind the path, so they must begin with a comma and leave the
  // three closing braces to this helper.
  auto facet = [&](const char* params) {
    return Agg(std::string(R"({"f": {"$facet": {"field": "cat", "path": "/")") + params + "}}}");
  };
  // /a and /b tie at 3 and are listed by ascending path.
  EXPECT_EQ(facet(R"(, "order": {"count": "asc"})"),
            R"({"f":{"path":"/","sumOtherDocCount":0,"children":[)"
            R"({"path":"/a","docCount":3,"sumOtherDocCount":0},)"
            R"({"path":"/b","docCount":3,"sumOtherDocCount":0},)"
            R"({"path":"/c","docCount":5,"sumOtherDocCount":0}]}})");
  // The default order is by descending count, but ties still go by ascending path: /a stays ahead
  // of /b.
  EXPECT_EQ(facet(""), R"({"f":{"path":"/","sumOtherDocCount":0,"children":[)"
                       R"({"path":"/c","docCount":5,"sumOtherDocCount":0},)"
                       R"({"path":"/a","docCount":3,"sumOtherDocCount":0},)"
                       R"({"path":"/b","docCount":3,"sumOtherDocCount":0}]}})");
  EXPECT_EQ(facet(R"(, "order": {"path": "desc"})"),
            R"({"f":{"path":"/","sumOtherDocCount":0,"children":[)"
            R"({"path":"/c","docCount":5,"sumOtherDocCount":0},)"
            R"({"path":"/b","docCount":3,"sumOtherDocCount":0},)"
            R"({"path":"/a","docCount":3,"sumOtherDocCount":0}]}})");
  // Leaving out /b adds its 3 to sumOtherDocCount. The size applies at each level: in the next
  // request the root leaves out 3 + 3 = 6, and /c leaves out the 2 of /c/y.
  EXPECT_EQ(facet(R"(, "size": 2)"), R"({"f":{"path":"/","sumOtherDocCount":3,"children":[)"
                                     R"({"path":"/c","docCount":5,"sumOtherDocCount":0},)"
                                     R"({"path":"/a","docCount":3,"sumOtherDocCount":0}]}})");
  // Two levels: /b is expanded with no children; /c/x and /c/y are leaves without "children".
  EXPECT_EQ(facet(R"(, "depth": 2, "size": 1)"),
            R"({"f":{"path":"/","sumOtherDocCount":6,"children":[)"
            R"({"path":"/c","docCount":5,"sumOtherDocCount":2,"children":[)"
            R"({"path":"/c/x","docCount":3,"sumOtherDocCount":0}]}]}})");
  // A path that no document has gives an empty list, not an error.
  EXPECT_EQ(Agg(R"({"f": {"$facet": {"field": "cat", "path": "/none"}}})"),
            R"({"f":{"path":"/none","sumOtherDocCount":0,"children":[]}})");
}

TEST(TypedKeyTest, TextForms) {
  struct Case {
    const char* in;
    const char* out;  // written back; nullptr when refused
  };
  // Only the first colon separates type from value, so a string may hold more of them. Text after
  // "null:" is dropped, booleans are case-sensitive, NaN is refused but infinity is not, and
  // integers may have a plus sign but need a digit and must fit their type. An IPv4 address is
  // written back in its IPv6-mapped form.
  const Case cases[] = {
      {"str:a:b", "str:a:b"},
      {"null:", "null:"},
      {"null:x", "null:"},
      {"bool:true", "bool:true"},
      {"bool:True", nullptr},
      {"f64:NaN", nullptr},
      {"f64:1e3", "f64:1000"},
      {"f64:2.5", "f64:2.5"},
      {"f64:-inf", "f64:-inf"},
      {"u64:-1", nullptr},
      {"u64:", nullptr},
      {"u64:+7", "u64:7"},
      {"i64:-7", "i64:-7"},
      {"i64:+", nullptr},
      {"i64:9223372036854775808", nullptr},
      {"dt:-5", "dt:-5"},
      {"ip:1.2.3.4", "ip:::ffff:1.2.3.4"},
      {"ip:2001:DB8:0:0:0:0:0:1", "ip:2001:db8::1"},
      {"nocolon", nullptr},
      {"x:1", nullptr},
  };
  for (const Case& c : cases) {
    auto k = ParseTypedKeyText(c.in);
    if (c.out == nullptr) {
      EXPECT_FALSE(k.has_value()) << c.in;
    } else {
      // ASSERT stops the test here, since the next line would dereference an empty optional.
      ASSERT_TRUE(k.has_value()) << c.in;
      EXPECT_EQ(FormatTypedKey(*k), c.out);
    }
  }
  EXPECT_EQ(FormatTypedKey(TypedKey{1.0}), "f64:1");
}

// The float after the entry `name` in a tagged stream, none for a null item.
std::optional<double> FloatEntry(const std::string& raw, std::string_view name) {
  // Builds the encoded name, tag and length included. The length keeps "variance" (8) from
  // matching the start of "varianceSampling" (16). The search ignores nesting, so it also finds
  // entries inside the bounds object and returns the first match.
  std::string key = "\x02";
  for (int i = 0; i < 4; ++i) key += static_cast<char>((name.size() >> (8 * i)) & 0xff);
  key += name;
  const size_t at = raw.find(key);
  EXPECT_NE(at, std::string::npos) << name;
  // EXPECT does not stop the function, so this return prevents a read at a meaningless position.
  if (at == std::string::npos) return std::nullopt;
  const size_t p = at + key.size();
  // A null item also gives no value, but without a failure being recorded as for an absent name.
  if (raw[p] == '\x07') return std::nullopt;
  EXPECT_EQ(raw[p], '\x05') << name;
  uint64_t bits = 0;
  for (size_t i = 0; i < 8; ++i)
    bits |= uint64_t{static_cast<unsigned char>(raw[p + 1 + i])} << (8 * i);
  return std::bit_cast<double>(bits);
}

TEST_F(AggregationTest, ExtendedStatsVarianceIsExact) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const double jan2024 = 1'704'067'200'000;  // ms
  struct Case {
    const char* name;
    bool date;                   // values are DATE milliseconds, else F64
    std::vector<double> values;  // split over two segments
    std::optional<double> avg, var_pop, var_sampling;
  };
  // In the first row the deviations are -1, 0 and 1, so the squares add up to 2: divided by 3 for
  // the population and by 2 for the sample. Squaring the raw values would lose this, as doubles
  // near 1e18 are 128 apart. In the last row the mean is 5e307 and one deviation is -2e308, beyond
  // the range of double, so the variance is infinite.
  const Case cases[] = {
      {"large close floats", false, {1e9, 1e9 + 1, 1e9 + 2}, 1e9 + 1, 2.0 / 3, 1},
      {"dates a second apart",
       true,
       {jan2024, jan2024 + 1000, jan2024 + 2000},
       jan2024 + 1000,
       2e6 / 3,
       1e6},
      {"mixed signs", false, {-3, 1, -1, 3}, 0, 5, 20.0 / 3},
      {"one value", false, {42}, 42, 0, std::nullopt},
      {"no value", false, {}, std::nullopt, std::nullopt, std::nullopt},
      {"huge", false, {1e300, -1e300, 1e300}, 1e300 / 3, kInf, kInf},
      {"deviation overflows", false, {1.5e308, -1.5e308, 1.5e308}, 5e307, kInf, kInf},
  };
  auto same = [](std::optional<double> got, std::optional<double> want) {
    // Two absent values agree and one absent value does not. Infinities are compared directly,
    // because their difference is NaN and would fail the tolerance test, which is relative above 1
    // and absolute below.
    if (!want || !got) return got.has_value() == want.has_value();
    if (!std::isfinite(*want)) return *got == *want;
    return std::abs(*got - *want) <= 1e-12 * std::max(1.0, std::abs(*want));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own context, so values of earlier rows cannot leak into its statistics.
    Context* ctx = Create(nullptr);
    Add(ctx, "none", "", 1);  // a document without the field counts for nothing
    for (size_t i = 0; i < c.values.size(); ++i) {
      const double x = c.values[i];
      // Dates go from milliseconds to the stored nanoseconds in integer arithmetic; the 2024
      // values come to about 1.7e18, which fits in 64 signed bits.
      if (c.date)
        Add(ctx, "k" + std::to_string(i), "", {}, {}, {}, static_cast<int64_t>(x) * 1'000'000);
      else
        Add(ctx, "k" + std::to_string(i), "", {}, x);
      if (i == 0) CommitReload(ctx);
    }
    CommitReload(ctx);
    const std::string raw = Raw(ctx, c.date ? R"({"e": {"$extendedStats": {"field": "when"}}})"
                                            : R"({"e": {"$extendedStats": {"field": "ratio"}}})");
    // Freed before the ASSERT below, which would otherwise return from the test with the context
    // still alive.
    context_free(ctx, nullptr);
    ASSERT_FALSE(raw.starts_with("error")) << raw;
    const std::optional<double> avg = FloatEntry(raw, "avg");
    EXPECT_TRUE(same(avg, c.avg)) << avg.value_or(-1);
    // The plain name is the population variance, not the sample one; the same holds for
    // stdDeviation.
    for (const char* v : {"variance", "variancePopulation"}) {
      const auto got = FloatEntry(raw, v);
      EXPECT_TRUE(same(got, c.var_pop)) << v << " " << got.value_or(-1);
    }
    const auto sampling = FloatEntry(raw, "varianceSampling");
    EXPECT_TRUE(same(sampling, c.var_sampling)) << sampling.value_or(-1);
    const auto sd = c.var_pop ? std::optional(std::sqrt(*c.var_pop)) : std::nullopt;
    EXPECT_TRUE(same(FloatEntry(raw, "stdDeviation"), sd));
    EXPECT_TRUE(same(FloatEntry(raw, "stdDeviationPopulation"), sd));
    const auto sds = c.var_sampling ? std::optional(std::sqrt(*c.var_sampling)) : std::nullopt;
    EXPECT_TRUE(same(FloatEntry(raw, "stdDeviationSampling"), sds));
    // Rows without a mean have no expected deviation either, and the bounds below dereference it.
    if (!c.avg) continue;
    // Bounds lie two deviations around the mean; a lone value has no sample bounds.
    EXPECT_TRUE(same(FloatEntry(raw, "upper"), *c.avg + 2 * *sd));
    EXPECT_TRUE(same(FloatEntry(raw, "lowerPopulation"), *c.avg - 2 * *sd));
    if (sds) {
      EXPECT_TRUE(same(FloatEntry(raw, "lowerSampling"), *c.avg - 2 * *sds));
    } else {
      // The sample bounds of a lone value are a NaN float, not a null item: a null would become 0
      // here and fail.
      EXPECT_TRUE(std::isnan(FloatEntry(raw, "upperSampling").value_or(0)));
    }
  }
}

TEST_F(AggregationTest, SharedMemoryLimit) {
  ErrBuf err;
  // One guard serves both contexts, so memory held anywhere under it counts against the same limit
  // of 4000.
  AggregationLimitsGuard* guard = aggregation_limits_guard_create(4000, err.ptr());
  ASSERT_TRUE(err.ok());
  Context* a = Create(guard);
  Context* b = Create(guard);
  // Context a gets 200 distinct tags and b only three, so the same $terms request needs far more
  // memory in a.
  for (int i = 0; i < 200; ++i) {
    Add(a, "a" + std::to_string(i), "t" + std::to_string(i), 1);
    Add(b, "b" + std::to_string(i), "t" + std::to_string(i % 3), 1);
  }
  CommitReload(a);
  CommitReload(b);
  const std::string terms = R"({"t": {"$terms": {"field": "tag"}}})";
  EXPECT_EQ(Raw(a, terms),
            "error: Aggregation memory usage exceeded. Reduce aggregation cardinality or filter "
            "the query more narrowly");
  // b's small aggregation fits, then fails while memory is held through the common guard.
  EXPECT_FALSE(Raw(b, terms, R"({"tag": "t1"})").starts_with("error"));
  {
    auto held = guard->limits->Share();
    // Leaves room for just 1 of the 4000, so a request that fitted a moment ago must now fail.
    ASSERT_TRUE(held->TryAdd(3999));
    EXPECT_EQ(Raw(b, terms, R"({"tag": "t1"})"),
              "error: Aggregation memory usage exceeded. Reduce aggregation cardinality or filter "
              "the query more narrowly");
    // The common counter never passes the limit.
    auto over = guard->limits->Share();
    // 3999 + 10 would exceed 4000, so a second share is refused too.
    EXPECT_FALSE(over->TryAdd(10));
  }
  // The block above ended the life of `held`, which gives its 3999 back, so the same request fits
  // again.
  EXPECT_FALSE(Raw(b, terms, R"({"tag": "t1"})").starts_with("error"));
  context_free(a, nullptr);
  context_free(b, nullptr);
  aggregation_limits_guard_free(guard, nullptr);
}

}  // namespace
}  // namespace search
