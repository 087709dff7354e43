// The die records: one snapshot of the device model per die, and the -d/-i/-n selection.

#include <cstdio>
#include <set>

#include "driver/DriverNode.h"
#include "device/Device.h"
#include "device/DeviceFileManage.h"
#include "device/Die.h"
#include "device/SMI.h"
#include "driver/BoardFamily.h"
#include "driver/FieldText.h"
#include "log/LogManager.h"
#include "log/TextUtil.h"
#include "profiler_app.h"
#include "profiler_exit.h"

using namespace qktools;

namespace {

/// The die's id on its device: on a QK16 card the die number the card gives it, else the low byte
/// of its die_index.
uint32_t DieIdOf(const CDie& tDie, const CSMI& tSmi)
{
    // The card type is compared without regard to case, so "qk16" takes the same branch as "QK16".
    const bool bQk16 = StrEqualNoCase(tSmi.m_strCardType, "QK16");
    const uint32_t nWord = bQk16 ? static_cast<uint32_t>(tDie.m_tDieInfo.sys_cfg_sv.die_id_in_card)
                                 : static_cast<uint32_t>(tDie.m_tDieInfo.die_index);
    // The mask applies to both sources, so an id is within 0 to 255. On a card that is not a QK16,
    // a die_index of 0x0102 gives die id 2; the upper bits are left to abs_dev in InitDevice.
    return nWord & 0xFF;
}

// Taking the array by reference keeps its size N in the type, so one helper serves text fields of
// different lengths without a separate length argument.
template <size_t N>
void SetTextOrNA(char (&acField)[N], const std::string& strText)
{
    SetFieldText(acField, OrNA(strText));
}

// Callers dereference pointers right after a failed check has called this, with no return of their
// own. That holds only as long as EndProfiler does not come back.
[[noreturn]] void Fatal()
{
    EndProfiler(PROFILER_STATUS_FATAL);
}

} // namespace

