/*
 * Builds telemetry event records by hand, decodes them and compares the resulting text with the
 * expected strings. Rec packs the classification into the flag word and lays the payload out as
 * 32-bit words; the record then goes to a dispatcher or straight to one decoder. Result structs
 * start zeroed, so Untouched can tell whether anything was decoded, and CaptureErrors picks
 * rejections up from the log on standard output. Expected strings keep the exact spelling, spacing
 * and tabs of the output, so a change of wording there has to be repeated here.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <tuple>
#include <string>

#include "log/LogManager.h"
#include "telemetry/EventDecode.h"

using namespace qktools;

namespace {

// The default time is 2023-12-31 23:59:59 UTC, so a decoder that leaves out the eight-hour shift
// shows the wrong year.
T_EVENT_RECORD Rec(uint32_t nComponent, uint32_t nSource, uint32_t nCause, uint32_t nLevel,
                   std::initializer_list<uint32_t> ilWords = {}, uint32_t nTime = 1704067199)
{
    T_EVENT_RECORD st{};
    st.nHead0 = 0xA1B2C3D4;
    st.nTime = nTime;
    st.nFlags = MakeEventFlags(nComponent, nSource, nCause, nLevel, 0x5C);
    size_t k = 0;
    // Words go in at byte offsets 0, 4, 8 and so on, and those not given stay zero. A list must
    // fit the payload; the longest used here has six words, 24 bytes.
    for (uint32_t n : ilWords)
        std::memcpy(st.payload + 4 * k++, &n, 4);
    return st;
}

bool Untouched(const T_EVENT_TEXT& st)
{
    // The comparison covers the whole struct, so text in a field that no other assertion names is
    // noticed too. The target must have started zeroed.
    const T_EVENT_TEXT stZero{};
    return std::memcmp(&st, &stZero, sizeof st) == 0;
}

/// Runs fn with the log at ERROR and returns what it printed.
template <class F>
std::string CaptureErrors(F&& fn)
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

struct T_TIME_CASE
{
    uint32_t nTime;
    const char* pcText;
};

class CEventTimeTest : public ::testing::TestWithParam<T_TIME_CASE>
{
};

TEST_P(CEventTimeTest, ShownAtUtcPlusEight)
{
    T_EVENT_TEXT st{};
    FillEventTime(GetParam().nTime, &st);
    EXPECT_STREQ(st.szTime, GetParam().pcText);
}

// 57600 is 16:00 UTC, so eight more hours land exactly on the next day. For 0xFFFFFFFF the shift
// needs a wider type: in 32 bits, 4294967295 + 28800 wraps to 28799 and would show 1970-01-01
// 07:59:59.
const T_TIME_CASE kastTimes[] = {
    {0, "1970-01-01 08:00:00"},
    {1704067199, "2024-01-01 07:59:59"},
    {57600, "1970-01-02 00:00:00"},
    {0xFFFFFFFF, "2106-02-07 14:28:15"},
};
INSTANTIATE_TEST_SUITE_P(Times, CEventTimeTest, ::testing::ValuesIn(kastTimes),
                         [](const auto& oInfo) { return "Second" + std::to_string(oInfo.param.nTime); });

// Selects the entry point a row calls. The three do not agree on which components exist: 9 with
// type 1 is decoded by ParseEventRecordByType, while ParseEventRecordLegacy rejects it and returns
// 10.
enum class EDispatcher
{
    Current,
    Legacy,
    ByType,
};

struct T_DISPATCH_CASE
{
    const char* pcName;
    EDispatcher eWhich;
    int nType;
    uint32_t nComponent;
    // An accepted component comes back as its own number, a rejected one as 10 or 11. The value
    // alone is ambiguous: 10 is an accepted record from ParseEventRecord but a rejection from
    // ParseEventRecordLegacy, hence the flags below.
    int nResult;
    // False does not imply an error: component 4 of type 0 returns 4, writes nothing and logs
    // nothing.
    bool bWrites;
    bool bRejected = false;
};

const T_DISPATCH_CASE kastDispatch[] = {
    {"CurrentKw100Gfx", EDispatcher::Current, 0, 3, 3, false},
    {"CurrentKw100Pvt", EDispatcher::Current, 0, 4, 4, false},
    {"CurrentKw100Mmu", EDispatcher::Current, 0, 8, 8, false},
    {"CurrentKw100Mpu", EDispatcher::Current, 0, 9, 9, false},
    {"CurrentKw100Others", EDispatcher::Current, 0, 10, 10, false},
    {"CurrentKw100Core", EDispatcher::Current, 0, 0, 0, true},
    {"CurrentKx100Gfx", EDispatcher::Current, 1, 3, 3, true},
    {"CurrentKx100Mmu", EDispatcher::Current, 1, 8, 8, true},
    {"CurrentKx100Others", EDispatcher::Current, 1, 10, 10, true},
    {"Current11", EDispatcher::Current, 1, 11, 11, false, true},
    {"Current15", EDispatcher::Current, 0, 15, 11, false, true},
    {"LegacyGfx", EDispatcher::Legacy, 1, 3, 10, false, true},
    {"LegacyKx100Component8IsOthers", EDispatcher::Legacy, 1, 8, 8, true},
    {"LegacyMpu", EDispatcher::Legacy, 1, 9, 10, false, true},
    {"LegacyOthers", EDispatcher::Legacy, 1, 10, 10, false, true},
    {"Legacy12", EDispatcher::Legacy, 1, 12, 10, false, true},
    {"LegacyKx100Pvt", EDispatcher::Legacy, 1, 4, 4, true},
    {"ByType1Mpu", EDispatcher::ByType, 1, 9, 9, true},
    {"ByType1Ai", EDispatcher::ByType, 1, 1, 1, true},
    {"ByType0Gfx", EDispatcher::ByType, 0, 3, 10, false, true},
    {"ByType0Pvt", EDispatcher::ByType, 0, 4, 4, false},
    {"ByType0Mmu", EDispatcher::ByType, 0, 8, 8, false},
    {"ByType0Dma", EDispatcher::ByType, 0, 7, 7, true},
    {"ByType1Component11", EDispatcher::ByType, 1, 11, 11, false, true},
};

class CDispatchTest : public ::testing::TestWithParam<T_DISPATCH_CASE>
{
};

TEST_P(CDispatchTest, ResultAndWhetherADecoderRan)
{
    const T_DISPATCH_CASE& c = GetParam();
    const T_EVENT_RECORD st = Rec(c.nComponent, 1, 1, 2, {1, 2, 3});
    T_EVENT_TEXT stText{};
    // No row expects -100, so a case that reached no dispatcher would fail.
    int nRet = -100;
    const std::string strOut = CaptureErrors([&] {
        switch (c.eWhich)
        {
        case EDispatcher::Current:
            nRet = ParseEventRecord(&st, &stText, c.nType, 0, 0);
            break;
        case EDispatcher::Legacy:
            nRet = ParseEventRecordLegacy(&st, &stText, c.nType, 0, 0);
            break;
        case EDispatcher::ByType:
            nRet = ParseEventRecordByType(&st, &stText, c.nType, 0, 0);
            break;
        }
    });
    EXPECT_EQ(nRet, c.nResult);
    EXPECT_EQ(!Untouched(stText), c.bWrites);
    EXPECT_EQ(strOut, c.bRejected ? "[ERROR:] Invalid component " + std::to_string(c.nComponent) : "");
}

INSTANTIATE_TEST_SUITE_P(Numberings, CDispatchTest, ::testing::ValuesIn(kastDispatch),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

// The last argument picks the layout. Layout 0 names the exact exception and fills szModule;
// layout 1 reduces the cause to Exception or Error and leaves szModule empty.
TEST(EventDecode, CoreInBothLayouts)
{
    T_EVENT_TEXT st{};
    const T_EVENT_RECORD stRec = Rec(QK_EVENT_CORE, 3, 9, 2, {0x1234, 0x60030});
    ParseCoreEvent(&stRec, &st, 0);
    EXPECT_STREQ(st.szModule, "core exception");
    EXPECT_STREQ(st.szSource, "LMCU1");
    EXPECT_STREQ(st.szCause, "LOAD_STORE_ALIGNMENT_CAUSE");
    EXPECT_STREQ(st.szSeverity, "fatal");
    EXPECT_STREQ(st.szMessage, "pc:0x1234,ps:0x60030");
    // FillEventHead runs second on the same text because it replaces the decoder's module phrase
    // with the component name. It also copies the record's first 12 bytes unchanged.
    FillEventHead(&stRec, &st);
    EXPECT_STREQ(st.szModule, "CORE");
    EXPECT_EQ(std::memcmp(st.tHead, &stRec, 12), 0);

    T_EVENT_TEXT stPast{};
    const T_EVENT_RECORD stBeyond = Rec(QK_EVENT_CORE, 200, 3, 1);   // past the 29 core names
    ParseCoreEvent(&stBeyond, &stPast, 0);
    EXPECT_STREQ(stPast.szSource, "UnKnow");
    EXPECT_STREQ(stPast.szSeverity, "non-fatal");

    // The tuples put the cause first, while Rec takes the source first. Causes 31 and 32 sit on
    // either side of the limit between Exception and Error.
    for (const auto& [nCause, nSource, pcCause, pcSource] :
         {std::tuple{31u, 2u, "Exception", "CMCU"}, std::tuple{32u, 17u, "Error", "UnKnow"}})
    {
        T_EVENT_TEXT stKx{};
        const T_EVENT_RECORD stK = Rec(QK_EVENT_CORE, nSource, nCause, 0, {0xAB, 0xCD});
        ParseCoreEvent(&stK, &stKx, 1);
        EXPECT_STREQ(stKx.szCause, pcCause);
        EXPECT_STREQ(stKx.szSource, pcSource);
        EXPECT_STREQ(stKx.szMessage, "pc:0xab,ps:0xcd");
        EXPECT_STREQ(stKx.szTime, "2024-01-01 07:59:59");
        EXPECT_STREQ(stKx.szModule, "");
    }
}

TEST(EventDecode, PvtSelectorsRenameMcus)
{
    // Selector 3 turns source 5 from VDMCU0 into GMCU0, while cause and message stay the same.
    for (const auto& [nSel, nSource, pcName] :
         {std::tuple{3, 5u, "GMCU0"}, std::tuple{0, 5u, "VDMCU0"}, std::tuple{3, 17u, "Unknown"}})
    {
        T_EVENT_TEXT st{};
        const T_EVENT_RECORD stRec = Rec(QK_EVENT_PVT, nSource, 3, 2, {7, 95});
        ParsePvtEvent(&stRec, &st, nSel, 0);
        EXPECT_STREQ(st.szSource, pcName);
        EXPECT_STREQ(st.szCause, "OVERTEMP");
        EXPECT_STREQ(st.szMessage, "reason:7,percent:95");
    }
}

TEST(EventDecode, VideoResetEventNamesItsCoreInThePayload)
{
    T_EVENT_TEXT st{};
    // Cause 11 is the reset event, whose core number is payload word 0. The header's source 21
    // would be a valid core, VEMCU0, but word 0 holds 25, one past the last, so the unknown name
    // proves where it was read.
    const T_EVENT_RECORD stRec = Rec(QK_EVENT_VIDEO, 21, 11, 2, {25, 3});
    ParseVideoEvent(&stRec, &st, 0, 0, 0);
    EXPECT_STREQ(st.szSource, "Unknown core");
    EXPECT_STREQ(st.szCause, "Reset Event");
    EXPECT_STREQ(st.szModule, "video");
    EXPECT_STREQ(st.szMessage, "video_event:25,status:3");
    T_EVENT_TEXT stKx{};
    ParseVideoEvent(&stRec, &stKx, 1, 0, 1);
    EXPECT_STREQ(stKx.szSource, "Unknown");
    EXPECT_STREQ(stKx.szCause, "Exception");
}

TEST(EventDecode, DdrMessagesByLayoutAndCause)
{
    T_EVENT_TEXT stKw{};
    // Six different words make a swapped pair visible: layout 0 prints the low halves first,
    // layout 1 the high halves, both from the same payload positions.
    const T_EVENT_RECORD stEcc = Rec(QK_EVENT_DDR, 0, 1, 2, {1, 2, 3, 4, 5, 6});
    ParseDdrEvent(&stEcc, &stKw, 0);
    EXPECT_STREQ(stKw.szCause, "ECC 2bit err");
    EXPECT_STREQ(stKw.szMessage, "addr_l:0x1,addr_h:0x2,axi_id:0x3,axi_data_l:0x4,axi_data_h:0x5,err_bit:0x6 ");
    T_EVENT_TEXT stKx{};
    ParseDdrEvent(&stEcc, &stKx, 1);
    EXPECT_STREQ(stKx.szMessage, "addr_h:0x2,addr_l:0x1,axi_id:0x3 axi_data_h:0x5,axi_data_l:0x4,errbit:0x6");

    T_EVENT_TEXT stOther{};
    // Cause 2 has no message form in layout 1, so the message stays empty although source and
    // cause are filled.
    const T_EVENT_RECORD stCause2 = Rec(QK_EVENT_DDR, 0, 2, 2);
    ParseDdrEvent(&stCause2, &stOther, 1);
    EXPECT_STREQ(stOther.szSource, "ECC");
    EXPECT_STREQ(stOther.szCause, "Error");
    EXPECT_STREQ(stOther.szMessage, "");

    T_EVENT_RECORD stLink = Rec(QK_EVENT_DDR, 0, 0, 1);
    T_EVENT_LINK_ECC e;
    // The struct overlays the record from its first byte, header included. Reading it out first
    // keeps the flags Rec wrote when the struct is copied back.
    std::memcpy(&e, &stLink, sizeof e);
    e.mc = 3;
    e.syndrome = 0x5A;
    e.rank0_byte[0] = 0x10;
    e.rank1_byte[3] = 0x13;
    e.write_mc = 2;
    e.rank = 1;
    e.fatal_err_flag = 1;
    e.dq_or_dmi_flag = 4;
    e.err_byte_lane = 5;
    e.dmi_syndrome = 6;
    e.nonfatal_err_cnt = 9;
    e.data_syndrome = 0x77;
    std::memcpy(&stLink, &e, sizeof e);
    T_EVENT_TEXT stL{};
    ParseDdrEventKx100(&stLink, &stL);
    EXPECT_STREQ(stL.szMessage,
                 "mc:3,syndrome:0x5a rank0_byte0:0x10,rank0_byte1:0x0,rank0_byte2:0x0,rank0_byte3:0x0 "
                 "rank1_byte0:0x0,rank1_byte1:0x0,rank1_byte2:0x0,rank1_byte3:0x13 linkecc-write mc:2,rank:1 "
                 "fatal_err_flag:0x1,nonfatal_err_cnt:0x9 dq_or_dmi_flag:0x4,err_byte_lane:0x5,dmi_syndrome:0x6,"
                 "data_syndrome:0x77");
}

TEST(EventDecode, KxOnlyComponents)
{
    T_EVENT_TEXT stGfx{};
    // One word carries four fields, lowest byte first: 0x05010201 gives pfn 1, vfn 2, vf_active 1
    // and status 5.
    const T_EVENT_RECORD stG = Rec(QK_EVENT_GFX, 0, 0, 2, {0x05010201});
    ParseGfxEvent(&stG, &stGfx);
    EXPECT_STREQ(stGfx.szMessage, "pfn:1,vfn:2,vf_active:1,status:5");
    T_EVENT_TEXT stMmu{};
    // Addresses come as low word, then high word: 0x1000 and 1 make (1 << 32) + 0x1000 =
    // 0x100001000.
    const T_EVENT_RECORD stM = Rec(QK_EVENT_MMU, 0, 0, 2, {3, 4, 0x1000, 1, 0x2000, 0});
    ParseMmuEvent(&stM, &stMmu);
    EXPECT_STREQ(stMmu.szMessage, "streamid:3,substreamid:4,va:0x100001000,pa:0x2000");
    T_EVENT_TEXT stMpu{};
    const T_EVENT_RECORD stP = Rec(QK_EVENT_MPU, 1, 0, 2, {0x00070101, 0x4000, 0});
    ParseMpuEvent(&stP, &stMpu);
    EXPECT_STREQ(stMpu.szSource, "GFX");
    EXPECT_STREQ(stMpu.szMessage, "vm_id:1,rd_or_rd:1,dev_id:7,0x4000:addr");
    T_EVENT_TEXT stOthers{};
    const T_EVENT_RECORD stO = Rec(QK_EVENT_OTHERS, 1, 2, 2);
    ParseOthersEvent(&stO, &stOthers);
    EXPECT_STREQ(stOthers.szSource, "System_Reset");
    EXPECT_STREQ(stOthers.szCause, "HOT_RESET");
    T_EVENT_TEXT stNone{};
    ParseMpuEventByType(&stP, &stNone, 0);
    EXPECT_TRUE(Untouched(stNone));
}

TEST(EventDecode, SentenceForms)
{
    T_EVENT_TEXT stCore{};
    const T_EVENT_RECORD stC = Rec(QK_EVENT_CORE, 0, 6, 2, {0x10, 0x20}, 0);
    FormatCoreEvent(&stC, &stCore);
    EXPECT_STREQ(stCore.szMessage, "[CST 1970-01-01 08:00:00] fatal error, SMCU core exception: "
                                   "INTEGER_DIVIDE_BY_ZERO_CAUSE, PC 0x10, PS 0x20\n");
    T_EVENT_TEXT stPcie{};
    // err_type is the third byte of 0x00030201, and err_idx is the cause, 7.
    const T_EVENT_RECORD stP = Rec(QK_EVENT_PCIE, 1, 7, 3, {0x00030201}, 0);
    FormatPcieEvent(&stP, &stPcie);
    EXPECT_STREQ(stPcie.szMessage,
                 "[CST 1970-01-01 08:00:00] fatal error, PCIe err: ep_or_rc 1, err_type 3, err_idx 7\n");
    T_EVENT_TEXT stDma{};
    const T_EVENT_RECORD stD = Rec(QK_EVENT_DMA, 0, 0, 1, {4, 5}, 0);
    FormatDmaEvent(&stD, &stDma);
    EXPECT_STREQ(stDma.szMessage, "[CST 1970-01-01 08:00:00] non-fatal error, DMA err: cor_cnt 4, uncor_cnt 5\n");
    T_EVENT_TEXT stDdr{};
    const T_EVENT_RECORD stR = Rec(QK_EVENT_DDR, 0, 0, 1, {1, 2, 3, 4, 5, 6}, 0);
    FormatDdrEvent(&stR, &stDdr);
    EXPECT_STREQ(stDdr.szMessage,
                 "[CST 1970-01-01 08:00:00] non-fatal error, DDR ECC 1bit err: \t\t\t\taddr_l 0x1, addr_h 0x2, "
                 "axi_id 0x3, \t\t\t\taxi_data_l 0x4, axi_data_h 0x5, err_bit 0x6\n");
    T_EVENT_TEXT stAi{};
    const T_EVENT_RECORD stA = Rec(QK_EVENT_AI, 8, 13, 2, {}, 0);
    FormatAiEvent(&stA, &stAi);
    EXPECT_STREQ(stAi.szMessage, "[CST 1970-01-01 08:00:00] fatal error, ai ODMA0 err: PARIRY_RD\n");
}

struct T_VIDEO_SENTENCE
{
    const char* pcName;
    uint32_t nCause, nLevel, nSource;
    // The list does not own its words. The arrays behind it live as long as kast because the rows
    // are brace-initialised in place, so a copied row must not outlive it.
    std::initializer_list<uint32_t> ilWords;
    const char* pcSeverity;
    const char* pcSentence;
};

TEST(EventDecode, VideoSentenceBySeverityWordAndResetEvent)
{
    // Cause 11 switches to the reset sentence, which takes core 21 and status 2 from the payload
    // and ignores the header's source 0. The handle part, taken from the payload, appears at level
    // 2 and not at level 3.
    const T_VIDEO_SENTENCE kast[] = {
        {"Reset", 11, 2, 0, {21, 2}, "fatal", "[CST 1970-01-01 08:00:00] reset event, core: VEMCU0, status: RESET_END\n"},
        {"Level2", 14, 2, 19, {1}, "fatal",
         "[CST 1970-01-01 08:00:00] fatal error, video VDMCU1 err: VCENC_EXCEPTION_INVALID_STATUS, handle: "
         "RESET_VIDEO_SYS\n"},
        {"Level3", 61, 3, 24, {}, "fatal",
         "[CST 1970-01-01 08:00:00] non-fatal error, video VEMCU3 err: VCDEC_EXCEPTION_RESERVED\n"},
    };
    for (const T_VIDEO_SENTENCE& c : kast)
    {
        T_EVENT_TEXT st{};
        const T_EVENT_RECORD stRec = Rec(QK_EVENT_VIDEO, c.nSource, c.nCause, c.nLevel, c.ilWords, 0);
        FormatVideoEvent(&stRec, &st);
        EXPECT_STREQ(st.szSeverity, c.pcSeverity) << c.pcName;
        EXPECT_STREQ(st.szMessage, c.pcSentence) << c.pcName;
    }
}

TEST(EventDecode, NullRecordsAreRefused)
{
    // The calls share one text, so a write by a refused call shows up in the final check.
    T_EVENT_TEXT st{};
    EXPECT_EQ(ParseEventRecord(nullptr, &st, 0, 0, 0), -1);
    EXPECT_EQ(ParseEventRecordLegacy(nullptr, &st, 0, 0, 0), -1);
    ParseCoreEvent(nullptr, &st, 0);
    FillEventHead(nullptr, &st);
    EXPECT_TRUE(Untouched(st));
}

} // namespace
