#pragma once
// Sends one entry with fields of its own to the systemd journal.
#include <string>
#include <vector>

namespace hbt {

// `fields` are "NAME=value" strings (names in upper case). False when the
// journal could not take the entry (no journald, its socket full).
bool SendToJournal(const std::vector<std::string>& fields);

}  // namespace hbt
