// The video monitor of `video` and `vgpu video`, and the parser of the card's video records.

#include "VideoMonitor.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "VideoViews.h"
#include "driver/CategoryRequests.h"
#include "driver/SmiCommands.h"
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

[[noreturn]] void DataTooLarge(uint32_t nEntrySize, size_t nCount)
{
    std::printf("data size exceed max length(usize=%d, count=%d, maxLen=%d)\n", static_cast<int>(nEntrySize),
                static_cast<int>(nCount), static_cast<int>(VIDEO_DATA_SIZE));
    std::fflush(stdout);
    EndProfiler(PROFILER_STATUS_FATAL);
}

/// The bytes of pBuf that may be read: the length the driver reported, cut to the buffer.
size_t Readable(int nLen, size_t nCapacity)
{
    return nLen <= 0 ? 0 : std::min(static_cast<size_t>(nLen), nCapacity);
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
        const int nRead = qktools_read_device_sharedmem_once(m_pData.get(), VIDEO_DATA_SIZE, 0);
        if (nRead > 0)
        {
            MarkData(static_cast<size_t>(nRead) + sizeof(int32_t));
            LOG_LINE(INFO, " get video data success.(nReadLen=%d)", nRead);
            int nVersion = 0;
            const int nCount = ParseVideoData(m_pData.get(), nRead, 0, &nVersion, VIDEO_DATA_SIZE);
            MarkData(static_cast<size_t>(std::max(nCount, 0)) * sizeof(T_VIDEO_CHANNEL_ENTRY));
            if (nCount > 0)
            {
                std::vector<T_VIDEO_CHANNEL_ENTRY> vec(static_cast<size_t>(nCount));
                std::memcpy(vec.data(), m_pData.get(), vec.size() * sizeof(T_VIDEO_CHANNEL_ENTRY));
                ShowPfVideo(vec.data(), nCount, static_cast<uint32_t>(m_nArgument), nVersion);
                ZeroData();
            }
            else
            {
                ZeroData();
                ShowPfVideo(nullptr, 0, static_cast<uint32_t>(m_nArgument), 0);
            }
        }
        else
        {
            LOG_LINE(INFO, " get no video data.(nReadLen=%d)", nRead);
            ShowPfVideo(nullptr, 0, static_cast<uint32_t>(m_nArgument), 0);
        }
        return 0;
    }
    catch (const std::exception&)
    {
        LOG_LINE(ERROR, " the function is abnomal return. ");
    }
    return 0;
}

int VideoMonitor::CopyDieData(int nDieIndex, void* pvDest, int nDestSize)
{
    ZeroData();
    int nVersion = 2;
    // Only the first 16 MiB are parsed, so only they are read: the VF read needs at most 8 MiB.
    const int nRet = qktools_get_sharememory(static_cast<uint32_t>(nDieIndex), 1, m_pData.get(), VIDEO_VF_AREA, nullptr);
    MarkData(VIDEO_VF_AREA);
    LOG_LINE(INFO, "  dieindex:0x%08x, nRet=%d", static_cast<uint32_t>(nDieIndex), nRet);
    if (nRet != 0)
        return 0;
    const int nCount = ParseVideoData(m_pData.get(), static_cast<int>(VIDEO_VF_AREA), 0, &nVersion, VIDEO_DATA_SIZE);
    const size_t nSize = sizeof(T_VIDEO_CHANNEL_ENTRY) * static_cast<size_t>(std::max(nCount, 0));
    MarkData(nSize);
    if (nSize > 0 && (nDestSize <= 0 || nSize >= static_cast<size_t>(nDestSize)))
    {
        // The count tells the views what they may read: entries left uncopied are not there.
        std::fprintf(stderr, "[ERROR]: die 0x%08x: %d video entries do not fit %d bytes, not shown\n",
                     static_cast<uint32_t>(nDieIndex), nCount, nDestSize);
        return 0;
    }
    if (nSize > 0)
    {
        std::memcpy(pvDest, m_pData.get(), nSize);
        LOG_LINE(INFO, " ====* copy [%d] entry data. [%d byte] (entry size=%d)", nCount, static_cast<int>(nSize),
                 static_cast<int>(sizeof(T_VIDEO_CHANNEL_ENTRY)));
    }
    return nCount;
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

uint32_t ChannelKey(const T_VIDEO_CHANNEL_ENTRY& t)
{
    const uint32_t nFn = t.fn;
    return static_cast<uint32_t>(VideoField(&t, 8)) | nFn << 8;
}

bool CompareChannelEntry(const T_VIDEO_CHANNEL_ENTRY& tA, const T_VIDEO_CHANNEL_ENTRY& tB)
{
    return ChannelKey(tA) < ChannelKey(tB);
}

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
        const size_t nAvail = Readable(nLen, nCapacity);
        if (CheckVideoDataHeader(pBuf, static_cast<int>(std::min<size_t>(nAvail, 0x7FFFFFFF))) == 0)
        {
            LOG_LINE(INFO, " ====* Find No valid shared-mem data.(data header check fail)");
            if (pnVersion)
                *pnVersion = 0;
            return 0;
        }
        const bool bDebug = DebugGiven();
        std::vector<T_VIDEO_CHANNEL_ENTRY> vec;
        uint32_t nLevel = 0, nVpid = 0, nFn = 0, nDataLen = 0, nUsed = 0;
        uint64_t nNs = 0;
        int nId = 0;
        // Whole records only: a length that is no multiple of 628 leaves its tail unread.
        for (size_t nAt = 0; nAt + QK_FILTER_SIZE <= nAvail; nAt += QK_FILTER_SIZE, ++nId)
        {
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
            T_VIDEO_CHANNEL_ENTRY t{};
            std::memcpy(&t.entry, p, QK_FILTER_SIZE);
            t.level = nLevel;
            t.vpid = nVpid;
            t.ns = nNs;
            t.fn = nFn;
            vec.push_back(t);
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
        std::stable_sort(vec.begin(), vec.end(), CompareChannelEntry);
        const size_t nBytes = vec.size() * sizeof(T_VIDEO_CHANNEL_ENTRY);
        if (nBytes > std::min(nCapacity, VIDEO_DATA_SIZE))
            DataTooLarge(sizeof(T_VIDEO_CHANNEL_ENTRY), vec.size());
        std::memset(pBuf, 0, nBytes);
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
        DataTooLarge(sizeof(T_VIDEO_V1_ENTRY), vec.size());
    std::memset(pBuf, 0, nBytes);
    if (nBytes)
        std::memcpy(pBuf, vec.data(), nBytes);
    return static_cast<int>(vec.size());
}
