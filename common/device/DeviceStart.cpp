#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "device/DeviceFileManage.h"
#include "driver/BaseInfo.h"
#include "driver/CardMemory.h"
#include "driver/DeviceInfo.h"
#include "driver/DeviceQuery.h"
#include "log/Owners.h"
#include "log/LogManager.h"

namespace qktools {

namespace {

// Record slots offered beyond the driver's device count, for a card that arrives between the
// count and the read; a full answer is read again with twice the room.
constexpr int kSpareSlots = 16;

std::mutex& ChangeTestMutex()
{
    static std::mutex s_mtx;
    return s_mtx;
}

} // namespace

int CDeviceFileManage::Init(const T_DEV_PARAM* ptParam)
{
    if (m_bInited)
    {
        LOG_PRINT(WARN, "CDeviceFileManage::Init the class is ready inited\n");
        return 1;
    }
    try
    {
        m_nLastReadResult = 0;
        if (ptParam)
            m_tDevParam = *ptParam;
        ClearDeviceList();
        const int nDriverCount = qktools_get_device_number();
        if (nDriverCount > static_cast<int>(QK_DEV_INFO_MAX) || nDriverCount < 0)
        {
            LOG_PRINT(ERROR, "get device number failed ret = %d \n", nDriverCount);
            return 0;
        }
        m_tBaseInfo = qktools_base_info_t{};
        const int nRet = ReadDeviceRecords(ptParam, nDriverCount);
        m_nLastReadResult = nRet;
        m_bBaseInfoValid = m_tBaseInfo.magic_number == QKTOOLS_MAGIC_NUMBER;
        if (nRet < 0 || m_tDrvDevInfo.empty())
        {
            LOG_PRINT(ERROR, "get device info failed ret = %d \n", nRet);
            return 0;
        }
        return BuildModel();
    }
    catch (const std::exception& e)
    {
        LOG_PRINT(ERROR, "the function catch: %s \n", e.what());
        return 0;
    }
}

int CDeviceFileManage::ReadDeviceRecords(const T_DEV_PARAM* ptParam, int nDriverCount)
{
    // Room in proportion to the cards present, never the 2,048 slots the driver could describe.
    int nCapacity = std::min(nDriverCount + kSpareSlots, static_cast<int>(QK_DEV_INFO_MAX));
    int nRet = -1;
    int nCount = 0;
    // The reader fills whole slots; calloc leaves the slots it does not fill unmapped, and the
    // records kept stay where the reader put them.
    MallocPtr<qktools_dev_info_t> pSlots;
    for (;;)
    {
        pSlots.reset(static_cast<qktools_dev_info_t*>(std::calloc(static_cast<size_t>(nCapacity), sizeof(qktools_dev_info_t))));
        if (!pSlots)
            throw std::bad_alloc();
        nCount = 0;
        nRet = qktools_get_device_info(pSlots.get(), &nCount, nCapacity, ptParam, &m_tBaseInfo);
        if (nRet < 0 || nCount < nCapacity || nCapacity >= static_cast<int>(QK_DEV_INFO_MAX))
            break;
        nCapacity = std::min(nCapacity * 2, static_cast<int>(QK_DEV_INFO_MAX));
    }
    const size_t nKept = static_cast<size_t>(nRet < 0 ? 0 : std::clamp(nCount, 0, nCapacity));
    m_tDrvDevInfo.Adopt(std::move(pSlots), nKept);
    return nRet;
}

CDriverRecords& CDriverRecords::operator=(const std::vector<qktools_dev_info_t>& vRecords)
{
    clear();
    if (vRecords.empty())
        return *this;
    MallocPtr<qktools_dev_info_t> p(static_cast<qktools_dev_info_t*>(std::malloc(vRecords.size() * sizeof(qktools_dev_info_t))));
    if (!p)
        throw std::bad_alloc();
    std::memcpy(static_cast<void*>(p.get()), vRecords.data(), vRecords.size() * sizeof(qktools_dev_info_t));
    Adopt(std::move(p), vRecords.size());
    return *this;
}

void CDriverRecords::Adopt(MallocPtr<qktools_dev_info_t> pSlots, size_t nKept)
{
    clear();
    if (!pSlots || nKept == 0)
        return;
    // A block as large as the records' slots comes from mmap, which realloc shrinks in place.
    if (void* pv = std::realloc(pSlots.get(), nKept * sizeof(qktools_dev_info_t)))
    {
        (void)pSlots.release();
        pSlots.reset(static_cast<qktools_dev_info_t*>(pv));
    }
    m_p = std::move(pSlots);
    m_n = nKept;
}

int IsCardChanged()
{
    try
    {
        CDeviceFileManage* pMgr = CDeviceFileManage::GetInstance();
        std::unique_ptr<qktools_base_info_t> pFresh(new (std::nothrow) qktools_base_info_t{});
        if (!pFresh)
        {
            LOG_PRINT(ERROR, "Malloc failed!\n");
            return 0;
        }
        const bool bAnswered = qktools_get_base_info(pFresh.get()) == 0;
        // A watch thread and a main loop may test at once: the stored reference is read and
        // replaced as one step, so each change is reported to one of them, once. No lock is held
        // across the driver call.
        std::lock_guard<std::mutex> lk(ChangeTestMutex());
        if (!bAnswered)
        {
            LOG_PRINT(ERROR, "Get base info failed!\n");
            // Only a driver that answered before and no longer does is a change; one that never
            // answered would otherwise restart its callers for ever.
            const bool bWentAway = pMgr->m_bBaseInfoValid;
            pMgr->m_bBaseInfoValid = false;
            if (bWentAway)
                qktools_dma_release_buffers();
            return bWentAway ? 1 : 0;
        }
        pMgr->m_bBaseInfoValid = true;
        const uint32_t nStored = pMgr->m_tBaseInfo.card_change_count;
        const uint32_t nFresh = pFresh->card_change_count;
        LOG_PRINT(DEBUG, "gCardChangeCode=%d, card_change_count=%d ", static_cast<int>(nStored), static_cast<int>(nFresh));
        if (nFresh == nStored)
            return 0;
        pMgr->m_tBaseInfo = *pFresh;
        qktools_dma_release_buffers();   // kept for cards that may have gone
        return 1;
    }
    catch (const std::exception& e)
    {
        LOG_PRINT(ERROR, "the function catch: %s \n", e.what());
        return 0;
    }
}

bool IsCardChangePending()
{
    qktools_base_info_t tFresh{};
    const bool bAnswered = qktools_get_base_info(&tFresh) == 0;
    CDeviceFileManage* pMgr = CDeviceFileManage::GetInstance();
    std::lock_guard<std::mutex> lk(ChangeTestMutex());
    if (!bAnswered)
        return pMgr->m_bBaseInfoValid;
    return pMgr->m_bBaseInfoValid && tFresh.card_change_count != pMgr->m_tBaseInfo.card_change_count;
}

int qktools_devmgr_init(const T_DEV_PARAM* ptParam)
{
    return CDeviceFileManage::GetInstance()->Init(ptParam);
}

void qktools_devmgr_release()
{
    CDeviceFileManage::GetInstance()->UnInit();
}

void qktools_devmgr_destroy()
{
    delete CDeviceFileManage::GetInstance();
}

int qktools_devmgr_get_device_count()
{
    return CDeviceFileManage::GetInstance()->GetDeviceCount();
}

uint32_t qktools_devmgr_get_die_index(int nId, int nDiePos)
{
    return CDeviceFileManage::GetInstance()->GetDieIndexByDevId(nId, nDiePos);
}

int qktools_devmgr_get_die_number(int nId)
{
    return CDeviceFileManage::GetInstance()->GetDieNumberByDevId(nId);
}

std::vector<T_DIE_NODE_ITEM> qktools_devmgr_video_node_list()
{
    return CDeviceFileManage::GetInstance()->GetVideoNodeList();
}

std::vector<T_DIE_NODE_ITEM> qktools_devmgr_qkcc_node_list()
{
    return CDeviceFileManage::GetInstance()->GetQkccNodeList();
}

int qktools_devmgr_get_video_nodes(T_DIE_NODE_ITEM* ptItems, uint32_t nCapacity)
{
    try
    {
        if (CLogConfig* pCfg = CLogManager::GetInstance()->GetConfig())
            pCfg->SetLevel(LOG_OFF);
        CDeviceFileManage* pMgr = CDeviceFileManage::GetInstance();
        if (pMgr->Init(nullptr) == 0)
            return 0;
        const std::vector<T_DIE_NODE_ITEM> vItem = pMgr->GetVideoNodeList();
        const size_t n = ptItems ? std::min<size_t>(nCapacity, vItem.size()) : 0;
        std::copy_n(vItem.begin(), n, ptItems);
        pMgr->UnInit();
        return static_cast<int>(n);
    }
    catch (const std::exception&)
    {
        return 0;
    }
}

} // namespace qktools
