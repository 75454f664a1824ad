// URLValidator: the checks every URL a user gives the service passes before it is accepted,
// and every address again when a delivery connects. ValidateResourceName: the rule for names
// users give to queues, URL groups, endpoints, flow-control keys, labels, schedules and events.
//
// A validator is immutable after construction and may be shared by all threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "service/validation/ip.h"

namespace zolvex::validation {

inline constexpr char kErrInvalidScheme[] = "endpoint has invalid scheme, add http:// or https://";
inline constexpr char kErrHostBlacklisted[] = "host is blacklisted";
inline constexpr char kErrUrlNotUtf8[] = "url is not valid UTF-8";
inline constexpr char kErrResourceName[] = "must be alphanumeric, hyphen, underscore, or period";

// Field and reason of a refused value; its text is Field, a space and Err.
struct ValidationError {
  std::string Field;
  std::string Err;
  std::string Text() const { return Field + " " + Err; }
  base::Error AsError() const { return base::Error(Text()); }
};

// Resolves a host name to its addresses, in the resolver's order.
using Resolver = std::function<base::Result<std::vector<IpAddress>>(const std::string& host)>;

// The system resolver (getaddrinfo); literal addresses resolve to themselves.
base::Result<std::vector<IpAddress>> SystemResolve(const std::string& host);

class URLValidator {
 public:
  // How long a host name whose addresses all passed stays accepted without being resolved
  // again, with the system resolver: a change of its addresses is seen by Validate at most this
  // late (a delivery checks the address it connects to anyway).
  static constexpr std::chrono::milliseconds kResolvedNameHolds{1000};

  // Refuses to build when a CIDR text does not parse (the first such error). `name_holds`:
  // how long an accepted host name holds (see kResolvedNameHolds); by default that bound with
  // the system resolver and none (every call resolves) with another resolver.
  static base::Result<URLValidator> New(
      bool allow_local_endpoints, std::vector<std::string> hosts_blacklist,
      const std::vector<std::string>& cidr_blacklist, Resolver resolver = SystemResolve,
      std::optional<std::chrono::milliseconds> name_holds = std::nullopt);

  // Checks that the text is UTF-8 (a stored URL must be), scheme, syntax, host blacklist (names
  // compared without case and trailing dot), then every resolved address with CheckIP. With the
  // system resolver, the last URL with an address for its host that a thread found valid is kept:
  // the same text again, through the same validator or a copy of it, is valid without the checks
  // (they depend on nothing else). A thread also keeps the last host name it accepted, for
  // `name_holds` from its resolution: within it, that name (any URL of it that passes the other
  // checks) is not resolved again. A name refused or not resolved is never kept.
  base::Status Validate(std::string_view url) const;

  // Refuses private, link-local, multicast, loopback, unspecified and blacklisted addresses,
  // unless local endpoints are allowed.
  base::Status CheckIP(const IpAddress& ip) const;

 private:
  URLValidator() = default;

  // Names the validator's rules for the kept URL of each thread; copies share it.
  uint64_t id_ = 0;
  bool system_resolver_ = false;
  std::chrono::steady_clock::duration name_holds_{};
  bool allow_local_endpoints_ = false;
  std::vector<std::string> hosts_blacklist_;  // normalised: lower case, no trailing dot
  std::vector<IpNetwork> cidr_blacklist_;
  Resolver resolver_;
};

// The name must be one or more of ASCII letters, digits, "-", "_" and ".".
base::Result<void> ValidateResourceName(std::string_view field, std::string_view name);
// The same, with the refusal as a ValidationError.
std::optional<ValidationError> CheckResourceName(std::string_view field, std::string_view name);
// Whether the name passes CheckResourceName, without building its refusal.
bool IsResourceName(std::string_view name);

}  // namespace zolvex::validation
