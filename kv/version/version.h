// The version of the key-value server, fixed once at process start: the version text (from the
// newest git tag of the working directory followed by "-dev", or "dev"; ZV_VERSION preset at
// build time wins), its comparable number, the short commit and the build date. The texts never
// change after start; reading them is safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kv::version {

// The version text, never empty, without a leading "v".
const std::string& Version();
// ParseVersion(Version()).
uint64_t Number();
// The first 7 characters of the source revision, "unknown" without one.
const std::string& Commit();
// YYYYMMDD of the revision time, or of the process start without one.
const std::string& BuildDate();

// major * 10000 + minor * 100 + patch; missing parts count 0, later parts are ignored, a part
// too large for 32 bits counts 0.
uint64_t ParseVersion(const std::string& text);
std::vector<std::string> SplitVersion(const std::string& text);

// `git describe --tags --abbrev=0` in the working directory, trimmed, plus "-dev"; "dev" on any
// failure or an empty answer.
std::string VersionFromLatestGitTag();

}  // namespace kv::version