// Walks every device and its dies, appends one record per die to m_vecDieInfo, then lets
// DeviceFileInit mark the selected ones. Returns 0 at the end and -1 when a std::exception was
// caught; the conditions that cannot be worked with end the process through Fatal instead. The
// list is not emptied here, so a further call would add to what it already holds.
int ProfilerApp::InitDevice()
{
    try
    {
        LOG_LINE(TRACE, " begin");
        if (!qktools_devmgr_init(nullptr))
        {
            // The library has said "Please update tools version"; no retry and no other card can help.
            if (const CDeviceFileManage* pMgr = CDeviceFileManage::GetInstance(); pMgr->IsDriverTooNew())
            {
                // Said on standard error too, where a supervisor's or a script's log keeps it, with
                // what the driver is and what these tools serve.
                const qktools_base_info_t& tBase = pMgr->LastBaseInfo();
                std::fprintf(stderr,
                             "[ERROR]: the driver's version %u.%u.%u is newer than this qkprofiler's %u.%u.%u: "
                             "please update the tools\n",
                             tBase.tools_ver_major, tBase.tools_ver_middle, tBase.tools_ver_minor, QK_NEED_VER_MAJOR,
                             QK_NEED_VER_MIDDLE, QK_NEED_VER_MINOR);
                Fatal();
            }
            // Tested after the driver version, so a driver that is too new stays fatal even with
            // the hot-plug option, while a plain lack of cards ends with the OK status and prints
            // nothing here.
            if (m_bGiven[OPT_HOTPLUG])
                EndProfiler(PROFILER_STATUS_OK);   // the supervisor starts the next worker
            std::puts("[ERROR]: No card found in system.");
            if (const std::string strHint = qktools_no_card_hint(); !strHint.empty())
            {
                // Standard output may be buffered while standard error is not; flushing first
                // keeps the hint behind the "No card" line when both go to the same place.
                std::fflush(stdout);
                std::fprintf(stderr, "[ERROR]: %s\n", strHint.c_str());
            }
            Fatal();
        }
        const int nDevNum = qktools_devmgr_get_device_count();
        if (nDevNum < 1)
        {
            std::printf("[ERROR]: get devNum fail[devNum:%d]\n", nDevNum);
            Fatal();
        }
        CDeviceFileManage* pMgr = CDeviceFileManage::GetInstance();
        for (int nDev = 0; nDev < nDevNum; ++nDev)
        {
            const std::shared_ptr<CDevice> pDev = pMgr->GetDeviceByIndex(nDev);
            if (!pDev)
            {
                std::printf("[ASSERT ERROR]: (ptDieInfo->pDev != nullptr) dev%d is null %s:%d %s\n", nDev, __FILE__,
                            __LINE__, "InitDevice");
                Fatal();
            }
            // Unlike a null device, one without dies is only reported. The loop goes on, so the
            // remaining devices still get their records.
            const int nDieCnt = pDev->GetDieNumber();
            if (nDieCnt < 1)
            {
                std::printf("[ERROR]: get dieCnt=%d in dev%d\n", nDieCnt, nDev);
                continue;
            }
            for (int nDie = 0; nDie < nDieCnt; ++nDie)
            {
                // The record is held by shared pointer because ProfilerCase copies the list: both
                // lists then point at the same records, and a flag set through one is seen through
                // the other.
                auto ptDieInfo = std::make_shared<T_DIE_INFO>();
                ptDieInfo->pDev = pDev;
                ptDieInfo->pDie = pDev->GetDie(nDie);
                if (!ptDieInfo->pDie)
                {
                    std::printf("[ASSERT ERROR]: (ptDieInfo->pDie != nullptr) die%d is null<dev=%d> %s:%d %s\n", nDie,
                                nDev, __FILE__, __LINE__, "InitDevice");
                    Fatal();
                }
                // Must be checked before the fields are filled, since DieIdOf and the tFuncInfo
                // assignment below both dereference it.
                ptDieInfo->pSmi = ptDieInfo->pDie->m_pSmi;
                if (!ptDieInfo->pSmi)
                {
                    std::printf("[ASSERT ERROR]: (ptDieInfo->pSmi != nullptr) smi%d is null<dev=%d, die=%d> %s:%d %s\n",
                                nDie, nDev, nDie, __FILE__, __LINE__, "InitDevice");
                    Fatal();
                }
                const CDevice& tDev = *pDev;
                const CDie& tDie = *ptDieInfo->pDie;
                ptDieInfo->type = static_cast<uint32_t>(FamilyOfBoardType(tDev.m_tDeviceInfo.board_type));
                ptDieInfo->dev = ProfilerDeviceId(tDev);
                ptDieInfo->dieindex = tDie.m_tDieInfo.die_index;
                ptDieInfo->deviceid = DieDeviceId(tDie.m_tDieInfo);
                ptDieInfo->dieid = DieIdOf(tDie, *ptDieInfo->pSmi);
                // Splits dieindex into bits 8 to 23 for abs_dev and the low byte for abs_die. A
                // dieindex of 0x00010203 gives abs_dev 0x0102 (258) and abs_die 3.
                ptDieInfo->abs_dev = (ptDieInfo->dieindex >> 8) & 0xFFFF;
                ptDieInfo->abs_die = ptDieInfo->dieindex & 0xFF;
                // DeviceFileInit matches the pfn option against this field, so it has to be filled
                // before the selection runs.
                ptDieInfo->tFuncInfo = ptDieInfo->pSmi->m_tSysCfg;
                SetTextOrNA(ptDieInfo->cardtype, FieldText(tDev.m_tDeviceInfo.card_type));
                SetTextOrNA(ptDieInfo->uuid, FieldText(tDev.m_tDeviceInfo.unid));
                SetTextOrNA(ptDieInfo->busid, FieldText(tDev.m_tDeviceInfo.pcie_slot));
                LOG_LINE(INFO, " Init device: dev<%d>, die<%d>, cardtype<%s>, uuid<%s>, busid<%s>, abs_dev<%d>, abs_die<%d>",
                         ptDieInfo->deviceid, ptDieInfo->dieid, FieldText(ptDieInfo->cardtype).c_str(),
                         FieldText(ptDieInfo->uuid).c_str(), FieldText(ptDieInfo->busid).c_str(), ptDieInfo->abs_dev,
                         ptDieInfo->abs_die);
                // The size before the push is the position the record is about to take. The move
                // below empties ptDieInfo, so anything that reads the record through it has to
                // stay above.
                ptDieInfo->nIndex = static_cast<uint32_t>(m_vecDieInfo.size());
                m_vecDieInfo.push_back(std::move(ptDieInfo));
            }
        }
        // Runs once all records exist, because the ids a user may name are collected from the
        // whole list.
        DeviceFileInit();
        LOG_LINE(TRACE, " end");
        return 0;
    }
    catch (const std::exception&)
    {
        LOG_LINE(ERROR, " Device Init fail");
    }
    return -1;
}

