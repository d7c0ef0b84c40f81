/*
 * Builds the allowed and disabled suite lists from a base mode and per-code overrides. Each side
 * starts with a block of customized suites, the overrides with that side's verdict, followed by
 * the catalogue's predefined suites whose level puts them on that side and that no override names.
 * SideFiller applies the text filter to each suite and inserts a summary row at the head of each
 * block, with its count and, under a filter, how many suites it hid.
 */
#include "desktop_model/cipher_suite_lists.h"

#include <cstdio>

#include "tls_policy/cipher_suite_catalogue.h"

namespace hbt {
namespace {

std::string HexDigits(uint16_t code) {
    char digits[5];
    // Four upper-case hexadecimal digits and the terminator fill the five bytes: code 47 gives
    // 002F.
    std::snprintf(digits, sizeof digits, "%04X", code);
    return digits;
}

// Fills one block of a side and answers how many of its suites the filter hid.
class SideFiller {
public:
    SideFiller(std::vector<CipherRow>& rows, const std::string& filter) : rows_(rows), filter_(filter) {}

    void Add(uint16_t code) {
        ++count_;
        std::string name = CipherSuiteName(code, "USER_DEFINED_", true);
        const std::string hex = HexDigits(code);
        // The filter is compared as given with the name and with 0X plus upper-case digits, so
        // 0X002F finds code 47 but 0x002F does not.
        if (!filter_.empty() && name.find(filter_) == std::string::npos &&
            ("0X" + hex).find(filter_) == std::string::npos) {
            ++hidden_;
            return;
        }
        rows_.push_back({code, "0x" + hex, std::move(name)});
    }
    // The block's summary row, placed at `at`.
    void Summarise(std::size_t at, const char* what) {
        std::string name = std::to_string(count_) + what;
        if (!filter_.empty()) name += " (" + std::to_string(hidden_) + " filtered from view)";
        // The summary row carries kSummaryRow as its code and goes before the block's first suite,
        // even when the filter hid all of them.
        rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(at), {kSummaryRow, "", std::move(name)});
        // The counts restart so that the same filler can summarise the next block.
        count_ = hidden_ = 0;
    }
    std::size_t Count() const { return count_; }

private:
    std::vector<CipherRow>& rows_;
    const std::string& filter_;
    std::size_t count_ = 0;
    std::size_t hidden_ = 0;
};

void FillSide(bool allowedSide, int32_t baseMode, const std::map<uint16_t, bool>& overrides,
              const std::string& filter, std::vector<CipherRow>& rows) {
    SideFiller filler(rows, filter);
    for (const auto& [code, allowed] : overrides) {
        if (allowed == allowedSide) filler.Add(code);
    }
    // The customized block and its summary appear only when some override falls on this side; the
    // predefined summary is always added.
    if (filler.Count() > 0) filler.Summarise(0, " customized suites");
    // Taken after the customized summary has been inserted, so the predefined summary lands just
    // after the customized block.
    const std::size_t predefinedStart = rows.size();
    for (const CipherSuiteInfo& suite : CipherSuiteCatalogue()) {
        // A suite is allowed when its level is at least baseMode; codes with an override were
        // already listed in the customized block.
        if ((suite.level >= baseMode) == allowedSide && !overrides.contains(suite.code)) filler.Add(suite.code);
    }
    filler.Summarise(predefinedStart, " predefined suites");
}

}  // namespace

CipherSuiteLists FillCipherSuiteLists(int32_t baseMode, const std::map<uint16_t, bool>& overrides,
                                      const std::string& filter) {
    CipherSuiteLists lists;
    FillSide(true, baseMode, overrides, filter, lists.allowed);
    FillSide(false, baseMode, overrides, filter, lists.disabled);
    return lists;
}

}  // namespace hbt
