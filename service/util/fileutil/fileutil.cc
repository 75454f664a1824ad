/*
 * Deletes the entries of one directory that have reached a given age. It lists the names first,
 * then checks and removes them one by one, so removals do not disturb the listing.
 */
#include "service/util/fileutil/fileutil.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/quote.h"

namespace zolvex::fileutil {
namespace {

using base::Quote;

}  // namespace

base::Status PruneStaleFiles(const std::string& dir, std::chrono::nanoseconds max_age) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) {
    return base::Error("failed to read dir: " + Quote(dir) + ". Err: " + ec.message(),
                       base::Error(ec.message()));
  }
  // Directory order is unspecified; sorting fixes which entry a failure stops at.
  std::sort(names.begin(), names.end());
  // Taken once, so all entries are measured against the same moment.
  const auto cutoff = std::chrono::system_clock::now() - max_age;
  for (const std::string& name : names) {
    std::string path = (fs::path(dir) / name).string();
    struct stat st;
    // Judges a symbolic link by its own time, not its target's.
    if (::lstat(path.c_str(), &st) != 0) {
      // An entry that vanished since the listing needs no removal.
      if (errno == ENOENT) continue;
      std::string why = std::strerror(errno);
      return base::Error("failed to read: " + Quote(name) + ". Err: " + why, base::Error(why));
    }
    auto mtime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // A directory counts by its own time alone, so new files inside an old one go with it.
    if (mtime > cutoff) continue;
    fs::remove_all(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return base::Error("failed to remove: " + Quote(name) + ". Err: " + ec.message(),
                         base::Error(ec.message()));
    }
  }
  return base::Ok();
}

}  // namespace zolvex::fileutil
