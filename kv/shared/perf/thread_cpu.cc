/*
 * Walks the process's task entries under /proc, matches each thread's name against the prefix and
 * adds up the run times of those that match.
 */
#include "kv/shared/perf/thread_cpu.h"

#include <dirent.h>

#include <fstream>
#include <string>

namespace kv::shared::perf {

double ThreadsCpuSeconds(std::string_view prefix) {
  double total = 0;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string dir = std::string("/proc/self/task/") + e->d_name;
    std::string comm;
    std::getline(std::ifstream(dir + "/comm"), comm);
    if (std::string_view(comm).substr(0, prefix.size()) != prefix) continue;
    double ns = 0;
    // A thread that exits during the scan fails this read and adds nothing.
    if (std::ifstream(dir + "/schedstat") >> ns) total += ns / 1e9;
  }
  closedir(d);
  return total;
}

}  // namespace kv::shared::perf
