// zolvex-cli: the entry of the local development server.
//
//   zolvex-cli dev [-port N] [-log-port N] [-quota payg|pro]
//   zolvex-cli version
//   zolvex-cli help
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "cli/dev/dev_server.h"
#include "cli/dev/options.h"
#include "service/logging/logger.h"

namespace {

using zolvex::logging::Logger;

constexpr char kUsage[] =
    "Usage:\n\tzolvex-cli [command] [options]\nCommands:\n\tdev\tStart a local dev server\n"
    "\tversion\tPrint version\nOptions:\n\t-port\t\tPort to run the Zolvex server on (default: "
    "8080)\n\t-log-port \tPort to run the Zolvex log server on (default: 8081)\n\t-quota  \tThe "
    "subscription tier for test users. Options are 'payg' or 'pro' (default: 'payg')\n";

// The command logger: the service logger at warn and above, in the console form with a
// 12-hour clock (colours on a terminal only), no caller and none of the fields that only matter on
// a cluster.
Logger CommandLogger() {
  zolvex::logging::ConsoleOptions co;
  co.colors = zolvex::cli::dev::StdoutIsColourTerminal();  // no escapes into files or pipes
  co.time_layout = zolvex::logging::TimeLayout::kKitchen;
  co.hide_caller = true;
  co.hidden_fields = {"nodeRunId", "nodeId", "redisUrl", "repo",       "partitionId", "addr",
                      "address",   "nodes",  "cluster",  "databaseId", "user"};
  return zolvex::logging::New(false)
      .WithLevel(zolvex::logging::Level::kWarn)
      .WithOutput(zolvex::logging::ConsoleOutput(zolvex::logging::StdoutSink(), co));
}

int DevCommand(const std::vector<std::string>& args, const Logger& log) {
  // Block the stop signals before any thread starts, so that every thread inherits the mask
  // and only the wait below takes them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  zolvex::cli::dev::DevelopmentServerOpts o = zolvex::cli::dev::ParseFlags(args, std::cerr);
  if (o.Quota != "payg" && o.Quota != "pro") {
    log.Fatal().Msg("Unknown quota parameter: " + o.Quota +
                    ", available options are 'pro' or 'payg'");
  }
  for (int64_t port : {o.Port, o.LogPort}) {
    if (!zolvex::cli::dev::CheckPort(port)) {
      log.Fatal().Msg("address already in use: 127.0.0.1:" + std::to_string(port));
    }
  }
  auto server = zolvex::cli::dev::DevelopmentServer::New(o, log);
  if (!server.ok()) {
    log.Error().Err(server.error()).Msg("failed to start development server");
    log.Flush();
    return 1;
  }
  // One signal is taken; others arriving during the shutdown stay blocked and are dropped.
  int sig = 0;
  sigwait(&stop, &sig);
  (*server)->Shutdown();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A write to a peer that has gone (an HTTP client, a key-value connection, a delivery
  // target), by our code or by hiredis, OpenSSL or libcurl, must fail with EPIPE, not end the
  // process.
  signal(SIGPIPE, SIG_IGN);
  Logger log = CommandLogger();
  zolvex::logging::SetDefault(log);
  if (argc < 2) {
    std::fputs(kUsage, stdout);
    return 1;
  }
  std::string cmd = argv[1];
  if (cmd == "dev") {
    return DevCommand(std::vector<std::string>(argv + 1, argv + argc), log);
  }
  if (cmd == "version") {
    std::printf("%s\n", zolvex::cli::dev::kVersion);
    return 0;
  }
  std::fputs(kUsage, stdout);
  return 0;
}
