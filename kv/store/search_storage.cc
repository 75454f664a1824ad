#include "kv/store/search_storage.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "kv/shared/idler/idler.h"
#include "kv/store/encoding.h"

namespace kv::store {
namespace {

void PutU32(std::string& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(v >> s));
}
uint32_t GetU32(std::string_view b) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(b[i]);
  return v;
}

}  // namespace

const std::string& SearchInternalPrefix() {
  static const std::string p("\0N\0L\0V\0#\0#\0", 11);
  return p;
}

std::string SearchStorageKey(std::string_view index) {
  std::string k = SearchInternalPrefix();
  k.append(index);
  return k;
}

std::string SearchPageField(std::string_view path, uint32_t page) {
  std::string f(1, 'D');
  f.push_back(static_cast<char>(path.size() >> 8));
  f.push_back(static_cast<char>(path.size()));
  f.append(path);
  PutU32(f, page);
  return f;
}

std::string BigEndian64(uint64_t v) {
  std::string out;
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<char>(v >> s));
  return out;
}

uint64_t ReadBigEndian64(std::string_view v) {
  uint64_t out = 0;
  for (size_t i = 0; i < 8 && i < v.size(); ++i) out = (out << 8) | static_cast<uint8_t>(v[i]);
  return out;
}

std::string SearchQueueField(uint64_t seq) { return "C" + BigEndian64(seq); }

uint64_t SearchQueueFieldSeq(std::string_view field) { return ReadBigEndian64(field.substr(1)); }

