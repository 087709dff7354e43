/*
 * Checks the PCIe reads and commands of a die's management channel against a simulated card. The
 * first tests cover block bounds, refusals by PCI function, entry-count limits and injected
 * failures. The last one runs a table of reads: the card's state is set, the die's tick is pinned,
 * the library reads, and the delivered bytes must equal bytes computed from the simulator's own
 * formulas. The helpers between them turn both sides into flat byte vectors, so one comparison
 * covers return value, data and untouched buffer space. The channel has to be fetched before
 * faults are armed, requests counted or the tick written, because the first fetch builds the
 * device model.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <vector>

#include "MgmtTestSupport.h"
#include "SimDevInfo.h"
#include "SimDieMemory.h"
#include "SimHostEdit.h"
#include "SimJson.h"
#include "SimPcieQuery.h"
#include "SimPerfCounters.h"
#include "SimVideoLoad.h"
#include "driver/SmiCommands.h"

using namespace qktools;
using namespace qktools::sim;
using namespace qktest;

namespace {

struct T_AI_CASE
{
    const char* pcPreset;
    uint32_t nBlock;
};

// The block size also selects the getter in Read, so preset and size have to belong to the same
// family.
const T_AI_CASE kastAi[] = {{"kw100", QK_AI_UTIL_KW100}, {"kx100", QK_AI_UTIL_KX100}};

class CAiUtilTest : public CMgmtFixture, public ::testing::WithParamInterface<T_AI_CASE>
{
protected:
    T_HOST_SHAPE Shape() const override { return {GetParam().pcPreset}; }

    /// The family's read into a buffer with a guard behind the block.
    std::vector<uint32_t> Read(CSMI& oSmi, int& nRet)
    {
        // The 64 guard bytes keep their 0x5A fill only if the getter stops at the end of the
        // family's block.
        std::vector<char> v(GetParam().nBlock + 64, '\x5A');
        nRet = GetParam().nBlock == QK_AI_UTIL_KW100 ? oSmi.GetAIUtilizeKw100(v.data()) : oSmi.GetAIUtilizeKx100(v.data());
        EXPECT_TRUE(std::all_of(v.begin() + GetParam().nBlock, v.end(), [](char c) { return c == '\x5A'; }));
        std::vector<uint32_t> vWords(GetParam().nBlock / 4);
        std::memcpy(vWords.data(), v.data(), GetParam().nBlock);
        return vWords;
    }
};

} // namespace

TEST_P(CAiUtilTest, BlockOfTheFamilyWithAdvancingCounters)
{
    // The counters follow the firmware clock: one second later every one of them has moved on.
    const auto pSmi = Smi();
    int nRet = -1;
    // The clock is pinned before each read, so the difference between the reads is exactly one
    // simulated second and does not depend on how long the test takes.
    ASSERT_EQ(SetCardNumber(Sim(), 0, "fw_clock_ns", 1000000000), 0);
    const std::vector<uint32_t> vFirst = Read(*pSmi, nRet);
    ASSERT_EQ(nRet, 0);
    ASSERT_EQ(SetCardNumber(Sim(), 0, "fw_clock_ns", 2000000000), 0);
    const std::vector<uint32_t> vSecond = Read(*pSmi, nRet);
    ASSERT_EQ(nRet, 0);
    // The comparison is per 32-bit word and strict: a word that stands still fails, and so does
    // one that was never filled, since it holds the guard pattern in both reads.
    for (size_t w = 0; w < vFirst.size(); ++w)
        EXPECT_GT(vSecond[w], vFirst[w]) << "word " << w;
}

TEST_P(CAiUtilTest, FailedOrRefusedReadLeavesTheOutput)
{
    const auto pSmi = Smi();
    // Counted after the channel exists, so requests made while the model is built do not enter the
    // comparison.
    const uint64_t nBefore = PcieRequests();
    EXPECT_EQ(pSmi->GetAIUtilizeKw100(nullptr), -1);
    EXPECT_EQ(pSmi->GetAIUtilizeKx100(nullptr), -1);
    // A null output is refused before a request goes out; the unchanged count tells this from a
    // request that was sent and failed.
    EXPECT_EQ(PcieRequests(), nBefore);
    FailQuery(PCIE_CMD_FLAG_AI_UTILIZATION);
    std::array<char, QK_AI_UTIL_KW100> acOut;
    // A pattern other than zero is needed here: clearing the buffer on failure would go unnoticed
    // in one that started as zeros.
    acOut.fill('\x5A');
    EXPECT_EQ(pSmi->GetAIUtilizeKw100(acOut.data()), -1);
    EXPECT_TRUE(std::all_of(acOut.begin(), acOut.end(), [](char c) { return c == '\x5A'; }));
}

INSTANTIATE_TEST_SUITE_P(Families, CAiUtilTest, ::testing::ValuesIn(kastAi),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcPreset); });

namespace {

/// One KX100 card with PF0, PF1 and a VF.
class CFunctionsTest : public CMgmtFixture
{
protected:
    T_HOST_SHAPE Shape() const override { return {"kx100", 1, 2}; }
};

} // namespace

TEST_F(CFunctionsTest, ResetCommandsOnlyFromPf0WithoutActiveVfs)
{
    std::shared_ptr<CSMI> pPf0, pPf1, pVf;
    // The device count is evaluated before the first FunctionSmi call has built the model, so the
    // i == 0 part forces one pass; from then on the count comes from the built model.
    for (int i = 0; i < qktools_devmgr_get_device_count() || i == 0; ++i)
    {
        const auto p = FunctionSmi(i);
        // The VF test comes first because pfn alone does not tell a VF from a physical function.
        // What is neither a VF nor pfn 1 is taken as PF0.
        if (p && p->m_tSysCfg.vf_active)
            pVf = p;
        else if (p && p->m_tSysCfg.pfn == 1)
            pPf1 = p;
        else if (p)
            pPf0 = p;
    }
    ASSERT_TRUE(pPf0 && pPf1 && pVf);
    const uint64_t nBefore = PcieRequests();
    for (const auto& pSmi : {pPf1, pVf})
    {
        EXPECT_EQ(pSmi->PcieReboot(4), QK_SMI_ERR_FUNCTION);
        EXPECT_EQ(pSmi->PcieCommand2(0), QK_SMI_ERR_FUNCTION);
        EXPECT_EQ(pSmi->PcieCommand16(0), QK_SMI_ERR_FUNCTION);
    }
    EXPECT_EQ(PcieRequests(), nBefore) << "a refused sub-command reached the driver";
    // Command 4 is not bound to PF0: PF1 may send it, and it costs exactly one driver request.
    // This also shows that the unchanged count above was not a counter that fails to move.
    EXPECT_EQ(pPf1->PcieCommand4(0), 0);
    EXPECT_EQ(PcieRequests(), nBefore + 1);
    EXPECT_EQ(pPf0->PcieReboot(4), 0);
    EXPECT_EQ(pPf0->PcieCommand16(0), 0);
}

TEST_F(CKx100Fixture, EntryListOfNoEntriesIsEmpty)
{
    ASSERT_EQ(SetCardNumber(Sim(), 0, "pcie_entry_count", 0), 0);
    EXPECT_TRUE(Smi()->GetPcieEntryList6().empty());
}

TEST_F(CKx100Fixture, EntryListCountNeverReadsPastTheReply)
{
    // The largest 32-bit count would make a reader that trusts it run far past the reply, so the
    // list has to be cut at QK_PCIE_ENTRY_MAX.
    ASSERT_EQ(SetCardNumber(Sim(), 0, "pcie_entry_count", 0xFFFFFFFF), 0);
    const std::vector<T_PCIE_ENTRY> v = Smi()->GetPcieEntryList6();
    ASSERT_EQ(v.size(), QK_PCIE_ENTRY_MAX);
    uint32_t nIndex;
    // An entry starts with its 32-bit index. The last one holding QK_PCIE_ENTRY_MAX - 1 shows that
    // the list was cut at its end and still comes from the reply in order.
    std::memcpy(&nIndex, v.back().bytes, sizeof nIndex);
    EXPECT_EQ(nIndex, QK_PCIE_ENTRY_MAX - 1);
}

TEST_F(CKx100Fixture, FailedEntryListIsEmpty)
{
    FailQuery(QK_PCIE_SUB_ENTRY_LIST_6);
    EXPECT_TRUE(Smi()->GetPcieEntryList6().empty());
}

// A failed request must not read as "no entries": the result tells the two apart, also when the
// driver wrote the list before it failed the request.
TEST_F(CKx100Fixture, FailedEntryListIsToldApartFromNoEntries)
{
    struct T_CASE
    {
        const char* pcName;
        const char* pcKind;   // rule on the pcie fetch of sub-command 6, none for ""
        bool bLate;
        int nExpect;
    } const aCases[] = {{"NoEntries", "", false, 0},
                        {"DriverStatus", "errcode", false, -95},
                        {"RequestFailed", "errno", false, -EIO},
                        {"FailedAfterTheDriverAnswered", "errno", true, -EIO}};
    // With a count of 0 the list is empty in all four cases, so only the result value can tell
    // them apart.
    ASSERT_EQ(SetCardNumber(Sim(), 0, "pcie_entry_count", 0), 0);
    const auto pSmi = Smi();
    for (const T_CASE& c : aCases)
    {
        // An armed rule outlives its case, so it is removed before the next one.
        ASSERT_EQ(Sim().ClearFaults(), 0);
        if (*c.pcKind)
        {
            T_SIM_FAULT st;
            st.strKind = c.pcKind;
            // Both values are set whatever the kind: "errcode" hands back nValue unchanged (-95),
            // while "errno" fails the request and is reported negated (-EIO).
            st.nErrno = EIO;
            st.nValue = -95;
            st.bLate = c.bLate;
            st.onFlag = QK_PCIE_SUB_ENTRY_LIST_6;
            Fault(st);
        }
        // Starts at 1, a value no case expects, so a call that leaves the result unwritten fails
        // even in the case expecting 0.
        int nResult = 1;
        EXPECT_TRUE(pSmi->GetPcieEntryList6(&nResult).empty()) << c.pcName;
        EXPECT_EQ(nResult, c.nExpect) << c.pcName;
    }
}

TEST_F(CKx100Fixture, FailedReadsGiveNothing)
{
    const auto pSmi = Smi();
    FailQuery(PCIE_CMD_FLAG_HEARTBEAT);
    EXPECT_TRUE(pSmi->GetHeartBeat(0).empty()) << "a failed read passed for counts of 0";
    Fault("errno", QK_IOC_PCIE_FETCH, EIO, "once");
    EXPECT_TRUE(pSmi->GetHeartBeat(0).empty());
    // Both sources have to fail: when only the monitor does, GetPcieBandwidth falls back to the
    // counters and returns 1.
    FailQuery(PCIE_CMD_FLAG_PCIE_BW_MONITOR);
    FailQuery(PCIE_CMD_FLAG_PCIE_BANDWIDTH);
    qktools_pcie_bw_monitor_t st{};
    EXPECT_EQ(pSmi->GetPcieBandwidth(&st), -1);
    EXPECT_TRUE(pSmi->GetPcieBandwidthCounters(1).empty());
    EXPECT_EQ(pSmi->GetPcieBandwidth(nullptr), -1);
    FailQuery(QK_PCIE_SUB_DATA_10);
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(pSmi->GetPcieData10(0, 40).empty());
    // The -5 is FailQuery's default status, so the message has to carry the driver's status and
    // not a fixed text.
    EXPECT_THAT(::testing::internal::GetCapturedStdout(), ::testing::HasSubstr("get data failed [-5]"));
    // Armed without "once", as the two calls below each need their request to fail.
    Fault("errno", QK_IOC_PCIE_FETCH, EIO);
    EXPECT_EQ(pSmi->SetBarReset(0), -1);
    EXPECT_TRUE(pSmi->GetBarStatus<uint8_t>(0).empty());
}

namespace {

/// The tick the die's next query carries: large enough that a count cut to 32 bits or a byte out of
/// place shows.
constexpr uint64_t knTick = 0x1234567;

/// The simulated card as a read finds it: the die asked and the tick of the query the read makes.
struct T_CARD_STATE
{
    // The members are references, so the state may not outlive the host, configuration and die it
    // was built from.
    CSimHost& oHost;
    const CSimConfig& oCfg;
    const T_SIM_DIE& stDie;
    uint64_t nTick;
};

using Bytes = std::vector<uint8_t>;

// Appends the object's memory as it stands, padding and host byte order included, so it suits
// plain data types only.
template <class T>
void Put(Bytes& v, const T& t)
{
    const auto* pb = reinterpret_cast<const uint8_t*>(&t);
    v.insert(v.end(), pb, pb + sizeof t);
}

template <class T>
Bytes BytesOf(const T& t)
{
    Bytes v;
    Put(v, t);
    return v;
}

// Overload resolution prefers this form for a vector, so its elements are written and not the
// vector object itself. Two uint64_t values give 16 bytes; an empty vector gives none.
template <class T>
Bytes BytesOf(const std::vector<T>& vt)
{
    Bytes v;
    for (const T& t : vt)
        Put(v, t);
    return v;
}

// Words the card answers to sub-commands 17, 19 and 20: each its own, so that a reply of another
// sub-command or another word of the reply shows.
void SetWordResults(CSimHost& oHost)
{
    // A failed ASSERT leaves only this function, not the test that called it, and needs the void
    // return type.
    ASSERT_EQ(SetCardNumber(oHost, 0, "pcie_result_17", 0x1122334455667788ULL), 0);
    ASSERT_EQ(SetCardNumber(oHost, 0, "pcie_result_19", 0x0102030405060708ULL), 0);
    ASSERT_EQ(SetCardNumber(oHost, 0, "pcie_result_20", 0x7F6E5D4C3B2A1908ULL), 0);
}

Bytes WordResult(const T_CARD_STATE& t, uint32_t nSub)
{
    const std::string strKey = "pcie_result_" + std::to_string(nSub);
    // Gives 8 bytes, so a setter whose return type is narrower than 64 bits fails on length alone.
    return BytesOf(static_cast<int64_t>(CardNumber(t.oCfg, t.stDie, strKey.c_str(), 0)));
}

Bytes BarStatus(const T_CARD_STATE& t, size_t nBytes)
{
    Bytes v;
    for (uint32_t k = 0; k < nBytes / 4; ++k)
        Put(v, BarStatusWord(t.nTick, k));
    return v;
}

Bytes Heartbeat(const T_CARD_STATE& t)
{
    Bytes v;
    // For knTick (19088743) word 0 is 19088743 * 3 + 1000 = 57267229 and word 1 is 57267230. The
    // number of words depends on the family.
    for (uint32_t i = 0; i < HeartbeatWords(t.stDie.eFamily); ++i)
        Put(v, static_cast<uint32_t>(t.nTick * 3 + 1000 + i));
    return v;
}

// An entry is 24 bytes: index, sub-command, 64-bit tick and 8 zero bytes. The sub-command in it
// tells a reply of list 6 from one of list 7.
Bytes Entries(const T_CARD_STATE& t, uint32_t nSub, uint32_t nCount)
{
    Bytes v;
    for (uint32_t i = 0; i < nCount; ++i)
    {
        Put(v, i);
        Put(v, nSub);
        Put(v, t.nTick);
        Put(v, uint64_t{0});
    }
    return v;
}

// For knTick and nSeq 1 the first counter is 0x12345670001 and the second 0x91A2B38001. Both need
// more than 32 bits, and the low digit names the die.
Bytes Counters(const T_CARD_STATE& t)
{
    return BytesOf(std::vector<uint64_t>{t.nTick * 65536 + t.stDie.nSeq, t.nTick * 32768 + t.stDie.nSeq});
}

/// The version texts of the die as its device record carries them.
Bytes VersionTexts(const T_CARD_STATE& t)
{
    for (const qktools_dev_info_t& tRec : BuildDevInfoRecords(t.oCfg))
    {
        const uint32_t nDies = tRec.die_num;
        // The record's die count is also capped by the size of its die_info array, so a larger
        // count cannot lead past it.
        for (uint32_t d = 0; d < nDies && d < sizeof tRec.die_info / sizeof tRec.die_info[0]; ++d)
        {
            if (tRec.die_info[d].die_index != t.stDie.nDieIndex)
                continue;
            // Takes the whole fw_ver array, not just the text up to its NUL, since the read is
            // compared over its full length.
            Bytes v(sizeof tRec.die_info[d].fw_ver);
            std::memcpy(v.data(), tRec.die_info[d].fw_ver, v.size());
            return v;
        }
    }
    return {};
}

Bytes AiWords(const T_CARD_STATE& t)
{
    const uint32_t nWords = AiUtilBlockSize(t.stDie.eFamily) / 4;
    // The words depend on the firmware clock. The cases pin fw_clock_ns, so computing them after
    // the read gives the same values as during it.
    return BytesOf(AiUtilWords(t.oHost, t.oCfg, t.stDie, nWords, FirmwareClockNs(t.oCfg, t.stDie)));
}

// Lays the outcome out as return value, block and 64 guard bytes, the order AiExpected builds, so
// one comparison also catches a wrong status or an overrun.
template <class F>
Bytes AiRead(CSMI& oSmi, uint32_t nSize, F&& fnRead)
{
    Bytes v(nSize + 64, 0x5A);
    const int nRet = fnRead(oSmi, reinterpret_cast<char*>(v.data()));
    Bytes vOut = BytesOf(nRet);
    vOut.insert(vOut.end(), v.begin(), v.end());
    return vOut;
}

Bytes AiExpected(const T_CARD_STATE& t)
{
    Bytes v = BytesOf(0);
    const Bytes vWords = AiWords(t);
    v.insert(v.end(), vWords.begin(), vWords.end());
    v.insert(v.end(), 64, 0x5A);   // nothing behind the block
    return v;
}

struct T_PCIE_READ_CASE
{
    const char* pcName;
    const char* pcPreset;
    uint32_t nSeq;                                                // the die read
    std::function<void(CSimHost&)> fnSet;                         // the card's state before the read, if any
    std::function<Bytes(CSMI&)> fnRead;                           // what the library delivered
    std::function<Bytes(const T_CARD_STATE&)> fnExpect;           // what the card holds
};

// GoogleTest finds this by argument lookup and names the case in its messages; without it the
// struct would be dumped as raw bytes.
void PrintTo(const T_PCIE_READ_CASE& t, std::ostream* pOs) { *pOs << t.pcName; }

const T_PCIE_READ_CASE kaReads[] = {
    {"BandwidthCountersOfTheSecondDie", "kw100", 1, nullptr,
     [](CSMI& o) { return BytesOf(o.GetPcieBandwidthCounters(1)); }, Counters},
    {"BandwidthFromTheMonitor", "kx100", 0, nullptr,
     [](CSMI& o) {
         qktools_pcie_bw_monitor_t st;
         // The 0xEE fill makes a link field the library leaves unwritten differ from the expected
         // zeros.
         std::memset(&st, 0xEE, sizeof st);
         Bytes v = BytesOf(o.GetPcieBandwidth(&st));
         const auto* pb = reinterpret_cast<const uint8_t*>(&st);
         // Only the part from link onwards is compared; the fields in front of it are left out of
         // this case.
         v.insert(v.end(), pb + offsetof(qktools_pcie_bw_monitor_t, link), pb + sizeof st);
         return v;
     },
     [](const T_CARD_STATE& t) {
         Bytes v = BytesOf(0);
         // The factors step per link, 4096, 4608, 5120 and 2048, 2304, 2560, so swapped links or
         // directions show.
         for (uint64_t i = 0; i < 3; ++i)
             Put(v, T_PCIE_BW_LINK{0, t.nTick * (4096 + 512 * i), 0, t.nTick * (2048 + 256 * i)});
         return v;
     }},
    {"BandwidthFromTheCountersWhenTheMonitorFails", "kw100", 1,
     [](CSimHost& oHost) {
         T_SIM_FAULT st;
         st.strKind = "errcode";
         st.nValue = -5;
         st.onFlag = PCIE_CMD_FLAG_PCIE_BW_MONITOR;
         oHost.AddFault(st);
     },
     [](CSMI& o) {
         qktools_pcie_bw_monitor_t st;
         std::memset(&st, 0xEE, sizeof st);
         Bytes v = BytesOf(o.GetPcieBandwidth(&st));
         // The whole struct is compared here, as the fallback has to zero what the counters do not
         // supply.
         Put(v, st);
         return v;
     },
     [](const T_CARD_STATE& t) {
         qktools_pcie_bw_monitor_t st{};
         st.link[0].upstream_count = t.nTick * 65536 + t.stDie.nSeq;
         st.link[0].downstream_count = t.nTick * 32768 + t.stDie.nSeq;
         // A return of 1 marks the counters as the source, where the monitor gives 0.
         Bytes v = BytesOf(1);
         Put(v, st);
         return v;
     }},
    {"HeartbeatOfKx100", "kx100", 0, nullptr, [](CSMI& o) { return BytesOf(o.GetHeartBeat(0)); }, Heartbeat},
    {"HeartbeatOfKw100", "kw100", 1, nullptr, [](CSMI& o) { return BytesOf(o.GetHeartBeat(0)); }, Heartbeat},
    {"EntryList6", "kx100", 0, nullptr, [](CSMI& o) { return BytesOf(o.GetPcieEntryList6()); },
     [](const T_CARD_STATE& t) { return Entries(t, QK_PCIE_SUB_ENTRY_LIST_6, 3); }},
    {"EntryList7OfTheCardsCount", "kx100", 0, [](CSimHost& oHost) { SetCardNumber(oHost, 0, "pcie_entry_count", 5); },
     [](CSMI& o) { return BytesOf(o.GetPcieEntryList7()); },
     [](const T_CARD_STATE& t) { return Entries(t, QK_PCIE_SUB_ENTRY_LIST_7, 5); }},
    {"Data10AfterTheHead", "kw100", 1, nullptr, [](CSMI& o) { return o.GetPcieData10(0, 40); },
     [](const T_CARD_STATE& t) {
         Bytes v(40);
         // Bytes are the low 8 bits of index plus tick: knTick ends in 0x67, so byte 0 is 0x67 and
         // byte 39 is 0x8E. An offset wrong by even one byte shifts them all.
         for (size_t i = 0; i < v.size(); ++i)
             v[i] = static_cast<uint8_t>(i + t.nTick);
         return v;
     }},
    {"VersionTextsOfTheDie", "kx100", 0,
     [](CSimHost& oHost) { SetCardString(oHost, 0, "fw_version", "7.4.19-qk"); },
     [](CSMI& o) {
         auto p = std::make_unique<T_PCIE_VERSION_TEXT>();
         std::memset(p.get(), 0xA5, sizeof *p);
         Bytes v = BytesOf(o.GetVersionText(p.get(), 0));
         Put(v, *p);
         return v;
     },
     [](const T_CARD_STATE& t) {
         Bytes v = BytesOf(0);
         const Bytes vTexts = VersionTexts(t);
         v.insert(v.end(), vTexts.begin(), vTexts.end());
         v.resize(sizeof(int) + sizeof(T_PCIE_VERSION_TEXT), 0xA5);   // the rest stays the caller's
         return v;
     }},
    {"BarReset", "kx100", 0, SetWordResults, [](CSMI& o) { return BytesOf(o.SetBarReset(0)); },
     [](const T_CARD_STATE& t) { return WordResult(t, PCIE_CMD_FLAG_BAR_RESET); }},
    {"RebootDdrbw", "kx100", 0, SetWordResults, [](CSMI& o) { return BytesOf(o.SetPcieRebootDdrbw(0)); },
     [](const T_CARD_STATE& t) { return WordResult(t, PCIE_CMD_FLAG_PCIE_REBOOT_DDRBW); }},
    {"BandwidthTest", "kx100", 0, SetWordResults, [](CSMI& o) { return BytesOf(o.SetPcieBandwidthTest(0)); },
     [](const T_CARD_STATE& t) { return WordResult(t, PCIE_CMD_FLAG_PCIE_BANDWIDTH_TEST); }},
    {"BarStatusBlock", "kx100", 0, nullptr, [](CSMI& o) { return o.GetBarStatus<uint8_t>(0); },
     [](const T_CARD_STATE& t) { return BarStatus(t, QK_BAR_STATUS_SIZE); }},
    {"BarStatusEntries", "kw100", 1, nullptr, [](CSMI& o) { return BytesOf(o.GetBarStatus<T_BAR_STATUS_ENTRY>(0)); },
     [](const T_CARD_STATE& t) { return BarStatus(t, QK_BAR_STATUS_ENTRIES * QK_BAR_STATUS_ENTRY_SIZE); }},
    {"AiUtilizationOfKx100", "kx100", 0,
     [](CSimHost& oHost) { SetCardNumber(oHost, 0, "fw_clock_ns", 1500000000); },
     [](CSMI& o) { return AiRead(o, QK_AI_UTIL_KX100, [](CSMI& s, char* pc) { return s.GetAIUtilizeKx100(pc); }); },
     AiExpected},
    {"AiUtilizationOfKw100", "kw100", 1,
     [](CSimHost& oHost) { SetCardNumber(oHost, 0, "fw_clock_ns", 1500000000); },
     [](CSMI& o) { return AiRead(o, QK_AI_UTIL_KW100, [](CSMI& s, char* pc) { return s.GetAIUtilizeKw100(pc); }); },
     AiExpected},
};

class CPcieReadTest : public CMgmtFixture, public ::testing::WithParamInterface<T_PCIE_READ_CASE>
{
protected:
    T_HOST_SHAPE Shape() const override { return {GetParam().pcPreset}; }
};

} // namespace

// Every byte a read delivers is the one the card holds for that die and that query.
TEST_P(CPcieReadTest, DeliversTheCardsBytes)
{
    const T_PCIE_READ_CASE& t = GetParam();
    // The channel comes before fnSet, so the model is built from the unchanged card. A value set
    // afterwards, such as the version text, can reach the result only through the read itself.
    const auto pSmi = Smi(t.nSeq);
    ASSERT_NE(pSmi, nullptr);
    if (t.fnSet)
        t.fnSet(Sim());
    const T_SIM_DIE stDie = Die(t.nSeq);
    // The query advances the tick before it answers, so one less is stored and the read sees
    // knTick. The fallback case relies on the refused monitor query leaving the tick alone.
    const uint64_t nBefore = knTick - 1;
    ASSERT_EQ(Sim().DieMemory(stDie.nSeq)->Write(QK_SIM_DRV_AT + QK_SIM_DRV_TICK, &nBefore, sizeof nBefore), 0);
    const Bytes vRead = t.fnRead(*pSmi);
    // Held in a local because T_CARD_STATE keeps only a reference to the configuration while
    // fnExpect runs.
    const auto pCfg = Sim().Config();
    const Bytes vExpected = t.fnExpect(T_CARD_STATE{Sim(), *pCfg, stDie, knTick});
    // Two empty vectors would compare equal, so a case that expects nothing must not pass as a
    // match.
    ASSERT_FALSE(vExpected.empty());
    EXPECT_EQ(vRead, vExpected);
}
INSTANTIATE_TEST_SUITE_P(Reads, CPcieReadTest, ::testing::ValuesIn(kaReads),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });
