// The HTML panels of the background worker and of the active bulk actions: self-contained
// pages (styles and script inline) that talk only to the admin API's JSON routes.
#pragma once

#include <string>

namespace zolvex::api::admin {

// `region` is shown in the heading when not empty; it is escaped here.
std::string BackgroundTasksPanel(const std::string& region);
std::string ActiveBulkActionsPanel(const std::string& region);

}  // namespace zolvex::api::admin
