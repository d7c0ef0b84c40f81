/*
 * Takes the text after the last '/', so /usr/bin/app gives app; a path without '/' comes back
 * whole.
 */
#include "text/application_name.h"

namespace hbt {

std::string_view ApplicationFileName(std::string_view applicationPath) {
    if (applicationPath.empty()) return "<empty name>";
    const std::size_t slash = applicationPath.rfind('/');
    return slash == std::string_view::npos ? applicationPath : applicationPath.substr(slash + 1);
}

}  // namespace hbt
