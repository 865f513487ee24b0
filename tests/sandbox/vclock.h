// The virtual clock that tests/sandbox/vclock.cpp, preloaded, gives the
// programs a test runs in the machine sandbox.
#pragma once

namespace sandbox {

// One 64-bit counter: how many nanoseconds the virtual clocks run ahead of
// the real ones. Every process with the library shares it; it starts at 0.
inline constexpr const char *kVirtualClockFile = "/run/sandbox/vclock";

}  // namespace sandbox
