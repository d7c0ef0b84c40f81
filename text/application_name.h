#pragma once
// How the program names an application in log lines, pages and prompts.
#include <string_view>

namespace hbt {

// The file name after the last '/' of the application's path (UTF-8 bytes,
// as the system names the executable), or "<empty name>" when the path is
// empty; a view into the path or the constant name.
std::string_view ApplicationFileName(std::string_view applicationPath);

}  // namespace hbt
