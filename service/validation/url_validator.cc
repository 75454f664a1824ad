/*
 * Accepts or refuses URLs and addresses, and holds the character rule for resource names. Validate
 * runs the checks on the text first, then resolves the host and passes its addresses to CheckIP.
 * Two records per thread let it skip work: the last accepted text and the last accepted host name.
 * Both carry the id that New gave the validator, so a record written under one set of rules does
 * not answer for another, and being thread-local they need no lock.
 */
#include "service/validation/url_validator.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cctype>

#include "service/util/url/url.h"
#include "service/util/utf8/utf8.h"

namespace zolvex::validation {
namespace {

// The form in which hosts are compared with the blacklist. New and Validate must both go through
// it, or an entry "Example.COM." would miss "example.com". A host made of dots alone becomes
// empty.
std::string NormaliseHost(std::string_view host) {
  std::string out(host);
  // The inner cast matters for bytes from 0x80 up: tolower is undefined for a negative char.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

using SteadyClock = std::chrono::steady_clock;

// The last URL this thread found valid, and the validator whose rules it passed (0: none): one
// with an address for its host holds for good, one with a name until its name's resolution
// stops holding.
struct LastAccepted {
  // Ids start at 1, so a record that was never written matches no validator built by New.
  uint64_t validator = 0;
  std::string url;
  // The maximum means no expiry, and Validate then skips reading the clock.
  SteadyClock::time_point until = SteadyClock::time_point::max();
};

LastAccepted& ThreadLastAccepted() {
  thread_local LastAccepted last;
  return last;
}

// The last host name (as in the URL) whose resolved addresses all passed this thread's
// validator, and until when that holds.
struct LastResolved {
  uint64_t validator = 0;
  std::string host;
  SteadyClock::time_point until;
};

LastResolved& ThreadLastResolved() {
  thread_local LastResolved last;
  return last;
}

// Replaces the whole record. The three fields belong together: a new id beside an old url would
// accept a text under rules it never passed.
void KeepAccepted(uint64_t validator, std::string_view url, SteadyClock::time_point until) {
  LastAccepted& last = ThreadLastAccepted();
  last.validator = validator;
  last.url.assign(url);
  last.until = until;
}

}  // namespace

base::Result<std::vector<IpAddress>> SystemResolve(const std::string& host) {
  // A literal is answered here and does not reach getaddrinfo.
  if (auto ip = IpAddress::Parse(host)) return std::vector<IpAddress>{*ip};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return base::Error("lookup " + host + ": " + gai_strerror(rc));
  std::vector<IpAddress> out;
  for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
    std::optional<IpAddress> ip;
    if (p->ai_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
      ip = IpAddress::FromBytes(reinterpret_cast<const uint8_t*>(&sa->sin_addr), 4);
    } else if (p->ai_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(p->ai_addr);
      ip = IpAddress::FromBytes(reinterpret_cast<const uint8_t*>(&sa->sin6_addr), 16);
    }
    // An entry of another family leaves ip empty and is skipped; a repeated address is dropped,
    // the first one keeping its place.
    if (ip && std::find(out.begin(), out.end(), *ip) == out.end()) out.push_back(*ip);
  }
  freeaddrinfo(res);
  return out;
}

base::Result<URLValidator> URLValidator::New(bool allow_local_endpoints,
                                             std::vector<std::string> hosts_blacklist,
                                             const std::vector<std::string>& cidr_blacklist,
                                             Resolver resolver,
                                             std::optional<std::chrono::milliseconds> name_holds) {
  URLValidator v;
  v.allow_local_endpoints_ = allow_local_endpoints;
  for (auto& h : hosts_blacklist) v.hosts_blacklist_.push_back(NormaliseHost(h));
  for (const auto& c : cidr_blacklist) {
    // Returns on the first text that does not parse, so no validator exists with only part of its
    // list.
    ZV_ASSIGN_OR_RETURN(IpNetwork n, IpNetwork::Parse(c));
    v.cidr_blacklist_.push_back(n);
  }
  using ResolveFn = base::Result<std::vector<IpAddress>> (*)(const std::string&);
  // target gives null unless the function holds a plain pointer of exactly this type: a lambda
  // that calls SystemResolve counts as another resolver.
  const ResolveFn* fn = resolver.target<ResolveFn>();
  v.system_resolver_ = fn != nullptr && *fn == &SystemResolve;
  v.name_holds_ =
      name_holds.value_or(v.system_resolver_ ? kResolvedNameHolds : std::chrono::milliseconds(0));
  // Moved last, because fn points into resolver and is read above.
  v.resolver_ = std::move(resolver);
  static std::atomic<uint64_t> next_id{1};
  // Relaxed order is enough, as only the uniqueness of the number matters.
  v.id_ = next_id.fetch_add(1, std::memory_order_relaxed);
  return v;
}

base::Status URLValidator::Validate(std::string_view text) const {
  if (const LastAccepted& last = ThreadLastAccepted();
      last.validator == id_ && last.url == text &&
      (last.until == SteadyClock::time_point::max() || SteadyClock::now() < last.until)) {
    return base::Ok();
  }
  if (text.rfind("http://", 0) != 0 && text.rfind("https://", 0) != 0) {
    return base::Error(kErrInvalidScheme);
  }
  if (!util::utf8::Valid(text)) return base::Error(kErrUrlNotUtf8);
  auto u = util::url::Parse(text);
  if (!u.ok()) return u.error().Wrap("unable to parse url");
  // The name as written goes to the resolver and into messages; the normalised one serves the
  // blacklist alone.
  std::string hostname = u->Hostname();
  std::string normalised = NormaliseHost(hostname);
  for (const auto& h : hosts_blacklist_) {
    if (h == normalised) return base::Error(kErrHostBlacklisted);
  }
  // An address for a host resolves to itself alone: what the checks find of such a URL holds
  // until the rules change, and those belong to the validator.
  std::optional<IpAddress> literal;
  // Another resolver may map a literal as it likes, so with one the literal goes through resolver_
  // like a name.
  if (system_resolver_) literal = IpAddress::Parse(hostname);
  if (literal) {
    ZV_RETURN_IF_ERROR(CheckIP(*literal));
    KeepAccepted(id_, text, SteadyClock::time_point::max());
    return base::Ok();
  }
  const bool keep = name_holds_ > SteadyClock::duration::zero();
  // The blacklist was already checked above, so only the lookup and CheckIP are skipped. The new
  // URL takes over the old deadline: with a bound of 1000 ms, a URL accepted 900 ms after the
  // lookup is kept for 100 ms more.
  if (keep) {
    const LastResolved& resolved = ThreadLastResolved();
    if (resolved.validator == id_ && resolved.host == hostname &&
        SteadyClock::now() < resolved.until) {
      KeepAccepted(id_, text, resolved.until);
      return base::Ok();
    }
  }
  auto ips = resolver_(hostname);
  if (!ips.ok()) return ips.error().Wrap("unable to resolve host");
  // Without this an empty answer would run no check in the loop below and be accepted.
  if (ips->empty()) return base::Error("unable to resolve host to ip: " + hostname);
  for (const auto& ip : *ips) {
    ZV_RETURN_IF_ERROR(CheckIP(ip));
  }
  if (keep) {
    // The bound counts from the answer, so a slow lookup does not stretch it.
    const auto until = SteadyClock::now() + name_holds_;
    LastResolved& resolved = ThreadLastResolved();
    resolved.validator = id_;
    resolved.host.assign(hostname);
    resolved.until = until;
    KeepAccepted(id_, text, until);
  }
  return base::Ok();
}

base::Status URLValidator::CheckIP(const IpAddress& ip) const {
  // Leaves before the CIDR list too, so that list has no effect when local endpoints are allowed.
  if (allow_local_endpoints_) return base::Ok();
  if (ip.IsPrivate())
    return base::Error("endpoint resolves to a private address: " + ip.ToString());
  if (ip.IsLinkLocalUnicast()) {
    return base::Error("endpoint resolves to a link-local unicast address: " + ip.ToString());
  }
  if (ip.IsLinkLocalMulticast() || ip.IsInterfaceLocalMulticast()) {
    return base::Error("endpoint resolves to a link-local multicast address: " + ip.ToString());
  }
  if (ip.IsLoopback())
    return base::Error("endpoint resolves to a loopback address: " + ip.ToString());
  if (ip.IsUnspecified()) {
    return base::Error("endpoint resolves to unspecified address: " + ip.ToString());
  }
  // Comes after the fixed classes, so an address in both is reported under its class.
  for (const auto& n : cidr_blacklist_) {
    if (n.Contains(ip)) {
      return base::Error("endpoint resolves to a blocked cidr address: " + ip.ToString());
    }
  }
  return base::Ok();
}

bool IsResourceName(std::string_view name) {
  // Letters, digits, '-', '_' and '.'; every publish asks this of its destination.
  auto allowed = [](unsigned char c) {
    // Fixed ASCII ranges do not depend on the locale, and the bytes of "é" fall outside them.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  };
  // all_of is true for an empty range, hence the separate test for an empty name.
  return !name.empty() && std::all_of(name.begin(), name.end(), allowed);
}

std::optional<ValidationError> CheckResourceName(std::string_view field, std::string_view name) {
  if (IsResourceName(name)) return std::nullopt;
  return ValidationError{std::string(field), kErrResourceName};
}

base::Result<void> ValidateResourceName(std::string_view field, std::string_view name) {
  if (auto e = CheckResourceName(field, name)) return e->AsError();
  return base::Ok();
}

}  // namespace zolvex::validation
