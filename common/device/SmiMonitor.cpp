// Memory-controller and perf monitors programmed through the channel's node, and the three ways to
// measure a die's DDR bandwidth on top of them.

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "device/SMI.h"
#include "driver/BandwidthGetters.h"
#include "driver/RequestCodes.h"
#include "log/CounterUtils.h"
#include "log/LogManager.h"

namespace qktools {

namespace {

// Programs perf and memory-controller monitors with register writes over the channel's ioctl and
// turns counter readings into DDR rates. GetDDRBandwidth first asks the driver for per-port
// samples through GetDDRBandwidthDetail; if that fails, the board family decides between measuring
// with the monitors and the driver's older per-controller figures. Measuring runs
// GetMcDDRBandwidth twice, since counters only mean something as a difference: the first run sets
// the baseline, the second yields the increments. m_pMcBwSnap carries counters and sample time
// from run to run, and m_pMcBwResult holds the result UpdateBandwidth last stored.
constexpr uint32_t kMcStoppedMask = 0x000FF800;   // bits 11-19 survive a stop
// Bits 6-10, directly below the kept ones; StartPerfMon adds them to its second stop word when its
// nFlag is not 0.
constexpr uint32_t kMcStopClear = 0x7C0;

// A hardware flag holds the monitor type from bit 16 up and the index in bits 0-3: 0x20003 is type
// 2, index 3.
int HWType(int nHWFlag) { return nHWFlag >> 16; }

/// Difference of two 32-bit counter samples the driver hands over widened to 64 bits.
constexpr uint64_t SampleDelta(uint64_t nSecond, uint64_t nFirst) noexcept
{
    // Both samples must fit 32 bits, and one wrap at most is recovered: a counter that went round
    // twice looks the same as one that went round once.
    return nSecond >= nFirst ? nSecond - nFirst : nSecond + 0x100000000ULL - nFirst;
}
static_assert(SampleDelta(0x10, 0xFFFFFFF0) == 0x20);

/// nCount × nScale / nDiv with the product in 128 bits: the card's 64-bit counts would overflow it in
/// 64. A rate that does not fit 64 bits itself is held at the largest, never wrapped to a small one.
constexpr uint64_t ScaledRate(uint64_t nCount, uint64_t nScale, uint64_t nDiv) noexcept
{
    // Multiplying before dividing keeps the precision, and the quotient is rounded down. nDiv must
    // not be 0; GetDDRBandwidthDetail rejects such intervals before it gets here.
    const unsigned __int128 nRate = static_cast<unsigned __int128>(nCount) * nScale / nDiv;
    return nRate > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(nRate);
}
// The product, about 1.08e20, is already past 64 bits, while the quotient, 16 times the count,
// still fits.
static_assert(ScaledRate(3ULL << 51, 16000, 1000) == 3ULL << 55);
// The largest value that fits comes back exact; the next assertion is the one that reaches the
// clamp.
static_assert(ScaledRate(UINT64_MAX, 1000000, 1000000) == UINT64_MAX);
static_assert(ScaledRate(UINT64_MAX, 16000, 1) == UINT64_MAX);

} // namespace

/// One register write of the monitor sequences: request 0xA151 carrying the write descriptor.
static int WriteMonitorRegister(CSMI& oSmi, uint64_t nAddr, uint32_t nLen, const void* pvData)
{
    // Two levels of pointers: the ioctl data points at this descriptor, which points at the
    // caller's bytes. Both live on the stack or in a caller's buffer, so they have to stay valid
    // until IoCtl returns.
    T_MC_ADDR_VAL stWrite{nAddr, nLen, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pvData))};
    T_SMI_IOCTL_TRANS_DATA st{};
    st.dev_id = oSmi.m_tDevinfo.dev_id;
    st.die_id = oSmi.m_tDevinfo.die_id;
    st.die_index = oSmi.m_tDevinfo.die_index;
    st.input_buf = T_SMI_BUF{sizeof stWrite, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&stWrite))};
    return oSmi.IoCtl(QK_IOC_MC_MONITOR, st);
}

