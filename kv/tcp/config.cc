/*
 * Completes a partly filled Config with defaults and joins its two sources of certificates into
 * one list.
 */
#include "kv/tcp/config.h"

namespace kv::tcp {

void Config::SetDefaults() {
  using namespace std::chrono_literals;
  if (MaxClients == 0) MaxClients = kDefaultMaxClients;
  if (MaxBandwidth == 0) MaxBandwidth = kDefaultMaxBandwidth;
  if (MaxRequestSize == 0) MaxRequestSize = kDefaultMaxRequestSize;
  if (MaxRequestsPerSec == 0) MaxRequestsPerSec = kDefaultMaxRequestsPerSec;
  if (ProtocolTimeout == 0ns) ProtocolTimeout = 10s;
  if (ConnIdleTimeout == 0ns) ConnIdleTimeout = 310s;
  // Comes after the zero test: 0 gives 310 seconds, while any negative value gives the longest
  // duration.
  if (ConnIdleTimeout < 0ns) ConnIdleTimeout = std::chrono::nanoseconds::max();
  if (ConnEvictTimeout == 0ns) ConnEvictTimeout = 10s;
  if (Public == 0) Public = TLS ? 1 : -1;
}

std::vector<TlsCertificate> Config::CertificatePaths() const {
  std::vector<TlsCertificate> out;
  // One path is enough, so the other may be empty.
  if (!CertFile.empty() || !KeyFile.empty()) out.push_back({CertFile, KeyFile});
  out.insert(out.end(), Certificates.begin(), Certificates.end());
  return out;
}

}  // namespace kv::tcp
