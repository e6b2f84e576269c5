#pragma once
// The application identifier and the key-store service name derived from it, kept side by side
// so they cannot drift apart. The service name is held whole, not joined at run time.

namespace orvanta {

inline constexpr char kAppIdentifier[] = "pt.orvanta.desktop";
inline constexpr char kCitiusService[] = "pt.orvanta.desktop.citius";

}  // namespace orvanta
