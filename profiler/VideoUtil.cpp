// `video 5`: the video MCUs' utilisation per die (kw100) or per device (kx100) from two counter
// reads 100 ms apart.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "VideoViews.h"
#include "device/SMI.h"
#include "driver/VideoMcuCounters.h"
#include "log/CounterUtils.h"
#include "log/LogManager.h"
#include "profiler_app.h"
#include "profiler_case.h"
#include "profiler_exit.h"

using namespace qktools;

namespace {

// Measures how busy the video decoders and encoders are and prints one table for each kind.
// PrintPfVideoUtilization makes an empty result slot per die, SampleAll fills the slots, and the
// two print functions then read them, so both tables show the same samples. A sample is two reads
// of a counter block, the second of which is overwritten with the differences before PairUtil
// turns them into figures. Slots are found by the die's nIndex, and one left empty prints as
// "N/A". Clocks come from the management clock list, with defaults where it gives none.
constexpr size_t kSampleSize = 512;
using Sample = std::array<uint8_t, kSampleSize>;
using Result = std::array<int32_t, 8>;   // decoders 0-2, 0, encoders 0-3; hundredths of a percent

// Copies the word out with memcpy, so nAt needs no alignment and the byte buffer is not read
// through a uint32_t pointer. The caller must keep nAt + 4 within the block.
uint32_t Word(const uint8_t* p, uint32_t nAt)
{
    uint32_t n;
    std::memcpy(&n, p + nAt, sizeof n);
    return n;
}

// Both ends are included: 184 to 236 covers 14 words. The differences replace the words in pSecond
// while pFirst stays as read, so a second call on the same pair would take differences of
// differences.
void DeltaWords(const uint8_t* pFirst, uint8_t* pSecond, uint32_t nFrom, uint32_t nTo)
{
    for (uint32_t nAt = nFrom; nAt <= nTo; nAt += 4)
    {
        const uint32_t n = CounterDelta(Word(pSecond, nAt), Word(pFirst, nAt));
        std::memcpy(pSecond + nAt, &n, sizeof n);
    }
}

uint64_t NowNs()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Works in thousandths of a percent, then rounds to hundredths. With nTotal set, the busy count is
// scaled by nVclk / nClk first: busy 32500, total 100000, nClk 650 and nVclk 1000 give 5000000,
// then 50000, then 5000, which is 50.00%. nClk is a divisor and must not be 0; CalcDieVideoUtil
// sees to that.
int32_t PairUtil(const uint8_t* pDelta, const T_VIDEO_MCU_PAIR& tPair, uint64_t nClk, uint64_t nVclk, uint64_t nCycles)
{
    const uint64_t nBusy = Word(pDelta, tPair.nBusyAt);
    const uint64_t nTotal = Word(pDelta, tPair.nTotalAt);
    uint64_t nU = 0;
    // Without a total count the elapsed cycles stand in: 25000000 busy out of 100000000 cycles
    // gives 25000, printed as 25.00%. With neither, the figure stays 0 instead of dividing by
    // zero.
    if (nTotal != 0)
        nU = nBusy * 100000 / nClk * nVclk / nTotal;
    else if (nCycles != 0)
        nU = nBusy * 100000 / nCycles;
    const int64_t nCut = static_cast<int32_t>(static_cast<uint32_t>(nU));
    // Adding 5 before the division rounds to the nearest hundredth: 12344 becomes 1234 and 12345
    // becomes 1235. The sum is taken in 64 bits so that it cannot overflow.
    const int64_t nValue = (nCut + 5) / 10;
    // 10000 is 100.00%, the highest figure a row can show.
    return static_cast<int32_t>(nValue > 10000 ? 10000 : nValue);
}

// Blocks for at least 100 ms between its two reads. It returns -1 without a result to fill or when
// either read fails. An unknown board family or a missing pSmi returns 0 and leaves *ptResult as
// the caller set it, which is why SampleDie zeroes it first.
int CalcDieVideoUtil(const T_DIE_INFO& tDie, const std::shared_ptr<CSMI>& pSmi, Result* ptResult, int nVclk,
                     int nDclk, int nEclk)
{
    if (!ptResult)
        return -1;
    // nDclk and nEclk end up as divisors in PairUtil, so zero or negative clocks are replaced
    // here. The values match the defaults in ReadClocks; change both together.
    nVclk = nVclk <= 0 ? 1000 : nVclk;
    nDclk = nDclk <= 0 ? 650 : nDclk;
    nEclk = nEclk <= 0 ? 850 : nEclk;
    if (!IsBoardFamily(BoardFamily(tDie.type)) || !pSmi)
        return 0;
    Sample aFirst{}, aSecond{};
    const char* pcName = BoardFamily(tDie.type) == EBoardFamily::KW100 ? "kw100" : "kx100";
    auto Read = [&](Sample& a) {
        return BoardFamily(tDie.type) == EBoardFamily::KW100 ? pSmi->GetAIUtilizeKw100(reinterpret_cast<char*>(a.data()))
                              : pSmi->GetAIUtilizeKx100(reinterpret_cast<char*>(a.data()));
    };
    // Each time is taken just before its read, so the interval runs from the start of one read to
    // the start of the next and includes the first read's own duration.
    const uint64_t nT0 = NowNs();
    const int nR0 = Read(aFirst);
    LOG_LINE(INFO, " 01. get %s csram ret=%d", pcName, nR0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const uint64_t nT1 = NowNs();
    const int nR1 = Read(aSecond);
    LOG_LINE(INFO, " 02. get %s csram ret=%d", pcName, nR1);
    // Utilisation of counters that could not be read would be measured over nothing: no figures.
    if (nR0 < 0 || nR1 < 0)
        return -1;
    // Must come before the PairUtil calls: from here on aSecond holds differences, not counter
    // readings.
    CalcVideoCounterDelta(aFirst.data(), aSecond.data(), tDie.type);
    const uint64_t nElapsedMs = (nT1 - nT0) / 1000000;
    // Milliseconds times 1000 times MHz gives clock cycles: 100 ms at 1000 MHz is 100000000.
    const uint64_t nCycles = nElapsedMs * 1000 * static_cast<uint64_t>(nVclk);
    Result& r = *ptResult;
    const uint64_t nV = static_cast<uint64_t>(nVclk);
    if (BoardFamily(tDie.type) == EBoardFamily::KW100)
    {
        // Decoders fill the result from index 0 and encoders from index 4. A decoder table of more
        // than four entries would run into the encoder figures.
        for (size_t d = 0; d < kaKw100VideoDec.size(); ++d)
            r[d] = PairUtil(aSecond.data(), kaKw100VideoDec[d], static_cast<uint64_t>(nDclk), nV, nCycles);
        for (size_t e = 0; e < kaKw100VideoEnc.size(); ++e)
            r[4 + e] = PairUtil(aSecond.data(), kaKw100VideoEnc[e], static_cast<uint64_t>(nEclk), nV, nCycles);
    }
    else
    {
        for (size_t d = 0; d < kaKx100VideoDec.size(); ++d)
            r[d] = PairUtil(aSecond.data(), kaKx100VideoDec[d], static_cast<uint64_t>(nDclk), nV, nCycles);
        for (size_t e = 0; e < kaKx100VideoEnc.size(); ++e)
            r[4 + e] = PairUtil(aSecond.data(), kaKx100VideoEnc[e], static_cast<uint64_t>(nEclk), nV, nCycles);
    }
    return 0;
}

/// The video clocks of the management clock list of pSmi, in MHz; the defaults for a list without them.
T_VIDEO_CLOCKS_MHZ ReadClocks(const std::shared_ptr<CSMI>& pSmi, int nUnit, int nCount,
                              const T_VIDEO_CLOCK_SLOTS& tSlots, const char* pcFamily)
{
    const T_VIDEO_CLOCKS_MHZ tDefault{1000, 650, 850};
    if (!pSmi)
        return tDefault;
    const std::vector<uint64_t> vec = pSmi->GetClocks(nUnit, nCount);
    // The list must reach past the highest of the three slots; a highest slot of 11 needs 12
    // entries. A shorter list gives all three defaults, even if it holds some of the clocks.
    if (vec.size() <= std::max({tSlots.nVclk, tSlots.nDclk, tSlots.nEclk}))
        return tDefault;
    const T_VIDEO_CLOCKS_MHZ t = VideoClocksMhz(vec, tSlots, tDefault);
    LOG_LINE(INFO, " %s VCLK=%d, DCLK=%d, ECLK=%d", pcFamily, static_cast<int>(t.nVclk), static_cast<int>(t.nDclk),
             static_cast<int>(t.nEclk));
    return t;
}

double Pct(int64_t n)
{
    return static_cast<double>(n) / 100;
}

/// A row's figure as the table prints it (hundredths of a percent), or "N/A" in its place for a die
/// whose counters could not be read.
std::string Cell(const std::optional<Result>& o, int nWidth, double dValue)
{
    char ac[64];
    // The percent sign takes one column, so "N/A" is padded to nWidth + 1 and both forms end in
    // the same column. dValue is ignored when there is no result.
    if (o)
        std::snprintf(ac, sizeof ac, "%*.2f%%", nWidth, dValue);
    else
        std::snprintf(ac, sizeof ac, "%*s", nWidth + 1, "N/A");
    return ac;
}

} // namespace

T_VIDEO_CLOCKS_MHZ VideoClocksMhz(const std::vector<uint64_t>& vHz, const T_VIDEO_CLOCK_SLOTS& tSlots,
                                  const T_VIDEO_CLOCKS_MHZ& tDefault)
{
    // A clock the card leaves at 0 keeps its default: a rate over a clock of 0 means nothing.
    const auto Mhz = [&](uint32_t nAt, uint64_t nDefault) {
        // The division drops fractions of a MHz: 1650500000 Hz becomes 1650, while 999999 Hz
        // becomes 0 and so takes the default.
        const uint64_t n = nAt < vHz.size() ? vHz[nAt] / 1000000 : 0;
        return n != 0 ? n : nDefault;
    };
    return {Mhz(tSlots.nVclk, tDefault.nVclk), Mhz(tSlots.nDclk, tDefault.nDclk), Mhz(tSlots.nEclk, tDefault.nEclk)};
}

// nType picks the byte ranges, both ends included, so the blocks must hold at least 240 bytes for
// type 0 and 204 for type 1. For another type nothing is changed and the result is still 0.
int CalcVideoCounterDelta(const uint8_t* pFirst, uint8_t* pSecond, uint32_t nType)
{
    if (!pFirst || !pSecond)
        return -1;
    if (nType == 0)
    {
        LOG_LINE(INFO, " == cal kw100 csram[vdmcu/vemcu]");
        DeltaWords(pFirst, pSecond, 184, 236);
    }
    else if (nType == 1)
    {
        LOG_LINE(INFO, " == cal kx100 csram[vemcu]");
        DeltaWords(pFirst, pSecond, 56, 84);
        LOG_LINE(INFO, " == cal kx100 csram[vdmcu]");
        DeltaWords(pFirst, pSecond, 188, 200);
    }
    return 0;
}

namespace {

/// The figures of every die slot, empty for a die whose counters could not be read.
using Results = std::vector<std::optional<Result>>;

// An index beyond the slots gives an empty result, which prints as "N/A", instead of reading past
// the vector.
std::optional<Result> ResultOf(const Results& vecResult, const T_DIE_INFO& tDie)
{
    return tDie.nIndex < vecResult.size() ? vecResult[tDie.nIndex] : std::nullopt;
}

/// Samples one die into its slot; a die without figures is a failure of the run, said with the die it
/// concerns.
void SampleDie(Results& vecResult, const T_DIE_INFO& tDie, const std::shared_ptr<CSMI>& pSmi, int nDev, int nDie,
               const T_VIDEO_CLOCKS_MHZ& tClk)
{
    Result r{};
    if (CalcDieVideoUtil(tDie, pSmi, &r, static_cast<int>(tClk.nVclk), static_cast<int>(tClk.nDclk),
                         static_cast<int>(tClk.nEclk)) == 0)
    {
        if (tDie.nIndex < vecResult.size())
            vecResult[tDie.nIndex] = r;
        return;
    }
    std::fprintf(stderr, "[ERROR]: video counters of die %d:%d unreadable: its utilization is not shown\n", nDev, nDie);
    ProfilerApp* pApp = ProfilerApp::GetInstance();
    // Only an OK status is replaced, so a status set earlier in the run is kept. The pass goes on
    // to the next die either way.
    if (pApp->ExitStatus() == PROFILER_STATUS_OK)
        pApp->SetExitStatus(PROFILER_STATUS_UNMEASURED);
}

/// Samples every die (kw100) or device (kx100); false when a stop request ended the pass first. Each
/// die costs a 100 ms sample: the pass ends between two of them, unprinted.
bool SampleAll(const ProfilerCase& oCase, Results& vecResult)
{
    ProfilerApp* pApp = ProfilerApp::GetInstance();
    for (const auto& pDev : oCase.m_vecDevInfo)
    {
        if (pApp->IsStopRequested())
            return false;
        if (BoardFamily(pDev->type) == EBoardFamily::KW100)
        {
            for (const auto& pDie : pDev->vecDie)
            {
                if (pApp->IsStopRequested())
                    return false;
                const T_VIDEO_CLOCKS_MHZ t = ReadClocks(pDie->pSmi, 4095, 12, kKw100VideoClocks, "kw100");
                SampleDie(vecResult, *pDie, pDie->pSmi, static_cast<int>(pDie->dev), static_cast<int>(pDie->dieid), t);
            }
        }
        else if (BoardFamily(pDev->type) == EBoardFamily::KX100 && pDev->pFirstDie)
        {
            // The device is read once through its own pSmi and filed under its first die, where
            // both print functions look it up. The slots of its other dies stay empty.
            const T_VIDEO_CLOCKS_MHZ t = ReadClocks(pDev->pSmi, 0x1FFFFFF, 25, kKx100VideoClocks, "kx100");
            SampleDie(vecResult, *pDev->pFirstDie, pDev->pSmi, static_cast<int>(pDev->dev),
                      pDev->pFirstDie->tFuncInfo.pfn, t);
        }
    }
    return true;
}

/// The encoders' table: per die (kw100) or device (kx100) their average, then each encoder.
void PrintEncodeUtil(const ProfilerCase& oCase, const Results& vecResult, const char* pcWord)
{
    std::printf("------------------------------------ENCODE UTILIZATION------------------------------------\n");
    std::printf("%7s %15s\n", pcWord, "Utilization");
    for (const auto& pDev : oCase.m_vecDevInfo)
    {
        if (BoardFamily(pDev->type) == EBoardFamily::KW100)
        {
            // Devices whose first die carries this flag get no encoder rows; the decoder table has
            // no such exception.
            if (pDev->pFirstDie && (pDev->pFirstDie->nCardFlag & CARD_FLAG_QK12))
                continue;
            for (const auto& pDie : pDev->vecDie)
            {
                const std::optional<Result> o = ResultOf(vecResult, *pDie);
                // The zeros only let the arithmetic below run when there is no result. Cell
                // decides by o, so they are not printed as a measurement.
                const Result r = o.value_or(Result{});
                // Averages four encoders and turns hundredths into percent: 4000, 2000, 0 and 0
                // sum to 6000, giving 15.00.
                std::printf("%2d:%d %s\n", pDie->dev, pDie->dieid,
                            Cell(o, 17, (r[4] + r[5] + r[6] + r[7]) * 0.25 / 100).c_str());
                for (int e = 0; e < 4; ++e)
                    std::printf("%2d:%d:%d %s\n", pDie->dev, pDie->dieid, e, Cell(o, 15, Pct(r[4 + e])).c_str());
            }
        }
        else if (BoardFamily(pDev->type) == EBoardFamily::KX100 && pDev->pFirstDie)
        {
            const T_DIE_INFO& f = *pDev->pFirstDie;
            const std::optional<Result> o = ResultOf(vecResult, f);
            const Result r = o.value_or(Result{});
            const int nMode = f.tFuncInfo.fn_mode;
            const double dAvg = (r[4] + r[5] + r[6] + r[7]) * 0.25 / 100;
            // In these two modes each die's row shows the one encoder numbered like its pfn, below
            // the device average.
            if (nMode == 2 || nMode == 3)
            {
                std::printf("%2d:%s %s\n", pDev->dev, "-", Cell(o, 17, dAvg).c_str());
                for (const auto& pDie : pDev->vecDie)
                {
                    const int p = pDie->tFuncInfo.pfn;
                    // Four encoders end at r[7], the last element, so a higher pfn has no figure
                    // and gets no row.
                    if (p <= 3)
                        std::printf("%2d:%d:%d %s\n", pDev->dev, p, p, Cell(o, 15, Pct(r[4 + p])).c_str());
                }
            }
            else if (nMode != 0)
            {
                std::printf("%2d:%s %s\n", pDev->dev, "-", Cell(o, 17, dAvg).c_str());
                for (int e = 0; e < 4; ++e)
                    std::printf("%2d:%s:%d %s\n", pDev->dev, "-", e, Cell(o, 15, Pct(r[4 + e])).c_str());
            }
            else
            {
                std::printf("%2d:%d %s\n", pDev->dev, f.tFuncInfo.pfn, Cell(o, 17, dAvg).c_str());
                for (int e = 0; e < 4; ++e)
                    std::printf("%2d:%d:%d %s\n", pDev->dev, f.tFuncInfo.pfn, e, Cell(o, 15, Pct(r[4 + e])).c_str());
            }
        }
    }
    std::printf("\n\n");
}

/// The decoders' table, as the encoders'.
void PrintDecodeUtil(const ProfilerCase& oCase, const Results& vecResult, const char* pcWord)
{
    std::printf("------------------------------------DECODE UTILIZATION------------------------------------\n");
    std::printf("%7s %15s\n", pcWord, "Utilization");
    for (const auto& pDev : oCase.m_vecDevInfo)
    {
        if (BoardFamily(pDev->type) == EBoardFamily::KW100)
        {
            for (const auto& pDie : pDev->vecDie)
            {
                const std::optional<Result> o = ResultOf(vecResult, *pDie);
                const Result r = o.value_or(Result{});
                // Three decoders are averaged here; r[3] belongs to neither group and stays out of
                // the sum.
                std::printf("%2d:%d %s\n", pDie->dev, pDie->dieid,
                            Cell(o, 17, static_cast<double>(r[0] + r[1] + r[2]) / 3 / 100).c_str());
                for (int d = 0; d < 3; ++d)
                    std::printf("%2d:%d:%d %s\n", pDie->dev, pDie->dieid, d, Cell(o, 15, Pct(r[d])).c_str());
            }
        }
        else if (BoardFamily(pDev->type) == EBoardFamily::KX100 && pDev->pFirstDie)
        {
            const T_DIE_INFO& f = *pDev->pFirstDie;
            const std::optional<Result> o = ResultOf(vecResult, f);
            const Result r = o.value_or(Result{});
            // Only two decoders count for this family: 2500 and 3500 give 30.00.
            const double dAvg = (r[0] + r[1]) * 0.5 / 100;
            // Unlike the encoder table, modes 2 and 3 get no rows per die here: both decoders are
            // listed under "-".
            if (f.tFuncInfo.fn_mode != 0)
            {
                std::printf("%2d:%s %s\n", pDev->dev, "-", Cell(o, 17, dAvg).c_str());
                for (int d = 0; d < 2; ++d)
                    std::printf("%2d:%s:%d %s\n", pDev->dev, "-", d, Cell(o, 15, Pct(r[d])).c_str());
            }
            else
            {
                std::printf("%2d:%d %s\n", pDev->dev, f.tFuncInfo.pfn, Cell(o, 17, dAvg).c_str());
                for (int d = 0; d < 2; ++d)
                    std::printf("%2d:%d:%d %s\n", pDev->dev, f.tFuncInfo.pfn, d, Cell(o, 15, Pct(r[d])).c_str());
            }
        }
    }
    std::printf("\n\n");
}

} // namespace

void PrintPfVideoUtilization()
{
    ProfilerCase* pCase = ProfilerCase::GetInstance();
    const char* pcWord = BoardFamily(pCase->GetBoardType()) == EBoardFamily::KX100 ? "DPC" : "DDC";
    const int nDies = static_cast<int>(pCase->m_vecDieInfo.size());
    if (nDies <= 0)
    {
        LOG_LINE(ERROR, " [ERROR]: die num error<diecnt=%d>", nDies);
        return;
    }
    // One empty slot per entry of m_vecDieInfo, the range that nIndex is checked against.
    Results vecResult(static_cast<size_t>(nDies));
    // All sampling is done before the first heading, so a stopped pass leaves no partial table.
    if (!SampleAll(*pCase, vecResult))
        return;
    PrintEncodeUtil(*pCase, vecResult, pcWord);
    PrintDecodeUtil(*pCase, vecResult, pcWord);
}