/// A 4-byte register write of a perf monitor, with its INFO line.
#define QK_WRITE_WORD(oSmi, pcLine, nAddr, nValue)                                                                     \
    do                                                                                                                 \
    {                                                                                                                  \
        const uint32_t nWord_ = (nValue);                                                                              \
        LOG_LINE(INFO, pcLine, static_cast<unsigned long long>(nAddr), 4u, nWord_);                                   \
        WriteMonitorRegister(oSmi, (nAddr), 4, &nWord_);                                                               \
    } while (0)

// Turns a hardware flag into the register base of one monitor. 0 means there is no such monitor,
// as for type 1 with index 8 or a type above 2, and the start and clear paths test for it before
// they write.
uint64_t CSMI::GetPerfMonBaseAddr(int nHWFlag)
{
    const int nType = HWType(nHWFlag);
    const int nIndex = nHWFlag & 0xF;
    LOG_LINE(TRACE, "  begin nHWFlag = %d ", nHWFlag);
    LOG_LINE(TRACE, "  nIndex = %d ,nType = %d ", nIndex, nType);
    uint64_t nBaseAddr = 0;
    // The decimal base is 0xF002D0, so the second one lies 0x100000 above it. For type 0, every
    // index other than 0 selects that second base.
    if (nType == 0)
        nBaseAddr = nIndex == 0 ? 15729360 : 0x10002D0;
    else if (nType == 1 && nIndex <= 7)
        nBaseAddr = 0x700058ULL + static_cast<uint64_t>(nIndex) * 0x100000ULL;
    else if (nType == 2 && nIndex < static_cast<int>(QK_MC_MONITORS))
        nBaseAddr = McMonitorBase(static_cast<uint32_t>(nIndex));
    LOG_LINE(INFO, " nBaseAddr = %llx !", static_cast<unsigned long long>(nBaseAddr));
    return nBaseAddr;
}

// Rewrites the first three registers of a perf monitor in one 12-byte transfer: bit 0 of nFlag
// goes to the enable register, and data select and timer become 0. StartPerfMon passes 1 and
// StopPerfMon passes 0. Returns 1 once the write is issued, 0 when the category cannot be set or
// the flag has no base.
int CSMI::ClearPerfMonFlag(int nHWFlag, uint8_t nFlag)
{
    LOG_LINE(TRACE, "  begin ");
    LOG_LINE(TRACE, "  m_nFid = %lld \n", static_cast<long long>(m_nFid));
    LOG_LINE(TRACE, "  m_tDevinfo.dev_id = %u \n", m_tDevinfo.dev_id);
    LOG_LINE(TRACE, "  m_tDevinfo.die_id = %u \n", m_tDevinfo.die_id);
    LOG_LINE(TRACE, "  m_tDevinfo.die_index = %u \n", m_tDevinfo.die_index);
    if (!SetCategory(QK_CATEGORY_CORE_ACCESS, 0))
        return 0;
    const uint64_t nBaseAddr = GetPerfMonBaseAddr(nHWFlag);
    if (nBaseAddr == 0)
    {
        LOG_LINE(ERROR, "  nBaseAddr is 0  nHWFlag = %d", nHWFlag);
        return 0;
    }
    // The enable register takes the first four bytes, so setting byte 0 sets its low bit and
    // leaves the rest of the block zero.
    uint8_t abRegs[12] = {};   // PERFMON_EN, DATA_SEL, TIMER
    abRegs[0] = nFlag & 1;
    WriteMonitorRegister(*this, nBaseAddr, sizeof abRegs, abRegs);
    LOG_LINE(TRACE, "  m_nFid = %lld \n", static_cast<long long>(m_nFid));
    return 1;
}

