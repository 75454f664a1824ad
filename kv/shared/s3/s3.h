// The object-store upload the audit log uses: Path builds "s3://bucket/name"; Copy runs the
// object store's command-line tool ("aws s3 cp") with an argument vector (never a shell) and
// waits for it. Any thread.
#pragma once

#include <string>

#include "base/result.h"

namespace kv::shared::s3 {

// bucket + "/" + name when the bucket begins with "s3://", else "s3://" + bucket + "/" + name.
std::string Path(const std::string& bucket, const std::string& name);

// Runs `aws s3 cp source destination [--recursive]`, discarding its output; a failure to start
// it or a non-zero exit: "failed to copy source %s to %s: <cause>".
base::Status Copy(const std::string& source, const std::string& destination, bool recursive);

}  // namespace kv::shared::s3
