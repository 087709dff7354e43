// Per-device process lists (container rules, the runtime library's lists) and the AI-model list,
// against real child processes and the simulated host's runtime description.

#include <gmock/gmock.h>

#include "RuntimeTestSupport.h"
#include "device/SMI.h"
#include "driver/RuntimeGetters.h"
#include "smi/ProcessList.h"
#include "smi/RuntimeInfo.h"

using namespace qktools;
using namespace qktest;
using ::testing::HasSubstr;

namespace {

constexpr uint32_t kNoSuchPid = 4194305;   // above every pid the kernel hands out
constexpr uint64_t kOwnNs = 7001;
constexpr uint64_t kOtherNs = 7002;

T_RT_DIE SmallDie(uint32_t nSeq)
{
    return T_RT_DIE{nSeq, 1 << 20, {{{100, 50}, {100, 50}, {100, 50}, {100, 50}, {100, 50}}}};
}

std::vector<uint32_t> Ids(const std::vector<T_PROC_INFO>& v)
{
    std::vector<uint32_t> vIds;
    for (const T_PROC_INFO& st : v)
        vIds.push_back(st.id);
    return vIds;
}

/// Children whose real pids stand for vpids in a container, and a host pid that has no /proc entry.
class CProcessListTest : public CRuntimeFixture
{
protected:
    void SetUp() override
    {
        CRuntimeFixture::SetUp();
        m_pOwn = std::make_unique<CChildProcess>(std::vector<std::string>{SleepPath(), "600"});
        m_pOther = std::make_unique<CChildProcess>(std::vector<std::string>{SleepPath(), "600"});
        ASSERT_GT(m_pOwn->Pid(), 0);
        ASSERT_GT(m_pOther->Pid(), 0);
    }
    void TearDown() override
    {
        m_pOwn.reset();
        m_pOther.reset();
        CRuntimeFixture::TearDown();
    }

    /// Device 0: one process of the caller's namespace, one of another and one holding only
    /// stream memory; device 1: one of the caller's namespace.
    T_RT_DESC InContainer()
    {
        T_RT_DESC st;
        st.vDies = {SmallDie(0), SmallDie(1)};
        st.nCallerLevel = 1;
        st.nCallerNs = kOwnNs;
        st.vProcs = {T_RT_PROC{0, kNoSuchPid, ProcId(*m_pOwn), 1, kOwnNs, {9, 1, 2, 3, 4}, ""},
                     T_RT_PROC{0, kNoSuchPid - 1, ProcId(*m_pOther), 1, kOtherNs, {0, 5, 0, 0, 0}, ""},
                     T_RT_PROC{1, kNoSuchPid - 2, ProcId(*m_pOther), 1, kOwnNs, {0, 7, 0, 0, 0}, ""}};
        return st;
    }

    std::unique_ptr<CChildProcess> m_pOwn;
    std::unique_ptr<CChildProcess> m_pOther;
};

} // namespace

TEST_F(CProcessListTest, ContainerCallerSeesOnlyItsNamespace)
{
    SetRuntime(InContainer());
    std::vector<T_PROC_INFO> vList{T_PROC_INFO{}, T_PROC_INFO{}};
    const std::string strOut = CaptureAt(INFO, [&] { GetProcessDdrList(0, &vList, DieWord(0), 0); });
    EXPECT_THAT(strOut, HasSubstr("is container=1"));
    EXPECT_EQ(IsCurrentProcessInDocker(), 1);   // the driver's record of the caller says the same
    ASSERT_EQ(vList.size(), 1u);
    EXPECT_EQ(vList[0].id, ProcId(*m_pOwn));   // id_select 0: the vpid
    EXPECT_EQ(vList[0].vpid, ProcId(*m_pOwn));
    EXPECT_EQ(vList[0].Name, "sleep");      // named by the vpid: the host pid has no /proc entry here
    EXPECT_EQ(vList[0].Mem, 10u);
    EXPECT_EQ(vList[0].level, 1u);
    EXPECT_EQ(vList[0].ns, kOwnNs);

    GetProcessDdrList(0, &vList, DieWord(0), 1);
    ASSERT_EQ(vList.size(), 1u);
    EXPECT_EQ(vList[0].id, kNoSuchPid);     // id_select 1: the host pid
    EXPECT_EQ(vList[0].Name, "sleep");

    // Through a die's channel the board type chooses: KW100 (0) vpids, KX100 (1) host pids.
    CSMI oSmi;
    oSmi.Init();
    oSmi.SetDevInfo(Die(0).nDevId, Die(0).nDieId, Die(0).nDieIndex);
    oSmi.m_nBoardType = 0;
    EXPECT_EQ(Ids(oSmi.GetProcessDdrList()), std::vector<uint32_t>{ProcId(*m_pOwn)});
    oSmi.m_nBoardType = 1;
    EXPECT_EQ(Ids(oSmi.GetProcessDdrList()), std::vector<uint32_t>{kNoSuchPid});
    oSmi.Release();
}

