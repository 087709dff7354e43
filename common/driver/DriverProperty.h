#pragma once

#include "driver/DevInfoLayout.h"
#include "log/Singleton.h"

namespace qktools {

/// The process-wide copy of the driver's base information. Loaded once per start of the
/// device model, unloaded when it is taken down; transfers read tools_capability from it.
class CDriverProperty : public CSingleton<CDriverProperty>
{
public:
    CDriverProperty() = default;
    ~CDriverProperty() override = default;

    /// 0 after copying the 256 bytes; -1 (copy untouched) when already loaded.
    int Init(const qktools_base_info_t* ptBaseInfo);
    /// Marks the copy as not loaded; its bytes stay until the next Init.
    void UnInit();

    bool m_bReady = false;
    qktools_base_info_t m_tBaseInfo{};
};

} // namespace qktools
