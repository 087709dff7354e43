/*
 * Answers DDR and AI version queries for a runtime device from a snapshot the driver writes into
 * one shared store. A query holds RuntimeInfoLock, refills the store through GetRuntimeInfoViaPcie
 * and works on copies of the filled entries, so its fetch and its reads belong together. If the
 * driver fails, GetDdrUsage, GetDdrTotalFree and GetAiVersion turn to the runtime library, while
 * the two ViaPcie usage queries leave the caller's values as they were. RuntimeInfoLock is taken
 * before QkccrtLibLock throughout. The usage and version queries return 0 even when no source
 * answered, so a caller cannot tell failure from the status.
 */
#include "smi/RuntimeInfo.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "device/RuntimeHotplug.h"
#include "driver/FieldText.h"
#include "driver/RuntimeGetters.h"
#include "log/LogManager.h"
#include "log/TextException.h"
#include "smi/QkccrtLib.h"

namespace qktools {

namespace {

constexpr size_t kHeadBytes = 1048576;
constexpr size_t kZoneBytes = 1048576;
constexpr size_t kProcessBytes = 10485760;
// The driver is told these maximum entry counts, not byte sizes. If a record changes size, the
// build stops here instead of the driver being offered more entries than an array holds.
static_assert(QK_RUNTIME_INFO_HEAD_MAX == kHeadBytes / sizeof(T_RUNTIME_INFO_HEAD));
static_assert(QK_RUNTIME_ZONE_USAGE_MAX == kZoneBytes / sizeof(T_RUNTIME_ZONE_USAGE));
static_assert(QK_RUNTIME_PROCESS_INFO_MAX == kProcessBytes / sizeof(T_RUNTIME_PROCESS_INFO));

/// The last fetch: the request and the three arrays it points to, kept until exit.
struct T_RUNTIME_STORE
{
    T_RUNTIME_INFO_REQ stReq{};
    // Raw bytes, because the driver fills them through an address. The three arrays take 1 + 1 +
    // 10 MiB, allocated at the first fetch and reused by later ones.
    std::unique_ptr<uint8_t[]> pHeads;
    std::unique_ptr<uint8_t[]> pZones;
    std::unique_ptr<uint8_t[]> pProcesses;
};

T_RUNTIME_STORE& Store()
{
    static T_RUNTIME_STORE s;
    return s;
}

template <class T>
std::vector<T> FilledEntries(const std::unique_ptr<uint8_t[]>& pArray, uint32_t nNum, uint32_t nMax)
{
    std::vector<T> v;
    if (!pArray)
        return v;
    // The driver's count is capped at the array's capacity: a count of 5 with room for 3 copies 3
    // entries.
    v.resize(std::min(nNum, nMax));
    if (!v.empty())
        std::memcpy(v.data(), pArray.get(), v.size() * sizeof(T));
    return v;
}

/// Zone z's triple in the usage record (its fields are not in zone index order).
T_DDR_ZONE_USAGE& Triple(T_DDR_USAGE& st, unsigned nZone)
{
    // The default branch takes any index not named above it, so callers must pass an index below
    // QKCC_ZONE_NUM; a wrong one would land in odsp_operator unnoticed.
    switch (nZone)
    {
    case QKCC_ZONE_STREAM:
        return st.stream;
    case QKCC_ZONE_MODEL:
        return st.model;
    case QKCC_ZONE_VDSP_OPERATOR:
        return st.vdsp_operator;
    case QKCC_ZONE_SHARE:
        return st.share;
    default:
        return st.odsp_operator;
    }
}

void LogZone(unsigned nDev, unsigned nZone, const T_RUNTIME_ZONE& stPair)
{
    // Copied to unsigned long long because %llu demands that type, while uint64_t is unsigned long
    // on 64-bit Linux.
    const unsigned long long nTotal = stPair.total;
    const unsigned long long nFree = stPair.free;
    LOG_PRINT(INFO, "Ddr usage funtion result, qkcc devId %u, Ddr zone %u, total %llu, free %llu\n", nDev, nZone,
              nTotal, nFree);
}

void LogFetchSuccess()
{
    LOG_PRINT(INFO, "get runtime info via pcie success.\n");
}

void LogFallback()
{
    LOG_PRINT(INFO, "get runtime info via pcie fail, load so instead.\n");
}

/// The runtime library's answer when the driver has none (never while a hot-plug is handled):
/// runtime device nDev is initialised around fnCall, and a CTextException it throws is logged.
template <class F>
int ThroughRuntimeLib(unsigned nDev, F&& fnCall)
{
    // While the flag is 1 the caller gets 0 and its outputs stay untouched; the library is neither
    // loaded nor called.
    if (GetHotplugFlag() == 1)
        return 0;
    LogFallback();
    // Held from the load to the deinit, so no other thread can unload the library between fetching
    // an entry point and calling it.
    std::lock_guard oLibLock(QkccrtLibLock());
    // The result may be ignored: without the library the entry points are null, and fnCall reports
    // that by throwing.
    LoadQkccrtLib();
    QkccrtInit(nDev);
    try
    {
        fnCall();
    }
    catch (const CTextException& e)
    {
        LOG_PRINT(ERROR, "CTextException %s\n", e.what());
    }
    // Reached after a CTextException as well, so the use taken above is given back.
    QkccrtDeinit(nDev);
    return 0;
}

/// The driver's zone entries of runtime device nDev, in array order.
std::vector<T_RUNTIME_ZONE_USAGE> ZonesOf(unsigned nDev)
{
    std::vector<T_RUNTIME_ZONE_USAGE> v = RuntimeZoneUsages();
    std::erase_if(v, [nDev](const T_RUNTIME_ZONE_USAGE& st) { return RuntimeDeviceOf(st.die_index) != nDev; });
    return v;
}

/// A free sum above its total is cut to the total.
void ClampFree(uint64_t* pnTotal, uint64_t* pnFree)
{
    if (*pnTotal < *pnFree)
    {
        *pnFree = *pnTotal;
        const unsigned long long nTotal = *pnTotal;
        LOG_PRINT(ERROR, " Ddr total %llu and free %llu\n", nTotal, nTotal);
    }
}

} // namespace

// Recursive because a query holds it across the fetch and the array readers, which lock it again.
std::recursive_mutex& RuntimeInfoLock()
{
    static std::recursive_mutex s;
    return s;
}

// The driver's counterpart of Triple: it maps a zone index to the named field, and again any index
// not listed gives the odsp_operator pair.
T_RUNTIME_ZONE ZonePair(const T_RUNTIME_ZONE_USAGE& stEntry, unsigned nZone)
{
    switch (nZone)
    {
    case QKCC_ZONE_STREAM:
        return stEntry.runtime_zone_stream;
    case QKCC_ZONE_MODEL:
        return stEntry.runtime_zone_model;
    case QKCC_ZONE_VDSP_OPERATOR:
        return stEntry.runtime_zone_vdsp_operator;
    case QKCC_ZONE_SHARE:
        return stEntry.runtime_zone_share;
    default:
        return stEntry.runtime_zone_odsp_operator;
    }
}

int GetRuntimeInfoViaPcie(int nDieIndex)
{
    std::lock_guard oLock(RuntimeInfoLock());
    T_RUNTIME_STORE& st = Store();
    if (!st.pHeads)
        st.pHeads = std::make_unique<uint8_t[]>(kHeadBytes);
    if (!st.pZones)
        st.pZones = std::make_unique<uint8_t[]>(kZoneBytes);
    if (!st.pProcesses)
        st.pProcesses = std::make_unique<uint8_t[]>(kProcessBytes);
    // Cleared before each fetch, so entries the driver does not write read as zero instead of
    // keeping the previous answer.
    std::memset(st.pHeads.get(), 0, kHeadBytes);
    std::memset(st.pZones.get(), 0, kZoneBytes);
    std::memset(st.pProcesses.get(), 0, kProcessBytes);
    st.stReq = T_RUNTIME_INFO_REQ{};
    st.stReq.info_head_max_num = QK_RUNTIME_INFO_HEAD_MAX;
    // The request carries the array addresses as integers; the arrays must stay allocated while
    // the driver call runs, which the static store ensures.
    st.stReq.info_head = reinterpret_cast<uintptr_t>(st.pHeads.get());
    st.stReq.zone_usage_max_num = QK_RUNTIME_ZONE_USAGE_MAX;
    st.stReq.zone_usage = reinterpret_cast<uintptr_t>(st.pZones.get());
    st.stReq.process_info_max_num = QK_RUNTIME_PROCESS_INFO_MAX;
    st.stReq.process_info = reinterpret_cast<uintptr_t>(st.pProcesses.get());
    const int nRet = qktools_get_runtime_info(nDieIndex, &st.stReq);
    // With the counts at zero the three array readers return empty vectors, even if the driver had
    // written part of an answer.
    if (nRet != 0)
    {
        // Nothing of a failed answer is used.
        st.stReq.info_head_num = 0;
        st.stReq.zone_usage_num = 0;
        st.stReq.process_info_num = 0;
    }
    return nRet;
}

T_RUNTIME_INFO_REQ RuntimeInfoRequest()
{
    std::lock_guard oLock(RuntimeInfoLock());
    // The request is a copy, but the addresses in it still point to the shared arrays, whose
    // contents change with the next fetch.
    return Store().stReq;
}

// The vector stays valid after the lock is released. To be sure it comes from one's own fetch,
// hold RuntimeInfoLock across both calls, as the queries below do.
std::vector<T_RUNTIME_INFO_HEAD> RuntimeInfoHeads()
{
    std::lock_guard oLock(RuntimeInfoLock());
    const T_RUNTIME_STORE& st = Store();
    return FilledEntries<T_RUNTIME_INFO_HEAD>(st.pHeads, st.stReq.info_head_num, QK_RUNTIME_INFO_HEAD_MAX);
}

std::vector<T_RUNTIME_ZONE_USAGE> RuntimeZoneUsages()
{
    std::lock_guard oLock(RuntimeInfoLock());
    const T_RUNTIME_STORE& st = Store();
    return FilledEntries<T_RUNTIME_ZONE_USAGE>(st.pZones, st.stReq.zone_usage_num, QK_RUNTIME_ZONE_USAGE_MAX);
}

std::vector<T_RUNTIME_PROCESS_INFO> RuntimeProcessInfos()
{
    std::lock_guard oLock(RuntimeInfoLock());
    const T_RUNTIME_STORE& st = Store();
    return FilledEntries<T_RUNTIME_PROCESS_INFO>(st.pProcesses, st.stReq.process_info_num,
                                                 QK_RUNTIME_PROCESS_INFO_MAX);
}

int GetDdrUsageViaPcie(unsigned nDev, T_DDR_USAGE* ptUsage, int nDieIndex)
{
    if (!ptUsage)
        return 0;
    std::lock_guard oLock(RuntimeInfoLock());
    if (GetRuntimeInfoViaPcie(nDieIndex) != 0)
    {
        LOG_PRINT(DEBUG, " Can not get runtime info from driver.\n");
        return 0;
    }
    LogFetchSuccess();
    for (const T_RUNTIME_ZONE_USAGE& stEntry : ZonesOf(nDev))
    {
        // Starts at zone 0, whereas GetDdrUsage and GetDdrTotalFree start at QKCC_ZONE_MODEL, so
        // their sums can differ from this one.
        for (unsigned z = 0; z < QKCC_ZONE_NUM; ++z)
        {
            const T_RUNTIME_ZONE stPair = ZonePair(stEntry, z);
            T_DDR_ZONE_USAGE& stTriple = Triple(*ptUsage, z);
            stTriple.total = stPair.total;
            stTriple.free = stPair.free;
            // The values are unsigned: total 100 with free 130 would wrap to a huge number, so
            // used becomes 0.
            stTriple.used = stPair.total > stPair.free ? stPair.total - stPair.free : 0;
            LogZone(nDev, z, stPair);
            // Added to what the record already holds, so the caller must pass total and free as
            // zero to get plain sums.
            ptUsage->total += stPair.total;
            ptUsage->free += stPair.free;
        }
    }
    // Only the sums are compared. Zones of 100 total, 130 free and 100 total, 40 free give 200 and
    // 170, and nothing is cut although the first zone alone is over.
    if (ptUsage->total < ptUsage->free)
    {
        ptUsage->free = ptUsage->total;
        const unsigned long long nTotal = ptUsage->total;
        LOG_PRINT(ERROR, " Ddr physic total %llu and zone total %llu\n", nTotal, 0ULL);
    }
    return 0;
}

int GetDdrZoneUsageViaPcie(unsigned nDev, uint64_t* pnTotal, uint64_t* pnFree, int nZone, int nDieIndex)
{
    if (!pnTotal || !pnFree)
        return 0;
    std::lock_guard oLock(RuntimeInfoLock());
    if (GetRuntimeInfoViaPcie(nDieIndex) != 0)
        return 0;
    LogFetchSuccess();
    // The sign is tested before the cast to unsigned. A zone out of range adds nothing, and the
    // call still returns 0.
    if (nZone >= 0 && nZone < static_cast<int>(QKCC_ZONE_NUM))
    {
        for (const T_RUNTIME_ZONE_USAGE& stEntry : ZonesOf(nDev))
        {
            const T_RUNTIME_ZONE stPair = ZonePair(stEntry, static_cast<unsigned>(nZone));
            *pnTotal += stPair.total;
            *pnFree += stPair.free;
            LogZone(nDev, static_cast<unsigned>(nZone), stPair);
        }
    }
    // Works on the caller's running sums, so it can cut a free value that was passed in too high
    // even when no entry matched.
    ClampFree(pnTotal, pnFree);
    return 0;
}

int GetDdrUsage(unsigned nDev, T_DDR_USAGE* ptUsage, uint64_t* pnReserved, int nDieIndex)
{
    if (!ptUsage || !pnReserved)
        return 0;
    std::lock_guard oLock(RuntimeInfoLock());
    if (GetRuntimeInfoViaPcie(nDieIndex) == 0)
    {
        LogFetchSuccess();
        uint64_t nSum = 0;
        for (const T_RUNTIME_ZONE_USAGE& stEntry : ZonesOf(nDev))
        {
            ptUsage->ddr_total_size = stEntry.ddr_total_size;
            for (unsigned z = QKCC_ZONE_MODEL; z < QKCC_ZONE_NUM; ++z)
            {
                const T_RUNTIME_ZONE stPair = ZonePair(stEntry, z);
                LogZone(nDev, z, stPair);
                nSum += stPair.total;
            }
        }
        // Reserved is the physical size less the zone totals: 1000 with zones of 200, 300, 100 and
        // 50 leaves 350. Zones above the physical size give 0, since the unsigned difference would
        // wrap. With no entry for the device the sum is 0, and reserved equals the ddr_total_size
        // the caller passed in.
        const uint64_t nPhysical = ptUsage->ddr_total_size;
        if (nSum <= nPhysical)
        {
            *pnReserved = nPhysical - nSum;
        }
        else
        {
            LOG_PRINT(ERROR, " Ddr physic total %llu and zone total %llu\n", static_cast<unsigned long long>(nPhysical),
                      static_cast<unsigned long long>(nSum));
            *pnReserved = 0;
        }
        return 0;
    }
    return ThroughRuntimeLib(nDev, [&] {
        const PFN_QKCCRT_GET_DDR_SIZE pfn = QkccrtEntries().pfnGetDdrSize;
        // Null when the library could not be opened or lacks the symbol; the throw is logged by
        // ThroughRuntimeLib, and the caller still gets 0.
        if (!pfn)
            throw CTextException("The qkccrt lib version is error.");
        if (const int nRet = pfn(nDev, ptUsage, pnReserved); nRet != 0)
            throw CTextException("Get ddr size error, error code " + std::to_string(nRet) + ".");
        LOG_PRINT(INFO, "The qkcc dev %u, total ddr size %llu, reserved size %llu.\n", nDev,
                  static_cast<unsigned long long>(ptUsage->ddr_total_size),
                  static_cast<unsigned long long>(*pnReserved));
    });
}

// Both sources add to the values passed in, so the caller starts them at zero. The lock on the
// store is kept during the library fallback too.
int GetDdrTotalFree(unsigned nDev, uint64_t* pnTotal, uint64_t* pnFree, int nDieIndex)
{
    if (!pnTotal || !pnFree)
        return 0;
    std::lock_guard oLock(RuntimeInfoLock());
    if (GetRuntimeInfoViaPcie(nDieIndex) == 0)
    {
        LogFetchSuccess();
        for (const T_RUNTIME_ZONE_USAGE& stEntry : ZonesOf(nDev))
        {
            for (unsigned z = QKCC_ZONE_MODEL; z < QKCC_ZONE_NUM; ++z)
            {
                const T_RUNTIME_ZONE stPair = ZonePair(stEntry, z);
                *pnTotal += stPair.total;
                *pnFree += stPair.free;
                LogZone(nDev, z, stPair);
            }
        }
        ClampFree(pnTotal, pnFree);
        return 0;
    }
    return ThroughRuntimeLib(nDev, [&] {
        const PFN_QKCCRT_GET_DDR_USAGE pfn = QkccrtEntries().pfnGetDdrUsage;
        if (!pfn)
            throw CTextException("QkccGetDdrMemUage function is nullptr");
        qkccrt_ddr_usage_t stPairs{};
        // Checked before anything is added, so a failed library call leaves the caller's sums as
        // they were.
        if (const int nRet = pfn(nDev, &stPairs); nRet != 0)
            throw CTextException("Get qkcc ddr memeory usage error, error code is " + std::to_string(nRet));
        for (unsigned z = QKCC_ZONE_MODEL; z < QKCC_ZONE_NUM; ++z)
        {
            // The library's record is an array in zone index order, so no ZonePair lookup is
            // needed here.
            const T_RUNTIME_ZONE stPair = stPairs.zone[z];
            LogZone(nDev, z, stPair);
            *pnTotal += stPair.total;
            *pnFree += stPair.free;
        }
        LOG_PRINT(INFO, "Ddr total %llu and free %llu\n", static_cast<unsigned long long>(*pnTotal),
                  static_cast<unsigned long long>(*pnFree));
        ClampFree(pnTotal, pnFree);
    });
}

int GetAiVersion(std::string& strText, int nDieIndex)
{
    strText.clear();
    std::lock_guard oLock(RuntimeInfoLock());
    if (GetRuntimeInfoViaPcie(nDieIndex) == 0)
    {
        LogFetchSuccess();
        const std::vector<T_RUNTIME_INFO_HEAD> vHeads = RuntimeInfoHeads();
        // A successful fetch without heads leaves the text empty, without the prefix added below.
        if (vHeads.empty())
            return 0;
        // The first head with a non-empty version wins: "" followed by "1.2" gives "AIVersion:
        // 1.2". If all are empty, the prefix stands alone.
        for (const T_RUNTIME_INFO_HEAD& stHead : vHeads)
        {
            // A 32-character text fills the field without a NUL: the field's end bounds it.
            strText = FieldText(stHead.version_str);
            if (!strText.empty())
            {
                LOG_PRINT(INFO, "version str=%s.\n", strText.c_str());
                break;
            }
        }
        strText = "AIVersion: " + strText;
        return 0;
    }
    if (GetHotplugFlag() == 1)
        return 0;
    LogFallback();
    // Keeps the library open from the load to the unload below. No QkccrtInit is made, as the
    // version call takes no device.
    std::lock_guard oLibLock(QkccrtLibLock());
    LoadQkccrtLib();
    if (const PFN_GET_VERSION pfn = QkccrtEntries().pfnGetVersion)
    {
        const char* pcVersion = pfn();
        // Copied before UnloadQkccrtLib, after which the returned pointer may no longer be
        // readable.
        strText = pcVersion ? pcVersion : "";
    }
    UnloadQkccrtLib();
    return 0;
}

} // namespace qktools
