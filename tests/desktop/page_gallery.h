#pragma once
// The proxy's pages for scripts/screenshots.sh, which a browser renders:
// printed to standard output as the browser would receive them.
#include <optional>
#include <string>

namespace hbt::gallery {

// "block-page": a Strict Mode block page for a router on the local network,
// with its exclusion links. nullopt for any other scene.
std::optional<int> PrintPageScene(const std::string& what);

}  // namespace hbt::gallery
