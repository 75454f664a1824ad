// TLS of the network server: the server's TLS settings (certificate pairs from PEM files,
// optional client-certificate authorities), TLS sessions over a connection, and the preamble of
// the hosting platform's TCP proxy.
//
// A proxy that has already terminated TLS opens its connection with "neltcp", a source-name
// length s (at most 100), a signature length (64), the source name and an Ed25519 signature of
// a fixed 26-byte text. A preamble that verifies against the key the server knows for that
// source turns the connection plain. The server honours preambles only when its configuration
// enables the proxy; everywhere else the first bytes go to the TLS handshake unexamined.
//
// TlsSettings are immutable and shared; a TlsConn belongs to its connection's threads (one
// reader and one writer may run at once).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "kv/tcp/config.h"
#include "kv/tcp/conn.h"

namespace kv::tcp {

inline constexpr std::string_view kProxyMarker = "neltcp";
inline constexpr size_t kMaxProxySource = 100;
inline constexpr size_t kProxySignatureSize = 64;
// The text the proxy signs, agreed between server and proxy.
inline constexpr std::string_view kProxySignedText = "nelvora-tcp-proxy-preamble";
static_assert(kProxySignedText.size() == 26);

// Maps a proxy source name to its 32-byte Ed25519 public key; empty for an unknown source.
using PublicKeyOf = std::function<std::string(std::string_view source)>;

class TlsSettings {
 public:
  ~TlsSettings();
  TlsSettings(const TlsSettings&) = delete;
  TlsSettings& operator=(const TlsSettings&) = delete;

 private:
  friend base::Result<std::shared_ptr<const TlsSettings>> BuildTlsSettings(const Config&);
  friend class TlsConn;
  explicit TlsSettings(void* ctx) : ctx_(ctx) {}
  void* ctx_;  // SSL_CTX
};

// The server's TLS settings from its configuration; none (nullptr) when TLS is off.
base::Result<std::shared_ptr<const TlsSettings>> BuildTlsSettings(const Config& config);

// A server-side TLS session over `inner` (owned). The handshake runs at the first read.
class TlsConn final : public Conn {
 public:
  TlsConn(std::shared_ptr<const TlsSettings> settings, std::unique_ptr<Conn> inner);
  ~TlsConn() override;

  base::Result<size_t> Read(char* dst, size_t n) override;
  base::Result<size_t> Write(std::string_view data) override;
  void Close() override { inner_->Close(); }
  void SetReadDeadline(Deadline d) override { inner_->SetReadDeadline(d); }
  void SetWriteDeadline(Deadline d) override { inner_->SetWriteDeadline(d); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  int NativeFd() const override { return inner_->NativeFd(); }
  bool IsTls() const override { return true; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<Conn> inner_;
};

// Counters the preamble check advances.
struct TlsCounters {
  std::atomic<int64_t>* tls_errors = nullptr;
  std::atomic<int64_t>* proxy_verified = nullptr;
};

// Verifies a proxy's signature of the fixed text with the key PublicKeyOf gives for `source`.
base::Status VerifyProxySignature(const PublicKeyOf& key_of, std::string_view source,
                                  std::string_view signature);

// Prepares a connection of a TLS server. Returns the connection to use: a TlsConn over `conn`
// (with any bytes read replayed in front), or nullptr when a verified proxy preamble turned the
// connection plain (`conn` itself is then used). `accept_preamble` false skips the preamble
// check. On a read failure returns the error; `conn` is not owned.
struct InitTlsResult {
  std::unique_ptr<Conn> conn;                 // nullptr: use the plain connection
  std::optional<base::Error> preamble_error;  // a failed preamble (logged by the caller)
};
base::Result<InitTlsResult> InitTLS(Conn& conn, std::shared_ptr<const TlsSettings> settings,
                                    bool accept_preamble, const PublicKeyOf& key_of,
                                    std::chrono::nanoseconds proto_timeout,
                                    const TlsCounters& counters);

}  // namespace kv::tcp
