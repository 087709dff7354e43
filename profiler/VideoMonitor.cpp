// The video monitor of `video` and `vgpu video`, and the parser of the card's video records.

#include "VideoMonitor.h"

#include <malloc.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "VideoViews.h"
#include "device/SMI.h"
#include "driver/CategoryRequests.h"
#include "driver/GfxGetters.h"
#include "driver/SmiCommands.h"
#include "driver/TelemetryRecords.h"
#include "log/LogManager.h"
#include "log/NumberText.h"
#include "profiler_app.h"
#include "profiler_case.h"
#include "profiler_exit.h"

using namespace qktools;

namespace {

uint8_t* ZeroedBuffer(size_t n)
{
    // calloc hands large blocks out as fresh zero pages: nothing becomes resident until written.
    auto* p = static_cast<uint8_t*>(std::calloc(1, n));
    if (!p)
        throw std::bad_alloc();
    return p;
}

bool DebugGiven()
{
    return ProfilerApp::GetInstance()->GetOptionFlag(OPT_DEBUG) != 0;
}

/// The parsed entries do not fit the nCapacity bytes that hold them: the line scripts know on standard
/// output, its cause on standard error, and the end of the run.
[[noreturn]] void DataTooLarge(uint32_t nEntrySize, size_t nCount, size_t nCapacity)
{
    std::printf("data size exceed max length(usize=%d, count=%d, maxLen=%d)\n", static_cast<int>(nEntrySize),
                static_cast<int>(nCount), static_cast<int>(VIDEO_DATA_SIZE));
    std::fflush(stdout);
    std::fprintf(stderr, "[ERROR]: %zu video channel entries of %u bytes do not fit the %zu-byte video data buffer\n",
                 nCount, nEntrySize, nCapacity);
    EndProfiler(PROFILER_STATUS_FATAL);
}

/// The bytes of pBuf that may be read: the length the driver reported, cut to the buffer.
size_t Readable(int nLen, size_t nCapacity)
{
    return nLen <= 0 ? 0 : std::min(static_cast<size_t>(nLen), nCapacity);
}

} // namespace

namespace {

using T_WALKED = T_VIDEO_WALK;

/// The walk of the current layout over nAvail bytes: the channel records in entry order (sorted by
/// channel | function << 8, equal keys in buffer order). False when the first record is no header.
/// bDebug dumps every record as it is walked.
bool WalkVideoData(const uint8_t* pBuf, size_t nAvail, std::vector<T_WALKED>& vOut, bool bDebug)
{
    vOut.clear();
    if (CheckVideoDataHeader(pBuf, static_cast<int>(std::min<size_t>(nAvail, 0x7FFFFFFF))) == 0)
        return false;
    uint32_t nLevel = 0, nVpid = 0, nFn = 0, nDataLen = 0, nUsed = 0;
    uint64_t nNs = 0;
    int nId = 0;
    // Whole records only: a length that is no multiple of 628 leaves its tail unread.
    for (size_t nAt = 0; nAt + QK_FILTER_SIZE <= nAvail; nAt += QK_FILTER_SIZE, ++nId)
    {
        if (bDebug && VideoStopRequested())
            break;   // nothing of a stopped pass is printed: its record dumps end here too
        const uint8_t* p = pBuf + nAt;
        if (CheckVideoDataHeader(p, static_cast<int>(QK_FILTER_SIZE)) != 0)
        {
            T_FILTER_HEADER tHead;
            std::memcpy(&tHead, p, sizeof tHead);
            nLevel = tHead.level;
            nVpid = static_cast<uint32_t>(tHead.pid);
            nNs = tHead.ns;
            nFn = tHead.vf_index;
            nDataLen = tHead.data_len;
            LOG_LINE(INFO, " [v2]id=%3d (header) level=%u, vpid=%u, ns=%llu, fn=%d, data_len=%d", nId, nLevel,
                     nVpid, static_cast<unsigned long long>(nNs), static_cast<int>(nFn), static_cast<int>(nDataLen));
            if (nDataLen == 0)
            {
                LOG_LINE(INFO, " Find header with dataLen=0 and break");
                break;
            }
            if (nDataLen % QK_FILTER_SIZE != 0)
            {
                // A run length that is no multiple of a record counts its whole records only.
                LOG_LINE(ERROR, " data_len %u is no multiple of %u, cut", nDataLen, QK_FILTER_SIZE);
                nDataLen -= nDataLen % QK_FILTER_SIZE;
            }
            if (bDebug)
                DumpVideoEntry(nId, p, 0);
            nUsed = 0;
            continue;
        }
        if (nUsed >= nDataLen)
        {
            LOG_LINE(INFO, " Find no header and break[curLen=%u, dataLen=%u]", nUsed, nDataLen);
            break;
        }
        vOut.push_back(T_WALKED{static_cast<uint32_t>(VideoField(p, 8)) | nFn << 8, nLevel, nVpid, nFn, nNs, nAt});
        LOG_LINE(INFO,
                 " [v2]id=%3d (content) level=%u, vpid=%u, ns=%llu, devid=%d, dieid=%d, coreid=%d, chnid=%d, "
                 "chnFlag=%d, eModuleType=%d, encBasicHeight=%d, encBasicWidth=%d, encBasicFrameRate=%d",
                 nId, nLevel, nVpid, static_cast<unsigned long long>(nNs), VideoField(p, 16), VideoField(p, 12),
                 VideoField(p, 28), VideoField(p, 8), VideoField(p, 24), VideoField(p, 36),
                 VideoField(p, video_at::Height), VideoField(p, video_at::Width), VideoField(p, video_at::TargetFR));
        nUsed += QK_FILTER_SIZE;
        if (bDebug)
            DumpVideoEntry(nId, p, 1);
    }
    // Stable by key: the records' buffer order breaks ties.
    std::stable_sort(vOut.begin(), vOut.end(), [](const T_WALKED& a, const T_WALKED& b) { return a.nKey < b.nKey; });
    return true;
}

/// Entry k of the walk, built from its record in pBuf.
T_VIDEO_CHANNEL_ENTRY EntryOf(const uint8_t* pBuf, const T_WALKED& t)
{
    T_VIDEO_CHANNEL_ENTRY e;
    std::memcpy(&e.entry, pBuf + t.nAt, QK_FILTER_SIZE);
    e.level = t.nLevel;
    e.vpid = t.nVpid;
    e.ns = t.nNs;
    e.fn = t.nFn;
    return e;
}

} // namespace

