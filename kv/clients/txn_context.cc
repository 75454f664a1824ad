/*
 * Collects a transaction one command at a time and hands it over for EXEC. The dispatch calls
 * NoteCommand, the checks add names through NoteKeys and NoteChannels, and Enqueue then appends
 * the callable and closes the ranges of its rights, so an entry of Rights() has the index of its
 * command. LockKeys and LoadKeys merge the queued keys with watched ones. Stop empties the queue
 * and its lists but keeps modest storage for the next transaction.
 */
#include "kv/clients/txn_context.h"

#include "kv/clients/client.h"
#include "kv/clients/context.h"

namespace kv::clients {

void TxnKeyList::Add(std::string_view key) {
  if (Contains(key)) return;
  const std::string* before = items_.data();
  if (n_ == items_.size()) {
    items_.emplace_back(key);
  } else {
    items_[n_].assign(key.data(), key.size());
  }
  ++n_;
  if (n_ <= kScanned) return;
  // Short strings hold their bytes inside the string object, so a reallocation of items_ leaves
  // the views in index_ dangling. With kScanned at 8, the 9th key builds the index from all nine;
  // the 10th adds just its own view unless items_ moved.
  if (items_.data() != before || n_ == kScanned + 1) {
    // The strings moved (or the list just grew past the scan): views are taken anew.
    index_.clear();
    for (size_t i = 0; i < n_; ++i) index_.insert(items_[i]);
  } else {
    index_.insert(items_[n_ - 1]);
  }
}

bool TxnKeyList::Contains(std::string_view key) const {
  if (n_ > kScanned) return index_.contains(key);
  for (size_t i = 0; i < n_; ++i) {
    if (items_[i] == key) return true;
  }
  return false;
}

void TxnKeyList::Clear() {
  n_ = 0;
  // Cleared before the strings below are freed, as its views point into them.
  index_.clear();
  if (items_.size() > kKept) items_.resize(kKept);
  for (auto& s : items_) {
    if (s.capacity() > kKeptBytes) std::string().swap(s);
  }
}

// Duplicates are kept, unlike in TxnKeyList::Add: QueuedRights refers to names by position, so a
// dropped name would be missing from its command's range.
void TxnStringList::Push(std::string_view s) {
  if (n_ == items_.size()) {
    items_.emplace_back(s);
  } else {
    items_[n_].assign(s.data(), s.size());
  }
  ++n_;
}

void TxnStringList::Clear() {
  n_ = 0;
  if (items_.size() > kKept) items_.resize(kKept);
  for (auto& s : items_) {
    if (s.capacity() > kKeptBytes) std::string().swap(s);
  }
}

void TxnContext::Start() {
  // A repeated Start must not clear a Failed that is already set.
  if (Started) return;
  Started = true;
  Failed = false;
}

void TxnContext::Stop() {
  Commands.clear();
  StreamAdds.clear();
  // A transaction of very many adds does not keep its places' room.
  if (StreamAdds.capacity() > 4096) std::vector<uint32_t>().swap(StreamAdds);
  keys_.Clear();
  lock_only_.Clear();
  noted_ = QueuedRights();
  rights_.clear();
  if (rights_.capacity() > kKeptCommands) std::vector<QueuedRights>().swap(rights_);
  checked_keys_.Clear();
  checked_channels_.Clear();
  checked_patterns_.Clear();
  Failed = false;
  GlobalLock = false;
  Started = false;
  MonitorMsgs.reset();
  if (WatchedKeys) WatchedKeys->clear();
}

void TxnContext::Enqueue(Command command, std::span<const std::string> keys) {
  Commands.push_back(std::move(command));
  noteQueued();
  for (const auto& k : keys) keys_.Add(k);
}

void TxnContext::Enqueue(Command command, std::span<const std::string_view> keys) {
  Commands.push_back(std::move(command));
  noteQueued();
  for (auto k : keys) keys_.Add(k);
}

// Opens empty ranges at the ends of the lists. With 3 keys noted so far, keys_from and keys_to
// become 3; NoteKeys adds 2, and Enqueue moves keys_to to 5, giving [3, 5). Names noted for a
// command that is never queued stay in the lists, but the next call starts behind them.
void TxnContext::NoteCommand(uint32_t index) {
  noted_.command = index;
  noted_.keys_from = noted_.keys_to = static_cast<uint32_t>(checked_keys_.Size());
  noted_.channels_from = noted_.channels_to = static_cast<uint32_t>(checked_channels_.Size());
  noted_.patterns_from = noted_.patterns_to = static_cast<uint32_t>(checked_patterns_.Size());
}

void TxnContext::NoteKeys(std::span<const std::string> keys) {
  for (const auto& k : keys) checked_keys_.Push(k);
}

void TxnContext::NoteChannels(std::span<const std::string> names, bool literal) {
  TxnStringList& list = literal ? checked_channels_ : checked_patterns_;
  for (const auto& n : names) list.Push(n);
}

// A command queued more than once by one dispatch shares what was noted for it.
void TxnContext::noteQueued() {
  noted_.keys_to = static_cast<uint32_t>(checked_keys_.Size());
  noted_.channels_to = static_cast<uint32_t>(checked_channels_.Size());
  noted_.patterns_to = static_cast<uint32_t>(checked_patterns_.Size());
  rights_.push_back(noted_);
}

void TxnContext::AddLockKeys(std::span<const std::string> keys) {
  for (const auto& k : keys) lock_only_.Add(k);
}

void TxnContext::AddLockKeys(std::span<const std::string_view> keys) {
  for (auto k : keys) lock_only_.Add(k);
}

std::span<const std::string> TxnContext::LockKeys() {
  // Without lock-only or watched keys (the usual case) they are the queued commands' keys,
  // each once.
  const bool watching = WatchedKeys && !WatchedKeys->empty();
  if (lock_only_.Empty() && !watching) return keys_.View();
  lock_keys_.Clear();
  for (const auto& k : keys_.View()) lock_keys_.Add(k);
  for (const auto& k : lock_only_.View()) lock_keys_.Add(k);
  if (watching) {
    for (const auto& [k, version] : *WatchedKeys) lock_keys_.Add(k);
  }
  return lock_keys_.View();
}

std::span<const std::string> TxnContext::LoadKeys() {
  // Stop and Unwatch empty the map but leave the optional engaged, so both tests are needed.
  // Lock-only keys are left out here.
  if (!WatchedKeys || WatchedKeys->empty()) return keys_.View();
  load_keys_.Clear();
  for (const auto& k : keys_.View()) load_keys_.Add(k);
  for (const auto& [k, version] : *WatchedKeys) load_keys_.Add(k);
  return load_keys_.View();
}

std::vector<TxnContext::Command> TxnContext::TakeCommands() {
  std::vector<Command> taken;
  taken.swap(Commands);
  return taken;
}

void TxnContext::GiveBack(std::vector<Command> taken) {
  // Destroys the closures first, so that the swap hands over bare storage. A capacity of 16
  // replaces a queue of capacity 0; one above 1024 is freed on return.
  taken.clear();
  if (Commands.empty() && Commands.capacity() < taken.capacity() &&
      taken.capacity() <= kKeptCommands) {
    Commands.swap(taken);
  }
}

void TxnContext::Watch(std::string_view key, int64_t version) {
  // Guarded because emplace on an engaged optional would discard the keys watched so far.
  if (!WatchedKeys) WatchedKeys.emplace();
  (*WatchedKeys)[std::string(key)] = version;
}

void TxnContext::Unwatch() {
  if (WatchedKeys) WatchedKeys->clear();
}

void MarkTransactionFailed(Client& client) {
  Context* ctx = client.Context();
  if (ctx != nullptr && ctx->Txn.Started) ctx->Txn.Failed = true;
}

}  // namespace kv::clients
