/*
 * Exercises the context calls end to end on a fake host directory, from adding documents through
 * commit and reload to reading counts, postings and stored keys back. The fixture owns one context
 * and a directory handle that outlives it, so a test can free the context, open another over the
 * same files and see what was stored. A writer is opened on first need, a commit stores documents
 * together with a sequence number, and a reader already built shows them only after a reload.
 * Failure tests switch on faults in the fake directory or edit its metadata, then check which
 * calls recover.
 */
#include "kv/search/engine/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "kv/search/engine/fake_host_directory.h"
#include "kv/search/engine/fts/schema.h"
#include "kv/search/engine/segment_updater.h"
#include "kv/search/engine/test_util.h"

namespace search {
namespace {

using testing::ErrBuf;
using testing::FakeHostDirectory;
using testing::N;
using testing::NewFakeDirectory;
using testing::U;
using testing::WithFakeDirectory;

// Field numbers of the test schema.
constexpr uint32_t kTitle = 1;  // stemmed text
constexpr uint32_t kBody = 2;   // text without stemming
constexpr uint32_t kTag = 3;    // keyword
constexpr uint32_t kCount = 4;  // fast u64

// The builder hands out field numbers in the order of the calls, starting at 1 because 0 is the
// key field, so the calls must stay in the order of the constants above.
Schema* BuildSchema(uint8_t language) {
  ErrBuf err;
  SchemaBuilder* b = schema_builder_create(err.ptr());
  EXPECT_EQ(schema_builder_add_text_field(b, U("title"), N("title"), language, 0, 0, err.ptr()),
            kTitle);
  EXPECT_EQ(schema_builder_add_text_field(b, U("body"), N("body"), language, 1, 0, err.ptr()),
            kBody);
  EXPECT_EQ(schema_builder_add_keyword_field(b, U("tag"), N("tag"), err.ptr()), kTag);
  EXPECT_EQ(schema_builder_add_u64_field(b, U("count"), N("count"), 1, err.ptr()), kCount);
  Schema* s = schema_builder_build(b, err.ptr());
  EXPECT_TRUE(err.ok()) << err.text();
  return s;
}

// An empty title or body adds no field at all, while count is written even when it is 0. The
// result goes to an add or update call, and no test frees it afterwards.
Document* Doc(std::string_view key, std::string_view title, std::string_view body = {},
              uint64_t count = 0) {
  Document* d = document_create(nullptr);
  // Field 0 holds the key, which is why Term(0, key) finds a document by its key.
  document_add_text_field(d, 0, U(key), N(key), nullptr);
  if (!title.empty()) document_add_text_field(d, kTitle, U(title), N(title), nullptr);
  if (!body.empty()) document_add_text_field(d, kBody, U(body), N(body), nullptr);
  document_add_u64_field(d, kCount, count, nullptr);
  return d;
}

// The text is taken as it is, without analysis, so a stemmed title word must be looked up by its
// stem: "titl", not "title".
std::string Term(uint32_t field, std::string_view text) { return fts::TermKey(field, text); }

class ContextTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(true); }
  void TearDown() override { context_free(ctx_, nullptr); }

  // With create set, a new empty directory replaces handle_; otherwise the files behind the
  // current handle are opened. An earlier context is not freed here, so the caller does that
  // first.
  void Open(bool create, uint8_t language = 0, uint64_t budget = 15'000'000) {
    if (create) handle_ = NewFakeDirectory();
    ErrBuf err;
    ctx_ = create ? context_create(handle_, language, BuildSchema(language), budget, nullptr,
                                   err.ptr())
                  : context_open(handle_, language, budget, nullptr, err.ptr());
    ASSERT_TRUE(err.ok()) << err.text();
    ASSERT_NE(ctx_, nullptr);
  }
  // The old context goes first because its writer holds the directory's lock; documents not yet
  // committed are lost with it.
  void Reopen(uint64_t budget = 15'000'000) {
    context_free(ctx_, nullptr);
    Open(false, 0, budget);
  }

  // The ASSERT inside a helper ends only the helper, so a test carries on after a failed add,
  // already marked as failed.
  void Add(Document* d) {
    ErrBuf err;
    context_add_document(ctx_, d, err.ptr());
    ASSERT_TRUE(err.ok()) << err.text();
  }
  void Commit(uint64_t seq) {
    ErrBuf err;
    context_commit(ctx_, seq, err.ptr());
    ASSERT_TRUE(err.ok()) << err.text();
  }
  // Moves the reader to the last commit; until then counts and searches answer from the state it
  // loaded before.
  void Reload() {
    ErrBuf err;
    context_reload(ctx_, err.ptr());
    ASSERT_TRUE(err.ok()) << err.text();
  }
  uint64_t Count() {
    ErrBuf err;
    const uint64_t n = context_num_of_documents(ctx_, err.ptr());
    EXPECT_TRUE(err.ok()) << err.text();
    return n;
  }
  // Read from the stored metadata and not from the reader, so a commit shows here without a
  // reload.
  uint64_t Seq() {
    ErrBuf err;
    const uint64_t n = context_committed_seq(ctx_, err.ptr());
    EXPECT_TRUE(err.ok()) << err.text();
    return n;
  }
  // Deleted documents are not counted, even while their segment still holds the posting.
  uint64_t DocFreq(const std::string& term) { return ContextSearcher(ctx_)->DocFreq(term); }
  size_t NumSegments() { return ContextSearcher(ctx_)->segments().size(); }
  std::set<std::string> Files() {
    return WithFakeDirectory(handle_, [](FakeHostDirectory& d) {
      std::set<std::string> out;
      for (const auto& [p, f] : d.files) out.insert(p);
      return out;
    });
  }
  // Returns the raw stored bytes, so a test can put them back later to undo a commit's metadata.
  std::string MetaPayload() {
    return WithFakeDirectory(handle_,
                             [](FakeHostDirectory& d) { return d.files["meta.json"].data; });
  }