// Runs one of two write sequences, chosen by the monitor type. Type 2 takes only the control word
// from the settings and sends nLen bytes; the other types use timer and data_sel in 4-byte writes,
// and there nLen merely has to be positive. Returns 1 after the sequence, 0 on bad arguments, a
// refused category, an unknown monitor or failed allocation.
int CSMI::StartPerfMon(const T_PERFMON_SETTINGS* ptSettings, int nLen, int nHWFlag, int nFlag)
{
    try
    {
        LOG_LINE(TRACE, "  begin ");
        if (!ptSettings || nLen <= 0)
            return 0;
        if (!SetCategory(QK_CATEGORY_CORE_ACCESS, 0))
            return 0;
        const uint64_t nBaseAddr = GetPerfMonBaseAddr(nHWFlag);
        if (nBaseAddr == 0)
        {
            LOG_LINE(ERROR, "  nBaseAddr is error,nHWFlag = %d  ", nHWFlag);
            return 0;
        }
        if (HWType(nHWFlag) != 2)
        {
            LOG_LINE(TRACE, " ClearPerfMonFlag m_nFid = %lld", static_cast<long long>(m_nFid));
            // This has to come before the timer and data select writes below, because it zeroes
            // both registers.
            ClearPerfMonFlag(nHWFlag, 1);
            QK_WRITE_WORD(*this, " PERFMON_EN tAddrVal.nAddr= %llx,tAddrVal.nLen =%u, tAddrVal.pcBuf = %u ",
                          nBaseAddr + QK_PERFMON_EN_AT, 1u);
            QK_WRITE_WORD(*this, " TIMER tAddrVal.nAddr= %llx,tAddrVal.nLen =%u, tAddrVal.pcBuf = %u ",
                          nBaseAddr + QK_PERFMON_TIMER_AT, ptSettings->timer);
            QK_WRITE_WORD(*this, " DATA_SEL tAddrVal.nAddr= %llx,tAddrVal.nLen =%u, tAddrVal.pcBuf = %u ",
                          nBaseAddr + QK_PERFMON_DATA_SEL_AT, ptSettings->data_sel);
            // The start value goes last, when the timer and the data selection are already in
            // place. It adds bit 1 to the enable bit written above.
            QK_WRITE_WORD(*this, "  PERF_START tAddrVal.nAddr= %llx,tAddrVal.nLen =%u, tAddrVal.pcBuf = %u ",
                          nBaseAddr + QK_PERFMON_EN_AT, 3u);
            return 1;
        }
        // The control word travels in a buffer of the caller's length, zero behind the word, so a
        // length above 4 never reads past it.
        const uint64_t nAddr = nBaseAddr + QK_MC_CTRL_AT;
        const uint32_t nStopped = ptSettings->control & kMcStoppedMask;
        // Stop, stop again, start. For control 0x44001 the words are 0x44000, then 0x44000 (or
        // 0x447C0 with nFlag set), then 0x44001: bit 0 lies outside the stop mask, so it drops out
        // and returns only with the last write.
        const uint32_t anWords[3] = {nStopped, nFlag != 0 ? (nStopped | kMcStopClear) : nStopped, ptSettings->control};
        // At least 4 bytes, so that copying a whole word in stays within the buffer even for an
        // nLen of 1 to 3; the transfer still carries nLen bytes. Allocating here means a failure
        // is met before the first control write.
        std::vector<uint8_t> vBuf(static_cast<size_t>(nLen) < 4 ? 4 : static_cast<size_t>(nLen));
        for (int i = 0; i < 3; ++i)
        {
            std::memset(vBuf.data(), 0, vBuf.size());
            std::memcpy(vBuf.data(), &anWords[i], sizeof anWords[i]);
            const auto ullAddr = static_cast<unsigned long long>(nAddr);
            const unsigned nULen = static_cast<unsigned>(nLen);
            const void* pv = vBuf.data();
            if (i == 0)
                LOG_LINE(INFO, "  MC stop tAddrVal.nAddr= %llx,tAddrVal.nLen =%u, tAddrVal.pcBuf-p = %p ,tAddrVal.pcBuf = %u ",
                         ullAddr, nULen, pv, anWords[i]);
            else if (i == 1)
                LOG_LINE(INFO, " MC stop tAddrVal.nAddr= %llx,tAddrVal.nLen =%u, tAddrVal.pcBuf-p = %p ,tAddrVal.pcBuf = %u ",
                         ullAddr, nULen, pv, anWords[i]);
            else
                LOG_LINE(INFO, " MC start tAddrVal.nAddr= %llx,tAddrVal.nLen =%u, tAddrVal.pcBuf-p = %p ,tAddrVal.pcBuf = %u ",
                         ullAddr, nULen, pv, anWords[i]);
            WriteMonitorRegister(*this, nAddr, static_cast<uint32_t>(nLen), vBuf.data());
        }
        return 1;
    }
    catch (const std::bad_alloc&)
    {
        LOG_LINE(ERROR, " the function crash !");
        return 0;
    }
}