void VideoMonitor::MarkData(size_t n)
{
    m_nDataDirty = std::max(m_nDataDirty, std::min(n, VIDEO_DATA_SIZE));
}

void VideoMonitor::ZeroData()
{
    if (m_pData && m_nDataDirty)
        std::memset(m_pData.get(), 0, m_nDataDirty);
    m_nDataDirty = 0;
}

void VideoMonitor::MarkEntries(size_t n)
{
    m_nEntryDirty = std::max(m_nEntryDirty, std::min(n, VIDEO_ENTRY_SIZE));
}

void VideoMonitor::ZeroEntries()
{
    if (m_pEntry && m_nEntryDirty)
        std::memset(m_pEntry.get(), 0, m_nEntryDirty);
    m_nEntryDirty = 0;
}

void ReleaseFreedHeap()
{
    ::malloc_trim(0);
}

size_t VfReadExtent(const uint8_t* pRead)
{
    qktools_vf_perf_info_t tHead;
    std::memcpy(&tHead, pRead, sizeof tHead);
    const size_t n = QK_VF_PERF_HEAD + size_t{QK_VF_VIDEO_PERF_SIZE} * std::popcount(tHead.vf_bitmap & 0xFFu);
    return std::min(n, VIDEO_VF_AREA);
}

int VideoMonitor::Init(uint8_t nVfMode)
{
    LOG_LINE(TRACE, " begin");
    if (m_bInit)
    {
        LOG_LINE(INFO, " skip init<m_bInit=%d>", m_bInit);
        return 0;
    }
    m_nArgument = -1;
    m_nVfMode = nVfMode;
    m_pData.reset(ZeroedBuffer(VIDEO_DATA_SIZE));
    m_pEntry.reset(ZeroedBuffer(VIDEO_ENTRY_SIZE));
    m_pBdf.reset(ZeroedBuffer(sizeof(T_VF_BDF_LIST)));
    m_nDataDirty = 0;
    m_nEntryDirty = 0;
    const T_PROFILER_SUBCMD& tCmd = ProfilerCase::GetInstance()->m_tCmd;
    if (!tCmd.strValue.empty() && (m_nVfMode == 0 || tCmd.nValueIndex != 6) && IsDecString(tCmd.strValue))
        m_nArgument = std::stoi(tCmd.strValue);   // out of range: "stoi" leaves Init with m_bInit clear
    m_bInit = 1;
    LOG_LINE(TRACE, " end");
    return 0;
}

