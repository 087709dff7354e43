// The JSON result files of the timeline command: which passes write, how files are numbered, and a
// file that cannot be written keeping its events for the next one.

#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <filesystem>
#include <fstream>
#include <chrono>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ConditionVariable.h"
#include "profiler_app.h"
#include "profiler_case.h"
#include "profiler_exit.h"

namespace fs = std::filesystem;

namespace {

class CJsonFiles : public ::testing::Test
{
protected:
    // Every test gets its own directory: mkdtemp replaces the XXXXXX inside strTemplate itself, so
    // the string holds the real path afterwards. The case is a singleton, so its file count and
    // pending events are cleared here, which is why the first file of a test has number 0.
    void SetUp() override
    {
        std::string strTemplate = ::testing::TempDir() + "qkjson_XXXXXX";
        ASSERT_NE(::mkdtemp(strTemplate.data()), nullptr);
        m_strDir = strTemplate;
        App().m_bGiven.fill(0);
        App().m_bGiven[OPT_JSON] = 1;
        Case().m_strJsonDir = m_strDir;
        Case().m_nJsonFileCount = 0;
        Case().m_tJson.Clear();
    }
    void TearDown() override
    {
        App().m_bGiven.fill(0);
        Case().m_strJsonDir.clear();
        std::error_code ec;
        // The error_code overload reports a failure without throwing; a test may have removed the
        // directory already.
        fs::remove_all(m_strDir, ec);
    }
    static void Send(int nSn)
    {
        rapidjson::Document o;
        o.SetObject();
        o.AddMember("sn", nSn, o.GetAllocator());
        ASSERT_EQ(Case().SendJson(o), 0);
    }
    /// Sequence number -> file text, of the files in the directory.
    std::map<std::string, std::string> Files() const
    {
        std::map<std::string, std::string> map;
        for (const auto& o : fs::directory_iterator(m_strDir))
        {
            const std::string strStem = o.path().stem().string();
            std::ifstream oIn(o.path());
            // The stem ends in an underscore and the file number; what follows the last underscore
            // becomes the key, whatever stands before it.
            map[strStem.substr(strStem.rfind('_') + 1)] =
                std::string(std::istreambuf_iterator<char>(oIn), std::istreambuf_iterator<char>());
        }
        return map;
    }
    static ProfilerApp& App() { return *ProfilerApp::GetInstance(); }
    static ProfilerCase& Case() { return *ProfilerCase::GetInstance(); }

