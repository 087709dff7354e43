// A runtime library that cannot be found, or lacks entry points: the queries say so and go on.
// The library search path is fixed when a process starts, so these run the queries in a probe
// program started with the search path of each case.

#include <gmock/gmock.h>

#include "RuntimeTestSupport.h"

using namespace qktest;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

/// Runs the probe for a device through its die word, with LD_LIBRARY_PATH as given and the rest of
/// this process's environment (QKTOOLS_SIM among it); standard error joins the output.
CChildResult RunProbe(const std::string& strLibPath, uint32_t nDev, uint32_t nDieIndex)
{
    return RunProgram({QK_RUNTIME_PROBE, std::to_string(nDev), std::to_string(nDieIndex)},
                      {{"LD_LIBRARY_PATH", strLibPath}});
}

class CRuntimeProbeTest : public CRuntimeFixture
{
protected:
    void SetUp() override
    {
        CRuntimeFixture::SetUp();
        T_RT_DESC st;
        st.vDies = {T_RT_DIE{0, 5000, {{{100, 50}, {100, 50}, {100, 50}, {100, 50}, {100, 50}}}}};
        st.bRefuse = true;
        st.strExtra = R"("video_version": "vcodec 5.1.0")";
        SetRuntime(st);
    }
};

} // namespace

TEST_F(CRuntimeProbeTest, FullStandInsAnswerEveryQuery)
{
    const CChildResult st = RunProbe(QK_STANDIN_DIR, 0, DieIndex(0));
    ASSERT_EQ(st.nStatus, 0) << st.strOut;
    EXPECT_THAT(st.strOut, HasSubstr("ddr_usage total_size=5000 reserved=4600"));
    EXPECT_THAT(st.strOut, HasSubstr("total_free total=400 free=200"));
    EXPECT_THAT(st.strOut, HasSubstr("model_list ret=0 size=0"));
    EXPECT_THAT(st.strOut, HasSubstr("ai_version \"qkcc 2.4.1\""));
    EXPECT_THAT(st.strOut, HasSubstr("video_version \"vcodec 5.1.0\""));
    EXPECT_THAT(st.strOut, Not(HasSubstr("CTextException")));
}

TEST_F(CRuntimeProbeTest, MissingLibrariesAreReportedAndLeaveOutputsEmpty)
{
    // The host directory holds no library: nothing on the search path has the file names.
    const CChildResult st = RunProbe(Dir(), 0, DieIndex(0));
    ASSERT_EQ(st.nStatus, 0) << st.strOut;
    EXPECT_THAT(st.strOut, HasSubstr(std::string("CTextException ") + qktools::QK_QKCCRT_LIB_NAME +
                                     ": cannot open shared object file"));
    EXPECT_THAT(st.strOut, HasSubstr("CTextException The qkccrt lib version is error."));
    EXPECT_THAT(st.strOut, HasSubstr("CTextException QkccGetDdrMemUage function is nullptr"));
    EXPECT_THAT(st.strOut, HasSubstr("QkccrtGetAllProcDdrFunc ret=0, pro_num=0, or proc_ddrs=nullptr."));
    EXPECT_THAT(st.strOut, HasSubstr("Error: 01"));
    EXPECT_THAT(st.strOut, HasSubstr("ddr_usage total_size=0 reserved=0"));
    EXPECT_THAT(st.strOut, HasSubstr("model_list ret=-1 size=0"));
    EXPECT_THAT(st.strOut, HasSubstr("ai_version \"\""));
    EXPECT_THAT(st.strOut, HasSubstr("CTextException dlerror open dll lib"));
    EXPECT_THAT(st.strOut, HasSubstr("video_version \"\""));
    EXPECT_THAT(st.strOut, HasSubstr("loaded 0"));
}

TEST_F(CRuntimeProbeTest, MissingEntryPointsAreReportedByEachQuery)
{
    // Here the runtime library has only init, deinit, the process count and ids, and get_version;
    // the video library exports nothing.
    const CChildResult st = RunProbe(QK_STANDIN_PARTIAL_DIR, 0, DieIndex(0));
    ASSERT_EQ(st.nStatus, 0) << st.strOut;
    EXPECT_THAT(st.strOut, Not(HasSubstr("cannot open shared object file")));
    EXPECT_THAT(st.strOut, HasSubstr("CTextException The qkccrt lib version is error."));
    EXPECT_THAT(st.strOut, HasSubstr("CTextException QkccGetDdrMemUage function is nullptr"));
    EXPECT_THAT(st.strOut, HasSubstr("QkccrtGetAllProcDdrFunc ret=0, pro_num=0, or proc_ddrs=nullptr."));
    EXPECT_THAT(st.strOut, HasSubstr("Error: 01"));   // no processes described
    EXPECT_THAT(st.strOut, HasSubstr("model_list ret=-1 size=0"));
    EXPECT_THAT(st.strOut, HasSubstr("ai_version \"qkcc 2.4.1\""));
    EXPECT_THAT(st.strOut, HasSubstr("CTextException QkccGetVesion function not exit."));
    EXPECT_THAT(st.strOut, HasSubstr("video_version \"\""));
}

TEST_F(CRuntimeProbeTest, MissingDdrEntryPointStopsTheBasicListWithItsText)
{
    T_RT_DESC stDesc;
    stDesc.vDies = {T_RT_DIE{0, 5000, {}}};
    stDesc.bRefuse = true;
    stDesc.vProcs = {T_RT_PROC{0, 4194305, 4194305, 0, 0, {0, 1, 0, 0, 0}, ""}};
    SetRuntime(stDesc);
    const CChildResult st = RunProbe(QK_STANDIN_PARTIAL_DIR, 0, DieIndex(0));
    ASSERT_EQ(st.nStatus, 0) << st.strOut;
    EXPECT_THAT(st.strOut, HasSubstr("CTextException m_pQkccrtGetDdrOfProcessFunc is null"));
    EXPECT_THAT(st.strOut, HasSubstr("process_list_basic 0"));
}