TEST_F(CProcessListTest, HostCallerSeesEveryNamespaceByHostPid)
{
    T_RT_DESC stDesc = InContainer();
    stDesc.nCallerLevel = 0;
    stDesc.vProcs[0].nPid = ProcId(*m_pOwn);
    stDesc.vProcs[0].nVpid = 11;
    stDesc.vProcs[1].nPid = ProcId(*m_pOther);
    stDesc.vProcs[1].nVpid = 12;
    stDesc.vProcs.push_back(T_RT_PROC{0, static_cast<uint32_t>(::getpid()), 0, 0, kOwnNs, {4096, 0, 0, 0, 0}, ""});
    SetRuntime(stDesc);
    std::vector<T_PROC_INFO> vList;
    GetProcessDdrList(0, &vList, DieWord(0), 0);
    ASSERT_EQ(Ids(vList), (std::vector<uint32_t>{ProcId(*m_pOwn), ProcId(*m_pOther), static_cast<uint32_t>(::getpid())}));
    EXPECT_EQ(vList[0].Name, "sleep");
    EXPECT_EQ(vList[1].Name, "sleep");
    EXPECT_EQ(vList[1].Mem, 5u);
    EXPECT_EQ(vList[2].Name, CommOf(static_cast<uint32_t>(::getpid())));
    EXPECT_EQ(vList[2].Mem, 0u);   // stream memory only

    // The older list: every process of the device by host pid, no namespace data.
    GetProcessDdrListBasic(0, &vList, DieWord(0));
    ASSERT_EQ(vList.size(), 3u);
    EXPECT_EQ(vList[0].id, ProcId(*m_pOwn));
    EXPECT_EQ(vList[0].Mem, 10u);
    EXPECT_EQ(vList[0].vpid, 11u);
    EXPECT_EQ(vList[0].ns, 0u);
    EXPECT_EQ(vList[0].level, 0u);
}

TEST_F(CProcessListTest, LibraryListUsesContainerPidsUnlessTheCallerIsListedOnTheHost)
{
    T_RT_DESC stDesc = InContainer();
    stDesc.bRefuse = true;
    stDesc.vProcs[0].strContainer = std::string(40, 'c');   // fills container_id without a NUL
    SetRuntime(stDesc);
    std::vector<T_PROC_INFO> vList;
    const std::string strOut = CaptureAt(INFO, [&] { GetProcessDdrList(0, &vList, DieWord(0), 1); });
    EXPECT_THAT(strOut, HasSubstr("container_id = " + std::string(16, 'c') + "\n"));
    ASSERT_EQ(Ids(vList), (std::vector<uint32_t>{ProcId(*m_pOwn), ProcId(*m_pOther)}));
    EXPECT_EQ(vList[0].Name, "sleep");
    EXPECT_EQ(vList[0].Mem, 10u);
    EXPECT_EQ(vList[0].level, 0u);
    EXPECT_EQ(vList[0].vpid, 0u);

    // The caller listed with equal ids: on the host, so host pids (without /proc entries: "N/A").
    const uint32_t nSelf = static_cast<uint32_t>(::getpid());
    stDesc.vProcs.push_back(T_RT_PROC{0, nSelf, nSelf, 0, 0, {0, 0, 0, 0, 0}, ""});
    SetRuntime(stDesc);
    GetProcessDdrList(0, &vList, DieWord(0), 1);
    ASSERT_EQ(Ids(vList), (std::vector<uint32_t>{kNoSuchPid, kNoSuchPid - 1, nSelf}));
    EXPECT_EQ(vList[0].Name, "N/A");
    EXPECT_EQ(JournalCount(std::string("load ") + QK_QKCCRT_LIB_NAME), 1u);
    EXPECT_EQ(QkccrtUseCount(0), 0u);
}

