/*
 * Turns the "runtime" object of the host description into one T_SIM_RUNTIME value and answers
 * runtime queries from it. RuntimeOf does all the JSON reading, so it runs first and its result is
 * passed to the query functions. Within it, dies are settled before processes, because a process
 * takes its die word from the list of dies just built. Default dies are filled in while reading,
 * but a missing caller or process list is made up only when a query asks for it.
 */
#include "SimRuntime.h"

#include <sys/stat.h>
#include <unistd.h>

#include "SimJson.h"
#include "driver/RequestCodes.h"

namespace qktools::sim {

namespace {

using rapidjson::Value;

constexpr uint64_t kDefaultDdr = 16ULL << 30;

// The inode number identifies the pid namespace: processes in the same namespace get the same
// value. 0 means it could not be read.
uint64_t OwnPidNamespace()
{
    struct stat st
    {
    };
    return ::stat("/proc/self/ns/pid", &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
}

const Value* ArrayMember(const Value* pObj, const char* pcKey)
{
    const Value* p = JsonMember(pObj, pcKey);
    return p && p->IsArray() ? p : nullptr;
}

// An index past the end counts as 0, as does an element without a number, so callers may read a
// short array without checking its length.
uint64_t ElementNumber(const Value& oArray, rapidjson::SizeType i)
{
    return i < oArray.Size() ? JsonNumber(oArray[i]).value_or(0) : 0;
}

T_SIM_RT_DIE DefaultDie(const T_SIM_DIE& stDie)
{
    T_SIM_RT_DIE st;
    st.nSeq = stDie.nSeq;
    st.nDieIndex = stDie.nDieIndex;
    st.nDdrTotal = kDefaultDdr;
    // Each zone gets 2 GiB, with a used part that differs by die and zone: die 0 has 1 MiB used in
    // zone 0, and die 1 has 4 MiB used in zone 2.
    for (uint32_t z = 0; z < QKCC_ZONE_NUM; ++z)
        st.aZones[z] = T_RUNTIME_ZONE{kDefaultDdr / 8, kDefaultDdr / 8 - ((stDie.nSeq + 1ULL + z) << 20)};
    return st;
}

/// The die word the runtime reports for die nSeq: its own unless "dies" moves it to another device.
std::optional<uint32_t> RuntimeDieIndex(const CSimConfig& oCfg, const std::vector<T_SIM_RT_DIE>& vDies, bool bListed,
                                        uint64_t nSeq)
{
    // The first entry for the die wins; a die that the list leaves out falls through to its own
    // word from the configuration.
    if (bListed)
    {
        for (const T_SIM_RT_DIE& st : vDies)
            if (st.nSeq == nSeq)
                return st.nDieIndex;
    }
    if (nSeq < oCfg.Dies().size())
        return oCfg.Dies()[nSeq].nDieIndex;
    return std::nullopt;
}

} // namespace

uint64_t T_SIM_RT_PROCESS::Mem() const noexcept
{
    return anZone[QKCC_ZONE_MODEL] + anZone[QKCC_ZONE_VDSP_OPERATOR] + anZone[QKCC_ZONE_SHARE] +
           anZone[QKCC_ZONE_ODSP_OPERATOR];
}

T_SIM_RUNTIME RuntimeOf(const CSimConfig& oCfg)
{
    T_SIM_RUNTIME st;
    const Value* pRt = JsonMember(&oCfg.Doc(), "runtime");
    st.bRefuse = JsonBool(pRt, "refuse", false);
    // The fallback is the field's initial value, so the defaults are kept in one place, the
    // struct.
    st.strVersion = JsonStr(pRt, "version", st.strVersion);
    st.nAiVersion = static_cast<uint32_t>(JsonU64(pRt, "ai_version", st.nAiVersion));
    st.strVideoVersion = JsonStr(pRt, "video_version", st.strVideoVersion);
    if (const Value* pCaller = JsonMember(pRt, "caller"))
    {
        if (const auto on = JsonNum(pCaller, "level"))
            st.onCallerLevel = static_cast<uint32_t>(*on);
        st.onCallerNs = JsonNum(pCaller, "ns");
    }
    // The pointer is kept because its presence, not the number of entries, decides between listed
    // and default dies: an empty array gives a runtime without dies.
    const Value* pDies = ArrayMember(pRt, "dies");
    if (pDies)
    {
        for (const Value& o : pDies->GetArray())
        {
            const uint64_t nSeq = JsonU64(&o, "die", 0);
            if (nSeq >= oCfg.Dies().size())
                continue;
            const T_SIM_DIE& stDie = oCfg.Dies()[nSeq];
            T_SIM_RT_DIE stRtDie;
            stRtDie.nSeq = stDie.nSeq;
            const uint64_t nDev = JsonU64(&o, "runtime_dev", RuntimeDevOf(stDie.nDieIndex));
            // Only the low byte of the device number fits the die word, so a runtime_dev of 258
            // becomes device 2.
            stRtDie.nDieIndex = MakeDieWord(stDie.nDevId, stDie.nDieId, static_cast<uint32_t>(nDev & 0xFF));
            stRtDie.nDdrTotal = JsonU64(&o, "ddr_total_size", kDefaultDdr);
            if (const Value* pZones = ArrayMember(&o, "zones"))
            {
                // Missing pairs leave their zones at zero and surplus pairs are ignored; an
                // element that is not an array still uses up its zone number.
                for (rapidjson::SizeType z = 0; z < QKCC_ZONE_NUM && z < pZones->Size(); ++z)
                {
                    const Value& oPair = (*pZones)[z];
                    if (oPair.IsArray())
                        stRtDie.aZones[z] = T_RUNTIME_ZONE{ElementNumber(oPair, 0), ElementNumber(oPair, 1)};
                }
            }
            st.vDies.push_back(stRtDie);
        }
    }
    else
    {
        for (const T_SIM_DIE& stDie : oCfg.Dies())
            st.vDies.push_back(DefaultDie(stDie));
    }
    if (const Value* pProcs = ArrayMember(pRt, "processes"))
    {
        // Set even for an empty array, so a host can report no processes at all instead of the
        // made-up caller.
        st.bProcesses = true;
        for (const Value& o : pProcs->GetArray())
        {
            const auto onDieIndex = RuntimeDieIndex(oCfg, st.vDies, pDies != nullptr, JsonU64(&o, "die", 0));
            // A process on a die the host does not have is dropped.
            if (!onDieIndex)
                continue;
            T_SIM_RT_PROCESS stProc;
            stProc.nDieIndex = *onDieIndex;
            stProc.nPid = static_cast<uint32_t>(JsonU64(&o, "pid", 0));
            stProc.nVpid = static_cast<uint32_t>(JsonU64(&o, "vpid", stProc.nPid));
            stProc.nLevel = static_cast<uint32_t>(JsonU64(&o, "level", 0));
            stProc.nNs = JsonU64(&o, "ns", 0);
            if (const Value* pZones = ArrayMember(&o, "zones"))
                for (rapidjson::SizeType z = 0; z < QKCC_ZONE_NUM; ++z)
                    stProc.anZone[z] = ElementNumber(*pZones, z);
            stProc.strContainer = JsonStr(&o, "container_id", "");
            st.vProcesses.push_back(std::move(stProc));
        }
    }
    if (const Value* pModels = ArrayMember(pRt, "models"))
    {
        for (const Value& o : pModels->GetArray())
        {
            T_SIM_RT_MODEL stModel;
            // A model names its runtime device directly and is kept even if no die in vDies runs
            // that device.
            stModel.nDev = static_cast<uint32_t>(JsonU64(&o, "runtime_dev", 0));
            stModel.strMd5 = JsonStr(&o, "md5", "");
            stModel.strName = JsonStr(&o, "name", "");
            stModel.nTotal = JsonU64(&o, "total", 0);
            stModel.nActive = JsonU64(&o, "active", 0);
            st.vModels.push_back(std::move(stModel));
        }
    }
    if (const Value* pClaimed = JsonMember(pRt, "claimed_counts"))
    {
        // An absent count stays empty, which keeps it distinct from a claimed count of 0.
        auto Count = [pClaimed](const char* pcKey) -> std::optional<uint32_t> {
            if (const auto on = JsonNum(pClaimed, pcKey))
                return static_cast<uint32_t>(*on);
            return std::nullopt;
        };
        st.onClaimedHeads = Count("info_head");
        st.onClaimedZones = Count("zone_usage");
        st.onClaimedProcesses = Count("process_info");
    }
    return st;
}

qktools_current_process_info_t RuntimeCaller(const T_SIM_RUNTIME& stRt, uint32_t nDieIndex)
{
    qktools_current_process_info_t st{};
    st.die_index = nDieIndex;
    st.pid = static_cast<uint32_t>(::getpid());
    st.vpid = st.pid;
    st.level = stRt.onCallerLevel.value_or(0);
    // A described namespace of 0 is kept, since the test is for presence and not for value.
    st.ns = stRt.onCallerNs ? *stRt.onCallerNs : OwnPidNamespace();
    return st;
}

std::vector<T_SIM_RT_PROCESS> RuntimeProcesses(const T_SIM_RUNTIME& stRt, uint32_t nAskedDieIndex)
{
    // The listed processes are returned whole, not filtered by the asked die; each carries its own
    // nDieIndex.
    if (stRt.bProcesses)
        return stRt.vProcesses;
    // The calling process holds memory on the die it asked about.
    const qktools_current_process_info_t stCaller = RuntimeCaller(stRt, nAskedDieIndex);
    T_SIM_RT_PROCESS st;
    st.nDieIndex = nAskedDieIndex;
    st.nPid = stCaller.pid;
    st.nVpid = stCaller.vpid;
    st.nLevel = stCaller.level;
    st.nNs = stCaller.ns;
    // The stream zone is outside Mem(), so this process holds 9 MiB in its zones but Mem() gives 8
    // MiB.
    st.anZone[QKCC_ZONE_STREAM] = 1ULL << 20;
    st.anZone[QKCC_ZONE_MODEL] = 8ULL << 20;
    return {st};
}

bool RuntimeDeviceUsage(const T_SIM_RUNTIME& stRt, uint32_t nDev, T_DDR_USAGE& stUsage, uint64_t& nReserved)
{
    // Both outputs are cleared before the search, so they read zero when the result is false.
    stUsage = T_DDR_USAGE{};
    nReserved = 0;
    bool bFound = false;
    uint64_t nZones14 = 0;
    std::array<T_RUNTIME_ZONE, QKCC_ZONE_NUM> aSum{};
    for (const T_SIM_RT_DIE& stDie : stRt.vDies)
    {
        if (RuntimeDevOf(stDie.nDieIndex) != nDev)
            continue;
        bFound = true;
        stUsage.ddr_total_size += stDie.nDdrTotal;
        for (uint32_t z = 0; z < QKCC_ZONE_NUM; ++z)
        {
            aSum[z].total += stDie.aZones[z].total;
            aSum[z].free += stDie.aZones[z].free;
            if (z != QKCC_ZONE_STREAM)
                nZones14 += stDie.aZones[z].total;
        }
    }
    // Entry z must be the field of zone number z, because the loop below pairs this table with
    // aSum by index.
    T_DDR_ZONE_USAGE* apTriple[QKCC_ZONE_NUM] = {&stUsage.stream, &stUsage.model, &stUsage.vdsp_operator,
                                                 &stUsage.share, &stUsage.odsp_operator};
    for (uint32_t z = 0; z < QKCC_ZONE_NUM; ++z)
    {
        const uint64_t nTotal = aSum[z].total;
        const uint64_t nFree = aSum[z].free;
        *apTriple[z] = T_DDR_ZONE_USAGE{nTotal, nFree, nTotal > nFree ? nTotal - nFree : 0};
        stUsage.total += nTotal;
        stUsage.free += nFree;
    }
    // Taken from the sums, not by adding up the zones' used values, which are each held at 0:
    // zones of 10 total, 4 free and 5 total, 8 free show 6 and 0 used, yet 3 here.
    stUsage.used = stUsage.total > stUsage.free ? stUsage.total - stUsage.free : 0;
    // One default die gives 16 GiB less four zones of 2 GiB, so 8 GiB; the stream zone's total is
    // not subtracted.
    nReserved = stUsage.ddr_total_size > nZones14 ? stUsage.ddr_total_size - nZones14 : 0;
    return bFound;
}

} // namespace qktools::sim