// Type 2 needs a single write, while the other types go through a closing sequence that also
// resets their data selection and timer.
int CSMI::StopPerfMon(int nHWFlag)
{
    LOG_LINE(TRACE, "  begin ");
    if (!SetCategory(QK_CATEGORY_CORE_ACCESS, 0))
        return 0;
    const uint64_t nBaseAddr = GetPerfMonBaseAddr(nHWFlag);
    if (HWType(nHWFlag) == 2)
    {
        // Writes the whole control word to 0, unlike the stop words in StartPerfMon, which keep
        // the selection bits.
        QK_WRITE_WORD(*this, "  stop tAddrVal.nAddr= %llx,tAddrVal.nLen =%u, tAddrVal.pcBuf = %u ",
                      nBaseAddr + QK_MC_CTRL_AT, 0u);
        return 1;
    }
    // 5 sets bits 0 and 2, where the start value 3 sets bits 0 and 1. It is written while the
    // monitor is still enabled; the call below then takes the enable bit away.
    QK_WRITE_WORD(*this, "  clear tAddrVal.nAddr= %llx,tAddrVal.nLen =%u, tAddrVal.pcBuf = %u ",
                  nBaseAddr + QK_PERFMON_EN_AT, 5u);
    LOG_LINE(TRACE, " ClearPerfMonFlag  1 m_nFid = %lld", static_cast<long long>(m_nFid));
    ClearPerfMonFlag(nHWFlag, 0);
    // An empty descriptor, with address 0, length 0 and no data, ends the sequence for these
    // types.
    WriteMonitorRegister(*this, 0, 0, nullptr);
    return 1;
}

int64_t CSMI::CurrentTimeMillis()
{
    const auto tNow = std::chrono::system_clock::now().time_since_epoch();
    // Whole milliseconds since the epoch, rounded down: 1,999,999 ns count as 1 ms.
    // UpdateBandwidth subtracts two of these values to get a duration.
    const int64_t nMs = std::chrono::duration_cast<std::chrono::nanoseconds>(tNow).count() / 1000000;
    LOG_PRINT(ERROR, "CurrentTimeMillis timems = [%lld].", static_cast<long long>(nMs));
    return nMs;
}

// Builds the control word that selects what a memory-controller monitor counts: bit 0 is set, the
// direction goes to bit 14 and the selection to bits 17-19. Selection 3 with direction 1 gives
// 0x64001. Both fields lie inside kMcStoppedMask, so they survive the stop writes. Larger
// arguments are cut to their low bits, so selection 8 would act as 0.
uint32_t CSMI::MakeMcMonitorWord(uint32_t nSelection, uint32_t nDirection)
{
    const uint32_t nWord = 1u | ((nDirection & 1u) << 14) | ((nSelection & 7u) << 17);
    LOG_PRINT(TRACE, "tEnableClr.n_whole = %d", static_cast<int>(nWord));
    return nWord;
}

