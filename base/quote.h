// Quote gives a text in double quotes with backslash escapes (what a %q verb prints): for
// error texts that name user input, so control bytes and quotes in it stay visible. Pure.
#pragma once

#include <string>
#include <string_view>

namespace base {

std::string Quote(std::string_view s);

}  // namespace base
