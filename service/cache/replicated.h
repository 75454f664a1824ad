// Replicated caches: every node keeps a local copy of values that live in one key-value server,
// and every change, made by any node, goes through one MULTI/EXEC that writes the value and
// appends the changed key to the cache's invalidation stream "zolvex:rc:stream:<name>". Each
// node follows that stream with a reader and drops its copy of every key it meets, and records
// how far it has read in the hash "zolvex:rc:markers:<name>" (one field per node).
//
// ReplicatedKeyValue keeps one serialised value per key (a string); ReplicatedKeyMap keeps a
// whole hash per key as one local map. Both rest on InvalidationStream (the stream, markers and
// cursor) and ReplicatedCache (the local copy and the read path).
//
// The trim pass removes entries that every node has read, and also entries older than the
// retention (longer than the local time-to-live): a copy loaded before such an entry has
// expired already, so a node that stopped without ever coming back no longer pins the stream,
// and its marker is dropped as well.
//
// Internally synchronised; Get and the changes may run from any thread at once.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/result.h"
#include "base/thread_annotations.h"
#include "service/cache/cache.h"
#include "service/logging/logger.h"
#include "service/proto/records.h"
#include "service/redisclient/client.h"
#include "service/util/context/context.h"

namespace zolvex::cache {

using util::context::Context;

inline constexpr char kStreamKeyFormat[] = "zolvex:rc:stream:";    // + cache name
inline constexpr char kMarkersKeyFormat[] = "zolvex:rc:markers:";  // + cache name
inline constexpr char kStreamKeyField[] = "k";

template <typename T>
class Serializer {
 public:
  virtual ~Serializer() = default;
  virtual base::Result<std::string> Marshal(const T& value) const = 0;
  virtual base::Result<T> Unmarshal(std::string_view bytes) const = 0;
};

template <typename T>
class ProtoSerializer final : public Serializer<T> {
  static_assert(std::is_base_of_v<google::protobuf::Message, T>);

 public:
  base::Result<std::string> Marshal(const T& value) const override { return proto::Marshal(value); }
  base::Result<T> Unmarshal(std::string_view bytes) const override {
    T out;
    ZV_RETURN_IF_ERROR(proto::Unmarshal(bytes, &out));
    return out;
  }
};

class StringSerializer final : public Serializer<std::string> {
 public:
  base::Result<std::string> Marshal(const std::string& v) const override { return v; }
  base::Result<std::string> Unmarshal(std::string_view b) const override { return std::string(b); }
};

// The stream, the markers and this node's cursor of one cache, with its two loops.
class InvalidationStream {
 public:
  using UpdateFn =
      std::function<base::Status(const Context&, redis::Pipeliner&, const std::string&)>;

  // Writes this node's marker "0"; the error of that write fails the creation.
  static base::Result<std::unique_ptr<InvalidationStream>> Create(
      const Context& ctx, std::shared_ptr<redis::Client> client, std::string name,
      std::string group, Clock::duration ttl, std::function<void(const std::string&)> drop);
  ~InvalidationStream();

  // One transaction: update's commands, then the invalidation entry; the local copy of the key
  // is dropped afterwards whatever the outcome. The commands update queued belong to the
  // transaction's pipeline and end with this call: `read` runs after the exchange (also when it
  // failed), while they still live, and is where a caller takes their outcomes.
  base::Status UpdateAndInvalidate(const Context& ctx, const std::string& key,
                                   const UpdateFn& update,
                                   const std::function<void()>& read = nullptr);

  // One read of up to 100 entries (waiting up to `block` for the first), the keys dropped, and
  // the marker written once for the batch.
  base::Status Iterate(const Context& ctx, std::chrono::milliseconds block);
  // One trim pass; `now` is the wall clock used for the retention bound.
  base::Status Trim(const Context& ctx,
                    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
  // Starts the reader and the hourly trim; they end with ctx, a closed client or destruction.
  void Start(const Context& ctx, const logging::Logger& log);

  std::string Cursor() const;
  const std::string& Stream() const { return stream_; }
  const std::string& Markers() const { return markers_; }
  redis::Client& Client() { return *client_; }

 private:
  InvalidationStream() = default;
  void SetCursor(std::string c);

  std::shared_ptr<redis::Client> client_;
  std::string name_, stream_, markers_, group_;
  Clock::duration retention_{};
  std::function<void(const std::string&)> drop_;
  mutable base::Mutex mu_;
  std::string cursor_ ZV_GUARDED_BY(mu_) = "0";
  std::jthread reader_, trimmer_;
};

// The local copy and the read path shared by both shapes.
template <typename V>
class ReplicatedCache {
 public:
  using Ptr = std::shared_ptr<const V>;
  using LoadFn =
      std::function<base::Result<Ptr>(const Context&, redis::Client&, const std::string&)>;

