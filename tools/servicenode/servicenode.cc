// servicenode: one service node run as hosted (not in development mode), on the development
// server's embedded key-value servers, built-in users and in-memory log server, so that the
// parts only a hosted deployment has (the admin API) can be driven by tests and benchmarks.
//
//   ZOLVEX_ADMIN_PASSWORD=secret servicenode --port P --log-port L --admin-port A
//
// Everything listens on 127.0.0.1. The admin API takes the user "admin" with the password from
// ZOLVEX_ADMIN_PASSWORD, which must be set. After start-up the program prints the lines
// "PUBLIC_ADDR=host:port" and "ADMIN_ADDR=host:port", then runs until SIGINT or SIGTERM.
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli/dev/dev_server.h"
#include "service/logging/logger.h"

namespace {

constexpr char kUsage[] =
    "usage: servicenode --port P --log-port L --admin-port A\n"
    "  (the admin password is read from ZOLVEX_ADMIN_PASSWORD)\n";

bool ParsePort(const char* text, int64_t* out) {
  std::string_view s(text);
  int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size() || v < 0 || v > 65535) {
    return false;
  }
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  zolvex::cli::dev::DevelopmentServerOpts o;
  o.DevMode = false;
  o.LogPort = -1;
  // Flags come in pairs: the name, then its value.
  for (int i = 1; i < argc; i += 2) {
    std::string a = argv[i];
    int64_t* target = a == "--port"         ? &o.Port
                      : a == "--log-port"   ? &o.LogPort
                      : a == "--admin-port" ? &o.AdminPort
                                            : nullptr;
    if (target == nullptr || i + 1 >= argc || !ParsePort(argv[i + 1], target)) {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (o.LogPort < 0) o.LogPort = o.Port + 1;
  const char* password = std::getenv("ZOLVEX_ADMIN_PASSWORD");
  if (password == nullptr || *password == '\0') {
    std::fputs("servicenode: ZOLVEX_ADMIN_PASSWORD must be set\n", stderr);
    return 2;
  }
  zolvex::cli::dev::DevSecrets secrets;
  secrets.AdminPassword = password;

  zolvex::logging::ConsoleOptions co;
  co.hide_caller = true;
  auto log = zolvex::logging::New(false)
                 .WithLevel(zolvex::logging::Level::kWarn)
                 .WithOutput(zolvex::logging::ConsoleOutput(zolvex::logging::StderrSink(), co));
  auto server = zolvex::cli::dev::DevelopmentServer::New(o, log, secrets, stderr);
  if (!server.ok()) {
    std::fprintf(stderr, "servicenode: %s\n", server.error().ToString().c_str());
    return 1;
  }
  std::printf("PUBLIC_ADDR=%s\nADMIN_ADDR=%s\n", (*server)->PublicAddress().c_str(),
              (*server)->AdminAddress().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  (*server)->Shutdown();
  return 0;
}
