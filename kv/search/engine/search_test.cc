/*
 * Tests a search engine through its C-style API, checking query parsing, result paging and
 * sorting, score functions, highlighting, concurrent reads, and matching and ranking against a
 * brute-force model. The fixture gives each test a fresh context on a fake directory; documents go
 * in through Add and become searchable once CommitReload has committed them and reloaded the
 * reader. Search and Count then run a query as JSON (syntax 0) or as query-string text (syntax 1),
 * while Tree stops after parsing and prints the query tree. The number of CommitReload calls
 * matters, because tests use it to spread documents over several segments. The last test builds
 * the same random documents in the engine and in plain vectors and requires both to give the same
 * answers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "kv/search/engine/context.h"
#include "kv/search/engine/fake_host_directory.h"
#include "kv/search/engine/fts/analyzer.h"
#include "kv/search/engine/query.h"
#include "kv/search/engine/score_function.h"
#include "kv/search/engine/search_engine.h"
#include "kv/search/engine/test_util.h"

namespace search {
namespace {

using testing::ErrBuf;
using testing::N;
using testing::NewFakeDirectory;
using testing::U;

// Field numbers of the test schema.
constexpr uint32_t kTitle = 1;                   // stemmed text
constexpr uint32_t kBody = 2;                    // text without stemming
constexpr uint32_t kTag = 3;                     // keyword
constexpr uint32_t kCount = 4;                   // fast u64
constexpr uint32_t kDelta = 5;                   // fast i64
constexpr uint32_t kRatio = 6;                   // fast f64
[[maybe_unused]] constexpr uint32_t kWhen = 7;   // fast date
constexpr uint32_t kFlag = 8;                    // fast bool
[[maybe_unused]] constexpr uint32_t kPlain = 9;  // u64, not fast
constexpr uint32_t kCat = 10;                    // facet

// Adds the fields in the order of the constants above, since the tests expect numbers to follow
// the order of these calls. Field 0, the document key, is not added here although Add writes to
// it. Moving or inserting a call shifts the numbers of the fields after it, so the constants and
// the expected query trees have to change with it.
Schema* BuildSchema() {
  ErrBuf err;
  SchemaBuilder* b = schema_builder_create(err.ptr());
  schema_builder_add_text_field(b, U("title"), N("title"), 0, 0, 0, err.ptr());
  // The second flag is what differs from title: title turns "running" into "run", while body keeps
  // its words as written. The model test relies on that, because its vocabulary holds both "alpha"
  // and "alphas".
  schema_builder_add_text_field(b, U("body"), N("body"), 0, 1, 0, err.ptr());
  schema_builder_add_keyword_field(b, U("tag"), N("tag"), err.ptr());
  schema_builder_add_u64_field(b, U("count"), N("count"), 1, err.ptr());
  schema_builder_add_i64_field(b, U("delta"), N("delta"), 1, err.ptr());
  schema_builder_add_f64_field(b, U("ratio"), N("ratio"), 1, err.ptr());
  schema_builder_add_date_field(b, U("when"), N("when"), 1, err.ptr());
  schema_builder_add_bool_field(b, U("flag"), N("flag"), 1, err.ptr());
  // The flag is 0 here and 1 for the other numeric, date and bool fields, so that sorting and
  // scoring by a column that is not fast can be tested for its error.
  schema_builder_add_u64_field(b, U("plain"), N("plain"), 0, err.ptr());
  // Checking the number of the last field is enough to notice a field added or dropped before it.
  EXPECT_EQ(schema_builder_add_facet_field(b, U("cat"), N("cat"), err.ptr()), kCat);
  Schema* s = schema_builder_build(b, err.ptr());
  EXPECT_TRUE(err.ok()) << err.text();
  return s;
}

// Tests fill this by position, as in {"k1", "apple", "", "red"} for key, title, body and tag, so
// the order of the members matters. Members left empty or unset are not written to the document at
// all, which is how a test gets a document without a value in some field.
struct TestDoc {
  std::string key = {};
  std::string title = {}, body = {}, tag = {};
  std::optional<uint64_t> count = {};
  std::optional<int64_t> delta = {};
  std::optional<double> ratio = {};
  std::optional<bool> flag = {};
};

class SearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ErrBuf err;
    ctx_ = context_create(NewFakeDirectory(), 0, BuildSchema(), 15'000'000, nullptr, err.ptr());
    ASSERT_TRUE(err.ok()) << err.text();
  }
  void TearDown() override { context_free(ctx_, nullptr); }

  // The document is handed to the context and not used here afterwards. A failed ASSERT returns
  // from this helper but does not stop the calling test, which carries on with the failure
  // recorded.
  void Add(const TestDoc& t) {
    Document* d = document_create(nullptr);
    document_add_text_field(d, 0, U(t.key), N(t.key), nullptr);
    if (!t.title.empty()) document_add_text_field(d, kTitle, U(t.title), N(t.title), nullptr);
    if (!t.body.empty()) document_add_text_field(d, kBody, U(t.body), N(t.body), nullptr);
    if (!t.tag.empty()) document_add_keyword_field(d, kTag, U(t.tag), N(t.tag), nullptr);
    if (t.count) document_add_u64_field(d, kCount, *t.count, nullptr);
    if (t.delta) document_add_i64_field(d, kDelta, *t.delta, nullptr);
    if (t.ratio) document_add_f64_field(d, kRatio, *t.ratio, nullptr);
    if (t.flag) document_add_bool_field(d, kFlag, *t.flag, nullptr);
    ErrBuf err;
    context_add_document(ctx_, d, err.ptr());
    ASSERT_TRUE(err.ok()) << err.text();
  }
  // Both steps are needed: the commit writes the added documents, and the reload lets the reader
  // see them. The sequence number is raised first, so the first commit gets 1 and later ones get
  // larger numbers.
  void CommitReload() {
    ErrBuf err;
    context_commit(ctx_, ++seq_, err.ptr());
    ASSERT_TRUE(err.ok()) << err.text();
    context_reload(ctx_, err.ptr());
    ASSERT_TRUE(err.ok()) << err.text();
  }

  // The tree of a query text, or "error: <message>".
  std::string Tree(std::string_view text) {
    try {
      return ParseQuery(text, ctx_->reader_index)->Debug();
    } catch (const SearchError& e) {
      return std::string("error: ") + e.what();
    }
  }

  // keys and scores run in parallel, best hit first. On failure both stay empty and error holds
  // the message; on success error stays empty.
  struct Hits {
    std::vector<std::string> keys;
    std::vector<double> scores;
    std::string error;
  };
  // Runs one search and copies its hits out, so callers have nothing to free. With order_by set,
  // the scores are the values of that field; otherwise they are relevance scores, changed by funcs
  // if there are some. mode says how the functions' result meets the relevance score, and combine
  // how several functions are joined.
  Hits Search(std::string_view q, uint64_t limit = 10, uint64_t offset = 0,
              const char* order_by = nullptr, bool desc = true,
              std::vector<FieldScoreFunc> funcs = {}, uint8_t mode = 0, uint8_t combine = 0,
              uint8_t syntax = 0) {
    ErrBuf err;
    SearchResult* r = context_search(
        ctx_, U(q), N(q), syntax, limit, offset, reinterpret_cast<const uint8_t*>(order_by),
        order_by ? N(order_by) : 0, desc, static_cast<uint32_t>(funcs.size()),
        funcs.empty() ? nullptr : funcs.data(), mode, combine, 0, nullptr, err.ptr());
    Hits h;
    // A null result is the failure signal, and the message is then in err. Failure is not a test
    // error here, because many callers check the message.
    if (r == nullptr) {
      h.error = err.text();
      return h;
    }
    // The key is copied into a std::string, so it stays valid after the result is freed below.
    for (uint32_t i = 0; i < search_result_scores_size(r, nullptr); ++i) {
      const DocumentScore* d = search_result_get_score(r, i, nullptr);
      h.keys.emplace_back(document_score_key(d, nullptr));
      h.scores.push_back(document_score_score(d, nullptr));
    }
    // Asking for the index just past the last hit has to give null.
    EXPECT_EQ(search_result_get_score(r, search_result_scores_size(r, nullptr), nullptr), nullptr);
    search_result_free(r, nullptr);
    return h;
  }
  uint64_t Count(std::string_view q, uint8_t syntax = 0) {
    ErrBuf err;
    const uint64_t n = context_count(ctx_, U(q), N(q), syntax, err.ptr());
    EXPECT_TRUE(err.ok()) << err.text();
    return n;
  }
  // A failing count has to return 0 as well as set the message, so both are checked.
  std::string CountError(std::string_view q) {
    ErrBuf err;
    EXPECT_EQ(context_count(ctx_, U(q), N(q), 0, err.ptr()), 0u);
    return err.text();
  }

  Context* ctx_ = nullptr;
  // Number of the last commit; 0 means nothing has been committed yet.
  uint64_t seq_ = 0;
};

// Parses a table of JSON queries and compares the printed tree or the error message. The exact
// text of the messages counts as behaviour, so rewording one breaks this test.
TEST_F(SearchTest, QueryTreesAndMessages) {
  struct Case {
    const char* query;
    const char* want;
  };
  // In the trees, + marks a clause that must match, - one that must not, and no sign an optional
  // one; min=1 asks for at least one optional match. ^ is a boost, ~ a slop and d an edit
  // distance. In a range, [ before a bound includes it and } excludes it, so "[a TO }n" holds "a"
  // but not "n". Numbers and bools print as eight bytes, highest first, so count 5 ends in \x05. A
  // repeated JSON key keeps its last value, and a slop given as the string "3" counts as 0.
  const Case cases[] = {
      {"{}", "All"},
      {"{}\n", "All"},
      {"{} x", "error: Failed to parse query JSON: "},
      {"5", "error: Query must be an object or a string"},
      {"\"title\"", "error: Query must be an object or a string"},
      {"[]", "error: Query must be an object or a string"},
      {R"({"title": {}})", "Empty"},
      {R"({"title": "run"})",
       "Bool(Boost(Term(1:run) ^2), Fuzzy(1:run d1 t), Fuzzy(1:run d1 t prefix) min=1)"},
      {R"({"title": {"$eq": "running"}})", "Term(1:run)"},
      {R"({"title": {"$eq": "big dog"}})", "Phrase(1:big 1:dog ~0)"},
      {R"({"title": "\"big dog\""})", "Phrase(1:big 1:dog ~0)"},
      {R"({"tag": "\"\""})", "Term(3:\"\")"},
      {R"({"tag": "Big Dog"})", "Term(3:Big Dog)"},
      {R"({"title": "a", "title": {"$eq": "b"}})", "Term(1:b)"},
      {R"({"count": 5, "flag": true})",
       "Bool(+Term(4:\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x05), "
       "+Term(8:\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x01))"},
      {R"({"count": -1})",
       "error: Field 'count' has type U64 in schema, but query value was of an incompatible type"},
      {R"({"delta": 5.0})",
       "error: Field 'delta' has type I64 in schema, but query value was of an incompatible type"},
      {R"({"delta": 9223372036854775808})",
       "error: Field 'delta' has type I64 in schema, but query value was of an incompatible type"},
      {R"({"title": 5})",
       "error: Field 'title' has type Str in schema, but query value was of an incompatible type"},
      {R"({"nope": {"$eqq": 1}})", "error: Field 'nope' not found in schema"},
      {R"({"title": {"$eq": 1, "$zz": 1}})",
       "error: Field 'title' has type Str in schema, but query value was of an incompatible type"},
      {R"({"title": null})", "error: Unsupported value type for field 'title': null"},
      {R"({"title": {"$in": "x"}})", "error: Value for $in must be a non-empty array"},
      {R"({"title": {"$in": ["a", null]}})",
       "error: Unsupported value type for field 'title': null"},
      {R"({"title": {"$in": ["a", "b"]}})", "Bool(Term(1:a), Term(1:b) min=1)"},
      {R"({"$in": [1]})", "error: Unknown field operator: $in"},
      {R"({"$and": {"title": "a"}, "$or": {"title": "b"}})",
       "error: $and and $or operators cannot be used on the same nested level"},
      {R"({"$must": [{"title": {"$eq": "a"}}], "$should": [{"title": {"$eq": "b"}}]})",
       "Bool(+Bool(+Term(1:a)), Bool(Term(1:b) min=1))"},
      {R"({"$or": []})", "error: Value for operator '$or' must be a non-empty array or object"},
      {R"({"$or": {}})", "error: Value for operator '$or' must be a non-empty array or object"},
      {R"({"$or": ["x"]})", "error: Clause in '$or' must be an object"},
      {R"({"$boost": 2})", "error: Value for $boost must be an object"},
      {R"({"$boost": {"query": "x", "value": 2}})", "error: Query must be an object or a string"},
      {R"({"$boost": {"query": {}}})",
       "error: $boost must have a 'query' object and a numeric 'value' field"},
      {R"({"$boost": 2, "tag": "x"})", "Boost(Bool(+Term(3:x)) ^2)"},
      {R"({"count": {"$gte": 1, "$boost": 2}})",
       "Boost(Range(4 [\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x01 TO *) ^2)"},
      {R"({"count": {"$boost": 2}})", "error: Unknown field operator: $boost"},
      {R"({"count": {"$boost": "x", "$gte": 1}})",
       "error: Value for $boost operator must be a number"},
      {R"({"tag": {"$gte": "a", "$lt": "n"}})", "Range(3 [a TO }n)"},
      {R"({"count": {"$gt": 5, "$gte": 3}})",
       "Range(4 [\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x03 TO *)"},
      {R"({"title": {"$gte": "a"}})",
       "error: Only KEYWORD field typed strings can be used in range queries"},
      {R"({"title": {"$gte": true}})", "error: Unsupported value type for field 'title': boolean"},
      {R"({"when": "2024-01-01"})",
       "error: Couldn't parse the value as RFC 3339 date string: premature end of input"},
      {R"({"when": "2024-02-30T00:00:00Z"})",
       "error: Couldn't parse the value as RFC 3339 date string: input is out of range"},
      {R"({"cat": "nope"})",
       "error: Couldn't parse the value as facet path: Failed to parse the facet string: 'nope'"},
      {R"({"title": {"$fuzzy": {"value": "a", "distance": 256}}})",
       "error: $fuzzy 'distance' must be a non-negative integer that fits in a u8 (0-255)"},
      {R"({"title": {"$fuzzy": {"value": "a", "distance": 1.0}}})",
       "error: $fuzzy 'distance' must be a non-negative integer that fits in a u8 (0-255)"},
      {R"({"title": {"$fuzzy": {"value": "a", "distance": 0}}})", "Fuzzy(1:a d0 t)"},
      {R"({"title": {"$fuzzy": {"value": ""}}})",
       "error: $fuzzy object must have a non-empty 'value' string field"},
      {R"({"title": {"$fuzzy": {"value": "a", "transpositionCostOne": 1}}})",
       "error: $fuzzy 'transpositionCostOne' must be a boolean"},
      {R"({"title": {"$fuzzy": {"value": "a", "prefix": 1}}})",
       "error: $fuzzy 'prefix' must be a boolean"},
      {R"({"title": {"$fuzzy": 3}})", "error: $fuzzy value must be a string or an object"},
      {R"({"title": {"$phrase": {"value": "a b", "slop": 1, "prefix": true}}})",
       "error: $phrase operator cannot contain both slop and prefix"},
      {R"({"title": {"$phrase": {"value": "a b", "slop": 0, "prefix": true}}})",
       "PhrasePrefix(1:a 1:b)"},
      {R"({"title": {"$phrase": {"value": "a b", "slop": "3"}}})", "Phrase(1:a 1:b ~0)"},
      {R"({"title": {"$phrase": {"value": ""}}})",
       "error: $phrase object must have a non empty 'value' string field"},
      {R"({"title": {"$phrase": 1}})", "error: $phrase value must be a string or an object"},
      {R"({"title": {"$regex": ""}})", "Empty"},
      {R"({"title": {"$regex": "(a"}})", "error: Invalid regex pattern: missing ): (?i)(a"},
      {R"({"count": {"$regex": "a"}})",
       "error: Field 'count' has type U64 in schema, but query value was of an incompatible type"},
      {R"({"$mustNot": {"tag": "x"}})", "Bool(+All, -Bool(Term(3:x) min=1))"},
      {R"({"$xx": 1})", "error: Unknown field operator: $xx"},
  };
  for (const Case& c : cases) {
    const std::string got = Tree(c.query);
    // An expected text ending in ": " is compared as a prefix, since what follows is the JSON
    // parser's own wording. The rest must match in full.
    if (std::string_view(c.want).ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.want)) << c.query << " -> " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.query;
    }
  }
}

TEST_F(SearchTest, NestingLimitAndDates) {
  // Wraps one innermost object in depth - 1 "$and" objects, so the text holds exactly depth nested
  // objects: nested(1) is just {"tag": "x"}.
  auto nested = [](int depth) {
    std::string s;
    for (int i = 1; i < depth; ++i) s += R"({"$and": )";
    s += R"({"tag": "x"})";
    for (int i = 1; i < depth; ++i) s += "}";
    return s;
  };
  // 127 levels is the deepest query accepted. Level 128 has to fail as a JSON parse error, before
  // a query tree is built.
  EXPECT_FALSE(Tree(nested(127)).starts_with("error")) << Tree(nested(127)).substr(0, 80);
  EXPECT_TRUE(Tree(nested(128)).starts_with("error: Failed to parse query JSON: "));
  std::string err;
  // Midnight at +02:00 is 22:00 UTC on the day before, so both texts name the same instant.
  EXPECT_EQ(ParseRfc3339("2024-01-01T00:00:00+02:00", err),
            ParseRfc3339("2023-12-31T22:00:00Z", err));
  // The result counts nanoseconds since 1970, so 1.5 seconds gives 1,500,000,000.
  EXPECT_EQ(ParseRfc3339("1970-01-01T00:00:01.5Z", err), 1'500'000'000);
  // 29 February exists in 2024 but not in 2023, so the day is checked against the actual year and
  // not just against a fixed month length.
  EXPECT_EQ(ParseRfc3339("2024-02-29T00:00:00Z", err).has_value(), true);
  EXPECT_FALSE(ParseRfc3339("2023-02-29T00:00:00Z", err).has_value());
}

// Sets the same limit of 127 for query-string text, where the nesting comes from parentheses.
TEST_F(SearchTest, QueryStringNestingLimit) {
  Add({"k1", "apple"});
  Add({"k2", "pear"});
  CommitReload();
  auto search = [&](const std::string& q) { return Search(q, 10, 0, nullptr, true, {}, 0, 0, 1); };
  // Plain parentheses, and ones that each hold a boolean node of two clauses.
  auto parens = [](size_t depth) {
    return std::string(depth, '(') + "title:apple" + std::string(depth, ')');
  };
  // Builds "title:pear (title:pear (... title:apple))". Each level holds an optional clause next
  // to a group, so unlike bare parentheses it leaves a boolean node at every depth.
  auto clauses = [](size_t depth) {
    std::string s;
    for (size_t i = 0; i < depth; ++i) s += "title:pear (";
    s += "title:apple";
    return s + std::string(depth, ')');
  };
  for (const std::string& q : {parens(127), clauses(127)}) {
    const Hits h = search(q);
    EXPECT_EQ(h.error, "") << q.substr(0, 40);
    // Plain parentheses reduce to title:apple and find k1 alone. The other form starts with
    // "title:pear (", so it fails the "((" check, and its optional clauses find both k1 and k2.
    EXPECT_EQ(h.keys.size(), q.starts_with("((") ? 1u : 2u) << q.substr(0, 40);
  }
  // One level more is refused, and so is a text deep enough to exhaust the stack.
  for (const std::string& q : {parens(128), clauses(128), parens(100'000), clauses(100'000)}) {
    EXPECT_EQ(search(q).error, "Syntax Error: parentheses nested more than 127 deep")
        << q.substr(0, 40);
  }
}

// A query made of exclusions alone has to mean "everything except these" instead of matching
// nothing, both at the top level and inside a group.
TEST_F(SearchTest, QueryStringExclusionsOnly) {
  Add({"k1", "apple", "", "red"});
  Add({"k2", "pear", "", "red"});
  Add({"k3", "plum", "", "green"});
  CommitReload();
  struct Case {
    const char* query;
    uint64_t want;
  };
  // Worked on the three documents: "-title:apple" leaves k2 and k3. In "title:pear (-title:apple)"
  // the group is itself an optional clause that matches k2 and k3, so the count is 2. Without the
  // parentheses, as in "title:plum OR -title:apple", the exclusion filters the whole query and
  // adds no matches, so only k3 is left.
  const Case cases[] = {
      {"-title:apple", 2},
      {"NOT title:apple", 2},
      {"-title:apple -tag:green", 1},
      {"NOT title:apple NOT title:pear NOT title:plum", 0},
      {"title:pear (-title:apple)", 2},
      {"+title:pear (-title:apple)", 1},
      {"(-title:apple) AND (NOT tag:green)", 1},
      {"tag:red -title:apple", 1},  // a should clause still has to match
      {"title:plum OR -title:apple", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(Count(c.query, 1), c.want) << c.query;
  // The JSON form has to behave the same way; its tree gains a "+All" clause for the exclusion to
  // subtract from.
  EXPECT_EQ(Count(R"({"$mustNot": [{"title": "apple"}]})"), 2u);
}

TEST_F(SearchTest, ModifiersAndCombination) {
  // Modifier 1 is a base-ten logarithm (100 gives 2) and 9 is a reciprocal (4 gives 0.25). Both
  // give 0 for an input of 0, which keeps infinities out of the scores. Modifiers 5 and 8 hand
  // back the negative inputs used here unchanged, and a NaN stays NaN.
  EXPECT_EQ(ApplyModifier(1, 0), 0);
  EXPECT_DOUBLE_EQ(ApplyModifier(1, 100), 2);
  EXPECT_EQ(ApplyModifier(5, -1), -1);
  EXPECT_EQ(ApplyModifier(8, -4), -4);
  EXPECT_EQ(ApplyModifier(9, 0), 0);
  EXPECT_EQ(ApplyModifier(9, 4), 0.25);
  EXPECT_TRUE(std::isnan(ApplyModifier(7, NAN)));
  // The members are name, weight, value for documents without the field, column type and modifier.
  // Modifier 7 squares, so 3 gives 9, times weight 2 is 18; the relevance score of 9 is dropped
  // because of kReplace.
  std::vector<FieldScoreFunction> sq = {{"count", 2, 0, ColumnKind::kU64, 7}};
  EXPECT_EQ(CombinedScore(sq, {3.0}, CombineMode::kSum, ScoreMode::kReplace, 9), 18);
  std::vector<FieldScoreFunction> log = {{"count", 3, 10, ColumnKind::kU64, 1}};
  // The document has no value, so 10 stands in: its base-ten logarithm is 1, times weight 3 gives
  // 3.
  EXPECT_EQ(CombinedScore(log, {std::nullopt}, CombineMode::kSum, ScoreMode::kReplace, 0), 3);
  std::vector<FieldScoreFunction> two = {{"a", 1, 0, ColumnKind::kU64, 0},
                                         {"b", 1, 0, ColumnKind::kU64, 0}};
  // CombineMode joins the functions with each other and ScoreMode joins that result with the
  // relevance score. Values 2 and 3 give 5 or 6 under kReplace; with kSum as the score mode, 5
  // plus a relevance of 1 gives 6, and with kMultiply, 5 times 0 gives 0.
  EXPECT_EQ(CombinedScore(two, {2.0, 3.0}, CombineMode::kSum, ScoreMode::kReplace, 7), 5);
  EXPECT_EQ(CombinedScore(two, {2.0, 3.0}, CombineMode::kMultiply, ScoreMode::kReplace, 7), 6);
  EXPECT_EQ(CombinedScore(two, {2.0, 3.0}, CombineMode::kSum, ScoreMode::kSum, 1), 6);
  EXPECT_EQ(CombinedScore(two, {2.0, 3.0}, CombineMode::kSum, ScoreMode::kMultiply, 0), 0);
}

TEST_F(SearchTest, PagingSortingAndScoreFunctions) {
  // Two segments; counts 0..9, document 9 without delta/ratio/flag.
  for (int i = 0; i < 10; ++i) {
    TestDoc d{"k" + std::to_string(i), "apple", std::string(i + 1, 'x') + " apple", "t"};
    d.count = static_cast<uint64_t>(i);
    // Document k9 gets no delta, ratio or flag, so the sorts below have one document without a
    // value. For the others delta runs from -5 to 3 and ratio from -0.5 to 1.5.
    if (i != 9) {
      d.delta = i - 5;
      d.ratio = i * 0.25 - 0.5;
      d.flag = i % 2 == 0;
    }
    Add(d);
    // Committing after k4 puts k0 to k4 in the first segment; k5 to k9 follow in the second.
    if (i == 4) CommitReload();
  }
  CommitReload();
  EXPECT_EQ(Count("{}"), 10u);
  // The lower bound is included and the upper one is not, so counts 3, 4 and 5 match. The
  // exclusion below leaves 6 to 9.
  EXPECT_EQ(Count(R"({"count": {"$gte": 3, "$lt": 6}})"), 3u);
  EXPECT_EQ(Count(R"({"$mustNot": {"count": {"$lt": 6}}})"), 4u);

  const Hits all = Search(R"({"body": "apple"})", 5);
  const Hits page = Search(R"({"body": "apple"})", 3, 2);
  ASSERT_EQ(all.keys.size(), 5u);
  // Offset 2 with limit 3 must give the third to fifth hits of the longer search, so pages neither
  // overlap nor skip hits.
  EXPECT_EQ(page.keys, std::vector<std::string>(all.keys.begin() + 2, all.keys.end()));
  // An offset equal to the number of matches gives an empty page and no hits from earlier pages.
  EXPECT_TRUE(Search("{}", 5, 10).keys.empty());
  // Equal scores come in document address order, across pages too.
  const Hits by_address = Search("{}", 10);
  EXPECT_EQ(Search("{}", 3, 4).keys,
            std::vector<std::string>(by_address.keys.begin() + 4, by_address.keys.begin() + 7));

  // A document without the sort field comes last in both directions and has NaN as its score. That
  // is why k9 closes both lists, with k0 (-5) leading the ascending one and k8 (3) the descending
  // one.
  Hits asc = Search("{}", 10, 0, "delta", false);
  EXPECT_EQ(asc.keys.front(), "k0");
  EXPECT_EQ(asc.keys.back(), "k9");
  EXPECT_TRUE(std::isnan(asc.scores.back()));
  EXPECT_EQ(asc.scores.front(), -5);
  Hits desc = Search("{}", 10, 0, "delta", true);
  EXPECT_EQ(desc.keys.front(), "k8");
  EXPECT_EQ(desc.keys.back(), "k9");
  EXPECT_TRUE(std::isnan(desc.scores.back()));
  EXPECT_EQ(Search("{}", 2, 0, "ratio", false).scores, (std::vector<double>{-0.5, -0.25}));
  Hits flags = Search("{}", 10, 0, "flag", true);
  // Bools sort as 1 and 0. Five documents are true and four false, so index 8 is the last false
  // one and k9 follows it at index 9.
  EXPECT_EQ(flags.scores[0], 1);
  EXPECT_EQ(flags.scores[8], 0);
  // A field of the wrong type, a field that is not fast and a field that does not exist have
  // separate messages.
  EXPECT_EQ(Search("{}", 1, 0, "tag").error,
            "Field tag must be of type U64, I64, F64, DATE, or BOOL for order by");
  EXPECT_EQ(Search("{}", 1, 0, "plain").error,
            "Schema error: 'Field `plain` is not a fast field.'");
  EXPECT_EQ(Search("{}", 1, 0, "nope").error, "The field does not exist: 'nope'");

  // Score functions: count squared times 2 replaces the relevance score.
  Hits f = Search("{}", 2, 0, nullptr, true, {{"count", 7, 2, 0}}, 2, 0);
  EXPECT_EQ(f.keys, (std::vector<std::string>{"k9", "k8"}));
  EXPECT_EQ(f.scores, (std::vector<double>{162, 128}));
  // An order-by field ignores invalid functions.
  EXPECT_EQ(Search("{}", 1, 0, "count", true, {{"nope", 99, 1, 0}}, 9, 9).error, "");
  EXPECT_EQ(Search("{}", 1, 0, nullptr, true, {{"count", 0, 1, 0}}, 3, 0).error,
            "Unknown score mode: '3'");
  EXPECT_EQ(Search("{}", 1, 0, nullptr, true, {{"count", 0, 1, 0}}, 0, 2).error,
            "Unknown score combine mode: '2'");
  EXPECT_EQ(Search("{}", 1, 0, nullptr, true, {{"count", 10, 1, 0}}).error,
            "Unknown field score modifier: '10'");
  EXPECT_EQ(Search("{}", 1, 0, nullptr, true, {{"plain", 0, 1, 0}}).error,
            "Field plain is not configured as fast field");
  // Score functions take fewer types than order by: flag can be sorted by, as above, but not used
  // for scoring.
  EXPECT_EQ(Search("{}", 1, 0, nullptr, true, {{"flag", 0, 1, 0}}).error,
            "Field flag must be of type U64, I64, or F64 for score functions");
  // Query-string syntax: a bare term matches a whole key.
  EXPECT_EQ(Search("k3", 5, 0, nullptr, true, {}, 0, 0, 1).keys, std::vector<std::string>{"k3"});
  // Both ends of [2 TO 4] are included, so three documents match and its exclusion leaves seven.
  EXPECT_EQ(Count("body:apple AND count:[2 TO 4]", 1), 3u);
  EXPECT_EQ(Count("body:apple -count:[2 TO 4]", 1), 7u);
  EXPECT_EQ(Search("nope:x", 1, 0, nullptr, true, {}, 0, 0, 1).error,
            "Field does not exist: 'nope'");
  // Distance 3 is inside the 0 to 255 range checked for $fuzzy, yet the query still has to end in
  // an error.
  EXPECT_EQ(CountError(R"({"title": {"$fuzzy": {"value": "a", "distance": 3}}})").empty(), false);
}

TEST_F(SearchTest, SortMergeComparesFloats) {
  // A double holds every integer up to 2^53, but 2^53 + 1 rounds to 2^53. The two counts therefore
  // differ as integers and are equal as doubles.
  const uint64_t big = uint64_t{1} << 53;
  TestDoc a{"a"}, b{"b"};
  a.count = big + 1;
  b.count = big;
  // One commit per document puts the two values in different segments, so their order is decided
  // where segment results are merged.
  Add(a);
  CommitReload();
  Add(b);
  CommitReload();
  // Equal as floats: segment order decides, whichever value is larger.
  const std::vector<std::string> segment_order = Search("{}", 2).keys;
  EXPECT_EQ(Search("{}", 2, 0, "count", false).keys, segment_order);
  EXPECT_EQ(Search("{}", 2, 0, "count", true).keys, segment_order);
}

TEST_F(SearchTest, Highlighting) {
  Add({"k", "x", "a < b"});
  CommitReload();
  const std::string q = R"({"body": {"$eq": "b"}})";
  // Naming a field here is what makes the search keep highlight data for it; the last part of the
  // test repeats the search with none.
  const char* fields[] = {"body"};
  ErrBuf err;
  SearchResult* r = context_search(ctx_, U(q), N(q), 0, 10, 0, nullptr, 0, 1, 0, nullptr, 0, 0, 1,
                                   fields, err.ptr());
  ASSERT_NE(r, nullptr) << err.text();
  // Used up to the point where r is freed below, and not freed on its own.
  const HighlightMetas* h = search_result_highlight_metas(r, nullptr);
  const std::string text = "a < b";
  HighlightedString* s =
      highlight_metas_highlight(h, 0, U(text), N(text), U("<em>"), 4, U("</em>"), 5, err.ptr());
  ASSERT_NE(s, nullptr) << err.text();
  EXPECT_STREQ(highlighted_string_get(s, nullptr), "a &lt; <em>b</em>");
  highlighted_string_free(s, nullptr);
  // There is one hit, so index 1 is out of range. That gives null without setting an error, so
  // null alone does not mean failure.
  EXPECT_EQ(highlight_metas_highlight(h, 1, U(text), N(text), U("<"), 1, U(">"), 1, err.ptr()),
            nullptr);
  EXPECT_TRUE(err.ok());
  // A long text: the fragment holding the term, at most 150 bytes, with every escape.
  std::string long_text;
  // The 40 fillers take 280 bytes, well over one fragment, and the term stands at the very end.
  // The fragment must therefore be taken from around the match and not from the start of the text.
  for (int i = 0; i < 40; ++i) long_text += "filler ";
  long_text += "'&\"> b";
  s = highlight_metas_highlight(h, 0, U(long_text), N(long_text), U("["), 1, U("]"), 1, nullptr);
  // Copies the text out before the highlighted string is freed.
  const std::string got = highlighted_string_get(s, nullptr);
  EXPECT_TRUE(got.ends_with("&#x27;&amp;&quot;&gt; [b]")) << got;
  highlighted_string_free(s, nullptr);
  search_result_free(r, nullptr);

  r = context_search(ctx_, U(q), N(q), 0, 10, 0, nullptr, 0, 1, 0, nullptr, 0, 0, 0, nullptr,
                     err.ptr());
  // A search without highlight fields also gives null and no error.
  EXPECT_EQ(highlight_metas_highlight(search_result_highlight_metas(r, nullptr), 0, U(text),
                                      N(text), U("<"), 1, U(">"), 1, err.ptr()),
            nullptr);
  EXPECT_TRUE(err.ok());
  search_result_free(r, nullptr);
}

// Eight readers count, search and aggregate while this thread adds and commits documents. The
// readers only tally failures, and the tally is checked after they have been joined.
TEST_F(SearchTest, SearchesOnEightThreadsWhileWriting) {
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it. The rest is captured by reference, which
    // works because the threads are joined before those variables go out of scope.
    readers.emplace_back([&, t] {
      uint64_t last = 0;
      const std::string q = t % 2 ? R"({"body": "apple"})" : R"({"count": {"$gte": 0}})";
      const std::string agg = R"({"t": {"$terms": {"field": "tag"}}})";
      while (!stop.load()) {
        ErrBuf err;
        const uint64_t n = context_count(ctx_, U(q), N(q), 0, err.ptr());
        // Both queries match each document the writer adds and nothing is deleted, so a count
        // smaller than the one before would mean a reader went back to an older state.
        if (!err.ok() || n < last) ++failures;
        last = n;
        SearchResult* r = context_search(ctx_, U(q), N(q), 0, 5, 0, nullptr, 0, 1, 0, nullptr, 0, 0,
                                         0, nullptr, err.ptr());
        if (r == nullptr) ++failures;
        search_result_free(r, nullptr);
        AggregateResult* a = context_aggregate(ctx_, U(q), N(q), 0, U(agg), N(agg), err.ptr());
        if (a == nullptr) ++failures;
        aggregate_result_free(a, nullptr);
      }
    });
  }
  for (int round = 0; round < 15; ++round) {
    for (int i = 0; i < 40; ++i) {
      TestDoc d{"r" + std::to_string(round) + "_" + std::to_string(i), "", "apple pie", "t"};
      d.count = static_cast<uint64_t>(i);
      Add(d);
    }
    CommitReload();
  }
  // Has to come before the joins, because the readers loop until they see it.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  // 15 rounds of 40 documents.
  EXPECT_EQ(Count(R"({"body": "apple"})"), 600u);
}

// Random documents and queries against a brute-force evaluation of the same analyzed texts.
class SearchModelTest : public SearchTest {
 protected:
  // Index d names the same document in all three vectors, and the query predicates below take that
  // index.
  struct Model {
    std::vector<std::string> keys;
    std::vector<std::vector<std::string>> tokens;  // body tokens per document
    std::vector<uint64_t> counts;
  };

  // Tells whether the words of p occur in order with at most slop extra positions between them.
  // From each place where p[0] stands it takes the nearest later match for every next word, which
  // gives the shortest span from that start. For tokens "alpha x beta" and the phrase "alpha
  // beta", the span is 2 - 0 - 1 = 1, so slop 1 matches and slop 0 does not. p must not be empty.
  static bool PhraseAt(const std::vector<std::string>& toks, const std::vector<std::string>& p,
                       uint32_t slop) {
    for (size_t s = 0; s < toks.size(); ++s) {
      if (toks[s] != p[0]) continue;
      size_t prev = s;
      bool ok = true;
      for (size_t i = 1; i < p.size() && ok; ++i) {
        size_t j = prev + 1;
        while (j < toks.size() && toks[j] != p[i]) ++j;
        ok = j < toks.size();
        prev = j;
      }
      // Each word lies at least one position after the one before, so prev - s is no less than
      // p.size() - 1 and the unsigned subtraction cannot wrap.
      if (ok && prev - s - (p.size() - 1) <= slop) return true;
    }
    return false;
  }
};

TEST_F(SearchModelTest, MatchesAndBm25EqualBruteForce) {
  // The fixed seed gives the same documents and queries on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  // Several words are one edit apart, such as "alpha" and "alphas", "gamma" and "gama", or "beta"
  // and "zeta", so the fuzzy and prefix queries find more than the word itself.
  const std::vector<std::string> vocab = {"alpha", "beta",   "gamma", "delta", "omega",
                                          "sigma", "alphas", "betas", "gama",  "zeta"};
  Model m;
  for (int i = 0; i < 300; ++i) {
    TestDoc d;
    d.key = "d" + std::to_string(i);
    std::vector<std::string> toks;
    const int len = 1 + static_cast<int>(rng() % 8);
    for (int t = 0; t < len; ++t) {
      // The smaller of two draws favours words early in the list: the first is picked about 19
      // times in 100 and the last about once. Common and rare words give the ranking check a
      // spread of document frequencies.
      const size_t w = std::min(rng() % vocab.size(), rng() % vocab.size());
      toks.push_back(vocab[w]);
      d.body += (t ? " " : "") + vocab[w];
    }
    d.count = rng() % 50;
    Add(d);
    m.keys.push_back(d.key);
    m.tokens.push_back(toks);
    m.counts.push_back(*d.count);
    // Commits after documents 96, 193 and 290; the commit after the loop takes the last nine.
    // Matching and scoring thus have to work across segments.
    if (i % 97 == 96) CommitReload();
  }
  CommitReload();

  auto has = [](const std::vector<std::string>& t, const std::string& w) {
    return std::find(t.begin(), t.end(), w) != t.end();
  };
  auto within1 = [](const std::string& a, const std::string& b) {
    // Edit distance at most 1 (with adjacent transposition).
    if (a == b) return true;
    // With equal lengths, one differing position is a substitution. Two differing positions count
    // as one edit only if they are neighbours with swapped letters.
    if (a.size() == b.size()) {
      size_t diff = 0, first = 0;
      for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i]) {
          if (diff++ == 0) first = i;
        }
      }
      if (diff == 1) return true;
      return diff == 2 && first + 1 < a.size() && a[first] == b[first + 1] &&
             a[first + 1] == b[first] && a.substr(first + 2) == b.substr(first + 2);
    }
    const std::string& s = a.size() < b.size() ? a : b;
    const std::string& l = a.size() < b.size() ? b : a;
    if (l.size() - s.size() != 1) return false;
    // Drops one character of the longer word at a time and compares, so "gamma" without its third
    // letter is "gama". The loop includes s.size() because that is the last index of l.
    for (size_t i = 0; i <= s.size(); ++i) {
      if (l.substr(0, i) + l.substr(i + 1) == s) return true;
    }
    return false;
  };
  using Pred = std::function<bool(size_t)>;
  struct Q {
    std::string text;
    Pred pred;
  };
  std::vector<Q> queries;
  // Each round adds eight queries of different kinds. The predicates copy the round's words and
  // bounds, since they run after the loop, and refer to the model by reference.
  for (int i = 0; i < 40; ++i) {
    const std::string a = vocab[rng() % vocab.size()], b = vocab[rng() % vocab.size()];
    // hi can equal lo, which makes an empty range that has to match nothing without an error. It
    // can also exceed 49, the largest count in the documents.
    const uint64_t lo = rng() % 50, hi = lo + rng() % 20;
    const uint32_t slop = rng() % 3;
    queries.push_back(
        {R"({"body": {"$eq": ")" + a + R"("}})", [&, a](size_t d) { return has(m.tokens[d], a); }});
    queries.push_back({R"({"body": {"$phrase": {"value": ")" + a + " " + b + R"(", "slop": )" +
                           std::to_string(slop) + "}}}",
                       [&, a, b, slop](size_t d) {
                         return PhraseAt(m.tokens[d], {a, b}, slop);
                       }});
    // A one-word phrase with prefix set is a plain prefix search: "alp" has to find both "alpha"
    // and "alphas".
    queries.push_back(
        {R"({"body": {"$phrase": {"value": ")" + a.substr(0, 3) + R"(", "prefix": true}}})",
         [&, a](size_t d) {
           for (const auto& t : m.tokens[d]) {
             if (t.starts_with(a.substr(0, 3))) return true;
           }
           return false;
         }});
    queries.push_back({R"({"body": {"$fuzzy": ")" + a + R"("}})", [&, a](size_t d) {
                         for (const auto& t : m.tokens[d]) {
                           if (within1(a, t)) return true;
                         }
                         return false;
                       }});
    // The pattern has to cover the whole token, so "al.*a" matches "alpha" but not "alphas". Three
    // letters is the shortest possible match: two from the prefix and the closing "a".
    queries.push_back({R"({"body": {"$regex": ")" + a.substr(0, 2) + R"(.*a"}})", [&, a](size_t d) {
                         for (const auto& t : m.tokens[d]) {
                           if (t.starts_with(a.substr(0, 2)) && t.ends_with("a") && t.size() >= 3)
                             return true;
                         }
                         return false;
                       }});
    queries.push_back(
        {R"({"count": {"$gte": )" + std::to_string(lo) + R"(, "$lt": )" + std::to_string(hi) + "}}",
         [&, lo, hi](size_t d) { return m.counts[d] >= lo && m.counts[d] < hi; }});
    queries.push_back(
        {R"({"$or": [{"body": {"$eq": ")" + a + R"("}}, {"$and": [{"body": {"$eq": ")" + b +
             R"("}}, {"count": {"$lt": 25}}]}], "$mustNot": {"count": {"$gte": )" +
             std::to_string(hi) + "}}}",
         [&, a, b, hi](size_t d) {
           return (has(m.tokens[d], a) || (has(m.tokens[d], b) && m.counts[d] < 25)) &&
                  !(m.counts[d] >= hi);
         }});
    queries.push_back({R"({"$mustNot": [{"body": {"$eq": ")" + a + R"("}}]})",
                       [&, a](size_t d) { return !has(m.tokens[d], a); }});
  }
  for (const Q& q : queries) {
    std::set<std::string> want;
    for (size_t d = 0; d < m.keys.size(); ++d) {
      if (q.pred(d)) want.insert(m.keys[d]);
    }
    // The limit is above the 300 documents, so no match is cut off. The comparison uses sets
    // because order does not matter here, and Count is checked on its own as a separate call.
    const Hits h = Search(q.text, 1000);
    ASSERT_EQ(h.error, "") << q.text;
    EXPECT_EQ(std::set<std::string>(h.keys.begin(), h.keys.end()), want) << q.text;
    EXPECT_EQ(Count(q.text), want.size()) << q.text;
  }

  // BM25 of a frequency-aware term (query-string syntax) against the formula over the model.
  double total_len = 0;
  for (const auto& t : m.tokens) total_len += static_cast<double>(t.size());
  const double avg = total_len / static_cast<double>(m.tokens.size());
  for (const std::string& w : vocab) {
    std::vector<std::pair<float, size_t>> want;
    double df = 0;
    for (const auto& t : m.tokens) df += has(t, w);
    const double nd = static_cast<double>(m.tokens.size());
    // nd is the number of documents and df how many of them hold the word, over all segments
    // together. Scores worked out per segment would not agree with this.
    const double idf = std::log(1 + (nd - df + 0.5) / (df + 0.5));
    for (size_t d = 0; d < m.tokens.size(); ++d) {
      const double tf = static_cast<double>(std::count(m.tokens[d].begin(), m.tokens[d].end(), w));
      if (tf == 0) continue;
      const double len = static_cast<double>(m.tokens[d].size()) / avg;
      // The constants are k1 = 1.2 and b = 0.75, with 2.2 = k1 + 1 and 0.25 = 1 - b. For one
      // occurrence in a document of average length the fraction is 2.2 / 2.2 = 1, so the score is
      // just idf.
      want.emplace_back(static_cast<float>(idf * tf * 2.2 / (tf + 1.2 * (0.25 + 0.75 * len))), d);
    }
    std::stable_sort(want.begin(), want.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    const Hits h = Search("body:" + w, 10, 0, nullptr, true, {}, 0, 0, 1);
    // Stops the test on a wrong size, so that the loop below cannot read past the end of want.
    ASSERT_EQ(h.keys.size(), std::min<size_t>(10, want.size())) << w;
    for (size_t i = 0; i < h.keys.size(); ++i) {
      EXPECT_NEAR(h.scores[i], want[i].first, 1e-5) << w << " rank " << i;
      // Documents with equal scores come back in address order, which the model does not track, so
      // their keys are not compared. The check looks at the next entry of want even past rank 9,
      // because a tie across the limit also leaves the last key open.
      const bool tied = (i > 0 && want[i - 1].first == want[i].first) ||
                        (i + 1 < want.size() && want[i + 1].first == want[i].first);
      if (!tied) {
        EXPECT_EQ(h.keys[i], m.keys[want[i].second]) << w << " rank " << i;
      }
    }
  }
}

}  // namespace
}  // namespace search
