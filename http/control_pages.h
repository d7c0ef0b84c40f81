#pragma once
// The control endpoint's answers: the page after a block page's "Add to the
// exclusion list" link, and the one for a request it refuses. They share the
// block page's document head, style and footer.
#include <ctime>
#include <string>

namespace hbt {

// `now` is the time the footers show.
std::string BuildControlResultPage(const std::string& host, bool covered, const std::wstring& message,
                                   const std::string& originalUrl, std::time_t now);
std::string BuildControlBadRequestPage(std::time_t now);

}  // namespace hbt
