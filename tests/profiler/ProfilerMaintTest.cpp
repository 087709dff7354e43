// Maintenance operations against a simulated host: the reboot prompt and summary, the clock rules.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>
#include <string>

#include "ProfilerTestSupport.h"
#include "device/Device.h"
#include "driver/RequestCodes.h"
#include "driver/SmiCommands.h"

using namespace qktest;

namespace {

/// Standard input reads strText for the scope.
class CStdinText
{
public:
    // The whole text goes into the pipe before anything reads it, so it has to fit the pipe's
    // buffer. The write end is closed right after, so a reader meets end of file behind the text
    // instead of waiting for more.
    explicit CStdinText(const std::string& strText)
    {
        int anPipe[2];
        // Without a pipe m_nSaved stays -1, and the destructor then puts nothing back.
        if (::pipe(anPipe) != 0)
            return;
        (void)!::write(anPipe[1], strText.data(), strText.size());
        ::close(anPipe[1]);
        // The real input has to be duplicated before dup2 replaces descriptor 0, or there would be
        // nothing left to restore.
        m_nSaved = ::dup(STDIN_FILENO);
        ::dup2(anPipe[0], STDIN_FILENO);
        ::close(anPipe[0]);
        // The end-of-file mark stays on the stdio stream, not on the descriptor. A case that read
        // to the end, such as the empty answer, would otherwise make the next read fail at once.
        std::clearerr(stdin);
    }
    ~CStdinText()
    {
        if (m_nSaved >= 0)
        {
            ::dup2(m_nSaved, STDIN_FILENO);
            ::close(m_nSaved);
        }
        std::clearerr(stdin);
    }

private:
    int m_nSaved = -1;
};

struct T_ANSWER_CASE
{
    const char* pcName;
    std::string strAnswer;
    bool bRebooted;
};

void PrintTo(const T_ANSWER_CASE& t, std::ostream* pOs) { *pOs << t.pcName; }

// The whole answer decides, in any letter case: "yEs" passes even without a newline, "yesplease"
// does not pass for its first three letters, and end of file with no answer counts as no.
const T_ANSWER_CASE kaAnswers[] = {
    {"Y", "Y\n", true},       {"LowerY", "y\n", true},  {"Yes", "yes\n", true},
    {"MixedYes", "yEs", true}, {"No", "no\n", false},   {"Other", "yesplease\n", false},
    {"Nothing", "", false},
};

// CProfilerFixture already is a gtest fixture, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class CRebootPrompt : public CProfilerFixture, public ::testing::WithParamInterface<T_ANSWER_CASE>
{
};

const std::string kstrPrompt = "make sure no business process running(skip this step by [-y] option)[Y|yes|N|no]: ";

} // namespace

