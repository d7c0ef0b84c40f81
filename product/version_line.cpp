/*
 * Builds the --version line from the full version, not the short one, adding the build label in
 * parentheses only when it is not empty.
 */
#include "product/version_line.h"

#include "product/version.h"

namespace hbt {

std::string VersionLine(std::string_view program) {
    std::string line = std::string(program) + " " + kFullVersion;
    if (!BuildLabel().empty()) line += " (" + BuildLabel() + ")";
    return line;
}

}  // namespace hbt