    std::string m_strDir;
};

TEST_F(CJsonFiles, StopWritesWhatTheCollectorsTookInTheirLastPass)
{
    // A collector sees the cleared run flag only when its pass ends, and emits that pass's events
    // first: the stop's file must hold them.
    const int nCmd = Case().m_tCmd.nCmdId;
    Case().m_tCmd.nCmdId = PROFILER_CMD_TIMELINE;
    App().SetRunFlag();
    // The 200 ms between the cleared flag and Send(7) give a stop that does not wait enough time
    // to write too early; the file holds 7 only if the collector was joined first.
    ASSERT_EQ(StartTimelineThread([](std::shared_ptr<CConditionVariable> pSignal) {
                  pSignal->Notify();
                  while (ProfilerApp::GetInstance()->IsRunning())
                      std::this_thread::sleep_for(std::chrono::milliseconds(1));
                  std::this_thread::sleep_for(std::chrono::milliseconds(200));   // the rest of its pass
                  Send(7);
              }),
              0);
    App().Stop();
    JoinCollectorThreads();   // whatever a failed check left running
    Case().m_tCmd.nCmdId = nCmd;
    const auto map = Files();
    ASSERT_EQ(map.size(), 1U);
    EXPECT_NE(map.begin()->second.find("{\"sn\":7}"), std::string::npos) << map.begin()->second;
}

TEST_F(CJsonFiles, StopThatCannotWriteItsFileFailsTheRun)
{
    Send(1);
    std::error_code ec;
    // With the directory gone, the stop has an event to write and nowhere to put it.
    fs::remove_all(m_strDir, ec);
    ::testing::internal::CaptureStderr();
    App().Stop();
    const std::string strErr = ::testing::internal::GetCapturedStderr();
    const int nStatus = App().ExitStatus();
    // The app is shared with later tests, so the status is read first and then reset.
    App().ResetExitStatus();
    EXPECT_EQ(nStatus, PROFILER_STATUS_OUTPUT);
    EXPECT_NE(strErr.find("[ERROR]:write json fail(cannot write " + m_strDir + "/"), std::string::npos) << strErr;
}

// Each round sends before it writes, so a pass's own event is in its file: pass 5 writes 0 to 5,
// six events because pass 0 writes nothing, and pass 10 writes 6 to 10. WriteJsonFile takes no
// pass number and writes the remaining 11 at once.
TEST_F(CJsonFiles, EveryFifthPassAndAtStop)
{
    for (uint64_t nPass = 0; nPass <= 10; ++nPass)
    {
        Send(static_cast<int>(nPass));
        ASSERT_EQ(Case().WriteJsonRound(nPass), 0);
        if (nPass == 4)
        {
            EXPECT_TRUE(Files().empty());
        }
    }
    Send(11);
    ASSERT_EQ(Case().WriteJsonFile(), 0);
    const std::map<std::string, std::string> mapExpect = {
        {"0", R"([{"sn":0},{"sn":1},{"sn":2},{"sn":3},{"sn":4},{"sn":5}])"},
        {"1", R"([{"sn":6},{"sn":7},{"sn":8},{"sn":9},{"sn":10}])"},
        {"2", R"([{"sn":11}])"}};
    EXPECT_EQ(Files(), mapExpect);
}

TEST_F(CJsonFiles, OneFileOnlyAtStop)
{
    App().m_bGiven[OPT_ONEFILE] = 1;
    // Passes 5 and 10 would each write a file without OPT_ONEFILE; with it they return 0 and leave
    // the events to WriteJsonFile.
    for (uint64_t nPass = 1; nPass <= 10; ++nPass)
    {
        Send(static_cast<int>(nPass));
        ASSERT_EQ(Case().WriteJsonRound(nPass), 0);
    }
    ASSERT_EQ(Case().WriteJsonFile(), 0);
    const auto map = Files();
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map.begin()->first, "0");
}

TEST_F(CJsonFiles, UnwritableFileKeepsItsEvents)
{
    const std::string strGood = m_strDir;
    // This subdirectory does not exist, so a file in it cannot be opened.
    Case().m_strJsonDir = m_strDir + "/gone";
    Send(1);
    Send(2);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(Case().WriteJsonRound(5), -1);
    const std::string strErr = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(strErr.find("[ERROR]:write json fail(cannot write " + m_strDir + "/gone/"), std::string::npos) << strErr;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(Case().WriteJsonFile(), -1);   // at stop too
    ::testing::internal::GetCapturedStderr();
    Send(3);
    Case().m_strJsonDir = strGood;
    // Pass 10 writes all three events in the order they were sent, under number 0: the two failed
    // attempts used up no file number.
    ASSERT_EQ(Case().WriteJsonRound(10), 0);
    EXPECT_EQ(Files(), (std::map<std::string, std::string>{{"0", R"([{"sn":1},{"sn":2},{"sn":3}])"}}));
}

TEST_F(CJsonFiles, NothingWithoutTheOption)
{
    App().m_bGiven[OPT_JSON] = 0;
    Send(1);
    // Pass 5 would be due to write, so it is the absent option that holds the file back; that is
    // no error, hence 0.
    EXPECT_EQ(Case().WriteJsonRound(5), 0);
    EXPECT_EQ(Case().WriteJsonFile(), 0);
    EXPECT_TRUE(Files().empty());
}

} // namespace