  static base::Result<std::unique_ptr<ReplicatedCache>> Create(
      const Context& ctx, std::shared_ptr<redis::Client> client, Clock::duration ttl,
      bool cache_nil_values, std::string name, std::string group) {
    std::unique_ptr<ReplicatedCache> c(new ReplicatedCache(ttl, cache_nil_values));
    auto* local = c->local_.get();
    auto s = InvalidationStream::Create(ctx, std::move(client), std::move(name), std::move(group),
                                        ttl, [local](const std::string& k) { local->Remove(k); });
    if (!s.ok()) return s.error();
    c->stream_ = std::move(*s);
    return c;
  }

  // The local copy, else load; a copy whose load overlapped an invalidation is not kept.
  base::Result<Ptr> Get(const Context& ctx, const std::string& key, const LoadFn& load) {
    if (auto [v, ok] = local_->Get(key); ok) return v;
    std::string before = stream_->Cursor();
    auto loaded = load(ctx, stream_->Client(), key);
    if (!loaded.ok()) return loaded.error();
    if (*loaded == nullptr && !cache_nil_values_) return Ptr();
    local_->Set(key, *loaded);
    if (stream_->Cursor() != before) local_->Remove(key);
    return *loaded;
  }

  base::Status UpdateAndInvalidate(const Context& ctx, const std::string& key,
                                   const InvalidationStream::UpdateFn& update,
                                   const std::function<void()>& read = nullptr) {
    return stream_->UpdateAndInvalidate(ctx, key, update, read);
  }

  void Start(const Context& ctx, const logging::Logger& log) { stream_->Start(ctx, log); }
  InvalidationStream& Stream() { return *stream_; }
  Cache<std::string, Ptr>& Local() { return *local_; }

 private:
  ReplicatedCache(Clock::duration ttl, bool cache_nil_values)
      : local_(std::make_unique<InMemoryCache<std::string, Ptr>>(ttl)),
        cache_nil_values_(cache_nil_values) {}

  // Declared before the stream: the stream's loops drop keys of the local copy until they end.
  std::unique_ptr<InMemoryCache<std::string, Ptr>> local_;
  bool cache_nil_values_;
  std::unique_ptr<InvalidationStream> stream_;
};

// The reply of the value (GET) and hash (HGETALL) read scripts on one key.
redis::Cmd RunValueReadScript(const Context& ctx, redis::Client& client, const std::string& key);
redis::Cmd RunHashReadScript(const Context& ctx, redis::Client& client, const std::string& key);
// The name of a reply's type, for "unexpected ... type" errors.
std::string ReplyTypeName(const redis::Reply& r);

template <typename T>
class ReplicatedKeyValue {
 public:
  using Ptr = std::shared_ptr<const T>;
  using Hook = std::function<void(redis::Pipeliner&)>;

  static base::Result<std::unique_ptr<ReplicatedKeyValue>> New(
      const Context& ctx, std::shared_ptr<redis::Client> client, Clock::duration ttl,
      bool cache_nil_values, std::string name, std::string group,
      std::shared_ptr<const Serializer<T>> serializer) {
    auto core = ReplicatedCache<T>::Create(ctx, std::move(client), ttl, cache_nil_values,
                                           std::move(name), std::move(group));
    if (!core.ok()) return core.error();
    std::unique_ptr<ReplicatedKeyValue> kv(new ReplicatedKeyValue());
    kv->cache_ = std::move(*core);
    kv->serializer_ = std::move(serializer);
    return kv;
  }

  // nullptr when the key is absent.
  base::Result<Ptr> Get(const Context& ctx, const std::string& key) {
    return cache_->Get(
        ctx, key,
        [this](const Context& c, redis::Client& client, const std::string& k) -> base::Result<Ptr> {
          redis::Cmd cmd = RunValueReadScript(c, client, k);
          if (cmd.Err().has_value()) {
            if (cmd.Err()->Is(redis::Nil())) return Ptr();
            return *cmd.Err();
          }
          const redis::Reply& r = cmd.Value();
          if (r.IsNil()) return Ptr();
          if (r.type != redis::Reply::Type::kString) {
            return base::Error("unexpected result type: " + ReplyTypeName(r));
          }
          auto v = serializer_->Unmarshal(r.str);
          if (!v.ok()) return v.error();
          return std::make_shared<const T>(std::move(*v));
        });
  }

