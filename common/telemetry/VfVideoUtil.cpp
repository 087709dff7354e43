#include "telemetry/VfVideoUtil.h"

#include <cstddef>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "driver/TelemetryRecords.h"
#include "log/ByteDump.h"
#include "log/LogManager.h"
#include "log/Owners.h"
#include "telemetry/CsrmUtil.h"
#include "telemetry/FilterBuffer.h"

namespace qktools {

namespace {

/// The PCI functions a result set has blocks for: 0 (the PF) to 7.
constexpr int kLastFunction = static_cast<int>(QK_UTIL_VF_SLOTS) - 1;
/// A walk never goes past this byte, whatever the buffer (the driver's own bound).
constexpr uint64_t kWalkBound = 0x3FFFFFF;

enum class EWalk
{
    Old,
    New,
    Weights,
};

/// Retained records per pid, pids in the order first seen. The records stay in the caller's buffer.
class CPidRecords
{
public:
    void Add(int64_t nPid, const qktools_filter* pst)
    {
        auto [it, bNew] = m_mapIndex.try_emplace(nPid, m_vRuns.size());
        if (bNew)
            m_vRuns.emplace_back(nPid, std::vector<const qktools_filter*>{});
        m_vRuns[it->second].second.push_back(pst);
    }
    const std::vector<std::pair<int64_t, std::vector<const qktools_filter*>>>& Runs() const { return m_vRuns; }
    const std::vector<const qktools_filter*>* Find(int64_t nPid) const
    {
        const auto it = m_mapIndex.find(nPid);
        return it == m_mapIndex.end() ? nullptr : &m_vRuns[it->second].second;
    }
    size_t RecordCount() const
    {
        size_t n = 0;
        for (const auto& pr : m_vRuns)
            n += pr.second.size();
        return n;
    }

private:
    std::unordered_map<int64_t, size_t> m_mapIndex;
    std::vector<std::pair<int64_t, std::vector<const qktools_filter*>>> m_vRuns;
};

/// What an old record is matched on: device, die, channel and codec.
struct T_CHANNEL_KEY
{
    uint32_t nDev, nDie, nChn, nType;
    bool operator==(const T_CHANNEL_KEY&) const = default;
};

struct T_CHANNEL_KEY_HASH
{
    size_t operator()(const T_CHANNEL_KEY& t) const noexcept
    {
        const uint64_t a = uint64_t{t.nDev} << 32 | t.nDie, b = uint64_t{t.nChn} << 32 | t.nType;
        return std::hash<uint64_t>{}(a * 0x9E3779B97F4A7C15ULL ^ b);
    }
};

T_CHANNEL_KEY KeyOf(const T_FILTER_CHANNEL& c)
{
    return {c.devid, c.dieid, c.chnid, c.eModuleType};
}

/// The progress stamp of a codec record: the decoder's compares unsigned, the encoder's signed.
int64_t StampOf(const T_FILTER_CHANNEL& c)
{
    return c.eModuleType == QK_VIDEO_DECODER ? int64_t{static_cast<uint32_t>(c.dec.decStamp)}
                                             : int64_t{static_cast<int32_t>(c.enc.encStamp)};
}

/// The new records of one pid by key. Of the new records of an old record's key, the one that sets
/// its figure is the last whose stamp is not below the old one's (an earlier one is overwritten, a
/// lower one is illegal data): with each group's stamps' maximum from its end, that is one binary
/// search instead of a scan of the group for every old record.
class CNewRecords
{
public:
    explicit CNewRecords(const std::vector<const qktools_filter*>* pvNew)
    {
        if (!pvNew)
            return;
        for (const qktools_filter* p : *pvNew)
        {
            const uint32_t nType = p->channel.eModuleType;
            if (nType != QK_VIDEO_DECODER && nType != QK_VIDEO_ENCODER)
                continue;   // pairs of other kinds set nothing
            T_GROUP& g = m_mapGroups[KeyOf(p->channel)];
            g.vRecords.push_back(p);
            g.vMaxFromEnd.push_back(StampOf(p->channel));
        }
        for (auto& pr : m_mapGroups)
        {
            T_GROUP& g = pr.second;
            g.nMin = *std::min_element(g.vMaxFromEnd.begin(), g.vMaxFromEnd.end());
            for (size_t j = g.vMaxFromEnd.size() - 1; j-- > 0;)
                g.vMaxFromEnd[j] = std::max(g.vMaxFromEnd[j], g.vMaxFromEnd[j + 1]);
        }
    }