  // Kept across Reopen, which is how the next context finds the files of the one before.
  uint64_t handle_ = 0;
  // Owned by the fixture: freed in TearDown, and by hand before a test opens another.
  Context* ctx_ = nullptr;
};

TEST_F(ContextTest, CommitIsVisibleAfterReload) {
  EXPECT_EQ(Seq(), 0u);
  // The reader has to exist before the commit. Built after it, the reader would show the three
  // documents at once and the check for 0 below would fail.
  EXPECT_EQ(Count(), 0u);  // builds the reader
  for (const char* k : {"a", "b", "c"}) Add(Doc(k, "hello"));
  Commit(17);
  EXPECT_EQ(Seq(), 17u);
  EXPECT_EQ(Count(), 0u);
  Reload();
  EXPECT_EQ(Count(), 3u);
  EXPECT_EQ(DocFreq(Term(0, "b")), 1u);
}

TEST_F(ContextTest, RestartKeepsCountSequenceAndSchema) {
  Add(Doc("k1", "first title"));
  Add(Doc("k2", "second title"));
  Commit(99);
  Reopen();
  EXPECT_EQ(Seq(), 99u);
  EXPECT_EQ(Count(), 2u);
  const fts::Schema& s = ctx_->reader_index.schema();
  // Four fields were declared; the fifth is the key field, which the schema puts in front as
  // number 0.
  ASSERT_EQ(s.size(), 5u);
  const char* names[] = {"__key", "title", "body", "tag", "count"};
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(s.field(i).name, names[i]);
  EXPECT_EQ(s.field(kTitle).analyzer, "en_stem");
  EXPECT_TRUE(s.field(kCount).fast);
  // Both titles contain "title", which the English stemmer cuts to "titl", so a count of 2 also
  // shows that the analyzer survived the restart.
  EXPECT_EQ(DocFreq(Term(kTitle, "titl")), 2u);
  // The reopened index takes further writes.
  Add(Doc("k3", "third"));
  Commit(100);
  Reload();
  EXPECT_EQ(Count(), 3u);
}

// A crash between a commit's files and its metadata leaves the files behind. A writer opened
// afterwards starts from the stored metadata's stamp, so the same commit, made again, names
// the same deletions file as the lost one: it takes that file's place.
TEST_F(ContextTest, ACommitWhoseMetadataWasLostIsMadeAgain) {
  Add(Doc("a", "x"));
  Add(Doc("b", "x"));
  Commit(1);
  // The metadata of commit 1 is kept so that commit 2 can be undone without touching the files it
  // wrote.
  const std::string stored = MetaPayload();
  const std::set<std::string> before = Files();
  // Each run reopens first, so its writer takes its starting stamp from whatever metadata is
  // stored at that moment.
  auto delete_a_and_commit = [&] {
    Reopen();
    ErrBuf err;
    context_delete_document(ctx_, U("a"), 1, err.ptr());
    ASSERT_TRUE(err.ok()) << err.text();
    Commit(2);
  };
  delete_a_and_commit();
  // Putting the old metadata back gives the state after a crash: the files of commit 2 exist, but
  // nothing refers to them.
  WithFakeDirectory(handle_, [&](FakeHostDirectory& d) { d.files["meta.json"].data = stored; });
  ASSERT_GT(Files().size(), before.size()) << "the lost commit's files stay";
  delete_a_and_commit();
  Reload();
  EXPECT_EQ(Seq(), 2u);
  // Only "b" is left, so the delete took effect although its deletions file had been there before.
  EXPECT_EQ(Count(), 1u);
  EXPECT_EQ(DocFreq(Term(0, "a")), 0u);
}

