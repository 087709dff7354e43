/*
 * Turns two snapshots of a die's video share memory into encoder and decoder utilisation per
 * process or thread. The old snapshot is walked first to list the runs on the device and die; for
 * a listed run, its channel records are then copied from both snapshots and paired by channel and
 * codec. The differences between paired counters become percentages, which go into the result's
 * next free slot and its totals. Process and thread runs share one code path: a flag, or a pointer
 * that may be null, chooses the header marker, the scaling and whether a container name is
 * collected. The slot index is the result's process_count, which is raised only after the slot is
 * filled.
 */
#include "telemetry/ShmVideoUtil.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <set>
#include <unordered_map>
#include <vector>

#include "driver/FieldText.h"
#include "log/ByteDump.h"
#include "log/LogManager.h"
#include "telemetry/CsrmUtil.h"
#include "telemetry/FilterBuffer.h"

namespace qktools {

namespace {

/// One channel's codec utilisation between two passes, added to dSum, with the lines that trace it
/// (pcCal "Dec" or "Enc", pcUtil "dec" or "enc"). @return the channel's own share.
template <class TCodec>
double AddChannelUtil(const T_FILTER_CHANNEL& o, const TCodec& tNew, const TCodec& tOld, uint64_t nClk,
                      uint64_t nRefClk, const char* pcCal, const char* pcUtil, double& dSum)
{
    // Both raw counter values are handed on, new before old, rather than a ready difference. The
    // order matters in both calls below.
    const uint32_t nTotalNew = tNew.dwTotalCycle, nTotalOld = tOld.dwTotalCycle;
    const uint32_t nMcuNew = tNew.dwMcuCCount, nMcuOld = tOld.dwMcuCCount;
    const double dU = CodecUtilPercent(nTotalNew, nTotalOld, nMcuNew, nMcuOld, nClk, nRefClk);
    LOG_PRINT(DEBUG, "Diff cal total cycle: %d, mcu count %d\n", static_cast<int>(CounterDelta(nTotalNew, nTotalOld)),
              static_cast<int>(CounterDelta(nMcuNew, nMcuOld)));
    // The caller's sum grows before the trace, so the trace's last figure is the running sum over
    // the channels so far, while the return value is this channel alone. With shares of 20 and 15,
    // the second call traces 35 and returns 15.
    dSum += dU;
    LOG_PRINT(DEBUG,
              "%s cal:  Old Device id %d,Old die id %d,Old channel id %d , old total cycle%d,  old "
              "mcuCount %d, %s util is %f\n",
              pcCal, static_cast<int>(o.devid), static_cast<int>(o.dieid), static_cast<int>(o.chnid),
              static_cast<int>(nTotalOld), static_cast<int>(nMcuOld), pcUtil, dSum);
    return dU;
}

// Limits a percentage to 0..100: 130 gives 100, -2 gives 0, and 42.5 is returned as it is.
double Clamp100(double d)
{
    return d > 100.0 ? 100.0 : (d < 0.0 ? 0.0 : d);
}

// Listing and channel copying both take their marker from here, so the two passes over a snapshot
// agree on which kind of buffer they accept.
uint32_t MarkerOf(bool bThread)
{
    return bThread ? QK_FILTER_THREAD_MARKER : QK_FILTER_PROCESS_MARKER;
}

// Both marker fields must hold the value; one match alone does not make the record a header of
// that kind.
bool HasMarker(const qktools_filter& st, uint32_t nMarker)
{
    return st.header.marker_a == nMarker && st.header.marker_b == nMarker;
}

/// Record 0 must be a header of the kind asked for; the trace names its bytes 16 and 12 as a
/// channel record would.
bool FirstHeaderIs(const CFilterBuffer& oBuf, uint32_t nMarker, const char* pcLineEnd)
{
    // Zeroed because the trace below reads st even when Load fails and the header was never
    // obtained.
    qktools_filter st{};
    if (oBuf.Load(0, st) && HasMarker(st, nMarker))
        return true;
    LOG_PRINT(DEBUG, "header skip buffer parse,get devid 0x%x, dieid 0x%x%s", st.channel.devid, st.channel.dieid,
              pcLineEnd);
    return false;
}

// Walks the records from header to header and collects the runs whose first channel record is on
// the device and die. The entries carry the pid, level and ns that RunChannels later needs to find
// the same run again.
std::vector<T_SHM_PROCESS> ListRuns(std::span<const uint8_t> abBuf, uint32_t nDevId, uint32_t nDieId, bool bThread)
{
    std::vector<T_SHM_PROCESS> v;
    // A span without data gives an empty list, so the callers need no separate error path.
    if (!abBuf.data() || abBuf.empty())
    {
        LOG_PRINT(ERROR, "buffer is nullptr\n");
        return v;
    }
    const CFilterBuffer oBuf(abBuf);
    const uint32_t nMarker = MarkerOf(bThread);
    if (!FirstHeaderIs(oBuf, nMarker, ""))
        return v;
    std::set<int32_t> setPids;
    qktools_filter stHead;
    qktools_filter stChn;
    for (uint64_t n = 0; oBuf.Load(n, stHead); ++n)
    {
        const uint32_t nLen = stHead.header.data_len;
        // A header without channel data has nothing to measure. For threads, a record without the
        // thread marker is stepped over one at a time until the next thread header turns up.
        if (nLen == 0 || (bThread && !HasMarker(stHead, nMarker)))
            continue;
        // The device and die are read from the channel record after the header, so that one record
        // decides for the whole run.
        if (!oBuf.Load(n + 1, stChn))
            break;   // the run's first channel record lies past the buffer
        const int32_t nPid = stHead.header.pid;
        const uint64_t nNs = stHead.header.ns;
        const uint32_t nLevel = stHead.header.level;
        LOG_PRINT(DEBUG, "share memory process info, devId: %d, die id: %d, pid: %d, ns: %ld, level: %d\n",
                  static_cast<int>(stChn.channel.devid), static_cast<int>(stChn.channel.dieid), nPid,
                  static_cast<long>(nNs), static_cast<int>(nLevel));
        if (stChn.channel.devid != nDevId || stChn.channel.dieid != nDieId)
            continue;
        const uint32_t nTid = stHead.header.tid;
        if (bThread)
            LOG_PRINT(DEBUG, "share memory process info, pid: %d,tid: %d, ns: %ld, level: %d\n", nPid,
                      static_cast<int>(nTid), static_cast<long>(nNs), static_cast<int>(nLevel));
        else
            LOG_PRINT(DEBUG, "share memory process info, pid: %d, ns: %ld, level: %d\n", nPid, static_cast<long>(nNs),
                      static_cast<int>(nLevel));
        // insert reports true only the first time a pid is seen. A later run with the same pid
        // adds no entry but is still skipped as a whole by the step below.
        if (setPids.insert(nPid).second)
        {
            T_SHM_PROCESS st;
            st.pid = nPid;
            st.level = static_cast<int32_t>(nLevel);
            st.ns = nNs;
            st.tid = bThread ? nTid : 0;
            v.push_back(std::move(st));
        }
        // Moves over the run's channel records; the loop's own ++n then steps past the header.
        // With a header at 0 and a count of 3, n becomes 3 and then 4, the record after the run.
        n += bThread ? RunRecordsFloor(nLen) : RunRecordsCeil(nLen);
    }
    return v;
}

// Copies the channel records of the runs whose pid, level and ns all match. pstrName does double
// duty: non-null means a thread buffer is expected and receives the container name, null means a
// process buffer. Device and die are not checked here; CalRunVideoUtil filters on them.
std::vector<qktools_filter> RunChannels(std::span<const uint8_t> abBuf, int32_t nPid, int32_t nLevel, uint64_t nNs,
                                        std::string* pstrName)
{
    std::vector<qktools_filter> v;
    if (!abBuf.data() || abBuf.empty())
    {
        LOG_PRINT(ERROR, "buffer is nullptr");
        return v;
    }
    // The size is capped before the cast because it is printed with %d: a 3 GiB buffer shows as
    // 2147483647 instead of a negative number.
    LOG_PRINT(DEBUG, "Read sharemem buf size: %d, sizeof union qktools_filter: %zu\n",
              static_cast<int>(std::min<size_t>(abBuf.size(), INT32_MAX)), sizeof(qktools_filter));
    const CFilterBuffer oBuf(abBuf);
    if (!FirstHeaderIs(oBuf, MarkerOf(pstrName != nullptr), "\n"))
        return v;
    qktools_filter stHead;
    for (uint64_t b = 0; oBuf.Load(b, stHead);)
    {
        const uint32_t nLen = stHead.header.data_len;
        // The list stored the level as int32_t, and the cast back restores the same 32 bits, so a
        // level of 0xFFFFFFFF, listed as -1, still matches.
        const bool bMatch = stHead.header.pid == nPid && stHead.header.level == static_cast<uint32_t>(nLevel) &&
                            stHead.header.ns == nNs;
        // The name text is built only when a DEBUG line would be written, which spares a string
        // for every header walked.
        if (LogPasses(DEBUG))
        {
            const std::string strRunName = FieldText(stHead.header.container_name);
            const uint32_t nRunLevel = stHead.header.level;
            const unsigned long long nRunNs = stHead.header.ns;
            LOG_PRINT(DEBUG,
                      "process info: pid %d, level %d, ns %llu, compare with: pid %d, level %d, ns %lu, channel data "
                      "length: %d%s%s\n",
                      static_cast<int>(stHead.header.pid), static_cast<int>(nRunLevel), nRunNs, nPid, nLevel,
                      static_cast<unsigned long>(nNs), static_cast<int>(nLen), pstrName ? ", container name: " : "",
                      pstrName ? strRunName.c_str() : "");
        }
        // A name that is already set is kept, so the first matching run with a non-empty name
        // decides, even across calls that pass the same string.
        if (bMatch && pstrName && pstrName->empty())
        {
            // The record's field runs to the end of the record; the result's field cuts it.
            *pstrName = FieldText(stHead.header.container_name);
        }
        const uint64_t nRun = RunRecordsCeil(nLen);
        // Counting starts at 1 because record b is the header. The Has check ends the copy at the
        // last whole record when the run's length reaches past the buffer.
        for (uint64_t j = 1; j <= nRun && oBuf.Has(b + j); ++j)
        {
            if (!bMatch)
                continue;
            qktools_filter st;
            oBuf.Load(b + j, st);
            v.push_back(st);
        }
        // The extra 1 is for the header, and it also guarantees progress when a run has no channel
        // records.
        b += nRun + 1;
    }
    LOG_PRINT(DEBUG, "get cycle vector size: %zu\n", v.size());
    return v;
}

// Fills one slot of the result from a run's old and new channel copies. A null pnTid means a
// process, whose sums are scaled; otherwise the run is a thread and its sums are only clamped. A
// run without any paired channel still takes a slot, with both utilisations at 0.
int CalRunVideoUtil(const std::vector<qktools_filter>& vOld, const std::vector<qktools_filter>& vNew, int32_t nPid,
                    int32_t nLevel, uint64_t nNs, uint32_t nDevId, uint32_t nDieId, uint64_t nEncClk,
                    uint64_t nRefClk, uint64_t nDecClk, T_DIE_VIDEO_UTIL& stResult, const uint64_t* pnTid,
                    bool bDebug)
{
    LOG_PRINT(DEBUG, "cycleOld size is: %zu, cycleNew size is: %zu\n", vOld.size(), vNew.size());
    // The slot is the current count, which is not raised here: the caller may still add to the
    // slot and must raise the count itself, or the next call overwrites it. The check comes before
    // anything is written, so a full result stays unchanged.
    const uint32_t nSlot = stResult.process_count;
    if (nSlot >= QK_UTIL_MAX_PROCESSES)
    {
        LOG_PRINT(ERROR, "pid %d: the result holds %u processes already, not recorded\n", nPid,
                  QK_UTIL_MAX_PROCESSES);
        return -ENOSPC;
    }
    T_PROCESS_UTIL stProc{};
    double dEncSum = 0.0;
    double dDecSum = 0.0;
    int nEncChannels = 0;
    int nDecChannels = 0;
    // A channel is one record in each copy: the n-th new record of a channel and codec pairs with
    // the n-th old one, found by key instead of by a scan of the old copy for every new record.
    // (A channel a copy lists more than once is paired listing by listing, not every with every.)
    const auto Key = [](const T_FILTER_CHANNEL& c) { return uint64_t{c.chnid} << 32 | c.eModuleType; };
    // The old records of one key in the order found, with nNext as the position of the next
    // unpaired one. The pointers refer into vOld, which must not change while the map is in use.
    struct T_OLD_GROUP
    {
        std::vector<const T_FILTER_CHANNEL*> v;
        size_t nNext = 0;
    };
    std::unordered_map<uint64_t, T_OLD_GROUP> mapOld;
    // Remembers whether the old copy has any record on this die, whatever its type. Without one,
    // no new record is considered and the result's dev_id and die_id are left as they were.
    bool bOldOnDie = false;
    for (const qktools_filter& stO : vOld)
    {
        const T_FILTER_CHANNEL& o = stO.channel;
        if (o.devid != nDevId || o.dieid != nDieId)
            continue;
        bOldOnDie = true;
        // Only the two codec types are entered. A new record of another type therefore finds no
        // group below, which is why the else branch there can take the record for an encoder.
        if (o.eModuleType == QK_VIDEO_DECODER || o.eModuleType == QK_VIDEO_ENCODER)
            mapOld[Key(o)].v.push_back(&o);
    }
    for (const qktools_filter& stN : vNew)
    {
        const T_FILTER_CHANNEL& n = stN.channel;
        if (n.devid != nDevId || n.dieid != nDieId || !bOldOnDie)
            continue;
        stResult.dev_id = nDevId;
        stResult.die_id = nDieId;
        const auto it = mapOld.find(Key(n));
        // A new record without an unused old partner has no earlier counters to subtract, so it
        // adds nothing. If a key appears twice in the old copy and three times in the new one, the
        // third is skipped here.
        if (it == mapOld.end() || it->second.nNext >= it->second.v.size())
        {
            LOG_PRINT(DEBUG, "no old record of channel %d, type %d\n", static_cast<int>(n.chnid),
                      static_cast<int>(n.eModuleType));
            continue;
        }
        // Advancing nNext uses up the old record, so it cannot be paired a second time.
        const T_FILTER_CHANNEL& o = *it->second.v[it->second.nNext++];
        if (n.eModuleType == QK_VIDEO_DECODER)
        {
            ++nDecChannels;
            AddChannelUtil(o, n.dec, o.dec, nDecClk, nRefClk, "Dec", "dec", dDecSum);
            if (bDebug)
            {
                PrintWordDump("dec old channlal buffer: ", &o.dec, sizeof o.dec);
                PrintWordDump("dec new channlal buffer: ", &n.dec, sizeof n.dec);
                // Prints the decoder sum so far, whereas the encoder line further down prints the
                // single channel's share.
                std::printf("cal dec: %f, vclk: %lld, dclk: %lld\n", dDecSum, static_cast<long long>(nRefClk),
                            static_cast<long long>(nDecClk));
            }
        }
        else
        {
            LOG_PRINT(DEBUG, "old channel data is decoder? %d\n", static_cast<int>(o.eModuleType));
            ++nEncChannels;
            const double dU = AddChannelUtil(o, n.enc, o.enc, nEncClk, nRefClk, "Enc", "enc", dEncSum);
            if (bDebug)
            {
                PrintWordDump("enc new channlal buffer:", &n.enc, sizeof n.enc);
                PrintWordDump("enc old channlal buffer:", &o.enc, sizeof o.enc);
                std::printf("cal enc: %f, vclk: %lld, eclk: %lld\n", dU, static_cast<long long>(nRefClk),
                            static_cast<long long>(nEncClk));
            }
        }
        // Counts paired channels of both codecs; skipped records never get this far.
        ++stProc.chnCount;
    }
    LOG_PRINT(DEBUG, "Get real busy enc channle count is %d, dec channle count is %d\n", nEncChannels, nDecChannels);
    if (pnTid)
    {
        stProc.encUtil = Clamp100(dEncSum);
        stProc.decUtil = Clamp100(dDecSum);
        stProc.tid = static_cast<int64_t>(*pnTid);
    }
    else
    {
        // Scaling comes before clamping, so a sum over 100 keeps its meaning: an encoder sum of
        // 240 gives 60, not a quarter of 100. A decoder sum of 330 gives 110 and is cut to 100.
        stProc.encUtil = Clamp100(0.25 * dEncSum);
        stProc.decUtil = Clamp100(dDecSum / 3.0);
    }
    stProc.pid = nPid;
    stProc.ns = nNs;
    // Widening through int64_t keeps the sign, so level -1 is stored as 0xFFFFFFFFFFFFFFFF and
    // reads back as -1 when taken as signed.
    stProc.level = static_cast<uint64_t>(static_cast<int64_t>(nLevel));
    stResult.process[nSlot] = stProc;
    const double dEnc = stProc.encUtil;
    const double dDec = stProc.decUtil;
    // The totals add up the clamped figures and are not clamped themselves: two processes at 80
    // make 160.
    stResult.encTotal = stResult.encTotal + dEnc;
    stResult.decTotal = stResult.decTotal + dDec;
    const double dEncTotal = stResult.encTotal;
    const double dDecTotal = stResult.decTotal;
    if (pnTid)
        LOG_PRINT(DEBUG,
                  "[debug] pid: %u, tid: %lld,cal enc util last is : %lf, dec util last is : %lf, enc util total : "
                  "%lf, dec util total : %lf\n",
                  static_cast<unsigned>(nPid), static_cast<long long>(*pnTid), dEnc, dDec, dEncTotal, dDecTotal);
    else
        LOG_PRINT(DEBUG,
                  "[debug] pid: %d, cal enc util last is : %lf, dec util last is : %lf, enc util total : %lf, dec "
                  "util total : %lf\n",
                  nPid, dEnc, dDec, dEncTotal, dDecTotal);
    LOG_PRINT(DEBUG, "process level: 0x%llx, ns: 0x%llx\n", static_cast<unsigned long long>(stProc.level),
              static_cast<unsigned long long>(nNs));
    return 0;
}

// Measures the listed processes or threads of one die and fills the result slot by slot. Count,
// totals and busy are only added to or set, never reset, so the result must arrive zeroed.
int CalDieVideoUtil(std::span<const uint8_t> abOld, std::span<const uint8_t> abNew, uint64_t nEncClk,
                    uint64_t nRefClk, uint64_t nDecClk, uint32_t nDevId, uint32_t nDieId, T_DIE_VIDEO_UTIL& stResult,
                    bool bDebug, bool bThread)
{
    // The list comes from the old snapshot alone. A run that exists only in the new one is not
    // measured, as it has no earlier counters; one that has since gone finds no new records and is
    // entered with 0.
    const std::vector<T_SHM_PROCESS> vList =
        bThread ? GetShmThreadList(abOld, nDevId, nDieId) : GetShmProcessList(abOld, nDevId, nDieId);
    LOG_PRINT(DEBUG, "Card %d, die%d process number : %zu\n", static_cast<int>(nDevId), static_cast<int>(nDieId),
              vList.size());
    size_t nLeftOut = 0;
    for (const T_SHM_PROCESS& st : vList)
    {
        // Tested before the channel copies are made, which saves that work once the result is
        // full. The loop goes on only to count what is left out for the ERROR line.
        if (stResult.process_count >= QK_UTIL_MAX_PROCESSES)
        {
            ++nLeftOut;
            continue;
        }
        int nRet = 0;
        if (bThread)
        {
            // One string serves both copies: the old snapshot's name wins, and the new one
            // supplies it only if the old had none.
            std::string strName;
            const auto vOld = GetShmThreadChannels(abOld, st.pid, st.level, st.ns, strName);
            const auto vNew = GetShmThreadChannels(abNew, st.pid, st.level, st.ns, strName);
            const uint64_t nTid = st.tid;
            nRet = CalThreadVideoUtil(vOld, vNew, st.pid, st.level, st.ns, nDevId, nDieId, nEncClk, nRefClk, nDecClk,
                                      stResult, nTid, bDebug);
            // The name goes into the slot just filled, so this has to happen before process_count
            // is raised below.
            if (nRet == 0)
                SetFieldCText(stResult.process[stResult.process_count].container_name, strName);
        }
        else
        {
            const auto vOld = GetShmProcessChannels(abOld, st.pid, st.level, st.ns);
            const auto vNew = GetShmProcessChannels(abNew, st.pid, st.level, st.ns);
            nRet = CalProcessVideoUtil(vOld, vNew, st.pid, st.level, st.ns, nDevId, nDieId, nEncClk, nRefClk,
                                       nDecClk, stResult, bDebug);
        }
        // Raising the count is what makes the slot part of the result and moves the next run to a
        // fresh one.
        if (nRet == 0)
            ++stResult.process_count;
    }
    if (nLeftOut)
        LOG_PRINT(ERROR, "Card %d, die%d: %zu processes beyond the result's %u left out\n", static_cast<int>(nDevId),
                  static_cast<int>(nDieId), nLeftOut, QK_UTIL_MAX_PROCESSES);
    if (bThread)
        LOG_PRINT(DEBUG, "Card %d, die%d after cal process number : %d\n", static_cast<int>(nDevId),
                  static_cast<int>(nDieId), static_cast<int>(stResult.process_count));
    if (stResult.encTotal > 0 || stResult.decTotal > 0)
        stResult.busy = 1;
    return 0;
}

} // namespace

// Selects the process marker and leaves tid at 0 in the entries.
std::vector<T_SHM_PROCESS> GetShmProcessList(std::span<const uint8_t> abBuf, uint32_t nDevId, uint32_t nDieId)
{
    return ListRuns(abBuf, nDevId, nDieId, false);
}

// Selects the thread marker; the entries then carry the header's tid.
std::vector<T_SHM_PROCESS> GetShmThreadList(std::span<const uint8_t> abBuf, uint32_t nDevId, uint32_t nDieId)
{
    return ListRuns(abBuf, nDevId, nDieId, true);
}

// The null name pointer makes RunChannels expect a process buffer and collect no name.
std::vector<qktools_filter> GetShmProcessChannels(std::span<const uint8_t> abBuf, int32_t nPid, int32_t nLevel,
                                                  uint64_t nNs)
{
    return RunChannels(abBuf, nPid, nLevel, nNs, nullptr);
}

// The address is passed even for an empty string, since its presence is what selects the thread
// marker.
std::vector<qktools_filter> GetShmThreadChannels(std::span<const uint8_t> abBuf, int32_t nPid, int32_t nLevel,
                                                 uint64_t nNs, std::string& strName)
{
    return RunChannels(abBuf, nPid, nLevel, nNs, &strName);
}

// The null thread id selects the scaled figures, and the slot's tid stays 0.
int CalProcessVideoUtil(const std::vector<qktools_filter>& vOld, const std::vector<qktools_filter>& vNew,
                        int32_t nPid, int32_t nLevel, uint64_t nNs, uint32_t nDevId, uint32_t nDieId,
                        uint64_t nEncClk, uint64_t nRefClk, uint64_t nDecClk, T_DIE_VIDEO_UTIL& stResult, bool bDebug)
{
    return CalRunVideoUtil(vOld, vNew, nPid, nLevel, nNs, nDevId, nDieId, nEncClk, nRefClk, nDecClk, stResult,
                           nullptr, bDebug);
}

// The pointer's presence, not the id's value, marks a thread, so an id of 0 is still handled as
// one. It points to this call's own parameter and is not kept afterwards.
int CalThreadVideoUtil(const std::vector<qktools_filter>& vOld, const std::vector<qktools_filter>& vNew,
                       int32_t nPid, int32_t nLevel, uint64_t nNs, uint32_t nDevId, uint32_t nDieId, uint64_t nEncClk,
                       uint64_t nRefClk, uint64_t nDecClk, T_DIE_VIDEO_UTIL& stResult, uint64_t nTid, bool bDebug)
{
    return CalRunVideoUtil(vOld, vNew, nPid, nLevel, nNs, nDevId, nDieId, nEncClk, nRefClk, nDecClk, stResult, &nTid,
                           bDebug);
}

// Both snapshots must hold process runs: an old one of the other kind yields an empty list, a new
// one yields no channels to pair.
int CalDieProcessVideoUtil(std::span<const uint8_t> abOld, std::span<const uint8_t> abNew, uint64_t nEncClk,
                           uint64_t nRefClk, uint64_t nDecClk, uint32_t nDevId, uint32_t nDieId,
                           T_DIE_VIDEO_UTIL& stResult, bool bDebug)
{
    return CalDieVideoUtil(abOld, abNew, nEncClk, nRefClk, nDecClk, nDevId, nDieId, stResult, bDebug, false);
}

// The thread counterpart, which expects thread runs in both snapshots and also fills in container
// names.
int CalDieThreadVideoUtil(std::span<const uint8_t> abOld, std::span<const uint8_t> abNew, uint64_t nEncClk,
                          uint64_t nRefClk, uint64_t nDecClk, uint32_t nDevId, uint32_t nDieId,
                          T_DIE_VIDEO_UTIL& stResult, bool bDebug)
{
    return CalDieVideoUtil(abOld, abNew, nEncClk, nRefClk, nDecClk, nDevId, nDieId, stResult, bDebug, true);
}

} // namespace qktools