    /// The record that sets o's figure, or null; bIllegal tells whether some record of o's key had
    /// a stamp below o's.
    const qktools_filter* Partner(const T_FILTER_CHANNEL& o, bool& bIllegal) const
    {
        bIllegal = false;
        const auto it = m_mapGroups.find(KeyOf(o));
        if (it == m_mapGroups.end())
            return nullptr;
        const T_GROUP& g = it->second;
        const int64_t nStamp = StampOf(o);
        bIllegal = g.nMin < nStamp;
        // The maxima never rise towards the end: the legal records' last one ends their prefix.
        const auto itEnd = std::partition_point(g.vMaxFromEnd.begin(), g.vMaxFromEnd.end(),
                                                [&](int64_t n) { return n >= nStamp; });
        if (itEnd == g.vMaxFromEnd.begin())
            return nullptr;
        return g.vRecords[static_cast<size_t>(itEnd - g.vMaxFromEnd.begin()) - 1];
    }

private:
    struct T_GROUP
    {
        std::vector<const qktools_filter*> vRecords;
        std::vector<int64_t> vMaxFromEnd;
        int64_t nMin = 0;
    };
    std::unordered_map<T_CHANNEL_KEY, T_GROUP, T_CHANNEL_KEY_HASH> m_mapGroups;
};

double Clamp100(double d)
{
    return d > 100.0 ? 100.0 : (d < 0.0 ? 0.0 : d);
}

/// The records of one function from one buffer: runs whose header names the function, until a
/// broken header, a zero-length run or the end of the buffer.
CPidRecords Walk(const CFilterBuffer& oRecs, uint32_t nVf, EWalk eKind, bool bDebug)
{
    CPidRecords oOut;
    const bool bFirst = eKind != EWalk::New;   // the first buffer read carries the fuller traces
    const char* pcWhich = eKind == EWalk::New ? "new" : "old";
    uint64_t g = 0;
    qktools_filter stHead;
    while (oRecs.Load(g, stHead))
    {
        const T_FILTER_HEADER& h = stHead.header;
        if (bFirst)
        {
            if (eKind == EWalk::Weights)
                LOG_PRINT(DEBUG, " filter header pid = %d, ns=%lu, level=%u\n\n", static_cast<int>(h.pid),
                          static_cast<unsigned long>(h.ns), static_cast<unsigned>(h.level));
            else
                LOG_PRINT(DEBUG, " filter header pid = %u, ns=%ld, level=%d\n\n", static_cast<unsigned>(h.pid),
                          static_cast<long>(h.ns), static_cast<int>(h.level));
        }
        const uint32_t nLen = h.data_len;
        if (!FilterMarkersValid(h.marker_a, h.marker_b) || nLen == 0)
        {
            LOG_PRINT(DEBUG, "%s cycle parse end, total info count: %d.\n", pcWhich, static_cast<int>(g) - 1);
            break;
        }
        const uint32_t nRunVf = h.vf_index;
        if (bFirst || nRunVf == nVf)
            LOG_PRINT(DEBUG, "Current vf_index in %s memory %d, loop vf index %d ,data_lenth : %d\n", pcWhich,
                      static_cast<int>(nRunVf), static_cast<int>(nVf), static_cast<int>(nLen));
        if (nRunVf == nVf)
        {
            const int64_t nPid = h.pid;   // sign-extended
            const uint64_t nRun = RunRecordsCeil(nLen);
            for (uint64_t k = 1; k <= nRun && oRecs.Has(g + k); ++k)
            {
                const qktools_filter* pst = oRecs.Record(g + k);
                if (IsAllZeroRecord(*pst))
                {
                    if (bDebug)
                    {
                        PrintWordDump("compare_ilegal_memory data: ", pst->raw, QK_FILTER_SIZE);
                        std::puts("Find ilegal data,skip.....");
                    }
                    continue;
                }
                if (bFirst)
                    LogHexDump(DEBUG, __FILE__, __LINE__, "channal data: ", pst->raw, QK_FILTER_SIZE);
                oOut.Add(nPid, pst);
            }
            g += nRun;
        }
        else
        {
            g += RunRecordsFloor(nLen);
            LOG_PRINT(DEBUG, "skip %ld count channal data.\n", static_cast<long>(RunRecordsFloor(nLen)));
        }
        ++g;
        if (QK_FILTER_SIZE * g > kWalkBound)
            break;
    }
    return oOut;
}

/// Head, first-record and VF-bitmap checks shared by both operations. nullopt-like: false on failure.
bool CheckBuffer(std::span<const uint8_t> ab, const char* pcTitle, uint32_t& nBitmap, bool bFirstHeader)
{
    if (ab.size() < QK_VF_PERF_HEAD + (bFirstHeader ? QK_FILTER_SIZE : 0))
    {
        LOG_PRINT(ERROR, "%s of %zu bytes is too short for a head and a record.\n", pcTitle, ab.size());
        return false;
    }
    qktools_vf_perf_info_t stHead;
    std::memcpy(&stHead, ab.data(), sizeof stHead);
    nBitmap = stHead.vf_bitmap;
    LogHexDump(DEBUG, __FILE__, __LINE__, pcTitle, ab.data(), static_cast<int>(std::min<size_t>(ab.size(), 1024)));
    if (!bFirstHeader)
        return true;
    qktools_filter stFirst;
    std::memcpy(&stFirst, ab.data() + QK_VF_PERF_HEAD, sizeof stFirst);
    if (FilterMarkersValid(stFirst.header.marker_a, stFirst.header.marker_b))
        return true;
    LOG_PRINT(DEBUG, "header skip buffer parse,get devid 0x%x, dieid 0x%x", stFirst.channel.devid,
              stFirst.channel.dieid);
    return false;
}

int LastFunction(int nHighestVf)
{
    if (nHighestVf > kLastFunction)
        LOG_PRINT(DEBUG, "functions above %d have no result block; %d asked\n", kLastFunction, nHighestVf);
    return std::min(nHighestVf, kLastFunction);
}

/// Losses of one VF block, said once per block.
struct T_BLOCK_LOSS
{
    uint32_t nProcesses = 0;
    uint32_t nChannels = 0;
};

void SayLoss(uint32_t nVf, const T_BLOCK_LOSS& st)
{
    if (st.nProcesses)
        LOG_PRINT(ERROR, "vf idx %u: %u processes beyond the block's %u not listed\n", nVf, st.nProcesses,
                  QK_UTIL_MAX_PROCESSES);
    if (st.nChannels)
        LOG_PRINT(ERROR, "vf idx %u: %u channels beyond a process's %u not listed\n", nVf, st.nChannels,
                  QK_UTIL_MAX_CHANNELS);
}

void SayIllegal(const char* pcLine, bool bDebug)
{
    if (bDebug)
        std::puts(pcLine);
    else
        LOG_PRINT(ERROR, "%s\n", pcLine);
}

/// What the decoder and encoder figures of a channel differ in: their block of the record, their
/// clock, what they keep besides the figure and the words of their debug texts.
struct T_CODEC_KIND
{
    uint32_t eType;
    size_t nBlockAt, nBlockSize;    // in the channel record
    size_t nMcuAt, nTotalAt;        // the MCU reference and cycle counters, in the channel record
    const char* pcIllegal;
    const char* pcNewDump;
    const char* pcOldDump;
    bool bSaysCounts;               // a line of the four counts before the figure
    const char* pcCal;              // the figure's line: the old counts, and the new ones with bCalNamesNew
    bool bCalNamesNew;
    const char* pcChannel;
};

const T_CODEC_KIND kstDecoder = {
    QK_VIDEO_DECODER,
    offsetof(T_FILTER_CHANNEL, dec),
    sizeof(T_FILTER_DEC),
    offsetof(T_FILTER_CHANNEL, dec) + offsetof(T_FILTER_DEC, dwMcuCCount),
    offsetof(T_FILTER_CHANNEL, dec) + offsetof(T_FILTER_DEC, dwTotalCycle),
    "Ilegal data,skip to calculate dec.",
    "new dec data: ",
    "old dec data: ",
    false,
    "Dec cal:  Old Device id %d,Old die id %d,Old channel id %d , old total cycle%d,  "
    "old mcuCount %d,new total cycle%d,  new mcuCount %d, enc util is %f\n",
    true,
    "channal dec: %f.\n",
};

const T_CODEC_KIND kstEncoder = {
    QK_VIDEO_ENCODER,
    offsetof(T_FILTER_CHANNEL, enc),
    sizeof(T_FILTER_ENC),
    offsetof(T_FILTER_CHANNEL, enc) + offsetof(T_FILTER_ENC, dwMcuCCount),
    offsetof(T_FILTER_CHANNEL, enc) + offsetof(T_FILTER_ENC, dwTotalCycle),
    "Ilegal data,skip to calculate enc.",
    "new enc data: ",
    "old enc data: ",
    true,
    "Enc cal:  Old Device id %d,Old die id %d,Old channel id %d , old total cycle%d,  "
    "old mcuCount %d, enc util is %f\n",
    false,
    "channal enc: %f.\n",
};

uint32_t WordAt(const T_FILTER_CHANNEL& t, size_t nAt)
{
    uint32_t n;
    std::memcpy(&n, reinterpret_cast<const uint8_t*>(&t) + nAt, sizeof n);
    return n;
}

/// A debug line: on standard output in debug mode, else to the process logger.
template <class... A>
void SayDebug(bool bDebug, const char* pcFormat, A... a)
{
    if (bDebug)
        std::printf(pcFormat, a...);
    else
        LOG_PRINT(DEBUG, pcFormat, a...);
}

/// The channel entry of one old record: its figure from the new record of its key that stands
/// (the last one whose progress stamp is not below the old one's).
T_CHANNEL_UTIL CompareChannel(const T_FILTER_CHANNEL& o, const CNewRecords& oNew, uint32_t nVf, uint64_t nEncClk,
                              uint64_t nRefClk, uint64_t nDecClk, bool bDebug)
{
    T_CHANNEL_UTIL stChn{};
    stChn.chnid = o.chnid;
    bool bIllegal = false;
    const qktools_filter* pstN = oNew.Partner(o, bIllegal);
    const T_CODEC_KIND& k = o.eModuleType == QK_VIDEO_DECODER ? kstDecoder : kstEncoder;
    if (bIllegal)
        SayIllegal(k.pcIllegal, bDebug);
    if (!pstN)
        return stChn;
    const T_FILTER_CHANNEL& n = pstN->channel;
    const uint32_t nOldTotal = WordAt(o, k.nTotalAt), nOldMcu = WordAt(o, k.nMcuAt);
    const uint32_t nNewTotal = WordAt(n, k.nTotalAt), nNewMcu = WordAt(n, k.nMcuAt);
    LOG_PRINT(DEBUG, "Diff cal total cycle: %d, mcu count %d\n", static_cast<int>(CounterDelta(nNewTotal, nOldTotal)),
              static_cast<int>(CounterDelta(nNewMcu, nOldMcu)));
    if (k.bSaysCounts)
        LOG_PRINT(DEBUG, "new dwTotalCycle: %d,old dwTotalCycle: %d,new dwMcuCCount: %d,old dwMcuCCount: %d.\n",
                  static_cast<int>(nNewTotal), static_cast<int>(nOldTotal), static_cast<int>(nNewMcu),
                  static_cast<int>(nOldMcu));
    if (bDebug)
    {
        const uint8_t* pbNew = reinterpret_cast<const uint8_t*>(&n) + k.nBlockAt;
        const uint8_t* pbOld = reinterpret_cast<const uint8_t*>(&o) + k.nBlockAt;
        std::printf("dev id: %d, die id: %d, vfidx: %d\n", static_cast<int>(o.devid), static_cast<int>(o.dieid),
                    static_cast<int>(nVf));
        PrintWordDump(k.pcNewDump, pbNew, static_cast<int>(k.nBlockSize));
        PrintWordDump(k.pcOldDump, pbOld, static_cast<int>(k.nBlockSize));
        LogHexDump(ERROR, __FILE__, __LINE__, k.pcNewDump, pbNew, k.nBlockSize);
        LogHexDump(ERROR, __FILE__, __LINE__, k.pcOldDump, pbOld, k.nBlockSize);
    }
    const bool bDecoder = k.eType == QK_VIDEO_DECODER;
    const double dU =
        CodecUtilPercent(nNewTotal, nOldTotal, nNewMcu, nOldMcu, bDecoder ? nDecClk : nEncClk, nRefClk);
    stChn.eModuleType = k.eType;
    (bDecoder ? stChn.decUtil : stChn.encUtil) = bDebug ? dU : Clamp100(dU);
    if (k.bCalNamesNew)
        SayDebug(bDebug, k.pcCal, static_cast<int>(o.devid), static_cast<int>(o.dieid), static_cast<int>(o.chnid),
                 static_cast<int>(nOldTotal), static_cast<int>(nOldMcu), static_cast<int>(nNewTotal),
                 static_cast<int>(nNewMcu), dU);
    else
        SayDebug(bDebug, k.pcCal, static_cast<int>(o.devid), static_cast<int>(o.dieid), static_cast<int>(o.chnid),
                 static_cast<int>(nOldTotal), static_cast<int>(nOldMcu), dU);
    SayDebug(bDebug, k.pcChannel, dU);
    if (bDecoder)
    {
        stChn.decFrameRate = n.dec.decFrameRate;
        LOG_PRINT(DEBUG, "DEC FRAME RATE DEBUG: %d\n", static_cast<int>(n.dec.decFrameRate));
    }
    else
    {
        stChn.encStatA = n.enc.encStatA;
        stChn.encStatB = n.enc.encStatB;
    }
    return stChn;
}

} // namespace

int CalVfVideoUtil(std::span<const uint8_t> abOld, std::span<const uint8_t> abNew, T_VF_VIDEO_UTIL_SET* pstResult,
                   uint64_t nEncClk, uint64_t nRefClk, uint64_t nDecClk, int nHighestVf, uint64_t nReserved,
                   bool bDebug)
{
    (void)nReserved;
    if (!abOld.data() || !abNew.data() || !pstResult)
    {
        LOG_PRINT(ERROR, "buffer is null.\n");
        return -1;
    }
    if (abOld.size() >= QK_VF_PERF_HEAD + QK_FILTER_SIZE)
        LogHexDump(DEBUG, __FILE__, __LINE__, "header buffer: ", abOld.data() + QK_VF_PERF_HEAD, QK_FILTER_SIZE);
    uint32_t nOldMap = 0;
    uint32_t nNewMap = 0;
    if (!CheckBuffer(abNew, "new buffer: ", nNewMap, false) || !CheckBuffer(abOld, "old buffer: ", nOldMap, true))
        return -1;
    const CFilterBuffer oOld(abOld.subspan(QK_VF_PERF_HEAD));
    const CFilterBuffer oNew(abNew.subspan(QK_VF_PERF_HEAD));
    const int nLast = LastFunction(nHighestVf);
    for (int i = 1; i <= nLast; ++i)
    {
        if (!((nNewMap >> i) & 1) || !((nOldMap >> i) & 1))
            continue;
        const uint32_t nVf = static_cast<uint32_t>(i);
        const CPidRecords oOldRuns = Walk(oOld, nVf, EWalk::Old, bDebug);
        const CPidRecords oNewRuns = Walk(oNew, nVf, EWalk::New, bDebug);
        LOG_PRINT(DEBUG, "cycle element count: %zu.\n", oOldRuns.RecordCount());
        // Written in place: the caller zeroed the set, and each appended process record is written
        // whole, so the rest of the block's 3.6 MiB is never touched. A block of its own, freed after
        // each call, came back from the heap once glibc had raised its mmap threshold to its size,
        // and calloc then zeroed all of it: 3.6 MiB resident for every die.
        T_VF_VIDEO_UTIL& stBlock = pstResult->vf[i];
        std::memset(&stBlock, 0, offsetof(T_VF_VIDEO_UTIL, process));
        stBlock.valid = 1;
        stBlock.vf_index = nVf;
        double dVfEnc = 0.0;
        double dVfDec = 0.0;
        T_BLOCK_LOSS stLoss;
        for (const auto& [nPid, vOld] : oOldRuns.Runs())
        {
            const CNewRecords oPartners(oNewRuns.Find(nPid));
            T_PROCESS_UTIL stProc{};
            stProc.pid = nPid;
            double dProcEnc = 0.0;
            double dProcDec = 0.0;
            for (const qktools_filter* pstO : vOld)
            {
                const T_CHANNEL_UTIL stChn =
                    CompareChannel(pstO->channel, oPartners, nVf, nEncClk, nRefClk, nDecClk, bDebug);
                const double dChnEnc = stChn.encUtil;
                const double dChnDec = stChn.decUtil;
                if (!(dChnDec > 0) && !(dChnEnc > 0))
                    continue;
                if (stProc.chnCount < QK_UTIL_MAX_CHANNELS)
                    stProc.chn[stProc.chnCount++] = stChn;
                else
                    ++stLoss.nChannels;
                dProcDec += dChnDec;
                dProcEnc += dChnEnc;
                if (!bDebug)
                {
                    dProcDec = Clamp100(dProcDec);
                    dProcEnc = Clamp100(dProcEnc);
                }
                LOG_PRINT(DEBUG, "process dec: %f, process enc: %f.\n", dProcDec, dProcEnc);
            }
            if (!(dProcDec > 0) && !(dProcEnc > 0))
                continue;
            stProc.decUtil = dProcDec;
            stProc.encUtil = dProcEnc;
            if (stBlock.process_count < QK_UTIL_MAX_PROCESSES)
                stBlock.process[stBlock.process_count++] = stProc;
            else
                ++stLoss.nProcesses;
            dVfDec += dProcDec;
            dVfEnc += dProcEnc;
            if (!bDebug)
            {
                dVfDec = Clamp100(dVfDec);
                dVfEnc = Clamp100(dVfEnc);
            }
            LOG_PRINT(DEBUG, "vf idx: %d, fn dec: %f, fn enc: %f.\n", i, dVfDec, dVfEnc);
        }
        stBlock.decUtil = dVfDec;
        stBlock.encUtil = dVfEnc;
        SayLoss(nVf, stLoss);
        ++pstResult->vf_count;
    }
    return 0;
}

int GetVfProcessWeights(std::span<const uint8_t> abBuf, T_VF_VIDEO_UTIL_SET* pstResult, int nHighestVf,
                        bool bDebug)
{
    if (!abBuf.data() || !pstResult)
    {
        LOG_PRINT(ERROR, "buffer is null.\n");
        return -1;
    }
    if (abBuf.size() >= QK_VF_PERF_HEAD + QK_FILTER_SIZE)
        LogHexDump(DEBUG, __FILE__, __LINE__, "header buffer: ", abBuf.data() + QK_VF_PERF_HEAD, QK_FILTER_SIZE);
    uint32_t nMap = 0;
    if (!CheckBuffer(abBuf, "old buffer: ", nMap, true))
        return -1;
    const CFilterBuffer oRecs(abBuf.subspan(QK_VF_PERF_HEAD));
    auto pBlock = std::make_unique<T_VF_VIDEO_UTIL>();
    const int nLast = LastFunction(nHighestVf);
    for (int i = 1; i <= nLast; ++i)
    {
        if (!((nMap >> i) & 1))
            continue;
        const uint32_t nVf = static_cast<uint32_t>(i);
        const CPidRecords oRuns = Walk(oRecs, nVf, EWalk::Weights, bDebug);
        std::memset(pBlock.get(), 0, sizeof *pBlock);
        T_VF_VIDEO_UTIL& stBlock = *pBlock;
        stBlock.valid = 1;
        stBlock.vf_index = nVf;
        T_BLOCK_LOSS stLoss;
        for (const auto& [nPid, vRecs] : oRuns.Runs())
        {
            if (stBlock.process_count >= QK_UTIL_MAX_PROCESSES)
            {
                ++stLoss.nProcesses;
                continue;
            }
            T_PROCESS_UTIL& stProc = stBlock.process[stBlock.process_count];
            stProc.pid = nPid;
            for (const qktools_filter* pstC : vRecs)
            {
                const T_FILTER_CHANNEL& c = pstC->channel;
                T_CHANNEL_UTIL stChn{};
                stChn.chnid = c.chnid;
                stChn.eModuleType = c.eModuleType;
                const uint32_t nType = c.eModuleType;
                if (nType < 32)   // a wider shift has no bit to set
                    stProc.task_type = stProc.task_type | (1u << nType);
                if (nType == QK_VIDEO_ENCODER)
                {
                    stChn.encStatA = c.enc.encStatA;
                    stChn.encStatB = c.enc.encStatB;
                    stChn.aux = c.encAux;
                    stChn.nEncHight = c.encBasicHeight;
                    stChn.nEncWeight = c.encBasicWidth;
                    stProc.aux = c.encAux;
                    stProc.nEncHight = c.encBasicHeight;
                    stProc.nEncWeight = c.encBasicWidth;
                }
                else if (nType == QK_VIDEO_DECODER)
                {
                    stChn.decFrameRate = c.dec.decFrameRate;
                    stChn.aux = c.dec.decAux;
                    stChn.nDecHight = c.dec.decBasicHeight;
                    stChn.nDecWeight = c.dec.decBasicWidth;
                    stProc.aux = c.dec.decAux;
                    stProc.nDecHight = c.dec.decBasicHeight;
                    stProc.nDecWeight = c.dec.decBasicWidth;
                }
                if (stProc.chnCount < QK_UTIL_MAX_CHANNELS)
                    stProc.chn[stProc.chnCount++] = stChn;
                else
                    ++stLoss.nChannels;
            }
            LOG_PRINT(DEBUG,
                      "pid: %lld,  process_util.task_type:%d,process_util.nEncHight: %d, process_util.nEncWeight: "
                      "%d,process_util.nDecHight: %d, process_util.nDecWeight: %d\n",
                      static_cast<long long>(nPid), static_cast<int>(stProc.task_type),
                      static_cast<int>(stProc.nEncHight), static_cast<int>(stProc.nEncWeight),
                      static_cast<int>(stProc.nDecHight), static_cast<int>(stProc.nDecWeight));
            ++stBlock.process_count;
        }
        LOG_PRINT(DEBUG, "Get process number: %d\n", static_cast<int>(stBlock.process_count));
        SayLoss(nVf, stLoss);
        std::memcpy(&pstResult->vf[i], pBlock.get(), sizeof *pBlock);
        ++pstResult->vf_count;
        pstResult->weights_flag = 1;
    }
    return 0;
}

} // namespace qktools