TEST_F(ContextTest, AnchorPayload) {
  Commit(4711);
  const std::string meta = MetaPayload();
  // The anchor is JSON text stored as a string inside the JSON metadata, hence the escaped quotes.
  EXPECT_NE(meta.find("\"payload\":\"{\\\"committed_seq\\\":4711}\""), std::string::npos) << meta;
  // One brace, 15 characters for the quoted name, a colon, four digits and a brace make 22.
  EXPECT_EQ(WriteCommitAnchor(CommitAnchor{4711}).size(), 22u);

  struct Case {
    const char* payload;
    bool ok;
    uint64_t seq;
  };
  // An array holding one number is accepted as well as the object. Other members are skipped, and
  // a nested committed_seq does not count as a second one; the largest value is 2^64 - 1. A
  // repeated member, a sign, a fraction, a quoted number or text after the closing brace is
  // refused.
  const Case cases[] = {
      {"{\"committed_seq\":4711}", true, 4711},
      {"[4711]", true, 4711},
      {"{\"committed_seq\":4711,\"other\":{\"committed_seq\":1}}", true, 4711},
      {"{\"a\":[1,2],\"committed_seq\":18446744073709551615} \r\n\t", true,
       18446744073709551615ull},
      {"{\"committed_seq\":-1}", false, 0},
      {"{}", false, 0},
      {"{\"committed_seq\":1,\"committed_seq\":2}", false, 0},
      {"{\"committed_seq\":1.5}", false, 0},
      {"{\"committed_seq\":\"1\"}", false, 0},
      {"[1,2]", false, 0},
      {"4711", false, 0},
      {"{\"committed_seq\":1} x", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    // Each case must end on its own side: a payload wrongly accepted fails the first check in the
    // try block, one wrongly refused fails the first check in the handler.
    try {
      const CommitAnchor a = ParseCommitAnchor(c.payload);
      EXPECT_TRUE(c.ok) << c.payload;
      EXPECT_EQ(a.committed_seq, c.seq) << c.payload;
    } catch (const fts::FtsError& e) {
      EXPECT_FALSE(c.ok) << c.payload;
      const std::string prefix = std::string(
                                     "An invalid argument was passed: 'search index meta "
                                     "carries an invalid commit anchor: ") +
                                 c.payload + ": ";
      // rfind with start position 0 can match only at the beginning, so this is a prefix test; the
      // reason that follows the prefix is left open.
      EXPECT_EQ(std::string(e.what()).rfind(prefix, 0), 0u) << e.what();
    }
  }
}

TEST_F(ContextTest, InvalidStoredAnchorBlocksWriterAndSequence) {
  Commit(5);
  WithFakeDirectory(handle_, [](FakeHostDirectory& d) {
    std::string& m = d.files["meta.json"].data;
    const std::string from = "{\\\"committed_seq\\\":5}";
    // The replacement is still valid JSON but has no sequence member, so the metadata itself stays
    // readable and only the anchor is bad.
    m.replace(m.find(from), from.size(), "{}");
  });
  // Opening succeeds all the same: the anchor is parsed when the sequence is asked for or a writer
  // is opened.
  Reopen();
  ErrBuf err;
  context_committed_seq(ctx_, err.ptr());
  EXPECT_EQ(err.text(),
            "An invalid argument was passed: 'search index meta carries an invalid commit anchor: "
            "{}: missing member `committed_seq`'");
  // The add has to open a writer first, and that is where the bad anchor stops it.
  context_add_document(ctx_, Doc("x", "y"), err.ptr());
  EXPECT_NE(err.text().find("invalid commit anchor"), std::string::npos);
}

TEST_F(ContextTest, KeyChecks) {
  ErrBuf err;
  // The byte 0xFF cannot occur in UTF-8, so the key fails at index 0 and the remaining three bytes
  // do not matter.
  context_update_document(ctx_, U("\xFFkey"), 4, Doc("k", "t"), err.ptr());
  EXPECT_EQ(err.text(), "invalid utf-8 sequence of 1 bytes from index 0");
  // 0xE2 begins a three-byte sequence and only two bytes are there, so the key counts as
  // incomplete from index 2, not as invalid.
  context_delete_document(ctx_, U("ab\xE2\x82"), 4, err.ptr());
  EXPECT_EQ(err.text(), "incomplete utf-8 byte sequence from index 2");
  // A key holding a 0 byte is refused by every way in.
  const std::string nul("a\0b", 3);
  // Positions count from 0: in the three bytes a, 0, b the nul is at 1.
  context_add_document(ctx_, Doc(nul, "t"), err.ptr());
  EXPECT_EQ(err.text(), "nul byte found in provided data at position: 1");
  // Without an open writer the try call below would do nothing and report no error, so the key
  // check would not be reached.
  context_init_writer(ctx_, err.ptr());
  context_try_add_document(ctx_, Doc(nul, "t"), err.ptr());
  EXPECT_EQ(err.text(), "nul byte found in provided data at position: 1");
  context_update_document(ctx_, U(nul), N(nul), Doc(nul, "t"), err.ptr());
  EXPECT_EQ(err.text(), "nul byte found in provided data at position: 1");
  // Committing shows that none of the refused documents reached the writer.
  Commit(1);
  Reload();
  EXPECT_EQ(Count(), 0u);
}

TEST_F(ContextTest, TryAddNeedsAnOpenWriter) {
  ErrBuf err;
  // No writer is open, so "a" is dropped without an error and no writer is opened for it.
  context_try_add_document(ctx_, Doc("a", "x"), err.ptr());
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(ContextWriter(ctx_), nullptr);
  context_init_writer(ctx_, err.ptr());
  context_try_add_document(ctx_, Doc("b", "x"), err.ptr());
  Commit(2);
  Reload();
  EXPECT_EQ(Count(), 1u);
  EXPECT_EQ(DocFreq(Term(0, "b")), 1u);
}

TEST_F(ContextTest, UpdateDeleteAndOrder) {
  Add(Doc("dup", "old one"));
  Add(Doc("dup", "old two"));
  Add(Doc("gone", "x"));
  Commit(1);
  ErrBuf err;
  // One update removes both documents stored under "dup" and adds a single new one.
  context_update_document(ctx_, U("dup"), 3, Doc("dup", "new"), err.ptr());
  ASSERT_TRUE(err.ok()) << err.text();
  context_delete_document(ctx_, U("gone"), 4, err.ptr());
  // Deleting a key that no document has is not an error.
  context_delete_document(ctx_, U("never"), 5, err.ptr());
  EXPECT_TRUE(err.ok());
  // Delete then add in one batch keeps the new document; add then delete drops it.
  context_delete_document(ctx_, U("fresh"), 5, err.ptr());
  Add(Doc("fresh", "kept"));
  Add(Doc("brief", "dropped"));
  context_delete_document(ctx_, U("brief"), 5, err.ptr());
  Commit(2);
  Reload();
  // Of the three committed documents none survives; the new "dup" and "fresh" make up the 2.
  EXPECT_EQ(Count(), 2u);
  EXPECT_EQ(DocFreq(Term(0, "dup")), 1u);
  EXPECT_EQ(DocFreq(Term(kTitle, "new")), 1u);
  EXPECT_EQ(DocFreq(Term(kTitle, "old")), 0u);
  EXPECT_EQ(DocFreq(Term(0, "gone")), 0u);
  EXPECT_EQ(DocFreq(Term(0, "fresh")), 1u);
  EXPECT_EQ(DocFreq(Term(0, "brief")), 0u);
}

TEST_F(ContextTest, RollbackAndCommitWithoutWriter) {
  Commit(3);  // opens a writer
  EXPECT_NE(ContextWriter(ctx_), nullptr);
  EXPECT_EQ(Seq(), 3u);
  Add(Doc("a", "x"));
  ErrBuf err;
  // Drops "a", which was added after commit 3, but leaves a writer open for the next commit.
  context_rollback(ctx_, err.ptr());
  ASSERT_TRUE(err.ok()) << err.text();
  Commit(4);
  Reload();
  EXPECT_EQ(Count(), 0u);
  // A commit without documents still stores its sequence number.
  EXPECT_EQ(Seq(), 4u);
  // The rolled-back writer still holds the lock: another writer on the index is refused.
  try {
    SameThreadIndexWriter::Open(ctx_->writer_index, 15'000'000, false);
    // Reached only when the second writer opens, which would mean that the rollback had let go of
    // the lock.
    FAIL();
  } catch (const fts::FtsError& e) {
    EXPECT_EQ(std::string(e.what()).rfind(kWriterLockMessage, 0), 0u) << e.what();
  }
}

TEST_F(ContextTest, FailedRollbackKeepsErrorInSlotUntilReset) {
  Add(Doc("a", "x"));
  // A rollback reads the stored metadata again, so failing reads make the rollback itself fail.
  WithFakeDirectory(handle_, [](FakeHostDirectory& d) { d.fail_atomic_reads = true; });
  ErrBuf err;
  context_rollback(ctx_, err.ptr());
  const std::string failure = err.text();
  EXPECT_NE(failure.find("meta.json"), std::string::npos) << failure;
  WithFakeDirectory(handle_, [](FakeHostDirectory& d) { d.fail_atomic_reads = false; });
  // Reads work again by now, yet the call repeats the stored failure: an error in the writer slot
  // is not retried.
  context_add_document(ctx_, Doc("b", "x"), err.ptr());
  EXPECT_EQ(err.text(), failure);
  context_reset_writer(ctx_, err.ptr());
  EXPECT_TRUE(err.ok());
  Add(Doc("c", "x"));
  Commit(1);
  Reload();
  // Only "c" counts: "a" went with the failed rollback and "b" was refused.
  EXPECT_EQ(Count(), 1u);
}

TEST_F(ContextTest, ReplacingWriterAndGarbageCollection) {
  for (int i = 0; i < 50; ++i) Add(Doc("old" + std::to_string(i), "old text"));
  Commit(1);
  Reload();
  std::vector<std::string> old_ids;
  // A segment's files begin with its id, so the ids tell later whether its files are still there.
  for (const auto& seg : ContextSearcher(ctx_)->segments()) old_ids.push_back(seg->meta().id());
  ASSERT_FALSE(old_ids.empty());
  ErrBuf err;
  // This writer starts from an empty index, so its commit replaces the 50 documents instead of
  // adding to them.
  context_init_replacing_writer(ctx_, err.ptr());
  ASSERT_TRUE(err.ok()) << err.text();
  Add(Doc("new", "new text"));
  Commit(2);
  // Must be taken before the reload, while the context still hands out the old state.
  auto held = ContextSearcher(ctx_);  // a searcher over the replaced segments
  Reload();
  EXPECT_EQ(Count(), 1u);
  EXPECT_EQ(DocFreq(Term(0, "old3")), 0u);
  context_garbage_collect(ctx_, err.ptr());
  ASSERT_TRUE(err.ok()) << err.text();
  // The held searcher still uses the replaced segments, so collection has to spare their files.
  EXPECT_TRUE(Files().count(old_ids[0] + ".idx"));
  EXPECT_EQ(held->DocFreq(Term(0, "old3")), 1u);
  // Drops the last use of the old segments; only now may the next collection remove their files.
  held.reset();
  const std::set<std::string> before = Files();
  context_garbage_collect(ctx_, err.ptr());
  ASSERT_TRUE(err.ok()) << err.text();
  const std::set<std::string> after = Files();
  EXPECT_LT(after.size(), before.size());
  for (const std::string& f : after) {
    for (const std::string& id : old_ids) EXPECT_NE(f.rfind(id, 0), 0u) << f;
  }
  // Files of the live segment stay.
  const std::string live = ContextSearcher(ctx_)->segments().at(0)->meta().id();
  EXPECT_TRUE(after.count(live + ".idx"));
  // Still readable after collection, also from a fresh opening.
  Reopen();
  EXPECT_EQ(Count(), 1u);
}

TEST_F(ContextTest, WriterOpeningFailureIsKeptUntilReset) {
  // Another writer holds the lock of this context's directory.
  auto other = SameThreadIndexWriter::Open(ctx_->writer_index, 15'000'000, false);
  ErrBuf err;
  // Opening the writer fails on the lock, and the context keeps that failure in its writer slot.
  context_add_document(ctx_, Doc("a", "x"), err.ptr());
  EXPECT_EQ(err.text().rfind(kWriterLockMessage, 0), 0u) << err.text();
  other.reset();
  // The lock is free by now, but only a reset clears the slot, so this add fails as well.
  context_add_document(ctx_, Doc("a", "x"), err.ptr());
  EXPECT_FALSE(err.ok());  // kept in the slot
  context_reset_writer(ctx_, err.ptr());
  Add(Doc("a", "x"));
  // The context's own open writer is no obstacle: the replacing writer takes its place.
  context_init_replacing_writer(ctx_, err.ptr());
  ASSERT_TRUE(err.ok());
  // The last argument asks for a replacing writer, and a refusal then carries a different lock
  // message from the ordinary one.
  auto again = [&] { return SameThreadIndexWriter::Open(ctx_->writer_index, 15'000'000, true); };
  try {
    again();
    FAIL();
  } catch (const fts::FtsError& e) {
    EXPECT_EQ(std::string(e.what()).rfind(kReplacingWriterLockMessage, 0), 0u) << e.what();
  }
}

TEST_F(ContextTest, LostSegmentFailsEveryCommitUntilRollback) {
  Add(Doc("a", "x"));
  // Switched on after the add, so the failure comes when the commit writes out the segment that
  // holds "a".
  WithFakeDirectory(handle_, [](FakeHostDirectory& d) { d.fail_appends = true; });
  ErrBuf err;
  context_commit(ctx_, 1, err.ptr());
  const std::string failure = err.text();
  EXPECT_EQ(failure, "write zero");
  WithFakeDirectory(handle_, [](FakeHostDirectory& d) { d.fail_appends = false; });
  // Appends work again, but the segment with "a" is lost. A commit that succeeded now would leave
  // that document out unnoticed, so the first failure is repeated.
  context_commit(ctx_, 2, err.ptr());
  EXPECT_EQ(err.text(), failure);
  // Neither failed commit stored its sequence number.
  EXPECT_EQ(Seq(), 0u);
  context_rollback(ctx_, err.ptr());
  ASSERT_TRUE(err.ok()) << err.text();
  Add(Doc("b", "x"));
  Commit(3);
  Reload();
  EXPECT_EQ(Count(), 1u);
}

TEST_F(ContextTest, FinishesSegmentsWithinTheBudget) {
  context_free(ctx_, nullptr);
  // With 2 MiB the 4000 documents do not fit into one segment in memory.
  Open(true, 0, 2 * 1024 * 1024);
  std::string text;
  for (int w = 0; w < 60; ++w) text += "word" + std::to_string(w) + " ";
  for (int i = 0; i < 4000; ++i) Add(Doc("key" + std::to_string(i), text + std::to_string(i)));
  const SameThreadIndexWriter* w = ContextWriter(ctx_);
  ASSERT_NE(w, nullptr);
  EXPECT_GT(w->updater().segment_manager().num_uncommitted(), 0u);
  // Fewer than 4000 documents in the open segment means that earlier ones were already moved out
  // to finished segments, before any commit.
  EXPECT_LT(w->current_segment_docs(), 4000u);
  Commit(1);
  Reload();
  EXPECT_EQ(Count(), 4000u);
  EXPECT_GT(NumSegments(), 1u);

  // A budget below the margin still finishes segments.
  context_free(ctx_, nullptr);
  Open(true, 0, 512 * 1024);
  for (int i = 0; i < 2000; ++i) Add(Doc("key" + std::to_string(i), text));
  EXPECT_GT(ContextWriter(ctx_)->updater().segment_manager().num_uncommitted(), 0u);
  // For this budget of 512 KiB a segment is finished at half of it.
  EXPECT_EQ(ContextWriter(ctx_)->FinishThreshold(), 256u * 1024);
}

TEST_F(ContextTest, CommitsMergeSegments) {
  for (int c = 0; c < 12; ++c) {
    for (int i = 0; i < 1000; ++i) {
      const std::string key = "k" + std::to_string(c) + "_" + std::to_string(i);
      // The count repeats the number at the end of the key, so "k3_7" carries 7; the check after
      // merging relies on this.
      Add(Doc(key, "alpha beta", {}, static_cast<uint64_t>(i)));
    }
    Commit(static_cast<uint64_t>(c + 1));
  }
  Reload();
  EXPECT_EQ(Count(), 12000u);
  // Twelve commits leave at least one segment each unless some are merged, so fewer than 12 proves
  // a merge.
  EXPECT_LT(NumSegments(), 12u);
  EXPECT_EQ(DocFreq(Term(kTitle, "alpha")), 12000u);
  // The stored list is ordered by size, largest first.
  auto segs = ContextSearcher(ctx_)->segments();
  for (size_t i = 1; i < segs.size(); ++i) {
    EXPECT_GE(segs[i - 1]->max_doc(), segs[i]->max_doc());
  }
  // Deletes reach merged segments, and a merged segment keeps fast values and stored keys.
  ErrBuf err;
  // "k0_5" comes from the first commit, so its delete has to find the document wherever merging
  // has put it.
  context_delete_document(ctx_, U("k0_5"), 4, err.ptr());
  Commit(13);
  Reload();
  EXPECT_EQ(Count(), 11999u);
  bool found = false;
  for (const auto& s : ContextSearcher(ctx_)->segments()) {
    auto info = s->core().FindTerm(Term(0, "k3_7"));
    // Keys are unique, so one segment has this term and the others are passed over.
    if (!info) continue;
    fts::PostingDecoder dec = s->core().Postings(Term(0, "k3_7"), *info);
    fts::Posting p;
    ASSERT_TRUE(dec.Next(p));
    // Document numbers are local to a segment, so p.doc is only good for lookups in the same core.
    EXPECT_EQ(s->core().FastValues(kCount, p.doc), std::vector<uint64_t>({7}));
    auto stored = s->core().StoredDocument(p.doc);
    // Only the key is stored; title and count are indexed but do not come back with the document.
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].second.text, "k3_7");
    found = true;
  }
  EXPECT_TRUE(found);
}