// Selects the records whose device, die and pfn ids are all wanted. Flags are only ever raised
// here, so a record that is not matched keeps the values it had.
int ProfilerApp::DeviceFileInit()
{
    try
    {
        // Sets drop repeats: two dies of one device add its dev id once.
        std::set<int> setDev, setDie, setPfn;
        for (const auto& p : m_vecDieInfo)
        {
            setDev.insert(static_cast<int>(p->dev));
            setDie.insert(static_cast<int>(p->dieid));
            setPfn.insert(p->tFuncInfo.pfn);
        }
        // Every listed id must be present; without the option every present one is selected.
        auto Selected = [&](int nOpt, const std::vector<int>& vecIds, const std::set<int>& setPresent,
                            const char* pcInvalid) {
            // The default is every present id in ascending order. A given list is returned as it
            // stands, and a repeated id in it merely sets the same flags again.
            if (!m_bGiven[static_cast<size_t>(nOpt)])
                return std::vector<int>(setPresent.begin(), setPresent.end());
            for (const int nId : vecIds)
            {
                if (!setPresent.count(nId))
                {
                    // pcInvalid is used as the format itself, so each text passed in needs exactly
                    // one %d.
                    std::printf(pcInvalid, nId);
                    Fatal();
                }
            }
            return vecIds;
        };
        const std::vector<int> vecDev = Selected(OPT_DEVICEID, m_vecDevId, setDev, "[ERROR]: invalid device id :%d\n");
        const std::vector<int> vecDie = Selected(OPT_DIEID, m_vecDieId, setDie, "[ERROR]: invalid die id :%d\n");
        const std::vector<int> vecPfn = Selected(OPT_PFNID, m_vecPfnId, setPfn, "[ERROR]: invalid pfn id :%d\n");

        for (const int nDev : vecDev)
        {
            for (const int nDie : vecDie)
            {
                // Selected checks ids across all devices, not per device. If only device 0 has a
                // die 1, asking for devices 0 and 1 with die 1 passes there, and the pair of
                // device 1 and die 1 is refused below because this stays false.
                bool bFoundPair = false;
                for (const int nPfn : vecPfn)
                {
                    bool bMatched = false;
                    for (const auto& p : m_vecDieInfo)
                    {
                        if (static_cast<int>(p->dev) != nDev || static_cast<int>(p->dieid) != nDie)
                            continue;
                        // Set before the pfn is compared, so a wrong pfn on an existing die can be
                        // told apart from a die the device does not have.
                        bFoundPair = true;
                        if (p->tFuncInfo.pfn != nPfn)
                            continue;
                        bMatched = true;
                        p->bSelected = 1;
                        // Flags 0 to 28 are set for every selected die, 29 to 31 only with
                        // bPcieTraceFlags, so bCoreFlag needs at least 32 entries.
                        for (int nCore = 0; nCore <= 28; ++nCore)
                            p->bCoreFlag[nCore] = 1;
                        for (int nTrace = 29; nTrace <= 31 && m_tProgram.bPcieTraceFlags; ++nTrace)
                            p->bCoreFlag[nTrace] = 1;
                    }
                    // Without the pfn option vecPfn is the union over all dies: with pfn 0 on one
                    // die and pfn 1 on another, each die misses one value, which is no error.
                    if (!bMatched && m_bGiven[OPT_PFNID] && bFoundPair)
                    {
                        std::printf("[ERROR]: invalid pfn:%d for dev%d die:%d\n", nPfn, nDev, nDie);
                        Fatal();
                    }
                }
                // Likewise, a missing pair counts as an error only when die ids were given;
                // otherwise devices may differ in their dies.
                if (!bFoundPair && m_bGiven[OPT_DIEID])
                {
                    std::printf("[ERROR]: invalid dieid:%d for dev%d\n", nDie, nDev);
                    Fatal();
                }
            }
        }
        return 0;
    }
    catch (const std::exception&)
    {
        LOG_LINE(ERROR, " DeviceFileInit fail");
    }
    return -1;
}