TEST_F(CProcessListTest, BasicLibraryListAndARuntimeWithoutProcesses)
{
    T_RT_DESC stDesc = InContainer();
    stDesc.bRefuse = true;
    stDesc.vProcs[0].nPid = ProcId(*m_pOwn);
    SetRuntime(stDesc);
    std::vector<T_PROC_INFO> vList;
    GetProcessDdrListBasic(0, &vList, DieWord(0));
    ASSERT_EQ(Ids(vList), (std::vector<uint32_t>{ProcId(*m_pOwn), kNoSuchPid - 1}));
    EXPECT_EQ(vList[0].Name, "sleep");
    EXPECT_EQ(vList[0].Mem, 10u);
    EXPECT_EQ(vList[1].Name, "N/A");
    EXPECT_EQ(vList[1].Mem, 5u);

    stDesc.vProcs.clear();
    SetRuntime(stDesc);
    ::testing::internal::CaptureStdout();
    GetProcessDdrListBasic(0, &vList, DieWord(0));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Error: 01\n");
    EXPECT_TRUE(vList.empty());
    EXPECT_EQ(QkccrtUseCount(0), 0u);
}

TEST_F(CProcessListTest, HotplugFlagGivesEmptyListsWhenTheDriverRefuses)
{
    T_RT_DESC stDesc = InContainer();
    stDesc.bRefuse = true;
    SetRuntime(stDesc);
    SetHotplugFlag(1);
    std::vector<T_PROC_INFO> vList{T_PROC_INFO{}};
    EXPECT_EQ(GetProcessDdrList(0, &vList, DieWord(0), 0), 0);
    EXPECT_TRUE(vList.empty());
    vList.resize(1);
    EXPECT_EQ(GetProcessDdrListBasic(0, &vList, DieWord(0)), 0);
    EXPECT_TRUE(vList.empty());
    std::vector<T_AI_MODEL_INFO> vModels(1);
    EXPECT_EQ(GetAiModelList(0, &vModels), 0);
    EXPECT_TRUE(vModels.empty());
    EXPECT_FALSE(RuntimeLibMapped());
    EXPECT_TRUE(Journal().empty());
}