// Takes one read's entries for a selection and direction, stores each monitor's increment since
// the previous read of that same pair in ptResult, and makes the new entries the baseline for the
// next. pvEntries must hold QK_MC_MONITORS entries. Missing entries return 0 and leave result and
// snapshot as they were; other bad arguments return -1.
int CSMI::CalcMcMonitorCounts(const void* pvEntries, uint32_t nSelection, uint32_t nDirection, T_MC_BW_RESULT* ptResult)
{
    if (!pvEntries)
    {
        LOG_PRINT(ERROR, " pcBuf is null");
        return 0;
    }
    // The snapshot store has a slot per selection and direction only.
    if (!ptResult || !m_pMcBwSnap || nSelection >= QK_MC_SELECTIONS || nDirection >= QK_MC_DIRECTIONS)
    {
        LOG_PRINT(ERROR, "Encode MC monitor fail !");
        return -1;
    }
    // Copying into local structures lets the entries sit at any alignment in the read buffer.
    T_MC_MONITOR_ENTRY astNow[QK_MC_MONITORS];
    std::memcpy(astNow, pvEntries, sizeof astNow);
    T_MC_BW_SNAPSHOT stSnap;
    std::memcpy(&stSnap, m_pMcBwSnap.get(), sizeof stSnap);
    // Rows are laid out selection first: with two directions, selection 3 and direction 1 land in
    // slot 7. Each pair needs its own baseline because the monitors are reprogrammed between
    // pairs.
    const uint32_t nSlot = nSelection * QK_MC_DIRECTIONS + nDirection;
    for (uint32_t m = 0; m < QK_MC_MONITORS; ++m)
    {
        const uint32_t nCur = astNow[m].counter;
        const uint32_t nLast = stSnap.slot[nSlot][m].counter;
        const uint64_t nCount = CounterDelta(nCur, nLast);
        ptResult->counts[nSelection][nDirection][m] = nCount;
        // Tells UpdateBandwidth that at least one read of the run delivered counters.
        ptResult->valid = 1;
        LOG_PRINT(TRACE, "tEnableClr.n_whole = %d", static_cast<int>(static_cast<uint32_t>(astNow[m].control)));
        LOG_PRINT(DEBUG, "Cal ddr bw cnt: %llu, mcindex: %d, lastlt: %d, cur: %d\n",
                  static_cast<unsigned long long>(nCount), static_cast<int>(m), static_cast<int>(nLast),
                  static_cast<int>(nCur));
    }
    // Replaced only after the loop has used the old counters. The other slots and prev_sample_time
    // go back unchanged with the whole snapshot.
    std::memcpy(stSnap.slot[nSlot], astNow, sizeof astNow);
    std::memcpy(m_pMcBwSnap.get(), &stSnap, sizeof stSnap);
    return 0;
}

// Publishes a run's result with its duration filled in. A run without counters returns 0 but
// changes neither the stored result nor the previous sample time, so the next duration reaches
// back to the last run that did read some.
int CSMI::UpdateBandwidth(const T_MC_BW_RESULT* ptResult)
{
    LOG_PRINT(TRACE, "begin");
    if (!ptResult || !m_pMcBwResult || !m_pMcBwSnap)
    {
        LOG_PRINT(ERROR, "update bandwidth fail");
        return -1;
    }
    if (ptResult->valid)
    {
        T_MC_BW_SNAPSHOT stSnap;
        std::memcpy(&stSnap, m_pMcBwSnap.get(), sizeof stSnap);
        T_MC_BW_RESULT st = *ptResult;
        // Milliseconds between the starts of two runs: sample times 5000 and 5130 give 130. It has
        // to be taken before prev_sample_time moves on below, or it would come out as 0.
        st.duration = st.sample_time - stSnap.prev_sample_time;
        std::memcpy(m_pMcBwResult.get(), &st, sizeof st);
        stSnap.prev_sample_time = st.sample_time;
        std::memcpy(m_pMcBwSnap.get(), &stSnap, sizeof stSnap);
    }
    LOG_PRINT(TRACE, "begin");
    return 0;
}

// One full pass over the selections and directions. For each pair it programs the monitors, reads
// all their counters at once and lets CalcMcMonitorCounts form the increments; the result is
// published once at the end. Only a missing data buffer returns -1. A short read is logged and
// leaves that pair's counts at 0.
int CSMI::GetMcDDRBandwidth()
{
    T_MC_BW_RESULT st{};
    // One time stamp serves the whole pass. As pairs are visited in the same order each time, the
    // distance between two pass starts stands for the interval of each pair.
    st.sample_time = static_cast<uint64_t>(CurrentTimeMillis());
    for (uint32_t s = 0; s < QK_MC_SELECTIONS; ++s)
    {
        for (uint32_t d = 0; d < QK_MC_DIRECTIONS; ++d)
        {
            const T_PERFMON_SETTINGS stSettings{MakeMcMonitorWord(s, d), 0, 0};
            // All monitors are set to the same pair before the read, which returns the entries of
            // all of them together.
            for (uint32_t k = 0; k < QK_MC_MONITORS; ++k)
            {
                // Type 2 in the upper half, monitor index in the low bits: k = 5 gives 0x20005.
                const int nHWFlag = 0x20000 | static_cast<int>(k);
                // StartPerfMon selects the category, looks the base up and says when there is none.
                StartPerfMon(&stSettings, 4, nHWFlag, 0);
            }
            uint8_t* pData = DataBuffer();
            if (!pData)
            {
                LOG_PRINT(ERROR, "Malloc failed!\n");
                return -1;
            }
            const long nSize = Read(pData, QK_MC_READ_SIZE);
            // Only a whole read is a snapshot: bytes a short one did not reach hold an earlier read's counters.
            if (nSize == static_cast<long>(QK_MC_READ_SIZE))
                CalcMcMonitorCounts(pData + QK_MC_ENTRIES_AT, s, d, &st);
            else
                LOG_PRINT(WARN, " nSize [%d] is error ", static_cast<int>(nSize));
        }
    }
    UpdateBandwidth(&st);
    LOG_PRINT(TRACE, " end");
    return 0;
}

