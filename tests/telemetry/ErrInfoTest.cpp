/*
 * Exercises GetErrInfo from the card's error records to the decoded text. A test writes records
 * into the simulated card's configuration, opens a channel and lets one call fetch them into the
 * caller's buffer and decode them into slots and per-component counters. Slots follow the order of
 * the records, and a record that is filtered out leaves its slot empty. Faults armed on the fetch
 * show that a failure reaches the caller and leaves the result untouched.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include "../device/SmiTestSupport.h"
#include "SimHostEdit.h"
#include "driver/RequestCodes.h"
#include "telemetry/EventText.h"

using namespace qktools;

namespace {

/// The caller's 67 MB buffer and a zeroed result, both exactly their size.
struct T_ERR_INFO_CALL
{
    // Held on the heap because a buffer this large would not fit a usual stack. Its count starts
    // at 0, which the failed-fetch test relies on to tell a fresh buffer from a used one.
    std::unique_ptr<T_ERR_INFO_BUF> pBuf = std::make_unique<T_ERR_INFO_BUF>();
    std::unique_ptr<T_ERR_INFO_RESULT> pResult = std::make_unique<T_ERR_INFO_RESULT>();
    const T_EVENT_TEXT& Slot(size_t i) const { return pResult->text[i]; }
    // Compares the whole slot, so even a leftover character behind a terminator makes it count as
    // filled.
    bool SlotEmpty(size_t i) const
    {
        const T_EVENT_TEXT stZero{};
        return std::memcmp(&pResult->text[i], &stZero, sizeof stZero) == 0;
    }
};

// What fn prints with the log threshold at ERROR; the previous level is put back afterwards.
// GoogleTest allows one capture of standard output at a time, so fn must not start another.
std::string Errors(const std::function<void()>& fn)
{
    CLogConfig* pCfg = CLogManager::GetInstance()->GetConfig();
    const int nSaved = pCfg->GetLevel();
    pCfg->SetLevel(ERROR);
    ::testing::internal::CaptureStdout();
    fn();
    const std::string str = ::testing::internal::GetCapturedStdout();
    pCfg->SetLevel(nSaved);
    return str;
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t Count(const std::string& str, const std::string& strPart)
{
    size_t n = 0;
    for (size_t at = str.find(strPart); at != std::string::npos; at = str.find(strPart, at + 1))
        ++n;
    return n;
}

class CErrInfoTest : public qktest::CSmiFixture
{
protected:
    // Replaces the records of card 0. A channel opened earlier sees the new ones at its next
    // fetch. A fatal failure here leaves only this helper, not the calling test.
    void SetRecords(const std::string& strJson)
    {
        ASSERT_EQ(sim::SetCardJson(Sim(), 0, "error_info", strJson), 0);
    }
};

TEST_F(CErrInfoTest, DefaultRecordsOfEveryComponentFillTheSlots)
{
    T_ERR_INFO_CALL c;
    const auto p = Channel();
    ASSERT_EQ(p->GetErrInfo(c.pBuf.get(), c.pResult.get(), 3600), 0);
    // All records arrive with a single request, whatever their number of components.
    EXPECT_EQ(Sent(QK_IOC_PCIE_FETCH).size(), 1u);
    ASSERT_EQ(c.pResult->count, 17);
    EXPECT_STREQ(c.Slot(0).szModule, "CORE");
    EXPECT_STREQ(c.Slot(0).szSource, "PMCU");
    EXPECT_STREQ(c.Slot(0).szCause, "Exception");
    EXPECT_STREQ(c.Slot(0).szSeverity, "fatal");
    EXPECT_STREQ(c.Slot(0).szMessage, "pc:0x80001234,ps:0x60030");
    EXPECT_STREQ(c.Slot(0).szBoardType, "1");
    EXPECT_STREQ(c.Slot(1).szCause, "Error");
    EXPECT_STREQ(c.Slot(1).szSeverity, "non-fatal");
    // AI events of a KX100 die are counted but keep only the common head.
    EXPECT_STREQ(c.Slot(2).szModule, "AI");
    EXPECT_STREQ(c.Slot(2).szSource, "");
    EXPECT_STREQ(c.Slot(6).szModule, "GFX");
    EXPECT_STREQ(c.Slot(6).szMessage, "pfn:1,vfn:2,vf_active:1,status:5");
    EXPECT_STREQ(c.Slot(7).szCause, "OVERTEMP");
    EXPECT_STREQ(c.Slot(10).szModule, "DDR");
    // Searching backwards from position 0 can match only at the start, so this checks the prefix
    // and leaves the rest of the message open.
    EXPECT_EQ(std::string(c.Slot(10).szMessage).rfind("mc:3,syndrome:0x5a ", 0), 0u);
    EXPECT_STREQ(c.Slot(15).szCause, "WARM_RESET");
    // Indexed by component number, with entry 11 kept for invalid components. The entries add up
    // to the 17 records counted above.
    const uint8_t anExpect[QK_ERR_INFO_COUNTERS] = {2, 2, 2, 1, 2, 2, 1, 1, 1, 1, 2, 0};
    for (uint32_t k = 0; k < QK_ERR_INFO_COUNTERS; ++k)
        EXPECT_EQ(c.pResult->counter[k], anExpect[k]) << k;
}

TEST_F(CErrInfoTest, AgeFilterSkipsOldRecordsAndKeepsFutureOnes)
{
    // With a limit of 60 s the records aged 10 and -3600 stay and those aged 1000 and 200 go. A
    // negative age puts the time stamp in the future.
    SetRecords(R"([{"component": 6, "cause": 1, "level": 2, "age": 10},
                   {"component": 7, "cause": 1, "level": 2, "age": 1000},
                   {"component": 5, "cause": 1, "level": 1, "age": -3600},
                   {"component": 0, "source": 2, "level": 2, "age": 200}])");
    T_ERR_INFO_CALL c;
    const auto p = Channel();
    ASSERT_EQ(p->GetErrInfo(c.pBuf.get(), c.pResult.get(), 60), 0);
    // The count covers skipped records as well; only their slots and counters stay empty.
    EXPECT_EQ(c.pResult->count, 4);
    EXPECT_STREQ(c.Slot(0).szSource, "EP");
    EXPECT_TRUE(c.SlotEmpty(1));
    EXPECT_STREQ(c.Slot(2).szSource, "ECC");
    EXPECT_TRUE(c.SlotEmpty(3));
    EXPECT_EQ(c.pResult->counter[6], 1);
    EXPECT_EQ(c.pResult->counter[7], 0);
    EXPECT_EQ(c.pResult->counter[0], 0);

    // A limit of 0 drops even the record that is 10 s old. A fresh result keeps the first call's
    // slots out of the check.
    T_ERR_INFO_CALL cZero;
    ASSERT_EQ(p->GetErrInfo(cZero.pBuf.get(), cZero.pResult.get(), 0), 0);
    EXPECT_TRUE(cZero.SlotEmpty(0));
    EXPECT_FALSE(cZero.SlotEmpty(2)) << "a record from the future is never too old";
}

TEST_F(CErrInfoTest, ARecordAsOldAsTheLimitIsKeptOneSecondOlderIsNot)
{
    const auto p = Channel();
    T_ERR_INFO_CALL c;   // made once: a try is a short query, not the allocation of its 64 MiB
    // The driver stamps the records when it answers; the age is counted in whole seconds of the host
    // clock right after: a second boundary inside the query makes another try.
    SetRecords(R"([{"component": 6, "cause": 1, "level": 2, "age": 60},
                   {"component": 7, "cause": 1, "level": 2, "age": 61}])");
    // The result is cleared for each try, so nothing from an earlier one can pass for the current
    // answer.
    for (int nTry = 0; nTry < 100; ++nTry)
    {
        const time_t t = std::time(nullptr);
        *c.pResult = T_ERR_INFO_RESULT{};
        ASSERT_EQ(p->GetErrInfo(c.pBuf.get(), c.pResult.get(), 60), 0);
        // The second changed during the query, so the record stamped 60 s old may already have
        // been counted as 61. Such a try proves nothing and is repeated.
        if (std::time(nullptr) != t)
            continue;
        EXPECT_FALSE(c.SlotEmpty(0)) << "60 s old at a limit of 60 s";
        EXPECT_TRUE(c.SlotEmpty(1)) << "61 s old";
        EXPECT_EQ(c.pResult->counter[6], 1);
        EXPECT_EQ(c.pResult->counter[7], 0);
        return;
    }
    FAIL() << "no try within one second";
}

TEST_F(CErrInfoTest, MoreRecordsThanSlotsDecodeTheFirstHundred)
{
    // Each record carries its own index as first word, which the decoder prints as cor_cnt, so a
    // message tells which record filled a slot.
    std::string strJson = "[";
    for (int i = 0; i < 128; ++i)
        strJson += std::string(i ? "," : "") + R"({"component": 7, "cause": 1, "level": 2, "words": [)" +
                   std::to_string(i) + "]}";
    SetRecords(strJson + "]");
    // The reported count is set apart from the 128 records: once equal to them, once claiming more
    // than there are.
    for (const uint32_t nCountByte : {128u, 255u})
    {
        ASSERT_EQ(sim::SetCardNumber(Sim(), 0, "error_info_count", nCountByte), 0);
        T_ERR_INFO_CALL c;
        const auto p = Channel();
        std::string strOut;
        strOut = Errors([&] { EXPECT_EQ(p->GetErrInfo(c.pBuf.get(), c.pResult.get(), 3600), 0); });
        // The buffer keeps the count as the driver reported it, while the result is capped at its
        // slots.
        EXPECT_EQ(c.pBuf->count, nCountByte);
        EXPECT_EQ(c.pResult->count, QK_ERR_INFO_SLOTS);
        EXPECT_STREQ(c.Slot(99).szMessage, "cor_cnt:99,uncor_cnt:0,stream_id:0");
        EXPECT_EQ(c.pResult->counter[7], QK_ERR_INFO_SLOTS);
        // The log names the remainder: 28 for a count of 128, 155 for 255.
        EXPECT_NE(strOut.find(std::to_string(nCountByte - 100) + " not decoded"), std::string::npos) << strOut;
    }
}

TEST_F(CErrInfoTest, InvalidComponentsAreCountedApartAndSaidOnce)
{
    // Component 12 has no counter of its own and goes to entry 11. Its slot still gets the board
    // type, with a placeholder as module name.
    SetRecords(R"([{"component": 5, "cause": 2, "level": 2}, {"component": 12, "level": 1}])");
    T_ERR_INFO_CALL c;
    const auto p = Channel();
    const std::string strOut = Errors([&] { p->GetErrInfo(c.pBuf.get(), c.pResult.get(), 3600); });
    EXPECT_EQ(Count(strOut, "Invalid component 12"), 1u);
    EXPECT_EQ(c.pResult->counter[5], 1);
    EXPECT_EQ(c.pResult->counter[11], 1);
    EXPECT_STREQ(c.Slot(1).szModule, "UnKnow");
    EXPECT_STREQ(c.Slot(1).szBoardType, "1");
}

TEST_F(CErrInfoTest, FailedFetchIsReturnedAndNullArgumentsRefused)
{
    T_ERR_INFO_CALL c;
    const auto p = Channel();
    EXPECT_EQ(p->GetErrInfo(nullptr, c.pResult.get(), 0), -997);
    EXPECT_EQ(p->GetErrInfo(c.pBuf.get(), nullptr, 0), -997);
    // Null arguments are refused before any request reaches the driver.
    EXPECT_TRUE(Sent(QK_IOC_PCIE_FETCH).empty());
    sim::T_SIM_FAULT st;
    st.strKind = "errcode";
    st.nValue = -5;
    // Ties the rule to the error-information fetch, so other requests are not affected.
    st.onFlag = PCIE_CMD_FLAG_ERROR_INFO;
    Fault(st);
    // The driver's status comes back unchanged.
    EXPECT_EQ(p->GetErrInfo(c.pBuf.get(), c.pResult.get(), 0), -5);
    EXPECT_EQ(c.pResult->count, 0);
}

// A failed fetch decodes nothing: neither the records an earlier fetch left in the caller's buffer
// nor those the driver wrote before it failed the request.
TEST_F(CErrInfoTest, FailedFetchLeavesTheResultAsItWas)
{
    // The two ways a buffer can hold records although the call fails: left by an earlier success,
    // or written by the driver just before the failure.
    struct T_CASE
    {
        const char* pcName;
        const char* pcKind;   // rule on the error-information fetch
        bool bLate;
        bool bEarlierFetch;   // the buffer holds the records of a fetch that succeeded
        int nExpect;
    } const aCases[] = {{"DriverStatusAfterAnEarlierFetch", "errcode", false, true, -95},
                        {"FailedAfterTheDriverAnswered", "errno", true, false, -EIO}};
    const auto p = Channel();
    for (const T_CASE& tCase : aCases)
    {
        T_ERR_INFO_CALL c;
        // A rule left by the previous case could otherwise answer in place of this one's.
        ASSERT_EQ(Sim().ClearFaults(), 0);
        if (tCase.bEarlierFetch)
        {
            ASSERT_EQ(p->GetErrInfo(c.pBuf.get(), c.pResult.get(), 3600), 0);
        }
        // Confirms the starting state each case claims. The result is then zeroed, so anything
        // found in it later came from the failing call.
        ASSERT_EQ(tCase.bEarlierFetch, c.pBuf->count != 0) << tCase.pcName;
        *c.pResult = T_ERR_INFO_RESULT{};
        sim::T_SIM_FAULT st;
        // The kind decides which value counts: errcode returns nValue, here -95, and errno returns
        // the negated nErrno, here -EIO.
        st.strKind = tCase.pcKind;
        st.nValue = -95;
        st.nErrno = EIO;
        st.bLate = tCase.bLate;
        st.onFlag = PCIE_CMD_FLAG_ERROR_INFO;
        Fault(st);
        EXPECT_EQ(p->GetErrInfo(c.pBuf.get(), c.pResult.get(), 3600), tCase.nExpect) << tCase.pcName;
        // Without records in the buffer the late case would pass even if a failed fetch were
        // decoded.
        if (tCase.bLate)
        {
            EXPECT_NE(c.pBuf->count, 0) << "the driver wrote no records before it failed";
        }
        EXPECT_EQ(c.pResult->count, 0) << tCase.pcName;
        EXPECT_TRUE(c.SlotEmpty(0)) << tCase.pcName;
        for (uint32_t k = 0; k < QK_ERR_INFO_COUNTERS; ++k)
            EXPECT_EQ(c.pResult->counter[k], 0) << tCase.pcName << " component " << k;
    }
}

class CKw100ErrInfoTest : public qktest::CKw100SmiFixture
{
};

TEST_F(CKw100ErrInfoTest, Kw100DieDecodesWithItsOwnLayout)
{
    // Source 30 has no name on this die, yet the record is decoded: cause 3 gets its text and the
    // first word, 16, becomes the pc 0x10.
    ASSERT_EQ(sim::SetCardJson(Sim(), 0, "error_info",
                               R"([{"component": 0, "source": 30, "cause": 3, "level": 2, "words": [16, 32]},
                                   {"component": 3, "level": 2}, {"component": 9, "level": 2},
                                   {"component": 1, "source": 2, "cause": 5, "level": 1}])"),
              0);
    T_ERR_INFO_CALL c;
    const auto p = Channel();
    ASSERT_EQ(p->GetErrInfo(c.pBuf.get(), c.pResult.get(), 3600), 0);
    EXPECT_STREQ(c.Slot(0).szModule, "CORE");
    EXPECT_STREQ(c.Slot(0).szSource, "UnKnow");
    EXPECT_STREQ(c.Slot(0).szCause, "LOAD_STORE_ERROR_CAUSE");
    EXPECT_STREQ(c.Slot(0).szPc, "0x10");
    EXPECT_STREQ(c.Slot(0).szBoardType, "0");
    // Rejected components are counted in entry 10 on this die, where a KX100 die uses entry 11.
    // Component 3 lands there, while component 9 keeps its own entry.
    EXPECT_EQ(c.pResult->counter[10], 1) << "GFX is rejected on a KW100 die";
    EXPECT_EQ(c.pResult->counter[9], 1);
    EXPECT_STREQ(c.Slot(2).szSource, "") << "MPU of a KW100 die is counted, not decoded";
    EXPECT_STREQ(c.Slot(3).szSource, "OAK2");
    EXPECT_STREQ(c.Slot(3).szCause, "CTRANS_FIFI_UNDERFLOW");
}

} // namespace
