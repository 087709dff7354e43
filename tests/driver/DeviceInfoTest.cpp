/*
 * Drives qktools_get_device_info from the driver's answer to the finished records, on simulated
 * hosts. A test edits host.json or adds a fault rule, calls GetInfo and checks return value,
 * count, records and log text. Covered are the first road with base information, the second road
 * for drivers without it, the completion of card type and serial, and the refusal of indexes
 * outside their tables. The driver property is shared by the whole process, so it has to be shut
 * down between tests and before a second query on a changed host.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ModelsTestSupport.h"
#include "SimHostEdit.h"
#include "SimTestFixture.h"
#include "driver/BaseInfo.h"
#include "driver/DeviceInfo.h"
#include "driver/DeviceQuery.h"
#include "driver/DriverProperty.h"
#include "driver/FieldText.h"
#include "driver/RequestCodes.h"

using namespace qktools;
using namespace qktools::sim;

namespace {

// More than the four records the largest host here reports, so only the test that passes a smaller
// limit gets a cut list.
constexpr int kSlots = 8;

/// Runs the library's device-information entry against a simulated host described by a
/// preset and per-test edits of host.json.
class CDeviceInfoTest : public CSimFixture
{
protected:
    T_SIM_HOST_DESC Desc() const override { return *T_SIM_HOST_DESC::Preset("kw100-4die", 2); }

    void SetUp() override
    {
        CSimFixture::SetUp();
        m_vRecords.resize(kSlots);
        m_vParam.assign(QK_DEV_PARAM_SIZE, 0);
    }

    // GetInfo may leave the driver property initialised, and it outlives the fixture. It is shut
    // down first, while the simulated host still exists. After the second road m_bReady is false
    // and there is nothing to undo.
    void TearDown() override
    {
        if (CDriverProperty::GetInstance()->m_bReady)
            CDriverProperty::GetInstance()->UnInit();
        CSimFixture::TearDown();
    }

    /// Sets a key of card nCard in host.json (a JSON text as the value).
    void SetCard(size_t nCard, const char* pcKey, const std::string& strJson)
    {
        // A failing ASSERT in a helper leaves only the helper; the calling test runs on with the
        // failure recorded.
        ASSERT_EQ(SetCardJson(Sim(), nCard, pcKey, strJson), 0);
    }
    void SetHost(const char* pcKey, const std::string& strValue) { ASSERT_EQ(SetHostValue(Sim(), pcKey, strValue), 0); }
    void SetVersion(uint32_t a, uint32_t b, uint32_t c)
    {
        ASSERT_EQ(Sim().UpdateConfig([&](CSimConfig& oCfg) {
                      auto& oVer = oCfg.Doc()["driver_version"];
                      oVer[0].SetUint(a);
                      oVer[1].SetUint(b);
                      oVer[2].SetUint(c);
                  }),
                  0);
    }
    // The buffer was zeroed in SetUp, so options that no test sets read as empty text. The copy
    // has no length check: keep the text shorter than its field.
    void SetParamText(uint32_t nAt, const char* pcText) { std::strcpy(reinterpret_cast<char*>(&m_vParam[nAt]), pcText); }
    const T_DEV_PARAM* Param() const { return reinterpret_cast<const T_DEV_PARAM*>(m_vParam.data()); }

    // The count starts at -5, so an expected 0 proves that the library wrote it even when it
    // failed. The records are not cleared between calls, so look only at those below the returned
    // count.
    int GetInfo(const T_DEV_PARAM* ptParam = nullptr, int nMax = kSlots)
    {
        m_nCount = -5;
        m_tBase = {};
        return qktools_get_device_info(m_vRecords.data(), &m_nCount, nMax, ptParam, &m_tBase);
    }
    const qktools_dev_info_t& Rec(int i) const { return m_vRecords.at(static_cast<size_t>(i)); }

    std::vector<qktools_dev_info_t> m_vRecords;
    std::vector<uint8_t> m_vParam;
    qktools_base_info_t m_tBase{};
    int m_nCount = -5;
};

bool AllBytes(const void* pv, size_t n, uint8_t b)
{
    const auto* pb = static_cast<const uint8_t*>(pv);
    for (size_t i = 0; i < n; ++i)
        if (pb[i] != b)
            return false;
    return true;
}

} // namespace

// Both the model and the position of each die are checked, since the card's type and its die table
// are filled from different sources.
TEST_F(CDeviceInfoTest, TwoKw100CardsFromTheirInventories)
{
    ASSERT_EQ(GetInfo(), 2);
    EXPECT_EQ(m_nCount, 2);
    for (int i = 0; i < 2; ++i)
    {
        const qktools_dev_info_t& t = Rec(i);
        EXPECT_EQ(FieldText(t.card_type), "QK16");
        EXPECT_EQ(FieldText(t.unid), i == 0 ? "QKSIM000001" : "QKSIM000002");
        EXPECT_EQ(FieldText(t.bbox_type), "A001A001A001A001");
        EXPECT_EQ(FieldText(t.bbox_mode), "Decoder-AI");   // work mode 0 of the QK16 row
        EXPECT_EQ(FamilyOf(t), EBoardFamily::KW100);
        EXPECT_EQ(t.die_num, 4u);
        for (uint32_t d = 0; d < 4; ++d)
        {
            EXPECT_EQ(FieldText(t.die_info[d].inv_card_type), "QK16");
            EXPECT_EQ(t.die_info[d].sys_cfg_sv.die_id_in_card, d);
        }
    }
    EXPECT_EQ(m_tBase.magic_number, QKTOOLS_MAGIC_NUMBER);
    EXPECT_EQ(m_tBase.tools_ver_major, 3u);
    EXPECT_TRUE(CDriverProperty::GetInstance()->m_bReady);
}

TEST_F(CDeviceInfoTest, WorkModeFollowsTheCardsCodes)
{
    SetCard(1, "work_mode", "1");   // the QK16 row's second mode
    ASSERT_EQ(GetInfo(), 2);
    EXPECT_EQ(FieldText(Rec(0).bbox_mode), "Decoder-AI");
    EXPECT_EQ(FieldText(Rec(1).bbox_type), "A002A002A002A002");
    EXPECT_EQ(FieldText(Rec(1).bbox_mode), "AI-Only");
}

namespace {

struct T_NODE_CASE
{
    const char* pcName;
    const char* pcKey;      // card-1 key set in host.json, or null
    const char* pcValue;
    bool bFault;            // a node_missing rule on card 1's control node instead
    int nExpect;
    const char* pcLine;     // a line that must appear, or null for no "stat error"
};

// MinorDiffers drops the card without a "stat error" line: the node exists, but its number is not
// the one in the record. The two rows that expect 2 differ in minor, which the last check of the
// test relies on.
const T_NODE_CASE kaNode[] = {
    {"Present", nullptr, nullptr, false, 2, nullptr},
    {"Missing", "ctrl_node_missing", "true", false, 1, "[ERROR:] /dev/qkctl1_0 stat error"},
    {"MissingByFault", nullptr, nullptr, true, 1, "[ERROR:] /dev/qkctl1_0 stat error"},
    {"MinorDiffers", "ctrl_stat_minor", "99", false, 1, nullptr},
    {"WideMinorMatched", "ctrl_minor", "196610", false, 2, nullptr},   // 0x30002: bits 28-31 of majormin
};

void PrintTo(const T_NODE_CASE& c, std::ostream* pOs) { *pOs << c.pcName; }

// WithParamInterface adds just the parameter. TestWithParam would bring in a second testing::Test
// base beside the fixture's own.
class CControlNodeTest : public CDeviceInfoTest, public testing::WithParamInterface<T_NODE_CASE>
{
};

} // namespace

TEST_P(CControlNodeTest, KeepsCardsWhoseNodeMatches)
{
    const T_NODE_CASE& c = GetParam();
    if (c.pcKey)
        SetCard(1, c.pcKey, c.pcValue);
    if (c.bFault)
    {
        T_SIM_FAULT st;
        st.strKind = "node_missing";
        st.strPath = "/dev/qkctl1_0";
        Fault(st);
    }
    int nRet = 0;
    const std::string str = CaptureAt(ERROR, [&] { nRet = GetInfo(); });
    EXPECT_EQ(nRet, c.nExpect);
    EXPECT_EQ(m_nCount, c.nExpect);
    // Card 0 must stay the first record whatever happens to card 1.
    EXPECT_EQ(FieldText(Rec(0).unid), "QKSIM000001");
    if (c.pcLine)
    {
        EXPECT_TRUE(qktest::Contains(str, c.pcLine)) << str;
    }
    else
    {
        EXPECT_FALSE(qktest::Contains(str, "stat error")) << str;
    }
    if (c.nExpect == 2)
    {
        // Only two rows get here: Present with the preset's minor 16, and WideMinorMatched with
        // 196610, which a comparison of the low 16 bits would have reduced to 2.
        EXPECT_EQ(NodeMinor(Rec(1).node_ctrl.majormin), c.pcKey ? 196610u : 16u);
    }
}

INSTANTIATE_TEST_SUITE_P(DeviceInfo, CControlNodeTest, testing::ValuesIn(kaNode),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

// The library asks once for base information, gets none and turns to the second layout with a
// single request for all devices. Records from this road differ: link values are 0xFFFFFFFF and
// bbox_type stays zero, though bbox_mode is still worked out.
TEST_F(CDeviceInfoTest, DriverWithoutBaseInfoGoesTheSecondRoad)
{
    SetHost("driver_interface", "second");
    ASSERT_EQ(GetInfo(), 2);
    EXPECT_EQ(Sent(QK_IOC_BASE_INFO).size(), 1u);
    const auto vAll = Sent(QK_IOC_DEV_INFO_ALL);
    ASSERT_EQ(vAll.size(), 1u);
    uint32_t nKind = 0;
    std::memcpy(&nKind, vAll[0].abArg, sizeof nKind);   // the second-layout form is asked with kind 1
    EXPECT_EQ(nKind, 1u);
    EXPECT_TRUE(AllBytes(&m_tBase, sizeof m_tBase, 0));   // no base information on this road
    EXPECT_FALSE(CDriverProperty::GetInstance()->m_bReady);
    const qktools_dev_info_t& t = Rec(1);
    EXPECT_EQ(FieldText(t.card_type), "QK16");            // from die 0's flash
    EXPECT_EQ(FieldText(t.unid), "QKSIM000002");
    EXPECT_EQ(FieldText(t.bbox_mode), "Decoder-AI");
    EXPECT_TRUE(AllBytes(t.bbox_type, sizeof t.bbox_type, 0));
    EXPECT_EQ(t.die_info[0].pcie_nls, 0xFFFFFFFFu);
    EXPECT_EQ(t.die_info[3].pcie_nlw_pkg2pkg, 0xFFFFFFFFu);
    EXPECT_EQ(FieldText(t.die_info[0].fw_ver[0]), "1.8.0");
    EXPECT_EQ(t.dev_vfpf_flag.is_physfn, 1u);
    EXPECT_EQ(t.sriov_number.dev_id, 1u);
}

TEST_F(CDeviceInfoTest, SecondRoadRefusesLowVersion)
{
    SetHost("driver_interface", "second");
    SetVersion(3, 6, 1);
    // The list call returns the precise version error. GetInfo reduces the same failure to -1 and
    // sets the count to 0.
    EXPECT_EQ(qktools_get_device_info_list(m_vRecords.data(), &m_nCount, kSlots, nullptr, nullptr),
              QKTOOLS_ERR_V15_VERSION);
    EXPECT_EQ(GetInfo(), -1);
    EXPECT_EQ(m_nCount, 0);
}

// Unlike the low version on the second road, this error reaches the caller unchanged. The text
// appears even at LOG_OFF, so it must not depend on the log level.
TEST_F(CDeviceInfoTest, TooNewDriverGivesDistinctErrorAndText)
{
    SetVersion(4, 0, 2);
    int nRet = 0;
    const std::string str = CaptureAt(LOG_OFF, [&] { nRet = GetInfo(); });
    EXPECT_EQ(nRet, QKTOOLS_ERR_DRIVER_TOO_NEW);
    EXPECT_EQ(m_nCount, 0);
    EXPECT_EQ(str, "[System error] Please update tools version\n");
}

// The driver query itself succeeds with zero cards, hence "ret = 0" in the log; the caller still
// gets -1, not 0.
TEST_F(CDeviceInfoTest, NoCardsGivesMinusOne)
{
    ASSERT_EQ(UnplugCard(Sim(), 0), 0);
    ASSERT_EQ(UnplugCard(Sim(), 1), 0);
    int nRet = 0;
    const std::string str = CaptureAt(INFO, [&] { nRet = GetInfo(); });
    EXPECT_EQ(nRet, -1);
    EXPECT_EQ(m_nCount, 0);
    EXPECT_TRUE(qktest::Contains(str, "[INFO:] support v2 failed. ret = 0. exit \n")) << str;
}

TEST_F(CDeviceInfoTest, UnplugThenPlugChangesTheCardChangeCount)
{
    qktools_base_info_t t{};
    ASSERT_EQ(qktools_get_base_info(&t), 0);
    const uint32_t nStart = t.card_change_count;
    ASSERT_EQ(UnplugCard(Sim(), 0), 0);
    ASSERT_EQ(qktools_get_base_info(&t), 0);
    EXPECT_EQ(t.card_change_count, nStart + 1);
    EXPECT_EQ(GetInfo(), 1);
    EXPECT_EQ(FieldText(Rec(0).unid), "QKSIM000002");
    // The GetInfo above initialised the driver property; shutting it down makes the next call
    // start afresh on the changed host.
    CDriverProperty::GetInstance()->UnInit();

    T_SIM_CARD_DESC stCard;
    stCard.eFamily = EBoardFamily::KW100;
    stCard.strCardType = "QK16";
    stCard.nDies = 4;
    stCard.strSerial = "PLUGGED01";
    uint32_t nDevId = 0;
    ASSERT_EQ(PlugCard(Sim(), stCard, &nDevId), 0);
    // Id 0 is free after the unplug but is not handed out again: the new card gets 2. Ids and
    // record positions therefore part ways, and the card shows up as record 1.
    EXPECT_EQ(nDevId, 2u);
    ASSERT_EQ(qktools_get_base_info(&t), 0);
    EXPECT_EQ(t.card_change_count, nStart + 2);
    ASSERT_EQ(GetInfo(), 2);
    EXPECT_EQ(FieldText(Rec(1).unid), "PLUGGED01");
    EXPECT_EQ(UnplugCard(Sim(), 7), -ENODEV);
}

namespace {

struct T_INVENTORY_CASE
{
    const char* pcName;
    const char* pcInventory;   // main-board inventory: tlv, flash (all zero), unburned (all 0xFF)
    bool bFlashBurned;
    const char* pcDriverType;  // card_type as the driver sends it
    const char* pcText;        // the card-type option, or null
    const char* pcCardType;
    const char* pcUnid;
    const char* pcLine;        // a line that must appear, or null
};

// Reading the rows: a TLV inventory beats the option text. On an unburned board the text wins,
// else the driver's type stays, and the serial is empty. With a flash inventory, the text QK100 is
// taken and the serial becomes N/A; a driver type of QK100B is kept with an empty serial; if
// neither is given, both values come from the flash. An unburned flash leaves both empty and logs
// a warning.
const T_INVENTORY_CASE kaInventory[] = {
    {"Tlv", "tlv", true, "", "qk100x", "QK16", "QKSIM000002", nullptr},
    {"UnburnedWithText", "unburned", true, "QK16", "qk100x", "qk100x", "",
     "[INFO:] Not burning main board inventory info. Beginning data is 0xffffffff 0xffffffff. Set card_type = qk100x\n"},
    {"UnburnedNoText", "unburned", true, "QK16", nullptr, "QK16", "",
     "[INFO:] Not burning main board inventory info. Beginning data is 0xffffffff 0xffffffff. Set card_type = QK16\n"},
    {"FlashTakesCardAndSerial", "flash", true, "", nullptr, "QK16", "QKSIM000002", nullptr},
    {"FlashWithText", "flash", true, "", "QK100", "QK100", "N/A", nullptr},
    {"FlashKeepsQk100FromDriver", "flash", true, "QK100B", nullptr, "QK100B", "", nullptr},
    {"FlashUnburned", "flash", false, "", nullptr, "", "", "[WARN:] flash inventory is unburned!"},
};

void PrintTo(const T_INVENTORY_CASE& c, std::ostream* pOs) { *pOs << c.pcName; }

class CInventoryRuleTest : public CDeviceInfoTest, public testing::WithParamInterface<T_INVENTORY_CASE>
{
};

} // namespace

TEST_P(CInventoryRuleTest, CompletesCardTypeAndSerial)
{
    const T_INVENTORY_CASE& c = GetParam();
    // The value is pasted in as JSON, so text needs its own quotes while true and false go bare.
    SetCard(1, "inventory", std::string("\"") + c.pcInventory + "\"");
    SetCard(1, "flash", c.bFlashBurned ? "true" : "false");
    SetCard(1, "driver_card_type", std::string("\"") + c.pcDriverType + "\"");
    if (c.pcText)
        SetParamText(QK_DEV_PARAM_CARD_TYPE_AT, c.pcText);
    int nRet = 0;
    const std::string str = CaptureAt(INFO, [&] { nRet = GetInfo(Param()); });
    // Card 1 stays in the list even when its type and serial could not be completed.
    ASSERT_EQ(nRet, 2);
    EXPECT_EQ(FieldText(Rec(1).card_type), c.pcCardType);
    EXPECT_EQ(FieldText(Rec(1).unid), c.pcUnid);
    if (c.pcLine)
    {
        EXPECT_TRUE(qktest::Contains(str, c.pcLine)) << str;
    }
    // The common tail runs on every KW100 road: the board-type codes come from die 0's flash.
    if (c.bFlashBurned)
        EXPECT_EQ(FieldText(Rec(1).bbox_type), "A001A001A001A001");
    else
        EXPECT_TRUE(AllBytes(Rec(1).bbox_type, 16, 0xFF));
}

INSTANTIATE_TEST_SUITE_P(DeviceInfo, CInventoryRuleTest, testing::ValuesIn(kaInventory),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

TEST_F(CDeviceInfoTest, ToolsFeatureDecidesDieIdInCard)
{
    // Byte position of die 1's die_id_in_card in the record: 584 + 8192 + 5644 = 14420.
    const uint32_t nDie1Pos = offsetof(qktools_dev_info_t, die_info) + sizeof(qktools_die_info_t) +
                              offsetof(qktools_die_info_t, sys_cfg_sv.die_id_in_card);
    // 9 cannot be confused with the die's own id 1, so the result tells whether the driver's value
    // was kept or replaced.
    SetCard(0, "record_patch", "[{\"offset\": " + std::to_string(nDie1Pos) + ", \"value\": 9}]");
    ASSERT_EQ(GetInfo(), 2);
    EXPECT_EQ(Rec(0).die_info[1].sys_cfg_sv.die_id_in_card, 9u);   // feature 3: as the driver wrote it
    // Without this the second query would run on the property set up under feature 3.
    CDriverProperty::GetInstance()->UnInit();
    SetHost("tools_feature", "2");
    ASSERT_EQ(GetInfo(), 2);
    EXPECT_EQ(Rec(0).die_info[1].sys_cfg_sv.die_id_in_card, 1u);   // feature 2: the die id
}

// The same KW100 host is read as KX100 once the option text says so: the text outranks the family
// found in the record.
TEST_F(CDeviceInfoTest, BoardTypeTextSelectsKx100Road)
{
    SetParamText(QK_DEV_PARAM_BOARD_TYPE_AT, "kx100");
    ASSERT_EQ(GetInfo(Param()), 2);
    EXPECT_EQ(FamilyOf(Rec(0)), EBoardFamily::KX100);
    // Die 0 holds a flash block, which does not parse as a TLV block: fields stay as sent.
    EXPECT_EQ(FieldText(Rec(0).card_type), "");
    EXPECT_EQ(FieldText(Rec(0).bbox_mode), "");
}

namespace {

// One KW100 card followed by one KX100 card. The second shows up as three functions, so the host
// reports four records: index 0 for the first card, 1 to 3 for the second.
class CMixedHostTest : public CDeviceInfoTest
{
protected:
    T_SIM_HOST_DESC Desc() const override { return *T_SIM_HOST_DESC::Preset("mixed", 1); }
};

} // namespace

TEST_F(CMixedHostTest, Kx100FunctionsCarryTheirInventory)
{
    ASSERT_EQ(qktools_get_device_number(), 4);
    ASSERT_EQ(GetInfo(), 4);
    EXPECT_EQ(FieldText(Rec(0).card_type), "QK1L");
    EXPECT_EQ(FieldText(Rec(0).bbox_mode), "Highperf-AI");
    // The three functions belong to one card, hence one serial. Record 2 is physical function 1
    // and record 3 a virtual function.
    for (int i = 1; i < 4; ++i)
    {
        const qktools_dev_info_t& t = Rec(i);
        EXPECT_EQ(FamilyOf(t), EBoardFamily::KX100);
        EXPECT_EQ(FieldText(t.card_type), "KX100");   // model name of die 0's TLV block
        EXPECT_EQ(FieldText(t.unid), "QKSIM000002");
        EXPECT_EQ(FieldText(t.bbox_mode), "");        // the KX100 road changes nothing else
    }
    EXPECT_EQ(Rec(2).sys_cfg.pfn, 1);
    EXPECT_EQ(Rec(3).sys_cfg.vf_active, 1);
    EXPECT_EQ(Rec(3).dev_vfpf_flag.is_virtfn, 1u);
}

namespace {

struct T_BOUND_CASE
{
    const char* pcName;
    size_t nCard;
    uint32_t nOffset;
    uint32_t nSize;
    uint32_t nValue;
    int nExpect;
    const char* pcLine;
};

constexpr uint32_t kDie0 = offsetof(qktools_dev_info_t, die_info);

// The expected counts follow from the four records of the mixed host. A bad die position costs
// card 0 its only record, leaving 3. A bad package or function number hits the three records of
// card 1, leaving 1. A bad vfn costs only the virtual function, leaving 3, so the physical
// functions are not judged by it. A die_num of 9 is merely cut to 4 and no record is lost.
const T_BOUND_CASE kaBound[] = {
    {"DieNumCut", 0, offsetof(qktools_dev_info_t, die_num), 4, 9, 4, "[ERROR:] dev 0: die_num 9 above 4, cut to 4\n"},
    {"DiePositionPastTable", 0, kDie0 + offsetof(qktools_die_info_t, sys_cfg_sv.die_id_in_card), 4, 16, 3,
     "[ERROR:] dev 0: die 0 die_id_in_card 16 outside 0..15, record skipped\n"},
    {"PackagePastTable", 1, offsetof(qktools_dev_info_t, sys_cfg.pkg_id), 1, 4, 1,
     "[ERROR:] dev 1: package 4, function 0, vf 0 outside the card's tables, record skipped\n"},
    {"FunctionPastTable", 1, offsetof(qktools_dev_info_t, sys_cfg.pfn), 1, 4, 1,
     "[ERROR:] dev 1: package 0, function 4, vf 0 outside the card's tables, record skipped\n"},
    {"VfPastTable", 1, offsetof(qktools_dev_info_t, sys_cfg.vfn), 1, 7, 3,
     "[ERROR:] dev 1: package 0, function 0, vf 7 outside the card's tables, record skipped\n"},
};

void PrintTo(const T_BOUND_CASE& c, std::ostream* pOs) { *pOs << c.pcName; }

class CRecordBoundsTest : public CMixedHostTest, public testing::WithParamInterface<T_BOUND_CASE>
{
};

} // namespace

TEST_P(CRecordBoundsTest, IndexPastItsTableIsRefused)
{
    const T_BOUND_CASE& c = GetParam();
    // The size matters: the sys_cfg numbers are patched as single bytes, so the fields next to
    // them keep their values.
    SetCard(c.nCard, "record_patch",
            "[{\"offset\": " + std::to_string(c.nOffset) + ", \"value\": " + std::to_string(c.nValue) +
                ", \"size\": " + std::to_string(c.nSize) + "}]");
    int nRet = 0;
    const std::string str = CaptureAt(ERROR, [&] { nRet = GetInfo(); });
    EXPECT_EQ(nRet, c.nExpect);
    EXPECT_TRUE(qktest::Contains(str, c.pcLine)) << str;
    // The other rows drop records, so only this one has a corrected value to look at.
    if (std::string(c.pcName) == "DieNumCut")
    {
        EXPECT_EQ(Rec(0).die_num, 4u);
    }
}

INSTANTIATE_TEST_SUITE_P(DeviceInfo, CRecordBoundsTest, testing::ValuesIn(kaBound),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

// The fault rewrites the count in the driver's reply to 5000 while the caller offers 2 slots. The
// library must go by the slots, or it would run past the caller's array.
TEST_F(CMixedHostTest, DriverCountAboveSlotsIsCut)
{
    T_SIM_FAULT st;
    st.strKind = "field";
    st.nCode = QK_IOC_DEV_INFO_ALL;
    st.nOffset = offsetof(qktools_ioctl_arg_t, count);
    st.nValue = 5000;
    Fault(st);
    int nRet = 0;
    const std::string str = CaptureAt(ERROR, [&] { nRet = GetInfo(nullptr, 2); });
    EXPECT_EQ(nRet, 2);
    EXPECT_TRUE(qktest::Contains(
        str, "[ERROR:] qktools_v2_get_device_info_all: driver reports 5000 records, only 2 slots, the rest dropped\n"))
        << str;
}

// The edits add up from step to step, so the order counts: version 3.0.1 stays in force for the
// magic check, and the later faults hide the earlier ones. A refused request gives -1, a missing
// node -2.
TEST_F(CDeviceInfoTest, BaseInfoResults)
{
    qktools_base_info_t t{};
    EXPECT_EQ(qktools_get_base_info(&t), 0);
    EXPECT_EQ(t.device_info_size, QK_DEV_INFO_SLOT);
    SetVersion(3, 6, 1);
    EXPECT_EQ(qktools_get_base_info(&t), QKTOOLS_ERR_VERSION);
    EXPECT_EQ(t.tools_ver_minor, 1u);   // the block is written whenever the request succeeded
    SetVersion(3, 0, 1);
    EXPECT_EQ(qktools_get_base_info(&t), 0);
    SetHost("magic", "0");
    EXPECT_EQ(qktools_get_base_info(&t), QKTOOLS_ERR_MAGIC);
    SetHost("driver_interface", "second");
    EXPECT_EQ(qktools_get_base_info(&t), -1);
    T_SIM_FAULT st;
    st.strKind = "node_missing";
    Fault(st);
    // Captured at DEBUG, the most talkative level used here: without a node there is no block, so
    // no magic number may be logged.
    std::string str = CaptureAt(DEBUG, [&] { EXPECT_EQ(qktools_get_base_info(&t), -2); });
    EXPECT_FALSE(qktest::Contains(str, "magic_number")) << str;
}