// Measures over roughly 100 ms by running the pass twice, and blocks the calling thread meanwhile.
// ptOut is written only on success; without counters in the second run the call returns -1.
int CSMI::MeasureMcDDRBandwidth(T_DDR_BW_RESULT* ptOut)
{
    if (!ptOut || !m_pMcBwResult)
        return -1;
    GetMcDDRBandwidth();
    // The sleep only sets the rough length of the interval. The rate is divided by the measured
    // duration, which also includes the time the first pass took.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Only the second run's result counts: a second run that read no counters leaves a duration of 0,
    // not the first run's increments against an older snapshot.
    std::memset(m_pMcBwResult.get(), 0, QK_SMI_MC_RESULT_SIZE);
    GetMcDDRBandwidth();   // the second run's increments are the traffic since the first
    T_MC_BW_RESULT st;
    std::memcpy(&st, m_pMcBwResult.get(), sizeof st);
    if (st.duration == 0)
    {
        LOG_PRINT(ERROR, "MeasureMcDDRBandwidth: no counters read in the measured run, duration=0 ms\n");
        return -1;
    }
    // The copy takes the leading bytes of the stored result, so counts has to remain the first
    // member of T_MC_BW_RESULT with exactly these dimensions.
    uint64_t anCounts[QK_MC_SELECTIONS * QK_MC_DIRECTIONS * QK_MC_MONITORS];
    std::memcpy(anCounts, m_pMcBwResult.get(), sizeof anCounts);
    uint64_t nTotal = 0;
    for (const uint64_t n : anCounts)
        nTotal += n;
    // Counts per second from a duration in milliseconds. 6,553,600 counts in 100 ms make
    // 65,536,000 a second, which at 16 bytes each is 1000 MiB/s on the next line.
    nTotal = nTotal * 1000 / st.duration;
    const uint64_t nMiBs = (nTotal * 16) >> 20;   // 16 bytes a count
    // The sum runs over both directions, so the two fields carry the same combined figure and must
    // not be added together.
    ptOut->upstream = nMiBs;
    ptOut->downstream = nMiBs;
    return 0;
}