TEST_F(ContextTest, EmptyCommitsAndCommittedMerges) {
  Commit(1);
  const uint64_t first = ctx_->reader_index.LoadMetas().opstamp;
  Commit(2);
  fts::IndexMeta meta = ctx_->reader_index.LoadMetas();
  // The stamp advances even when a commit changes no document.
  EXPECT_GT(meta.opstamp, first);
  EXPECT_TRUE(meta.segments.empty());
  EXPECT_EQ(Seq(), 2u);
  // The eighth one-document commit merges the committed segments into one, stored at once
  // with the commit's stamp and anchor.
  for (int i = 0; i < 8; ++i) {
    Add(Doc("k" + std::to_string(i), "x"));
    Commit(static_cast<uint64_t>(10 + i));
  }
  meta = ctx_->reader_index.LoadMetas();
  ASSERT_EQ(meta.segments.size(), 1u);
  EXPECT_EQ(meta.segments[0].max_doc(), 8u);
  // The writer's view in memory and the stored metadata must agree after the merge, or the next
  // commit would start from an outdated state.
  EXPECT_EQ(meta.opstamp, ContextWriter(ctx_)->updater().active_metadata().opstamp);
  // The loop commits 10 to 17, and the merge keeps the last number.
  EXPECT_EQ(Seq(), 17u);
}

