// fmon's start and its table: one block per die of utilisations and message counts over the last
// 1 s and 5 s.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "program/StopSignals.h"
#include "PerfmMonitor.h"
#include "fmon_table.h"
#include "device/Device.h"
#include "device/Die.h"
#include "log/LogManager.h"
#include "profiler_app.h"
#include "profiler_case.h"
#include "profiler_exit.h"

using namespace qktools;

namespace {

// Starts fmon's sampling and prints what it has gathered. StartFmon prepares PerfmMonitor and
// gives ProfilerApp one sampling thread per device; PrintFmon later reads the monitor's result
// array and prints a block per KW100 die or KX100 device. Each slot has a record for the 1 s
// window and one for the 5 s window, and the printers pick values from them by fixed index.
// Utilisations are kept in hundredths of a percent, and a window not yet measured prints "N/A".
float Percent(uint64_t nValue)
{
    return static_cast<float>(nValue) / 100.0f;
}

// pcFormat must take exactly one double and fill 10 columns to line up with "N/A"; "%9.2f%%" does
// so with nine for the number and one for the sign.
std::string Figure(bool bMeasured, const char* pcFormat, double d)
{
    char ac[32];
    if (bMeasured)
        std::snprintf(ac, sizeof ac, pcFormat, d);
    else
        std::snprintf(ac, sizeof ac, "%10s", "N/A");
    return ac;
}

std::string Figure(bool bMeasured, uint64_t n)
{
    char ac[32];
    if (bMeasured)
        std::snprintf(ac, sizeof ac, "%10llu", static_cast<unsigned long long>(n));
    else
        std::snprintf(ac, sizeof ac, "%10s", "N/A");
    return ac;
}

// The two windows are judged separately, so a row can show a 1 s figure next to "N/A" for 5 s. A
// value of 1234 prints as 12.34%.
void PrintUtil(FILE* pOut, const std::string& strLabel, uint64_t n1, uint64_t n5, T_MEASURED tM)
{
    std::fprintf(pOut, "%s: %s %s\n", strLabel.c_str(),
                 Figure(tM.b1, "%9.2f%%", static_cast<double>(Percent(n1))).c_str(),
                 Figure(tM.b5, "%9.2f%%", static_cast<double>(Percent(n5))).c_str());
}

void PrintCount(FILE* pOut, const std::string& strLabel, uint64_t n1, uint64_t n5, T_MEASURED tM)
{
    std::fprintf(pOut, "%s: %s %s\n", strLabel.c_str(), Figure(tM.b1, n1).c_str(), Figure(tM.b5, n5).c_str());
}

// Without pcText only a is passed on, so pcFormat must then hold a single integer placeholder.
std::string Fmt(const char* pcFormat, int a, const char* pcText = nullptr, int b = 0)
{
    char ac[64];
    if (pcText)
        std::snprintf(ac, sizeof ac, pcFormat, a, pcText, b);
    else
        std::snprintf(ac, sizeof ac, pcFormat, a);
    return ac;
}

} // namespace

