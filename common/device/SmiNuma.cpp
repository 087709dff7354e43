// CPU and card NUMA topology of the channel's card, as the driver describes it (fetch flag 25).

#include <cstring>
#include <memory>
#include <new>

#include "device/SMI.h"
#include "driver/RequestCodes.h"
#include "driver/SmiTransport.h"
#include "log/LogManager.h"

namespace qktools {

// Fetches the card's NUMA description from the driver as text with a single ioctl and has
// ParseNumaTopology turn it into the caller's records. The count is zeroed before anything can
// fail, so it never keeps a stale value on an early return. ptRecords is required, while pnCount
// may be null, which is how GetNumaTopology calls it.
int CSMI::GetNumaTopologyCount(T_NUMA_TOPOLOGY* ptRecords, int* pnCount, int nCapacity)
{
    if (pnCount)
        *pnCount = 0;
    if (!ptRecords)
        return -1;
    try
    {
        std::unique_ptr<char[]> pcText(new (std::nothrow) char[QK_NUMA_TEXT_SIZE]());
        if (!pcText)
        {
            LOG_PRINT(ERROR, "Malloc buffer failed\n");
            return -1;
        }
        T_SMI_IOCTL_TRANS_DATA st{};
        // Device and die ids are both unpacked from die_index here, not taken from their own
        // fields in m_tDevinfo.
        st.dev_id = DieWordDevId(m_tDevinfo.die_index);
        st.die_id = DieWordDieId(m_tDevinfo.die_index);
        st.die_index = m_tDevinfo.die_index;
        st.flag = PCIE_CMD_FLAG_NUMA_TOPOLOGY;
        st.output_buf = T_SMI_BUF{QK_NUMA_TEXT_SIZE, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pcText.get()))};
        // A driver error is passed on unchanged; -1 stands for missing records or memory.
        if (const int nRet = qktools_ioctl_pcie_fetch_once(&st); nRet != 0)
        {
            LOG_PRINT(ERROR, "Get cpu and card topological relation failed\n");
            return nRet;
        }
        // The driver's text is taken up to its terminator, never past the buffer.
        const std::string strText(pcText.get(), ::strnlen(pcText.get(), QK_NUMA_TEXT_SIZE));
        LOG_PRINT(DEBUG, "Get topological relation:%s\n", strText.c_str());
        return ParseNumaTopology(strText, ptRecords, pnCount, nCapacity);
    }
    catch (const std::bad_alloc&)
    {
        LOG_PRINT(ERROR, "the function catch\n");
        return -1;
    }
}

int CSMI::GetNumaTopology(T_NUMA_TOPOLOGY* ptRecords, int nCapacity)
{
    return GetNumaTopologyCount(ptRecords, nullptr, nCapacity);
}

} // namespace qktools
