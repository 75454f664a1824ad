#include "cli/dev/options.h"

#include <unistd.h>

#include "cli/flags/flags.h"
#include "service/util/netutil/netutil.h"

namespace zolvex::cli::dev {

DevelopmentServerOpts ParseFlags(const std::vector<std::string>& args, std::ostream& err) {
  DevelopmentServerOpts o;
  std::string name = args.empty() ? "dev" : args[0];
  flags::FlagSet set(name, flags::FlagSet::OnError::kExit, err);
  set.Int("port", &o.Port, "Port to run the Zolvex server on");
  set.Int("log-port", &o.LogPort, "Port to run the Zolvex log server on");
  set.String("quota", &o.Quota, "The quota of users");
  // The set ends the process on a bad value (OnError::kExit), so both calls return only after
  // they succeeded.
  (void)flags::EnvVarsToFlags(set, kEnvPrefix);
  std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  (void)set.Parse(rest);
  if (o.LogPort == 0) o.LogPort = o.Port + 1;
  return o;
}

bool CheckPort(int64_t port) {
  if (port < 0 || port > 65535) return false;
  auto fd = netutil::ListenAddr("tcp4", "127.0.0.1:" + std::to_string(port));
  if (!fd.ok()) return false;
  ::close(*fd);
  return true;
}

}  // namespace zolvex::cli::dev
