/*
 * Turns the user's device, package and function choices into parallel lists of devices, first dies
 * and channels. LoadDevice copies the parameters and runs four steps over one shared state: choose
 * devices, score them by package, score them by function, then keep those that passed both. A
 * function choice without a device choice bypasses the scores and searches all devices again. The
 * steps read the manager's device list and card table, so both must be filled beforehand. Rejected
 * input is printed to the user and returned as a negative result.
 */
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "device/Device.h"
#include "device/DeviceFileManage.h"
#include "device/Die.h"
#include "device/RuntimeHotplug.h"
#include "device/SMI.h"
#include "driver/FieldText.h"
#include "log/LogManager.h"

namespace qktools {

namespace {

// Kept apart from -1 so that a caller can tell "only KW100 devices matched" from a rejected
// choice.
constexpr int kKw100Only = -20000;

using DeviceList = std::vector<std::shared_ptr<CDevice>>;

/// A count from the init block, bounded by the array it describes.
int Bounded(int32_t nCount, int nCapacity)
{
    // A count of -3 becomes 0, which reads as no choice made; one above the capacity stops at the
    // last array element.
    return std::clamp(static_cast<int>(nCount), 0, nCapacity);
}

bool IsKw100(const CDevice& tDevice) { return FamilyOf(tDevice.m_tDeviceInfo) == EBoardFamily::KW100; }

// KX100 devices are numbered by the driver record's dev_id, every other family by ext_dev_id of
// the converted record.
uint32_t FunctionIdOf(const CDevice& tDevice)
{
    return FamilyOf(tDevice.m_tDeviceInfo) == EBoardFamily::KX100 ? static_cast<uint32_t>(tDevice.m_tDeviceInfo.dev_id)
                                                                  : static_cast<uint32_t>(tDevice.m_tExtDevInfo.ext_dev_id);
}

// Both flags clear means not virtual, so such a device still qualifies for the default function
// choice.
bool IsVirtualFunction(const CDevice& tDevice)
{
    const uint32_t nPf = tDevice.m_tDeviceInfo.dev_vfpf_flag.is_physfn;
    const uint32_t nVf = tDevice.m_tDeviceInfo.dev_vfpf_flag.is_virtfn;
    return nPf == 0 && nVf == 1;
}

/// A line the user must see whatever the logger's threshold.
__attribute__((format(printf, 1, 2))) void Print(const char* pcFormat, ...)
{
    va_list ap;
    va_start(ap, pcFormat);
    std::vprintf(pcFormat, ap);
    va_end(ap);
    // Without the flush a redirected stdout could hold the line back, and it would be lost if the
    // process ended abnormally.
    std::fflush(stdout);
}

} // namespace

/// What LoadDevice's steps hand on to each other.
struct CDeviceFileManage::T_LOAD_STATE
{
    // The references bind to the manager's parameter copy and to the caller's lists and flags, so
    // the caller sees partial changes even when a step fails.
    const T_DEV_PARAM& tParam;
    DeviceList& vDevs;        // the devices the command works on
    DeviceList& vDevsParam;   // those the device choice named, filtered by the package choice
    uint8_t& bPkgIdSet;
    uint8_t& bDevIdSet;
    uint8_t& bFnIdSet;
    // Matched to vDevs by index: whoever replaces or reorders vDevs must resize these counts with
    // it.
    std::vector<int> vP;      // per device of vDevs: the package and function steps it passed
    std::vector<int> vQ;      // per device of vDevsParam: the package step passed
    bool bKw100Met = false;
    bool bNotStandalone = false;
};

namespace {

/// Counts, per device of vList, those fnMatch takes; the number taken.
template <typename F>
int CountPkg(const DeviceList& vList, std::vector<int>& vCnt, F&& fnMatch)
{
    // vCnt must already be as long as vList. A device listed twice has two separate counts.
    int nHits = 0;
    for (size_t i = 0; i < vList.size(); ++i)
        if (fnMatch(*vList[i]))
        {
            ++vCnt[i];
            ++nHits;
        }
    return nHits;
}

} // namespace

// Returns 0, -1 or the KW100-only code. A result of 0 does not promise a device: the lists can be
// empty when devices exist but none passed both steps.
int CDeviceFileManage::LoadDevice(const T_DEV_PARAM* ptParam, std::vector<std::shared_ptr<CSMI>>& m_pSmiList__,
                                  DeviceList& m_pDevList__, std::vector<std::shared_ptr<CDie>>& m_pDieList__,
                                  DeviceList& m_pDevListDevParam, uint8_t* pbPkgIdSet, uint8_t* pbDevIdSet,
                                  uint8_t* pbFnIdSet)
{
    if (!ptParam || !pbPkgIdSet || !pbDevIdSet || !pbFnIdSet)
    {
        LOG_PRINT(ERROR, "LoadDevice: init block or flag pointer is null\n");
        return -1;
    }
    m_tDevParam = *ptParam;
    SetHotplugFlag(m_tDevParam.nHotplug);
    *pbPkgIdSet = *pbDevIdSet = *pbFnIdSet = 0;
    m_pSmiList__.clear();
    m_pDevList__.clear();
    m_pDieList__.clear();
    // Positional initialisation: the order must follow the struct's members, and the two empty
    // braces are vP and vQ.
    T_LOAD_STATE st{m_tDevParam, m_pDevList__, m_pDevListDevParam, *pbPkgIdSet, *pbDevIdSet, *pbFnIdSet, {}, {}};

    if (const int n = SelectLoadDevices(st); n != 0)
        return n;
    // The package step has to run first because it sizes the counts that the function step adds
    // to.
    if (FilterLoadPackages(st) != 0 || FilterLoadFunctions(st) != 0)
        return -1;
    if (TakeFirstDies(st, m_pDieList__, m_pSmiList__) != 0)
        return -1;

    // Both choices together cannot be honoured; the caller ends the command, not the library.
    if (*pbFnIdSet && *pbDevIdSet)
    {
        // Tested after the steps, so an unknown device, package or function id is reported before
        // this conflict is.
        Print("[ERROR] Not support input -d and -n parameter at the same time.\n");
        return -1;
    }

    LOG_PRINT(DEBUG, "Load device end,m_pDevList__.size(): %zu, m_pDieList__.size(): %zu, m_pSmiList__.size(): %zu.\n",
              m_pDevList__.size(), m_pDieList__.size(), m_pSmiList__.size());
    if (m_pDevList__.empty() || m_pDieList__.empty() || m_pSmiList__.empty())
    {
        // An empty device table is an error, while a choice that merely left nothing over is
        // logged and returns 0.
        if (m_vDevice.empty())
        {
            LOG_PRINT(ERROR, "No die found in system.");
            return -1;
        }
        LOG_PRINT(ERROR, "Maybe pf0 or die0 or aic 0 is not exist\n");
        return 0;
    }
    return 0;
}

// Step 1: the devices. 0, -1 on a rejected choice, or kKw100Only.
int CDeviceFileManage::SelectLoadDevices(T_LOAD_STATE& st)
{
    const T_DEV_PARAM& tParam = st.tParam;
    const int nDevIds = Bounded(tParam.nDevIdNum, QK_PARAM_DEV_IDS);
    const int nPcis = Bounded(tParam.nPciNum, QK_PARAM_PCI_ADDRS);
    // Without a choice the first card of the table is taken; its id follows the KW100-family cards.
    const uint32_t nFirstCardId = m_tAicTable.aic_info.empty() ? 0 : m_tAicTable.aic_info.front().aic_id;
    // Records and logs a device outside modes 2 and 3 but does not exclude it; the mark matters
    // only if no device is chosen at all.
    auto StandaloneCheck = [&](const CDevice& tDevice) {
        const uint8_t nMode = tDevice.m_tDeviceInfo.sys_cfg.fn_mode;
        if (nMode == 2 || nMode == 3 || tParam.ucSkipStandalone != 0)
            return;
        LOG_PRINT(ERROR, "SN: %s is not standalone mode\n", FieldText(tDevice.m_tDeviceInfo.unid).c_str());
        st.bNotStandalone = true;
    };
    // Adds to both lists without looking for duplicates, so an id named twice enters its devices
    // twice.
    auto Take = [&](const std::shared_ptr<CDevice>& pDevice) {
        st.vDevs.push_back(pDevice);
        st.vDevsParam.push_back(pDevice);
    };

    if (nPcis > 0)
    {
        if (nDevIds > 0)
        {
            LOG_PRINT(ERROR, "Pci and device cannot be set at the same time.");
            return -1;
        }
        // A slot choice fills only vDevs and leaves bDevIdSet at 0. The first unknown slot ends
        // the command.
        for (int i = 0; i < nPcis; ++i)
        {
            const std::string strPci = FieldText(tParam.aszPci[i]);
            const std::shared_ptr<CDevice> pDevice = GetDeviceByPcieSlot(strPci.c_str());
            if (!pDevice)
            {
                Print("[System Error]  Input  Pci %s is not in system.\n", strPci.c_str());
                return -1;
            }
            if (IsKw100(*pDevice))
                st.bKw100Met = true;
            else
                st.vDevs.push_back(pDevice);
        }
    }
    else if (nDevIds == 0)
    {
        for (const auto& pDevice : m_vDevice)
        {
            // KW100 devices are left out before the mode check and only remembered, so that an
            // empty result can be explained.
            if (IsKw100(*pDevice))
            {
                st.bKw100Met = true;
                continue;
            }
            StandaloneCheck(*pDevice);
            // No break here: each device that shares the first card's id is taken, and the package
            // and function steps narrow them down.
            if (DeviceIdOf(*pDevice) == nFirstCardId)
                Take(pDevice);
        }
    }
    else
    {
        st.bDevIdSet = 1;
        // A first entry of -1 means all devices except KW100; any further entries are ignored.
        if (tParam.anDevId[0] == -1)
        {
            for (const auto& pDevice : m_vDevice)
            {
                if (IsKw100(*pDevice))
                {
                    st.bKw100Met = true;
                    continue;
                }
                Take(pDevice);
            }
        }
        else
        {
            for (int i = 0; i < nDevIds; ++i)
            {
                const int nId = tParam.anDevId[i];
                std::shared_ptr<CDevice> pChosen;
                // The sign test precedes the cast because -2 would become 4,294,967,294 and could
                // match a card id. If several cards match, the last one wins.
                for (const T_AIC_INFO& tCard : m_tAicTable.aic_info)
                    if (nId >= 0 && tCard.aic_id == static_cast<uint32_t>(nId))
                        pChosen = tCard.device;
                // The device found here only shows that the id exists and which family it has; the
                // devices actually taken come from the loop below.
                if (!pChosen)
                    pChosen = GetDeviceByDevId(nId);
                if (!pChosen)
                {
                    Print("[System Error]  Input  dev %d is not in system.\n", nId);
                    return -1;
                }
                if (IsKw100(*pChosen))
                {
                    st.bKw100Met = true;
                    continue;
                }
                LOG_PRINT(DEBUG, "all devices size: %zu\n", m_vDevice.size());
                bool bMatched = false;
                for (const auto& pDevice : m_vDevice)
                {
                    StandaloneCheck(*pDevice);
                    if (IsKw100(*pDevice) || DeviceIdOf(*pDevice) != static_cast<uint32_t>(nId))
                        continue;
                    Take(pDevice);
                    bMatched = true;
                }
                // Reached when the lookup found a device but none in the list reports this id
                // through DeviceIdOf.
                if (!bMatched)
                {
                    Print("[System Error] Device id %d can not find in system.\n", nId);
                    return -1;
                }
            }
        }
    }

    if (st.vDevs.empty())
    {
        // The order sets which reason is given: with KW100 met, the special code is returned even
        // if other devices were also in the wrong mode.
        if (st.bKw100Met)
        {
            LOG_PRINT(DEBUG, "KW100 select another way to load device information.\n");
            return kKw100Only;
        }
        if (st.bNotStandalone)
        {
            Print("Find device is not standalone mode, try --loglevel=4 to see more details.\n");
            return -1;
        }
        LOG_PRINT(ERROR, "No card found in system. Please check driver version.\n");
        return -1;
    }
    return 0;
}

// Step 2: packages. A device is taken when it passes both this and the function step.
int CDeviceFileManage::FilterLoadPackages(T_LOAD_STATE& st)
{
    const T_DEV_PARAM& tParam = st.tParam;
    const int nPkgIds = Bounded(tParam.nPkgIdNum, QK_PARAM_PKG_IDS);
    st.vP.assign(st.vDevs.size(), 0);
    st.vQ.assign(st.vDevsParam.size(), 0);
    LOG_PRINT(DEBUG, "package cnt =%d \n", nPkgIds);
    if (nPkgIds == 0)
    {
        // The default is package 0. It adds to the counts only: without a package choice
        // vDevsParam is not filtered below.
        auto fnPkg0 = [](const CDevice& t) { return t.m_tDeviceInfo.sys_cfg.pkg_id == 0; };
        CountPkg(st.vDevs, st.vP, fnPkg0);
        CountPkg(st.vDevsParam, st.vQ, fnPkg0);
    }
    else
    {
        st.bPkgIdSet = 1;
        if (tParam.anPkgId[0] == -1)
        {
            auto fnAll = [](const CDevice&) { return true; };
            CountPkg(st.vDevs, st.vP, fnAll);
            CountPkg(st.vDevsParam, st.vQ, fnAll);
        }
        else
        {
            // Packages 0 and 2 over devices in packages 0, 1 and 2 give counts 1, 0 and 1. Only
            // hits in vDevs decide whether an id is unknown; those in vDevsParam are just counted.
            for (int i = 0; i < nPkgIds; ++i)
            {
                const int nPkg = tParam.anPkgId[i];
                auto fnPkg = [nPkg](const CDevice& t) { return t.m_tDeviceInfo.sys_cfg.pkg_id == nPkg; };
                const int nHits = CountPkg(st.vDevs, st.vP, fnPkg);
                CountPkg(st.vDevsParam, st.vQ, fnPkg);
                if (nHits == 0)
                {
                    Print("[System Error]  Input die id %d is not in system.\n", nPkg);
                    return -1;
                }
            }
        }
    }
    LOG_PRINT(DEBUG, "before m_pDevListDevParam.size() = %d \n", static_cast<int>(st.vDevsParam.size()));
    if (st.bPkgIdSet)
    {
        DeviceList vKept;
        for (size_t i = 0; i < st.vDevsParam.size(); ++i)
            if (st.vQ[i] != 0)
                vKept.push_back(st.vDevsParam[i]);
        // Replaces the list only after the scan, because vQ is matched to the old positions.
        st.vDevsParam.swap(vKept);
    }
    LOG_PRINT(DEBUG, "after m_pDevListDevParam.size() = %d \n", static_cast<int>(st.vDevsParam.size()));
    return 0;
}

// Step 3: device functions.
int CDeviceFileManage::FilterLoadFunctions(T_LOAD_STATE& st)
{
    const T_DEV_PARAM& tParam = st.tParam;
    const int nFnIds = Bounded(tParam.nDevFnIdNum, QK_PARAM_FN_IDS);
    LOG_PRINT(DEBUG, "dev fn cnt =%d \n", nFnIds);
    if (nFnIds == 0)
    {
        // Devices with package/pfn 0/0, 0/1 and 1/0, all physical, end at counts 2, 1 and 1, so
        // only the first is taken later.
        const int nHits = CountPkg(st.vDevs, st.vP,
                                   [](const CDevice& t) { return t.m_tDeviceInfo.sys_cfg.pfn == 0 && !IsVirtualFunction(t); });
        // Fallback for lists without any physical function 0. A hit in an unwanted package also
        // counts, and then the fallback does not run.
        if (nHits == 0)
            CountPkg(st.vDevs, st.vP, [](const CDevice& t) { return FunctionIdOf(t) == 0; });
        return 0;
    }
    st.bFnIdSet = 1;
    if (!st.bDevIdSet)
    {
        // Without a device id choice the functions are searched in the whole table, KW100
        // included, and the devices from step 1 are dropped.
        st.vDevs.clear();
        if (tParam.anDevFnId[0] == -1)
            st.vDevs = m_vDevice;
        else
            for (int i = 0; i < nFnIds; ++i)
            {
                const int nFn = tParam.anDevFnId[i];
                bool bHit = false;
                for (const auto& pDevice : m_vDevice)
                    if (FunctionIdOf(*pDevice) == static_cast<uint32_t>(nFn))
                    {
                        st.vDevs.push_back(pDevice);
                        bHit = true;
                    }
                if (!bHit)
                {
                    Print("[System Error]  Input dev fn id %d is not in system.\n", nFn);
                    return -1;
                }
            }
        // Restores one count per device after the list was replaced. Package points are lost with
        // it, but step 4 does not read the counts in this case.
        st.vP.assign(st.vDevs.size(), 0);
    }
    else if (tParam.anDevFnId[0] == -1)
    {
        CountPkg(st.vDevs, st.vP, [](const CDevice&) { return true; });
    }
    else
    {
        // Here only the devices already chosen are scored. LoadDevice still rejects the
        // combination afterwards, so this path mainly decides which message appears first.
        for (int i = 0; i < nFnIds; ++i)
        {
            const int nFn = tParam.anDevFnId[i];
            if (CountPkg(st.vDevs, st.vP, [nFn](const CDevice& t) { return FunctionIdOf(t) == static_cast<uint32_t>(nFn); }) == 0)
            {
                Print("[System Error]  Input dev fn id %d is not in system.\n", nFn);
                return -1;
            }
        }
    }
    return 0;
}

// Step 4: the first die of every device taken, and its channel.
int CDeviceFileManage::TakeFirstDies(T_LOAD_STATE& st, std::vector<std::shared_ptr<CDie>>& vDies,
                                     std::vector<std::shared_ptr<CSMI>>& vSmis)
{
    // True exactly when step 3 rebuilt the list by function id; each entry there is already a
    // wanted one.
    const bool bTakeAll = st.bFnIdSet && !st.bDevIdSet;
    DeviceList vTaken;
    for (size_t i = 0; i < st.vDevs.size(); ++i)
    {
        // One point from the package step and one from the function step make 2; a device with a
        // single point is passed over.
        if (!bTakeAll && st.vP[i] != 2)
            continue;
        const std::shared_ptr<CDevice>& pDevice = st.vDevs[i];
        vTaken.push_back(pDevice);
        // A missing first die stops the load at once: vDies and vSmis keep what was added so far,
        // and vDevs is still the unfiltered list.
        const std::shared_ptr<CDie> pDie = pDevice->GetDie(0);
        if (!pDie)
        {
            LOG_PRINT(ERROR, "No die found in system.");
            return -1;
        }
        LOG_PRINT(DEBUG, "Find device fn id: %d\n", static_cast<int>(FunctionIdOf(*pDevice)));
        vDies.push_back(pDie);
        // Device, die and channel are appended in the same pass, so the same index in all three
        // lists belongs to one device.
        vSmis.push_back(pDie->m_pSmi);
    }
    st.vDevs.swap(vTaken);
    return 0;
}

} // namespace qktools
