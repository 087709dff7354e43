// The device table's rows and cells, and the bandwidth text.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "ProfilerTestSupport.h"
#include "device/Device.h"
#include "device/Die.h"

using namespace qktest;

namespace {

struct T_BW_CASE
{
    uint64_t nMBps;
    const char* pcText;
};

class CBandwidthText : public ::testing::TestWithParam<T_BW_CASE>
{
};

} // namespace

// The unit changes at 1024, not at 1000: 1023 is still printed in MB/s. 1536 / 1024 is 1.50, and
// 2047 / 1024 is about 1.999, which two decimals round to 2.00.
TEST_P(CBandwidthText, GigabytesFromOneOn)
{
    EXPECT_EQ(BandwidthText(GetParam().nMBps), GetParam().pcText);
}
// The test names are built from the values, so each value may appear only once in the list; gtest
// does not accept duplicate names.
INSTANTIATE_TEST_SUITE_P(Profiler, CBandwidthText,
                         ::testing::Values(T_BW_CASE{0, "0.00 MB/s"}, T_BW_CASE{1023, "1023.00 MB/s"},
                                           T_BW_CASE{1024, "1.00 GB/s"}, T_BW_CASE{1536, "1.50 GB/s"},
                                           T_BW_CASE{2047, "2.00 GB/s"}),
                         [](const auto& oInfo) { return "MBps" + std::to_string(oInfo.param.nMBps); });

namespace {

class CKw100ThreeDies : public CProfilerFixture
{
protected:
    T_PROFILER_HOST Host() const override { return {"kw100", 1, 3}; }
};

} // namespace

TEST_F(CKw100ThreeDies, OneFullRowAndShortRowsUnderOneDashLine)
{
    ASSERT_EQ(Init({"list"}), -1);
    // The AI node of die 2 has no name.
    Case().m_vecDevInfo[0]->vecDie[2]->pDie->m_tDieInfo.node_qkcc.name[0] = '\0';
    const std::string strOut = Output([] { Case().PrintDeviceList(); });
    // The whole table is compared, spaces included, so a change to any column width shows here.
    // Device, card type and serial number stand only in the row of the first die, and the cleared
    // name is printed as "N/A" rather than as a gap.
    EXPECT_EQ(strOut,
              std::string(104, '=') + "\n"
              "Dev      Card_Type               SN      Die    AI_Node       Video_Node      PCIe_Bus_Id       DieIndex\n"
              + std::string(104, '-') + "\n"
              "0            KW100      QKSIM000001        0      qkcc0         qkvideo0     0000:10:00.0     0x00000000\n"
              "                                           1      qkcc1         qkvideo1     0000:10:00.0     0x01000001\n"
              "                                           2        N/A         qkvideo2     0000:10:00.0     0x02000002\n"
              + std::string(104, '=') + "\n\n");
}

namespace {

class CFullSerial : public CProfilerFixture
{
protected:
    T_PROFILER_HOST Host() const override
    {
        T_PROFILER_HOST t{"kw100", 1};
        t.strSerial = std::string(32, 'S');   // fills its field: no terminator in the driver's record
        return t;
    }
};

} // namespace

TEST_F(CFullSerial, TextWithoutTerminatorEndsAtItsField)
{
    ASSERT_EQ(Init({"list"}), -1);
    const std::string strOut = Output([] { Case().PrintDeviceList(); });
    // The serial number has to stop after 32 characters and be followed by the padding of the die
    // column. Being longer than its column, it is printed in full and pushes the rest of the row
    // to the right.
    EXPECT_NE(strOut.find("KW100 " + std::string(32, 'S') + "        0      qkcc0"), std::string::npos) << strOut;
}

namespace {

class CKx100Card : public CProfilerFixture
{
protected:
    T_PROFILER_HOST Host() const override { return {"kx100", 1}; }
};

} // namespace

TEST_F(CKx100Card, NeitherPfNorVfHasNoRole)
{
    ASSERT_EQ(Init({"list"}), -1);
    // A reference, because the table has to read the changed flags from the record itself;
    // changing a copy would have no effect.
    auto& tFlags = Case().m_vecDevInfo[0]->pFirstDie->pDev->m_tDeviceInfo.dev_vfpf_flag;
    tFlags.is_physfn = 0;
    tFlags.is_virtfn = 0;
    const std::string strOut = Output([] { Case().PrintDeviceList(); });
    // Only the start of the row is compared: with both flags cleared, the role and the ids read
    // "N/A" while the rest of the row is printed as usual.
    EXPECT_NE(strOut.find("    0        KX100       0   N/A       0000:10:00.0   N/A                     qkcc0"),
              std::string::npos)
        << strOut;
}

