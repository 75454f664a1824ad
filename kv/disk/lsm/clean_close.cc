/*
 * Keeps a record of the names and sizes of an LSM store's files and compares it with the directory
 * later. WriteCleanClose lists the current manifest first, then the data files, and saves the text
 * with a checksum. CheckCleanClose reads it back through Parse and measures each listed file
 * again; sizes are compared, not contents. Both find the live manifest through CurrentManifest.
 * RemoveCleanClose drops the record, and CheckCleanClose calls it when the store has moved on to a
 * newer manifest.
 */
#include "kv/disk/lsm/clean_close.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>
#include <vector>

#include "kv/shared/fileutil/fileutil.h"

namespace kv::disk::lsm {

namespace {

namespace fs = std::filesystem;
namespace fu = kv::shared::fileutil;

// The problems an error lists in full; the rest are counted.
constexpr size_t kListedProblems = 5;

struct Entry {
  std::string name;
  uint64_t size = 0;
};

std::string PathOf(const std::string& dir, std::string_view name) {
  return dir + "/" + std::string(name);
}

// The manifest CURRENT names ("MANIFEST-000010" from its one line).
base::Result<std::string> CurrentManifest(const std::string& dir) {
  std::ifstream in(PathOf(dir, "CURRENT"), std::ios::binary);
  if (!in) return base::Error("CURRENT cannot be read: " + std::string(std::strerror(errno)));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!text.empty() && text.back() == '\n') text.pop_back();
  // The name is joined to the directory and later written as the start of a record line, so a
  // slash or a second line in it is refused.
  if (text.rfind("MANIFEST-", 0) != 0 || text.find_first_of("/\n") != std::string::npos) {
    return base::Error("CURRENT names no manifest");
  }
  return text;
}

// The number in a manifest's name ("MANIFEST-000010": 10), or 0 when it holds none.
uint64_t ManifestNumber(const std::string& name) {
  // The min keeps substr from throwing on a name shorter than the prefix; such a name leaves no
  // digits and gives 0.
  const std::string digits = name.substr(std::min(name.size(), sizeof("MANIFEST-") - 1));
  // Nineteen digits at most always fit in 64 bits, so std::stoull cannot throw for range; the
  // digit test rules out the signs and spaces it would otherwise accept.
  if (digits.empty() || digits.size() > 19 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return 0;
  }
  return std::stoull(digits);
}

base::Result<uint64_t> SizeOf(const std::string& path) {
  std::error_code ec;
  // The error_code overload reports a missing or unreadable file through `ec` instead of throwing,
  // which lets CheckCleanClose list it as a problem.
  const uint64_t n = fs::file_size(path, ec);
  if (ec) return base::Error(ec.message());
  return n;
}

// The store's table, blob and log files: the files a version and its logs are made of.
bool IsDataFile(const fs::path& p) {
  const std::string ext = p.extension().string();
  return ext == ".sst" || ext == ".blob" || ext == ".log";
}

// One "name size" line per file, the manifest first.
base::Result<std::vector<Entry>> Parse(const std::string& text) {
  std::vector<Entry> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const size_t space = line.find(' ');
    // The first space ends the name, so "000012.sst 4096" gives that file and 4096. An empty name,
    // a line without a space, or a slash that could lead out of the store's directory fails the
    // whole record.
    if (space == 0 || space == std::string::npos || line.find('/') != std::string::npos) {
      return base::Error("malformed line");
    }
    Entry e{line.substr(0, space)};
    const std::string digits = line.substr(space + 1);
    if (digits.empty() || digits.size() > 19 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return base::Error("malformed size");
    }
    e.size = std::stoull(digits);
    out.push_back(std::move(e));
  }
  // CheckCleanClose takes the front entry as the manifest without testing for an empty list, so
  // both conditions are settled here.
  if (out.empty() || out.front().name.rfind("MANIFEST-", 0) != 0) {
    return base::Error("no manifest");
  }
  return out;
}

}  // namespace