TEST_F(ContextTest, InternalFailureMarksTheSection) {
  Add(Doc("a", "x"));
  Commit(1);
  // Makes the directory fail with something other than a reported error, which reaches the caller
  // as the fixed internal-failure text.
  WithFakeDirectory(handle_, [](FakeHostDirectory& d) { d.throw_internal = true; });
  Add(Doc("b", "x"));
  ErrBuf err;
  context_commit(ctx_, 2, err.ptr());
  EXPECT_EQ(err.text(), PanicMessage());
  // The reader is a section of its own and fails through its own directory access, not because the
  // writer did.
  context_reload(ctx_, err.ptr());
  EXPECT_EQ(err.text(), PanicMessage());
  WithFakeDirectory(handle_, [](FakeHostDirectory& d) { d.throw_internal = false; });
  // Both sections stay failed; the process and the context's other parts live on.
  for (auto call : {context_rollback, context_reset_writer, context_reload}) {
    call(ctx_, err.ptr());
    EXPECT_EQ(err.text(), PanicMessage());
  }
  context_num_of_documents(ctx_, err.ptr());
  EXPECT_EQ(err.text(), PanicMessage());
}

TEST_F(ContextTest, AllDeletedSegmentLeavesTheMetadata) {
  Add(Doc("a", "x"));
  Commit(1);
  Add(Doc("b", "x"));
  Commit(2);
  Reload();
  EXPECT_EQ(NumSegments(), 2u);
  ErrBuf err;
  // "a" is the only document of its segment, so the commit drops the whole segment instead of
  // keeping it with a deletions file.
  context_delete_document(ctx_, U("a"), 1, err.ptr());
  Commit(3);
  Reload();
  EXPECT_EQ(NumSegments(), 1u);
  EXPECT_EQ(Count(), 1u);
}

