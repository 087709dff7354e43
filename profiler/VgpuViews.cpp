// The views of `vgpu video`: the channel tables of each kx100 die's virtual functions with their
// bus ids, per-VF utilisation and the VF status list.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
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
#include "profiler_exit.h"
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

} // namespace

namespace {

/// The rows of table k that die nSlot of the pass holds, read for it; nRow the running label. False
/// once the run is stopped.
bool PrintVfDie(const T_VIDEO_PASS& tPass, size_t nSlot, size_t k, int& nRow)
{
    const T_VIDEO_TABLE& t = *tPass.vTables[k];
    int32_t anValues[16] = {};
    T_VIDEO_ROW_HEAD h{};
    const T_VIDEO_SLOT& tSlot = tPass.vSlots[nSlot];
    const T_DEV_INFO& tDev = *tSlot.pDev;
    const T_DIE_INFO& tDie = *tSlot.pDie;
    const int nPfn = tDie.tFuncInfo.pfn;
    if (tPass.bDebug)
        std::printf("share mem data[dev%d, pfn%d]: [channel=%d]\n", tDev.dev, nPfn, tSlot.nChannels);
    if (!tSlot.bBdf)
    {
        LOG_LINE(ERROR, " get bdf info error[dev%d, pf%d]", tDev.dev, nPfn);
        return true;
    }
    if (tSlot.nChannels <= 0)
        return true;
    if (tPass.bDebug)
    {
        int nLabel = 0;
        for (const T_VIDEO_ROW& r : tSlot.vRows)
        {
            if (VideoStopRequested())
                return false;
            tPass.Row(r, k, h, anValues);
            PrintVideoValues(t, ++nLabel,
                             VfIdText(h.nDevId, h.nDieId, nPfn, static_cast<int>(r.nFn) - 1, h.nChn,
                                      std::to_string(h.nCore)),
                             BusIdText(tSlot.tBdf, r.nFn).c_str(), anValues);
        }
        std::printf("\n");
        return true;
    }
    // The rows come grouped by VF, each VF's in entry order.
    for (const T_VIDEO_ROW& r : tSlot.vRows)
    {
        if (VideoStopRequested())
            return false;
        if (!tPass.Row(r, k, h, anValues))
            continue;   // another kind
        if (!VideoIdsInRange(h.nDevId, h.nDieId, h.nChn, h.nCore))
        {
            LOG_LINE(ERROR, " deviceid/dieid/channel/core value error %d:%d:%d:%d", h.nDevId, h.nDieId, h.nChn,
                     h.nCore);
            continue;
        }
        const uint32_t v = r.nFn - 1;
        PrintVideoValues(t, nRow,
                         VfIdText(static_cast<int>(tDev.dev), static_cast<int>(tDie.dieid), nPfn, static_cast<int>(v),
                                  h.nChn == -1 ? nRow : h.nChn, VideoCoreText(h.nCore)),
                         BusIdText(tSlot.tBdf, v + 1).c_str(), anValues);
        ++nRow;
    }
    return true;
}

} // namespace

int PrintVfTable(T_VIDEO_PASS& tPass, size_t k)
{
    if (VideoStopRequested())
        return 0;
    PrintVideoHeader(*tPass.vTables[k], "DDPVCC", true);
    int nRow = 1;
    for (size_t nSlot = 0; nSlot < tPass.vSlots.size(); ++nSlot)
    {
        if (!VideoMonitor::GetInstance()->LoadVfRows(tPass, nSlot) || !PrintVfDie(tPass, nSlot, k, nRow))
            return 0;
        tPass.ReleaseRows(nSlot);
    }
    std::printf("\n\n\n");
    return 0;
}

int ShowVfVideo(uint32_t nArgument)
{
    LOG_LINE(INFO, " video cmd = %d\n", static_cast<int>(nArgument));
    if (nArgument == 5)
    {
        PrintVfVideoUtilization();
        return 0;
    }
    if (nArgument > 5)
    {
        std::printf("[ERROR]: Unknown Video command argument[%d]\n", static_cast<int>(nArgument));
        return 0;
    }
    // Each table reads each die for itself: a pass holds one die's rows.
    T_VIDEO_PASS tPass;
    tPass.vTables = VideoTablesOf(nArgument);
    tPass.bDebug = ProfilerApp::GetInstance()->GetOptionFlag(OPT_DEBUG) != 0;
    VideoMonitor::GetInstance()->BuildVfPass(tPass);
    for (size_t k = 0; k < tPass.vTables.size(); ++k)
        PrintVfTable(tPass, k);
    return 0;
}