  base::Status Set(const Context& ctx, const std::string& key, const T& value) {
    return SetWithHook(ctx, key, value, nullptr);
  }

  // The hook's commands run in the same transaction, after the SET and before the entry.
  base::Status SetWithHook(const Context& ctx, const std::string& key, const T& value,
                           const Hook& hook) {
    auto bytes = serializer_->Marshal(value);
    if (!bytes.ok()) return bytes.error();
    return cache_->UpdateAndInvalidate(
        ctx, key, [&](const Context&, redis::Pipeliner& p, const std::string& k) {
          p.Do({"SET", k, *bytes});
          if (hook) hook(p);
          return base::Ok();
        });
  }

  base::Status Delete(const Context& ctx, const std::string& key) {
    return cache_->UpdateAndInvalidate(
        ctx, key, [](const Context&, redis::Pipeliner& p, const std::string& k) {
          p.Do({"DEL", k});
          return base::Ok();
        });
  }

  void StartInvalidation(const Context& ctx, const logging::Logger& log) {
    cache_->Start(ctx, log);
  }
  ReplicatedCache<T>& Core() { return *cache_; }

 private:
  ReplicatedKeyValue() = default;
  std::unique_ptr<ReplicatedCache<T>> cache_;
  std::shared_ptr<const Serializer<T>> serializer_;
};

template <typename K, typename V>
class ReplicatedKeyMap {
 public:
  using Map = std::map<K, V>;
  using MapPtr = std::shared_ptr<const Map>;

  static base::Result<std::unique_ptr<ReplicatedKeyMap>> New(
      const Context& ctx, std::shared_ptr<redis::Client> client, Clock::duration ttl,
      bool cache_nil_values, std::string name, std::string group,
      std::shared_ptr<const Serializer<K>> key_serializer,
      std::shared_ptr<const Serializer<V>> value_serializer) {
    auto core = ReplicatedCache<Map>::Create(ctx, std::move(client), ttl, cache_nil_values,
                                             std::move(name), std::move(group));
    if (!core.ok()) return core.error();
    std::unique_ptr<ReplicatedKeyMap> m(new ReplicatedKeyMap());
    m->cache_ = std::move(*core);
    m->keys_ = std::move(key_serializer);
    m->values_ = std::move(value_serializer);
    return m;
  }

  // The whole hash (empty when absent); the map is the shared local copy: read it only.
  base::Result<MapPtr> HGetAll(const Context& ctx, const std::string& key) {
    return cache_->Get(
        ctx, key,
        [this](const Context& c, redis::Client& client,
               const std::string& k) -> base::Result<MapPtr> {
          redis::Cmd cmd = RunHashReadScript(c, client, k);
          if (cmd.Err().has_value()) return *cmd.Err();
          const redis::Reply& r = cmd.Value();
          if (r.type != redis::Reply::Type::kArray) {
            return base::Error("unexpected result type: " + ReplyTypeName(r));
          }
          if (r.elements.size() % 2 != 0) {
            return base::Error("unexpected number of items: " + std::to_string(r.elements.size()));
          }
          auto out = std::make_shared<Map>();
          for (size_t i = 0; i < r.elements.size(); i += 2) {
            const redis::Reply& f = r.elements[i];
            const redis::Reply& v = r.elements[i + 1];
            if (f.type != redis::Reply::Type::kString) {
              return base::Error("unexpected field type: " + ReplyTypeName(f));
            }
            if (v.type != redis::Reply::Type::kString) {
              return base::Error("unexpected value type: " + ReplyTypeName(v));
            }
            auto fk = keys_->Unmarshal(f.str);
            if (!fk.ok()) return fk.error();
            auto fv = values_->Unmarshal(v.str);
            if (!fv.ok()) return fv.error();
            (*out)[std::move(*fk)] = std::move(*fv);
          }
          return MapPtr(std::move(out));
        });
  }

  base::Result<std::optional<V>> HGet(const Context& ctx, const std::string& key, const K& field) {
    auto m = HGetAll(ctx, key);
    if (!m.ok()) return m.error();
    if (*m == nullptr) return std::optional<V>();
    auto it = (*m)->find(field);
    if (it == (*m)->end()) return std::optional<V>();
    return std::optional<V>(it->second);
  }

