// The instrument the main job, the zorvport command, the benchmarks and the
// tests plug in by default (TmcDeviceConfig's defaults), as the registry
// knows it; and the reading of the definite-length blocks its answers carry.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace usbsim {

// Its hardware ID: the one the demonstration driver of the tests serves.
inline constexpr char16_t kDemoInstrumentId[] = u"USB\\VID_5A56&PID_0488";
// The instance path it arrives with (its serial number).
inline constexpr char16_t kDemoInstrumentInstance[] = u"USB\\VID_5A56&PID_0488\\ZS000001";

// The length of an IEEE 488.2 definite-length block ("#<n><n digits>"
// then that many bytes) at the start of text with its header, or nullopt
// while the header is incomplete or malformed (*malformed tells which).
std::optional<size_t> BlockLength(std::string_view text, size_t* headerBytes, bool* malformed);

}  // namespace usbsim
