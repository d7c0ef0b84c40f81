/*
 * Hands each field to sd_journal_sendv as its own iovec pointing into the caller's strings,
 * without copying them. A zero result means the journal took the entry.
 */
#include "platform/journal_send.h"

#include <sys/uio.h>
#include <systemd/sd-journal.h>

namespace hbt {

bool SendToJournal(const std::vector<std::string>& fields) {
    std::vector<iovec> parts;
    parts.reserve(fields.size());
    for (const std::string& field : fields) {
        parts.push_back(iovec{const_cast<char*>(field.data()), field.size()});
    }
    return sd_journal_sendv(parts.data(), static_cast<int>(parts.size())) == 0;
}

}  // namespace hbt
