/*
 * Answers a die's DDR usage, process list and model list by taking the runtime device number out
 * of its die_index and calling the namespace's free functions with it. The DDR query starts from a
 * cleared record, lets the common query fill it, then goes on by board family: zone by zone for
 * KX100, the driver's whole-device query for the others. Both paths finish by deriving used from
 * what was gathered.
 */
#include "device/SMI.h"
#include "smi/ProcessList.h"
#include "smi/RuntimeInfo.h"

namespace qktools {

namespace {

/// Fixes a zone triple whose free exceeds its total: all of it counts as used.
void SettleUsed(T_DDR_ZONE_USAGE& st)
{
    // Total 100 with free 120 becomes free 0 and used 100; the plain difference would be negative.
    if (st.free > st.total)
    {
        st.free = 0;
        st.used = st.total;
    }
    else
    {
        st.used = st.total - st.free;
    }
}

} // namespace

int CSMI::GetDdrUsage(T_DDR_USAGE* ptUsage)
{
    if (!ptUsage)
        return 0;
    const uint32_t nDieIndex = m_tDevinfo.die_index;
    const unsigned nDev = RuntimeDeviceOf(nDieIndex);
    const int nDie = static_cast<int>(nDieIndex);
    *ptUsage = T_DDR_USAGE{};
    uint64_t nReserved = 0;
    // The qualified name reaches the free function, since the plain one would find this method.
    // Its result is not read because it is 0 even when nothing answered.
    qktools::GetDdrUsage(nDev, ptUsage, &nReserved, nDie);
    if (BoardFamily(m_nBoardType) == EBoardFamily::KX100)
    {
        // The KX100 family: the share zone stands for the die's DDR, beside the model and vdsp zones.
        uint64_t nTotal = ptUsage->total;
        // The zone query adds to what its pointers hold, so the locals start from the record's
        // present values.
        uint64_t nFree = ptUsage->free;
        GetDdrZoneUsageViaPcie(nDev, &nTotal, &nFree, QKCC_ZONE_SHARE, nDie);
        ptUsage->total = nTotal;
        ptUsage->free = nFree;
        for (auto [pstTriple, nZone] : {std::pair{&ptUsage->model, QKCC_ZONE_MODEL},
                                        std::pair{&ptUsage->vdsp_operator, QKCC_ZONE_VDSP_OPERATOR}})
        {
            uint64_t nZoneTotal = pstTriple->total;
            uint64_t nZoneFree = pstTriple->free;
            GetDdrZoneUsageViaPcie(nDev, &nZoneTotal, &nZoneFree, static_cast<int>(nZone), nDie);
            pstTriple->total = nZoneTotal;
            pstTriple->free = nZoneFree;
        }
        if (ptUsage->ddr_total_size == 0)
            ptUsage->ddr_total_size = ptUsage->total;
        if (ptUsage->free > ptUsage->total)
        {
            ptUsage->free = 0;
            ptUsage->used = ptUsage->total;
        }
        else
        {
            ptUsage->used = ptUsage->total - ptUsage->free;
        }
        SettleUsed(ptUsage->model);
        SettleUsed(ptUsage->vdsp_operator);
        return 0;
    }
    qktools::GetDdrUsageViaPcie(nDev, ptUsage, nDie);
    if (ptUsage->ddr_total_size == 0)
        ptUsage->ddr_total_size = ptUsage->total;
    // Here used is measured against the physical size, not the zones' total: size 16 and free 10
    // give used 6.
    if (ptUsage->free > ptUsage->ddr_total_size)
    {
        ptUsage->used = ptUsage->ddr_total_size;
        ptUsage->free = 0;
    }
    else
    {
        ptUsage->used = ptUsage->ddr_total_size - ptUsage->free;
    }
    return 0;
}

std::vector<T_PROC_INFO> CSMI::GetProcessDdrList()
{
    std::vector<T_PROC_INFO> v;
    const uint32_t nDieIndex = m_tDevinfo.die_index;
    qktools::GetProcessDdrList(RuntimeDeviceOf(nDieIndex), &v, static_cast<int>(nDieIndex),
                               static_cast<int>(m_nBoardType));
    return v;
}

std::vector<T_AI_MODEL_INFO> CSMI::GetAiModelList()
{
    std::vector<T_AI_MODEL_INFO> v;
    qktools::GetAiModelList(RuntimeDeviceOf(m_tDevinfo.die_index), &v);
    return v;
}

int CSMI::GetAiModelList(std::vector<T_AI_MODEL_INFO>& vList)
{
    return qktools::GetAiModelList(RuntimeDeviceOf(m_tDevinfo.die_index), &vList);
}

} // namespace qktools
