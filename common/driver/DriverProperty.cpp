#include "driver/DriverProperty.h"

#include <cstring>

#include "driver/CardMemory.h"
#include "log/LogManager.h"

namespace qktools {

int CDriverProperty::Init(const qktools_base_info_t* ptBaseInfo)
{
    qktools_dma_release_buffers();   // buffers of the driver as it was before
    if (m_bReady)
    {
        LOG_PRINT(INFO, "initialize is  ready. \n");
        return -1;
    }
    std::memset(&m_tBaseInfo, 0, sizeof m_tBaseInfo);
    std::memcpy(&m_tBaseInfo, ptBaseInfo, sizeof m_tBaseInfo);
    m_bReady = true;
    return 0;
}

void CDriverProperty::UnInit()
{
    qktools_dma_release_buffers();   // the cards they were allocated for may be going
    if (!m_bReady)
    {
        LOG_PRINT(ERROR, "initialize is not  ready. \n");
        return;
    }
    m_bReady = false;
}

} // namespace qktools
