// The views of `vgpu video`: the channel tables of each kx100 die's virtual functions with their
// bus ids, per-VF utilisation and the VF status list.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "VideoMonitor.h"
#include "VideoTables.h"
#include "VideoViews.h"
#include "device/SMI.h"
#include "driver/FieldText.h"
#include "driver/GfxGetters.h"
#include "driver/SmiCommands.h"
#include "log/LogManager.h"
#include "log/Owners.h"
#include "profiler_app.h"
#include "profiler_case.h"
#include "telemetry/VfVideoUtil.h"

using namespace qktools;

namespace {

/// The bus-id text of function nFn of the die's list; empty for a function the list has no entry for.
std::string BusIdText(const T_VF_BDF_LIST& tList, uint32_t nFn)
{
    if (nFn >= QK_VF_FUNCTIONS)
        return "";
    return FieldText(tList.entry[nFn].text);
}

std::string VfIdText(int nDev, int nDie, int nPfn, int nVf, int nChn, const std::string& strCore)
{
    char ac[128];
    std::snprintf(ac, sizeof ac, "%d:%d:%d:%d:%3d:%s", nDev, nDie, nPfn, nVf, nChn, strCore.c_str());
    return ac;
}

int PrintVfTable(const T_VIDEO_TABLE& t)
{
    VideoMonitor* pMon = VideoMonitor::GetInstance();
    ProfilerCase* pCase = ProfilerCase::GetInstance();
    const bool bDebug = ProfilerApp::GetInstance()->GetOptionFlag(OPT_DEBUG) != 0;
    PrintVideoHeader(t, "DDPVCC", true);
    int nRow = 1;
    for (const auto& pDev : pCase->m_vecDevInfo)
    {
        if (BoardFamily(pDev->type) != EBoardFamily::KX100)
            continue;
        for (const auto& pDie : pDev->vecDie)
        {
            const int nPfn = pDie->tFuncInfo.pfn;
            std::memset(pMon->Entries(), 0, VIDEO_ENTRY_SIZE);
            T_VF_BDF_LIST tBdf{};
            const int nCount = pMon->CopyDieData(static_cast<int>(pDie->dieindex), pMon->Entries(),
                                                 static_cast<int>(VIDEO_ENTRY_SIZE));
            if (bDebug)
                std::printf("share mem data[dev%d, pfn%d]: [channel=%d]\n", pDev->dev, nPfn, nCount);
            if (!pDie->pSmi || pDie->pSmi->GetBdf(&tBdf) != 0)
            {
                LOG_LINE(ERROR, " get bdf info error[dev%d, pf%d]", pDev->dev, nPfn);
                continue;
            }
            std::memcpy(pMon->Bdf(), &tBdf, sizeof tBdf);
            // Entries that did not fit the entry buffer were not copied: such a die shows nothing.
            const size_t nBytes = sizeof(T_VIDEO_CHANNEL_ENTRY) * static_cast<size_t>(nCount > 0 ? nCount : 0);
            if (nCount <= 0 || nBytes >= VIDEO_ENTRY_SIZE)
                continue;
            std::vector<T_VIDEO_CHANNEL_ENTRY> vec(static_cast<size_t>(nCount));
            std::memcpy(vec.data(), pMon->Entries(), nBytes);
            if (bDebug)
            {
                for (size_t k = 0; k < vec.size(); ++k)
                {
                    const T_VIDEO_CHANNEL_ENTRY& e = vec[k];
                    const uint32_t nFn = e.fn;
                    PrintVideoRow(t, static_cast<int>(k + 1),
                                  VfIdText(VideoField(&e, 16), VideoField(&e, 12), nPfn, static_cast<int>(nFn) - 1,
                                           VideoField(&e, 8), std::to_string(VideoField(&e, 28))),
                                  BusIdText(tBdf, nFn).c_str(), e.entry.raw + t.nBlockAt);
                }
                std::printf("\n");
                continue;
            }
            for (uint32_t v = 0; v < 7; ++v)
            {
                for (const T_VIDEO_CHANNEL_ENTRY& e : vec)
                {
                    const uint32_t nFn = e.fn;
                    if (nFn != v + 1 || static_cast<uint32_t>(VideoField(&e, 36)) != t.nKind || VideoField(&e, 24) == 0)
                        continue;
                    const int32_t nDevId = VideoField(&e, 16), nDieId = VideoField(&e, 12), nChn = VideoField(&e, 8),
                                  nCore = VideoField(&e, 28);
                    if (!VideoIdsInRange(nDevId, nDieId, nChn, nCore))
                    {
                        LOG_LINE(ERROR, " deviceid/dieid/channel/core value error %d:%d:%d:%d", nDevId, nDieId, nChn,
                                 nCore);
                        continue;
                    }
                    PrintVideoRow(t, nRow,
                                  VfIdText(static_cast<int>(pDev->dev), static_cast<int>(pDie->dieid), nPfn,
                                           static_cast<int>(v), nChn == -1 ? nRow : nChn, VideoCoreText(nCore)),
                                  BusIdText(tBdf, v + 1).c_str(), e.entry.raw + t.nBlockAt);
                    ++nRow;
                }
            }
        }
    }
    std::printf("\n\n\n");
    return 0;
}

} // namespace

