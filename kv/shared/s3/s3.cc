#include "kv/shared/s3/s3.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <vector>

extern char** environ;

namespace kv::shared::s3 {

std::string Path(const std::string& bucket, const std::string& name) {
  if (bucket.rfind("s3://", 0) == 0) return bucket + "/" + name;
  return "s3://" + bucket + "/" + name;
}

base::Status Copy(const std::string& source, const std::string& destination, bool recursive) {
  std::vector<std::string> argv = {"aws", "s3", "cp", source, destination};
  if (recursive) argv.push_back("--recursive");
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, "aws", &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  const std::string what = "failed to copy source " + source + " to " + destination;
  if (rc != 0) return base::Error(what, base::Error(std::strerror(rc)));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::Error(what, base::Error(std::strerror(errno)));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return base::Error(
        what,
        base::Error("exit status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1)));
  }
  return base::Ok();
}

}  // namespace kv::shared::s3