namespace {

/// Text written out in chunks of one reused buffer. Nothing is written once the run is stopped: no
/// part of a pass is printed after its stop.
class CChunkedOut
{
public:
    CChunkedOut() { m_str.reserve(kChunk); }
    ~CChunkedOut() { Flush(); }
    template <class... A>
    void Line(const char* pcFormat, A... a)
    {
        char ac[256];
        const int n = std::snprintf(ac, sizeof ac, pcFormat, a...);
        m_str.append(ac, static_cast<size_t>(std::clamp(n, 0, static_cast<int>(sizeof ac) - 1)));
        if (m_str.size() >= kChunk)
            Flush();
    }
    void Text(const std::string& str)
    {
        m_str += str;
        if (m_str.size() >= kChunk)
            Flush();
    }
    void Flush()
    {
        // In whole lines that fit the line-buffered stream's buffer: each reaches the output in a
        // write of its own that ends a line, so a write a stop gives up leaves no half line behind
        // (a larger block is cut by the stream wherever its buffer ends).
        for (size_t nAt = 0; nAt < m_str.size() && !VideoStopRequested();)
        {
            size_t nLen = std::min(m_str.size() - nAt, kPiece);
            if (nAt + nLen < m_str.size())
                if (const void* pv = ::memrchr(m_str.data() + nAt, '\n', nLen))
                    nLen = static_cast<size_t>(static_cast<const char*>(pv) - (m_str.data() + nAt)) + 1;
            std::fwrite(m_str.data() + nAt, 1, nLen, stdout);
            nAt += nLen;
        }
        m_str.clear();
    }

private:
    static constexpr size_t kChunk = 64 * 1024;
    static constexpr size_t kPiece = 4096;   // within the stream's buffer (BUFSIZ)
    std::string m_str;
};

/// Zeroes what CalVfVideoUtil wrote into a zeroed result set, so that it is zeroed again without
/// touching the rest of its 29 MiB.
void ResetUtilSet(T_VF_VIDEO_UTIL_SET& t)
{
    for (T_VF_VIDEO_UTIL& tVf : t.vf)
    {
        const uint32_t nProcs = std::min<uint32_t>(tVf.process_count, QK_UTIL_MAX_PROCESSES);
        if (tVf.valid || nProcs)
            std::memset(&tVf, 0, offsetof(T_VF_VIDEO_UTIL, process) + nProcs * sizeof(T_PROCESS_UTIL));
    }
    std::memset(&t, 0, offsetof(T_VF_VIDEO_UTIL_SET, vf));
}

/// The decoder section of a pass, kept while the encoder section is printed die by die: a line for
/// each VF and its decoder channels' ids and figures, a few bytes a channel, so that each die is
/// sampled once for both sections.
class CDecoderSection
{
public:
    void Vf(int nDev, int nPfn, int nVf, std::string strBus, double dDec)
    {
        m_vVfs.push_back(T_VF{nDev, nPfn, nVf, std::move(strBus), dDec, m_vGroups.size(), 0});
    }
    /// A decoder channel of the last VF.
    void Channel(uint32_t nChn, double dDec)
    {
        T_VF& t = m_vVfs.back();
        if (t.nChannels % kGroup == 0)
            m_vGroups.push_back(m_oStore.Begin());
        m_oStore.Put(nChn);
        PutShownFigure(m_oStore, dDec);
        ++t.nChannels;
    }
    /// False once the run is stopped.
    bool Print(CChunkedOut& oOut, const std::string& strRule) const
    {
        for (const T_VF& t : m_vVfs)
        {
            if (VideoStopRequested())
                return false;
            oOut.Line("%5d %10d %10d %14s %10s %10.2f\n", t.nDev, t.nPfn, t.nVf, t.strBus.c_str(), "-", t.dDec);
            for (uint32_t i = 0; i < t.nChannels; i += kGroup)
            {
                CVideoRowStore::CReader r = m_oStore.Read(m_vGroups[t.nFirstGroup + i / kGroup]);
                for (uint32_t j = i; j < std::min(t.nChannels, i + kGroup); ++j)
                {
                    if (VideoStopRequested())
                        return false;
                    const auto nChn = static_cast<unsigned>(r.Next());
                    oOut.Line("%53u %10.2f\n", nChn, NextShownFigure(r));
                }
            }
            oOut.Text(strRule);
        }
        return true;
    }

private:
    // Channels of a store record: 16 bytes each at most (an id and a figure's mark and bits).
    static constexpr uint32_t kGroup = 30;
    struct T_VF
    {
        int nDev, nPfn, nVf;
        std::string strBus;
        double dDec;
        size_t nFirstGroup;
        uint32_t nChannels;
    };
    std::vector<T_VF> m_vVfs;
    std::vector<uint64_t> m_vGroups;   // the store's record of each group of kGroup channels
    CVideoRowStore m_oStore;
};

/// One die's VFs from its result set: their encoder lines printed, their decoder lines kept.
void TakeDieUtil(CChunkedOut& oOut, CDecoderSection& oDecoder, const T_VF_VIDEO_UTIL_SET& tUtil,
                 const T_VF_BDF_LIST& tBdf, int nDev, int nPfn, const std::string& strRule)
{
    for (uint32_t v = 1; v <= 7; ++v)
    {
        const T_VF_VIDEO_UTIL& tSlot = tUtil.vf[v];
        if (tSlot.vf_index != v)
            continue;
        std::string strBus = BusIdText(tBdf, v);
        oOut.Line("%5d %10d %10d %14s %10s %10.2f\n", nDev, nPfn, static_cast<int>(v - 1), strBus.c_str(), "-",
                  tSlot.encUtil);
        oDecoder.Vf(nDev, nPfn, static_cast<int>(v - 1), std::move(strBus), tSlot.decUtil);
        // Counts beyond the arrays are the producer's fault: only what the records hold is read.
        const uint32_t nProcs = std::min<uint32_t>(tSlot.process_count, QK_UTIL_MAX_PROCESSES);
        for (uint32_t i = 0; i < nProcs; ++i)
        {
            const T_PROCESS_UTIL& tProc = tSlot.process[i];
            const uint32_t nChns = std::min<uint32_t>(tProc.chnCount, QK_UTIL_MAX_CHANNELS);
            for (uint32_t j = 0; j < nChns; ++j)
            {
                const T_CHANNEL_UTIL& c = tProc.chn[j];
                const uint32_t nKind = c.eModuleType;
                if (nKind == 0)
                    oOut.Line("%53u %10.2f\n", static_cast<unsigned>(c.chnid), c.encUtil);
                else if (nKind == 1)
                    oDecoder.Channel(c.chnid, c.decUtil);
                // other kinds add no line
            }
        }
        oOut.Text(strRule);
    }
}

} // namespace

