// Maintenance operations of the command-execution object: clocks, AI-core pin voltage, PCIe
// reboot, the help of a command entry and the start stubs. No command reaches them.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "device/Device.h"
#include "device/SMI.h"
#include "log/LogManager.h"
#include "profiler_app.h"
#include "profiler_case.h"
#include "profiler_exit.h"

using namespace qktools;

namespace {

/// A zeroed block of nCount words with two of them set.
std::vector<uint32_t> Block(size_t nCount, size_t nFirst, size_t nSecond, uint32_t nValue)
{
    // An index at or past nCount is dropped, so no write leaves the vector. Block(6, 4, 5, v)
    // gives four zeros and then v twice.
    std::vector<uint32_t> vec(nCount, 0);
    if (nFirst < nCount)
        vec[nFirst] = nValue;
    if (nSecond < nCount)
        vec[nSecond] = nValue;
    return vec;
}

} // namespace

// Sets one clock on the opened device whose dev is nDev. The result of each call goes to the log
// only: the method returns 0 also when a call fails or no device matches.
int ProfilerCase::SetClock(int nClock, int nMhz, int nDev)
{
    // The check must come before the shift below, which is undefined for a negative count or one
    // of 32 and more.
    if (nClock < 0 || nClock >= 32)
        return 0;   // the mask has one bit per clock of the family's list
    // MHz become Hz in 64 bits, so the product cannot overflow an int; the block takes its low 32
    // bits. 1500 gives 1500000000, and values from 0 to 4294 are held exactly.
    const uint32_t nValue = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int64_t>(nMhz) * 1000000));
    const uint32_t nMask = 1u << nClock;
    const size_t nSlot = static_cast<size_t>(nClock);
    for (const auto& pDev : m_vecDevInfo)
    {
        if (static_cast<int>(pDev->dev) != nDev)
            continue;
        // The flags of the first die stand for the whole card; without a first die no clock is
        // left out.
        const uint8_t nFlag = pDev->pFirstDie ? pDev->pFirstDie->nCardFlag : 0;
        if (BoardFamily(pDev->type) == EBoardFamily::KW100)
        {
            if ((nFlag & CARD_FLAG_NOT_SUPPORT_AI) && nClock == 0)
                continue;
            // 24 words are 12 pairs, and both words of the clock's pair get the same value: clock
            // 3 has mask 0x8 and fills words 6 and 7.
            const std::vector<uint32_t> vecBlock = Block(24, 2 * nSlot, 2 * nSlot + 1, nValue);
            // On kw100 each selected die is set through its own channel; a die without one is
            // logged with -1 and the loop goes on.
            for (const auto& pDie : pDev->vecDie)
            {
                const int nRet = pDie->pSmi ? pDie->pSmi->SetClocks(static_cast<int>(nMask), 24, vecBlock.data()) : -1;
                LOG_LINE(INFO, " set clk ret(dev=%d, die=%d)=%d", pDev->dev, pDie->dieid, nRet);
            }
        }
        else if (BoardFamily(pDev->type) == EBoardFamily::KX100)
        {
            if (((nFlag & CARD_FLAG_NOT_SUPPORT_AI) && nClock == 22) || ((nFlag & CARD_FLAG_NOT_SUPPORT_GFX) && nClock == 9))
                continue;
            // The same pairs in a longer block: clock 20 fills words 40 and 41 of 50. One call
            // through the device's channel covers the device.
            const std::vector<uint32_t> vecBlock = Block(50, 2 * nSlot, 2 * nSlot + 1, nValue);
            const int nRet = pDev->pSmi ? pDev->pSmi->SetClocks(static_cast<int>(nMask), 50, vecBlock.data()) : -1;
            LOG_LINE(INFO, " set clk ret(dev=%d)=%d", pDev->dev, nRet);
        }
    }
    return 0;
}

// Works as SetClock does, with the value passed on unscaled and the same silent 0 for failures and
// for an unknown nDev.
int ProfilerCase::SetAicPinVolt(int nEntry, int nValue, int nDev)
{
    if (nEntry < 0 || nEntry >= 32)
        return 0;
    const uint32_t nMask = 1u << nEntry;
    const size_t nSlot = static_cast<size_t>(nEntry);
    const uint32_t nWord = static_cast<uint32_t>(nValue);
    for (const auto& pDev : m_vecDevInfo)
    {
        if (static_cast<int>(pDev->dev) != nDev)
            continue;
        const uint8_t nFlag = pDev->pFirstDie ? pDev->pFirstDie->nCardFlag : 0;
        if (BoardFamily(pDev->type) == EBoardFamily::KW100)
        {
            // Three pairs on kw100: entry 2 fills words 4 and 5.
            const std::vector<uint32_t> vecBlock = Block(6, 2 * nSlot, 2 * nSlot + 1, nWord);
            for (const auto& pDie : pDev->vecDie)
            {
                const int nRet = pDie->pSmi ? pDie->pSmi->SetAicPinVolt(static_cast<int>(nMask), 6, vecBlock.data()) : -1;
                LOG_LINE(INFO, " set aicpinvolt ret(dev=%d, die=%d)=%d", pDev->dev, pDie->dieid, nRet);
            }
        }
        else if (BoardFamily(pDev->type) == EBoardFamily::KX100)
        {
            if ((nFlag & CARD_FLAG_NOT_SUPPORT_GFX) && nEntry == 3)
                continue;
            // Not pairs here: the two words lie three apart, so entry 2 fills words 2 and 5. Using
            // the kw100 indices would set the words of other entries.
            const std::vector<uint32_t> vecBlock = Block(30, nSlot, nSlot + 3, nWord);
            const int nRet = pDev->pSmi ? pDev->pSmi->SetAicPinVolt(static_cast<int>(nMask), 30, vecBlock.data()) : -1;
            LOG_LINE(INFO, " set aicpinvolt ret(dev=%d)=%d", pDev->dev, nRet);
        }
    }
    return 0;
}

