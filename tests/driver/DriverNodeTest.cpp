/*
 * Checks how the library opens the driver node, how it turns failed requests into return values
 * and log lines, and what its small lookup helpers answer. Opening tells a missing node from an
 * unopenable one, but the operations built on it give one value for both. A failed request becomes
 * a negated errno, EPERM counts as success for permissive operations, and errno is left at 0. The
 * trigger cases check the fault injection of the simulated driver itself. The helper tests at the
 * end need no host.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>

#include "SimTestFixture.h"
#include "driver/BandwidthGetters.h"
#include "driver/CardMemory.h"
#include "driver/CategoryRequests.h"
#include "driver/DeviceQuery.h"
#include "driver/DriverNode.h"
#include "driver/DriverRequest.h"
#include "driver/GfxGetters.h"
#include "driver/DevInfoLayout.h"
#include "driver/RequestCodes.h"
#include "driver/RuntimeGetters.h"
#include "driver/SmiTransport.h"

using namespace qktools;
using namespace qktools::sim;

namespace {

class CDriverNodeTest : public CSimFixture
{
};

TEST_F(CDriverNodeTest, OpenGivesDescriptorAndCloseReleasesIt)
{
    const int nFd = qktools_open();
    ASSERT_GE(nFd, 0);
    EXPECT_EQ(CSimHost::OpenFdCount(), 1u);
    EXPECT_EQ(qktools_close(nFd), 0);
}

TEST_F(CDriverNodeTest, MissingNodeGivesMinusTwoWithStatLine)
{
    Fault("node_missing", 0);
    std::string strOut = CaptureAt(ERROR, [] { EXPECT_EQ(qktools_open(), -2); });
    // The pid differs from run to run, so the line is compared only up to it.
    EXPECT_NE(strOut.find("[ERROR:] stat error [/dev/qktools] -errno= -2 pid= "), std::string::npos)
        << strOut;
}

TEST_F(CDriverNodeTest, UnopenableNodeGivesMinusOneWithOpenLine)
{
    Fault("node_unopenable", 0, EACCES);
    // The return value is a flat -1; the reason, EACCES or 13, shows only in the log line.
    std::string strOut = CaptureAt(ERROR, [] { EXPECT_EQ(qktools_open(), -1); });
    EXPECT_NE(strOut.find("[ERROR:]  can not open /dev/qktools. fd= -1. -errno= -13 pid= "), std::string::npos)
        << strOut;
}

// fnOp builds its own arguments and makes the call, so operations with unlike signatures can share
// one table. DeviceNumber and ResetEventRaw are the rows that expect 0: a node failure does not
// show as a negative value there.
struct T_NODE_CASE
{
    const char* pcName;
    std::function<int()> fnOp;
    int nExpect;
};

// Every operation that opens the node, with the value it gives when the node is missing.
// clang-format off
const T_NODE_CASE kastNoNode[] = {
    {"DeviceNumber", [] { return qktools_get_device_number(); }, 0},
    {"Capability", [] { T_DEVICE_CAPABILITY st{}; return qktools_get_device_capability(&st); }, -1},
    {"BmcuVersion", [] { T_BMCU_XSPI_VERSION st{}; return qktools_get_bmcu_xspi_version(&st); }, -1},
    {"Sriov", [] { T_SRIOV_NUMBER st{}; return qktools_get_sriov_number(&st); }, -1},
    {"UpdateImage", [] { uint8_t ab[16] = {}; return qktools_update_bmcu_xspi(0, ab); }, -1},
    {"UpgradeStatus", [] { T_UPGRADE_STATUS st{}; return qktools_get_upgrade_status(&st); }, -1},
    {"UpgradeStatus2", [] { T_UPGRADE_STATUS st{}; return qktools_get_upgrade_status2(&st); }, -1},
    {"SendDieBuffer", [] { uint8_t ab[16] = {}; return qktools_send_die_buffer(0, 6, ab); }, -1},
    {"DdrTest", [] { uint8_t ab[16] = {}; return qktools_ddr_test(ab); }, -1},
    {"A114", [] { uint8_t ab[16] = {}; return qktools_ioctl_a114(ab); }, -1},
    {"A115", [] { uint8_t ab[16] = {}; return qktools_ioctl_a115(ab); }, -1},
    {"SendRequest", [] { uint8_t ab[16] = {}; return qktools_send_request(0xA114, ab); }, -1},
    {"LogStatus", [] { uint8_t ab[512] = {}; return qktools_get_log_status(ab, 0); }, -1},
    {"ShareMemory", [] { uint8_t ab[64] = {}; return qktools_read_device_sharedmem_once(ab, sizeof ab, 0); }, -1},
    {"ResetEvent", [] { T_RESET_EVENT_LIST st{}; return qktools_get_reset_event(&st, 0); }, -1},
    {"ResetEventRaw", [] { T_RESET_EVENT_LIST st{}; return qktools_get_reset_event_raw(&st); }, 0},
    {"DmaRead", [] { uint8_t ab[64]; return qktools_dma_read(0, ab, sizeof ab, 0); }, -1},
    {"DmaWrite", [] { static uint8_t ab[4096]; return qktools_dma_write(0, ab, sizeof ab, 0); }, -1},
    {"DmaTransRead", [] { uint8_t ab[64]; return qktools_dma_trans_read(0, ab, sizeof ab, 0); }, -1},
    {"ReadMem", [] { uint8_t ab[64]; return qktools_read_mem(0, ab, sizeof ab, 0); }, -1},
    {"WriteMem", [] { uint8_t ab[64] = {}; return qktools_write_mem(0, ab, sizeof ab, 0); }, -1},
    {"ReadMem2", [] { uint8_t ab[64]; return qktools_read_mem2(0, ab, sizeof ab, 0); }, -1},
    {"WriteMem2", [] { uint8_t ab[64] = {}; return qktools_write_mem2(0, ab, sizeof ab, 0); }, -1},
    {"PcieFetch", [] { T_SMI_IOCTL_TRANS_DATA st{}; return qktools_ioctl_pcie_fetch_once(&st); }, -1},
    {"SmiFetch",
     [] {
         // This row passes a filled head and real input and output buffers, where PcieFetch and
         // SmiRaw pass a zeroed block. The buffer addresses travel as integers next to their
         // sizes, so both arrays must live until the call returns.
         T_SMI_CMD_REQ stHead{0, 4, 1, 0x10, 0};
         uint8_t abIn[20] = {};
         std::memcpy(abIn, &stHead, sizeof stHead);
         uint8_t abOut[64] = {};
         T_SMI_IOCTL_TRANS_DATA st{};
         st.input_buf = {sizeof abIn, reinterpret_cast<uintptr_t>(abIn)};
         st.output_buf = {sizeof abOut, reinterpret_cast<uintptr_t>(abOut)};
         return qktools_ioctl_fetch_once(&st);
     },
     -1},
    {"SmiRaw", [] { T_SMI_IOCTL_TRANS_DATA st{}; return qktools_smi_fetch_raw(&st); }, -1},
    {"RuntimeInfo", [] { T_RUNTIME_INFO_REQ st{}; return qktools_get_runtime_info(0, &st); }, -1},
    {"CurrentProcess", [] { qktools_current_process_info_t st{}; return qktools_get_current_process_info(0, &st); }, -1},
    {"InDocker", [] { return IsCurrentProcessInDocker(); }, -1},
    {"DdrBandwidth", [] { qktools_ddr_bandwidth_t st{}; return qktools_get_ddr_bandwidth(0, &st, 0); }, -1},
    {"GfxUtilization", [] { qktools_gfx_utilization_t st{}; return qktools_get_gfx_utilization(0, 0, &st); }, -1},
    {"DiagCommand", [] { uint32_t an[3] = {0, 0, 1}; return qktools_diag_command(0, an); }, -1},
    {"ReadDevice", [] { uint8_t ab[8]; return static_cast<int>(qktools_read_device(ab, sizeof ab)); }, -1},
    {"WriteDevice", [] { uint8_t ab[8] = {}; return static_cast<int>(qktools_write_device(ab, sizeof ab)); }, -1},
};
// clang-format on

class CNoNodeTest : public CSimFixture, public ::testing::WithParamInterface<T_NODE_CASE>
{
};

// Opening fails with -2 here and with -1 in the next test, yet both expect the same table value.
// The empty journal shows that the operation stops at the open and sends no request on a bad
// descriptor.
TEST_P(CNoNodeTest, GivesNodeFailureValueAndSendsNothing)
{
    Fault("node_missing", 0);
    EXPECT_EQ(GetParam().fnOp(), GetParam().nExpect);
    EXPECT_TRUE(Sent().empty());
}

TEST_P(CNoNodeTest, UnopenableNodeGivesTheSameValue)
{
    Fault("node_unopenable", 0, EACCES);
    EXPECT_EQ(GetParam().fnOp(), GetParam().nExpect);
    EXPECT_TRUE(Sent().empty());
}

INSTANTIATE_TEST_SUITE_P(Operations, CNoNodeTest, ::testing::ValuesIn(kastNoNode),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

TEST_F(CDriverNodeTest, FailedRequestGivesNegatedErrnoAndClearsErrno)
{
    Fault("errno", QK_IOC_DEVICE_CAPABILITY, EINVAL);
    const int nFd = qktools_open();
    ASSERT_GE(nFd, 0);
    T_DEVICE_CAPABILITY st{};
    std::string strOut;
    strOut = CaptureAt(ERROR, [&] {
        EXPECT_EQ(qktools_ioctl(nFd, QK_IOC_DEVICE_CAPABILITY, &st), -22);
        // Checked inside the lambda, straight after the call, before the capture's own work could
        // change errno.
        EXPECT_EQ(errno, 0);
    });
    // The line shows the raw ret=-1 of the ioctl next to -errno=-22; the caller gets only the
    // negated errno.
    EXPECT_NE(strOut.find("[ERROR:] ioctl fail. cmd=0xa11d fd=" + std::to_string(nFd) +
                          " ret=-1 -errno=-22 "
                          "(function return) pid="),
              std::string::npos)
        << strOut;
    qktools_close(nFd);
}

// Inside the library a request carries a record whose type gives its size; an untyped block
// does not compile.
template <class A>
concept Requestable = requires(A a) { RequestChecked(0, 0u, a); };
// The concept only asks whether the call would compile, so descriptor 0 and code 0 never reach a
// driver. A record may come by reference or by pointer.
static_assert(Requestable<T_DEVICE_COUNT&> && Requestable<T_DEVICE_CAPABILITY*>);
// A pointer to a record pointer is refused too, which catches passing the address of a pointer
// where the record was meant; the size would be that of the pointer.
static_assert(!Requestable<void*> && !Requestable<const void*> && !Requestable<T_DEVICE_COUNT**>);

// A negative descriptor is turned away before the request: the journal stays empty, and even a
// capture at TRACE sees nothing. Both entry points behave alike.
TEST_F(CDriverNodeTest, NegativeDescriptorGivesMinusOneWithoutLine)
{
    uint32_t n = 0;
    const std::string strOut = CaptureAt(TRACE, [&] {
        EXPECT_EQ(qktools_ioctl(-5, QK_IOC_DEVICE_NUMBER, &n), -1);
        EXPECT_EQ(qktools_ioctl2(-5, QK_IOC_DEVICE_NUMBER, &n), -1);
    });
    EXPECT_EQ(strOut, "");
    EXPECT_TRUE(Sent().empty());
}

// Each row pairs an injected errno with one of the two rules. They part at EPERM, which gives 0
// when permissive and -1 when plain. EINVAL gives -22 under both, and EBUSY gives -16 on the
// permissive side, so being permissive does not forgive those.
struct T_RULE_CASE
{
    const char* pcName;
    int nErrno;
    bool bPermissive;
    int nExpect;
};

// The permissive operation is the log-status read, the plain one the capability read.
const T_RULE_CASE kastRules[] = {
    {"EinvalPermissive", EINVAL, true, -22}, {"EinvalPlain", EINVAL, false, -22},   {"EpermPermissive", EPERM, true, 0},
    {"EpermPlain", EPERM, false, -1},        {"EbusyPermissive", EBUSY, true, -16},
};

class CResultRuleTest : public CSimFixture, public ::testing::WithParamInterface<T_RULE_CASE>
{
};

TEST_P(CResultRuleTest, ReturnsDocumentedCode)
{
    const T_RULE_CASE& st = GetParam();
    Fault("errno", st.bPermissive ? QK_IOC_LOG_STATUS : QK_IOC_DEVICE_CAPABILITY, st.nErrno);
    int nRet;
    if (st.bPermissive)
    {
        uint8_t ab[512] = {};
        nRet = qktools_get_log_status(ab, DieIndex());
    }
    else
    {
        T_DEVICE_CAPABILITY stCap{};
        nRet = qktools_get_device_capability(&stCap);
    }
    EXPECT_EQ(nRet, st.nExpect);
    EXPECT_EQ(errno, 0);
}

INSTANTIATE_TEST_SUITE_P(ResultRules, CResultRuleTest, ::testing::ValuesIn(kastRules),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

TEST_F(CDriverNodeTest, PermissiveOperationStillWritesFailLine)
{
    Fault("errno", 0xA114, EPERM);
    uint8_t ab[16] = {};
    // The return value 0 hides the refusal, so the log line is where it can still be seen.
    const std::string strOut = CaptureAt(ERROR, [&] { EXPECT_EQ(qktools_send_request(0xA114, ab), 0); });
    EXPECT_NE(strOut.find("[ERROR:] ioctl fail. cmd=0xa114"), std::string::npos) << strOut;
}

// nEvery is the period of an "every" fault, and nAfter the number of requests let through before a
// fault may fire. With nEvery 3 the third and sixth calls fail; with "once" and nAfter 2 the first
// two pass, the third gives -5 and the fourth passes again. The length of vExpect also sets how
// many calls are made.
struct T_WHEN_CASE
{
    const char* pcName;
    const char* pcWhen;
    uint32_t nEvery;
    uint32_t nAfter;
    std::vector<int> vExpect;   // results of consecutive calls
};

const T_WHEN_CASE kastWhen[] = {
    {"Once", "once", 1, 0, {-5, 0, 0, 0}},
    {"Always", "always", 1, 0, {-5, -5, -5, -5}},
    {"EveryThird", "every", 3, 0, {0, 0, -5, 0, 0, -5}},
    {"OnceAfterTwo", "once", 1, 2, {0, 0, -5, 0}},
};

class CFaultWhenTest : public CSimFixture, public ::testing::WithParamInterface<T_WHEN_CASE>
{
};

TEST_P(CFaultWhenTest, FiresOnTheChosenRequests)
{
    T_SIM_FAULT st;
    st.strKind = "errno";
    st.nCode = QK_IOC_DEVICE_CAPABILITY;
    st.nErrno = EIO;
    st.strWhen = GetParam().pcWhen;
    st.nEvery = GetParam().nEvery;
    st.nAfter = GetParam().nAfter;
    Fault(st);
    std::vector<int> vGot;
    for (size_t i = 0; i < GetParam().vExpect.size(); ++i)
    {
        T_DEVICE_CAPABILITY stCap{};
        vGot.push_back(qktools_get_device_capability(&stCap));
    }
    EXPECT_EQ(vGot, GetParam().vExpect);
}

INSTANTIATE_TEST_SUITE_P(Triggers, CFaultWhenTest, ::testing::ValuesIn(kastWhen),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

// The second argument picks the table, the first is the index into it. For table 0, index 27 still
// gives an id and 28 gives 255; for table 1 the same step lies between 15 and 16. So 255 is the
// answer past the end, and a caller must check for it.
TEST(DriverHelpers, CoreIdTables)
{
    EXPECT_EQ(qktools_get_core_id(0, 0), 64u);
    EXPECT_EQ(qktools_get_core_id(24, 0), 512u);
    EXPECT_EQ(qktools_get_core_id(27, 0), 515u);
    EXPECT_EQ(qktools_get_core_id(28, 0), 255u);
    EXPECT_EQ(qktools_get_core_id(8, 1), 4096u);
    EXPECT_EQ(qktools_get_core_id(15, 1), 513u);
    EXPECT_EQ(qktools_get_core_id(16, 1), 255u);
    EXPECT_EQ(qktools_get_core_id(3, 7), 67u);
}

TEST(DriverHelpers, BoardIdsAndFlags)
{
    EXPECT_TRUE(qktools_is_board_pci_id(0x0204F1A5));
    EXPECT_FALSE(qktools_is_board_pci_id(0x0203F1A5));
    EXPECT_FALSE(qktools_board_flag_mismatch(0x0200F1A5, 1));
    // With flag 1 the id 0x12345678 is a mismatch, while with flag 0 the same id is not, so a
    // clear flag turns the check off for it.
    EXPECT_TRUE(qktools_board_flag_mismatch(0x12345678, 1));
    EXPECT_FALSE(qktools_board_flag_mismatch(0x12345678, 0));
    EXPECT_TRUE(qktools_match_type_flag(3, 0, 1));
    EXPECT_TRUE(qktools_match_type_flag(1, 5, 1));
    // Each refused call changes one value of an accepted one: the last argument 1 becomes 2, or
    // the 5 becomes 4.
    EXPECT_FALSE(qktools_match_type_flag(3, 0, 2));
    EXPECT_FALSE(qktools_match_type_flag(1, 4, 1));
    EXPECT_STREQ(qktools_eeprom_path(), "/sys/devices/platform/fec90000.i2c/i2c-7/7-0052/eeprom");
}

// Each call has one bad argument: a zero length, a null buffer or a negative descriptor. A zero
// length is refused with -1 and not taken as an empty transfer that returns 0.
TEST(DriverHelpers, ReadWriteRefuseBadArguments)
{
    uint8_t ab[4] = {};
    EXPECT_EQ(qktools_read(3, ab, 0), -1);
    EXPECT_EQ(qktools_read(3, nullptr, 4), -1);
    EXPECT_EQ(qktools_read(-1, ab, 4), -1);
    EXPECT_EQ(qktools_write(3, ab, 0), -1);
    EXPECT_EQ(qktools_write(3, nullptr, 4), -1);
    EXPECT_EQ(qktools_write(-1, ab, 4), -1);
}

} // namespace
