// The options of `zolvex-cli dev` and the checks run before the development server starts.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace zolvex::cli::dev {

inline constexpr char kVersion[] = "2.40.12";
inline constexpr char kEnvPrefix[] = "ZOLVEX_DEV";

struct DevelopmentServerOpts {
  int64_t Port = 8080;
  int64_t LogPort = 0;  // Port + 1 unless given
  std::string Quota = "payg";
  std::string Version = kVersion;
  // Off: the service runs as hosted, with its admin API on 127.0.0.1:AdminPort (0: any port).
  bool DevMode = true;
  int64_t AdminPort = 0;
};

// Parses the arguments from the sub-command's name on ("dev", then its options): defaults,
// then the ZOLVEX_DEV_* variables, then the command line. A bad option or value prints the
// error and the listing on `err` and ends the process with status 2.
DevelopmentServerOpts ParseFlags(const std::vector<std::string>& args, std::ostream& err);

// Whether a TCP listener can be opened on 127.0.0.1 at the port.
bool CheckPort(int64_t port);

}  // namespace zolvex::cli::dev