int VideoMonitor::Deinit()
{
    if (!m_bInit)
    {
        LOG_LINE(INFO, " skip deinit<m_bInit=%d>", m_bInit);
        return 0;
    }
    m_pData.reset();
    m_pEntry.reset();
    m_pBdf.reset();
    m_nDataDirty = 0;
    m_nEntryDirty = 0;
    m_nArgument = -1;
    m_bInit = 0;
    return 0;
}

int VideoMonitor::Update()
{
    try
    {
        if (!m_bInit)
        {
            LOG_LINE(ERROR, " video monitor not init and return.");
            return -1;
        }
        if (m_nVfMode && ProfilerCase::GetInstance()->m_tCmd.nValueIndex == 6)
            return PrintVfStatus();
        return ReadAndShow();
    }
    catch (const std::exception&)
    {
        LOG_LINE(ERROR, " the function is abnomal return. ");
    }
    return 0;
}

int VideoMonitor::ShowVfStatus()
{
    if (!m_bInit)
    {
        LOG_LINE(ERROR, " video monitor not init and return.");
        return -1;
    }
    return PrintVfStatus();
}

int VideoMonitor::ReadAndShow()
{
    try
    {
        if (!m_bInit)
        {
            LOG_LINE(ERROR, " video monitor not init and return.");
            return -1;
        }
        if (m_nVfMode)
        {
            ShowVfVideo(static_cast<uint32_t>(m_nArgument));
            return 0;
        }
        T_VIDEO_PASS tPass;
        tPass.vTables = VideoTablesOf(static_cast<uint32_t>(m_nArgument));
        tPass.bDebug = DebugGiven();
        BuildPfPass(tPass);
        ZeroData();
        ShowPfVideo(tPass, static_cast<uint32_t>(m_nArgument));
        return 0;
    }
    catch (const std::exception&)
    {
        LOG_LINE(ERROR, " the function is abnomal return. ");
    }
    return 0;
}

T_VIDEO_DIE_CHANNELS VideoMonitor::ReadDieChannels(const T_DIE_INFO& tDie, bool bDump)
{
    m_vWalk.clear();
    const int nRead = qktools_read_device_sharedmem_once(m_pData.get(), static_cast<uint32_t>(VIDEO_DATA_SIZE),
                                                         tDie.dieindex);
    MarkData(Readable(nRead, VIDEO_DATA_SIZE) + sizeof(int32_t));
    if (nRead <= 0)
    {
        LOG_LINE(INFO, " get no video data.(dieindex=0x%08x, nReadLen=%d)", tDie.dieindex, nRead);
        return {};
    }
    LOG_LINE(INFO, " get video data success.(dieindex=0x%08x, nReadLen=%d)", tDie.dieindex, nRead);
    // The records stay where the read left them: the walk notes their order and their run headers.
    if (!WalkVideoData(m_pData.get(), Readable(nRead, VIDEO_DATA_SIZE), m_vWalk, bDump && DebugGiven()))
    {
        LOG_LINE(INFO, " ====* Find No valid shared-mem data.(data header check fail)");
        return {};
    }
    LOG_LINE(INFO, " ====* copy [%d] data entry from shared-mem.", static_cast<int>(m_vWalk.size()));
    return {m_pData.get(), m_vWalk};
}

T_VIDEO_DIE_CHANNELS VideoMonitor::ReadDieVfChannels(const T_DIE_INFO& tDie, int& nRet, bool bDump)
{
    m_vWalk.clear();
    ZeroData();
    // The driver answers straight into the data buffer, head first, and writes only the areas of the
    // functions present; the walk reads the 16 MiB behind the head, zero where nothing was written.
    qktools_vf_perf_info_t tReq{0, 1, 0xFF};
    nRet = qktools_vf_perf_read(static_cast<int>(tDie.dieindex), &tReq, m_pData.get(),
                                static_cast<uint32_t>(VIDEO_DATA_SIZE));
    MarkData(VfReadExtent(m_pData.get()));
    LOG_LINE(INFO, "  dieindex:0x%08x, nRet=%d", tDie.dieindex, nRet);
    if (nRet != 0)
        return {};
    const uint8_t* pVfData = m_pData.get() + QK_VF_PERF_HEAD;
    if (!WalkVideoData(pVfData, VIDEO_VF_AREA, m_vWalk, bDump && DebugGiven()))
    {
        LOG_LINE(INFO, " ====* Find No valid shared-mem data.(data header check fail)");
        return {};
    }
    LOG_LINE(INFO, " ====* copy [%d] data entry from shared-mem.", static_cast<int>(m_vWalk.size()));
    return {pVfData, m_vWalk};
}