// r0 is the 1 s window and r1 the 5 s window. The highest index read is v[80], the last of the
// ODSP counts that start at 73.
void PrintKw100Die(FILE* pOut, const T_DEV_INFO& tDev, const T_DIE_INFO& tDie, const T_PERFM_RESULT& r0,
                   const T_PERFM_RESULT& r1, T_MEASURED tM)
{
    // Bit k marks ODSP k as present, shown as dsp 4 + k: 0x05 gives rows for dsp4 and dsp6.
    // Without a pDie the mask is 0 and no ODSP rows appear.
    const uint8_t m = tDie.pDie ? tDie.pDie->m_tDieInfo.odsp_bitmap : 0;
    LOG_LINE(INFO, " odsp bit map: 0x%x", m);
    // The card's number as `list` shows it and -d selects: the die word's device bits are the driver's
    // number, which differs from it once cards changed or the families mix.
    std::fprintf(pOut, "Time(D:D-%2d:%-2d) : %10s %10s\n", tDev.dev, tDie.dieid, "1s", "5s");
    // For such a card both AI rows print "N/A" whatever tM says.
    const bool bNoAi = tDie.nCardFlag & CARD_FLAG_NOT_SUPPORT_AI;
    if (bNoAi)
        std::fprintf(pOut, "ai_util         : %10s %10s\n", "N/A", "N/A");
    else
        PrintUtil(pOut, "ai_util         ", r0.v[0], r1.v[0], tM);
    // A DSP's utilisation is the third value of a group four apart, after its two message counts:
    // dsp0 has 17, 18 and 19, dsp1 has 21, 22 and 23. The ODSP groups follow the same pattern from
    // 33.
    for (int d = 0; d < 4; ++d)
        PrintUtil(pOut, Fmt("dsp%d_util       ", d), r0.v[19 + 4 * d], r1.v[19 + 4 * d], tM);
    // From k = 6 the number 4 + k has two digits, so the extra space is dropped to keep the colons
    // in line.
    const auto Pad = [](int k) { return k < 6 ? " " : ""; };
    for (int k = 0; k < 8; ++k)
        if (m >> k & 1)
        {
            char ac[32];
            std::snprintf(ac, sizeof ac, "dsp%d_util      %s", 4 + k, Pad(k));
            PrintUtil(pOut, ac, r0.v[35 + 4 * k], r1.v[35 + 4 * k], tM);
        }
    std::fprintf(pOut, "\n");
    if (bNoAi)
        std::fprintf(pOut, "dsp->ai@ai      : %10s %10s\n", "N/A", "N/A");
    else
        PrintCount(pOut, "dsp->ai@ai      ", r0.v[1], r1.v[1], tM);
    // Per direction: the VDSPs, then the present ODSPs.
    const auto Rows = [&](const char* pcVdsp, int nVdspAt, int nVdspStride, const char* pcOdsp, bool bPadFirst,
                          int nOdspAt, int nOdspStride) {
        // The strides tell the two layouts apart: 1 for counts stored side by side, 4 for counts
        // inside the per-DSP groups. With base 18 and stride 4, dsp2 reads v[26].
        for (int d = 0; d < 4; ++d)
            PrintCount(pOut, Fmt(pcVdsp, d), r0.v[nVdspAt + nVdspStride * d], r1.v[nVdspAt + nVdspStride * d], tM);
        for (int k = 0; k < 8; ++k)
        {
            if (!(m >> k & 1))
                continue;
            char ac[32];
            // bPadFirst must match the order of %s and %d in pcOdsp; the wrong order would hand
            // snprintf an integer where it expects a string.
            if (bPadFirst)
                std::snprintf(ac, sizeof ac, pcOdsp, Pad(k), 4 + k);
            else
                std::snprintf(ac, sizeof ac, pcOdsp, 4 + k, Pad(k));
            PrintCount(pOut, ac, r0.v[nOdspAt + nOdspStride * k], r1.v[nOdspAt + nOdspStride * k], tM);
        }
    };
    // The @host counts lie side by side, in v[9] to v[16] for the VDSPs and v[65] to v[80] for the
    // ODSPs. The @dsp counts come from the groups.
    Rows("host-> dsp%d@host", 9, 1, "host->%sdsp%d@host", true, 65, 1);
    Rows("host-> dsp%d@dsp ", 18, 4, "host->%sdsp%d@dsp ", true, 34, 4);
    Rows("dsp%d ->host@host", 13, 1, "dsp%d%s->host@host", false, 73, 1);
    Rows("dsp%d ->host@dsp ", 17, 4, "dsp%d%s->host@dsp ", false, 33, 4);
    std::fprintf(pOut, "%s\n", std::string(41, '-').c_str());
}

// Uses the same indexes as the KW100 block, but for two VDSPs and no ODSPs. tDev.pFirstDie is
// dereferenced unchecked, so the caller must have tested it, as PrintFmon does.
void PrintKx100Device(FILE* pOut, const T_DEV_INFO& tDev, const T_PERFM_RESULT& r0, const T_PERFM_RESULT& r1,
                      T_MEASURED tM)
{
    std::fprintf(pOut, "Time(D:D-%2d:%-2d) : %10s %10s\n", tDev.dev, tDev.pFirstDie->dieid, "1s", "5s");
    PrintUtil(pOut, "ai_util         ", r0.v[0], r1.v[0], tM);
    for (int d = 0; d < 2; ++d)
        PrintUtil(pOut, Fmt("vdsp%d_util      ", d), r0.v[19 + 4 * d], r1.v[19 + 4 * d], tM);
    std::fprintf(pOut, "\n");
    PrintCount(pOut, "vdsp->ai@ai     ", r0.v[1], r1.v[1], tM);
    for (int d = 0; d < 2; ++d)
        PrintCount(pOut, Fmt("host->vdsp%d@host", d), r0.v[9 + d], r1.v[9 + d], tM);
    for (int d = 0; d < 2; ++d)
        PrintCount(pOut, Fmt("vdsp%d->host@host", d), r0.v[13 + d], r1.v[13 + d], tM);
    for (int d = 0; d < 2; ++d)
        PrintCount(pOut, Fmt("host->vdsp%d@vdsp", d), r0.v[18 + 4 * d], r1.v[18 + 4 * d], tM);
    for (int d = 0; d < 2; ++d)
        PrintCount(pOut, Fmt("vdsp%d->host@vdsp", d), r0.v[17 + 4 * d], r1.v[17 + 4 * d], tM);
    std::fprintf(pOut, "%s\n", std::string(41, '-').c_str());
}

