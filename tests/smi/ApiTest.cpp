/*
 * Calls the C-style management functions by die index and checks their result codes and the bytes
 * they deliver. A parameterised suite crosses a table of functions with a table of cases,
 * arranging the simulated card so that the right answer is known beforehand. Single tests then
 * cover counters that move with the firmware clock, error texts, the two forms of register access,
 * and the collectors that pack several dies into one buffer. Calling Smi() is what brings the
 * device model into being, and the functions need it before they recognise a die.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "MgmtTestSupport.h"
#include "SimHostEdit.h"
#include "driver/SmiCommands.h"
#include "smi/SmiApi.h"

using namespace qktools;
using namespace qktools::sim;
using namespace qktest;
using ::testing::HasSubstr;

namespace {

/// A request record with room for len data bytes behind its two words.
class CRequest
{
public:
    // The buffer starts zeroed; the first word is the address and the second the byte count of the
    // data.
    CRequest(uint32_t nAddr, uint32_t nLen) : m_v(sizeof(T_DIE_DATA_REQ) + nLen)
    {
        std::memcpy(m_v.data(), &nAddr, 4);
        std::memcpy(m_v.data() + 4, &nLen, 4);
    }
    // Get and Raw view the same bytes under two types, and the type picks the overload of the SPI
    // functions. Both pointers live only as long as this object.
    T_DIE_DATA_REQ* Get() { return reinterpret_cast<T_DIE_DATA_REQ*>(m_v.data()); }
    T_DIE_RAW_REQ* Raw() { return reinterpret_cast<T_DIE_RAW_REQ*>(m_v.data()); }
    std::vector<uint32_t> Words() const
    {
        // Skips the two head words and takes whole words only: 8 data bytes give 2 words, and a
        // tail of fewer than 4 bytes is dropped.
        std::vector<uint32_t> v((m_v.size() - 8) / 4);
        std::memcpy(v.data(), m_v.data() + 8, v.size() * 4);
        return v;
    }

private:
    std::vector<uint8_t> m_v;
};

// How the OperationFails case makes a function fail; it decides whether nWhat is read as a
// firmware command or a driver sub-command.
enum class EFail
{
    UnsupportedCmd,   // the firmware declines nWhat
    FailedFlag,       // the driver fails sub-command nWhat
};

struct T_API_FUNCTION
{
    const char* pcName;
    int (*pfn)(int, T_DIE_DATA_REQ*);
    // Bytes the function delivers or takes, used for the request's length word and for its room.
    uint32_t nLen;
    EFail eFail;
    uint32_t nWhat;
};

// These wrappers fix the third argument to 2 so that the SPI calls fit the table's signature.
// Prepare and CheckDelivered pass the same 2 when they reach the card directly, and the three must
// change together.
int SpiRead(int nDieIndex, T_DIE_DATA_REQ* p) { return SpiRegRead(nDieIndex, p, 2); }
int SpiWrite(int nDieIndex, T_DIE_DATA_REQ* p) { return SpiRegWrite(nDieIndex, p, 2); }

const T_API_FUNCTION kastFunctions[] = {
    {"PllClocks", qksmiGetPllClocks, 96, EFail::UnsupportedCmd, SMI_CMD_GET_CLOCKS},
    {"BandWith", qkpcieBandWithRead, 16, EFail::FailedFlag, PCIE_CMD_FLAG_PCIE_BANDWIDTH},
    {"RingCnt", qkpcieRingCntRead, 96, EFail::FailedFlag, PCIE_CMD_FLAG_VDSP_COUNT},
    {"AIUtilization", qkpcieAIUtilizationRead, 256, EFail::FailedFlag, PCIE_CMD_FLAG_AI_UTILIZATION},
    {"SpiRead", SpiRead, 16, EFail::UnsupportedCmd, SMI_CMD_SPI_READ},
    {"SpiWrite", SpiWrite, 16, EFail::UnsupportedCmd, SMI_CMD_SPI_WRITE},
};

// What is wrong with a call, if anything; the test body turns each value into a setup step or an
// argument.
enum class ECase
{
    Ok,
    NullRecord,
    UnknownDie,
    // Smi() is left uncalled, so even a valid die index is not recognised.
    NoModel,
    OperationFails,
};

struct T_API_CASE
{
    const char* pcName;
    ECase eCase;
    int nExpect;
};

// An unknown die and an absent device model give the same code, so a caller cannot tell them apart
// by the result.
const T_API_CASE kastCases[] = {
    {"Ok", ECase::Ok, QK_API_OK},
    {"NullRecord", ECase::NullRecord, QK_API_NULL},
    {"UnknownDie", ECase::UnknownDie, QK_API_BAD_PARAM},
    {"NoDeviceModel", ECase::NoModel, QK_API_BAD_PARAM},
    {"OperationFails", ECase::OperationFails, QK_API_FAILED},
};

// Each test takes one function and one case from the two tables, 6 times 5 making 30 tests.
class CApiCodeTest : public CMgmtFixture,
                     public ::testing::WithParamInterface<std::tuple<T_API_FUNCTION, T_API_CASE>>
{
protected:
    /// Sets the card up for a call that succeeds; the bytes the call must deliver into the request.
    std::vector<uint8_t> Prepare(const T_API_FUNCTION& t, CRequest& oReq)
    {
        const auto pSmi = Smi();
        // Counters follow the firmware clock: a stopped clock makes two reads alike.
        EXPECT_EQ(SetCardNumber(Sim(), 0, "fw_clock_ns", 3000000000), 0);
        // For BandWith the vector stays zero; CheckDelivered judges those counters by a formula
        // and ignores it.
        std::vector<uint8_t> v(t.nLen);
        const std::string strName = t.pcName;
        if (strName == "PllClocks")
        {
            // Twelve clocks, each in its slot (a unit that selects none gives zeros).
            std::string strClocks;
            for (uint64_t k = 0; k < 12; ++k)
            {
                // The odd step makes the clocks differ from slot to slot: slot 0 gets 100000000
                // and slot 2 gets 102000002. Twelve values of 8 bytes fill the 96 bytes of the
                // reply.
                const uint64_t nHz = 100000000 + k * 1000001;
                strClocks += (k ? "," : "") + std::to_string(nHz);
                std::memcpy(v.data() + k * 8, &nHz, 8);
            }
            EXPECT_EQ(QksimSet({"--clocks", strClocks}), 0);
        }
        else if (strName == "RingCnt" || strName == "AIUtilization")
            EXPECT_NE(pSmi->PcieFetch(0, v.data(), t.nLen, static_cast<int>(t.nWhat)), 0);
        else if (strName == "SpiRead")
        {
            for (size_t k = 0; k < v.size(); ++k)
                v[k] = static_cast<uint8_t>(0xC0 + k);
            // Goes to address 0, the address the test puts in its request, so the function must
            // read these bytes back.
            EXPECT_GE(pSmi->WriteTransData(0, v.data(), t.nLen, 2), 0);
        }
        else if (strName == "SpiWrite")
        {
            for (size_t k = 0; k < v.size(); ++k)
                v[k] = static_cast<uint8_t>(0x30 + k);
            std::memcpy(oReq.Get()->data, v.data(), v.size());
        }
        return v;
    }

    /// What the call left: the card's bytes in the request, or the request's bytes in the card.
    void CheckDelivered(const T_API_FUNCTION& t, CRequest& oReq, const std::vector<uint8_t>& vExpect)
    {
        const std::string strName = t.pcName;
        std::vector<uint8_t> vGot(t.nLen);
        std::memcpy(vGot.data(), oReq.Get()->data, t.nLen);
        if (strName == "SpiWrite")
        {
            // The request still holds the bytes that were sent, so comparing them would prove
            // nothing. The buffer is cleared and filled again from the card.
            std::fill(vGot.begin(), vGot.end(), 0);
            ASSERT_GE(Smi()->ReadTransDataBlock(0, vGot.data(), t.nLen, 2), 0);
        }
        if (strName == "BandWith")
        {
            // Counter k of the reply follows the die's query tick: 65536 and 32768 a tick.
            uint64_t nUp = 0, nDown = 0;
            // Up is nSeq + 65536 t and down is nSeq + 32768 t after t ticks. With nSeq 0 and three
            // ticks they read 196608 and 98304, so up is twice down once nSeq is taken off.
            std::memcpy(&nUp, vGot.data(), 8);
            std::memcpy(&nDown, vGot.data() + 8, 8);
            const uint64_t nSeq = Die(0).nSeq;
            // Rules out a tick of zero, for which the two checks below would hold without any
            // counting.
            EXPECT_NE(nUp, nSeq);
            EXPECT_EQ((nUp - nSeq) % 65536, 0u) << nUp;
            EXPECT_EQ(nUp - nSeq, 2 * (nDown - nSeq)) << nUp << " " << nDown;
            return;
        }
        EXPECT_EQ(vGot, vExpect);
    }
};

} // namespace

TEST_P(CApiCodeTest, ResultCodeOfEveryDataFunction)
{
    const auto& [stFn, stCase] = GetParam();
    // The model must exist before the die index can be resolved, and NoModel depends on this call
    // being left out.
    if (stCase.eCase != ECase::NoModel)
    {
        ASSERT_NE(Smi(), nullptr);
    }
    if (stCase.eCase == ECase::OperationFails && stFn.eFail == EFail::UnsupportedCmd)
    {
        // The card setting takes a JSON list of command numbers, hence the brackets around the
        // single number.
        ASSERT_EQ(SetCardJson(Sim(), 0, "fw_unsupported", "[" + std::to_string(stFn.nWhat) + "]"), 0);
    }
    if (stCase.eCase == ECase::OperationFails && stFn.eFail == EFail::FailedFlag)
        FailQuery(stFn.nWhat);
    CRequest oReq(0, stFn.nLen);
    // An index that belongs to no die of the card; the model exists in this case, so the lookup
    // itself has to refuse it.
    const int nDieIndex = stCase.eCase == ECase::UnknownDie ? 0x00ABCD00 : static_cast<int>(DieIndex());
    std::vector<uint8_t> vExpect;
    // Runs before the call, since it stops the clock and, for SpiWrite, fills the request's data.
    if (stCase.eCase == ECase::Ok)
        vExpect = Prepare(stFn, oReq);
    EXPECT_EQ(stFn.pfn(nDieIndex, stCase.eCase == ECase::NullRecord ? nullptr : oReq.Get()), stCase.nExpect);
    if (stCase.eCase == ECase::Ok)
        CheckDelivered(stFn, oReq, vExpect);
}

INSTANTIATE_TEST_SUITE_P(Codes, CApiCodeTest,
                         ::testing::Combine(::testing::ValuesIn(kastFunctions), ::testing::ValuesIn(kastCases)),
                         [](const auto& oInfo) {
                             // Gives names such as PllClocks_NullRecord. The test framework
                             // accepts only letters, digits and underscores here, so the names in
                             // both tables must keep to them.
                             return std::string(std::get<0>(oInfo.param).pcName) + "_" +
                                    std::get<1>(oInfo.param).pcName;
                         });

TEST_F(CKw100Fixture, RingCountsOfEachDieAdvance)
{
    ASSERT_NE(Smi(), nullptr);
    for (uint32_t nSeq = 0; nSeq < 2; ++nSeq)
    {
        CRequest oFirst(0, QK_RING_COUNT_SIZE);
        CRequest oSecond(0, QK_RING_COUNT_SIZE);
        // The counters follow the firmware clock: one second later every one of them has moved on.
        ASSERT_EQ(SetCardNumber(Sim(), 0, "fw_clock_ns", 1000000000), 0);
        ASSERT_EQ(qkpcieRingCntRead(static_cast<int>(DieIndex(nSeq)), oFirst.Get()), 0);
        ASSERT_EQ(SetCardNumber(Sim(), 0, "fw_clock_ns", 2000000000), 0);
        ASSERT_EQ(qkpcieRingCntRead(static_cast<int>(DieIndex(nSeq)), oSecond.Get()), 0);
        const auto vFirst = oFirst.Words();
        const auto vSecond = oSecond.Words();
        // Compares word by word, so a single counter that stood still is named in the message.
        for (size_t w = 0; w < vFirst.size(); ++w)
            EXPECT_GT(vSecond[w], vFirst[w]) << "die " << nSeq << " word " << w;
    }
}

// The driver derives a die's counter settings once per reading of host.json, not at every read: a
// rate another process sets shows at the very next read, and again at the one after.
TEST_F(CKw100Fixture, CounterSettingsAnotherProcessChangesShowAtOnce)
{
    ASSERT_NE(Smi(), nullptr);
    ASSERT_EQ(QksimSet({"--fw-clock-ns", "1000000000"}), 0);   // one second: a count is its rate
    // The first rate is not set by the tool, so that pass checks the default of a fresh card.
    for (const uint32_t nRate : {2000u, 5000u, 7000u})   // the default first, then two changes
    {
        if (nRate != 2000u)
        {
            ASSERT_EQ(QksimSet({"--msg-rate", std::to_string(nRate)}), 0);
        }
        for (int nRead = 0; nRead < 2; ++nRead)
        {
            CRequest oReq(0, QK_RING_COUNT_SIZE);
            ASSERT_EQ(qkpcieRingCntRead(static_cast<int>(DieIndex(0)), oReq.Get()), 0);
            // Word 0 is the message count; at a clock of one second, a rate of 5000 reads as 5000.
            EXPECT_EQ(oReq.Words().at(0), nRate) << "read " << nRead;
        }
    }
}

TEST_F(CKx100Fixture, UnknownDieIsNamedAsEachFunctionDoes)
{
    ASSERT_NE(Smi(), nullptr);
    CRequest oReq(0, 16);
    // The two functions word the same fault differently, one in hexadecimal and one in decimal:
    // 0x1200 is 4608. The spaces are part of the expected text.
    const std::string strBand = CaptureAt(ERROR, [&] { qkpcieBandWithRead(0x1200, oReq.Get()); });
    EXPECT_THAT(strBand, HasSubstr("parameter error: die_index=0x1200 \n"));
    const std::string strRing = CaptureAt(ERROR, [&] { qkpcieRingCntRead(0x1200, oReq.Get()); });
    EXPECT_THAT(strRing, HasSubstr("parameter error: die_index =4608.\n"));
}

TEST_F(CKx100Fixture, SpiChecksBelongToTheCheckingForm)
{
    ASSERT_NE(Smi(), nullptr);
    const int nDie = static_cast<int>(DieIndex());
    // Address 2 is not on a word boundary. The checking form refuses it, while the raw form below
    // passes the same record on and succeeds.
    CRequest oOdd(2, 16);
    EXPECT_EQ(SpiRegRead(nDie, oOdd.Get(), 1), QK_API_BAD_PARAM);
    EXPECT_EQ(SpiRegWrite(nDie, oOdd.Get(), 1), QK_API_BAD_PARAM);
    EXPECT_EQ(SpiRegRead(nDie, oOdd.Raw(), 1), QK_API_OK);
    // Here the address is aligned and the length of 6 is at fault, as it is not a multiple of 4.
    CRequest oShort(0, 6);
    EXPECT_EQ(SpiRegRead(nDie, oShort.Get(), 1), QK_API_BAD_PARAM);
    // The cast is needed to choose between the two overloads, as a bare nullptr fits both. The raw
    // form does without the alignment check but still tests for null.
    EXPECT_EQ(SpiRegRead(nDie, static_cast<T_DIE_RAW_REQ*>(nullptr), 1), QK_API_NULL);
    // Written through one form, read through the other.
    CRequest oWrite(0x40, 8);
    const uint32_t anWords[2] = {0xA5A5A5A5, 0x01020304};
    std::memcpy(oWrite.Get()->data, anWords, sizeof anWords);
    ASSERT_EQ(SpiRegWrite(nDie, oWrite.Raw(), 1), QK_API_OK);
    CRequest oRead(0x40, 8);
    ASSERT_EQ(SpiRegRead(nDie, oRead.Get(), 1), QK_API_OK);
    EXPECT_THAT(oRead.Words(), ::testing::ElementsAre(0xA5A5A5A5, 0x01020304));
}

TEST_F(CKx100Fixture, RegisterFunctionsByDieIndex)
{
    ASSERT_NE(Smi(), nullptr);
    const int nDie = static_cast<int>(DieIndex());
    const uint32_t nValue = 0x11223344;
    // The die index comes last in the register functions, after address, buffer and byte count.
    ASSERT_EQ(qksmiRegWrite(0x208000, &nValue, 4, nDie), QK_API_OK);
    uint32_t nBack = 0;
    ASSERT_EQ(qksmiRegRead(0x208000, &nBack, 4, nDie), QK_API_OK);
    EXPECT_EQ(nBack, nValue);
    uint16_t nHalf = 0;
    // A two-byte read gives the low half of the word: 0x11223344 yields 0x3344.
    ASSERT_EQ(qksmiRegRead(0x208000, &nHalf, 2, nDie), QK_API_OK);
    EXPECT_EQ(nHalf, 0x3344);
    // A length of 5 is refused as a bad parameter on reading, whereas a length of 3 on writing
    // comes back as a failed operation.
    EXPECT_EQ(qksmiRegRead(0x208000, &nBack, 5, nDie), QK_API_BAD_PARAM);
    EXPECT_EQ(qksmiRegRead(0x208000, nullptr, 4, nDie), QK_API_NULL);
    EXPECT_EQ(qksmiRegWrite(0x208000, &nValue, 3, nDie), QK_API_FAILED) << "messages are whole words";
    EXPECT_EQ(qksmiRegRead(0x208000, &nBack, 4, 0x00ABCD00), QK_API_BAD_PARAM);
}

TEST_F(CKx100Fixture, DieAndDeviceChecks)
{
    // Must stay ahead of the Smi() call below, which creates the model and turns the same query
    // into a success.
    EXPECT_EQ(qksmiCheckDie(static_cast<int>(DieIndex())), QK_API_BAD_PARAM) << "no device model yet";
    ASSERT_NE(Smi(), nullptr);
    EXPECT_EQ(qksmiCheckDie(static_cast<int>(DieIndex())), QK_API_OK);
    // Answers 1 or 0 for yes or no and not one of the QK_API codes, so a result of 0 means no
    // match here.
    EXPECT_EQ(qksmiCheckDeviceId(static_cast<int>(Die(0).nDevId)), 1);
    EXPECT_EQ(qksmiCheckDeviceId(4321), 0);
}

TEST_F(CKw100Fixture, Kw100DeviceIsNotKx100)
{
    ASSERT_NE(Smi(), nullptr);
    EXPECT_EQ(qksmiCheckDeviceId(static_cast<int>(Die(0).nDevId)), 0);
}

TEST_F(CKx100Fixture, ProfilerCheckpointIsWrittenToTheCore)
{
    ASSERT_NE(Smi(), nullptr);
    const uint32_t anData[4] = {1, 2, 3, 4};
    EXPECT_EQ(ControlProflerCheckpoint(anData, 0x9000000, sizeof anData, static_cast<int>(DieIndex())), QK_API_OK);
    uint32_t anBack[4] = {};
    // Reads the memory through the simulator and not through the interface under test, so a fault
    // shared by its write and read paths cannot hide.
    ASSERT_EQ(Sim().ReadCard(Die(0), 0x9000000, anBack, sizeof anBack), 0);
    EXPECT_EQ(std::memcmp(anBack, anData, sizeof anData), 0);
    EXPECT_EQ(ControlProflerCheckpoint(anData, 0x9000000, sizeof anData, static_cast<int>(0x00ABCD00)), QK_API_BAD_PARAM);
    // The core access opened the channel's node; the model keeps its dies past its release.
    EXPECT_EQ(Smi()->CloseNode(), 1);
}

namespace {

/// A KW100 card of two dies and a KX100 card: dies 0 and 1 are KW100, die 2 is KX100.
class CMixedTest : public CMgmtFixture
{
protected:
    T_HOST_SHAPE Shape() const override { return {"mixed"}; }
};

} // namespace

TEST_F(CMixedTest, CollectorsAppendEachDieInListOrder)
{
    // The list deliberately puts the KX100 die between the two KW100 dies, which shows that blocks
    // follow the list and not the die number.
    const SmiList vList = {Smi(0), Smi(2), Smi(1)};
    // Filled with a marker so that bytes the collectors leave alone can be recognised.
    std::vector<char> vOut(4096, '\x5A');
    // A KW100 die adds 512 bytes and a KX100 die 256, so the three blocks end at 1280.
    EXPECT_EQ(CollectPerfData(vList, vOut.data(), 0, 0), 512 + 256 + 512);
    // The KX100 die's block (counters, any byte of which may happen to be 0x5A) lands after the first.
    EXPECT_TRUE(std::any_of(vOut.begin() + 512, vOut.begin() + 512 + 256, [](char c) { return c != '\x5A'; }));
    EXPECT_EQ(vOut[512 + 256 + 512], '\x5A') << "nothing past the last block";
    // Bandwidth counters stop at the first KX100 die, without the pause.
    EXPECT_EQ(CollectPerfData(vList, vOut.data(), 2, 60000), 16);
    // With KW100 dies alone the run goes to the end, 16 bytes for each of the two.
    EXPECT_EQ(CollectPerfData({Smi(0), Smi(1)}, vOut.data(), 2, 0), 32);
    EXPECT_EQ(CollectPerfData(vList, vOut.data(), 1, 60000), 0);
    EXPECT_EQ(CollectPerfData(vList, nullptr, 0, 0), -1);
}

TEST_F(CMixedTest, VfPerformanceOfKx100DiesOnly)
{
    // The 16 spare bytes hold the marker, so a write past the one expected block would show.
    std::vector<char> vOut(QK_VF_PERF_COLLECT_SIZE + 16, '\x5A');
    // Die 0 is a KW100 and adds nothing, so the KX100 die's block lands at offset 0.
    EXPECT_EQ(CollectPerfData({Smi(0), Smi(2)}, vOut.data(), 3, 0), static_cast<int>(QK_VF_PERF_COLLECT_SIZE));
    qktools_vf_perf_info_t stHead;
    std::memcpy(&stHead, vOut.data(), sizeof stHead);
    EXPECT_EQ(stHead.info_type, 1u);
    EXPECT_EQ(stHead.vf_bitmap, 3u) << "the card's PF and its one VF";
    EXPECT_EQ(vOut[QK_VF_PERF_COLLECT_SIZE], '\x5A');
}
