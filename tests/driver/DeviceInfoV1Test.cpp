/*
 * Exercises the record read of the oldest driver interface against a simulated host, and the
 * conversion of those records to qktools_dev_info_t. The fixture switches the host to that
 * interface before a test body runs; a test then edits card values or injects faults, calls Read()
 * and inspects m_vRecords and m_nCount. The conversion takes the records of a successful read as
 * its input, so that read has to come first.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ModelsTestSupport.h"
#include "SimHostEdit.h"
#include "SimTestFixture.h"
#include "driver/DeviceInfoV1.h"
#include "driver/FieldText.h"
#include "driver/RequestCodes.h"

using namespace qktools;
using namespace qktools::sim;

namespace {

/// Two KW100-family cards of four dies on a driver of the oldest interface.
class COldestReaderTest : public CSimFixture
{
protected:
    T_SIM_HOST_DESC Desc() const override { return *T_SIM_HOST_DESC::Preset("kw100-4die", 2); }

    void SetUp() override
    {
        CSimFixture::SetUp();
        ASSERT_EQ(SetHostValue(Sim(), "driver_interface", "oldest"), 0);
        m_vRecords.resize(4);
    }

    void SetCard(size_t nCard, const char* pcKey, const std::string& strJson)
    {
        ASSERT_EQ(SetCardJson(Sim(), nCard, pcKey, strJson), 0);
    }

    // The count is set to -5 first, so a count left by an earlier call cannot pass for the result
    // of this one.
    int Read(int nMax = 4)
    {
        m_nCount = -5;
        return qktools_v1_get_dev_info(m_vRecords.data(), &m_nCount, nMax);
    }

    std::vector<qktools_v1_dev_info_t> m_vRecords;
    int m_nCount = -5;
};

} // namespace

TEST_F(COldestReaderTest, RecordsInDevOrderWithFlashInventory)
{
    // Driver order dev 10, dev 9; version sort of the node names puts qkctl9_0 first.
    SetCard(0, "dev_id", "10");
    SetCard(1, "dev_id", "9");
    ASSERT_EQ(Read(), 0);
    ASSERT_EQ(m_nCount, 2);
    EXPECT_EQ(m_vRecords[0].dev_id, 9u);
    EXPECT_EQ(m_vRecords[1].dev_id, 10u);
    EXPECT_EQ(FieldText(m_vRecords[0].card_type), "QK16");
    EXPECT_EQ(FieldText(m_vRecords[0].unid), "QKSIM000002");
    EXPECT_EQ(FieldText(m_vRecords[1].bbox_mode), "Decoder-AI");
    EXPECT_EQ(FieldText(m_vRecords[1].node_ctrl.name), "qkctl10_0");
}

TEST_F(COldestReaderTest, ShortFileVersionAndFailedRead)
{
    // Twelve characters go in and the first eight come back. They fill the field without a
    // terminator, so it must not be read as a C string.
    SetCard(1, "card_type", "\"QK16LONGNAME\"");
    SetCard(1, "flash_version", "\"V1\"");
    ASSERT_EQ(Read(), 0);
    EXPECT_EQ(FieldText(m_vRecords[1].card_type), "QK16LONG");   // eight bytes in the V1 layout
    EXPECT_EQ(FieldText(m_vRecords[1].bbox_mode), "N/A");

    Fault("errno", QK_IOC_SMI_FETCH, 5);
    std::string str = CaptureAt(ERROR, [&] { EXPECT_EQ(Read(), 0); });
    EXPECT_TRUE(qktest::Contains(str, "[ERROR:] can not read spi. ret=-14\n")) << str;
    // Only the first three bytes are compared. The read itself still succeeds: a failed flash read
    // costs a record its texts, not the whole list.
    for (const char* pc : {m_vRecords[0].card_type, m_vRecords[0].unid, m_vRecords[0].bbox_mode})
        EXPECT_EQ(std::string(pc, 3), "N/A");
}

TEST_F(COldestReaderTest, RefusalsAndCounts)
{
    EXPECT_EQ(Read(1), -12);   // two devices, room for one
    SetCard(0, "ctrl_node_missing", "true");
    ASSERT_EQ(Read(), 0);
    EXPECT_EQ(m_nCount, 1);
    // Card 0 is already out of the list, so the patch goes to card 1, the one record that is still
    // read.
    SetCard(1, "record_patch", "[{\"offset\": 580, \"value\": 0}]");
    const std::string str = CaptureAt(ERROR, [&] { EXPECT_EQ(Read(), -1); });
    EXPECT_TRUE(qktest::Contains(str, "[ERROR:] die_num = 0,error,please check pcie version.\n")) << str;
    Fault("errno", QK_IOC_DEVICE_NUMBER, 5);
    EXPECT_EQ(Read(), -5);
}

TEST_F(COldestReaderTest, ConversionFetchesDieVersions)
{
    ASSERT_EQ(Read(), 0);
    auto pDst = std::make_unique<qktools_dev_info_t[]>(2);
    ASSERT_EQ(qktools_trans_devinfo_fw_all(pDst.get(), m_vRecords.data(), 2), 0);
    const qktools_dev_info_t& t = pDst[1];
    EXPECT_EQ(FieldText(t.card_type), "QK16");
    EXPECT_EQ(t.die_num, 4u);
    EXPECT_EQ(t.die_info[3].die_index, m_vRecords[1].die_info[3].die_index);
    EXPECT_EQ(FieldText(t.die_info[2].fw_ver[0]), "1.8.0");
    EXPECT_EQ(FieldText(t.die_info[2].fw_ver[9]), "3.6.2");
    EXPECT_EQ(t.die_info[0].pcie_nlw_die2die, 0xFFFFFFFFu);
    EXPECT_EQ(t.dev_vfpf_flag.is_physfn, 1u);

    T_SIM_FAULT st;   // the driver answers the version query with a failure status
    st.strKind = "errcode";
    st.nCode = QK_IOC_PCIE_FETCH;
    st.nValue = -5;
    // Limits the fault to the version query under this request code.
    st.onFlag = PCIE_CMD_FLAG_VERSION;
    Fault(st);
    // pDst[0] was already filled by the batch conversion above, so the empty version text shows
    // that a failed query leaves no earlier text behind, although the call returns 0.
    const std::string str =
        CaptureAt(ERROR, [&] { EXPECT_EQ(qktools_trans_devinfo_fw(&pDst[0], &m_vRecords[0]), 0); });
    EXPECT_TRUE(qktest::Contains(str, "[ERROR:] Get firemware version failed.\n")) << str;
    EXPECT_EQ(pDst[0].die_info[0].fw_ver[0][0], '\0');
}