// Returns the number of devices with a failure, each counted once. A refused prompt also returns
// 0, so the caller cannot tell it from success.
int ProfilerCase::PcieReboot(int bSkipPrompt)
{
    if (!bSkipPrompt && !ProfilerApp::GetInstance()->GetOptionFlag(OPT_YES))
    {
        std::printf("make sure no business process running(skip this step by [-y] option)[Y|yes|N|no]: ");
        // The prompt has no newline, so it could stay in the buffer while scanf waits.
        std::fflush(stdout);
        char acWord[64] = {};
        // The width of 63 leaves room for the terminator; end of input counts as a refusal.
        if (std::scanf("%63s", acWord) != 1)
            return 0;
        // Upper case makes "y" and "Yes" count as consent; any other word refuses.
        const std::string strAnswer = ToUpper(acWord);
        if (strAnswer != "Y" && strAnswer != "YES")
            return 0;
    }
    std::vector<int> vecFailed;
    // Keeps a device with several failed dies from being listed and counted more than once.
    auto NoteFailed = [&](int nDev) {
        if (std::find(vecFailed.begin(), vecFailed.end(), nDev) == vecFailed.end())
            vecFailed.push_back(nDev);
    };
    for (const auto& pDev : m_vecDevInfo)
    {
        const int nDev = static_cast<int>(pDev->dev);
        // Decides between one reboot per selected die and one per device; a device without a first
        // die or its pDev takes the per-device way.
        const bool bPerDie = pDev->pFirstDie && pDev->pFirstDie->pDev && pDev->pFirstDie->pDev->m_tExtDevInfo.multi_record;
        if (bPerDie)
        {
            for (const auto& pDie : pDev->vecDie)
            {
                // A missing channel counts as a failure with -1, and the remaining dies are still
                // tried.
                const int nRet = pDie->pSmi ? pDie->pSmi->PcieReboot(4) : -1;
                if (nRet == 0)
                {
                    std::printf("pcie reboot success in dev%d.die%d\n", nDev, pDie->dieid);
                }
                else
                {
                    std::printf("pcie reboot fail in dev%d.die%d(ret=%d)\n", nDev, pDie->dieid, nRet);
                    NoteFailed(nDev);
                }
            }
            // One failed die makes the whole device failed: with die 0 good and die 1 bad, the
            // device line says fail.
            const bool bFailed = std::find(vecFailed.begin(), vecFailed.end(), nDev) != vecFailed.end();
            std::printf(bFailed ? "pcie reboot fail in dev%d\n" : "pcie reboot success in dev%d\n", nDev);
        }
        else
        {
            const int nRet = pDev->pSmi ? pDev->pSmi->PcieReboot(4) : -1;
            if (nRet == 0)
            {
                std::printf("pcie reboot success in dev%d\n", nDev);
            }
            else
            {
                std::printf("pcie reboot fail in dev%d(ret=%d)\n", nDev, nRet);
                NoteFailed(nDev);
            }
        }
    }
    if (vecFailed.empty())
        std::printf("Pcie reboot success!\n");
    else
        std::printf("[ERROR]: Pcie reboot fail in dev %s\n", JoinIntToString(vecFailed, ",").c_str());
    return static_cast<int>(vecFailed.size());
}

// An entry without a help text of its own falls back to the general usage; the result is 0 either
// way.
int ProfilerCase::PrintHelp(const T_PROFILER_SUBCMD& tSubCmd)
{
    const auto it = g_mapCmdHelp.find(tSubCmd.nHelpKey);
    if (it != g_mapCmdHelp.end())
        std::puts(it->second.c_str());
    else
        PrintUsage();
    return 0;
}

int ProfilerCase::StartBandwidth()
{
    // Only logs the command; the bandwidth table itself is printed by PrintDdrBandwidth, which
    // DdrMonitor calls.
    return ProfilerGuard("[ERROR]:Start bandwidth monitor fail(", [&] {
        LOG_LINE(INFO, " start bandwidth monitor(cmd=%d, subid=%d)", m_tCmd.nCmdId, m_tCmd.nSubIndex);
        return 0;
    });
}

int ProfilerCase::StartEnable()
{
    // Switches nothing on: ProfilerCase::Enable is the method that calls the timeline monitor.
    return ProfilerGuard("[ERROR]:start enable monitor fail(", [&] {
        LOG_LINE(INFO, " start enable monitor(cmd=%d, subid=%d)", m_tCmd.nCmdId, m_tCmd.nSubIndex);
        return 0;
    });
}

int ProfilerCase::StartDisable()
{
    // Leaves the monitor as it is; the switching off goes through ProfilerCase::Disable.
    return ProfilerGuard("[ERROR]:start disable monitor fail(", [&] {
        LOG_LINE(INFO, " start disable monitor(cmd=%d, subid=%d)", m_tCmd.nCmdId, m_tCmd.nSubIndex);
        return 0;
    });
}

int ProfilerCase::StartQuery()
{
    // Asks the monitor nothing; ProfilerCase::Query does that.
    return ProfilerGuard("[ERROR]:start query monitor fail(", [&] {
        LOG_LINE(INFO, " start query monitor(cmd=%d, subid=%d)", m_tCmd.nCmdId, m_tCmd.nSubIndex);
        return 0;
    });
}
