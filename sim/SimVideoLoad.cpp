/*
 * Turns a card's "video_load" description, or a built-in default set, into the fixed-size records
 * a die's share memory holds at a given clock value. VideoLoad comes first and expands copies into
 * a flat list of processes with their channels. WriteVideoRecords then drops what belongs to
 * another function or die and fills the counters, which CounterAt computes from the clock value
 * alone. No state is kept between calls, so the same list, clocks, mask and clock value give the
 * same bytes again. VideoRecordsSize applies the same filters as the writer, and the two must
 * change together or a reply's size and its contents part ways.
 */
#include "SimVideoLoad.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "SimChannel.h"
#include "SimJson.h"
#include "driver/FieldText.h"
#include "driver/VideoShareRecords.h"

namespace qktools::sim {

using rapidjson::Value;

namespace {

// Load times time is counted in ppm-ns, so dividing by both constants turns it into whole seconds
// at full load.
constexpr uint64_t kNsPerS = 1000000000ULL;
constexpr uint64_t kPpm = 1000000ULL;
/// Expanded copies are bounded: a host.json typo must not make a request allocate gigabytes.
constexpr uint64_t kMaxCopies = 4096;

// Percent to parts per million: 12.5 gives 125000. A value that is no number, zero or negative
// counts as idle. There is no upper bound here, so 150 gives 1500000 and a counter that outruns
// its clock.
uint64_t LoadPpm(const Value& v)
{
    if (!v.IsNumber())
        return 0;
    const double d = v.GetDouble();
    return d <= 0 ? 0 : static_cast<uint64_t>(std::llround(d * 10000.0));
}

// Text other than exactly "dec" means an encoder, a misspelt one included. A number is taken as it
// is, so a type that is neither encoder nor decoder can be configured.
uint32_t ChannelType(const Value* pObj)
{
    const Value* p = JsonMember(pObj, "type");
    if (p && p->IsString())
        return std::strcmp(p->GetString(), "dec") == 0 ? QK_VIDEO_DECODER : QK_VIDEO_ENCODER;
    return static_cast<uint32_t>(JsonU64(pObj, "type", QK_VIDEO_ENCODER));
}

T_SIM_VIDEO_CHANNEL ParseChannel(const Value& o)
{
    T_SIM_VIDEO_CHANNEL st;
    st.nChn = static_cast<uint32_t>(JsonU64(&o, "chn", 0));
    st.nType = ChannelType(&o);
    // The load list ends up with at least one step: an empty array falls to the second branch,
    // where it is no number and becomes a single 0, and without "load" the default {0} stays.
    if (const Value* p = JsonMember(&o, "load"); p && p->IsArray() && p->Size() > 0)
    {
        st.vLoadPpm.clear();
        for (const Value& v : p->GetArray())
            st.vLoadPpm.push_back(LoadPpm(v));
    }
    else if (p)
        st.vLoadPpm = {LoadPpm(*p)};
    // A step lasts 1 ms to one day. The lower bound keeps CounterAt from dividing by zero, and the
    // upper one keeps the product in ns far inside 64 bits.
    st.nStepNs = std::clamp<uint64_t>(JsonU64(&o, "step_ms", 1000), 1, 86400000) * 1000000ULL;
    st.nCycleBase = static_cast<uint32_t>(JsonU64(&o, "cycle_base", 0));
    st.nMcuBase = static_cast<uint32_t>(JsonU64(&o, "mcu_base", 0));
    st.nStampBase = static_cast<uint32_t>(JsonU64(&o, "stamp_base", 0));
    st.nFps = static_cast<uint32_t>(JsonU64(&o, "fps", 30));
    st.nWidth = static_cast<uint32_t>(JsonU64(&o, "width", 1920));
    st.nHeight = static_cast<uint32_t>(JsonU64(&o, "height", 1080));
    st.nAux = static_cast<uint32_t>(JsonU64(&o, "aux", 0));
    st.nStatA = static_cast<uint32_t>(JsonU64(&o, "stat_a", 0));
    st.nStatB = static_cast<uint32_t>(JsonU64(&o, "stat_b", 0));
    st.nFwVersion = static_cast<int32_t>(JsonI64(&o, "fw_version", 0));
    st.nDevId = JsonI64(&o, "devid", -1);
    st.nDieId = JsonI64(&o, "dieid", -1);
    st.nInDie = JsonI64(&o, "in_die", -1);
    st.bZero = JsonBool(&o, "zero", false);
    return st;
}

void AddProcess(const Value& o, const T_SIM_DIE& stDie, std::vector<T_SIM_VIDEO_PROCESS>& vOut)
{
    if (const auto onDie = JsonNum(&o, "on_die"); onDie && *onDie != stDie.nDieId)
        return;
    T_SIM_VIDEO_PROCESS st;
    st.nVf = static_cast<uint32_t>(JsonU64(&o, "vf", 0));
    st.nPid = static_cast<int32_t>(JsonI64(&o, "pid", 0));
    st.nTid = static_cast<uint32_t>(JsonU64(&o, "tid", 0));
    st.nNs = JsonU64(&o, "ns", 0);
    st.nLevel = static_cast<uint32_t>(JsonU64(&o, "level", 0));
    st.bThread = JsonBool(&o, "thread", false);
    st.strContainer = JsonStr(&o, "container", "");
    st.nDataLen = JsonI64(&o, "data_len", -1);
    if (const Value* p = JsonMember(&o, "channels"); p && p->IsArray())
        for (const Value& c : p->GetArray())
        {
            const T_SIM_VIDEO_CHANNEL stChn = ParseChannel(c);
            // Copies differ in their id alone: "chn" 4 with "copies" 3 gives channels 4, 5 and 6.
            // A "copies" of 0 drops the channel.
            const uint64_t nCopies = std::min(JsonU64(&c, "copies", 1), kMaxCopies);
            for (uint64_t k = 0; k < nCopies; ++k)
            {
                st.vChannels.push_back(stChn);
                st.vChannels.back().nChn = stChn.nChn + static_cast<uint32_t>(k);
            }
        }
    // Each copy of the process takes the whole channel list expanded above, and the pid is what
    // tells the copies apart.
    const uint64_t nCopies = std::min(JsonU64(&o, "copies", 1), kMaxCopies);
    for (uint64_t k = 0; k < nCopies; ++k)
    {
        vOut.push_back(st);
        vOut.back().nPid = st.nPid + static_cast<int32_t>(k);
    }
}

/// Every VF of the card runs one process with an encoder and a decoder channel whose loads step
/// through a cycle, so that a monitor sees figures that are neither 0 nor constant; a card without
/// VFs runs that process on its PF, so that no die of a new host shows empty video tables.
std::vector<T_SIM_VIDEO_PROCESS> DefaultLoad(const CSimConfig& oCfg, const T_SIM_DIE& stDie)
{
    std::vector<T_SIM_VIDEO_PROCESS> v;
    const uint32_t nMask = FunctionMask(oCfg, stDie);
    // A mask of 1 is a PF without VFs, so the loop starts at bit 0. Otherwise it starts at bit 1
    // and the PF gets no process. Bits 1 to 7 are looked at.
    for (uint32_t nVf = nMask == 1 ? 0 : 1; nVf < 8; ++nVf)
    {
        if (!((nMask >> nVf) & 1))
            continue;
        T_SIM_VIDEO_PROCESS st;
        st.nVf = nVf;
        st.nPid = static_cast<int32_t>(2000 + nVf);
        T_SIM_VIDEO_CHANNEL stEnc;
        stEnc.nChn = 0;
        stEnc.nType = QK_VIDEO_ENCODER;
        // The VF number shifts one step of each cycle, so the functions can be told apart: VF 2
        // starts its encoder at 220000 ppm, which is 22 %.
        stEnc.vLoadPpm = {200000 + nVf * 10000, 350000, 500000, 350000};
        T_SIM_VIDEO_CHANNEL stDec = stEnc;
        stDec.nChn = 1;
        stDec.nType = QK_VIDEO_DECODER;
        stDec.vLoadPpm = {600000, 450000, 300000 + nVf * 10000, 450000};
        st.vChannels = {stEnc, stDec};
        v.push_back(st);
    }
    return v;
}

} // namespace

uint64_t FirmwareClockNs(const CSimConfig& oCfg, const T_SIM_DIE& stDie)
{
    if (const auto on = JsonNum(CardJson(oCfg, stDie.nCard), "fw_clock_ns"))
        return *on;
    return ClockNs(CLOCK_MONOTONIC);
}

T_SIM_VIDEO_CLOCKS VideoClocks(const CSimConfig& oCfg, const T_SIM_DIE& stDie)
{
    T_SIM_VIDEO_CLOCKS st;
    st.nEncHz = CardNumber(oCfg, stDie, "video_enc_hz", QK_SIM_VIDEO_ENC_HZ);
    st.nDecHz = CardNumber(oCfg, stDie, "video_dec_hz", QK_SIM_VIDEO_DEC_HZ);
    st.nRefHz = CardNumber(oCfg, stDie, "video_ref_hz", QK_SIM_VIDEO_REF_HZ);
    return st;
}

bool HasVideoLoad(const CSimConfig& oCfg, const T_SIM_DIE& stDie)
{
    // An empty array counts as a description too: VideoLoad then returns no process at all instead
    // of the default set.
    const Value* p = JsonMember(CardJson(oCfg, stDie.nCard), "video_load");
    return p && p->IsArray();
}

std::vector<T_SIM_VIDEO_PROCESS> VideoLoad(const CSimConfig& oCfg, const T_SIM_DIE& stDie)
{
    if (!HasVideoLoad(oCfg, stDie))
        return DefaultLoad(oCfg, stDie);
    std::vector<T_SIM_VIDEO_PROCESS> v;
    for (const Value& o : JsonMember(CardJson(oCfg, stDie.nCard), "video_load")->GetArray())
        AddProcess(o, stDie, v);
    return v;
}

uint32_t CounterAt(uint32_t nBase, uint64_t nHz, const std::vector<uint64_t>& vLoadPpm, uint64_t nStepNs,
                   uint64_t nNowNs)
{
    // The integral of load x time in ppm-ns: whole cycles of the load steps, then the steps of the
    // last cycle, exact in integers so that two samples differ by exactly what the loads say.
    using u128 = unsigned __int128;
    const uint64_t nSteps = vLoadPpm.size();
    // Without steps or step time the period would be 0 and the division and remainder below
    // undefined, so the counter stands at its base.
    if (nSteps == 0 || nStepNs == 0)
        return nBase;
    u128 nCycleSum = 0;
    for (uint64_t n : vLoadPpm)
        nCycleSum += n;
    const uint64_t nPeriod = nStepNs * nSteps;
    // Example: loads {200000, 400000}, steps of 1 s, clock at 3.5 s. One whole period of 2 s gives
    // 600000 x 1e9 = 6e14, and the remaining 1.5 s add 2e14 + 2e14. The total of 1e15 ppm-ns at 1
    // GHz is 1e9 cycles, one second of full load.
    u128 nIntegral = static_cast<u128>(nNowNs / nPeriod) * nCycleSum * nStepNs;
    uint64_t nRest = nNowNs % nPeriod;
    for (uint64_t k = 0; k < nSteps && nRest > 0; ++k)
    {
        const uint64_t nSpan = std::min(nRest, nStepNs);
        nIntegral += static_cast<u128>(vLoadPpm[k]) * nSpan;
        nRest -= nSpan;
    }
    // The one division comes last, so rounding down loses less than one count in all. The product
    // needs 128 bits: one second at full load and 1 GHz is already 1e24.
    const u128 nCount = nIntegral * nHz / (static_cast<u128>(kPpm) * kNsPerS);
    // The cast and the sum both wrap at 32 bits, as a hardware counter does. At 1 GHz and full
    // load that happens about every 4.3 s.
    return nBase + static_cast<uint32_t>(nCount);
}

uint32_t FunctionMask(const CSimConfig& oCfg, const T_SIM_DIE& stDie)
{
    const uint32_t nVfs = oCfg.Cards()[stDie.nCard].nVfs;
    // Three VFs give 0xF: the PF's bit and three more. From 31 VFs on, the shift would be by 32 or
    // more, which is undefined for a 32-bit value, so all bits are set directly.
    return nVfs >= 31 ? 0xFFFFFFFFu : (1u << (nVfs + 1)) - 1;
}

namespace {

/// A die's share memory holds the channels of that die: a channel that names a die of its own is
/// written into that die's memory alone, and a process appears where it has channels.
bool OnThisDie(const T_SIM_VIDEO_CHANNEL& c, const T_SIM_DIE& stDie)
{
    // "in_die" wins over "dieid" for the place of the record. With neither given the channel
    // appears on each die its process is loaded for.
    const int64_t nDie = c.nInDie >= 0 ? c.nInDie : c.nDieId;
    return nDie < 0 || static_cast<uint64_t>(nDie) == stDie.nDieId;
}

size_t ChannelsHere(const T_SIM_VIDEO_PROCESS& stProc, const T_SIM_DIE& stDie)
{
    return static_cast<size_t>(std::count_if(stProc.vChannels.begin(), stProc.vChannels.end(),
                                              [&](const T_SIM_VIDEO_CHANNEL& c) { return OnThisDie(c, stDie); }));
}

bool Included(const T_SIM_VIDEO_PROCESS& stProc, const T_SIM_DIE& stDie, uint32_t nFunctionMask)
{
    // The test for 32 keeps the shift defined. A process configured without channels still gets
    // its header, while one whose channels all live on other dies is left out.
    return stProc.nVf < 32 && ((nFunctionMask >> stProc.nVf) & 1) &&
           (stProc.vChannels.empty() || ChannelsHere(stProc, stDie) > 0);
}

} // namespace

size_t VideoRecordsSize(const std::vector<T_SIM_VIDEO_PROCESS>& vLoad, const T_SIM_DIE& stDie, uint32_t nFunctionMask)
{
    size_t nRecords = 0;
    for (const T_SIM_VIDEO_PROCESS& stProc : vLoad)
        if (Included(stProc, stDie, nFunctionMask))
            nRecords += 1 + ChannelsHere(stProc, stDie);
    return nRecords * QK_FILTER_SIZE;
}

int WriteVideoRecords(const std::vector<T_SIM_VIDEO_PROCESS>& vLoad, const T_SIM_VIDEO_CLOCKS& stClk,
                      const T_SIM_DIE& stDie, uint64_t nNowNs, uint32_t nFunctionMask, size_t nMax,
                      const std::function<int(const void*, size_t)>& fnOut)
{
    size_t nLeft = nMax;
    const auto Out = [&](const qktools_filter& st) {
        // The last record is cut to the bytes that remain: with nMax 1000 the first call passes
        // 628 bytes and the second 372. After that fnOut is not called again.
        const size_t n = std::min<size_t>(QK_FILTER_SIZE, nLeft);
        nLeft -= n;
        return n ? fnOut(st.raw, n) : 0;
    };
    for (const T_SIM_VIDEO_PROCESS& stProc : vLoad)
    {
        if (!Included(stProc, stDie, nFunctionMask))
            continue;
        if (nLeft == 0)
            break;
        qktools_filter stHead{};
        const uint32_t nMarker = stProc.bThread ? QK_FILTER_THREAD_MARKER : QK_FILTER_PROCESS_MARKER;
        stHead.header.marker_a = nMarker;
        stHead.header.marker_b = nMarker;
        stHead.header.pid = stProc.nPid;
        stHead.header.tid = stProc.nTid;
        stHead.header.ns = stProc.nNs;
        stHead.header.level = stProc.nLevel;
        stHead.header.vf_index = stProc.nVf;
        // A configured length goes out as given, even where it disagrees with the records that
        // follow. The computed one counts this die's channels and leaves out the header itself.
        stHead.header.data_len = stProc.nDataLen >= 0
                                     ? static_cast<uint32_t>(stProc.nDataLen)
                                     : static_cast<uint32_t>(ChannelsHere(stProc, stDie) * QK_FILTER_SIZE);
        // A name as long as the field fills it to the record's end, without a terminator.
        OverlayFieldText(stHead.header.container_name, stProc.strContainer);
        if (const int nRet = Out(stHead); nRet != 0)
            return nRet;
        for (const T_SIM_VIDEO_CHANNEL& c : stProc.vChannels)
        {
            if (!OnThisDie(c, stDie))
                continue;
            qktools_filter st{};
            // A zero channel keeps its place in the run as an all-zero record, so the size and
            // data_len still count it.
            if (!c.bZero)
            {
                T_FILTER_CHANNEL& r = st.channel;
                r.chnid = c.nChn;
                r.devid = c.nDevId >= 0 ? static_cast<uint32_t>(c.nDevId) : stDie.nDevId;
                r.dieid = c.nDieId >= 0 ? static_cast<uint32_t>(c.nDieId) : stDie.nDieId;
                r.chnFlag = 1;
                r.eModuleType = c.nType;
                // Types that are neither encoder nor decoder get the encoder's layout and clock.
                const bool bDec = c.nType == QK_VIDEO_DECODER;
                // One step at full load makes the counter advance by nRefHz per second. All three
                // counters are taken at the same nNowNs, so cycles and reference time of one
                // record belong together.
                const uint32_t nMcu = CounterAt(c.nMcuBase, stClk.nRefHz, {kPpm}, kNsPerS, nNowNs);
                const uint32_t nCycle =
                    CounterAt(c.nCycleBase, bDec ? stClk.nDecHz : stClk.nEncHz, c.vLoadPpm, c.nStepNs, nNowNs);
                // The same integral with the frame rate in place of a clock: 30 fps at 2.5 s gives
                // 75 frames on top of the base.
                const uint32_t nFrames = CounterAt(c.nStampBase, c.nFps, {kPpm}, kNsPerS, nNowNs);
                if (bDec)
                {
                    r.dec.decAux = c.nAux;
                    r.dec.decFrameRate = c.nFps;
                    r.dec.decBasicWidth = c.nWidth;
                    r.dec.decBasicHeight = c.nHeight;
                    r.dec.decStamp = nFrames;
                    r.dec.dwMcuCCount = nMcu;
                    r.dec.dwTotalCycle = nCycle;
                }
                else
                {
                    r.enc.encStatA = c.nStatA;
                    r.enc.encStatB = c.nStatB;
                    r.enc.encStamp = static_cast<int32_t>(nFrames);
                    r.enc.dwMcuCCount = nMcu;
                    r.enc.dwTotalCycle = nCycle;
                    r.encBasicWidth = c.nWidth;
                    r.encBasicHeight = c.nHeight;
                    r.encAux = c.nAux;
                    r.encBasicFrameRate = c.nFps;
                    std::memcpy(st.raw + video_at::EncFwVersion, &c.nFwVersion, sizeof c.nFwVersion);
                }
            }
            if (const int nRet = Out(st); nRet != 0)
                return nRet;
        }
    }
    return 0;
}

std::vector<uint8_t> RenderVideoRecords(const std::vector<T_SIM_VIDEO_PROCESS>& vLoad, const T_SIM_VIDEO_CLOCKS& stClk,
                                        const T_SIM_DIE& stDie, uint64_t nNowNs, uint32_t nFunctionMask)
{
    std::vector<uint8_t> v;
    v.reserve(VideoRecordsSize(vLoad, stDie, nFunctionMask));   // one allocation of the reply's size
    // The reserved capacity is at least the full size, so nothing is cut. The callback returns 0
    // each time, which is why the result needs no look.
    WriteVideoRecords(vLoad, stClk, stDie, nNowNs, nFunctionMask, v.capacity(), [&v](const void* p, size_t n) {
        v.insert(v.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
        return 0;
    });
    return v;
}

} // namespace qktools::sim