int ShowVfVideo(uint32_t nArgument)
{
    LOG_LINE(INFO, " video cmd = %d\n", static_cast<int>(nArgument));
    switch (nArgument)
    {
    case 0:
        PrintVfTable(VideoBasicTable());
        break;
    case 1:
        PrintVfTable(VideoEncodeTable());
        break;
    case 2:
        PrintVfTable(VideoDecodeTable());
        break;
    case 3:
        PrintVfTable(VideoRcTable());
        break;
    case 4:
        PrintVfTable(VideoBasicTable());
        PrintVfTable(VideoEncodeTable());
        PrintVfTable(VideoDecodeTable());
        PrintVfTable(VideoRcTable());
        break;
    case 5:
        PrintVfVideoUtilization();
        break;
    default:
        std::printf("[ERROR]: Unknown Video command argument[%d]\n", static_cast<int>(nArgument));
        break;
    }
    return 0;
}

int PrintVfVideoUtilization()
{
    char acLine[256];
    std::string strEnc = "------------------------VF ENCODE UTILIZATION-----------------------\n";
    std::string strDec = "------------------------VF DECODE UTILIZATION-----------------------\n";
    std::snprintf(acLine, sizeof acLine, "%5s %10s %10s %14s %10s %10s\n", "AIC", "PF", "VF", "PCIe_Bus_Id", "Channel",
                  "Enc(%)");
    strEnc += acLine;
    std::snprintf(acLine, sizeof acLine, "%5s %10s %10s %14s %10s %10s\n", "AIC", "PF", "VF", "PCIe_Bus_Id", "Channel",
                  "Dec(%)");
    strDec += acLine;
    VideoMonitor* pMon = VideoMonitor::GetInstance();
    ProfilerCase* pCase = ProfilerCase::GetInstance();
    uint64_t nEclk = 1050, nDclk = 1100, nVclk = 1000;
    uint8_t* pFirst = pMon->Data();
    uint8_t* pSecond = pMon->Data() + VIDEO_VF_AREA;
    for (const auto& pDev : pCase->m_vecDevInfo)
    {
        if (BoardFamily(pDev->type) != EBoardFamily::KX100)
            continue;
        if (pDev->pSmi)
        {
            const std::vector<uint64_t> vec = pDev->pSmi->GetClocks(-1, 25);
            if (vec.size() > 7)
            {
                nEclk = vec[7] / 1000000;
                nDclk = vec[4] / 1000000;
                nVclk = vec[0] / 1000000;
            }
        }
        LOG_LINE(INFO, " eclk=%d, dclk=%d, vclk=%d", static_cast<int>(nEclk), static_cast<int>(nDclk),
                 static_cast<int>(nVclk));
        for (const auto& pDie : pDev->vecDie)
        {
            if (!pDie->pSmi)
                continue;
            // The read of 8 functions writes at most this much of an area: zeroing more would make
            // pages resident that no read ever writes.
            const size_t nSample = std::min<size_t>(VIDEO_VF_AREA, QK_VF_PERF_HEAD + 8 * QK_VF_VIDEO_PERF_SIZE);
            pMon->ZeroData();
            std::memset(pFirst, 0, nSample);
            std::memset(pSecond, 0, nSample);
            qktools_vf_perf_info_t tReq{0, 1, 0xFF};
            const int nR0 = pDie->pSmi->VfPerfRead(&tReq, pFirst, VIDEO_VF_AREA);
            LOG_LINE(INFO, " qktools_get_sharememory ret0=%d", nR0);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const int nR1 = pDie->pSmi->VfPerfRead(&tReq, pSecond, VIDEO_VF_AREA);
            LOG_LINE(INFO, " qktools_get_sharememory ret1=%d", nR1);
            if (nR0 < 0 || nR1 < 0)
            {
                std::memset(pFirst, 0, nSample);
                std::memset(pSecond, 0, nSample);
            }
            // A fresh zeroed block per die: zeroing the used one would touch all of its 29 MiB.
            qktools::MallocPtr<T_VF_VIDEO_UTIL_SET> pUtil(
                static_cast<T_VF_VIDEO_UTIL_SET*>(std::calloc(1, sizeof(T_VF_VIDEO_UTIL_SET))));
            if (!pUtil)
            {
                LOG_LINE(ERROR, " malloc res_util fail and return.");
                return -1;
            }
            if (CalVfVideoUtil({pFirst, VIDEO_VF_AREA}, {pSecond, VIDEO_VF_AREA}, pUtil.get(), nEclk, nVclk, nDclk, 8, 0,
                               false) != 0)
            {
                pUtil.reset(static_cast<T_VF_VIDEO_UTIL_SET*>(std::calloc(1, sizeof(T_VF_VIDEO_UTIL_SET))));
                if (!pUtil)
                    return -1;
            }
            T_VF_BDF_LIST tBdf{};
            const int nPfn = pDie->tFuncInfo.pfn;
            if (pDie->pSmi->GetBdf(&tBdf) != 0)
            {
                LOG_LINE(ERROR, " get bdf info error[dev%d, pf%d]", pDev->dev, nPfn);
                continue;
            }
            for (uint32_t v = 1; v <= 7; ++v)
            {
                const T_VF_VIDEO_UTIL& tSlot = pUtil->vf[v];
                if (tSlot.vf_index != v)
                    continue;
                const std::string strBus = BusIdText(tBdf, v);
                std::snprintf(acLine, sizeof acLine, "%5d %10d %10d %14s %10s %10.2f\n", pDev->dev, nPfn, v - 1,
                              strBus.c_str(), "-", static_cast<double>(tSlot.encUtil));
                strEnc += acLine;
                std::snprintf(acLine, sizeof acLine, "%5d %10d %10d %14s %10s %10.2f\n", pDev->dev, nPfn, v - 1,
                              strBus.c_str(), "-", static_cast<double>(tSlot.decUtil));
                strDec += acLine;
                // Counts beyond the arrays are the producer's fault: only what the records hold is read.
                const uint32_t nProcs = std::min<uint32_t>(tSlot.process_count, QK_UTIL_MAX_PROCESSES);
                for (uint32_t i = 0; i < nProcs; ++i)
                {
                    const T_PROCESS_UTIL& tProc = tSlot.process[i];
                    const uint32_t nChns = std::min<uint32_t>(tProc.chnCount, QK_UTIL_MAX_CHANNELS);
                    for (uint32_t j = 0; j < nChns; ++j)
                    {
                        const T_CHANNEL_UTIL& c = tProc.chn[j];
                        const uint32_t nType = c.eModuleType;
                        if (nType == 0)
                        {
                            std::snprintf(acLine, sizeof acLine, "%53u %10.2f\n", static_cast<unsigned>(c.chnid),
                                          static_cast<double>(c.encUtil));
                            strEnc += acLine;
                        }
                        else if (nType == 1)
                        {
                            std::snprintf(acLine, sizeof acLine, "%53u %10.2f\n", static_cast<unsigned>(c.chnid),
                                          static_cast<double>(c.decUtil));
                            strDec += acLine;
                        }
                    }
                }
                const std::string strRule = "  " + std::string(66, '-') + "\n";
                strEnc += strRule;
                strDec += strRule;
            }
        }
    }
    std::memset(pFirst, 0, std::min<size_t>(VIDEO_VF_AREA, QK_VF_PERF_HEAD + 8 * QK_VF_VIDEO_PERF_SIZE));
    std::memset(pSecond, 0, std::min<size_t>(VIDEO_VF_AREA, QK_VF_PERF_HEAD + 8 * QK_VF_VIDEO_PERF_SIZE));
    std::printf("%s\n\n", strEnc.c_str());
    std::printf("%s\n\n", strDec.c_str());
    std::printf("\n\n");
    return 0;
}

