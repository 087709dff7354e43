#pragma once

namespace qktools {

/// The runtime-query source's hot-plug flag, 0 at process start. While it is 1 the runtime
/// queries do not fall back to the accelerator runtime library when their pcie fetch fails.
void SetHotplugFlag(int nValue);
int GetHotplugFlag();

} // namespace qktools