namespace {

/// Whether record p, in use, is shown by some table of the pass.
bool ShownByThePass(const T_VIDEO_PASS& tPass, const uint8_t* p)
{
    for (size_t k = 0; k < tPass.vTables.size(); ++k)
        if (tPass.Holds(k, VideoField(p, 36)))
            return true;
    return false;
}

/// The slot of the die an entry names (its device and die ids), or none the pass shows.
std::optional<size_t> NamedSlot(const T_VIDEO_PASS& tPass, const uint8_t* p)
{
    const int32_t nDev = VideoField(p, 16), nDieId = VideoField(p, 12);
    if (nDev < 0 || nDev > 0xFFFF || nDieId < 0 || nDieId > 0xFF)
        return std::nullopt;
    const auto it = tPass.mapSlot.find(static_cast<uint32_t>(nDev) << 8 | static_cast<uint32_t>(nDieId));
    return it == tPass.mapSlot.end() ? std::nullopt : std::optional<size_t>(it->second);
}

} // namespace

void VideoMonitor::BuildPfPass(T_VIDEO_PASS& tPass)
{
    // The survey: each die read once for the count and the version line, which come before every
    // row, and for the entries a die's memory holds for another die, which are shown under the die
    // they name and so must be known before that die's rows are; they are few, and only they are kept.
    for (const auto& pDev : ProfilerCase::GetInstance()->m_vecDevInfo)
        for (const auto& pDie : VideoDiesOf(*pDev))
        {
            tPass.mapSlot.emplace(pDie->abs_dev << 8 | pDie->abs_die, tPass.vSlots.size());
            tPass.vSlots.push_back(T_VIDEO_SLOT{pDev.get(), pDie, {}, {}, 0, false, {}});
        }
    uint32_t nFirstKey = 0;
    for (size_t nSlot = 0; nSlot < tPass.vSlots.size(); ++nSlot)
    {
        if (VideoStopRequested())
            return;
        const T_VIDEO_DIE_CHANNELS tDie = ReadDieChannels(*tPass.vSlots[nSlot].pDie, true);
        if (tDie.spChannels.empty())
            continue;
        // Entry order is stable: on equal keys the earlier die's entry comes first.
        const T_VIDEO_WALK& w = tDie.spChannels.front();
        if (tPass.nCount == 0 || w.nKey < nFirstKey)
        {
            nFirstKey = w.nKey;
            tPass.nFwVersion = VideoField(tDie.pBase + w.nAt, video_at::EncFwVersion);
        }
        tPass.nCount += static_cast<int>(tDie.spChannels.size());
        tPass.vSlots[nSlot].nChannels = static_cast<int>(tDie.spChannels.size());
        tPass.nVersion = 2;
        if (tPass.bDebug)
            continue;   // the debug form shows each die's records under the die read
        for (const T_VIDEO_WALK& c : tDie.spChannels)
        {
            const uint8_t* p = tDie.pBase + c.nAt;
            if (VideoField(p, 24) == 0)
                continue;
            const std::optional<size_t> onSlot = NamedSlot(tPass, p);
            if (onSlot && *onSlot != nSlot && ShownByThePass(tPass, p))
                tPass.Keep(*onSlot, p, c.nKey, c.nLevel, c.nNs, c.nFn, nSlot, true);
        }
    }
}