int PrintVfStatus()
{
    try
    {
        using Key = std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>;
        std::map<Key, uint32_t> mapStatus;
        VideoMonitor* pMon = VideoMonitor::GetInstance();
        for (const auto& pDev : ProfilerCase::GetInstance()->m_vecDevInfo)
        {
            if (BoardFamily(pDev->type) != EBoardFamily::KX100)
                continue;
            for (const auto& pDie : pDev->vecDie)
            {
                const uint32_t nPfn = pDie->tFuncInfo.pfn;
                uint32_t nBitmap = 0;
                if (!pDie->pSmi || pDie->pSmi->GetVfEnableBitmap(&nBitmap) != 0)
                {
                    LOG_LINE(ERROR, " get vf enable bitmap fail and continue[dev=%d, pfn=%u]\n", pDev->dev, nPfn);
                    continue;
                }
                for (uint32_t v = 1; v <= 7; ++v)
                    if ((nBitmap >> v) & 1)
                        mapStatus[Key{pDev->dev, pDie->dieid, nPfn, v - 1}] = 0;
                std::memset(pMon->Entries(), 0, VIDEO_ENTRY_SIZE);
                const int nCount = pMon->CopyDieData(static_cast<int>(pDie->dieindex), pMon->Entries(),
                                                     static_cast<int>(VIDEO_ENTRY_SIZE));
                const size_t nBytes = sizeof(T_VIDEO_CHANNEL_ENTRY) * static_cast<size_t>(nCount > 0 ? nCount : 0);
                if (nCount <= 0 || nBytes >= VIDEO_ENTRY_SIZE)
                    continue;   // nothing was copied
                for (int k = 0; k < nCount; ++k)
                {
                    T_VIDEO_CHANNEL_ENTRY e;
                    std::memcpy(&e, pMon->Entries() + static_cast<size_t>(k) * sizeof e, sizeof e);
                    const uint32_t nFn = e.fn;
                    if (nFn >= QK_VF_FUNCTIONS)
                        continue;   // no such PCI function on a die
                    ++mapStatus[Key{pDev->dev, pDie->dieid, nPfn, nFn - 1}];
                }
            }
        }
        const char* pcType = ProfilerApp::GetInstance()->GetParam("type");
        const std::string strFilter = pcType ? pcType : "";
        std::printf("--------------VF STATUS--------------\n");
        std::printf("%-10s %-15s %10s\n", "#", "DDPV", "STATUS");
        int nRow = 0;
        for (const auto& [tKey, nCount] : mapStatus)
        {
            const char* pcState = nCount > 0 ? "busy" : "idle";
            if (!strFilter.empty() && strFilter != pcState)
                continue;
            ++nRow;
            char acRow[32], acKey[64];
            std::snprintf(acRow, sizeof acRow, "[%-3d]", nRow);
            std::snprintf(acKey, sizeof acKey, "%d:%d:%d:%d", std::get<0>(tKey), std::get<1>(tKey), std::get<2>(tKey),
                          static_cast<int>(std::get<3>(tKey)));
            std::printf("%-10s %-15s %10s\n", acRow, acKey, nCount > 0 ? "busy" : "*idle");
        }
        std::printf("\n");
        return 0;
    }
    catch (const std::exception&)
    {
        LOG_LINE(ERROR, " the function is abnomal return. ");
    }
    return -1;
}