TEST_F(CRuntimeFixture, ModelListComesFromTheLibraryWithBoundedTexts)
{
    const std::string strLongMd5(40, 'm');    // fills md5[33] without a NUL
    const std::string strLongName(300, 'n');  // fills name[295] without a NUL
    T_RT_DESC stDesc;
    stDesc.vDies = {SmallDie(0), SmallDie(1)};
    stDesc.strExtra = R"("models": [
        {"runtime_dev": 1, "md5": "0123abcd", "name": "resnet50", "total": 7, "active": 3},
        {"runtime_dev": 1, "md5": "ffff", "name": "", "total": 9, "active": 9},
        {"runtime_dev": 0, "md5": "eeee", "name": "other", "total": 1, "active": 1},
        {"runtime_dev": 1, "md5": ")" + strLongMd5 + R"(", "name": ")" + strLongName + R"(", "total": 1, "active": 2}])";
    SetRuntime(stDesc);   // the driver answers: the model list asks the library all the same
    std::vector<T_AI_MODEL_INFO> vModels;
    EXPECT_EQ(GetAiModelList(1, &vModels), 0);
    ASSERT_EQ(vModels.size(), 3u);
    EXPECT_STREQ(vModels[0].model, "0123abcd(resnet50)");
    EXPECT_EQ(vModels[0].active, 3u);
    EXPECT_EQ(vModels[0].total, 7u);
    const T_AI_MODEL_INFO stZero{};
    EXPECT_EQ(std::memcmp(&vModels[1], &stZero, sizeof stZero), 0);
    EXPECT_EQ(std::string(vModels[2].model), std::string(33, 'm') + "(" + std::string(295, 'n') + ")");
    EXPECT_EQ(vModels[2].active, 2u);

    CSMI oSmi;
    oSmi.Init();
    oSmi.SetDevInfo(Die(1).nDevId, Die(1).nDieId, Die(1).nDieIndex);
    EXPECT_EQ(oSmi.GetAiModelList().size(), 3u);
    std::vector<T_AI_MODEL_INFO> vByRef;
    EXPECT_EQ(oSmi.GetAiModelList(vByRef), 0);
    EXPECT_EQ(vByRef.size(), 3u);
    oSmi.Release();
    EXPECT_EQ(JournalCount(std::string("load ") + QK_QKCCRT_LIB_NAME), 1u);
    EXPECT_EQ(QkccrtUseCount(1), 0u);
}

TEST_F(CRuntimeFixture, ModelListReportsTheRuntimeStatus)
{
    T_RT_DESC stDesc;
    stDesc.vDies = {SmallDie(0)};
    SetRuntime(stDesc);
    std::vector<T_AI_MODEL_INFO> vModels(2);
    EXPECT_EQ(GetAiModelList(1, &vModels), -19);   // the runtime knows no device 1
    EXPECT_TRUE(vModels.empty());
    EXPECT_EQ(GetAiModelList(0, &vModels), 0);     // a device without models
    EXPECT_TRUE(vModels.empty());
}

TEST_F(CRuntimeFixture, LibraryIsLoadedOnceAndEachDeviceInitialisedOnceAcrossQueries)
{
    T_RT_DESC stDesc;
    stDesc.vDies = {SmallDie(0), SmallDie(1)};
    stDesc.bRefuse = true;
    SetRuntime(stDesc);
    // The caller holds each device across its queries: its first use initialises, its last releases.
    ASSERT_EQ(LoadQkccrtLib(), 0);
    QkccrtInit(0);
    QkccrtInit(1);
    for (uint32_t nDev = 0; nDev < 2; ++nDev)
    {
        T_DDR_USAGE stUsage{};
        uint64_t nReserved = 0;
        uint64_t nTotal = 0;
        uint64_t nFree = 0;
        std::vector<T_PROC_INFO> vList;
        std::vector<T_AI_MODEL_INFO> vModels;
        GetDdrUsage(nDev, &stUsage, &nReserved, DieWord(nDev));
        EXPECT_EQ(stUsage.ddr_total_size, 1u << 20);
        GetDdrTotalFree(nDev, &nTotal, &nFree, DieWord(nDev));
        EXPECT_EQ(nTotal, 400u);
        GetProcessDdrList(nDev, &vList, DieWord(nDev), 0);
        GetProcessDdrListBasic(nDev, &vList, DieWord(nDev));
        GetAiModelList(nDev, &vModels);
    }
    EXPECT_EQ(QkccrtUseCount(0), 1u);
    QkccrtDeinit(0);
    QkccrtDeinit(1);
    std::string strVersion;
    GetAiVersion(strVersion, DieWord(0));   // takes the version and unloads
    EXPECT_EQ(strVersion, stDesc.strVersion);
    EXPECT_FALSE(RuntimeLibMapped());
    const std::string strLoad = std::string("load ") + QK_QKCCRT_LIB_NAME;
    EXPECT_EQ(Journal(), (std::vector<std::string>{strLoad, "init 0", "init 1", "deinit 0", "deinit 1",
                                                   std::string("unload ") + QK_QKCCRT_LIB_NAME}));
}