bool VideoMonitor::LoadPfRows(T_VIDEO_PASS& tPass, size_t nSlot)
{
    if (VideoStopRequested())
        return false;
    T_VIDEO_SLOT& tSlot = tPass.vSlots[nSlot];
    const T_VIDEO_DIE_CHANNELS tDie = ReadDieChannels(*tSlot.pDie);
    if (tPass.bDebug)
    {
        for (const T_VIDEO_WALK& c : tDie.spChannels)   // every record of the die's read, in entry order
            tPass.Keep(nSlot, tDie.pBase + c.nAt, c.nKey, c.nLevel, c.nNs, c.nFn, nSlot);
        return true;
    }
    tSlot.vRows = tSlot.vKept;
    for (const T_VIDEO_WALK& c : tDie.spChannels)
    {
        const uint8_t* p = tDie.pBase + c.nAt;
        if (VideoField(p, 24) == 0)
            continue;   // no channel in use: never shown
        const std::optional<size_t> onSlot = NamedSlot(tPass, p);
        if (onSlot && *onSlot == nSlot && ShownByThePass(tPass, p))
            tPass.Keep(nSlot, p, c.nKey, c.nLevel, c.nNs, c.nFn, nSlot);
    }
    // The die's rows in entry order over the whole pass: its own and those other dies' reads name it
    // with, by key, and on equal keys in the order the dies are read.
    std::stable_sort(tSlot.vRows.begin(), tSlot.vRows.end(), [](const T_VIDEO_ROW& a, const T_VIDEO_ROW& b) {
        return a.nKey != b.nKey ? a.nKey < b.nKey : a.nReader < b.nReader;
    });
    return true;
}

void VideoMonitor::BuildVfPass(T_VIDEO_PASS& tPass)
{
    for (const auto& pDev : ProfilerCase::GetInstance()->m_vecDevInfo)
    {
        if (BoardFamily(pDev->type) != EBoardFamily::KX100)
            continue;
        for (const auto& pDie : VideoDiesOf(*pDev))
        {
            // The debug form dumps every die's records before the tables, as it reads them: a read of
            // each die for its dumps alone.
            if (tPass.bDebug)
            {
                if (VideoStopRequested())
                    return;
                int nRet = 0;
                (void)ReadDieVfChannels(*pDie, nRet, true);
                ZeroData();
            }
            tPass.vSlots.push_back(T_VIDEO_SLOT{pDev.get(), pDie, {}, {}, 0, false, {}});
        }
    }
}

bool VideoMonitor::LoadVfRows(T_VIDEO_PASS& tPass, size_t nSlot)
{
    if (VideoStopRequested())
        return false;
    T_VIDEO_SLOT& tSlot = tPass.vSlots[nSlot];
    const T_DIE_INFO& tDieInfo = *tSlot.pDie;
    int nRet = 0;
    const T_VIDEO_DIE_CHANNELS tDie = ReadDieVfChannels(tDieInfo, nRet);
    tSlot.nChannels = static_cast<int>(tDie.spChannels.size());
    tSlot.bBdf = tDieInfo.pSmi && tDieInfo.pSmi->GetBdf(&tSlot.tBdf) == 0;
    std::memcpy(m_pBdf.get(), &tSlot.tBdf, sizeof tSlot.tBdf);
    for (const T_VIDEO_WALK& c : tDie.spChannels)
    {
        const uint8_t* p = tDie.pBase + c.nAt;
        // The normal form shows channels in use of VFs 0..6, each table those of its kind.
        if (!tPass.bDebug && (VideoField(p, 24) == 0 || c.nFn < 1 || c.nFn > 7))
            continue;
        if (tPass.bDebug || ShownByThePass(tPass, p))
            tPass.Keep(nSlot, p, c.nKey, c.nLevel, c.nNs, c.nFn, nSlot);
    }
    ZeroData();
    // Rows by VF, each VF's in entry order.
    if (!tPass.bDebug)
        std::stable_sort(tSlot.vRows.begin(), tSlot.vRows.end(),
                         [](const T_VIDEO_ROW& a, const T_VIDEO_ROW& b) { return a.nFn < b.nFn; });
    return true;
}

