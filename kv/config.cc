/*
 * Turns a Config into a generic map and back, and merges updates by way of that map. Visit() holds
 * the field names once: run with a Writer it copies the fields into a map, run with a Reader it
 * fills them from one, so both classes need the same method names and argument order. Merge()
 * chains ToMap(), an update of the map and MapToConfig(), which checks kinds and ranges and builds
 * a new record. A field left out of Visit() is therefore lost in Merge().
 */
#include "kv/config.h"

#include <openssl/evp.h>

#include <cctype>
#include <cmath>
#include <limits>
#include <optional>
#include <type_traits>

#include "base/ascii.h"

namespace kv {

using util::configmap::Map;
using util::configmap::Value;

namespace {

std::string Base64(std::string_view in) {
  // Four characters for every three bytes or part of them: 5 bytes give 8. EVP_EncodeBlock also
  // writes a closing NUL, which falls on the string's own terminator.
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

base::Result<std::string> Unbase64(std::string_view in) {
  if (in.size() % 4 != 0) return base::Error("illegal base64 data");
  std::string out(3 * in.size() / 4, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  if (n < 0) return base::Error("illegal base64 data");
  // The decoder counts padding as zero bytes, so its length is a multiple of 3. "TQ==" gives 3,
  // less 2 for the padding, which leaves the one byte "M".
  size_t pad = 0;
  if (!in.empty() && in.back() == '=') ++pad;
  if (in.size() > 1 && in[in.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Writes a record's fields into a map.
struct Writer {
  Map out;
  void Str(const char* name, const std::string& v) { out.Set(name, v); }
  void Bool(const char* name, bool v) { out.Set(name, v); }
  template <typename T>
  void Num(const char* name, const T& v) {
    // Numbers travel as decimal text, so a 64-bit value keeps all its digits.
    out.Set(name, Value::Number(std::to_string(v)));
  }
  void Dur(const char* name, const std::chrono::nanoseconds& v) { Num(name, v.count()); }
  void Bytes(const char* name, const std::string& v) {
    // Empty bytes and lists are written as a default Value rather than as empty text or an empty
    // list; maps are written even when empty.
    if (v.empty()) {
      out.Set(name, Value());
    } else {
      out.Set(name, Base64(v));
    }
  }
  void Strings(const char* name, const std::vector<std::string>& v) {
    if (v.empty()) {
      out.Set(name, Value());
    } else {
      out.Set(name, v);
    }
  }
  void Certs(const char* name, const std::vector<tcp::TlsCertificate>& v) {
    if (v.empty()) {
      out.Set(name, Value());
      return;
    }
    std::vector<Value> list;
    for (const auto& c : v) {
      Map m;
      m.Set("CertFile", c.CertFile);
      m.Set("KeyFile", c.KeyFile);
      list.emplace_back(std::move(m));
    }
    out.Set(name, std::move(list));
  }
  void StrMap(const char* name, const std::map<std::string, std::string>& v) {
    Map m;
    for (const auto& [k, x] : v) m.Set(k, x);
    out.Set(name, std::move(m));
  }
  void IntMap(const char* name, const std::map<std::string, int64_t>& v) {
    Map m;
    for (const auto& [k, x] : v) m.Set(k, Value::Number(std::to_string(x)));
    out.Set(name, std::move(m));
  }
  template <typename F>
  void Sub(const char* name, F&& fill) {
    Writer w;
    fill(w);
    out.Set(name, std::move(w.out));
  }
};

// Reads a record's fields from a map; the first misfit is kept as the error.
struct Reader {
  // Held by reference, so the map must outlive the Reader.
  const Map& in;
  std::optional<base::Error> err;

  const Value* Find(const char* name) {
    if (const Value* v = in.Get(name)) return v;
    // An exact name wins; otherwise the first entry equal but for ASCII case is taken, so "port"
    // fills Port. Entries that no field asks for are not reported.
    const std::string want = base::AsciiStrToLower(name);
    for (const auto& [k, v] : in.entries()) {
      if (base::AsciiStrToLower(k) == want) return &v;
    }
    return nullptr;
  }
  void Fail(const char* name, const Value& v, const char* want) {
    // Later misfits are dropped here, but reading goes on. The name is that of the innermost
    // field, so the text says Port and not TcpConfig.Port.
    if (!err) {
      err = base::Error("cannot unmarshal " + std::string(v.KindName()) + " " + v.String() +
                        " into field " + name + " of type " + want);
    }
  }
  void Str(const char* name, std::string& f) {
    const Value* v = Find(name);
    // A missing or null entry is no error and leaves the field at its current value; the other
    // field readers below follow the same rule.
    if (!v || v->IsNull()) return;
    if (v->kind() != Value::Kind::kString) return Fail(name, *v, "string");
    f = v->AsString();
  }
  void Bool(const char* name, bool& f) {
    const Value* v = Find(name);
    if (!v || v->IsNull()) return;
    if (v->kind() != Value::Kind::kBool) return Fail(name, *v, "bool");
    f = v->AsBool();
  }
  // A number of any form that fits T exactly.
  template <typename T>
  bool ToNum(const Value& v, T& out) {
    using L = std::numeric_limits<T>;
    // The result is stored only on success, so a failed read leaves the caller's value as it was.
    long double x;
    switch (v.kind()) {
      case Value::Kind::kInt:
        x = static_cast<long double>(v.AsInt());
        break;
      case Value::Kind::kUint64:
      case Value::Kind::kSize:
        x = static_cast<long double>(v.AsUint());
        break;
      case Value::Kind::kFloat:
        x = v.AsFloat();
        break;
      case Value::Kind::kNumber: {
        const std::string& s = v.AsString();
        if (s.empty()) return false;
        size_t used = 0;
        try {
          x = std::stold(s, &used);
        } catch (...) {
          return false;
        }
        // stold stops at the first character it cannot use: for "12x" it uses 2 of 3, so the text
        // is refused.
        if (used != s.size()) return false;
        if (s.find_first_of(".eE") == std::string::npos) {
          // Integers exactly, beyond the precision of a long double.
          try {
            // The sign is tested first because stoull accepts "-1" and wraps it to a huge value.
            // For an unsigned T the minimum is 0, so "-1" fails the range check.
            if (s[0] == '-') {
              long long ll = std::stoll(s);
              if (ll < static_cast<long long>(L::min())) return false;
              out = static_cast<T>(ll);
              return true;
            }
            unsigned long long ull = std::stoull(s);
            // For int64_t, "9223372036854775807" passes and "9223372036854775808" is refused; as
            // long double values the two could be equal.
            if (ull > static_cast<unsigned long long>(L::max())) return false;
            out = static_cast<T>(ull);
            return true;
          } catch (...) {
            return false;
          }
        }
        break;
      }
      default:
        return false;
    }
    // Refuses fractions, and NaN, which is unequal to itself: "1.5" fails while "1e3" goes on as
    // 1000.
    if (std::floor(x) != x) return false;
    // Has to come before the cast, since converting a floating value outside T's range is
    // undefined. Infinity is caught here too.
    if (x < static_cast<long double>(L::min()) || x > static_cast<long double>(L::max())) {
      return false;
    }
    out = static_cast<T>(x);
    return true;
  }
  template <typename T>
  void Num(const char* name, T& f) {
    const Value* v = Find(name);
    if (!v || v->IsNull()) return;
    if (!ToNum(*v, f)) Fail(name, *v, "number");
  }
  void Dur(const char* name, std::chrono::nanoseconds& f) {
    // Starting from the current count means that a missing or unfit entry puts the same duration
    // back. The count is in nanoseconds; a string such as "5s" is a misfit.
    int64_t n = f.count();
    Num(name, n);
    f = std::chrono::nanoseconds(n);
  }
  void Bytes(const char* name, std::string& f) {
    const Value* v = Find(name);
    if (!v || v->IsNull()) return;
    if (v->kind() != Value::Kind::kString) return Fail(name, *v, "[]byte");
    auto d = Unbase64(v->AsString());
    if (!d.ok()) return Fail(name, *v, "[]byte");
    f = *d;
  }
  void Strings(const char* name, std::vector<std::string>& f) {
    const Value* v = Find(name);
    if (!v || v->IsNull()) return;
    if (v->kind() == Value::Kind::kStrings) {
      f = v->AsStrings();
      return;
    }
    if (v->kind() != Value::Kind::kList) return Fail(name, *v, "[]string");
    // The list replaces the field's old content instead of adding to it.
    f.clear();
    for (const auto& e : v->AsList()) {
      if (e.kind() != Value::Kind::kString) return Fail(name, e, "string");
      f.push_back(e.AsString());
    }
  }
  void Certs(const char* name, std::vector<tcp::TlsCertificate>& f) {
    const Value* v = Find(name);
    if (!v || v->IsNull()) return;
    if (v->kind() != Value::Kind::kList) return Fail(name, *v, "[]TlsCertificate");
    f.clear();
    for (const auto& e : v->AsList()) {
      if (!e.IsMap()) return Fail(name, e, "TlsCertificate");
      Reader r{e.AsMap(), std::nullopt};
      tcp::TlsCertificate c;
      r.Str("CertFile", c.CertFile);
      r.Str("KeyFile", c.KeyFile);
      if (r.err) {
        err = r.err;
        return;
      }
      f.push_back(c);
    }
  }
  void StrMap(const char* name, std::map<std::string, std::string>& f) {
    const Value* v = Find(name);
    if (!v || v->IsNull()) return;
    if (!v->IsMap()) return Fail(name, *v, "map[string]string");
    for (const auto& [k, x] : v->AsMap().entries()) {
      if (x.kind() != Value::Kind::kString) return Fail(name, x, "string");
      // Keys already in f but absent from the map stay, since f is not cleared.
      f[k] = x.AsString();
    }
  }
  void IntMap(const char* name, std::map<std::string, int64_t>& f) {
    const Value* v = Find(name);
    if (!v || v->IsNull()) return;
    if (!v->IsMap()) return Fail(name, *v, "map[string]int");
    for (const auto& [k, x] : v->AsMap().entries()) {
      int64_t n;
      if (!ToNum(x, n)) return Fail(name, x, "int");
      f[k] = n;
    }
  }
  template <typename F>
  void Sub(const char* name, F&& fill) {
    const Value* v = Find(name);
    if (!v || v->IsNull()) return;
    if (!v->IsMap()) return Fail(name, *v, "object");
    Reader r{v->AsMap(), std::nullopt};
    fill(r);
    // The nested error moves up unless this level already has one.
    if (r.err && !err) err = r.err;
  }
};

// The one list of fields, walked by both directions. C is the record, possibly const.
template <typename V, typename C>
void Visit(V& v, C& c) {
  // Each string is a key of the map, so renaming one changes both what ToMap() writes and what
  // MapToConfig() finds. The lambdas take auto& so that one body serves a nested Writer or Reader.
  v.Str("UUID", c.UUID);
  v.StrMap("Metadata", c.Metadata);
  v.Sub("EngineConfig", [&](auto& e) {
    auto& ec = c.EngineConfig;
    e.Str("Password", ec.Password);
    e.Str("PasswordsHash", ec.PasswordsHash);
    e.Num("RequestLimit", ec.RequestLimit);
    e.Bool("Readonly", ec.Readonly);
    e.Sub("StoreCfg", [&](auto& s) {
      auto& sc = ec.StoreCfg;
      s.Num("MemoryThreshold", sc.MemoryThreshold);
      s.Num("MaxEntrySize", sc.MaxEntrySize);
      s.Num("MaxValueSize", sc.MaxValueSize);
      s.Dur("MaxIdle", sc.MaxIdle);
      s.Num("StreamPELSize", sc.StreamPELSize);
      s.Num("StreamCacheCap", sc.StreamCacheCap);
      s.Num("MaxSearchIndexCount", sc.MaxSearchIndexCount);
      s.Num("SearchWriterMemoryBudget", sc.SearchWriterMemoryBudget);
      s.Num("MaxSearchDocumentCount", sc.MaxSearchDocumentCount);
      s.Num("VectorWriteConcurrency", sc.VectorWriteConcurrency);
    });
    e.Sub("LuaConfig", [&](auto& l) {
      auto& lc = ec.LuaConfig;
      l.Dur("Timeout", lc.Timeout);
      l.Num("MaxMemory", lc.MaxMemory);
      l.Num("LibraryLimit", lc.LibraryLimit);
      l.Num("CacheLimit", lc.CacheLimit);
      l.Str("KeyLocking", lc.KeyLocking);
      l.Dur("CreditsPerMin", lc.CreditsPerMin);
    });
    e.Sub("PersistenceCfg", [&](auto& p) {
      auto& pc = ec.PersistenceCfg;
      p.Str("Dir", pc.Dir);
      p.Str("DBType", pc.DBType);
      p.Num("DiskThreshold", pc.DiskThreshold);
      p.Str("EvictionPolicy", pc.EvictionPolicy);
      p.Num("ThrottleTimeoutMs", pc.ThrottleTimeoutMs);
      p.Num("MaxLoadsPerSec", pc.MaxLoadsPerSec);
      p.Str("ResourceSize", pc.ResourceSize);
      p.Str("Compression", pc.Compression);
    });
    e.Sub("AuditLoggerCfg", [&](auto& a) {
      auto& ac = ec.AuditLoggerCfg;
      a.Bool("Enabled", ac.Enabled);
      a.Num("FileSize", ac.FileSize);
      a.Str("S3Bucket", ac.S3Bucket);
    });
    e.Num("Parallelism", ec.Parallelism);
    e.Bool("DisableACL", ec.DisableACL);
  });
  v.Sub("TcpConfig", [&](auto& t) {
    auto& tc = c.TcpConfig;
    t.Str("Host", tc.Host);
    t.Str("Proxy", tc.Proxy);
    t.Num("Port", tc.Port);
    t.Num("Public", tc.Public);
    t.Num("MaxClients", tc.MaxClients);
    t.Num("MaxBandwidth", tc.MaxBandwidth);
    t.Num("MaxRequestSize", tc.MaxRequestSize);
    t.Num("MaxRequestsPerSec", tc.MaxRequestsPerSec);
    t.Bool("TLS", tc.TLS);
    t.Str("CertFile", tc.CertFile);
    t.Str("KeyFile", tc.KeyFile);
    t.Certs("Certificates", tc.Certificates);
    t.Bytes("ClientCert", tc.ClientCert);
    t.Dur("ProtocolTimeout", tc.ProtocolTimeout);
    t.Dur("ConnIdleTimeout", tc.ConnIdleTimeout);
    t.Dur("ConnEvictTimeout", tc.ConnEvictTimeout);
  });
  v.Sub("Cluster", [&](auto& k) {
    k.Strings("Members", c.Cluster.Members);
    k.Strings("Primaries", c.Cluster.Primaries);
    k.Str("ReplicationType", c.Cluster.ReplicationType);
  });
  v.IntMap("Flags", c.Flags);
}

}  // namespace

bool ClusterConfig::IsSingleLeaderReplication() const {
  // An empty type is not single-leader; it counts as such only once SetDefaults() has filled it
  // in.
  return base::AsciiStrToLower(ReplicationType) == "singleleader";
}
bool ClusterConfig::NoReplication() const {
  return base::AsciiStrToLower(ReplicationType) == "standalone";
}

void Config::SetDefaults() {
  EngineConfig.SetDefaults();
  TcpConfig.SetDefaults();
  if (Cluster.ReplicationType.empty()) Cluster.ReplicationType = "singleleader";
}

base::Result<Map> Config::ToMap() const {
  Writer w;
  Visit(w, *this);
  // A member of a local is not moved implicitly; without std::move the map would be copied.
  return std::move(w.out);
}

base::Result<Config> MapToConfig(const Map& m) {
  Config c;
  Reader r{m, std::nullopt};
  Visit(r, c);
  // Tested after the whole walk, so a partly filled record is not returned. Fields absent from the
  // map keep the values of a fresh Config; SetDefaults() is not called.
  if (r.err) return *r.err;
  return c;
}

base::Result<Config> Config::Merge(const Map& updates) const {
  // Works on a map of the current values, so this record stays as it was, and updates of the wrong
  // kind show up when the map is read back.
  auto m = ToMap();
  if (!m.ok()) return m.error();
  auto st = m->Update(updates, false);
  if (!st.ok()) return st.error();
  return MapToConfig(*m);
}

Config Config::MaskPassword() const {
  Config c = *this;
  c.EngineConfig.Password.clear();
  // Set even when there was no hash, so the mask does not tell whether one exists. The copy cannot
  // serve as a working configuration, since its real hash is gone.
  c.EngineConfig.PasswordsHash = "*****";
  return c;
}

}  // namespace kv