  base::Result<bool> HExists(const Context& ctx, const std::string& key, const K& field) {
    auto v = HGet(ctx, key, field);
    if (!v.ok()) return v.error();
    return v->has_value();
  }

  base::Result<int64_t> HLen(const Context& ctx, const std::string& key) {
    auto m = HGetAll(ctx, key);
    if (!m.ok()) return m.error();
    return *m == nullptr ? int64_t{0} : static_cast<int64_t>((*m)->size());
  }

  // Whether the field was new.
  base::Result<bool> HSet(const Context& ctx, const std::string& key, const K& field,
                          const V& value) {
    ZV_ASSIGN_OR_RETURN(std::string f, keys_->Marshal(field));
    ZV_ASSIGN_OR_RETURN(std::string v, values_->Marshal(value));
    redis::Cmd* queued = nullptr;
    std::optional<redis::Cmd> hset;
    base::Status st = cache_->UpdateAndInvalidate(
        ctx, key,
        [&](const Context&, redis::Pipeliner& p, const std::string& k) {
          queued = p.Do({"HSET", k, f, v});
          return base::Ok();
        },
        [&] {
          if (queued != nullptr) hset = *queued;
        });
    if (!hset.has_value()) return st.ok() ? base::Error("hset not queued") : st.error();
    auto n = hset->Int();
    if (!n.ok()) return n.error();
    return *n == 1;
  }

  // nullopt when this call stored the value, else the value already stored.
  base::Result<std::optional<V>> HSetNXOrGet(const Context& ctx, const std::string& key,
                                             const K& field, const V& value) {
    ZV_ASSIGN_OR_RETURN(std::string f, keys_->Marshal(field));
    ZV_ASSIGN_OR_RETURN(std::string v, values_->Marshal(value));
    redis::Cmd* queued_setnx = nullptr;
    redis::Cmd* queued_get = nullptr;
    std::optional<redis::Cmd> setnx, get;
    base::Status st = cache_->UpdateAndInvalidate(
        ctx, key,
        [&](const Context&, redis::Pipeliner& p, const std::string& k) {
          queued_setnx = p.Do({"HSETNX", k, f, v});
          queued_get = p.Do({"HGET", k, f});
          return base::Ok();
        },
        [&] {
          if (queued_setnx != nullptr) setnx = *queued_setnx;
          if (queued_get != nullptr) get = *queued_get;
        });
    if (!st.ok() && !st.error().Is(redis::Nil())) return st.error();
    if (!setnx.has_value() || !get.has_value()) return base::Error("hsetnx not queued");
    auto stored = setnx->Int();
    if (!stored.ok()) return stored.error();
    if (*stored == 1) return std::optional<V>();
    auto text = get->Text();
    if (!text.ok()) {
      if (text.error().Is(redis::Nil())) return std::optional<V>();
      return text.error();
    }
    auto out = values_->Unmarshal(*text);
    if (!out.ok()) return out.error();
    return std::optional<V>(std::move(*out));
  }

  // Whether a field was removed.
  base::Result<bool> HDel(const Context& ctx, const std::string& key, const K& field) {
    ZV_ASSIGN_OR_RETURN(std::string f, keys_->Marshal(field));
    redis::Cmd* queued = nullptr;
    std::optional<redis::Cmd> hdel;
    base::Status st = cache_->UpdateAndInvalidate(
        ctx, key,
        [&](const Context&, redis::Pipeliner& p, const std::string& k) {
          queued = p.Do({"HDEL", k, f});
          return base::Ok();
        },
        [&] {
          if (queued != nullptr) hdel = *queued;
        });
    if (!hdel.has_value()) return st.ok() ? base::Error("hdel not queued") : st.error();
    auto n = hdel->Int();
    if (!n.ok()) return n.error();
    return *n > 0;
  }

  void StartInvalidation(const Context& ctx, const logging::Logger& log) {
    cache_->Start(ctx, log);
  }
  ReplicatedCache<Map>& Core() { return *cache_; }

 private:
  ReplicatedKeyMap() = default;
  std::unique_ptr<ReplicatedCache<Map>> cache_;
  std::shared_ptr<const Serializer<K>> keys_;
  std::shared_ptr<const Serializer<V>> values_;
};

}  // namespace zolvex::cache
