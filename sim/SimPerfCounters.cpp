/*
 * Computes the words of a die's two counter blocks from its settings and the clock value passed
 * in, with no running totals kept between calls. Settings start as built-in defaults, are overlaid
 * with the card's "perf" list and are cached per thread for as long as the same host description
 * is in use. The two block functions fetch them through that cache and fill each word by its
 * position, giving words without a known meaning a rate of their own. Changes go the other way:
 * the setter rewrites the card's list in the host description, and counters follow once a request
 * brings the new description.
 */
#include "SimPerfCounters.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cerrno>
#include <memory>
#include <optional>

#include "SimFirmware.h"
#include "SimHostEdit.h"
#include "SimJson.h"
#include "SimVideoLoad.h"

namespace qktools::sim {

namespace {

using rapidjson::Value;

constexpr uint64_t kPpmFull = 1000000;
constexpr uint64_t kNsPerMs = 1000000;

/// A load: one number, or one per step.
std::vector<uint64_t> LoadSteps(const Value& o)
{
    // Elements that are not usable numbers are dropped, which moves later steps forward. An empty
    // result means that no load was given, and callers then keep the one they have.
    std::vector<uint64_t> v;
    if (o.IsArray())
    {
        for (const Value& e : o.GetArray())
            if (const auto on = JsonNumber(e))
                v.push_back(*on);
    }
    else if (const auto on = JsonNumber(o))
    {
        v.push_back(*on);
    }
    return v;
}

// Overlays one entry on st: whatever the entry lacks keeps its present value, so entries applied
// in turn add up member by member.
void ApplyEntry(const Value& o, T_SIM_PERF& st)
{
    if (const Value* p = JsonMember(&o, "ai_load"); p && !LoadSteps(*p).empty())
        st.vAiLoadPpm = LoadSteps(*p);
    st.nAiMsgRate = JsonU64(&o, "ai_msg_rate", st.nAiMsgRate);
    // The default passes through milliseconds and back, so an absent step_ms leaves the present
    // step as it was: 1000000000 ns is 1000 ms and returns as 1000000000 ns.
    st.nStepNs = JsonU64(&o, "step_ms", st.nStepNs / kNsPerMs) * kNsPerMs;
    st.nOdspBitmap = static_cast<uint8_t>(JsonU64(&o, "odsp_bitmap", st.nOdspBitmap));
    // DSPs are taken by array position. An element without a usable load leaves that DSP alone but
    // still takes up its place, and elements past the twelfth are ignored.
    if (const Value* p = JsonMember(&o, "dsp_load"); p && p->IsArray())
        for (uint32_t d = 0; d < p->Size() && d < QK_SIM_PERF_DSPS; ++d)
            if (const auto v = LoadSteps((*p)[d]); !v.empty())
                st.avDspLoadPpm[d] = v;
    const auto Rates = [&](const char* pcKey, std::array<uint64_t, QK_SIM_PERF_DSPS>& an) {
        if (const Value* p = JsonMember(&o, pcKey); p && p->IsArray())
            for (uint32_t d = 0; d < p->Size() && d < QK_SIM_PERF_DSPS; ++d)
                if (const auto on = JsonNumber((*p)[d]))
                    an[d] = *on;
    };
    Rates("host_dsp_rate", st.anHostDspRate);
    Rates("dsp_host_rate", st.anDspHostRate);
}

/// A counter running at nLoadPpm (steps) of nHz at the clock, in whole milliseconds.
uint32_t Count(uint64_t nHz, const std::vector<uint64_t>& vLoadPpm, uint64_t nStepNs, uint64_t nNowNs)
{
    // Rounding the time down makes all counters asked for within one millisecond share one
    // instant: 5999999 ns counts as 5000000.
    return CounterAt(0, nHz, vLoadPpm, nStepNs, nNowNs / kNsPerMs * kNsPerMs);
}

uint32_t Rate(uint64_t nPerS, uint64_t nNowNs)
{
    // An event rate is a clock at constant full load, so one step is enough.
    return Count(nPerS, {kPpmFull}, kNsPerMs * 1000, nNowNs);
}

/// A word nobody reads moves all the same, at a rate of its own.
uint32_t OtherWord(uint64_t nWord, uint64_t nNowNs)
{
    // Rates lie between 100000 and 699999 per second. 7919 shares no factor with 600000, so words
    // less than 600000 apart get different rates: word 24 runs at 100000 + 190056 = 290056.
    return Rate(100000 + (nWord * 7919) % 600000, nNowNs);
}

struct T_UNIT_CLOCKS
{
    // UnitClocks fills these by position, so a change of order here must be made in both of its
    // lists too.
    uint64_t nAi, nVdsp, nOdsp, nD, nE;
};

/// The die's settings as host.json gave them when oCfg was read: derived once per reading of the
/// host description (a change by any process makes a new one, seen at the next request), not at
/// every counter read. Each thread keeps its own, holding the description it was derived from, so
/// that no other description can take its place under the same address.
const T_SIM_PERF& PerfOf(CSimHost& oHost, const CSimConfig& oCfg, const T_SIM_DIE& stDie)
{
    struct T_VIEW
    {
        std::shared_ptr<const CSimConfig> pCfg;
        std::vector<std::optional<T_SIM_PERF>> vDies;
        T_SIM_PERF stOther;   // a die of a description read after oCfg: not kept
    };
    thread_local T_VIEW t_stView;
    // The address alone identifies the description. The returned reference points into this
    // thread's view, so use it before the next call on the thread, which may overwrite or reset
    // what it refers to.
    if (t_stView.pCfg.get() != &oCfg)
    {
        std::shared_ptr<const CSimConfig> pNow = oHost.Config();
        // The host has moved on to another description while this request still works with oCfg.
        // The answer must follow oCfg, so it is derived afresh and the cached view stays
        // untouched.
        if (pNow.get() != &oCfg)
        {
            t_stView.stOther = PerfSettings(oCfg, stDie);
            return t_stView.stOther;
        }
        t_stView.pCfg = std::move(pNow);
        // Settings of the former description must go together with it; each die is then derived
        // when first asked for.
        t_stView.vDies.assign(oCfg.Dies().size(), std::nullopt);
    }
    if (stDie.nSeq >= t_stView.vDies.size())
    {
        t_stView.stOther = PerfSettings(oCfg, stDie);
        return t_stView.stOther;
    }
    std::optional<T_SIM_PERF>& oPerf = t_stView.vDies[stDie.nSeq];
    if (!oPerf)
        oPerf = PerfSettings(oCfg, stDie);
    return *oPerf;
}

T_UNIT_CLOCKS UnitClocks(CSimHost& oHost, const T_SIM_DIE& stDie)
{
    const std::vector<uint64_t> v = DieClocks(oHost, stDie);
    // A slot that the die's clock list does not reach reads as 0 Hz instead of running past its
    // end.
    const auto At = [&](size_t i) { return i < v.size() ? v[i] : 0; };
    if (stDie.eFamily == EBoardFamily::KX100)
        return {At(1), At(2), At(24), At(4), At(7)};
    return {At(8), At(5), At(1), At(4), At(3)};
}

} // namespace

T_SIM_PERF PerfSettings(const CSimConfig& oCfg, const T_SIM_DIE& stDie)
{
    T_SIM_PERF st;
    st.vAiLoadPpm = {300000, 450000, 600000, 450000};
    for (uint32_t d = 0; d < QK_SIM_PERF_DSPS; ++d)
    {
        // Each DSP gets a cycle of its own, so that mixed-up DSPs show in the figures: DSP 0 steps
        // through 20, 40, 65 and 40 percent, DSP 11 through 53, 40, 43 and 40.
        st.avDspLoadPpm[d] = {200000 + d * 30000, 400000, 650000 - d * 20000, 400000};
        st.anHostDspRate[d] = 2000 + d * 100;
        st.anDspHostRate[d] = 1500 + d * 100;
    }
    st.nAiMsgRate = 3000;
    if (stDie.eFamily == EBoardFamily::KX100)
        st.nOdspBitmap = 0;
    const Value* pList = JsonMember(CardJson(oCfg, stDie.nCard), "perf");
    if (!pList || !pList->IsArray())
        return st;
    // Two passes make the order in the list irrelevant between the two kinds: a general entry
    // listed after the die's own cannot override it. Within one pass the later entry wins, member
    // by member.
    for (int nPass = 0; nPass < 2; ++nPass)   // settings of every die first, then the die's own
        for (const Value& o : pList->GetArray())
        {
            const auto onDie = JsonNum(&o, "die");
            if ((nPass == 0 && !onDie) || (nPass == 1 && onDie == std::optional<uint64_t>(stDie.nDieId)))
                ApplyEntry(o, st);
        }
    return st;
}

std::vector<uint32_t> RingCountWords(CSimHost& oHost, const CSimConfig& oCfg, const T_SIM_DIE& stDie, uint64_t nFirst,
                                     uint32_t nWords, uint64_t nNowNs)
{
    const T_SIM_PERF& st = PerfOf(oHost, oCfg, stDie);
    const bool bKx = stDie.eFamily == EBoardFamily::KX100;
    std::vector<uint32_t> v(nWords);
    for (uint32_t i = 0; i < nWords; ++i)
    {
        // Numbered from the start of the block, so a word has the same value wherever the read
        // begins. In the wider layout word 10 is host to DSP 4 + 10 - 8 = 6, and word 23 is DSP 11
        // to host; on a KX100 only words 0, 1, 4 and 5 belong to DSPs.
        const uint64_t w = nFirst + i;
        // Words 0-3 host to VDSP, 4-7 VDSP to host, 8-15 host to ODSP, 16-23 ODSP to host.
        if (bKx && (w < 2 || (w >= 4 && w < 6)))
            v[i] = Rate(w < 2 ? st.anHostDspRate[w] : st.anDspHostRate[w - 4], nNowNs);
        else if (!bKx && w < 4)
            v[i] = Rate(st.anHostDspRate[w], nNowNs);
        else if (!bKx && w < 8)
            v[i] = Rate(st.anDspHostRate[w - 4], nNowNs);
        else if (!bKx && w < 16)
            v[i] = Rate(st.anHostDspRate[4 + w - 8], nNowNs);
        else if (!bKx && w < 24)
            v[i] = Rate(st.anDspHostRate[4 + w - 16], nNowNs);
        else
            v[i] = OtherWord(w, nNowNs);
    }
    return v;
}

std::vector<uint32_t> AiUtilWords(CSimHost& oHost, const CSimConfig& oCfg, const T_SIM_DIE& stDie, uint32_t nWords,
                                  uint64_t nNowNs)
{
    const T_SIM_PERF& st = PerfOf(oHost, oCfg, stDie);
    const T_UNIT_CLOCKS stClk = UnitClocks(oHost, stDie);
    const bool bKx = stDie.eFamily == EBoardFamily::KX100;
    const std::vector<uint64_t> vFull{kPpmFull};
    const std::vector<uint64_t> vPairLoad{400000, 550000, 700000, 550000};
    // Every word is first given a filler rate, then the known ones are overwritten. The offset of
    // 1000 sets these fillers apart from the low words of the ring-count block.
    std::vector<uint32_t> v(nWords);
    for (uint32_t w = 0; w < nWords; ++w)
        v[w] = OtherWord(1000 + w, nNowNs);
    // The caller may ask for less than the whole block, so words beyond its end are dropped here
    // and the positions below need no checks.
    const auto Put = [&](uint32_t w, uint32_t nValue) {
        if (w < nWords)
            v[w] = nValue;
    };
    Put(0, Count(stClk.nAi, st.vAiLoadPpm, st.nStepNs, nNowNs));
    Put(1, Rate(st.nAiMsgRate, nNowNs));
    // The total runs at the same clock as the busy word 0, so the ratio of their differences
    // between two reads is the load.
    Put(bKx ? 40 : 64, Count(stClk.nAi, vFull, st.nStepNs, nNowNs));
    const uint32_t nVdsps = bKx ? 2 : 4;
    for (uint32_t d = 0; d < QK_SIM_PERF_DSPS; ++d)
    {
        const bool bVdsp = d < nVdsps;
        if (!bVdsp && (bKx || d < 4))
            continue;
        // Each DSP has three consecutive words, with its total in a separate run. On a KX100, DSP
        // 1 has words 29-31 and total 42; otherwise DSP 3 has 43-45 and 68, and DSP 11 has 94-96
        // and 104.
        const uint32_t nAt = bVdsp ? (bKx ? 26 : 34) + 3 * d : 73 + 3 * (d - 4);
        const uint32_t nTotalAt = bVdsp ? (bKx ? 41 : 65) + d : 97 + (d - 4);
        const uint64_t nHz = bVdsp ? stClk.nVdsp : stClk.nOdsp;
        Put(nAt, Rate(st.anDspHostRate[d], nNowNs));       // host_write: the DSP's messages to the host
        Put(nAt + 1, Rate(st.anHostDspRate[d], nNowNs));   // host_read: the host's messages it took
        Put(nAt + 2, Count(nHz, st.avDspLoadPpm[d], st.nStepNs, nNowNs));
        Put(nTotalAt, Count(nHz, vFull, st.nStepNs, nNowNs));
    }
    // Busy/total pairs of the memory and encoder clocks.
    const std::vector<std::pair<uint32_t, uint64_t>> vPairs =
        bKx ? std::vector<std::pair<uint32_t, uint64_t>>{{47, stClk.nD}, {49, stClk.nD}, {14, stClk.nE}, {16, stClk.nE},
                                                         {18, stClk.nE}, {20, stClk.nE}}
            : std::vector<std::pair<uint32_t, uint64_t>>{{46, stClk.nD}, {48, stClk.nD}, {50, stClk.nD}, {52, stClk.nE},
                                                         {54, stClk.nE}, {56, stClk.nE}, {58, stClk.nE}};
    for (const auto& [nAt, nHz] : vPairs)
    {
        // The busy word is followed directly by its total. Their load cycle is fixed, averaging 55
        // percent, and no setting changes it.
        Put(nAt, Count(nHz, vPairLoad, st.nStepNs, nNowNs));
        Put(nAt + 1, Count(nHz, vFull, st.nStepNs, nNowNs));
    }
    return v;
}

} // namespace qktools::sim