// Fills pvDetail with bytes per second for each controller and port, from one driver request.
// Boards outside the known families return 0 with pvDetail untouched, and so does every error path
// leave it. KX100 delivers counts per interval in one sample, the other families two running
// counter samples that have to be subtracted.
int CSMI::GetDDRBandwidthDetail(void* pvDetail, uint64_t nIntervalUs)
{
    const EBoardFamily eFamily = BoardFamily(m_nBoardType);
    if (!IsBoardFamily(eFamily))
        return 0;
    if (!pvDetail)
        return -1;
    if (eFamily == EBoardFamily::KX100 && nIntervalUs == 0)
    {
        // The rates are counts per interval: an interval of 0 has none.
        LOG_PRINT(ERROR, "ddr_bandwidth_detail error, duration=%llu ms\n", 0ULL);
        return -EINVAL;
    }
    auto pBlock = std::make_unique<qktools_ddr_bandwidth_monitor_t>();
    std::memset(pBlock.get(), 0, sizeof *pBlock);
    const int nRet = qktools_get_ddr_bandwidth_monitor(static_cast<int>(m_tDevinfo.die_index), pBlock.get(), nIntervalUs);
    if (nRet != 0)
    {
        if (eFamily == EBoardFamily::KX100)
            LOG_PRINT(DEBUG, "DDR bandwidth failed. nRet=%d\n", nRet);
        else
            LOG_PRINT(DEBUG, "DDR bandwidth failed.\n");
        return nRet;
    }
    // Zeroed because each family fills only part of the table: 8 controllers with 4 ports, or 4
    // controllers with 5.
    T_DDR_BW_DETAIL stDetail{};
    if (eFamily == EBoardFamily::KX100)
    {
        LOG_PRINT(DEBUG, "ddr_bandwidth_detail sample_interval_us=%llu us\n", static_cast<unsigned long long>(nIntervalUs));
        for (int mc = 0; mc < 8; ++mc)
            for (int port = 0; port < 4; ++port)
            {
                const T_DDR_BW_PAIR stCount = pBlock->sample[0][mc][port];
                T_DDR_BW_RESULT& stOut = stDetail.mc[mc][port];
                // The count already covers the requested interval, so it is only scaled to a
                // second: 5000 in 10,000 µs become 500,000.
                stOut.upstream = ScaledRate(stCount.upstream, 1000000, nIntervalUs);
                stOut.downstream = ScaledRate(stCount.downstream, 1000000, nIntervalUs);
                LOG_PRINT(DEBUG,
                          "ddr_bandwidth_detail mc[%d] port[%d]  upstream: %12llu B/s downstream: %12llu B/s "
                          "upstream_count: %12llu downstream_count: %12llu\n",
                          mc, port, static_cast<unsigned long long>(stOut.upstream),
                          static_cast<unsigned long long>(stOut.downstream),
                          static_cast<unsigned long long>(stCount.upstream),
                          static_cast<unsigned long long>(stCount.downstream));
            }
    }
    else
    {
        // Here the interval the driver reports is used, not the requested one. It is rounded down
        // to milliseconds, so 1999 µs count as 1 ms and 999 µs are rejected below.
        const uint64_t nMs = pBlock->sample_interval_us / 1000;
        LOG_PRINT(DEBUG, "ddr_bandwidth_detail sample_interval_us=%llu ms\n", static_cast<unsigned long long>(nMs));
        if (nMs == 0)
        {
            // The driver's samples lie less than 1 ms apart: the rates would be counts per nothing.
            LOG_PRINT(ERROR, "ddr_bandwidth_detail error, duration=%llu ms\n", 0ULL);
            return -EINVAL;
        }
        for (int mc = 0; mc < 4; ++mc)
            for (int port = 0; port < 5; ++port)
            {
                const T_DDR_BW_PAIR stFirst = pBlock->sample[0][mc][port];
                const T_DDR_BW_PAIR stSecond = pBlock->sample[1][mc][port];
                const uint64_t nUp = SampleDelta(stSecond.upstream, stFirst.upstream);
                const uint64_t nDown = SampleDelta(stSecond.downstream, stFirst.downstream);
                T_DDR_BW_RESULT& stOut = stDetail.mc[mc][port];
                // 16000 is 16 bytes a count times 1000 ms a second: 1000 counts in 20 ms give
                // 800,000 B/s.
                stOut.upstream = ScaledRate(nUp, 16000, nMs);
                stOut.downstream = ScaledRate(nDown, 16000, nMs);
                LOG_PRINT(DEBUG,
                          "ddr_bandwidth_detail mc[%d] port[%d]   upstream: %12llu B/s,   upstream count=%10llu, "
                          "first count=%10llu, second count=%10llu\n",
                          mc, port, static_cast<unsigned long long>(stOut.upstream), static_cast<unsigned long long>(nUp),
                          static_cast<unsigned long long>(stFirst.upstream),
                          static_cast<unsigned long long>(stSecond.upstream));
                LOG_PRINT(DEBUG,
                          "ddr_bandwidth_detail mc[%d] port[%d] downstream: %12llu B/s, downstream count=%10llu, "
                          "first count=%10llu, second count=%10llu\n",
                          mc, port, static_cast<unsigned long long>(stOut.downstream),
                          static_cast<unsigned long long>(nDown), static_cast<unsigned long long>(stFirst.downstream),
                          static_cast<unsigned long long>(stSecond.downstream));
            }
    }
    // The caller's buffer must have room for a whole T_DDR_BW_DETAIL; it is written only after
    // every rate has been computed.
    std::memcpy(pvDetail, &stDetail, sizeof stDetail);
    return 0;
}

