/*
 * Drives the telemetry getters against a simulated host and checks both what they return and the
 * block they send to the driver. A test calls a getter on the first die, then reads back the last
 * PCIE_FETCH request and compares its flag, address and buffers. Where a failure is wanted, a
 * fault rule is planted before the call, so that the driver answers with a chosen status. The
 * parameterized suites reuse the same fixture to vary pf selection and buffer sizes.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "SimTestFixture.h"
#include "driver/BandwidthGetters.h"
#include "driver/GfxGetters.h"
#include "driver/RequestCodes.h"
#include "driver/RuntimeGetters.h"
#include "driver/SmiTransport.h"
#include "driver/SysPort.h"

using namespace qktools;
using namespace qktools::sim;

namespace {

class CTelemetryTest : public CSimFixture
{
protected:
    T_SIM_HOST_DESC Desc() const override
    {
        // The preset is copied by value, so the VF count set below changes this fixture's host and
        // not the preset.
        T_SIM_HOST_DESC st = *T_SIM_HOST_DESC::Preset("kw100", 2);
        st.vCards[0].nVfs = 7;   // as many as a card has
        return st;
    }
    int Die0() { return static_cast<int>(DieIndex(0)); }
    // Looks only at the newest PCIE_FETCH request, so it has to be called before another getter
    // sends its own. With nothing sent it gives a zeroed block, which makes the checks on flag or
    // size fail instead of reading past an empty vector.
    T_SMI_IOCTL_TRANS_DATA LastFetch()
    {
        const auto v = Sent(QK_IOC_PCIE_FETCH);
        return v.empty() ? T_SMI_IOCTL_TRANS_DATA{} : ArgOf<T_SMI_IOCTL_TRANS_DATA>(v.back());
    }
};

TEST_F(CTelemetryTest, RuntimeInfoFillsArraysWithinCapacities)
{
    std::vector<T_RUNTIME_INFO_HEAD> vHeads(2);
    std::vector<T_RUNTIME_ZONE_USAGE> vZones(8);
    std::vector<T_RUNTIME_PROCESS_INFO> vProcs(8);
    T_RUNTIME_INFO_REQ st{};
    st.info_head_max_num = 2;
    st.info_head = reinterpret_cast<uintptr_t>(vHeads.data());
    st.zone_usage_max_num = 8;
    st.zone_usage = reinterpret_cast<uintptr_t>(vZones.data());
    st.process_info_max_num = 8;
    st.process_info = reinterpret_cast<uintptr_t>(vProcs.data());
    ASSERT_EQ(qktools_get_runtime_info(Die0(), &st), 0);
    EXPECT_EQ(st.info_head_num, 2u);   // four dies, room for two
    // Below the capacity of 8, the count is what was found and not the room offered; the heads
    // above show the other side, cut to the capacity of 2.
    EXPECT_EQ(st.zone_usage_num, 4u);
    EXPECT_EQ(st.process_info_num, 1u);
    EXPECT_EQ(vProcs[0].pid, static_cast<uint32_t>(::getpid()));
    EXPECT_EQ(st.current_process_info.pid, static_cast<uint32_t>(::getpid()));
    const T_SMI_IOCTL_TRANS_DATA stBlock = LastFetch();
    EXPECT_EQ(stBlock.flag, PCIE_CMD_FLAG_RUNTIME_INFO);
    // The request itself travels as the input buffer and no output buffer is named, although the
    // counts come back in st.
    EXPECT_EQ(stBlock.input_buf.buf_size, sizeof st);
    EXPECT_EQ(stBlock.output_buf.buf_size, 0u);
}

TEST_F(CTelemetryTest, RuntimeInfoWithNoRoomIsStillASuccess)
{
    // Zero capacities go with null array pointers: each count must come back 0, and the lack of
    // room must not turn into an error.
    T_RUNTIME_INFO_REQ st{};
    EXPECT_EQ(qktools_get_runtime_info(Die0(), &st), 0);
    EXPECT_EQ(st.info_head_num + st.zone_usage_num + st.process_info_num, 0u);
}

TEST_F(CTelemetryTest, ContainerTestFollowsTheProcessLevel)
{
    EXPECT_EQ(IsCurrentProcessInDocker(), 0);
    T_SIM_FAULT stRule;
    stRule.strKind = "field";
    stRule.nCode = QK_IOC_PCIE_FETCH;
    // Only the errcode field of the block is overwritten, at its offset, so the getter meets -19
    // as a status reported in the block.
    stRule.nOffset = offsetof(T_SMI_IOCTL_TRANS_DATA, errcode);
    stRule.nValue = -19;
    stRule.strWhen = "once";
    Fault(stRule);
    const std::string strOut = CaptureAt(DEBUG, [] { EXPECT_EQ(IsCurrentProcessInDocker(), -19); });
    EXPECT_NE(strOut.find("Get current process info failed."), std::string::npos);
    // The failure path returns before the closing message, so its absence shows that the function
    // left early.
    EXPECT_EQ(strOut.find("Leave IsCurrentProcessInDocker."), std::string::npos);
}

TEST_F(CTelemetryTest, PcieFetchReturnsTheDriverStatus)
{
    T_SIM_FAULT stRule;
    stRule.strKind = "errcode";
    stRule.nCode = QK_IOC_PCIE_FETCH;
    stRule.nValue = -5;
    Fault(stRule);
    qktools_ddr_bandwidth_t st{};
    const std::string strOut = CaptureAt(DEBUG, [&] { EXPECT_EQ(qktools_get_ddr_bandwidth(Die0(), &st, 0), -5); });
    EXPECT_NE(strOut.find("[DEBUG:] qktools_get_ddr_bandwidth failed. ret = -5"), std::string::npos)
        << strOut;
    // A failed fetch must not go on to print bandwidth figures from a structure that was never
    // filled.
    EXPECT_EQ(strOut.find("DDR bandwidth: MC["), std::string::npos);
}

TEST_F(CTelemetryTest, PcieFetchRefusedWithEpermTakesTheBlockStatus)
{
    Fault("errno", QK_IOC_PCIE_FETCH, EPERM);
    T_SMI_IOCTL_TRANS_DATA st{};
    st.die_index = DieIndex(0);
    st.flag = PCIE_CMD_FLAG_DIAG_COMMAND;
    // Set before the call and different from EPERM, so a result of -3 can only have come from the
    // block and not from errno.
    st.errcode = -3;
    EXPECT_EQ(qktools_ioctl_pcie_fetch_once(&st), -3);
}

TEST_F(CTelemetryTest, CountersChangeBetweenReadings)
{
    // make_unique value-initializes the structure, so the counters start at zero and whatever is
    // found in them was written by the getter.
    auto p1 = std::make_unique<qktools_heartbeat_count_t>();
    auto p2 = std::make_unique<qktools_heartbeat_count_t>();
    ASSERT_EQ(qktools_get_heartbeat_counts(Die0(), p1.get()), 0);
    ASSERT_EQ(qktools_get_heartbeat_counts(Die0(), p2.get()), 0);
    EXPECT_EQ(p1->die_index, DieIndex(0));
    EXPECT_NE(p1->count[0][0], p2->count[0][0]);
    EXPECT_GT(p1->count[0][5], p1->count[1][5]);   // sample 0 is the latest

    qktools_ddr_bandwidth_t stA{}, stB{};
    ASSERT_EQ(qktools_get_ddr_bandwidth(Die0(), &stA, 0), 0);
    ASSERT_EQ(qktools_get_ddr_bandwidth(Die0(), &stB, 0), 0);
    // One differing byte anywhere is enough, so this shows that the reading moved but not which
    // counter did; the next line checks one channel by itself.
    EXPECT_NE(std::memcmp(&stA, &stB, sizeof stA), 0);
    EXPECT_NE(stA.mc[3].upstream, 0u);

    qktools_pcie_bw_monitor_t stM1{}, stM2{};
    ASSERT_EQ(qktools_get_pcie_bw_monitor(Die0(), &stM1), 0);
    ASSERT_EQ(qktools_get_pcie_bw_monitor(Die0(), &stM2), 0);
    EXPECT_GT(stM2.link[0].upstream_count, stM1.link[0].upstream_count);
    EXPECT_GT(stM2.timestamp_ns, stM1.timestamp_ns);
}

TEST_F(CTelemetryTest, DdrMonitorCarriesTheSampleInterval)
{
    auto p = std::make_unique<qktools_ddr_bandwidth_monitor_t>();
    ASSERT_EQ(qktools_get_ddr_bandwidth_monitor(Die0(), p.get(), 2500), 0);
    EXPECT_EQ(p->sample_interval_us, 2500u);
    // The interval has no buffer of its own: it travels in the block's address field, and is also
    // found in the result.
    EXPECT_EQ(LastFetch().address, 2500u);
}

TEST_F(CTelemetryTest, CommandGettersSendTheirSubCommands)
{
    std::vector<uint8_t> vVideo(QK_VIDEO_COMMAND_SIZE, 0);
    const uint32_t nSub = 0x17;
    // The sub-command is the four bytes at offset 16 of the caller's buffer; 0x17 written there
    // must turn up as the block's address.
    std::memcpy(vVideo.data() + 16, &nSub, 4);
    EXPECT_EQ(qktools_video_command(Die0(), vVideo.data()), 0);
    T_SMI_IOCTL_TRANS_DATA st = LastFetch();
    EXPECT_EQ(st.address, 0x17u);
    EXPECT_EQ(st.input_buf.buf_size, QK_VIDEO_COMMAND_SIZE);
    // One buffer serves both directions, so the answer overwrites the command the caller passed
    // in.
    EXPECT_EQ(st.output_buf.buf_addr, st.input_buf.buf_addr);

    // Here the sub-command is the third word: the 2 becomes the address, and no data buffer goes
    // with it.
    const uint32_t anDiag[3] = {0, DieIndex(0), 2};
    EXPECT_EQ(qktools_diag_command(Die0(), anDiag), 0);
    st = LastFetch();
    EXPECT_EQ(st.address, 2u);
    // The OR is zero only if both addresses are zero.
    EXPECT_EQ(st.input_buf.buf_addr | st.output_buf.buf_addr, 0u);

    std::vector<uint8_t> vFlash(QK_FLASH_BURN_CONDITION_SIZE);
    EXPECT_EQ(qktools_check_flash_burn_condition(Die0(), vFlash.data()), 0);
    EXPECT_EQ(LastFetch().flag, PCIE_CMD_FLAG_FLASH_BURN_CONDITION);

    std::vector<uint8_t> vTable(QK_CONFIG_ADDRESSES_SIZE, 0xFF);
    EXPECT_EQ(qktools_get_config_addresses(Die0(), vTable.data()), 0);
    EXPECT_EQ(LastFetch().output_buf.buf_size, QK_CONFIG_ADDRESSES_SIZE);
}

TEST_F(CTelemetryTest, RdmaFdIsADescriptorOverCardMemory)
{
    T_RDMA_FD_CMD st{};
    st.size = 8192;
    st.addr = 0x100000;
    // Starts as an invalid descriptor, so a value of 0 or more must have been stored by the call.
    st.dma_buf_fd = -1;
    ASSERT_EQ(qktools_get_rdma_fd(Die0(), &st), 0);
    ASSERT_GE(st.dma_buf_fd, 0);
    EXPECT_EQ(CSimHost::OpenFdCount(), 1u);
    // The descriptor belongs to the caller, who has to close it; the count above shows one open
    // until then.
    EXPECT_EQ(CSysPort::Close(st.dma_buf_fd), 0);
}

struct T_GFX_CASE
{
    const char* pcName;
    int nDieIndex;   // -1 asks for every pf
    int nPf;
    uint32_t nPfNum;
};

// CTelemetryTest already is a gtest Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class CGfxTest : public CTelemetryTest, public ::testing::WithParamInterface<T_GFX_CASE>
{
};

TEST_P(CGfxTest, AsksForThePfsByDieIndex)
{
    // Only -1 is passed on as it stands. Any other value, such as the 5 of OnePf, just means one
    // die and is replaced by the real index of the first.
    const int nDie = GetParam().nDieIndex == -1 ? -1 : static_cast<int>(DieIndex(0));
    auto pUtil = std::make_unique<qktools_gfx_utilization_t>();
    ASSERT_EQ(qktools_get_gfx_utilization(nDie, GetParam().nPf, pUtil.get()), 0);
    EXPECT_EQ(pUtil->pf_num, GetParam().nPfNum);
    // Checks the last entry, so a list cut short or shifted shows. AllPfs: 128 entries, entry[127]
    // holds pf 127, and the nPf of 3 has no effect. OnePf: entry[0] holds pf 3, the one asked for.
    // A case with nPfNum 0 would index before the array.
    EXPECT_EQ(pUtil->entry[GetParam().nPfNum - 1].pf_index, GetParam().nDieIndex == -1 ? 127u : 3u);
    EXPECT_EQ(LastFetch().address, QK_GFX_UTILIZATION);
    EXPECT_EQ(LastFetch().input_buf.buf_size, sizeof(T_GFX_PF_LIST));

    auto pMem = std::make_unique<qktools_gfx_memory_usage_t>();
    ASSERT_EQ(qktools_get_gfx_memory_usage(nDie, GetParam().nPf, pMem.get()), 0);
    EXPECT_EQ(pMem->pf_num, GetParam().nPfNum);
    auto pCore = std::make_unique<qktools_gfx_core_utilization_t>();
    ASSERT_EQ(qktools_get_gfx_core_utilization(nDie, GetParam().nPf, pCore.get()), 0);
    EXPECT_EQ(pCore->pf_num, GetParam().nPfNum);
    auto pProc = std::make_unique<qktools_gfx_process_utilization_t>();
    ASSERT_EQ(qktools_get_gfx_process_utilization(nDie, GetParam().nPf, pProc.get()), 0);
    EXPECT_EQ(pProc->entry[0].proc_num, 1u);
    EXPECT_EQ(pProc->entry[0].proc[0].pid, static_cast<uint32_t>(::getpid()));
}

INSTANTIATE_TEST_SUITE_P(PfLists, CGfxTest,
                         ::testing::Values(T_GFX_CASE{"AllPfs", -1, 3, 128}, T_GFX_CASE{"OnePf", 5, 3, 1}),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

TEST_F(CTelemetryTest, ProcessMemoryUsageOfOnePf)
{
    auto p = std::make_unique<qktools_gfx_process_memory_usage_t>();
    ASSERT_EQ(qktools_get_gfx_process_memory_usage(Die0(), 0, p.get()), 0);
    EXPECT_EQ(p->pf_num, 1u);
    EXPECT_EQ(p->entry[0].proc_num, 1u);
    EXPECT_NE(p->entry[0].proc[0].proc_memory, 0u);
}

struct T_VF_CASE
{
    const char* pcName;
    uint32_t nType;
    uint32_t nBitmap;
    uint32_t nSize;
    int nExpect;
};

// Each Enough/Short pair sits one byte apart on the limit. For type 0, an empty bitmap passes with
// 12 bytes and the eight bits of 0xFF need 1036, which is 1024 more, or 128 a bit. UnknownType has
// ample room, so its refusal comes from the type.
const T_VF_CASE kastVf[] = {
    {"GfxEnough", 0, 0xFF, 1036, 0},      {"GfxShort", 0, 0xFF, 1035, -1},      {"GfxNoVfs", 0, 0, 12, 0},
    {"VideoEnough", 1, 0xFF, 8380416, 0}, {"VideoShort", 1, 0xFF, 8380415, -1}, {"GfxMemory", 2, 0x3, 64, 0},
    {"UnknownType", 3, 0xFF, 4096, -1},
};

class CVfPerfTest : public CTelemetryTest, public ::testing::WithParamInterface<T_VF_CASE>
{
};

TEST_P(CVfPerfTest, BufferSizeRules)
{
    const T_VF_CASE& stCase = GetParam();
    std::vector<uint8_t> vOut(stCase.nSize);
    qktools_vf_perf_info_t stReq{0, stCase.nType, stCase.nBitmap};
    if (stCase.nExpect < 0)
    {
        EXPECT_EQ(qktools_vf_perf_read(Die0(), &stReq, vOut.data(), stCase.nSize), stCase.nExpect);
        // The refusal has to come before any request is sent: a short buffer must never reach the
        // driver.
        EXPECT_TRUE(Sent().empty());
        return;
    }
    EXPECT_EQ(qktools_vf_perf_read(Die0(), &stReq, vOut.data(), stCase.nSize), 0);
    // Indexed by nType. Type 3 expects -1 and has returned above, so 0 to 2 get here; a new type
    // that succeeds needs its flag added.
    const uint32_t anFlag[] = {PCIE_CMD_FLAG_VF_PERF, PCIE_CMD_FLAG_VF_VIDEO_PERF, PCIE_CMD_FLAG_VF_GFX_MEM_USAGE};
    EXPECT_EQ(LastFetch().flag, anFlag[stCase.nType]);
    qktools_vf_perf_info_t stHead;
    // The output begins with a head that repeats the request's type and bitmap. It is copied out
    // because the buffer is plain bytes.
    std::memcpy(&stHead, vOut.data(), sizeof stHead);
    EXPECT_EQ(stHead.info_type, stCase.nType);
    EXPECT_EQ(stHead.vf_bitmap, stCase.nBitmap);
}

INSTANTIATE_TEST_SUITE_P(Sizes, CVfPerfTest, ::testing::ValuesIn(kastVf),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

TEST_F(CTelemetryTest, VfPerfRefusesNullArguments)
{
    uint8_t ab[64];
    qktools_vf_perf_info_t st{0, 0, 1};
    EXPECT_EQ(qktools_vf_perf_read(Die0(), nullptr, ab, sizeof ab), -1);
    EXPECT_EQ(qktools_vf_perf_read(Die0(), &st, nullptr, sizeof ab), -1);
    EXPECT_TRUE(Sent().empty());
}

TEST_F(CTelemetryTest, WholeBufferGettersSendTheSameBlockWhateverTheirArgument)
{
    std::vector<uint8_t> vGuest(QK_GUEST_OS_INFO_SIZE);
    EXPECT_EQ(qktools_get_guest_os_info(Die0(), 1, vGuest.data()), 0);
    const T_SMI_IOCTL_TRANS_DATA st1 = LastFetch();
    EXPECT_EQ(qktools_get_guest_os_info(Die0(), 99, vGuest.data()), 0);
    const T_SMI_IOCTL_TRANS_DATA st2 = LastFetch();
    // The whole blocks can be compared because both calls use the same vector: the block carries
    // its address, and a second buffer would make them differ. Arguments 1 and 99 thus leave no
    // trace in the request.
    EXPECT_EQ(std::memcmp(&st1, &st2, sizeof st1), 0);
    EXPECT_EQ(st1.output_buf.buf_size, QK_GUEST_OS_INFO_SIZE);
    std::vector<uint8_t> vMem(QK_VF_GFX_MEM_USAGE_SIZE);
    EXPECT_EQ(qktools_get_vf_gfx_mem_usage(Die0(), 7, vMem.data()), 0);
    EXPECT_EQ(LastFetch().flag, PCIE_CMD_FLAG_VF_GFX_MEM_USAGE);
}

} // namespace