int VideoMonitor::CopyDieData(int nDieIndex, void* pvDest, int nDestSize)
{
    ZeroData();
    // The driver answers straight into the data buffer, head first, and writes only the areas of the
    // functions present: the pages behind them stay untouched, and the records are not copied on the
    // way. The parse reads the 16 MiB behind the head, zero where the driver wrote nothing.
    qktools_vf_perf_info_t tReq{0, 1, 0xFF};
    const int nRet = qktools_vf_perf_read(nDieIndex, &tReq, m_pData.get(), static_cast<uint32_t>(VIDEO_DATA_SIZE));
    MarkData(VfReadExtent(m_pData.get()));
    LOG_LINE(INFO, "  dieindex:0x%08x, nRet=%d", static_cast<uint32_t>(nDieIndex), nRet);
    if (nRet != 0)
        return 0;
    const uint8_t* pVfData = m_pData.get() + QK_VF_PERF_HEAD;
    try
    {
        std::vector<T_WALKED> vWalk;
        if (!WalkVideoData(pVfData, VIDEO_VF_AREA, vWalk, DebugGiven()))
        {
            LOG_LINE(INFO, " ====* Find No valid shared-mem data.(data header check fail)");
            return 0;
        }
        const size_t nCount = vWalk.size();
        const size_t nSize = sizeof(T_VIDEO_CHANNEL_ENTRY) * nCount;
        if (nSize > VIDEO_DATA_SIZE)
            DataTooLarge(sizeof(T_VIDEO_CHANNEL_ENTRY), nCount, VIDEO_DATA_SIZE);
        LOG_LINE(INFO, " ====* copy [%d] data entry from shared-mem.", static_cast<int>(nCount));
        if (nSize > 0 && (nDestSize <= 0 || nSize >= static_cast<size_t>(nDestSize)))
        {
            // The count tells the views what they may read: entries left uncopied are not there.
            std::fprintf(stderr, "[ERROR]: die 0x%08x: %zu video entries do not fit %d bytes, not shown\n",
                         static_cast<uint32_t>(nDieIndex), nCount, nDestSize);
            return 0;
        }
        // The entries go straight to the destination: no copy of them is made on the way.
        auto* pDest = static_cast<uint8_t*>(pvDest);
        for (size_t k = 0; k < nCount; ++k)
        {
            const T_VIDEO_CHANNEL_ENTRY e = EntryOf(pVfData, vWalk[k]);
            std::memcpy(pDest + k * sizeof e, &e, sizeof e);
        }
        if (pDest == m_pEntry.get())
            MarkEntries(nSize);
        if (nSize > 0)
            LOG_LINE(INFO, " ====* copy [%d] entry data. [%d byte] (entry size=%d)", static_cast<int>(nCount),
                     static_cast<int>(nSize), static_cast<int>(sizeof(T_VIDEO_CHANNEL_ENTRY)));
        return static_cast<int>(nCount);
    }
    catch (const std::exception&)
    {
        LOG_LINE(ERROR, " the function is abnomal return. ");
    }
    return 0;
}

int CheckVideoDataHeader(const uint8_t* pBuf, int nLen)
{
    if (!pBuf || nLen < static_cast<int>(sizeof(T_FILTER_HEADER)))
        return 0;
    const uint32_t nA = static_cast<uint32_t>(VideoField(pBuf, 12));
    const uint32_t nB = static_cast<uint32_t>(VideoField(pBuf, 16));
    if (nA == QK_FILTER_PROCESS_MARKER && nB == QK_FILTER_PROCESS_MARKER)
        return 2;
    if (nA == QK_FILTER_THREAD_MARKER && nB == QK_FILTER_THREAD_MARKER)
        return 1;
    return 0;
}

bool CompareChannelId(const T_VIDEO_CHANNEL_ENTRY& tA, const T_VIDEO_CHANNEL_ENTRY& tB)
{
    return VideoField(&tA, 8) < VideoField(&tB, 8);
}

namespace {

uint32_t V1Key(const T_VIDEO_V1_ENTRY& t)
{
    return static_cast<uint32_t>(t.record[40]) << 16 | static_cast<uint32_t>(t.record[44]) << 8 | t.record[48];
}

} // namespace

int ParseVideoData(uint8_t* pBuf, int nLen, int nKind, int* pnVersion, size_t nCapacity)
{
    try
    {
        if (!pBuf || nLen == 0)
        {
            LOG_LINE(ERROR, " Invalid input parameter. ");
            return 0;
        }
        if (nKind == 0)
            return ParseVideoDataV2(pBuf, nLen, pnVersion, nCapacity);
        if (nKind == 1)
            return ParseVideoDataV1(pBuf, nLen, nCapacity);
    }
    catch (const std::exception&)
    {
        LOG_LINE(ERROR, " the function is abnomal return. ");
    }
    return 0;
}