std::string ToSearchSchemaValue(const search::Schema& schema, search::Language lang) {
  std::vector<std::pair<std::string, search::Field>> fields;
  schema.ForEachField([&](const std::string& n, const search::Field& f) {
    fields.emplace_back(n, f);
    return true;
  });
  std::sort(fields.begin(), fields.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  out.push_back(1);
  out.push_back(static_cast<char>(lang));
  PutU32(out, static_cast<uint32_t>(fields.size()));
  for (const auto& [name, f] : fields) {
    out.push_back(0);
    PutU32(out, static_cast<uint32_t>(name.size()));
    out.append(name);
    PutU32(out, f.ID);
    out.push_back(static_cast<char>(f.Opts.Type));
    out.push_back(f.Opts.Fast ? 1 : 0);
    out.push_back(f.Opts.NoStem ? 1 : 0);
    out.push_back(f.Opts.NoTokenize ? 1 : 0);
    PutU32(out, static_cast<uint32_t>(f.Opts.Alias.size()));
    out.append(f.Opts.Alias);
  }
  return out;
}

base::Result<std::pair<search::Schema, search::Language>> FromSearchSchemaValue(
    std::string_view v) {
  const base::Error eof("unexpected EOF");
  if (v.size() < 6) return eof;
  search::Language lang = static_cast<uint8_t>(v[1]);
  uint32_t n = GetU32(v.substr(2));
  size_t pos = 6;
  search::Schema s;
  auto text = [&](std::string* out) {
    if (v.size() - pos < 4) return false;
    uint32_t len = GetU32(v.substr(pos));
    pos += 4;
    if (v.size() - pos < len) return false;
    out->assign(v.substr(pos, len));
    pos += len;
    return true;
  };
  for (uint32_t i = 0; i < n; ++i) {
    if (v.size() - pos < 1) return eof;
    ++pos;
    std::string name;
    if (!text(&name)) return eof;
    if (v.size() - pos < 8) return eof;
    uint32_t id = GetU32(v.substr(pos));
    search::FieldOptions o;
    o.Type = static_cast<search::FieldType>(v[pos + 4]);
    o.Fast = v[pos + 5] == 1;
    o.NoStem = v[pos + 6] == 1;
    o.NoTokenize = v[pos + 7] == 1;
    pos += 8;
    if (!text(&o.Alias)) return eof;
    s.Add(name, id, std::move(o));
  }
  return std::make_pair(std::move(s), lang);
}

std::string ToSearchDiskQueueValue(std::string_view key, QueueOp op, const search::Document* doc) {
  std::string out;
  PutU32(out, static_cast<uint32_t>(key.size()));
  out.append(key);
  out.push_back(static_cast<char>(op));
  if (op != QueueOp::kDelete && doc) out.append(doc->Serialize());
  return out;
}

base::Result<DiskQueueItem> FromSearchDiskQueueValue(std::string_view v) {
  // A cut item is refused rather than read as zero bytes.
  if (v.size() < 4) return base::Error("unexpected EOF");
  uint32_t n = GetU32(v);
  if (v.size() - 4 < n) return base::Error("unexpected EOF");
  DiskQueueItem item;
  item.key.assign(v.substr(4, n));
  if (v.size() - 4 - n < 1) return base::Error("EOF");
  item.op = static_cast<QueueOp>(v[4 + n]);
  if (item.op == QueueOp::kDelete) return item;
  auto doc = search::Document::Deserialize(v.substr(5 + n));
  if (!doc) return doc.error();
  item.doc.emplace(std::move(*doc));
  return item;
}

void SearchStorage::Delete(const std::string& path, uint32_t pages) {
  // One step of the queue: the disk store loses the file's pages and its size record together
  // or not at all. Written one by one (the index's background work deletes outside any
  // command), a crash between them left pages that no size record named, which nothing ever
  // removed: the index's next collection found the file gone and forgot it. The size record
  // goes last, so that a file too large for one step (a step is cut at a full batch) keeps its
  // name until its last pages are gone, and a later deletion takes the rest.
  WriteGroup group(*ps_);
  for (uint32_t p = 0; p < pages; ++p) {
    deleteCollectionValue(storage_key_, SearchPageField(path, p), *ps_);
  }
  deleteCollectionValue(index_, "AA" + path, *ps_);
}

void SearchStorage::Flush(uint64_t seq) {
  if (ps_->WriteSequence() >= seq) return;
  shared::idler::Idler idler(std::chrono::milliseconds(1), std::chrono::milliseconds(10));
  while (ps_->WriteSequence() < seq) idler.Idle();
}

shared::directory::Bytes SearchStorage::Read(const std::string& path, uint32_t page) {
  auto r = pv_->LoadField(storage_key_, SearchPageField(path, page));
  if (!r || !r->has_value()) return nullptr;
  return std::make_shared<const std::string>(std::move(**r));
}

uint64_t SearchStorage::Write(const std::string& path, uint64_t size, uint32_t page,
                              shared::directory::Bytes data) {
  // One step of the queue, the size record last, as a deletion (above): written one by one
  // outside a command (the index's background merges), a crash between the page and its size
  // record left a page past the file's recorded end, which no deletion ever took.
  uint64_t seq = 0;
  // Inside a group: the step's sequence once this group has joined the queue; inside a
  // command's group it joins later, and the directory asks WhenSequenced for it.
  std::shared_ptr<uint64_t> sequenced;
  {
    WriteGroup group(*ps_);
    ps_->Write(shared::record::Field::MainValue(storage_key_, main_value_()));
    std::string field = SearchPageField(path, page);
    if (data) {
      ps_->Write(shared::record::Field::FieldSet(storage_key_, std::move(field), *data));
    } else {
      ps_->Write(shared::record::Field::FieldDelete(storage_key_, std::move(field)));
    }
    auto [name, value] = compactLargeField("AA" + path, BigEndian64(size));
    seq = ps_->Write(shared::record::Field{0, index_, std::move(name), std::move(value)});
    if (seq == 0) {
      sequenced = std::make_shared<uint64_t>(0);
      ps_->WhenSequenced([sequenced](uint64_t s) { *sequenced = s; });
    }
  }
  if (seq != 0) return seq;
  if (*sequenced != 0) return *sequenced;
  // A storage that reads its updates numbers them at once, except inside a group.
  if (ps_->ReadsUpdates()) return shared::directory::kPendingSeq;
  return 0;
}

void SearchStorage::WhenSequenced(std::function<void(uint64_t)> fn) {
  // Not inside a group any more: everything written so far has its sequence.
  if (!ps_->WhenSequenced(fn)) fn(ps_->EnqueueSequence());
}

}  // namespace kv::store
