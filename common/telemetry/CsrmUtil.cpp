/*
 * Turns the differences between two counter snapshots into utilisation figures. An MCU figure is
 * busy time over reference time: a count divided by its clock gives a time, so counters that run
 * on different clocks can be compared. CalCsrmUtil and CalCsrmUtil2 work through the blocks in
 * turn and compute a block only when its reference counters moved. The output references therefore
 * act as inputs too: a block without movement keeps the caller's value, so the caller has to set
 * them beforehand.
 */
#include "telemetry/CsrmUtil.h"

#include <algorithm>

#include "log/LogManager.h"

namespace qktools {

namespace {

constexpr double kMhz = 1000000.0;

/// Whole MHz of a clock in Hz: below 1 MHz it is 0, and a busy count over it infinite.
double Mhz(uint32_t nHz)
{
    return static_cast<double>(nHz / 1000000u);
}

// Infinity, as from a busy count over a unit clock below 1 MHz, becomes 1. NaN fails the
// comparison and is passed on, and there is no lower bound.
double AtMostOne(double d)
{
    return d > 1.0 ? 1.0 : d;
}

/// (busy / fUnit) / (reference / fRef), the reference taken as 1 when it did not move.
double McuRatio(uint32_t nBusy, uint32_t nRef, double dUnitMhz, double dRefMhz)
{
    const double dRef = nRef == 0 ? 1.0 : static_cast<double>(nRef);
    return (static_cast<double>(nBusy) / dUnitMhz) / (dRef / dRefMhz);
}

// For the %d log formats only; a count of 2^31 or more prints as a negative number.
int Di(uint32_t n)
{
    return static_cast<int>(n);
}

} // namespace

double CodecUtilPercent(uint32_t nTotalNew, uint32_t nTotalOld, uint32_t nMcuNew, uint32_t nMcuOld,
                        uint64_t nCodecClk, uint64_t nRefClk)
{
    const uint32_t nDeltaT = CounterDelta(nTotalNew, nTotalOld);
    const uint32_t nDeltaM = CounterDelta(nMcuNew, nMcuOld);
    const double dM = nDeltaM == 0 ? 1.0 : static_cast<double>(nDeltaM);
    // The two divisions by kMhz cancel. With dT 200 at clock 800 and dM 100 at clock 100 the
    // result is 0.25 / 1 x 100 = 25 percent. A zero reference clock makes the divisor infinite, so
    // the result is 0 as long as the codec clock is not 0.
    return (static_cast<double>(nDeltaT) / static_cast<double>(nCodecClk) / kMhz) /
           (dM / static_cast<double>(nRefClk) / kMhz) * 100.0;
}

int IsAllZero(const void* pvData, size_t nSize)
{
    // A null pointer counts as all zero whatever nSize says, so a caller cannot tell it from a
    // zeroed block.
    if (!pvData)
        return 1;
    const auto* pb = static_cast<const uint8_t*>(pvData);
    return std::all_of(pb, pb + nSize, [](uint8_t b) { return b == 0; }) ? 1 : 0;
}

int CalCsrmUtil(uint32_t nVclk, uint32_t nDclk, uint32_t nEclk, double& dAiUtil, double (&adVdmcuUtil)[2],
                double (&adVemcuUtil)[4], const T_CSRM_V1& stOld, const T_CSRM_V1& stNew, uint32_t nChipKind)
{
    // The return value is 0 here as well as after a full calculation, so it does not tell the
    // caller whether anything was computed.
    if (nDclk == 0 || nVclk == 0 || nEclk == 0)
        return 0;
    // Without movement of the total counter the caller's dAiUtil stays, but it still goes through
    // the clamp below.
    if (const uint32_t nTotal = CounterDelta(stNew.ai_total_cycle, stOld.ai_total_cycle); nTotal != 0)
        dAiUtil = static_cast<double>(CounterDelta(stNew.ai_busy_cycle, stOld.ai_busy_cycle)) / nTotal;
    LOG_PRINT(DEBUG, "aiUtil:%lf\n", dAiUtil);
    dAiUtil = AtMostOne(dAiUtil);

    const double dV = Mhz(nVclk);
    // Scratch deltas shared by both MCU blocks: the decoders use slots 0 and 1, and the encoder
    // loop later overwrites all four.
    uint32_t anB[4] = {};
    uint32_t anR[4] = {};
    for (int k = 0; k < 2; ++k)
    {
        anB[k] = CounterDelta(stNew.vdmcu[k].busy, stOld.vdmcu[k].busy);
        anR[k] = CounterDelta(stNew.vdmcu[k].reference, stOld.vdmcu[k].reference);
    }
    // Both decoders are computed as soon as either reference moved; the one that stood still then
    // gets a reference of 1 from McuRatio. If neither moved, both outputs keep their values.
    if (static_cast<uint32_t>(anR[0] + anR[1]) != 0)
    {
        const double dD = Mhz(nDclk);
        for (int k = 0; k < 2; ++k)
            adVdmcuUtil[k] = AtMostOne(McuRatio(anB[k], anR[k], dD, dV));
        LOG_PRINT(DEBUG, "vdmcu0[0]:%d,vdmcu0[1]:%d,vdmcu1[0]:%d,vdmcu1[1]:%d,unDclk:%d,Vclk:%d\n", Di(anB[0]),
                  Di(anR[0]), Di(anB[1]), Di(anR[1]), Di(nDclk / 1000000u), Di(nVclk / 1000000u));
        LOG_PRINT(DEBUG, "vdmcuUtil:%lf,vdmcuUtil:%lf\n", adVdmcuUtil[0], adVdmcuUtil[1]);
    }
    LOG_PRINT(DEBUG, "tNewCsrm.vdmcu0[ 1 ]: %d, tNewCsrm.vdmcu1[ 1 ]: %d.\n", Di(stNew.vdmcu[0].reference),
              Di(stNew.vdmcu[1].reference));

    uint32_t nRefSum = 0;
    for (int k = 0; k < 4; ++k)
    {
        anB[k] = CounterDelta(stNew.vemcu_ai_cycle[k].busy, stOld.vemcu_ai_cycle[k].busy);
        anR[k] = CounterDelta(stNew.vemcu_ai_cycle[k].reference, stOld.vemcu_ai_cycle[k].reference);
        nRefSum += anR[k];
    }
    // Leaves all four encoder outputs as they were, slot 0 included, so no mean is stored either.
    if (nRefSum == 0)
        return 0;
    const double dE = Mhz(nEclk);
    for (int k = 0; k < 4; ++k)
        adVemcuUtil[k] = AtMostOne(McuRatio(anB[k], anR[k], dE, dV));
    // Taken before slot 0 is overwritten below, since encoder 0's own figure is part of it.
    // Figures of 0.8, 0.4, 0.2 and 0.2 give 0.4.
    const double dMean = 0.25 * (adVemcuUtil[0] + adVemcuUtil[1] + adVemcuUtil[2] + adVemcuUtil[3]);
    LOG_PRINT(DEBUG,
              "vemcu0_ai_cycle[0]:%d,vemcu0_ai_cycle[1]:%d,vemcu1_ai_cycle[0]:%d,vemcu1_ai_cycle[1]:%d,"
              "vemcu2_ai_cycle[0]:%d,vemcu2_ai_cycle[1]:%d,vemcu3_ai_cycle[0]:%d,vemcu3_ai_cycle[1]:%d,Eclk:%d,"
              "Vclk:%d\n",
              Di(anB[0]), Di(anR[0]), Di(anB[1]), Di(anR[1]), Di(anB[2]), Di(anR[2]), Di(anB[3]), Di(anR[3]),
              Di(nEclk / 1000000u), Di(nVclk / 1000000u));
    LOG_PRINT(DEBUG, "vemcuUtil0:%lf,vemcuUtil1:%lf,vemcuUtil2:%lf,vemcuUtil3:%lf\n", adVemcuUtil[0],
              adVemcuUtil[1], adVemcuUtil[2], adVemcuUtil[3]);
    // Chip kinds 2 and 3 keep encoder 0's own figure in slot 0. For other kinds that figure
    // survives only in the log line above, while slots 1 to 3 stay per encoder.
    if (nChipKind != 2 && nChipKind != 3)
        adVemcuUtil[0] = AtMostOne(dMean);
    return 0;
}

int CalCsrmUtil2(uint32_t nVclk, uint32_t nDclk, uint32_t nEclk, uint32_t nVdspClk, double& dAiUtil,
                 double& dVdmcuUtil, const T_CSRM_V2& stOld, const T_CSRM_V2& stNew, double& dVemcuUtil,
                 double& dDspUtil, uint32_t nOdspMask, uint32_t nOdspClk)
{
    if (nDclk == 0 || nVclk == 0 || nEclk == 0)
        return 0;
    if (const uint32_t nTotal = CounterDelta(stNew.ai_total_cycle, stOld.ai_total_cycle); nTotal != 0)
        dAiUtil = static_cast<double>(CounterDelta(stNew.ai_busy_cycle, stOld.ai_busy_cycle)) / nTotal;
    LOG_PRINT(DEBUG, "aiUtil:%lf\n", dAiUtil);
    dAiUtil = AtMostOne(dAiUtil);

    // DSPs: busy and reference count at the same DSP clock, so the clock cancels. Dividing by it
    // first, as one could, would turn a DSP clock below 1 MHz into no number at all.
    uint32_t anC[4] = {};
    // Slots of ODSPs outside the mask stay 0 and take no part in the sum or the divisor.
    uint32_t anD[8] = {};
    uint32_t nDspRefSum = 0;
    int nSelected = 0;
    for (int k = 0; k < 4; ++k)
    {
        anC[k] = CounterDelta(stNew.perf_ai_vdsp_cycle[k], stOld.perf_ai_vdsp_cycle[k]);
        nDspRefSum += anC[k];
    }
    for (int k = 0; k < 8; ++k)
        if ((nOdspMask >> k) & 1)
        {
            anD[k] = CounterDelta(stNew.perf_ai_odsp_cycle[k], stOld.perf_ai_odsp_cycle[k]);
            nDspRefSum += anD[k];
            ++nSelected;
        }
    if (nDspRefSum != 0)
    {
        double adVdsp[4] = {};
        double adOdsp[8] = {};
        double dSum = 0.0;
        for (int k = 0; k < 4; ++k)
        {
            const uint32_t nBusy = CounterDelta(VdspBusy(stNew, k), VdspBusy(stOld, k));
            // An idle VDSP with an unmoved reference is divided by 1 instead of 0, and still
            // counts in the mean.
            adVdsp[k] = static_cast<double>(nBusy) / (anC[k] == 0 ? 1.0 : static_cast<double>(anC[k]));
            dSum += adVdsp[k];
        }
        for (int k = 0; k < 8; ++k)
            if ((nOdspMask >> k) & 1)
            {
                const uint32_t nBusy = CounterDelta(OdspBusy(stNew, k), OdspBusy(stOld, k));
                adOdsp[k] = static_cast<double>(nBusy) / (anD[k] == 0 ? 1.0 : static_cast<double>(anD[k]));
                dSum += adOdsp[k];
            }
        // The four VDSPs always count, the ODSPs only when selected. With mask 0x05 the divisor is
        // 6: VDSPs at 0.5 each and two ODSPs at 0.2 give 2.4 / 6 = 0.4.
        dDspUtil = dSum / (4 + nSelected);
        LOG_PRINT(DEBUG,
                  "vdsp0_ai_cycle:%d,perf_ai_vdsp0_cycle:%d,vdsp1_ai_cycle:%d,perf_ai_vdsp1_cycle:%d,"
                  "vdsp2_ai_cycle:%d,perf_ai_vdsp2_cycle:%d,vdsp3_ai_cycle:%d,perf_ai_vdsp3_cycle；%d,vdspclk:%d\n",
                  Di(CounterDelta(VdspBusy(stNew, 0), VdspBusy(stOld, 0))), Di(anC[0]),
                  Di(CounterDelta(VdspBusy(stNew, 1), VdspBusy(stOld, 1))), Di(anC[1]),
                  Di(CounterDelta(VdspBusy(stNew, 2), VdspBusy(stOld, 2))), Di(anC[2]),
                  Di(CounterDelta(VdspBusy(stNew, 3), VdspBusy(stOld, 3))), Di(anC[3]), Di(nVdspClk / 1000000u));
        LOG_PRINT(DEBUG,
                  "vdspUtil0:%lf,vdspUtil1:%lf,vdspUtil2:%lf,vdspUtil3:%lf,odspUtil0:%lf,odspUtil1:%lf,"
                  "odspUtil2:%lf,odspUtil3:%lf,odspUtil4:%lf,odspUtil5:%lf,odspUtil6:%lf,odspUtil7:%lf\n",
                  adVdsp[0], adVdsp[1], adVdsp[2], adVdsp[3], adOdsp[0], adOdsp[1], adOdsp[2], adOdsp[3], adOdsp[4],
                  adOdsp[5], adOdsp[6], adOdsp[7]);
    }
    (void)nOdspClk;
    // Outside the block above, so a value kept from the caller is clamped too.
    dDspUtil = AtMostOne(dDspUtil);

    const double dV = Mhz(nVclk);
    uint32_t anB[4] = {};
    uint32_t anR[4] = {};
    uint32_t nRefSum = 0;
    for (int k = 0; k < 3; ++k)
    {
        anB[k] = CounterDelta(stNew.vdmcu_ai_cycle[k].busy, stOld.vdmcu_ai_cycle[k].busy);
        anR[k] = CounterDelta(stNew.vdmcu_ai_cycle[k].reference, stOld.vdmcu_ai_cycle[k].reference);
        nRefSum += anR[k];
    }
    if (nRefSum != 0)
    {
        const double dD = Mhz(nDclk);
        double adU[3];
        // The single ratios are not clamped here, unlike in CalCsrmUtil; only the mean is. Ratios
        // of 1.5, 0.3 and 0 give 0.6.
        for (int k = 0; k < 3; ++k)
            adU[k] = McuRatio(anB[k], anR[k], dD, dV);
        dVdmcuUtil = (adU[0] + adU[1] + adU[2]) / 3.0;
        LOG_PRINT(DEBUG,
                  "vdmcu0_ai_cycle[0]:%d,vdmcu0_ai_cycle[1]:%d,vdmcu1_ai_cycle[0]:%d,vdmcu1_ai_cycle[1]:%dld,"
                  "vdmcu2_ai_cycle[0]:%d,vdmcu2_ai_cycle[1]:%d,Dclk:%d,Vclk:%d\n",
                  Di(anB[0]), Di(anR[0]), Di(anB[1]), Di(anR[1]), Di(anB[2]), Di(anR[2]), Di(nDclk / 1000000u),
                  Di(nVclk / 1000000u));
        LOG_PRINT(DEBUG, "vdmcuUtil0:%lf,vdmcuUtil1:%lf,vdmcuUtil2:%lf\n", adU[0], adU[1], adU[2]);
    }
    dVdmcuUtil = AtMostOne(dVdmcuUtil);

    // Restarted, because the decoder references summed above would otherwise let the encoder block
    // run without any encoder movement.
    nRefSum = 0;
    for (int k = 0; k < 4; ++k)
    {
        anB[k] = CounterDelta(stNew.vemcu_ai_cycle[k].busy, stOld.vemcu_ai_cycle[k].busy);
        anR[k] = CounterDelta(stNew.vemcu_ai_cycle[k].reference, stOld.vemcu_ai_cycle[k].reference);
        nRefSum += anR[k];
    }
    if (nRefSum != 0)
    {
        const double dE = Mhz(nEclk);
        double adU[4];
        for (int k = 0; k < 4; ++k)
            adU[k] = McuRatio(anB[k], anR[k], dE, dV);
        dVemcuUtil = 0.25 * (adU[0] + adU[1] + adU[2] + adU[3]);
        LOG_PRINT(DEBUG,
                  "vemcu0_ai_cycle[0]:%d,vemcu0_ai_cycle[1]:%d,vemcu1_ai_cycle[0]:%d,vemcu1_ai_cycle[1]:%d,"
                  "vemcu2_ai_cycle[0]:%d,vemcu2_ai_cycle[1]:%d,vemcu3_ai_cycle[0]:%d,vemcu3_ai_cycle[1]:%d,Eclk:%d,"
                  "Vclk:%d\n",
                  Di(anB[0]), Di(anR[0]), Di(anB[1]), Di(anR[1]), Di(anB[2]), Di(anR[2]), Di(anB[3]), Di(anR[3]),
                  Di(nEclk / 1000000u), Di(nVclk / 1000000u));
        LOG_PRINT(DEBUG, "vemcuUtil0:%lf,vemcuUtil1:%lf,vemcuUtil2:%lf,vemcuUtil3:%lf\n", adU[0], adU[1], adU[2],
                  adU[3]);
    }
    dVemcuUtil = AtMostOne(dVemcuUtil);
    return 0;
}

} // namespace qktools
