#pragma once
// The control endpoint's answers: the page after a block page's "Add to the
// exclusion list" link, and the one for a request it refuses. They share the
// block page's document head, style and footer.
#include <ctime>
#include <string>

#include "rules/timed_exclusion.h"

namespace hbt {

// `now` is the time the footers show; `term` is how long the exclusion lasts.
std::string BuildControlResultPage(const std::string& host, ExclusionTerm term, bool covered,
                                   const std::wstring& message, const std::string& originalUrl, std::time_t now);
// The page after the block page's "Leave the local network alone" link.
// `refusal`: why the setting was not changed; empty when it was.
std::string BuildControlLocalNetworkPage(const std::wstring& refusal, const std::string& originalUrl,
                                         std::time_t now);
std::string BuildControlBadRequestPage(std::time_t now);

}  // namespace hbt