// The store must have stopped writing before this runs: sizes are taken file by file, and one that
// grew afterwards would fail the later check.
base::Status WriteCleanClose(const std::string& dir) {
  auto manifest = CurrentManifest(dir);
  if (!manifest.ok()) return manifest.error();
  auto manifestSize = SizeOf(PathOf(dir, *manifest));
  if (!manifestSize.ok()) return manifestSize.error().Wrap(*manifest);
  std::vector<Entry> files{{*manifest, *manifestSize}};
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (!e.is_regular_file() || !IsDataFile(e.path())) continue;
    auto n = SizeOf(e.path().string());
    if (!n.ok()) return n.error().Wrap(e.path().filename().string());
    files.push_back({e.path().filename().string(), *n});
  }
  // A directory that cannot be opened makes the loop run zero times, so the error has to be tested
  // after it; otherwise a record of the manifest alone would be written.
  if (ec) return base::Error("list " + dir + ": " + ec.message());
  // Sorting starts at the second entry to leave the manifest in front, where Parse requires it.
  // Directory order is unspecified, and sorting makes the text depend on the files alone.
  std::sort(files.begin() + 1, files.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  std::string text;
  for (const Entry& f : files) text += f.name + " " + std::to_string(f.size) + "\n";
  ZV_RETURN_IF_ERROR(fu::WriteAtomic(PathOf(dir, kCleanCloseFile), [&](fu::File& f) {
    // The checksum written here is what ReadFileWithChecksum expects in CheckCleanClose; the two
    // must change together.
    return fu::WriteWithChecksum(f, [&](fu::Writer& w) { return w.Write(text); });
  }));
  return fu::SyncDir(dir);
}

// Gives true when every recorded file still has its size and CURRENT names the same manifest,
// false when there is no record or it was outdated and removed, and an error when the record is
// damaged or disagrees with the files.
base::Result<bool> CheckCleanClose(const std::string& dir) {
  const std::string record = PathOf(dir, kCleanCloseFile);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(record, ec))) {
    // A missing file can set `ec` as well, and that simply means no record. Other failures leave
    // its existence unknown, so they are returned rather than taken for false.
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return base::Error("the record of the LSM store's clean close " + record +
                         " cannot be examined: " + ec.message());
    }
    return false;
  }
  auto text = fu::ReadFileWithChecksum(record);
  // Folds a failed read and a failed parse into one result, so both are reported as damage below.
  auto files = text.ok() ? Parse(*text) : base::Result<std::vector<Entry>>(text.error());
  if (!files.ok()) {
    return base::Error("the record of the LSM store's clean close " + record +
                       " is damaged: " + files.error().ToString());
  }

  // Differences are gathered rather than returned at the first one, so a single error describes
  // the state of the whole store.
  std::vector<std::string> problems;
  auto manifest = CurrentManifest(dir);
  if (!manifest.ok()) {
    problems.push_back(manifest.error().ToString());
  } else if (*manifest != files->front().name) {
    // Every open of the store starts a manifest numbered above the last. A newer one means the
    // store was opened since by a program that leaves the record alone (an earlier version of
    // this server, a store tool): the record describes an older state, so it goes and the store
    // opens from its files alone.
    const uint64_t now = ManifestNumber(*manifest);
    const uint64_t then = ManifestNumber(files->front().name);
    // Zero means a name without a usable number, which cannot be ordered. With 10 recorded, a
    // CURRENT of 15 retires the record, while 8 falls through and is reported as a problem.
    if (now != 0 && then != 0 && now > then) {
      // A failed removal is returned as an error, so false is answered only once the outdated
      // record has been removed.
      ZV_RETURN_IF_ERROR(RemoveCleanClose(dir));
      return false;
    }
    problems.push_back("CURRENT names " + *manifest + ", not " + files->front().name);
  }
  // The manifest is the first entry of this list, so its size is checked along with the data
  // files.
  for (const Entry& f : *files) {
    auto n = SizeOf(PathOf(dir, f.name));
    if (!n.ok()) {
      problems.push_back(f.name + " is missing (" + n.error().ToString() + ")");
    } else if (*n != f.size) {
      problems.push_back(f.name + " holds " + std::to_string(*n) + " bytes, " +
                         std::to_string(f.size) + " at the close");
    }
  }
  if (problems.empty()) return true;
  std::string list;
  for (size_t i = 0; i < problems.size() && i < kListedProblems; ++i) {
    list += (i ? "; " : "") + problems[i];
  }
  // With seven problems, five are spelled out and the text ends in "and 2 more".
  if (problems.size() > kListedProblems) {
    list += "; and " + std::to_string(problems.size() - kListedProblems) + " more";
  }
  return base::Error("the LSM store in " + dir +
                     " was closed cleanly, but its files have changed since (" + list +
                     "); it was not opened, and nothing in it was changed");
}

base::Status RemoveCleanClose(const std::string& dir) {
  return fu::RemoveAndSyncDir(dir, kCleanCloseFile);
}

}  // namespace kv::disk::lsm