// If the monitor cannot be initialised, it returns before any thread exists. Otherwise it returns
// once the threads are handed over, without waiting for a first sample.
int ProfilerCase::StartFmon()
{
    PerfmMonitor* pMonitor = PerfmMonitor::GetInstance();
    if (pMonitor->Init() != 0)
        return PROFILER_MONITOR_UNAVAILABLE;
    ProfilerApp* pApp = ProfilerApp::GetInstance();
    for (const auto& pDev : m_vecDevInfo)
    {
        const int nDev = static_cast<int>(pDev->dev);
        // Counted while it runs: a stop waits for the samplers only as long as its bound.
        pApp->NoteThreadBegins(nDev);
        try
        {
            // The lambda captures by value because it outlives this loop pass. Each
            // NoteThreadBegins is paired with one NoteThreadEnds: here after SampleLoop returns,
            // or in the handler below if the thread could not be added.
            pApp->AddThread(std::make_shared<std::thread>([pMonitor, nDev, pApp] {
                const qktools::CStopWatchedThread oWatched(("the samplers of dev " + std::to_string(nDev)).c_str());
                pApp->NoteThreadRuns(nDev);
                pMonitor->SampleLoop(nDev);
                pApp->NoteThreadEnds(nDev);
            }));
        }
        catch (...)
        {
            // The note taken above is given back before the failure passes on: the stop must not wait for it.
            pApp->NoteThreadEnds(nDev);
            throw;
        }
    }
    return 0;
}

int ProfilerCase::PrintFmon()
{
    return ProfilerGuard("[ERROR]: get perfm monitor fail(", [&] {
        PerfmMonitor* pMonitor = PerfmMonitor::GetInstance();
        const T_PERFM_RESULT* pResult = pMonitor->GetResult();
        if (!pResult)
        {
            LOG_LINE(ERROR, " get perfData return null.");
            return -1;
        }
        // Slots lie one after another with their windows side by side, window 0 for 1 s and window
        // 1 for 5 s. The fallback is static because a reference to it is returned.
        const auto Record = [&](uint32_t nSlot, uint32_t w) -> const T_PERFM_RESULT& {
            static const T_PERFM_RESULT tZero{};
            return nSlot < pMonitor->SlotCount() ? pResult[nSlot * PERFM_WINDOWS + w] : tZero;
        };
        const auto Measured = [&](uint32_t nSlot) {
            return T_MEASURED{pMonitor->Measured(nSlot, 0), pMonitor->Measured(nSlot, 1)};
        };
        // The pass's blocks leave in one write: stdout is line-buffered, and a line per write cost more than the
        // figures on a host of many dies.
        char* pcText = nullptr;
        size_t nText = 0;
        // If the memory stream cannot be opened, the blocks go straight to stdout and the copy at
        // the end is skipped.
        FILE* pOut = ::open_memstream(&pcText, &nText);
        if (!pOut)
            pOut = stdout;
        int nPrinted = 0;
        for (const auto& pDev : m_vecDevInfo)
        {
            if (BoardFamily(pDev->type) == EBoardFamily::KW100)
            {
                for (const auto& pDie : pDev->vecDie)
                {
                    PrintKw100Die(pOut, *pDev, *pDie, Record(pDie->nIndex, 0), Record(pDie->nIndex, 1),
                                  Measured(pDie->nIndex));
                    ++nPrinted;
                }
            }
            else if (BoardFamily(pDev->type) == EBoardFamily::KX100 && pDev->pFirstDie && pDev->pFirstDie->pDev &&
                     IsPhysicalFunction(*pDev->pFirstDie->pDev))
            {
                // The first die's slot stands for the whole device, so its other dies get no block
                // of their own.
                const uint32_t nSlot = pDev->pFirstDie->nIndex;
                PrintKx100Device(pOut, *pDev, Record(nSlot, 0), Record(nSlot, 1), Measured(nSlot));
                ++nPrinted;
            }
        }
        if (pOut != stdout)
        {
            // The close must come first: only a flush or close brings pcText and nText up to date.
            // The buffer then belongs to this function, which frees it after writing.
            std::fclose(pOut);
            std::fwrite(pcText, 1, nText, stdout);
            std::free(pcText);
        }
        if (nPrinted == 0)
        {
            // Nothing this host lets fmon measure: a refusal, not a run that succeeded.
            std::printf("Find no PF and exit!\n");
            // A failure status recorded earlier is kept; only OK becomes fatal.
            if (ProfilerApp::GetInstance()->ExitStatus() == PROFILER_STATUS_OK)
                ProfilerApp::GetInstance()->SetExitStatus(PROFILER_STATUS_FATAL);
            SetStop();
        }
        // Pushes the pass out now, so that a reader on a pipe does not wait for the buffer to
        // fill.
        std::fflush(stdout);
        LOG_LINE(TRACE, "  end");
        return 0;
    });
}
