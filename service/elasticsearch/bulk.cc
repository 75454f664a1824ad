/*
 * Collects create and delete items into newline-delimited bulk requests and sorts out the per-item
 * answers. An insert is cut into chunks, and a chunk reserves its bytes in the in-flight budget,
 * runs through an indexer of its own and then sends the items refused for load again one by one.
 * Deletes use the same indexer without chunks or budget. Callbacks run inside Add or Close on the
 * calling thread and fill local counters, so the totals are read only after Close. The final
 * verdict subtracts from the indexer's failures those that turned out harmless or were repaired.
 */
#include "service/elasticsearch/bulk.h"

#include <fmt/format.h>

#include <atomic>
#include <boost/json.hpp>
#include <thread>

#include "service/elasticsearch/json_number.h"
#include "service/elasticsearch/operations.h"
#include "service/util/jsonutil/json_writer.h"

namespace zolvex::elasticsearch {
namespace json = boost::json;

namespace {

// Atomic because inserts and deletes on several threads read it while a test may replace it.
std::atomic<int64_t> retry_pause_ms{1000};

// Tells a passing overload from a lasting fault. The error type is looked at as well as the status
// because the exceptions can come with a status other than 429.
bool RejectedForLoad(const BulkItemResponse& r) {
  return r.status == 429 || r.error_type == "circuit_breaking_exception" ||
         r.error_type == "es_rejected_execution_exception";
}

std::string ActionLine(const BulkItem& item) {
  util::jsonutil::JsonWriter w;
  w.BeginObject().Key(item.action).BeginObject().Key("_id").String(item.doc_id).EndObject();
  w.EndObject();
  return w.Take();
}

}  // namespace

std::chrono::milliseconds BulkRetryPause() {
  return std::chrono::milliseconds(retry_pause_ms.load());
}
void SetBulkRetryPauseForTest(std::chrono::milliseconds pause) { retry_pause_ms = pause.count(); }

base::Result<std::unique_ptr<BulkIndexer>> BulkIndexer::New(Config config) {
  if (config.client == nullptr) return base::Error("bulk indexer needs a client");
  if (config.index.empty()) return base::Error("index name is not provided");
  return std::unique_ptr<BulkIndexer>(new BulkIndexer(std::move(config)));
}

// Queues one item and sends the earlier ones first if this one would bring the buffer to the
// threshold. The item's callback may therefore run in a later Add or only in Close, and whatever
// it refers to must live until then.
base::Status BulkIndexer::Add(BulkItem item) {
  if (closed_) return base::Error("bulk indexer is closed");
  if (item.action != "create" && item.action != "delete")
    return base::Error("unsupported bulk action " + item.action);
  std::string lines = ActionLine(item) + "\n";
  // A delete has no document line; one written here would be read as the next action.
  if (item.action == "create") lines += item.body + "\n";
  // An item larger than the threshold still goes out, alone in its request, and the check for
  // pending items keeps an empty request from being sent before it. With a threshold of 100, a
  // buffer of 60 and 40 new bytes, the 60 are sent first, since reaching the threshold is enough.
  if (!pending_.empty() &&
      static_cast<int64_t>(buffer_.size() + lines.size()) >= config_.flush_bytes) {
    Flush();
  }
  buffer_ += lines;
  pending_.push_back(std::move(item));
  return base::Ok();
}

base::Status BulkIndexer::Close() {
  if (closed_) return base::Error("bulk indexer is closed");
  // Set before the flush, so a callback that tries to add another item gets an error.
  closed_ = true;
  if (!pending_.empty()) Flush();
  return base::Ok();
}

// Sends the buffer as one request and settles its items by position, since the bulk answer lists
// results in request order. Failures are reported through the callbacks and counters, not through
// a return value.
void BulkIndexer::Flush() {
  // The items move to a local list and both members are cleared at once, so the indexer is ready
  // for the next batch whichever way this one ends.
  std::vector<BulkItem> items = std::move(pending_);
  pending_.clear();
  Request r;
  r.method = "POST";
  r.segments = {config_.index, "_bulk"};
  r.body = std::move(buffer_);
  r.content_type = "application/x-ndjson";
  buffer_.clear();
  ++requests_;
  // A request that fails as a whole counts its items as failed but does not call their own
  // callbacks, so callers see them only in the failure count and through on_error.
  auto fail_all = [&](const base::Error& e) {
    failed_ += items.size();
    if (config_.on_error) config_.on_error(e);
  };
  // The worker's own context: the caller's end does not cut a bulk request short.
  auto resp = config_.client->Perform(util::context::Context(), r);
  // Perform has already used up its retries by this point.
  if (!resp.ok()) return fail_all(WrapError("flush", resp.error()));
  if (resp->status >= 300) return fail_all(base::Error("flush: " + resp->TextForm()));
  boost::system::error_code ec;
  json::value v = json::parse(resp->body, ec);
  const json::array* list = nullptr;
  if (!ec && v.is_object()) {
    if (const auto* it = v.get_object().if_contains("items"); it != nullptr && it->is_array())
      list = &it->get_array();
  }
  if (list == nullptr) return fail_all(base::Error("flush: cannot read the bulk response"));
  for (size_t i = 0; i < items.size(); ++i) {
    BulkItemResponse ir;
    if (i < list->size() && (*list)[i].is_object() && !(*list)[i].get_object().empty()) {
      // An entry is an object with one member named after the action, such as {"create":
      // {"status": 201}}, so the first member is taken whatever its name.
      const auto& entry = (*list)[i].get_object().begin()->value();
      if (entry.is_object()) {
        const auto& e = entry.get_object();
        if (const auto* s = e.if_contains("status"); s != nullptr && s->is_number()) {
          // A status that is no HTTP status fails the item rather than the worker.
          auto status = JsonInt32(*s);
          if (status.ok()) {
            ir.status = *status;
          } else {
            // The status stays 0 here, which would pass the range test below; the error type is
            // what marks the item as failed.
            ir.error_type = "invalid_status";
            ir.error_reason = status.error().ToString();
          }
        }
        if (const auto* err = e.if_contains("error"); err != nullptr && err->is_object()) {
          if (const auto* t = err->get_object().if_contains("type"); t && t->is_string())
            ir.error_type = std::string(t->get_string());
          if (const auto* t = err->get_object().if_contains("reason"); t && t->is_string())
            ir.error_reason = std::string(t->get_string());
        }
      }
    } else {
      // An answer with fewer entries than items sent leaves the rest unconfirmed. Status 500 with
      // this type is not a load refusal, so the item is reported as an error and not retried.
      ir.status = 500;
      ir.error_type = "missing_item";
    }
    // A successful create answers 201 and a successful delete 200.
    if (!ir.error_type.empty() || ir.status > 201) {
      ++failed_;
      if (items[i].on_failure) items[i].on_failure(items[i], ir, std::nullopt);
    } else {
      ++flushed_;
    }
  }
}

base::Status InsertOneByOne(const Context& ctx, const Client& c, const std::string& index,
                            const std::vector<BulkInsertDocument>& docs) {
  for (const auto& d : docs) {
    auto st = Insert(ctx, c, index, d.docId, d.body, "false");
    // Written by an earlier attempt: that is what the insert wanted.
    if (!st.ok() && !st.error().Is(ErrDocumentAlreadyExists())) return st;
  }
  return base::Ok();
}

namespace {

// Writes one chunk and returns an error unless its documents were written or already existed. The
// size is the sum of id and body bytes and serves both as budget weight and as the base of the
// flush threshold.
base::Status RunInsertChunk(const Context& ctx, const Client& c, const std::string& index,
                            const std::vector<BulkInsertDocument>& docs, int64_t size,
                            const logging::Logger& log) {
  // Waits while the budget is full and fails only for a size above the whole budget. Such a chunk
  // could never be admitted, so it is written without a reservation, one document per request.
  auto acquired = AcquireInFlight(size);
  if (!acquired.ok()) {
    log.Warn().Err(acquired.error()).Msgf("exceeded maximum limit: {}, inserting one by one", size);
    return InsertOneByOne(ctx, c, index, docs);
  }
  // Created only after the reservation succeeded, so the bytes are given back once on every return
  // below. They stay reserved during the pause and the one-by-one retries too.
  struct Release {
    int64_t n;
    ~Release() { ReleaseInFlight(n); }
  } release{size};

  std::optional<base::Error> bulk_error;
  int64_t conflicts = 0;
  std::vector<BulkInsertDocument> retry;
  BulkIndexer::Config cfg;
  cfg.client = &c;
  cfg.index = index;
  // The size leaves out the action lines and newlines. With a compact action line that is 23 bytes
  // per document for ids that need no escaping, so 178 documents add 4094 bytes and still fit one
  // request, while 179 add 4117 and are split.
  cfg.flush_bytes = size + kInsertFlushRoom;
  cfg.on_error = [&](const base::Error& e) {
    log.Error().Err(e).Str("index", index).Msg("bulk indexer error");
    bulk_error = e;
  };
  auto indexer = BulkIndexer::New(std::move(cfg));
  if (!indexer.ok()) return indexer.error();
  for (size_t i = 0; i < docs.size(); ++i) {
    BulkItem item;
    item.action = "create";
    item.doc_id = docs[i].docId;
    item.body = docs[i].body;
    // The index is captured by value because the callback runs after the loop has moved on. The
    // references hold because the indexer calls back only from Add and Close, both within this
    // function.
    item.on_failure = [&, i](const BulkItem&, const BulkItemResponse& r,
                             const std::optional<base::Error>& err) {
      const auto& d = docs[i];
      auto size_of = static_cast<int64_t>(d.body.size());
      // Perform may repeat a request whose answer was lost, and documents stored by the first try
      // then come back as conflicts.
      if (r.status == 409) {
        ++conflicts;
        return;
      }
      if (RejectedForLoad(r)) {
        log.Warn()
            .Str("index", index)
            .Str("docId", d.docId)
            .Int("size", size_of)
            .Msg("the item is rejected because cluster is busy, will retry");
        retry.push_back(d);
        return;
      }
      if (err) {
        log.Error()
            .Err(*err)
            .Str("index", index)
            .Str("docId", d.docId)
            .Int("size", size_of)
            .Msg("bulk item failed");
        return;
      }
      log.Error()
          .Str("index", index)
          .Str("docId", d.docId)
          .Str("error_type", r.error_type)
          .Str("error_reason", r.error_reason)
          .Int("size", size_of)
          .Msg("bulk item rejected by elasticsearch");
    };
    auto st = (*indexer)->Add(std::move(item));
    if (!st.ok()) log.Error().Err(st.error()).Msg("failed to add item to bulk indexer");
  }
  auto closed = (*indexer)->Close();
  if (!closed.ok()) return closed;
  int64_t failed = static_cast<int64_t>((*indexer)->NumFailed());
  int64_t written = static_cast<int64_t>((*indexer)->NumFlushed());
  // Checked before the retry: if a whole request failed, the chunk is already lost and single
  // inserts would not save it. With several failed requests the last error is returned.
  if (bulk_error) return *bulk_error;
  int64_t retried = static_cast<int64_t>(retry.size());
  if (!retry.empty()) {
    ctx.SleepFor(BulkRetryPause());
    log.Warn()
        .Int("count", retried)
        .Str("index", index)
        .Msg("retrying rejected bulk items one by one");
    auto st = InsertOneByOne(ctx, c, index, retry);
    if (!st.ok()) return st;
    // Reached only if every retried document was written or already existed, so the whole list can
    // be added.
    written += retried;
  }
  // Failures other than conflicts and the items retried above are reported even after a
  // retry, so that a partly written chunk never passes as written.
  int64_t errors = failed - conflicts - retried;
  if (errors != 0)
    return base::Error(fmt::format("indexed {} documents with {} errors", written, errors));
  return base::Ok();
}

}  // namespace

// Cuts the list in order and writes one chunk after another. The first failing chunk ends the
// call, with earlier chunks already stored; a repeat of the same call meets those as conflicts and
// passes over them.
base::Status BulkInsertDocuments(const Context& ctx, const Client& c, const logging::Logger& log,
                                 const std::string& index,
                                 const std::vector<BulkInsertDocument>& docs) {
  if (docs.empty()) return base::Ok();
  std::vector<BulkInsertDocument> chunk;
  int64_t running = 0;
  for (const auto& d : docs) {
    int64_t s = static_cast<int64_t>(d.docId.size() + d.body.size());
    // Documents of 3, 2 and 1 MiB give chunks of 5 and 1 MiB, as exactly 5 MiB still fits. A
    // document above the limit forms a chunk by itself, since an empty chunk is never cut.
    if (!chunk.empty() && running + s > kMaxChunkBytes) {
      auto st = RunInsertChunk(ctx, c, index, chunk, running, log);
      if (!st.ok()) return st;
      chunk.clear();
      running = 0;
    }
    chunk.push_back(d);
    running += s;
  }
  // Never empty here: the list has at least one document, and each cut is followed by adding the
  // document that caused it.
  return RunInsertChunk(ctx, c, index, chunk, running, log);
}

base::Status BulkDelete(const Context& ctx, const Client& c, const BulkDeleteOptions& o,
                        const logging::Logger& log) {
  if (o.DocumentIDs.empty()) return base::Ok();
  int64_t not_found = 0;
  std::vector<std::string> retry;
  BulkIndexer::Config cfg;
  cfg.client = &c;
  cfg.index = o.Index;
  cfg.flush_bytes = kDeleteFlushBytes;
  // Only logs. The items of the failed request are in the failure count, so the call still ends in
  // an error below.
  cfg.on_error = [&](const base::Error& e) {
    log.Error().Err(e).Str("index", o.Index).Msg("bulk indexer error");
  };
  auto indexer = BulkIndexer::New(std::move(cfg));
  if (!indexer.ok()) return indexer.error();
  for (const auto& id : o.DocumentIDs) {
    BulkItem item;
    item.action = "delete";
    item.doc_id = id;
    item.on_failure = [&](const BulkItem& it, const BulkItemResponse& r,
                          const std::optional<base::Error>& err) {
      // The document is gone already, which is what the delete wanted.
      if (r.status == 404) {
        ++not_found;
        return;
      }
      if (RejectedForLoad(r)) {
        log.Warn()
            .Str("index", o.Index)
            .Str("docId", it.doc_id)
            .Msg("the delete is rejected because cluster is busy, will retry");
        retry.push_back(it.doc_id);
        return;
      }
      if (err) {
        log.Error()
            .Err(*err)
            .Str("index", o.Index)
            .Str("docId", it.doc_id)
            .Msg("bulk delete failed");
        return;
      }
      log.Error()
          .Str("index", o.Index)
          .Str("docId", it.doc_id)
          .Str("error_type", r.error_type)
          .Str("error_reason", r.error_reason)
          .Msg("bulk delete rejected by elasticsearch");
    };
    auto st = (*indexer)->Add(std::move(item));
    if (!st.ok()) log.Error().Err(st.error()).Msg("failed to add delete to bulk indexer");
  }
  auto closed = (*indexer)->Close();
  if (!closed.ok()) return closed;
  int64_t failed = static_cast<int64_t>((*indexer)->NumFailed());
  int64_t written = static_cast<int64_t>((*indexer)->NumFlushed());
  if (!retry.empty()) {
    ctx.SleepFor(BulkRetryPause());
    log.Warn()
        .Int("count", static_cast<int64_t>(retry.size()))
        .Str("index", o.Index)
        .Msg("retrying rejected bulk deletes one by one");
    for (const auto& id : retry) {
      auto st = DeleteById(ctx, c, o.Index, id);
      if (!st.ok()) return st;
    }
  }
  // With five ids, one not found and one refused but deleted on retry, 2 - 1 - 1 is 0 and the call
  // succeeds.
  int64_t errors = failed - not_found - static_cast<int64_t>(retry.size());
  if (errors != 0)
    return base::Error(fmt::format("deleted {} documents with {} errors", written, errors));
  return base::Ok();
}

}  // namespace zolvex::elasticsearch
