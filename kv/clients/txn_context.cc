#include "kv/clients/txn_context.h"

#include "kv/clients/client.h"
#include "kv/clients/context.h"

namespace kv::clients {

using shared::collections::Set;

void TxnContext::Start() {
  if (Started) return;
  Started = true;
  Failed = false;
  if (!Keys.Created()) Keys = Set<std::string>::New();
}

void TxnContext::Stop() {
  Commands.clear();
  Keys.Clear();
  LockOnly.Clear();
  Failed = false;
  GlobalLock = false;
  Started = false;
  MonitorMsgs.reset();
  if (WatchedKeys) WatchedKeys->clear();
}

void TxnContext::Enqueue(Command command, std::span<const std::string> keys) {
  Commands.push_back(std::move(command));
  for (const auto& k : keys) Keys.Add(k);
}

void TxnContext::Enqueue(Command command, std::span<const std::string_view> keys) {
  Commands.push_back(std::move(command));
  for (auto k : keys) Keys.Add(std::string(k));
}

void TxnContext::AddLockKeys(std::span<const std::string> keys) {
  if (keys.empty()) return;
  if (!LockOnly.Created()) LockOnly = Set<std::string>::New();
  for (const auto& k : keys) LockOnly.Add(k);
}

void TxnContext::AddLockKeys(std::span<const std::string_view> keys) {
  if (keys.empty()) return;
  if (!LockOnly.Created()) LockOnly = Set<std::string>::New();
  for (auto k : keys) LockOnly.Add(std::string(k));
}

std::vector<std::string> TxnContext::LockKeys() const {
  std::vector<std::string> out = Keys.ToArray();
  LockOnly.ForEach([&](const std::string& k) {
    if (!Keys.Contains(k)) out.push_back(k);
  });
  return out;
}

void TxnContext::Watch(std::string_view key, int64_t version) {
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