int PrintVfVideoUtilization()
{
    VideoMonitor* pMon = VideoMonitor::GetInstance();
    ProfilerCase* pCase = ProfilerCase::GetInstance();
    constexpr uint64_t kDefaultEclk = 1050, kDefaultDclk = 1100, kDefaultVclk = 1000;
    uint64_t nEclk = kDefaultEclk, nDclk = kDefaultDclk, nVclk = kDefaultVclk;
    uint8_t* pFirst = pMon->Data();
    uint8_t* pSecond = pMon->Data() + VIDEO_VF_AREA;
    // One result block for every die: calloc leaves it unbacked until written, and between dies only
    // what was written is zeroed again.
    qktools::MallocPtr<T_VF_VIDEO_UTIL_SET> pUtil(
        static_cast<T_VF_VIDEO_UTIL_SET*>(std::calloc(1, sizeof(T_VF_VIDEO_UTIL_SET))));
    if (!pUtil)
    {
        LOG_LINE(ERROR, " malloc res_util fail and return.");
        return -1;
    }
    size_t nFirstDirty = 0, nSecondDirty = 0;
    const std::string strRule = "  " + std::string(66, '-') + "\n";
    CChunkedOut oOut;
    // Each die is sampled once for both sections: its encoder lines are printed before the next die
    // is sampled, and only its decoder figures wait for the encoder section's end.
    CDecoderSection oDecoder;
    oOut.Text("------------------------VF ENCODE UTILIZATION-----------------------\n");
    oOut.Line("%5s %10s %10s %14s %10s %10s\n", "AIC", "PF", "VF", "PCIe_Bus_Id", "Channel", "Enc(%)");
    for (const auto& pDev : pCase->m_vecDevInfo)
    {
        if (BoardFamily(pDev->type) != EBoardFamily::KX100)
            continue;
        if (pDev->pSmi)
        {
            const std::vector<uint64_t> vec = pDev->pSmi->GetClocks(-1, 25);
            if (vec.size() > 7)
            {
                const T_VIDEO_CLOCKS_MHZ t =
                    VideoClocksMhz(vec, kKx100VideoClocks, {kDefaultVclk, kDefaultDclk, kDefaultEclk});
                nEclk = t.nEclk;
                nDclk = t.nDclk;
                nVclk = t.nVclk;
            }
        }
        LOG_LINE(INFO, " eclk=%d, dclk=%d, vclk=%d", static_cast<int>(nEclk), static_cast<int>(nDclk),
                 static_cast<int>(nVclk));
        for (const auto& pDie : VideoDiesOf(*pDev))
        {
            // Each die costs a 100 ms sample: a stop request ends the pass between two of them, the
            // rest unprinted.
            if (VideoStopRequested())
                return 0;
            if (!pDie->pSmi)
                continue;
            pMon->ZeroData();
            std::memset(pFirst, 0, nFirstDirty);
            std::memset(pSecond, 0, nSecondDirty);
            qktools_vf_perf_info_t tReq{0, 1, 0xFF};
            const int nR0 = pDie->pSmi->VfPerfRead(&tReq, pFirst, VIDEO_VF_AREA);
            nFirstDirty = VfReadExtent(pFirst);
            LOG_LINE(INFO, " qktools_get_sharememory ret0=%d", nR0);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const int nR1 = pDie->pSmi->VfPerfRead(&tReq, pSecond, VIDEO_VF_AREA);
            nSecondDirty = VfReadExtent(pSecond);
            LOG_LINE(INFO, " qktools_get_sharememory ret1=%d", nR1);
            const int nDev = static_cast<int>(pDev->dev), nPfn = pDie->tFuncInfo.pfn;
            // Which VFs the die has comes from the reads themselves: without them the die has no rows,
            // and that is said, as figures measured over nothing would be no figures.
            if (nR0 < 0 || nR1 < 0)
            {
                std::fprintf(stderr,
                             "[ERROR]: video counters of dev %d pf %d unreadable: its VFs' utilization is not shown\n",
                             nDev, nPfn);
                if (ProfilerApp::GetInstance()->ExitStatus() == PROFILER_STATUS_OK)
                    ProfilerApp::GetInstance()->SetExitStatus(PROFILER_STATUS_UNMEASURED);
                continue;
            }
            ResetUtilSet(*pUtil);
            if (CalVfVideoUtil({pFirst, VIDEO_VF_AREA}, {pSecond, VIDEO_VF_AREA}, pUtil.get(), nEclk, nVclk, nDclk, 8, 0,
                               false) != 0)
                ResetUtilSet(*pUtil);
            ReleaseFreedHeap();
            T_VF_BDF_LIST tBdf{};
            if (pDie->pSmi->GetBdf(&tBdf) != 0)
            {
                LOG_LINE(ERROR, " get bdf info error[dev%d, pf%d]", pDev->dev, nPfn);
                continue;
            }
            TakeDieUtil(oOut, oDecoder, *pUtil, tBdf, nDev, nPfn, strRule);
        }
    }
    std::memset(pFirst, 0, nFirstDirty);
    std::memset(pSecond, 0, nSecondDirty);
    pUtil.reset();
    oOut.Text("\n\n");
    oOut.Text("------------------------VF DECODE UTILIZATION-----------------------\n");
    oOut.Line("%5s %10s %10s %14s %10s %10s\n", "AIC", "PF", "VF", "PCIe_Bus_Id", "Channel", "Dec(%)");
    if (!oDecoder.Print(oOut, strRule))
        return 0;
    oOut.Text("\n\n");
    oOut.Text("\n\n");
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
            for (const auto& pDie : VideoDiesOf(*pDev))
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
                pMon->ZeroEntries();
                const int nCount = pMon->CopyDieData(static_cast<int>(pDie->dieindex), pMon->Entries(),
                                                     static_cast<int>(VIDEO_ENTRY_SIZE));
                const size_t nBytes = sizeof(T_VIDEO_CHANNEL_ENTRY) * static_cast<size_t>(nCount > 0 ? nCount : 0);
                if (nCount <= 0 || nBytes >= VIDEO_ENTRY_SIZE)
                    continue;   // nothing was copied
                for (int k = 0; k < nCount; ++k)
                {
                    T_VIDEO_CHANNEL_ENTRY e;
                    std::memcpy(&e, pMon->Entries() + static_cast<size_t>(k) * sizeof e, sizeof e);
                    // Function 0 is the physical function, no VF: its channels would make a row of
                    // a VF numbered -1 that does not exist. The PF's own video is `video`'s.
                    const uint32_t nFn = e.fn;
                    if (nFn == 0 || nFn >= QK_VF_FUNCTIONS)
                        continue;   // no VF of the die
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
            if (VideoStopRequested())
                return 0;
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
