/*
 * Turns a textual address into a listening TCP socket, and reads a socket's bound address back
 * into the same text form. ListenAddr splits and checks the text, has getaddrinfo resolve it, then
 * tries the candidates in order until one binds and listens; if none does, the caller gets the
 * last failure. LocalAddress asks the kernel for the bound address, which is how a caller learns
 * the port chosen for port 0.
 */
#include "service/util/netutil/netutil.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zolvex::netutil {
namespace {

base::Error SysError(const char* op, int err) {
  return base::Error(std::string(op) + ": " + std::strerror(err));
}

}  // namespace

base::Result<int> ListenAddr(std::string_view network, std::string_view address) {
  int family = AF_UNSPEC;
  if (network == "tcp4")
    family = AF_INET;
  else if (network == "tcp6")
    family = AF_INET6;
  else if (network != "tcp")
    return base::Error("listen " + std::string(network) + ": unknown network");
  // The last colon separates the port, since an IPv6 host holds colons itself: "[::1]:80" splits
  // into "[::1]" and "80", and the brackets come off below because getaddrinfo takes the bare
  // address.
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return base::Error("listen tcp " + std::string(address) + ": missing port in address");
  }
  std::string host(address.substr(0, colon));
  std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  // With AI_PASSIVE a null host resolves to the wildcard address; AI_NUMERICSERV rejects service
  // names such as "http".
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  if (host.empty() && family == AF_UNSPEC) hints.ai_family = AF_INET6;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.empty() ? "0" : port.c_str(),
                       &hints, &res);
  if (rc != 0) {
    return base::Error("listen tcp " + std::string(address) + ": " + gai_strerror(rc));
  }
  base::Error last("listen tcp " + std::string(address) + ": no address");
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = SysError("socket", errno);
      continue;
    }
    int one = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
      last = SysError("setsockopt", errno);
      ::close(fd);
      continue;
    }
    if (ai->ai_family == AF_INET6 && host.empty()) {
      int zero = 0;  // every interface: IPv4 too
      // A system that refuses keeps the socket IPv6-only, which still serves IPv6 clients.
      (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      // The message is built before close, which may overwrite errno.
      last = base::Error("listen tcp " + std::string(address) + ": " + std::strerror(errno));
      ::close(fd);
      continue;
    }
    freeaddrinfo(res);
    return fd;
  }
  freeaddrinfo(res);
  return last;
}

base::Result<std::string> LocalAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return SysError("getsockname", errno);
  }
  char host[INET6_ADDRSTRLEN] = {0};
  int port = 0;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  // Any family but AF_INET is read as IPv6. The brackets keep the address's colons apart from the
  // port, so ListenAddr can split the result again.
  auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
  inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
  port = ntohs(a->sin6_port);
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

}  // namespace zolvex::netutil