TEST_P(CRebootPrompt, OnlyYesReboots)
{
    // Here -1 is the good result: the helper starts from it and replaces it only when the parser
    // refuses the words or a ProfilerExit is caught.
    ASSERT_EQ(Init({"list"}), -1);
    CStdinText oIn(GetParam().strAnswer);
    // Starts at -1 so that the 0 expected below must come from PcieReboot. Declining also returns
    // 0, since nothing failed.
    int nFailed = -1;
    const std::string strOut = Output([&] { nFailed = Case().PcieReboot(0); });
    EXPECT_EQ(nFailed, 0);
    // The comparison is exact, so a declined prompt must print nothing more. A pipe echoes no
    // answer, which is why the success line follows the prompt directly.
    EXPECT_EQ(strOut, kstrPrompt + (GetParam().bRebooted ? "pcie reboot success in dev0\nPcie reboot success!\n" : ""));
}
INSTANTIATE_TEST_SUITE_P(Profiler, CRebootPrompt, ::testing::ValuesIn(kaAnswers),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

TEST_F(CProfilerFixture, YesOptionSkipsThePrompt)
{
    ASSERT_EQ(Init({"-y", "list"}), -1);
    // No CStdinText here: with -y nothing may be asked, and a prompt would show up as extra text
    // in the exact comparison.
    const std::string strOut = Output([] { Case().PcieReboot(0); });
    EXPECT_EQ(strOut, "pcie reboot success in dev0\nPcie reboot success!\n");
}

namespace {

class CSplitCard : public CProfilerFixture
{
protected:
    T_PROFILER_HOST Host() const override { return {"kw100", 1, 3}; }
};

} // namespace

TEST_F(CSplitCard, FailedDevicesListedOnceInTheSummary)
{
    ASSERT_EQ(Init({"list"}), -1);
    // A card whose dies came in several driver records is rebooted die by die.
    Case().m_vecDevInfo[0]->pFirstDie->pDev->m_tExtDevInfo.multi_record = 1;
    // Dies 1 and 2 each get a fault of their own and die 0 gets none, so success and failure both
    // occur within one device.
    for (const uint32_t nSeq : {1u, 2u})
    {
        qktools::sim::T_SIM_FAULT st;
        st.strKind = "errcode";   // the driver's error code for that die's reboot
        st.nValue = -EIO;
        st.onDieIndex = DieIndex(nSeq);
        st.onFlag = qktools::PCIE_CMD_FLAG_PCIE_REBOOT;
        Fault(st);
    }
    int nFailed = -1;
    const std::string strOut = Output([&] { nFailed = Case().PcieReboot(1); });
    // The result counts devices, not dies: two dies failed, but both belong to dev0.
    EXPECT_EQ(nFailed, 1);
    EXPECT_NE(strOut.find("pcie reboot success in dev0.die0\n"), std::string::npos) << strOut;
    EXPECT_NE(strOut.find("pcie reboot fail in dev0.die1(ret="), std::string::npos) << strOut;
    EXPECT_NE(strOut.find("pcie reboot fail in dev0.die2(ret="), std::string::npos) << strOut;
    // One string spans both lines on purpose. The newline right after "dev 0" fails the test if
    // the summary names the device a second time for its second failed die.
    EXPECT_NE(strOut.find("pcie reboot fail in dev0\n[ERROR]: Pcie reboot fail in dev 0\n"), std::string::npos) << strOut;
}

namespace {

struct T_CLOCK_CASE
{
    const char* pcName;
    const char* pcPreset;
    std::string strCardType;
    int nClock;
    size_t nRequests;   // clock messages sent
};

void PrintTo(const T_CLOCK_CASE& t, std::ostream* pOs) { *pOs << t.pcName; }

// The kw100 preset has two dies and gets one message for each, while kx100 gets one for the
// device. With QK1M on kw100, clock 0 is skipped but clock 1 still sends two, so the skip depends
// on card and clock together.
const T_CLOCK_CASE kaClocks[] = {
    {"Kw100EveryDie", "kw100", "", 0, 2},
    {"Kw100NoAiSkipsOclk", "kw100", "QK1M", 0, 0},
    {"Kw100NoAiOtherClock", "kw100", "QK1M", 1, 2},
    {"Kx100OnceOnTheDevice", "kx100", "", 9, 1},
    {"Kx100NoGfxSkipsGclk", "kx100", "QM600", 9, 0},
    {"Kx100NoAiSkipsOclk", "kx100", "QK1M", 22, 0},
    {"OutsideTheMask", "kw100", "", 40, 0},
};

class CSetClock : public CProfilerFixture, public ::testing::WithParamInterface<T_CLOCK_CASE>
{
protected:
    T_PROFILER_HOST Host() const override
    {
        T_PROFILER_HOST t{GetParam().pcPreset, 1};
        t.strCardType = GetParam().strCardType;
        return t;
    }
};

} // namespace

TEST_P(CSetClock, SkipRulesOfTheFamily)
{
    ASSERT_EQ(Init({"list"}), -1);
    // Logging is switched off for the whole test program, so the lines counted below exist only
    // because the level is raised to INFO here.
    const std::string strOut = CaptureAt(qktools::INFO, [] { Case().SetClock(GetParam().nClock, 800, 0); });
    size_t nLines = 0;
    // Each search resumes one character behind the last hit, so every occurrence is counted once
    // and the loop ends at npos.
    for (size_t nAt = strOut.find(" set clk ret("); nAt != std::string::npos; nAt = strOut.find(" set clk ret(", nAt + 1))
        ++nLines;
    EXPECT_EQ(nLines, GetParam().nRequests) << strOut;
    // The count says nothing about the outcome, so a minus sign right behind ")=" is looked for as
    // the mark of a negative result.
    EXPECT_EQ(strOut.find(")=-"), std::string::npos) << "a clock message failed: " << strOut;
}
INSTANTIATE_TEST_SUITE_P(Profiler, CSetClock, ::testing::ValuesIn(kaClocks),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });
