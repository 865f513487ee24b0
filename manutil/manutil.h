// What the machine's kernel tells about how the machine boots.
#pragma once

// 1 when the machine boots from its boot disk (the kernel's
// "/proc/sys/kernel/tova_dyn_module" holds a non-zero integer), else 0.
[[nodiscard]] int TOVAIsUsbBoot();
