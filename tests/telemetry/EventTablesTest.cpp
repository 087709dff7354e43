/*
 * Checks the lookups that turn numeric event codes into text, one table row for one lookup and
 * code. The lookups are reached through plain function pointers, so functions with extra arguments
 * are wrapped in small adapters that fix those arguments. Many rows sit at the edge of a range or
 * just outside it. A second group feeds the same codes to the channel object's member functions
 * and to the free functions and requires equal text.
 */
#include <gtest/gtest.h>

#include <string>

#include "../device/SmiTestSupport.h"
#include "telemetry/EventTables.h"

using namespace qktools;

namespace {

using FnText = const char* (*)(uint32_t);

// A FnText pointer cannot carry bound arguments, so the selectors are fixed here. With both zero,
// source 5 is VDMCU0.
const char* BySelector00(uint32_t n) { return McuSourceNameBySelector(n, 0, 0); }
// Under these selectors source 5 becomes GMCU0 and VDMCU0 moves up to 11.
const char* BySelector31(uint32_t n) { return McuSourceNameBySelector(n, 3, 1); }
// The source decides how a cause is read: under source 1, causes 2 and 3 are HOT_RESET and
// COLD_RESET, while source 0 answers Error for cause 7.
const char* ResetKindOfSource1(uint32_t n) { return ResetKindName(1, n); }
const char* ResetKindOfSource0(uint32_t n) { return ResetKindName(0, n); }
const char* ResetKindOfSource2(uint32_t n) { return ResetKindName(2, n); }

// One lookup and its expected text. The fallback differs between lookups, for example UnKnow,
// Unknown, INVALID CAUSE or an empty string, so it has to be copied exactly.
struct T_TEXT_CASE
{
    // Becomes the suffix of the test name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* pcName;
    FnText pfn;
    // Passed at full width, since lookups treat the upper bits differently: ComponentName(0x108)
    // keeps the low byte, 8, and gives MMU, whereas PvtCauseName(0x100) is judged as 256 and gives
    // Unknown.
    uint32_t nCode;
    const char* pcText;
};

// In range, the edges of each table, out of range, and codes whose low byte is in range.
const T_TEXT_CASE kastText[] = {
    {"Component0", ComponentName, 0, "CORE"},
    {"Component10", ComponentName, 10, "OTHERS"},
    {"Component11", ComponentName, 11, "UnKnow"},
    {"ComponentLowByte", ComponentName, 0x108, "MMU"},
    {"McuSource0", McuSourceName, 0, "SMCU"},
    {"McuSource16", McuSourceName, 16, "VDSP1"},
    {"McuSource17", McuSourceName, 17, "UnKnow"},
    {"SelectorMcu5Plain", BySelector00, 5, "VDMCU0"},
    {"SelectorMcu7Plain", BySelector00, 7, "VDMCU1"},
    {"SelectorMcu11Plain", BySelector00, 11, "VEMCU2"},
    {"SelectorMcu12Plain", BySelector00, 12, "VEMCU3"},
    {"SelectorMcu5Set", BySelector31, 5, "GMCU0"},
    {"SelectorMcu7Set", BySelector31, 7, "GMCU2"},
    {"SelectorMcu11Set", BySelector31, 11, "VDMCU0"},
    {"SelectorMcu12Set", BySelector31, 12, "VDMCU1"},
    {"SelectorMcu3", BySelector31, 3, "OMCU0"},
    {"SelectorMcu17", BySelector00, 17, "Unknown"},
    {"Kw100Core0", Kw100CoreName, 0, "SMCU"},
    {"Kw100Core28", Kw100CoreName, 28, "VDSP3"},
    {"Kw100Core29", Kw100CoreName, 29, "UnKnow"},
    {"Kw100Core255", Kw100CoreName, 255, "UnKnow"},
    {"CoreKind31", CoreKindName, 31, "Exception"},
    {"CoreKind32", CoreKindName, 32, "Error"},
    {"ResetPhase0", ResetPhaseName, 0, ""},
    {"ResetPhase4", ResetPhaseName, 4, "reset failed"},
    {"ResetPhase5", ResetPhaseName, 5, ""},
    {"PvtCause4", PvtCauseName, 4, "OVERCURRENT"},
    {"PvtCause5", PvtCauseName, 5, "Unknown"},
    {"PvtCauseWholeValue", PvtCauseName, 0x100, "Unknown"},
    {"SdmaFatal7", SdmaFatalCauseName, 7, "double-bit ecc error of ram bank1"},
    {"SdmaFatal8", SdmaFatalCauseName, 8, "unkonwn sdma fatal err cause"},
    {"SdmaNonFatal2", SdmaNonFatalCauseName, 2, "llegal command error in current linked-list"},
    {"SdmaNonFatal3", SdmaNonFatalCauseName, 3, "unkonwn sdma non fatal err cause"},
    {"ReadWrite1", ReadWriteName, 1, "write"},
    {"ReadWrite2", ReadWriteName, 2, "unknow"},
    {"OobUnit2", OobUnitName, 2, "ENCODER"},
    {"OobUnit3", OobUnitName, 3, "DECODER"},
    {"ResetSource1", ResetSourceName, 1, "System_Reset"},
    {"ResetSource2", ResetSourceName, 2, "Unknown"},
    {"ResetKindSource1Cause3", ResetKindOfSource1, 3, "COLD_RESET"},
    {"ResetKindSource1Cause2", ResetKindOfSource1, 2, "HOT_RESET"},
    {"ResetKindSource1Cause4", ResetKindOfSource1, 4, "Unknown"},
    {"ResetKindSource0", ResetKindOfSource0, 7, "Error"},
    {"ResetKindSource2", ResetKindOfSource2, 0, "Unknown"},
    {"CoreException18", CoreExceptionName, 18, "INST_FETCH_PRIVILEGE_CAUSE"},
    {"CoreException19", CoreExceptionName, 19, "INVALID CAUSE"},
    {"CoreException20", CoreExceptionName, 20, "INST_FETCH_PROHIBITED_CAUSE"},
    {"CoreException27", CoreExceptionName, 27, "INVALID CAUSE"},
    {"CoreException29", CoreExceptionName, 29, "STORE_PROHIBITED_CAUSE"},
    {"CoreException31", CoreExceptionName, 31, "INVALID CAUSE"},
    {"CoreException32", CoreExceptionName, 32, "COPROCESSOR_0_DISABLED"},
    {"CoreException39", CoreExceptionName, 39, "COPROCESSOR_7_DISABLED"},
    {"CoreException40", CoreExceptionName, 40, "INVALID CAUSE"},
    {"AiCore9", AiCoreName, 9, "ODMA1"},
    {"AiCore10", AiCoreName, 10, "Unknown core"},
    {"AiError13", AiErrorName, 13, "PARIRY_RD"},
    {"AiError19", AiErrorName, 19, "SEP_SCALE_ECC_SBE"},
    {"AiError20", AiErrorName, 20, "Unknown err"},
    {"VideoCore17", VideoCoreName, 17, "Unknown core"},
    {"VideoCore18", VideoCoreName, 18, "VDMCU0"},
    {"VideoCore24", VideoCoreName, 24, "VEMCU3"},
    {"VideoCore25", VideoCoreName, 25, "Unknown core"},
    {"ResetProcess3", ResetProcessName, 3, "RESET_VDMCU_SUB_SYS"},
    {"ResetProcess4", ResetProcessName, 4, "Unknown process"},
    {"ResetStatus3", ResetStatusName, 3, "RESET_FAILE"},
    {"ResetStatus4", ResetStatusName, 4, "Unknown status"},
    {"DdrEcc1", DdrEccCauseName, 1, "ECC 2bit err"},
    {"DdrEcc2", DdrEccCauseName, 2, "unkonwn cause"},
    {"VideoException11", VideoExceptionName, 11, "Unknown err"},
    {"VideoException12", VideoExceptionName, 12, "VCENC_EXCEPTION_NULL_ARGUMENT"},
    {"VideoException40", VideoExceptionName, 40, "VCENC_EXCEPTION_INSATANCE_CHECK_MISMATCH"},
    {"VideoException47", VideoExceptionName, 47, "VCENC_EXCEPTION_NOT_RECV_IRQ"},
    {"VideoException48", VideoExceptionName, 48, "Unknown err"},
    {"VideoException60", VideoExceptionName, 60, "Unknown err"},
    {"VideoException61", VideoExceptionName, 61, "VCDEC_EXCEPTION_RESERVED"},
    {"VideoException70", VideoExceptionName, 70, "VCDEC_EXCEPTION_DECODER_RINGBUFF_EMPTY"},
    {"VideoException71", VideoExceptionName, 71, "Unknown err"},
};

class CEventTextTest : public ::testing::TestWithParam<T_TEXT_CASE>
{
};

// Ranges with holes have rows on both sides of the hole. VideoExceptionName still has a text at 47
// and again at 61, so 48 and 60 must give Unknown err; CoreExceptionName has a single gap at 19,
// between 18 and 20.
TEST_P(CEventTextTest, Lookup)
{
    EXPECT_STREQ(GetParam().pfn(GetParam().nCode), GetParam().pcText);
}

INSTANTIATE_TEST_SUITE_P(Tables, CEventTextTest, ::testing::ValuesIn(kastText),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

TEST(EventTextTables, ConstantKindsAndTheCoreNameList)
{
    EXPECT_STREQ(KindTextException(), "Exception");
    EXPECT_STREQ(KindTextError(), "Error");
    // The array is read directly here, so its last element has to agree with Kw100CoreName(28),
    // the highest code that lookup still names.
    EXPECT_STREQ(gKw100CoreNames[QK_KW100_CORE_NAMES - 1], "VDSP3");
    EXPECT_STREQ(gKw100CoreNames[21], "VEMCU0");
}

class CSmiTextTest : public qktest::CSmiFixture
{
};

TEST_F(CSmiTextTest, ChannelTwinsGiveTheSameTexts)
{
    const auto p = Channel();
    // Steps of 7 give 43 codes from 0 to 294. They reach both video exception ranges, at 14 and 63
    // for example, and the gap between them at 49. Codes above 255 have small low bytes again,
    // such as 259 with 3, which can expose a twin that cuts the code to a byte.
    for (uint32_t n = 0; n < 300; n += 7)
    {
        // Text is compared by content, so the two sides may keep separate string tables.
        EXPECT_STREQ(p->CoreExceptionName(n), CoreExceptionName(n));
        EXPECT_STREQ(p->AiCoreName(n), AiCoreName(n));
        EXPECT_STREQ(p->AiErrorName(n), AiErrorName(n));
        EXPECT_STREQ(p->VideoCoreName(n), VideoCoreName(n));
        EXPECT_STREQ(p->ResetProcessName(n), ResetProcessName(n));
        EXPECT_STREQ(p->ResetStatusName(n), ResetStatusName(n));
        EXPECT_STREQ(p->VideoExceptionName(n), VideoExceptionName(n));
        EXPECT_STREQ(p->DdrEccCauseName(n), DdrEccCauseName(n));
    }
}

} // namespace