namespace {

struct T_START_CASE
{
    const char* pcName;
    std::vector<std::string> vecWords;
    const char* pcSaid;
};

void PrintTo(const T_START_CASE& t, std::ostream* pOs) { *pOs << t.pcName; }

class CMonitorStart : public CKx100Card, public ::testing::WithParamInterface<T_START_CASE>
{
};

} // namespace

// Init gets words it accepts, and the value is spoilt only afterwards, so the failure arises in
// Start and not in an earlier check.
TEST_P(CMonitorStart, MonitorThatCannotStartFailsTheRun)
{
    ASSERT_EQ(Init(GetParam().vecWords), -1);
    // A value past int makes the monitor's start throw, as a buffer it cannot have does.
    Case().m_tCmd.strValue = "99999999999";
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    const int nRet = Case().Start();
    (void)::testing::internal::GetCapturedStdout();
    const std::string strErr = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(nRet, -1);
    EXPECT_NE(strErr.find(GetParam().pcSaid), std::string::npos) << strErr;
    // The return value is not enough: the run flag must be down too, or whatever waits on it would
    // carry on after the failed start.
    EXPECT_FALSE(ProfilerApp::GetInstance()->IsRunning());
}

// The two commands reach different messages, which also differ in the case of "Start". The
// expected text ends at the bracket, so the reason behind it may vary.
const T_START_CASE kaStarts[] = {
    {"Video", {"video", "0"}, "[ERROR]:Start video monitor fail("},
    {"VgpuVideo", {"vgpu", "video", "0"}, "[ERROR]:start query monitor fail("},
};
INSTANTIATE_TEST_SUITE_P(Profiler, CMonitorStart, ::testing::ValuesIn(kaStarts),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

namespace {

class CKx100CardWithVf : public CProfilerFixture
{
protected:
    // One card with the preset's dies (0) and one virtual function, which gives two records: one
    // physical, one virtual.
    T_PROFILER_HOST Host() const override { return {"kx100", 1, 0, 1}; }
};

} // namespace

// The ids column reads package, device-function, physical and virtual function in that order; every id
// differs from the others, so two printed in each other's place show.
TEST_F(CKx100CardWithVf, IdsOfEachFunctionInTheirOrder)
{
    ASSERT_EQ(Init({"list"}), -1);
    const auto& vecDie = Case().m_vecDevInfo[0]->vecDie;
    ASSERT_EQ(vecDie.size(), 2u);
    // The ids are overwritten after Init, so the physical function should read 5:6:7:- and the
    // virtual one 5:9:7:3. The vfn of 0 on the physical function is printed as a dash.
    for (const auto& pDie : vecDie)
    {
        const bool bVf = pDie->pDev && IsVirtualFunction(*pDie->pDev);
        pDie->tFuncInfo.pkg_id = 5;
        pDie->tFuncInfo.devfn = bVf ? 9 : 6;
        pDie->tFuncInfo.pfn = 7;
        pDie->tFuncInfo.vfn = bVf ? 3 : 0;
    }
    const std::string strOut = Output([] { Case().PrintDeviceList(); });
    // Returns the whole line that contains the text, or an empty string when it is missing, in
    // which case the search for the role fails as well.
    const auto LineWith = [&](const char* pc) {
        const size_t nAt = strOut.find(pc);
        if (nAt == std::string::npos)
            return std::string();
        // On the first line rfind finds no newline and returns npos; adding 1 wraps it to 0, the
        // start of the output.
        const size_t nStart = strOut.rfind('\n', nAt) + 1;
        return strOut.substr(nStart, strOut.find('\n', nAt) - nStart);
    };
    // The role is looked for in the same line as the ids, so roles swapped between the two rows
    // would be noticed.
    EXPECT_NE(LineWith("5:6:7:-").find(" PF"), std::string::npos) << strOut;
    EXPECT_NE(LineWith("5:9:7:3").find(" VF "), std::string::npos) << strOut;
}
