/*
 * Builds object-store paths and runs the copy tool as a child process, turning a failed spawn, a
 * failed wait or a bad exit into one error text with its cause.
 */
#include "kv/shared/s3/s3.h"

#include <fcntl.h>
#include <signal.h>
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
  // args points into the strings of argv, so argv must be complete before this loop and outlive
  // the spawn; the list ends with a null pointer.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // The child starts with default signal handling: the server ignores SIGPIPE and may block its
  // stop signals, and neither should reach the copy.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, pipe;
  sigemptyset(&none);
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  // An ignored signal and a blocked mask both survive exec, so each needs its own reset.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &pipe);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid;
  int rc = posix_spawnp(&pid, "aws", &fa, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  const std::string what = "failed to copy source " + source + " to " + destination;
  // posix_spawnp returns the error number itself instead of setting errno.
  if (rc != 0) return base::Error(what, base::Error(std::strerror(rc)));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    // A signal handler may interrupt the wait; trying again still collects the child, which would
    // otherwise stay a zombie.
    if (errno != EINTR) return base::Error(what, base::Error(std::strerror(errno)));
  }
  // A child ended by a signal has no exit code and is reported as -1.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return base::Error(
        what,
        base::Error("exit status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1)));
  }
  return base::Ok();
}

}  // namespace kv::shared::s3
