// The network server's configuration record with its defaults, and its certificate list.
// A plain value; copy it freely.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace kv::tcp {

struct TlsCertificate {
  std::string CertFile;
  std::string KeyFile;

  bool Equal(const TlsCertificate& o) const {
    return CertFile == o.CertFile && KeyFile == o.KeyFile;
  }
  std::string String() const { return "{CertFile: " + CertFile + ", KeyFile: " + KeyFile + "}"; }
};

struct Config {
  std::string Host;   // empty: all interfaces
  std::string Proxy;  // set: connections may open with the hosting proxy's preamble
  int64_t Port = 0;   // 0: the system chooses; above 65535: no listener
  int64_t Public = 0;
  int64_t MaxClients = 0;
  uint64_t MaxBandwidth = 0;    // bytes per second, requests and replies together
  uint64_t MaxRequestSize = 0;  // bytes
  int64_t MaxRequestsPerSec = 0;
  bool TLS = false;
  std::string CertFile;
  std::string KeyFile;
  std::vector<TlsCertificate> Certificates;
  std::string ClientCert;  // PEM of the authorities client certificates must chain to
  std::chrono::nanoseconds ProtocolTimeout{0};
  std::chrono::nanoseconds ConnIdleTimeout{0};
  std::chrono::nanoseconds ConnEvictTimeout{0};

  static constexpr int64_t kDefaultMaxClients = 100;
  static constexpr uint64_t kDefaultMaxBandwidth = 524288000;
  static constexpr uint64_t kDefaultMaxRequestSize = 1048576;
  static constexpr int64_t kDefaultMaxRequestsPerSec = 1000;

  // Fills the fields that are 0 or empty with their defaults; Public last, from TLS (1 with
  // TLS, else -1); a negative idle time-out becomes the largest duration.
  void SetDefaults();
  bool IsPublic() const { return Public > 0 && Port <= 65535; }
  bool HasPoxy() const { return !Proxy.empty(); }
  // The CertFile/KeyFile pair first (when either is set), then Certificates.
  std::vector<TlsCertificate> CertificatePaths() const;
};

}  // namespace kv::tcp
