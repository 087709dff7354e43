/*
 * Answers the questions that commands ask of the device model: which device or die matches a list
 * position, a die index, a device id, a key or a PCIe slot, and what node names the dies carry.
 * Most lookups walk the device list under the manager mutex and look into each device through
 * AnyDie, which takes that device's own mutex, so the order is manager first, device second. The
 * first match wins and comes back as a shared pointer, which stays valid after the list changes. A
 * miss gives null, 0, -1 or an empty list, depending on the return type.
 */
#include <cstring>
#include <exception>

#include "device/Device.h"
#include "device/DeviceFileManage.h"
#include "device/Die.h"
#include "device/Hardware.h"
#include "driver/FieldText.h"
#include "log/LogManager.h"
#include "log/TextUtil.h"

namespace qktools {

// The function record is tested first, so a KX100 device answers with its aic_id whatever its
// other records hold. The converted record is read only when the device's own record says KW100.
uint32_t DeviceIdOf(const CDevice& tDevice)
{
    if (FamilyOf(tDevice.m_tFuncDevInfo) == EBoardFamily::KX100)
        return tDevice.m_nAicId;
    if (FamilyOf(tDevice.m_tDeviceInfo) != EBoardFamily::KW100)
        return tDevice.m_tDeviceInfo.dev_id;
    return tDevice.m_tExtDevInfo.ext_dev_id;
}

namespace {

// fnMatch runs while the device mutex is held. That mutex is not recursive, so fnMatch must not
// call anything that locks the same device. A device without dies never matches.
bool HoldsDie(CDevice& tDevice, auto&& fnMatch)
{
    return tDevice.AnyDie([&](const std::shared_ptr<CDie>& pDie) { return fnMatch(pDie->m_tDieInfo); });
}

void LogOutOfRange(int nIndex)
{
    LOG_PRINT(ERROR, "Parameter [%d] out of range.\n", nIndex);
}

} // namespace

std::shared_ptr<CDevice> CDeviceFileManage::GetDeviceByIndex(int nIndex)
{
    try
    {
        // The sign is tested before the cast below, which would turn -1 into a huge position.
        if (nIndex < 0 || !m_bInited)
        {
            LogOutOfRange(nIndex);
            return {};
        }
        std::lock_guard<std::mutex> lk(m_tMutex);
        if (static_cast<size_t>(nIndex) >= m_vDevice.size())
        {
            LogOutOfRange(nIndex);
            return {};
        }
        return m_vDevice[static_cast<size_t>(nIndex)];
    }
    catch (const std::exception&)
    {
        LOG_PRINT(ERROR, "the function catch\n");
        return {};
    }
}

int CDeviceFileManage::GetDeviceCount()
{
    std::lock_guard<std::mutex> lk(m_tMutex);
    return m_bInited ? static_cast<int>(m_vDevice.size()) : 0;
}

std::shared_ptr<CDevice> CDeviceFileManage::GetDeviceByDieIndex(int nDieIndex)
{
    std::lock_guard<std::mutex> lk(m_tMutex);
    for (const auto& pDevice : m_vDevice)
        if (HoldsDie(*pDevice, [&](const qktools_die_info_t& t) { return t.die_index == static_cast<uint32_t>(nDieIndex); }))
            return pDevice;
    return {};
}

std::shared_ptr<CDie> CDeviceFileManage::GetDieByDieIndex(int nDieIndex)
{
    const std::shared_ptr<CDevice> pDevice = GetDeviceByDieIndex(nDieIndex);
    if (!pDevice)
        return {};
    // GetDeviceByDieIndex has released the manager mutex by now, so it can be taken again here. If
    // the die left the device in between, the walk finds nothing and null is returned.
    std::lock_guard<std::mutex> lk(m_tMutex);
    std::shared_ptr<CDie> pFound;
    pDevice->AnyDie([&](const std::shared_ptr<CDie>& pDie) {
        if (pDie->m_tDieInfo.die_index != static_cast<uint32_t>(nDieIndex))
            return false;
        pFound = pDie;
        return true;
    });
    return pFound;
}

std::shared_ptr<CDevice> CDeviceFileManage::GetDeviceByKey(int nKey)
{
    // A zeroed record has a pciid of 0, so key 0 would match a device that has no such value.
    if (nKey == 0)
        return {};
    std::lock_guard<std::mutex> lk(m_tMutex);
    for (const auto& pDevice : m_vDevice)
        if (pDevice->m_tDeviceInfo.pciid.val == static_cast<uint32_t>(nKey))
            return pDevice;
    return {};
}

std::shared_ptr<CDevice> CDeviceFileManage::GetDeviceByDeviceId(int nId)
{
    try
    {
        // The id is range-tested like a list position before the search.
        if (nId < 0 || !m_bInited)
        {
            LogOutOfRange(nId);
            return {};
        }
        std::lock_guard<std::mutex> lk(m_tMutex);
        // With three devices, ids 0 to 2 are searched and 3 is logged as out of range. An id
        // within range that no device has gives null without a log line.
        if (static_cast<size_t>(nId) >= m_vDevice.size())
        {
            LogOutOfRange(nId);
            return {};
        }
        for (const auto& pDevice : m_vDevice)
            if (DeviceIdOf(*pDevice) == static_cast<uint32_t>(nId))
                return pDevice;
        return {};
    }
    catch (const std::exception&)
    {
        LOG_PRINT(ERROR, "the function catch\n");
        return {};
    }
}

// The caller must hold the manager mutex, and the position is good only until it is released. The
// match is on the ids of the dies, so a device without dies is not found here, though
// GetDeviceByDeviceId can find it.
int CDeviceFileManage::FindDevIdPosLocked(int nId)
{
    for (size_t i = 0; i < m_vDevice.size(); ++i)
        if (HoldsDie(*m_vDevice[i], [&](const qktools_die_info_t& t) { return DieDeviceId(t) == static_cast<uint32_t>(nId); }))
            return static_cast<int>(i);
    return -1;
}

int CDeviceFileManage::GetDeviceIndexByDevId(int nId)
{
    std::lock_guard<std::mutex> lk(m_tMutex);
    return FindDevIdPosLocked(nId);
}

std::shared_ptr<CDevice> CDeviceFileManage::GetDeviceByDevId(int nId)
{
    try
    {
        // An unknown id arrives as position -1, which GetDeviceByIndex logs and answers with null.
        // Both calls lock the manager mutex themselves, so it must not be held here.
        return GetDeviceByIndex(GetDeviceIndexByDevId(nId));
    }
    catch (const std::exception&)
    {
        LOG_PRINT(ERROR, "the function catch\n");
        return {};
    }
}

std::shared_ptr<CDevice> CDeviceFileManage::GetDeviceByPcieSlot(const char* pcSlot)
{
    if (!pcSlot || !*pcSlot)
        return {};
    const std::string strSlot(pcSlot);
    std::lock_guard<std::mutex> lk(m_tMutex);
    for (const auto& pDevice : m_vDevice)
        if (HoldsDie(*pDevice, [&](const qktools_die_info_t& t) { return StrEqualNoCase(FieldText(t.die_pcie_slot), strSlot); }))
            return pDevice;
    return {};
}

std::shared_ptr<CDie> CDeviceFileManage::GetDieByIndex(int nIndex, int nDiePos)
{
    try
    {
        const std::shared_ptr<CDevice> pDevice = GetDeviceByIndex(nIndex);
        return pDevice ? pDevice->GetDie(nDiePos) : nullptr;
    }
    catch (const std::exception&)
    {
        LOG_PRINT(ERROR, "the function catch\n");
        return {};
    }
}

int CDeviceFileManage::GetDieNumberByDevId(int nId)
{
    if (!m_bInited)
        return 0;
    int nPos = -1;
    {
        std::lock_guard<std::mutex> lk(m_tMutex);
        nPos = FindDevIdPosLocked(nId);
    }
    if (nPos < 0)
    {
        LogOutOfRange(-1);
        return 0;
    }
    std::lock_guard<std::mutex> lk(m_tMutex);
    // The mutex was released after the search, so the list may have become shorter and the
    // position is tested again.
    if (static_cast<size_t>(nPos) >= m_vDevice.size())
    {
        LogOutOfRange(nPos);
        return 0;
    }
    return m_vDevice[static_cast<size_t>(nPos)]->GetDieNumber();
}

uint32_t CDeviceFileManage::GetDieIndexByDevId(int nId, int nDiePos)
{
    try
    {
        const std::shared_ptr<CDevice> pDevice = GetDeviceByDevId(nId);
        const std::shared_ptr<CDie> pDie = pDevice ? pDevice->GetDie(nDiePos) : nullptr;
        // A miss reads as 0xFFFFFFFF, since die index 0 cannot be told from a real one.
        return pDie ? static_cast<uint32_t>(pDie->m_tDieInfo.die_index) : static_cast<uint32_t>(-1);
    }
    catch (const std::exception&)
    {
        LOG_PRINT(ERROR, "the function catch\n");
        return static_cast<uint32_t>(-1);
    }
}

std::shared_ptr<CDie> CDeviceFileManage::GetDieBySeqNum(int nSeqNum)
{
    std::shared_ptr<CDie> pFound;
    for (const auto& pDevice : m_vDevice)
        if (pDevice->AnyDie([&](const std::shared_ptr<CDie>& pDie) {
                const uint32_t nDieIndex = pDie->m_tDieInfo.die_index;
                // The sequence number is the top byte: a die_index of 0x05000012 gives 5. An
                // nSeqNum outside 0 to 255 therefore matches no die.
                if (static_cast<int>(nDieIndex >> 24) != nSeqNum)
                    return false;
                pFound = pDie;
                return true;
            }))
            break;
    return pFound;
}

std::shared_ptr<CHost> CDeviceFileManage::GetHost()
{
    // Null until BuildModel has finished. UnInit calls DeInit on the host but keeps the pointer.
    return m_pHost;
}

bool CDeviceFileManage::HasQK1MCard()
{
    for (const auto& pDevice : m_vDevice)
        if (StrEqualNoCase(FieldText(pDevice->m_tDeviceInfo.card_type), "QK1M"))
            return true;
    return false;
}

int CDeviceFileManage::DelDevice(int nIndex)
{
    if (nIndex < 0 || !m_bInited)
    {
        LogOutOfRange(nIndex);
        return 0;
    }
    std::lock_guard<std::mutex> lk(m_tMutex);
    if (static_cast<size_t>(nIndex) >= m_vDevice.size())
    {
        LogOutOfRange(nIndex);
        return 0;
    }
    // This copy keeps the device alive past the erase, so that DeInit can still run on it. Later
    // devices move down one place: after deleting position 1 of three, the former position 2 is 1.
    const std::shared_ptr<CDevice> pDevice = m_vDevice[static_cast<size_t>(nIndex)];
    m_vDevice.erase(m_vDevice.begin() + nIndex);
    pDevice->DeInit();
    return 1;
}

namespace {

// fnNode picks which node of a die is listed and returns a reference, so the node is not copied.
// The caller passes the list without the manager mutex; only each device's mutex is taken.
template <class FNode>
std::vector<T_DIE_NODE_ITEM> NodeList(const std::vector<std::shared_ptr<CDevice>>& vDevice, FNode&& fnNode)
{
    std::vector<T_DIE_NODE_ITEM> vItem;
    for (const auto& pDevice : vDevice)
        pDevice->AnyDie([&](const std::shared_ptr<CDie>& pDie) {
            T_DIE_NODE_ITEM tItem{};
            const uint32_t nDieIndex = pDie->m_tDieInfo.die_index;
            tItem.seq_num = nDieIndex >> 24;
            SetFieldText(tItem.name, FieldText(fnNode(pDie->m_tDieInfo).name));
            vItem.push_back(tItem);
            // Returning false keeps AnyDie walking, so every die adds an item.
            return false;
        });
    return vItem;
}

} // namespace

std::vector<T_DIE_NODE_ITEM> CDeviceFileManage::GetVideoNodeList()
{
    return NodeList(m_vDevice, [](const qktools_die_info_t& t) -> const node_base_info& { return t.node_video; });
}

std::vector<T_DIE_NODE_ITEM> CDeviceFileManage::GetQkccNodeList()
{
    return NodeList(m_vDevice, [](const qktools_die_info_t& t) -> const node_base_info& { return t.node_qkcc; });
}

} // namespace qktools
