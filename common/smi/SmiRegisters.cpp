// The die's register space through the firmware (commands 2, 130, 131), the memory-controller windows,
// the DDR mode-register read sequence and the link-ECC scan that appends suspicious mode registers to
// a text file.

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <span>
#include <thread>
#include <vector>

#include "device/SMI.h"
#include "log/LogManager.h"

namespace qktools {

namespace {

/// Reads a busy or done flag gets before the wait gives up, and the pause between two reads. A flag
/// that never changes (a wedged controller, a firmware that stopped answering) ends in -ETIMEDOUT
/// instead of a wait without end.
constexpr int kPollReads = 100;
// 100 reads with a pause before each but the first make a full wait of at least 99 ms.
constexpr std::chrono::milliseconds kPollPause{1};
/// The settling time of a mode-register read before its result is taken.
constexpr std::chrono::milliseconds kModeRegSettle{50};

uint64_t McAddr(uint32_t nMc, uint32_t nOffset)
{
    return static_cast<uint64_t>(McWindowBase(nMc) + nOffset);
}

std::span<const uint32_t> McList(uint32_t nList)
{
    if (nList == 1)
        return kanMcList1;
    return kanMcList0;
}

/// Waits until bit(s) nMask of the register read as bSet. A failed read is not an answer: it never
/// counts as clear or as set.
int Poll(CSMI& oSmi, uint64_t nAddr, uint32_t nMask, bool bSet)
{
    for (int k = 0; k < kPollReads; ++k)
    {
        if (k != 0)
            std::this_thread::sleep_for(kPollPause);
        uint32_t nValue = 0;
        // With a mask of several bits, set means at least one of them and clear means all of them.
        // The return code is checked first because TryReadReg hands out 0 on failure, which would
        // pass for clear.
        if (oSmi.TryReadReg(nAddr, nValue) == 0 && ((nValue & nMask) != 0) == bSet)
            return 0;
    }
    LOG_PRINT(ERROR, "register 0x%llx: bit 0x%x still %s after %d reads\n", static_cast<unsigned long long>(nAddr),
              nMask, bSet ? "clear" : "set", kPollReads);
    return -ETIMEDOUT;
}

/// Steps 1-7 of a mode-register read: the command is started and has settled; the result waits at
/// QK_MC_MR_RESULT.
int StartModeRegRead(CSMI& oSmi, uint32_t nMc, uint32_t nMr, uint32_t nRank)
{
    const uint32_t k = McRankSelector(nRank);
    uint32_t nCommand = 0;
    // Each step runs only if nRet is still 0, so the first failure skips the rest of the sequence
    // and is what the caller gets.
    int nRet = oSmi.TryReadReg(McAddr(nMc, QK_MC_MR_COMMAND), nCommand);
    if (nRet == 0)
        nRet = oSmi.WriteReg(McAddr(nMc, QK_MC_MR_COMMAND), nCommand | QK_MC_MR_PREPARE);
    // The busy bit must clear before the selector and register number are written, since an
    // earlier command may still be running.
    if (nRet == 0)
        nRet = Poll(oSmi, McAddr(nMc, QK_MC_MR_BUSY), 1, false);
    if (nRet == 0)
        nRet = oSmi.WriteReg(McAddr(nMc, QK_MC_MR_COMMAND), k | 1);
    // The mode register number sits from bit 8 up: 43 is written as 0x2B00.
    if (nRet == 0)
        nRet = oSmi.WriteReg(McAddr(nMc, QK_MC_MR_NUMBER), nMr << 8);
    if (nRet == 0)
        nRet = oSmi.WriteReg(McAddr(nMc, QK_MC_MR_COMMAND), k | QK_MC_MR_START | 1);
    if (nRet == 0)
        nRet = Poll(oSmi, McAddr(nMc, QK_MC_MR_BUSY), 1, false);
    if (nRet == 0)
        std::this_thread::sleep_for(kModeRegSettle);
    return nRet;
}

/// One error-counter step j of a controller and rank.
int RunEccStep(CSMI& oSmi, uint64_t nBase, uint32_t nStep, uint32_t nRank)
{
    const uint32_t anTrigger[2] = {0, 1};
    LOG_PRINT(DEBUG, "write addr:0x%llx, value:0x%08x\n", static_cast<unsigned long long>(nBase + QK_MC_STEP_TRIGGER),
              anTrigger[0]);
    // The trigger is lowered before the selection changes and raised after it, so the step starts
    // with the new step and rank in place.
    int nRet = oSmi.WriteData(nBase + QK_MC_STEP_TRIGGER, 4, &anTrigger[0]);
    uint32_t nSelect = 0;
    if (nRet == 0)
        nRet = oSmi.TryReadReg(nBase + QK_MC_STEP_SELECT, nSelect);
    // Bits 0-2 take the step, bits 4-5 the rank, the others keep what was read: 0xFF with step 2
    // and rank 1 becomes 0xDA.
    if (nRet == 0)
        nRet = oSmi.WriteReg(nBase + QK_MC_STEP_SELECT, (((nSelect & ~7u) | nStep) & ~0x30u) | (nRank << 4));
    if (nRet == 0)
    {
        LOG_PRINT(DEBUG, "write addr:0x%llx, value:0x%08x\n",
                  static_cast<unsigned long long>(nBase + QK_MC_STEP_TRIGGER), anTrigger[1]);
        nRet = oSmi.WriteData(nBase + QK_MC_STEP_TRIGGER, 4, &anTrigger[1]);
    }
    if (nRet == 0)
        nRet = Poll(oSmi, nBase + QK_MC_STEP_DONE, 1, true);
    uint32_t nIgnored = 0;
    if (nRet == 0)
        nRet = oSmi.TryReadReg(nBase + QK_MC_STEP_RESULT, nIgnored);
    return nRet;
}

} // namespace

// A failed read gives an empty vector. A reply shorter than nLen keeps the full size with zeros at
// the end, and lengths above 65535 are refused by DoProcessCmd.
std::vector<uint8_t> CSMI::ReadData(uint64_t nAddr, unsigned nLen)
{
    std::vector<uint8_t> v(nLen);
    if (ProcessCmd(SMI_CMD_READ_REG, 0, QK_SMI_FLAG_REQUEST, nAddr, nullptr, static_cast<int>(nLen),
                   v.empty() ? nullptr : v.data(), false, true) != 0)
        v.clear();
    return v;
}

int CSMI::WriteData(uint64_t nAddr, unsigned nLen, const void* pvData)
{
    std::vector<uint8_t> vScratch(nLen);
    return ProcessCmd(SMI_CMD_WRITE_REG, 0, QK_SMI_FLAG_REQUEST, nAddr, pvData, static_cast<int>(nLen),
                      vScratch.empty() ? nullptr : vScratch.data(), false, true);
}

int CSMI::WriteData8(uint64_t nAddr, const void* pvData)
{
    uint8_t abScratch[8] = {};
    return ProcessCmd(SMI_CMD_WRITE_REG64, 0, QK_SMI_FLAG_REQUEST, nAddr, pvData, sizeof abScratch, abScratch, false,
                      true);
}

// nValue is written in every case: the register's word, or 0 on failure. Only the return code
// separates a failed read from a register that holds 0.
int CSMI::TryReadReg(uint64_t nAddr, uint32_t& nValue)
{
    uint8_t abValue[4] = {};
    const int nRet =
        ProcessCmd(SMI_CMD_READ_REG, 0, QK_SMI_FLAG_REQUEST, nAddr, nullptr, sizeof abValue, abValue, false, true);
    std::memcpy(&nValue, abValue, sizeof nValue);
    if (nRet != 0)
        nValue = 0;
    LOG_PRINT(DEBUG, "read addr:0x%llx, value:0x%08x\n", static_cast<unsigned long long>(nAddr), nValue);
    return nRet;
}

// Failure reads as 0 here, so a read-modify-write or a poll must use TryReadReg instead.
uint32_t CSMI::ReadReg(uint64_t nAddr)
{
    uint32_t nValue = 0;
    TryReadReg(nAddr, nValue);
    return nValue;
}

int CSMI::WriteReg(uint64_t nAddr, uint32_t nValue)
{
    LOG_PRINT(DEBUG, "write addr:0x%llx, value:0x%08x\n", static_cast<unsigned long long>(nAddr), nValue);
    uint8_t abScratch[4] = {};
    return ProcessCmd(SMI_CMD_WRITE_REG, 0, QK_SMI_FLAG_REQUEST, nAddr, &nValue, sizeof nValue, abScratch, false,
                      true);
}

uint32_t CSMI::ReadMcReg(uint32_t nMc, uint32_t nOffset) { return ReadReg(McAddr(nMc, nOffset)); }

int CSMI::WriteMcReg(uint32_t nMc, uint32_t nOffset, uint32_t nValue)
{
    return WriteReg(McAddr(nMc, nOffset), nValue);
}

/// A word that could not be read is not written back: 0 with one bit raised would clear the others.
static int RaiseMcControlBit(CSMI& oSmi, uint32_t nMc, uint32_t nBit)
{
    uint32_t nWord = 0;
    if (const int nRet = oSmi.TryReadReg(McAddr(nMc, QK_MC_CONTROL), nWord); nRet != 0)
        return nRet;
    return oSmi.WriteReg(McAddr(nMc, QK_MC_CONTROL), nWord | nBit);
}

int CSMI::SetMcCtrlBit2(uint32_t nMc) { return RaiseMcControlBit(*this, nMc, 0x4); }
int CSMI::SetMcCtrlBit6(uint32_t nMc) { return RaiseMcControlBit(*this, nMc, 0x40); }

int CSMI::TryReadDdrModeReg(int nMc, int nMr, int nRank, uint32_t& nValue)
{
    nValue = 0;
    const int nRet =
        StartModeRegRead(*this, static_cast<uint32_t>(nMc), static_cast<uint32_t>(nMr), static_cast<uint32_t>(nRank));
    if (nRet != 0)
        return nRet;
    return TryReadReg(McAddr(static_cast<uint32_t>(nMc), QK_MC_MR_RESULT), nValue);
}

uint32_t CSMI::ReadDdrModeReg(int nMc, int nMr, int nRank)
{
    uint32_t nValue = 0;
    TryReadDdrModeReg(nMc, nMr, nRank, nValue);
    return nValue;
}

// Runs the four counter steps on each controller of the list, then reads mode registers 43 to 45
// and decodes them. error_counts is written only when errors are found, so tInfo must come in
// cleared. On failure the scan stops at that controller, and the results and file lines of earlier
// ones remain.
int CSMI::SaveEccLinkErrorMsg(int nList, int nRank, T_LINK_ECC_INFO& tInfo)
{
    if ((nList != 0 && nList != 1) || (nRank != 0 && nRank != 1))
        return -EINVAL;
    const auto r = static_cast<uint32_t>(nRank);
    std::ofstream oFile(QK_LINK_ECC_FILE, std::ios::out | std::ios::app);
    const std::span<const uint32_t> vList = McList(static_cast<uint32_t>(nList));
    for (size_t i = 0; i < vList.size(); ++i)
    {
        const uint32_t nMc = vList[i];
        const uint64_t nBase = McAddr(nMc, 0);
        for (uint32_t j = 0; j < 4; ++j)
        {
            if (const int nRet = RunEccStep(*this, nBase, j, r); nRet != 0)
                return nRet;
            tInfo.step_values[r][i][j] = 0;
            tInfo.step_values2[r][i][j] = 0;
        }
        uint32_t f = 0;
        uint32_t l = 0;
        uint32_t m = 0;
        int nRet = TryReadDdrModeReg(static_cast<int>(nMc), 43, nRank, f);
        if (nRet == 0)
            nRet = TryReadDdrModeReg(static_cast<int>(nMc), 44, nRank, l);
        if (nRet == 0)
            nRet = TryReadDdrModeReg(static_cast<int>(nMc), 45, nRank, m);
        if (nRet != 0)
            return nRet;
        // Each word packs two halves 16 bits apart: a 6-bit count from bit 0 and an overflow flag
        // at bit 7, repeated at bits 16 and 23. f = 0x00800005 gives a low count of 5 and the high
        // overflow flag.
        tInfo.overflow_flags[r][i][0] = (f >> 7) & 1;
        tInfo.overflow_flags[r][i][1] = (f >> 23) & 1;
        if (tInfo.overflow_flags[r][i][0] || tInfo.overflow_flags[r][i][1])
            oFile << "MR43 register value: " << f << "\n";
        // A 9-bit value per half, its top bit taken from m: l = 0x12 with m = 0x80 gives nLo
        // 0x112, and l = 0x340000 with m = 0x800000 gives nHi 0x134.
        const uint32_t nLo = ((m << 1) & 0x100) | (l & 0xFF);
        const uint32_t nHi = ((m >> 15) & 0x100) | ((l >> 16) & 0xFF);
        // A count is kept only if l or m backs it up: f = 5 with l and m both 0 stores nothing.
        if ((f & 0x3F) != 0 && (nLo != 0 || (m & 0x3F) != 0))
            tInfo.error_counts[r][i][0] = f & 0x3F;
        if (((f >> 16) & 0x3F) != 0 && (nHi != 0 || ((m >> 16) & 0x3F) != 0))
            tInfo.error_counts[r][i][1] = (f >> 16) & 0x3F;
        if (tInfo.error_counts[r][i][0] > 0 || tInfo.error_counts[r][i][1] > 0)
            oFile << "MR44 register value: " << l << "\n" << "MR45 register value: " << m << "\n";
    }
    return 0;
}

// Picks the controller list, derives the mode from the rank configuration, then runs one pass per
// rank: none for mode 0, rank 0 for mode 1, ranks 0 and 1 for mode 2.
int CSMI::ScanLinkEcc(T_LINK_ECC_INFO& tInfo)
{
    uint32_t nSelect = 0;
    if (const int nRet = TryReadReg(QK_MC_LIST_REG, nSelect); nRet != 0)
        return nRet;
    const uint32_t nBits = nSelect & 0xC;
    tInfo.steps = 4;
    // 4 selects list 1 and 0 selects list 0. With 8 or 12 the scan ends as a success with no
    // controllers, and mode is not written.
    if (nBits != 4 && nBits != 0)
    {
        tInfo.controller_count = 0;
        tInfo.list_index = 1;
        return 0;
    }
    const uint32_t nList = nBits == 4 ? 1 : 0;
    tInfo.list_index = nList;
    tInfo.controller_count = static_cast<uint32_t>(McList(nList).size());
    uint32_t nMode = 0;
    for (const uint32_t nMc : McList(nList))
    {
        uint32_t nRank = 0;
        if (const int nRet = TryReadReg(McAddr(nMc, QK_MC_RANK_CONFIG), nRank); nRet != 0)
            return nRet;
        // 0x01000000 gives 1 and 0x03000000 gives 3. Values 0 and 2 leave nMode as it was, so the
        // last controller with 1 or 3 decides for the whole list.
        const uint32_t nRanks = (nRank >> 24) & 3;
        if (nRanks == 1)
            nMode = 1;
        else if (nRanks == 3)
            nMode = 2;
        tInfo.mode = nMode;
        uint32_t nIgnored = 0;
        // The value of mode register 8 is dropped; what counts is that the read works, since a
        // failure ends the scan before any error counters are stepped.
        if (const int nRet = TryReadDdrModeReg(static_cast<int>(nMc), 8, 0, nIgnored); nRet != 0)
            return nRet;
    }
    int nRet = 0;
    if (nMode >= 1)
        nRet = SaveEccLinkErrorMsg(static_cast<int>(nList), 0, tInfo);
    if (nRet == 0 && nMode == 2)
        nRet = SaveEccLinkErrorMsg(static_cast<int>(nList), 1, tInfo);
    return nRet;
}

} // namespace qktools
