/*
 * Checks the flat schema and document functions, the analyzers and error delivery, comparing what
 * the C calls return with the objects behind the handles. Most tests pass an ErrBuf through a run
 * of calls and read it after each one expected to fail. The indexing test goes the whole way: it
 * builds a schema, creates a context on a fake host directory, adds documents, commits, reloads
 * and then looks at the terms. Ownership follows the interface, so a builder or schema that has
 * been handed on is not freed again.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kv/search/engine/context.h"
#include "kv/search/engine/error.h"
#include "kv/search/engine/fake_host_directory.h"
#include "kv/search/engine/fts/analyzer.h"
#include "kv/search/engine/handles.h"
#include "kv/search/engine/test_util.h"

namespace search {
namespace {

using testing::ErrBuf;
using testing::N;
using testing::NewFakeDirectory;
using testing::U;

// The text reported for internal failures, such as a number out of range or a duplicate field
// name, as opposed to bad UTF-8, which has its own messages.
const std::string kPanic = PanicMessage();

TEST(SchemaBuilderTest, NumbersAndOptions) {
  ErrBuf err;
  SchemaBuilder* b = schema_builder_create(err.ptr());
  struct Case {
    const char* name;
    uint8_t language, no_stem, no_tokenize;
    const char* analyzer;
    fts::IndexRecord record;
  };
  // The rows cover the order of the options: "plain" has a language that no_stem overrides, and
  // "raw" has both flags set. Values 7 and 2 show that any nonzero flag counts.
  const Case cases[] = {
      {"stemmed", 0, 0, 0, "en_stem", fts::IndexRecord::kWithFreqsAndPositions},
      {"french", 5, 0, 0, "fr_stem", fts::IndexRecord::kWithFreqsAndPositions},
      {"plain", 5, 7, 0, "default", fts::IndexRecord::kWithFreqsAndPositions},
      {"raw", 99, 1, 2, "raw", fts::IndexRecord::kBasic},  // language unused
  };
  // Starts at 1 because the builder already holds "__key" as field 0.
  uint32_t expected = 1;
  for (const Case& c : cases) {
    EXPECT_EQ(schema_builder_add_text_field(b, U(c.name), N(c.name), c.language, c.no_stem,
                                            c.no_tokenize, err.ptr()),
              expected++);
    EXPECT_TRUE(err.ok()) << err.text();
  }
  EXPECT_EQ(schema_builder_add_keyword_field(b, U("kw"), 2, err.ptr()), 5u);
  EXPECT_EQ(schema_builder_add_facet_field(b, U("cat"), 3, err.ptr()), 6u);
  EXPECT_EQ(schema_builder_add_date_field(b, U("when"), 4, 1, err.ptr()), 7u);
  EXPECT_EQ(schema_builder_add_i64_field(b, U("slow"), 4, 0, err.ptr()), 8u);
  // Failures: a name that is not UTF-8 leaves the builder as it was.
  EXPECT_EQ(schema_builder_add_u64_field(b, U("\xC3("), 2, 1, err.ptr()), 0u);
  // 0xC3 opens a two-byte sequence, but "(" cannot continue it, so one byte is invalid at index 0.
  EXPECT_EQ(err.text(), "invalid utf-8 sequence of 1 bytes from index 0");
  // Code 18 is one past the last language, and with both flags 0 the code is really looked up.
  EXPECT_EQ(schema_builder_add_text_field(b, U("bad"), 3, 18, 0, 0, err.ptr()), 0u);
  EXPECT_EQ(err.text(), kPanic);
  // The key, four text fields, and kw, cat, when and slow make 9; the two failed calls added
  // nothing.
  EXPECT_EQ(b->builder.size(), 9u);
  Schema* s = schema_builder_build(b, err.ptr());
  ASSERT_TRUE(err.ok());
  const fts::Schema& schema = s->schema;
  EXPECT_EQ(schema.field(0).name, "__key");
  EXPECT_TRUE(schema.field(0).stored);
  EXPECT_FALSE(schema.field(0).fast);
  EXPECT_EQ(schema.field(0).analyzer, "raw");
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(schema.field(static_cast<uint32_t>(i + 1)).analyzer, cases[i].analyzer);
    EXPECT_EQ(schema.field(static_cast<uint32_t>(i + 1)).record, cases[i].record);
    EXPECT_FALSE(schema.field(static_cast<uint32_t>(i + 1)).stored);
  }
  EXPECT_TRUE(schema.field(5).fast);
  EXPECT_TRUE(schema.field(7).fast);
  EXPECT_TRUE(schema.field(7).date_seconds);
  EXPECT_FALSE(schema.field(8).fast);
  schema_free(s, nullptr);
}

TEST(SchemaBuilderTest, EmptySchemaAndDuplicates) {
  ErrBuf err;
  // The build call consumes the new builder, so only the schema is left to free. Its one field is
  // the key.
  Schema* s = schema_builder_build(schema_builder_create(nullptr), err.ptr());
  ASSERT_EQ(s->schema.size(), 1u);
  schema_free(s, nullptr);
  SchemaBuilder* b = schema_builder_create(nullptr);
  // The name is already taken by the built-in key field. A failed add leaves the builder with the
  // caller, so it is freed below.
  EXPECT_EQ(schema_builder_add_bool_field(b, U("__key"), 5, 0, err.ptr()), 0u);
  EXPECT_EQ(err.text(), kPanic);
  schema_builder_free(b, nullptr);
  // Every release accepts null; a null error buffer makes failures silent.
  schema_builder_free(nullptr, nullptr);
  schema_free(nullptr, nullptr);
  document_free(nullptr, nullptr);
  context_free(nullptr, nullptr);
  aggregation_limits_guard_free(nullptr, nullptr);
  err_buffer_free(nullptr);
  EXPECT_EQ(schema_builder_build(nullptr, nullptr), nullptr);
  EXPECT_EQ(context_num_of_documents(nullptr, nullptr), 0u);
}

TEST(DocumentTest, Values) {
  ErrBuf err;
  Document* d = document_create(err.ptr());
  // A value of 2 is stored as false, and the 1 on the next line as true; bits is checked for both
  // further down.
  document_add_bool_field(d, 1, 2, err.ptr());
  document_add_bool_field(d, 1, 1, err.ptr());
  // Without a leading slash the path is refused, and the message quotes it.
  document_add_facet_field(d, 2, U("a/b"), 3, err.ptr());
  EXPECT_NE(err.text().find("a/b"), std::string::npos);
  document_add_facet_field(d, 2, U("/a/b"), 4, err.ptr());
  EXPECT_TRUE(err.ok());
  // The euro sign takes three bytes, so " ok" brings the length to 6. The next call passes only
  // its first two bytes, which is an incomplete sequence and not an invalid one.
  document_add_text_field(d, 3, U("\xE2\x82\xAC ok"), 6, err.ptr());
  document_add_text_field(d, 3, U("\xE2\x82"), 2, err.ptr());
  EXPECT_EQ(err.text(), "incomplete utf-8 byte sequence from index 0");
  document_add_u64_field(d, 65536, 1, err.ptr());
  EXPECT_EQ(err.text(), kPanic);
  document_add_date_field(d, 65535, 1'500'000'000'999'999'999, err.ptr());
  EXPECT_TRUE(err.ok());
  const auto& v = d->doc.values;
  // Two bools, one facet, one text and one date: the three failed calls left no value behind.
  ASSERT_EQ(v.size(), 5u);
  EXPECT_EQ(v[0].second.bits, 0u);
  EXPECT_EQ(v[1].second.bits, 1u);
  // The explicit length 3 is needed, as the string would otherwise end at the zero byte.
  EXPECT_EQ(v[2].second.text, std::string("a\0b", 3));
  EXPECT_EQ(fts::FacetPathText(v[2].second.text), "/a/b");
  fts::FieldEntry date;
  date.type = fts::FieldType::kDate;
  date.date_seconds = true;
  // The stored date is 1,500,000,000 s plus 999,999,999 ns. With date_seconds the fraction is cut,
  // not rounded up to the next second.
  EXPECT_EQ(fts::SortableBits(date, v[4].second),
            fts::I64ToSortable(1'500'000'000LL * 1'000'000'000LL));
  document_free(d, nullptr);
}

// Collects the terms in the order they are produced and drops their positions.
std::vector<std::string> Analyze(const fts::Analyzer& a, std::string_view text) {
  std::vector<std::string> out;
  a.Analyze(text, [&](std::string_view t, uint32_t) { out.emplace_back(t); });
  return out;
}

TEST(AnalyzerTest, Pipelines) {
  fts::AnalyzerRegistry reg;
  const auto plain = reg.Get("default");
  EXPECT_EQ(Analyze(*plain, "Hello, WORLD-wide"),
            std::vector<std::string>({"hello", "world", "wide"}));
  EXPECT_EQ(Analyze(*reg.Get("raw"), "Hello, WORLD-wide"),
            std::vector<std::string>({"Hello, WORLD-wide"}));
  // The limit lies between these two: a token of 39 bytes is kept and one of 40 is dropped, while
  // the "x" after it still comes through.
  const std::string t39(39, 'a'), t40(40, 'b');
  EXPECT_EQ(Analyze(*plain, t39 + " " + t40 + " x"), std::vector<std::string>({t39, "x"}));
  EXPECT_EQ(Analyze(*reg.Get("en_stem"), "Running runners"),
            std::vector<std::string>({"run", "runner"}));
  // Lowercasing must work beyond ASCII, here on Cyrillic and Greek letters.
  EXPECT_EQ(Analyze(*plain, "\xD0\x9C\xD0\x98\xD0\xA0 \xCE\x91\xCE\x92"),  // МИР ΑΒ
            std::vector<std::string>({"\xD0\xBC\xD0\xB8\xD1\x80", "\xCE\xB1\xCE\xB2"}));
  // Covers each valid language code, 0 to 17. Names have the form of "en_stem", two letters and a
  // suffix, hence 7 characters.
  for (uint8_t code = 0; code < 18; ++code) {
    fts::SplittingAnalyzer a(fts::StemmerLanguage(code));
    EXPECT_EQ(std::string(fts::StemAnalyzerName(code)).size(), 7u);
    EXPECT_EQ(Analyze(a, "abc").size(), 1u);
  }
}

// Analysis as indexing applies it, through the flat interface.
TEST(AnalyzerTest, IndexedTerms) {
  ErrBuf err;
  SchemaBuilder* b = schema_builder_create(nullptr);
  // Both fields use language code 6, but no_stem turns stemming off for field 1, so only field 2
  // is stemmed.
  schema_builder_add_text_field(b, U("plain"), 5, 6, 1, 0, nullptr);
  schema_builder_add_text_field(b, U("german"), 6, 6, 0, 0, nullptr);
  Context* c = context_create(NewFakeDirectory(), 6, schema_builder_build(b, nullptr), 15'000'000,
                              nullptr, err.ptr());
  ASSERT_TRUE(err.ok()) << err.text();
  auto add = [&](std::string_view key, uint32_t field, std::string_view text) {
    Document* d = document_create(nullptr);
    document_add_text_field(d, 0, U(key), N(key), nullptr);
    document_add_text_field(d, field, U(text), N(text), nullptr);
    context_add_document(c, d, err.ptr());
    // A failed ASSERT returns from this lambda only; the test itself would go on.
    ASSERT_TRUE(err.ok()) << err.text();
  };
  add("a", 1, "Hello, WORLD-wide");
  add("b", 2, "H\xC3\xA4user");
  add("c", 2, "Hauses");
  context_commit(c, 1, err.ptr());
  // The documents are committed and the context reloaded before the searcher is taken, so that it
  // sees them.
  context_reload(c, err.ptr());
  auto searcher = ContextSearcher(c);
  for (const char* t : {"hello", "world", "wide"}) {
    EXPECT_EQ(searcher->DocFreq(fts::TermKey(1, t)), 1u) << t;
  }
  const auto& core = searcher->segments().at(0)->core();
  std::vector<std::string> german;
  for (size_t i = 0; i < core.num_terms(); ++i) {
    // A term key starts with four bytes for the field, which substr(4) removes to leave the bare
    // term.
    if (fts::TermField(core.TermKeyAt(i)) == 2) german.emplace_back(core.TermKeyAt(i).substr(4));
  }
  // Both words must reduce to one shared term, found in two documents. Reading it from the index
  // avoids fixing the stem's spelling in the test.
  ASSERT_EQ(german.size(), 1u);
  EXPECT_EQ(searcher->DocFreq(fts::TermKey(2, german[0])), 2u);
  context_free(c, nullptr);
}

TEST(ErrorTest, MessagesNeverHoldAZeroByte) {
  char* err = nullptr;
  DeliverError(&err, std::string("a\0b", 3));
  // The zero byte would end the C string early, so it arrives as U+FFFD, the bytes EF BF BD. The
  // literal is split because "b" is a hex digit and would otherwise extend the last escape.
  EXPECT_STREQ(err,
               "a\xEF\xBF\xBD"
               "b");
  err_buffer_free(err);
  // With nowhere to put it, the message is dropped without a crash.
  DeliverError(nullptr, "dropped");
}

}  // namespace
}  // namespace search