TEST_F(ContextTest, PostingsMatchABruteForceScan) {
  // A fixed seed makes each run produce the same documents, so a mismatch can be repeated.
  std::mt19937 rng(42);
  const std::vector<std::string> vocab = {"apple", "river", "stone", "cloud", "ember",
                                          "frost", "grove", "haven", "ivory", "jewel"};
  // A plain model of the index: each update or delete below is made here too, and at the end both
  // must agree.
  std::map<std::string, std::vector<std::string>> docs;  // key -> body words
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 300; ++i) {
      // 900 updates over 500 keys repeat many keys, so updates replace documents of the same batch
      // as well as committed ones.
      const std::string key = "d" + std::to_string(rng() % 500);
      std::vector<std::string> words;
      std::string body;
      const int n = 1 + static_cast<int>(rng() % 8);
      for (int w = 0; w < n; ++w) {
        words.push_back(vocab[rng() % vocab.size()]);
        body += words.back() + " ";
      }
      ErrBuf err;
      context_update_document(ctx_, U(key), N(key), Doc(key, {}, body), err.ptr());
      ASSERT_TRUE(err.ok()) << err.text();
      docs[key] = words;
      // About one update in ten is deleted again at once, which tests that a delete reaches
      // documents added earlier in the same batch.
      if (rng() % 10 == 0) {
        context_delete_document(ctx_, U(key), N(key), err.ptr());
        docs.erase(key);
      }
    }
    Commit(static_cast<uint64_t>(round + 1));
    // Every queued delete is applied at commit: the queue starts afresh.
    EXPECT_EQ(ContextWriter(ctx_)->delete_queue_size(), 0u);
  }
  Reload();
  EXPECT_EQ(Count(), docs.size());
  auto searcher = ContextSearcher(ctx_);
  for (const std::string& word : vocab) {
    // Expected: key -> positions of the word.
    std::map<std::string, std::vector<uint32_t>> expected;
    for (const auto& [key, words] : docs) {
      for (uint32_t p = 0; p < words.size(); ++p) {
        // The words are separated by single spaces, so a word's index in the list is its token
        // position.
        if (words[p] == word) expected[key].push_back(p);
      }
    }
    std::map<std::string, std::vector<uint32_t>> actual;
    const std::string term = Term(kBody, word);
    for (const auto& s : searcher->segments()) {
      auto info = s->core().FindTerm(term);
      if (!info) continue;
      fts::PostingDecoder dec = s->core().Postings(term, *info);
      fts::Posting p;
      while (dec.Next(p)) {
        // Posting lists keep deleted documents until a merge drops them, so a scan has to skip
        // them itself.
        if (s->IsDeleted(p.doc)) continue;
        const auto stored = s->core().StoredDocument(p.doc);
        ASSERT_EQ(p.tf, p.positions.size());
        // The stored key, the first stored field, ties a segment's document number to the model.
        actual[stored.at(0).second.text] = p.positions;
        // The norm is the number of words in the body, here 1 to 8.
        EXPECT_EQ(s->core().Norm(kBody, p.doc), docs.at(stored.at(0).second.text).size());
      }
    }
    EXPECT_EQ(actual, expected) << word;
    EXPECT_EQ(searcher->DocFreq(term), expected.size());
  }
}

