/*
 * Checks register access, DDR mode register reads and the link ECC scan against a simulated card.
 * A test first shapes the simulated hardware through register writes, card settings in JSON, stuck
 * registers or injected faults, then calls the management object from Smi() and compares values
 * and return codes. Where the amount of traffic matters, it compares firmware request counts taken
 * before and after the call. The scan leaves its report in the current directory, so the scan
 * tests create a CWorkDir before they start it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "MgmtTestSupport.h"
#include "TempDir.h"
#include "driver/SmiCommands.h"

using namespace qktools;
using namespace qktools::sim;
using namespace qktest;

namespace {

// Gives the absolute address of a controller's register. ReadReg at this address and ReadMcReg
// with the same controller and offset reach the same word, which RegisterWriteReadsBack relies on.
uint64_t Mc(uint32_t nMc, uint32_t nOffset)
{
    return McWindowBase(nMc) + nOffset;
}

std::string Hex(uint64_t n)
{
    std::ostringstream oss;
    oss << "0x" << std::hex << n;
    return oss.str();
}

/// Runs the test body in a fresh working directory and returns there afterwards.
class CWorkDir
{
public:
    CWorkDir() : m_pathOld(std::filesystem::current_path()), m_oDir("qk-ecc-")
    {
        std::filesystem::current_path(m_oDir.Dir());
    }
    ~CWorkDir()
    {
        // The overload taking an error code is used because an exception leaving a destructor
        // would end the program. The destructor body runs before the members are destroyed, so the
        // process has left the directory by the time m_oDir goes.
        std::error_code ec;
        std::filesystem::current_path(m_pathOld, ec);   // before the directory goes
    }
    std::string Read(const char* pcName) const
    {
        // A file that cannot be opened gives an empty string, so a missing report fails a
        // comparison with expected text rather than throwing.
        std::ifstream oIn(m_oDir.Path(pcName));
        std::ostringstream oss;
        oss << oIn.rdbuf();
        return oss.str();
    }

private:
    // Takes its value from current_path() in the constructor's initialiser list, before the body
    // changes directory.
    std::filesystem::path m_pathOld;
    CTempDir m_oDir;
};

} // namespace

TEST_F(CKx100Fixture, RegisterWriteReadsBack)
{
    const auto pSmi = Smi();
    EXPECT_EQ(pSmi->WriteReg(0x208100, 0xCAFE0001), 0);
    EXPECT_EQ(pSmi->ReadReg(0x208100), 0xCAFE0001u);
    EXPECT_EQ(pSmi->WriteMcReg(5, 0x20, 0x55), 0);
    EXPECT_EQ(pSmi->ReadMcReg(5, 0x20), 0x55u);
    EXPECT_EQ(pSmi->ReadReg(Mc(5, 0x20)), 0x55u);
    const uint64_t n64 = 0x1122334455667788ULL;
    EXPECT_EQ(pSmi->WriteData8(0x300000, &n64), 0);
    const std::vector<uint8_t> v = pSmi->ReadData(0x300000, 8);
    ASSERT_EQ(v.size(), 8u);
    EXPECT_EQ(std::memcmp(v.data(), &n64, 8), 0);
}

TEST_F(CKx100Fixture, FailedRegisterReadIsToldApart)
{
    const auto pSmi = Smi();
    // Starts at 7 to show that a failed read sets the output to 0. ReadReg also answers 0 on
    // failure, which looks the same as a register holding 0; the return code of TryReadReg tells
    // them apart.
    uint32_t nValue = 7;
    EXPECT_NE(pSmi->TryReadReg(0x100000000ULL, nValue), 0) << "past the register space";
    EXPECT_EQ(nValue, 0u);
    EXPECT_EQ(pSmi->ReadReg(0x100000000ULL), 0u);
    EXPECT_TRUE(pSmi->ReadData(0x100000000ULL, 4).empty());
}

TEST_F(CKx100Fixture, ControlBitsAreRaisedOnTheWordRead)
{
    const auto pSmi = Smi();
    ASSERT_EQ(pSmi->WriteMcReg(1, QK_MC_CONTROL, 0x100), 0);
    EXPECT_EQ(pSmi->SetMcCtrlBit2(1), 0);
    EXPECT_EQ(pSmi->SetMcCtrlBit6(1), 0);
    // 0x100 with bit 2 (0x4) and bit 6 (0x40) added gives 0x144, so the bits already in the word
    // survive both calls.
    EXPECT_EQ(pSmi->ReadMcReg(1, QK_MC_CONTROL), 0x144u);
    // A word that cannot be read is not written back as 0 with one bit.
    ASSERT_EQ(SetCardJson(Sim(), 0, "fw_unsupported", "[2]"), 0);
    EXPECT_EQ(pSmi->SetMcCtrlBit2(2), QK_SMI_NOT_SUPPORTED);
    // Writes still work while the read is refused. Finding 0x100 again at the end, and not 0x40,
    // shows that the refused SetMcCtrlBit6 wrote nothing.
    ASSERT_EQ(pSmi->WriteMcReg(2, QK_MC_CONTROL, 0x100), 0);
    EXPECT_EQ(pSmi->SetMcCtrlBit6(2), QK_SMI_NOT_SUPPORTED);
    ASSERT_EQ(SetCardJson(Sim(), 0, "fw_unsupported", "[]"), 0);
    EXPECT_EQ(pSmi->ReadMcReg(2, QK_MC_CONTROL), 0x100u);
}

TEST_F(CKx100Fixture, ModeRegisterOfAControllerAndRank)
{
    ASSERT_EQ(SetCardJson(Sim(), 0, "mode_registers", R"([{"mc": 3, "rank": 1, "mr": 43, "value": 4660}])"), 0);
    const auto pSmi = Smi();
    // The arguments are controller, mode register, rank, while the JSON lists the rank before the
    // mode register. The value set for rank 1 must not show up at rank 0.
    EXPECT_EQ(pSmi->ReadDdrModeReg(3, 43, 1), 4660u);
    EXPECT_EQ(pSmi->ReadDdrModeReg(3, 43, 0), 0u);
    EXPECT_EQ(pSmi->ReadDdrModeReg(0, 8, 0), 0x10u);
}

TEST_F(CKx100Fixture, StuckBusyBitEndsInTimeOut)
{
    // Holds the busy register of controller 2 set, so the wait for it to clear can end only by
    // running out.
    ASSERT_EQ(QksimSet({"--stuck-reg", Hex(Mc(2, QK_MC_MR_BUSY))}), 0);
    const auto pSmi = Smi();
    const uint64_t nBefore = FirmwareRequests();
    uint32_t nValue = 1;
    EXPECT_EQ(pSmi->TryReadDdrModeReg(2, 8, 0, nValue), -ETIMEDOUT);
    EXPECT_EQ(nValue, 0u);
    EXPECT_LE(FirmwareRequests() - nBefore, 110u) << "the wait is bounded";
    // This variant has no return code, so the same time-out appears as a plain 0.
    EXPECT_EQ(pSmi->ReadDdrModeReg(2, 8, 0), 0u);
    // Another controller is not affected.
    EXPECT_EQ(pSmi->ReadDdrModeReg(3, 8, 0), 0x10u);
}

TEST_F(CKx100Fixture, FailingReadsNeverCountAsClearOrDone)
{
    const auto pSmi = Smi();
    T_SIM_FAULT st;
    st.strKind = "reply_flag";
    st.nValue = 0x82;
    st.onCmd = SMI_CMD_READ_REG;
    st.nAfter = 1;   // the command word is read; every busy-flag read fails
    Fault(st);
    uint32_t nValue = 0;
    // A busy flag that cannot be read counts as still busy, so the wait runs out instead of going
    // on to return a value that was never fetched.
    EXPECT_EQ(pSmi->TryReadDdrModeReg(0, 8, 0, nValue), -ETIMEDOUT);
}

TEST_F(CKx100Fixture, LinkEccScanAppendsSuspiciousModeRegisters)
{
    ASSERT_EQ(SetCardJson(Sim(), 0, "mode_registers",
                          R"([{"mc": 3, "rank": 0, "mr": 43, "value": 128},
                              {"mc": 2, "rank": 0, "mr": 43, "value": 3},
                              {"mc": 6, "rank": 1, "mr": 43, "value": 5},
                              {"mc": 6, "rank": 1, "mr": 44, "value": 1}])"),
              0);
    const auto pSmi = Smi();
    ASSERT_EQ(pSmi->WriteReg(QK_MC_LIST_REG, 4), 0);   // the list of four: 2, 3, 6, 7
    // The rank setting sits from bit 24 up. Controller 2 with 1 gives mode 1, controller 6 with 3
    // raises it to 2, and controller 7 with 2 changes nothing, hence the mode of 2 expected below.
    ASSERT_EQ(pSmi->WriteMcReg(2, QK_MC_RANK_CONFIG, 1u << 24), 0);
    ASSERT_EQ(pSmi->WriteMcReg(6, QK_MC_RANK_CONFIG, 3u << 24), 0);
    ASSERT_EQ(pSmi->WriteMcReg(7, QK_MC_RANK_CONFIG, 2u << 24), 0);   // leaves the mode as it was
    CWorkDir oDir;
    T_LINK_ECC_INFO tInfo{};
    ASSERT_EQ(pSmi->ScanLinkEcc(tInfo), 0);
    EXPECT_EQ(tInfo.mode, 2u);
    EXPECT_EQ(tInfo.list_index, 1u);
    EXPECT_EQ(tInfo.controller_count, 4u);
    EXPECT_EQ(tInfo.steps, 4u);
    // The first index is the rank and the second the position in the list 2, 3, 6, 7, so
    // controller 3 is at 1 and controller 6 at 2. The value 128 is bit 7 alone.
    EXPECT_EQ(tInfo.overflow_flags[0][1][0], 1u);   // mc 3, rank 0: MR43 bit 7
    EXPECT_EQ(tInfo.error_counts[0][0][0], 0u);     // mc 2: a count without MR44/MR45 support
    EXPECT_EQ(tInfo.error_counts[1][2][0], 5u);     // mc 6, rank 1
    // Controller 3's overflow comes first, then MR44 and MR45 of controller 6. Neither controller
    // 2's 3 nor controller 6's MR43 count of 5 is written out.
    EXPECT_EQ(oDir.Read(QK_LINK_ECC_FILE),
              "MR43 register value: 128\n"
              "MR44 register value: 1\nMR45 register value: 0\n");
}

TEST_F(CKx100Fixture, LinkEccScanWithoutControllerListTouchesNothing)
{
    const auto pSmi = Smi();
    ASSERT_EQ(pSmi->WriteReg(QK_MC_LIST_REG, 8), 0);
    CWorkDir oDir;
    const uint64_t nBefore = FirmwareRequests();
    T_LINK_ECC_INFO tInfo{};
    EXPECT_EQ(pSmi->ScanLinkEcc(tInfo), 0);
    // With no controller list the scan ends after a single firmware request. The list index and
    // step count are still filled in as for a full scan, but no report file is created.
    EXPECT_EQ(FirmwareRequests() - nBefore, 1u);
    EXPECT_EQ(tInfo.controller_count, 0u);
    EXPECT_EQ(tInfo.list_index, 1u);
    EXPECT_EQ(tInfo.steps, 4u);
    EXPECT_FALSE(std::filesystem::exists(QK_LINK_ECC_FILE));
}

TEST_F(CKx100Fixture, LinkEccStepThatNeverCompletesEndsTheScan)
{
    // The "=0" keeps the step-done register at 0, so the first listed controller never reports
    // completion.
    ASSERT_EQ(QksimSet({"--stuck-reg", Hex(Mc(2, QK_MC_STEP_DONE)) + "=0"}), 0);
    const auto pSmi = Smi();
    ASSERT_EQ(pSmi->WriteReg(QK_MC_LIST_REG, 4), 0);
    ASSERT_EQ(pSmi->WriteMcReg(2, QK_MC_RANK_CONFIG, 1u << 24), 0);
    CWorkDir oDir;
    T_LINK_ECC_INFO tInfo{};
    EXPECT_EQ(pSmi->ScanLinkEcc(tInfo), -ETIMEDOUT);
    // The mode was already worked out from controller 2's rank setting before the wait ran out, so
    // it stays in the record despite the error.
    EXPECT_EQ(tInfo.mode, 1u);
}