// Returns the die's total as a single entry in vResult. A return of 0 comes with exactly one
// entry, any other value with an empty vector. An unknown board family gives 0 and a zero entry.
// pvDetail may be null and is filled only when the per-port request succeeds, not by either
// fallback.
int CSMI::GetDDRBandwidth(int nIgnored, std::vector<T_DDR_BW_RESULT>& vResult, void* pvDetail, uint64_t nIntervalUs)
{
    (void)nIgnored;
    vResult.assign(1, T_DDR_BW_RESULT{0, 0});
    const EBoardFamily eFamily = BoardFamily(m_nBoardType);
    if (!IsBoardFamily(eFamily))
        return 0;
    // These bounds have to match the part of the table GetDDRBandwidthDetail fills for the family.
    const int nControllers = eFamily == EBoardFamily::KX100 ? 8 : 4;
    const int nPorts = eFamily == EBoardFamily::KX100 ? 4 : 5;
    auto pDetail = std::make_unique<T_DDR_BW_DETAIL>();
    const int nRet = GetDDRBandwidthDetail(pDetail.get(), nIntervalUs);
    if (nRet == 0)
    {
        T_DDR_BW_RESULT stSum{0, 0};
        for (int mc = 0; mc < nControllers; ++mc)
            for (int port = 0; port < nPorts; ++port)
            {
                stSum.upstream += pDetail->mc[mc][port].upstream;
                stSum.downstream += pDetail->mc[mc][port].downstream;
            }
        // Converted to MiB/s after summing, so small ports are not lost: 20 ports at 900,000 B/s
        // total 17, whereas shifting each one first would give 0.
        vResult[0] = T_DDR_BW_RESULT{stSum.upstream >> 20, stSum.downstream >> 20};
        if (pvDetail)
            std::memcpy(pvDetail, pDetail.get(), sizeof *pDetail);
        return 0;
    }
    // KW100 falls back on the monitors. The zero entry assigned at the top is still there to
    // receive the result, and it is removed again if measuring fails.
    if (eFamily == EBoardFamily::KW100)
    {
        LOG_PRINT(ERROR, "GetDDRBandwidthDetail fail, nRet=%d\n", nRet);
        if (const int nMeasured = MeasureMcDDRBandwidth(&vResult[0]); nMeasured != 0)
        {
            vResult.clear();
            return nMeasured;
        }
        return 0;
    }
    // Cleared before the older request, so its error return leaves the vector empty and success
    // adds the one entry.
    vResult.clear();
    LOG_PRINT(DEBUG, "GetDDRBandwidthDetail fail, nRet=%d. call old interface for compitable old driver.\n", nRet);
    qktools_ddr_bandwidth_t stOld{};
    const int nOld = qktools_get_ddr_bandwidth(static_cast<int>(m_tDevinfo.die_index), &stOld, 0);
    if (nOld != 0)
    {
        LOG_PRINT(DEBUG, "DDR bandwidth failed. nRet=%d\n", nOld);
        return nOld;
    }
    T_DDR_BW_RESULT stSum{0, 0};
    for (int mc = 0; mc < QK_DDR_MC_NUM; ++mc)
    {
        const T_DDR_BW_PAIR st = stOld.mc[mc];
        LOG_PRINT(DEBUG,
                  "DDR bandwidth: MC[%d] upstream(read from ddr)=%12llu MB/s  downstream(write to ddr)=%12llu MB/s  "
                  "\ntotal=%12llu MB/s\n",
                  mc, static_cast<unsigned long long>(st.upstream), static_cast<unsigned long long>(st.downstream),
                  static_cast<unsigned long long>(st.upstream + st.downstream));
        // These figures are summed as they come, without the shift used above, since they are
        // already treated as MB/s.
        stSum.upstream += st.upstream;
        stSum.downstream += st.downstream;
    }
    LOG_PRINT(DEBUG, "DDR bandwidth: total upstream(read from ddr)=%12llu MB/s  downstream(write to ddr)=%12llu MB/s  \n",
              static_cast<unsigned long long>(stSum.upstream), static_cast<unsigned long long>(stSum.downstream));
    vResult.push_back(stSum);
    return 0;
}

} // namespace qktools