TEST_F(ContextTest, ReadersRunBesideTheWriter) {
  Add(Doc("seed", "x"));
  Commit(1);
  Reload();
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      uint64_t last = 0;
      while (!stop.load()) {
        ErrBuf err;
        const uint64_t n = context_num_of_documents(ctx_, err.ptr());
        EXPECT_TRUE(err.ok()) << err.text();
        // The writer only adds documents, so a reader that sees fewer than before has gone back to
        // an older state.
        EXPECT_GE(n, last);
        last = n;
        context_committed_seq(ctx_, err.ptr());
        EXPECT_TRUE(err.ok()) << err.text();
        auto searcher = ContextSearcher(ctx_);
        // Each title is "x", so both numbers match in any consistent state. They come from one
        // searcher because a reload between two lookups could mix two states.
        EXPECT_EQ(searcher->DocFreq(Term(kTitle, "x")), searcher->NumDocs());
        // fetch_add returns the value before the increase, so the first read reloads and then
        // every sixteenth, counted over all three threads.
        if (reads.fetch_add(1) % 16 == 0) context_reload(ctx_, err.ptr());
      }
    });
  }
  for (int c = 0; c < 10; ++c) {
    for (int i = 0; i < 100; ++i) Add(Doc("k" + std::to_string(c * 100 + i), "x"));
    Commit(static_cast<uint64_t>(c + 2));
  }
  stop = true;
  // The threads must have ended before the fixture frees the context they use.
  for (auto& t : readers) t.join();
  Reload();
  // The seed document and ten commits of 100.
  EXPECT_EQ(Count(), 1001u);
}