namespace qktools::sim {

int SetPerfSettings(CSimHost& oHost, uint32_t nCard, int64_t nDie, const std::string& strObject)
{
    rapidjson::Document oNew;
    if (oNew.Parse(strObject.c_str()).HasParseError() || !oNew.IsObject())
        return -EINVAL;
    rapidjson::Document oList;
    oList.SetArray();
    {
        const auto pCfg = oHost.Config();
        // Works on a copy, since the description is shared and read-only. A missing "perf", or one
        // that is not an array, starts an empty list.
        if (const Value* p = JsonMember(CardJson(*pCfg, nCard), "perf"); p && p->IsArray())
            oList.CopyFrom(*p, oList.GetAllocator());
    }
    Value* pEntry = nullptr;
    // The search runs on to the last match, because that is the entry PerfSettings applies last.
    for (Value& o : oList.GetArray())
    {
        const auto onDie = JsonNum(&o, "die");
        if (o.IsObject() && (nDie < 0 ? !onDie : onDie == std::optional<uint64_t>(static_cast<uint64_t>(nDie))))
            pEntry = &o;
    }
    if (!pEntry)
    {
        Value o(rapidjson::kObjectType);
        if (nDie >= 0)
            o.AddMember("die", Value(static_cast<uint64_t>(nDie)), oList.GetAllocator());
        oList.PushBack(o, oList.GetAllocator());
        // Taken only after PushBack, which empties o and may move the array's elements.
        pEntry = &oList[oList.Size() - 1];
    }
    // The values belong to oNew's allocator, so each is copied into the list's own before it is
    // attached.
    for (auto& m : oNew.GetObject())
        JsonSet(*pEntry, m.name.GetString(), Value(m.value, oList.GetAllocator()), oList.GetAllocator());
    rapidjson::StringBuffer oBuf;
    rapidjson::Writer<rapidjson::StringBuffer> oWriter(oBuf);
    oList.Accept(oWriter);
    // The whole list is stored again, including the entries of other dies.
    return SetCardJson(oHost, nCard, "perf", oBuf.GetString());
}

} // namespace qktools::sim
