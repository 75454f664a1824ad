// The debug pages that the operator-facing HTTP APIs (the admin API and the log server) share:
// the run-time report ("/debug"), the profiling pages ("/debug/pprof"), the browser of the
// profile files the profiler collects ("/debug/browse"), and the routes that read and set the
// process's memory limit and fetch limit ("/debug/memlimit", "/debug/fetchlimit").
//
// Registration runs once, before serving; the handlers keep no state of their own (the limits
// are the memory watcher's process-wide atomics) and may serve any number of requests at once.
#pragma once

#include <functional>
#include <string>

#include "service/api/server/server.h"
#include "service/logging/logger.h"

namespace zolvex::api::debugpages {

inline constexpr char kJsContentType[] = "text/javascript; charset=utf-8";
inline constexpr char kProfileDir[] = ".pprof";

struct Options {
  // Shown by the run-time report when `WithVersion`.
  bool WithVersion = false;
  std::string Version;
  std::string Build;
  // The profile files are in DataDir + "/.pprof".
  std::string DataDir;
  logging::Logger Logger;
  // Put around every handler (authentication, origin checks); none: the handler as it is.
  std::function<server::Handler(server::Handler)> Guard;
  // The log server's report has a comma after the last member of "Memory" (its readers take
  // the text as it is); without it the report is valid JSON.
  bool CommaAfterMemory = false;
  // The method of the two routes that set a limit; empty: every method.
  std::string LimitMethod = "POST";
};

// "/debug", "/debug/pprof" (and pages below it) and "/debug/browse" (and files below it).
void RegisterDebugRoutes(server::Server& s, const Options& o);
// "/debug/memlimit/:percentage", "/debug/fetchlimit/:percentage" and GET "/debug/memlimit".
void RegisterMemoryLimitRoutes(server::Server& s, const Options& o);

// The run-time report: a JSON object written one member a line, two blanks per level.
std::string WriteDebugInfo(const Options& o = {});

// `compact` (one JSON value) indented by two spaces per level, no line break at the end.
std::string IndentJson(std::string_view compact);
// Sends the indented form of `compact` with the content type "text/javascript; charset=utf-8".
base::Status PrettyJson(server::Ctx& c, std::string_view compact);

// The route parameter "percentage" as an integer, -1 when it is not one.
int64_t PercentageParam(const server::Ctx& c);

// Text made safe inside HTML elements and quoted attributes: < > & " and ' become entities.
std::string HtmlEscape(std::string_view s);

}  // namespace zolvex::api::debugpages
