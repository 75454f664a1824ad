/*
 * Runs an index writer on the caller's thread: documents gather in a segment writer, deletes in a
 * queue, and finished segments go to the updater. One counter stamps additions, deletes and
 * commits alike, and these stamps decide which documents a delete reaches. A segment is finished
 * when it grows past the memory threshold or when a commit needs it.
 */
#include "kv/search/engine/index_writer.h"

#include "kv/search/engine/fts/error.h"
#include "kv/search/engine/fts/segment_entry.h"

namespace search {

std::unique_ptr<SameThreadIndexWriter> SameThreadIndexWriter::Open(const fts::Index& index,
                                                                   uint64_t budget,
                                                                   bool replacing) {
  std::unique_ptr<fts::DirectoryLock> guard;
  try {
    guard = index.directory().AcquireLock(fts::WriterLockSpec());
  } catch (const fts::FtsError& e) {
    throw fts::FtsError(
        fts::ErrorKind::kLockFailure,
        std::string(replacing ? kReplacingWriterLockMessage : kWriterLockMessage) + " " + e.what());
  }
  return CreateIndexWriter(index, budget, kWriterMargin, std::move(guard), replacing);
}

std::unique_ptr<SameThreadIndexWriter> SameThreadIndexWriter::CreateIndexWriter(
    const fts::Index& index, uint64_t budget, uint64_t margin,
    std::unique_ptr<fts::DirectoryLock> guard, bool replacing) {
  std::unique_ptr<SameThreadIndexWriter> w(new SameThreadIndexWriter());
  w->index_ = index;
  w->budget_ = budget;
  w->margin_ = margin;
  // The segment writer keeps a reference to the index it is given, so it must get the member, set
  // above, and not the caller's argument.
  w->segment_writer_ =
      std::make_unique<fts::SegmentWriter>(w->index_, w->index_.NewSegmentMeta(), budget);
  const fts::IndexMeta meta = w->index_.LoadMetas();
  // Stamps carry on from the last stored commit, so they stay comparable with those the stored
  // metadata holds.
  w->stamper_ = std::make_shared<std::atomic<uint64_t>>(meta.opstamp);
  w->delete_cursor_ = w->delete_queue_.Cursor();
  w->updater_ = std::make_unique<SameThreadSegmentUpdater>(w->index_, w->stamper_,
                                                           w->delete_cursor_, replacing);
  w->guard_ = std::move(guard);
  return w;
}

uint64_t SameThreadIndexWriter::MemoryUsage() const {
  // A queued delete holds its term and its place in the queue; 64 bytes stands for both.
  return sizeof(SameThreadIndexWriter) + sizeof(fts::SegmentWriter) +
         segment_writer_->MemoryUsage() + 64 * static_cast<uint64_t>(delete_queue_.size());
}

uint64_t SameThreadIndexWriter::FinishThreshold() const {
  // Below the margin the difference would wrap: finish at half the budget instead.
  return budget_ > margin_ ? budget_ - margin_ : budget_ / 2;
}

// The stamp is taken before the schema check, so a refused document leaves a gap in the numbering.
uint64_t SameThreadIndexWriter::AddDocument(const fts::Document& doc) {
  const uint64_t stamp = TakeStamp(stamper_);
  segment_writer_->AddDocument(doc, stamp);
  if (segment_writer_->MemoryUsage() > FinishThreshold()) FinishSegment();
  return stamp;
}

// Only queues the delete; documents are looked up when a segment is finished or advanced. The
// value is used as the term as it stands, without passing through the field's analyzer.
uint64_t SameThreadIndexWriter::DeleteTerm(uint32_t field, std::string_view value) {
  const fts::Schema& schema = index_.schema();
  if (field >= schema.size() || schema.field(field).type != fts::FieldType::kText ||
      !schema.field(field).indexed) {
    throw fts::FtsError(fts::ErrorKind::kSchema, "the term does not suit the field's type");
  }
  const uint64_t stamp = TakeStamp(stamper_);
  delete_queue_.Push(fts::DeleteOp{stamp, fts::TermKey(field, value)});
  return stamp;
}

void SameThreadIndexWriter::FinishSegment() {
  if (segment_writer_->max_doc() == 0) return;
  // The replacement is built before the current writer is given up, so if this throws, the
  // gathered documents are still in place.
  auto next = std::make_unique<fts::SegmentWriter>(index_, index_.NewSegmentMeta(), budget_);
  std::unique_ptr<fts::SegmentWriter> old = std::move(segment_writer_);
  segment_writer_ = std::move(next);
  try {
    const uint32_t docs = old->max_doc();
    std::vector<uint64_t> stamps = old->Finalize();
    fts::SegmentEntry entry;
    entry.meta = index_.WithMaxDoc(old->meta(), docs);
    entry.cursor = delete_cursor_;
    // Applies everything queued, limited by stamp: with a document stamped 5, a delete stamped 6
    // and a document stamped 7, only the first goes.
    fts::ApplyDeletes(index_, entry, UINT64_MAX, &stamps);
    // Documents of the next segment will carry higher stamps than all deletes queued so far, so it
    // can start behind them.
    delete_cursor_ = entry.cursor;
    old.reset();
    updater_->AddSegment(std::move(entry));
  } catch (const fts::FtsError& e) {
    // These documents are in no segment now. The first such error is kept and Commit throws it, so
    // no later commit passes over the loss in silence.
    if (!lost_) lost_ = e;
    throw;
  }
}

uint64_t SameThreadIndexWriter::Commit(uint64_t sequence) {
  if (lost_) throw *lost_;
  // Taken before the last segment is finished, so that all queued deletes and added documents lie
  // below the commit's stamp.
  const uint64_t stamp = TakeStamp(stamper_);
  FinishSegment();
  updater_->Commit(stamp, sequence);
  // Every segment has now applied every queued delete (all were queued below the commit's
  // stamp), so the queue starts afresh instead of growing for the writer's whole life.
  delete_queue_ = fts::DeleteQueue();
  // Old cursors belong to the discarded queue, so both the writer's and those of the updater's
  // segments are replaced.
  delete_cursor_ = delete_queue_.Cursor();
  updater_->ResetDeleteCursors(delete_cursor_);
  return stamp;
}

void SameThreadIndexWriter::GarbageCollect() { updater_->GarbageCollect(); }

}  // namespace search
