/*
 * Covers the life of a management channel: clearing its state and allocating buffers, storing its
 * ids and links, then closing its node and freeing the buffers. Init comes before the setters
 * because it clears most of what they store. The destructor runs Release, so a node still open is
 * closed with its object.
 */
#include "device/SMI.h"

#include <unistd.h>

#include <cstring>
#include <new>

#include "driver/DriverNode.h"
#include "log/LogManager.h"

namespace qktools {

CSMI::CSMI()
{
    LOG_PRINT(DEBUG, "CSMI construction.  pid= %d \n", static_cast<int>(::getpid()));
}

CSMI::~CSMI()
{
    LOG_PRINT(DEBUG, "~CSMI destruction.  pid= %d \n", static_cast<int>(::getpid()));
    Release();
}

// Clears the open flag without closing anything, so call it only while no node is open; Release
// would no longer see that node.
int CSMI::Init()
{
    m_tDevinfo = {};
    m_nFid = 0;
    m_bNodeOpen = 0;
    m_pParent = nullptr;
    m_strCardType.clear();
    m_pMcBwResult.reset(new (std::nothrow) uint8_t[QK_SMI_MC_RESULT_SIZE]());
    m_pMcBwSnap.reset(new (std::nothrow) uint8_t[QK_SMI_MC_SNAP_SIZE]());
    if (!m_pMcBwResult || !m_pMcBwSnap)
    {
        LOG_PRINT(ERROR, "Malloc failed!\n");
        return 0;
    }
    return 1;
}

uint8_t* CSMI::DataBuffer()
{
    // The allocation is tried once: after a failure, later calls return null as well. Release
    // leaves this buffer alone.
    std::call_once(m_tDataOnce, [this] { m_pData.reset(new (std::nothrow) uint8_t[QK_SMI_DATA_SIZE]()); });
    return m_pData.get();
}

int CSMI::SetDevInfo(uint32_t nDevId, uint32_t nDieId, uint32_t nDieIndex)
{
    m_tDevinfo.dev_id = nDevId;
    m_tDevinfo.die_id = nDieId;
    m_tDevinfo.die_index = nDieIndex;
    return 1;
}

int CSMI::SetParent(CHardware* ptParent)
{
    if (!ptParent)
    {
        LOG_PRINT(ERROR, "ptParent buf is null.\n");
        return 0;
    }
    m_pParent = ptParent;
    return 1;
}

int CSMI::SetMasterSmi(const std::shared_ptr<CSMI>& ptMasterSmi, int32_t nMaster, const std::string& strCardType)
{
    if (!ptMasterSmi)
    {
        LOG_PRINT(ERROR, "ptMasterSmi buf is null.\n");
        return 0;
    }
    // Held weakly, so the link does not keep the master alive, and GetMasterSmi gives null once it
    // is gone.
    m_wpMasterSmi = ptMasterSmi;
    m_nMaster = nMaster;
    m_strCardType = strCardType;
    return 1;
}

int CSMI::SetDieMasterSmi(const std::shared_ptr<CSMI>& ptMasterSmi)
{
    if (!ptMasterSmi)
    {
        LOG_PRINT(ERROR, "ptMasterSmi buf is null.\n");
        return 0;
    }
    m_wpDieMasterSmi = ptMasterSmi;
    return 1;
}

int CSMI::Release()
{
    // The node is opened only by the die-level operations; a channel that opened one closes it here.
    if (m_bNodeOpen)
        CloseNode();
    m_pMcBwResult.reset();
    m_pMcBwSnap.reset();
    return 1;
}

} // namespace qktools
