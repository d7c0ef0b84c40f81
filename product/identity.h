#pragma once
// Who makes Harbinet and where its users find help: the vendor's web site
// (the banner, the pages' footers, the update check) and the support address
// (the fatal-error report and the crash reporter).
namespace hbt {

inline constexpr char kVendorWebSiteHost[] = "corvant.example";
inline constexpr char kSupportAddress[] = "support@corvant.example";

}  // namespace hbt
