/*
 * Checks driver queries, image hand-over and raw requests by what they return and by what the
 * simulated driver receives. Tests typically inject a fault or fill a block, make the call, and
 * compare the result or the journal of sent requests. Two result rules run through the cases:
 * plain operations turn a refusal into a negated errno, while permissive ones treat EPERM as
 * success. The device count follows neither, since it gives back a count and no error code.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "SimTestFixture.h"
#include "driver/DevInfoLayout.h"
#include "driver/DeviceQuery.h"
#include "driver/DriverNode.h"
#include "driver/RequestCodes.h"

using namespace qktools;
using namespace qktools::sim;

namespace {

class CDeviceQueryTest : public CSimFixture
{
protected:
    T_SIM_HOST_DESC Desc() const override
    {
        T_SIM_HOST_DESC st = *T_SIM_HOST_DESC::Preset("kw100", 3);
        st.vCards[1].nVfs = 4;
        return st;
    }
};

// Builds a head followed by nSize filler bytes. The hand-over call gets no length of its own, so
// the size in the head must match the bytes that follow. The head is copied in with memcpy because
// a byte vector holds no T_FW_IMAGE_HEAD object to write through.
std::vector<uint8_t> ImageBlock(uint32_t nDieIndex, uint32_t nSize)
{
    std::vector<uint8_t> v(sizeof(T_FW_IMAGE_HEAD) + nSize, 0xA5);
    const T_FW_IMAGE_HEAD stHead{nDieIndex, nSize};
    std::memcpy(v.data(), &stHead, sizeof stHead);
    return v;
}

TEST_F(CDeviceQueryTest, DeviceNumberIsTheCardCount)
{
    EXPECT_EQ(qktools_get_device_number(), 3);
}

TEST_F(CDeviceQueryTest, DeviceNumberFailureShowsAsWhatTheDriverWrote)
{
    Fault("errno", QK_IOC_DEVICE_NUMBER, EIO);
    EXPECT_EQ(qktools_get_device_number(), 0);
    // The first fault would otherwise still be in force and refuse the request before the count is
    // written.
    ASSERT_EQ(Sim().ClearFaults(), 0);
    T_SIM_FAULT st;
    st.strKind = "errno";
    st.nCode = QK_IOC_DEVICE_NUMBER;
    st.nErrno = EIO;
    st.bLate = true;   // the count is written, then the request fails
    Fault(st);
    EXPECT_EQ(qktools_get_device_number(), 3);
}

TEST_F(CDeviceQueryTest, SriovNumberOfTheDevice)
{
    T_SRIOV_NUMBER st{1, 0};
    EXPECT_EQ(qktools_get_sriov_number(&st), 0);
    EXPECT_EQ(st.sriov_num, 4u);
    // The host has only three cards, so there is no device 9 to ask.
    T_SRIOV_NUMBER stNone{9, 0};
    EXPECT_EQ(qktools_get_sriov_number(&stNone), -ENODEV);
}

TEST_F(CDeviceQueryTest, CapabilityAnswersInBytesEightAndNine)
{
    T_DEVICE_CAPABILITY st{};
    st.dev_id = 0;
    EXPECT_EQ(qktools_get_device_capability(&st), 0);
    EXPECT_EQ(st.cap_type, BoardTypeOf(EBoardFamily::KW100));
}

TEST_F(CDeviceQueryTest, BmcuXspiVersionTextsAndDieCount)
{
    T_BMCU_XSPI_VERSION st{};
    st.buf_size = 0x1234;   // the caller's fields: the driver fills only the texts and the die count
    st.die_index = DieIndex(1);
    EXPECT_EQ(qktools_get_bmcu_xspi_version(&st), 0);
    EXPECT_EQ(st.die_num, 2u);
    EXPECT_STRNE(st.bmcu_active, "");
    EXPECT_STRNE(st.bmcu_backup, "");
    EXPECT_STRNE(st.xpi_ver1, "");
    EXPECT_STRNE(st.xpi_ver2, "");
    EXPECT_EQ(st.buf_size, 0x1234u);
    EXPECT_EQ(st.die_index, DieIndex(1));
}

TEST_F(CDeviceQueryTest, ImageHandOverThenUpgradeStatus)
{
    for (const int nType : {0, 1})
    {
        std::vector<uint8_t> vBlock = ImageBlock(DieIndex(2), 4096);
        EXPECT_EQ(qktools_update_bmcu_xspi(nType, vBlock.data()), 0);
        // The status starts at -1, so the 100 expected below has to come from the driver. Type 0
        // is asked through the first status call and type 1 through the second.
        T_UPGRADE_STATUS st{DieIndex(2), static_cast<uint32_t>(nType), -1};
        EXPECT_EQ(nType == 0 ? qktools_get_upgrade_status(&st) : qktools_get_upgrade_status2(&st), 0);
        EXPECT_EQ(st.status, 100);
    }
    // One of each over both rounds: the type picked the request code, and neither image was sent
    // twice.
    EXPECT_EQ(Sent(QK_IOC_UPDATE_BMCU).size(), 1u);
    EXPECT_EQ(Sent(QK_IOC_UPDATE_XSPI).size(), 1u);
}

TEST_F(CDeviceQueryTest, UnknownImageTypeSendsNothing)
{
    std::vector<uint8_t> vBlock = ImageBlock(DieIndex(), 64);
    EXPECT_EQ(qktools_update_bmcu_xspi(2, vBlock.data()), -10);
    EXPECT_TRUE(Sent().empty());
}

struct T_REFUSAL_CASE
{
    const char* pcName;
    uint32_t nCode;
    int nErrno;
    int nExpect;
};

// Hand-over and upgrade status follow the plain rule: a refusal, EPERM included, is a failure.
const T_REFUSAL_CASE kastRefusals[] = {
    {"ImageBusy", QK_IOC_UPDATE_BMCU, EBUSY, -16}, {"ImageEperm", QK_IOC_UPDATE_BMCU, EPERM, -1},
    {"XspiEperm", QK_IOC_UPDATE_XSPI, EPERM, -1},  {"StatusEperm", QK_IOC_UPGRADE_STATUS, EPERM, -1},
    {"StatusEio", QK_IOC_UPGRADE_STATUS, EIO, -5},
};

class CImageRefusalTest : public CDeviceQueryTest, public ::testing::WithParamInterface<T_REFUSAL_CASE>
{
};

TEST_P(CImageRefusalTest, RefusalIsAFailure)
{
    const T_REFUSAL_CASE& stCase = GetParam();
    Fault("errno", stCase.nCode, stCase.nErrno);
    int nRet;
    if (stCase.nCode == QK_IOC_UPGRADE_STATUS)
    {
        T_UPGRADE_STATUS st{DieIndex(), 0, 0};
        nRet = qktools_get_upgrade_status(&st);
    }
    else
    {
        std::vector<uint8_t> vBlock = ImageBlock(DieIndex(), 256);
        // The type follows from the request code under fault, so that the call runs into it:
        // QK_IOC_UPDATE_BMCU needs type 0, QK_IOC_UPDATE_XSPI type 1.
        nRet = qktools_update_bmcu_xspi(stCase.nCode == QK_IOC_UPDATE_BMCU ? 0 : 1, vBlock.data());
    }
    EXPECT_EQ(nRet, stCase.nExpect);
    EXPECT_EQ(errno, 0);
}

INSTANTIATE_TEST_SUITE_P(Plain, CImageRefusalTest, ::testing::ValuesIn(kastRefusals),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

// EPERM is 1, so under the plain rule each of these calls would give -1; these three operations
// report 0 instead.
TEST_F(CDeviceQueryTest, PermissiveQueriesCarryOnWithEperm)
{
    Fault("errno", QK_IOC_BMCU_XSPI_VERSION, EPERM);
    Fault("errno", QK_IOC_SRIOV_NUMBER, EPERM);
    Fault("errno", QK_IOC_DDR_TEST, EPERM);
    T_BMCU_XSPI_VERSION stVersion{};
    EXPECT_EQ(qktools_get_bmcu_xspi_version(&stVersion), 0);
    T_SRIOV_NUMBER stSriov{0, 0};
    EXPECT_EQ(qktools_get_sriov_number(&stSriov), 0);
    uint8_t ab[32] = {};
    EXPECT_EQ(qktools_ddr_test(ab), 0);
}

TEST_F(CDeviceQueryTest, DieBufferGoesWithItsOwnDieWord)
{
    std::vector<uint8_t> vBuf(sizeof(T_DIE_BUFFER_HEAD) + 64, 0x3C);
    const T_DIE_BUFFER_HEAD stHead{DieIndex(1), 64};
    std::memcpy(vBuf.data(), &stHead, sizeof stHead);
    // The 0x7777 passed here must not reach the driver as the die: that comes from the head at the
    // start of the buffer, and the address sent points just past that head.
    EXPECT_EQ(qktools_send_die_buffer(0x7777, 6, vBuf.data()), 0);
    const auto v = Sent(QK_IOC_SEND_DIE_BUFFER);
    ASSERT_EQ(v.size(), 1u);
    const auto st = ArgOf<std::array<uint8_t, 64>>(v[0]);
    qktools_ioctl_arg_t stArg{};
    std::memcpy(&stArg, st.data(), 64);
    EXPECT_EQ(stArg.kind, 6u);
    EXPECT_EQ(stArg.die_index, DieIndex(1));
    EXPECT_EQ(stArg.input_length, 64u);
    EXPECT_EQ(stArg.input_address, reinterpret_cast<uintptr_t>(vBuf.data()) + sizeof stHead);
    EXPECT_EQ(qktools_send_die_buffer(0, 6, nullptr), -1);
}

TEST_F(CDeviceQueryTest, RawRequestsPassTheCallersBlock)
{
    uint8_t ab[32] = {};
    EXPECT_EQ(qktools_ioctl_a114(ab), 0);
    EXPECT_EQ(qktools_ioctl_a115(ab), 0);
    const int nFd = qktools_open();
    ASSERT_GE(nFd, 0);
    EXPECT_EQ(qktools_ioctl_a114_fd(nFd, ab), 0);
    EXPECT_EQ(qktools_ioctl_a115_fd(nFd, ab), 0);
    qktools_close(nFd);
    // The expected result is the negated errno. Setting it here makes the value known, and it is
    // set again before the second call because the first may have cleared it.
    errno = EBADF;
    EXPECT_EQ(qktools_ioctl_a115_fd(-1, ab), -EBADF);
    errno = EBADF;
    EXPECT_EQ(qktools_ioctl_a114_fd(-1, ab), -EBADF);
    EXPECT_EQ(qktools_send_request(0xA1FF, ab), -ENOTTY);   // a code the driver does not know
}

} // namespace