TEST(AggregationLimitsTest, SharesCountTogether) {
  ErrBuf err;
  AggregationLimitsGuard* g = aggregation_limits_guard_create(1000, err.ptr());
  const uint64_t h1 = NewFakeDirectory(), h2 = NewFakeDirectory();
  Context* a = context_create(h1, 0, BuildSchema(0), 0, g, err.ptr());
  Context* b = context_create(h2, 0, BuildSchema(0), 0, g, err.ptr());
  aggregation_limits_guard_free(g, nullptr);  // the contexts keep their shares
  EXPECT_TRUE(a->limits->TryAdd(600));
  // The 600 was booked through the other context, which shows that both use one account.
  EXPECT_EQ(b->limits->used(), 600u);
  // 600 + 600 would pass the limit of 1000; the refused request books nothing, so 400 still fits
  // exactly.
  EXPECT_FALSE(b->limits->TryAdd(600));
  EXPECT_TRUE(b->limits->TryAdd(400));
  context_free(a, nullptr);
  // Freeing a context gives back what was booked through it: 1000 - 600 leaves 400.
  EXPECT_EQ(b->limits->used(), 400u);
  EXPECT_EQ(b->limits->bucket_limit(), 65000u);
  context_free(b, nullptr);
  // Without a guard the context gets limits of its own, with the default memory limit.
  Context* own = context_create(NewFakeDirectory(), 0, BuildSchema(0), 0, nullptr, err.ptr());
  EXPECT_EQ(own->limits->memory_limit(), 500'000'000u);
  context_free(own, nullptr);
}

}  // namespace
}  // namespace search

namespace search {
namespace {

TEST(ContextCreationTest, Failures) {
  ErrBuf err;
  // A language code above 17 is an internal failure; the schema is released all the same.
  EXPECT_EQ(context_create(NewFakeDirectory(), 18, BuildSchema(0), 0, nullptr, err.ptr()), nullptr);
  EXPECT_EQ(err.text(), PanicMessage());
  // Nothing stored to open.
  EXPECT_EQ(context_open(NewFakeDirectory(), 0, 0, nullptr, err.ptr()), nullptr);
  EXPECT_EQ(err.text(), "File does not exist: 'meta.json'");
  // Unreadable metadata.
  const uint64_t h = NewFakeDirectory();
  // The metadata file now exists but is cut-off JSON, so the opening gets past the lookup and
  // fails on the content.
  search_directory_atomic_write(h, U("meta.json"), 9, U("{oops"), 5);
  EXPECT_EQ(context_open(h, 0, 0, nullptr, err.ptr()), nullptr);
  EXPECT_EQ(err.text().rfind("Data corrupted: unreadable index metadata", 0), 0u) << err.text();
  // A null error buffer: the failure is silent.
  EXPECT_EQ(context_open(NewFakeDirectory(), 0, 0, nullptr, nullptr), nullptr);
}

TEST(ContextCreationTest, CreatingReplacesStoredMetadata) {
  const uint64_t h = NewFakeDirectory();
  ErrBuf err;
  Context* c = context_create(h, 0, BuildSchema(0), 15'000'000, nullptr, err.ptr());
  Document* d = Doc("a", "x");
  context_add_document(c, d, err.ptr());
  context_commit(c, 8, err.ptr());
  context_free(c, nullptr);
  // Creating over the directory of a committed index does not open that index: sequence 8 and
  // document "a" are gone.
  c = context_create(h, 0, BuildSchema(0), 15'000'000, nullptr, err.ptr());
  EXPECT_EQ(context_committed_seq(c, err.ptr()), 0u);
  EXPECT_EQ(context_num_of_documents(c, err.ptr()), 0u);
  EXPECT_TRUE(err.ok()) << err.text();
  context_free(c, nullptr);
}

}  // namespace
}  // namespace search