int ParseVideoDataV2(uint8_t* pBuf, int nLen, int* pnVersion, size_t nCapacity)
{
    try
    {
        if (!pBuf || nLen <= 0)
        {
            LOG_LINE(ERROR, " Invalid input parameter. ");
            return 0;
        }
        std::vector<T_WALKED> vWalk;
        if (!WalkVideoData(pBuf, Readable(nLen, nCapacity), vWalk, DebugGiven()))
        {
            LOG_LINE(INFO, " ====* Find No valid shared-mem data.(data header check fail)");
            if (pnVersion)
                *pnVersion = 0;
            return 0;
        }
        const size_t nBytes = vWalk.size() * sizeof(T_VIDEO_CHANNEL_ENTRY);
        if (nBytes > std::min(nCapacity, VIDEO_DATA_SIZE))
            DataTooLarge(sizeof(T_VIDEO_CHANNEL_ENTRY), vWalk.size(), std::min(nCapacity, VIDEO_DATA_SIZE));
        // Entries are longer than records: they are built aside (exactly as many as there are) and
        // then written over the records.
        std::vector<T_VIDEO_CHANNEL_ENTRY> vec;
        vec.reserve(vWalk.size());
        for (const T_WALKED& t : vWalk)
            vec.push_back(EntryOf(pBuf, t));
        if (nBytes)
            std::memcpy(pBuf, vec.data(), nBytes);
        if (pnVersion)
            *pnVersion = 2;
        LOG_LINE(INFO, " ====* copy [%d] data entry from shared-mem.", static_cast<int>(vec.size()));
        return static_cast<int>(vec.size());
    }
    catch (const std::exception&)
    {
        LOG_LINE(ERROR, " the function is abnomal return. ");
    }
    return 0;
}

int ParseVideoDataV1(uint8_t* pBuf, int nLen, size_t nCapacity)
{
    if (!pBuf || nLen <= 0)
    {
        LOG_LINE(ERROR, " Invalid input parameter. ");
        return 0;
    }
    const size_t nAvail = Readable(nLen, nCapacity);
    const size_t nWhole = nAvail / QK_VIDEO_V1_RECORD;
    std::vector<T_VIDEO_V1_ENTRY> vec;
    uint32_t nLevel = 0, nVpid = 0;
    uint64_t nNs = 0;
    int nId = 0;
    size_t nAt = 0;
    while (nAt < nAvail)
    {
        size_t nRecords = nWhole;
        const int nMark = nAt + QK_FILTER_SIZE <= nAvail ? CheckVideoDataHeader(pBuf + nAt, QK_FILTER_SIZE) : 0;
        if (nMark != 0)
        {
            T_FILTER_HEADER tHead;
            std::memcpy(&tHead, pBuf + nAt, sizeof tHead);
            nLevel = tHead.level;
            nVpid = static_cast<uint32_t>(tHead.pid);
            nNs = tHead.ns;
            nRecords = tHead.data_len / QK_VIDEO_V1_RECORD;
            LOG_LINE(INFO, " id=%3d (header) level=%u, vpid=%u, ns=%llu", nId, nLevel, nVpid,
                     static_cast<unsigned long long>(nNs));
            ++nId;
            nAt += nMark == 2 ? QK_FILTER_SIZE : QK_VIDEO_V1_THREAD_HEADER;
        }
        else if (nAt + QK_VIDEO_V1_RECORD > nAvail)
            break;   // neither a header nor room for one record
        size_t nTaken = 0;
        for (; nTaken < nRecords && nAt + QK_VIDEO_V1_RECORD <= nAvail; ++nTaken, nAt += QK_VIDEO_V1_RECORD, ++nId)
        {
            T_VIDEO_V1_ENTRY t{};
            std::memcpy(t.record, pBuf + nAt, QK_VIDEO_V1_RECORD);
            t.level = nLevel;
            t.vpid = nVpid;
            t.ns = nNs;
            vec.push_back(t);
            LOG_LINE(INFO, " id=%3d (content) level=%u, vpid=%u, ns=%llu", nId, nLevel, nVpid,
                     static_cast<unsigned long long>(nNs));
        }
        if (nMark == 0 && nTaken == 0)
            break;
    }
    std::stable_sort(vec.begin(), vec.end(),
                     [](const T_VIDEO_V1_ENTRY& a, const T_VIDEO_V1_ENTRY& b) { return V1Key(a) < V1Key(b); });
    const size_t nBytes = vec.size() * sizeof(T_VIDEO_V1_ENTRY);
    if (nBytes >= VIDEO_DATA_SIZE || nBytes > nCapacity)
        DataTooLarge(sizeof(T_VIDEO_V1_ENTRY), vec.size(), std::min(nCapacity, VIDEO_DATA_SIZE));
    std::memset(pBuf, 0, nBytes);
    if (nBytes)
        std::memcpy(pBuf, vec.data(), nBytes);
    return static_cast<int>(vec.size());
}
