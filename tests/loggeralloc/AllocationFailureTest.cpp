// The collector where only an allocation can fail: the start of a die's poll, and the text buffer
// of a chunk's decode. This program's operator new fails the one a test chooses.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FailingNew.h"
#include "SimHostEdit.h"
#include "SimMcuLog.h"
#include "SimTestFixture.h"
#include "device/DeviceFileManage.h"
#include "log/Log4CxxManager.h"
#include "loss_report.h"
#include "packet/task_decode_ddr.h"
#include "threads/ddr_poll.h"
#include "threads/thread_pool.h"
#include "tools_logger.h"

using namespace qktools;
using namespace qktools::sim;

namespace {

/// A simulated host and the application's die and core lists, every core collected.
class CCollectorAllocationTest : public CSimFixture
{
protected:
    void SetUp() override
    {
        CSimFixture::SetUp();
        // Its messages format, and allocate, only above its level: none of them is the one chosen.
        qktools::CLog4CxxManager::GetInstance()->GetDefaultLogger()->SetLevel(qktools::LOG_OFF);
        // A serial as long as a card's: its text is an allocation of the die's first look at its device.
        ASSERT_EQ(SetCardString(Sim(), 0, "unid", "QK0123456789ABCDEF"), 0);
        ASSERT_EQ(qktools_devmgr_init(nullptr), 1);
        CLoggerApp* pApp = CLoggerApp::GetInstance();
        pApp->SetVemcuStatus(1);
        for (const T_SIM_DIE& st : Sim().Config()->Dies())
        {
            const auto pDie = CDeviceFileManage::GetInstance()->GetDieByDieIndex(static_cast<int>(st.nDieIndex));
            ASSERT_NE(pDie, nullptr);
            ASSERT_EQ(pApp->AddModelDie(*pDie), 0);
        }
        ASSERT_EQ(pApp->SetAllCoreUsedFlag(1), 0);
        ASSERT_EQ(pApp->InitCoreInfoList(), 0);
        CLossReport::GetInstance()->Reset();
    }
    void TearDown() override
    {
        (void)qktest::TakeAllocationFailed();
        CLossReport::GetInstance()->Reset();
        CLoggerApp::GetInstance()->ClearCoreList();
        CLoggerApp::GetInstance()->ClearDieList();
        qktools_devmgr_release();
        CSimFixture::TearDown();
    }
    static std::string DieText()
    {
        const T_LOG_DIE_INFO& tDie = *CLoggerApp::GetInstance()->GetDieInfo(0);
        return "dev " + std::to_string(tDie.nDevId) + " die " + std::to_string(tDie.nDieId);
    }
    T_SIM_CORE_RING Ring(uint32_t nCore)
    {
        T_SIM_CORE_RING st{};
        EXPECT_EQ(CoreRing(Sim(), 0, nCore, st), 0);
        return st;
    }
};

} // namespace

// The poll thread's first allocation, its messages being off, is its die's first look at its
// device as the poll starts: a failure there is said with the die, the poll pauses and tries again,
// and then collects the die as if nothing had failed. The bound only keeps a hang from blocking the
// suite.
TEST_F(CCollectorAllocationTest, FailureAsTheDiesPollStartsIsSaidAndTheStartTriedAgain)
{
    constexpr auto kGenerousBound = std::chrono::seconds(30);
    ASSERT_EQ(Sim().Config()->Dies().size(), 1u) << "one poll thread";
    ASSERT_EQ(AppendCoreLog(Sim(), 0, 6, 0x1000), 0x1000);
    qktest::FailNextAllocation(0, "qkl-poll");
    ::testing::internal::CaptureStderr();
    auto pPool = std::make_unique<CLogThreadPool>(1, true, MakeDDRPollLoop([] { return true; }));
    const auto tGiveUp = std::chrono::steady_clock::now() + kGenerousBound;
    while (Ring(6).nRead != Ring(6).nWrite && std::chrono::steady_clock::now() < tGiveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const T_SIM_CORE_RING stRing = Ring(6);
    pPool.reset();
    const std::string strErr = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(qktest::TakeAllocationFailed()) << "the poll thread allocated nothing";
    EXPECT_EQ(strErr, "[ERROR] " + DieText()
                          + ": its log poll failed (std::bad_alloc); its cores' rings keep their data for the next pass\n");
    EXPECT_EQ(stRing.nRead, stRing.nWrite) << "the poll started after its failure";
}

// A chunk of a text log whose decoder output cannot be allocated is read from the card all the
// same, and its position goes back once it is run: its bytes are said lost for its core.
TEST_F(CCollectorAllocationTest, ChunkWithoutRoomForItsTextIsSaidLost)
{
    ASSERT_EQ(CLoggerApp::GetInstance()->GetFileType(), LOG_FILE_TYPE_TXT);
    ASSERT_EQ(AppendCoreLog(Sim(), 0, 3, 0x1000), 0x1000);
    std::vector<CTask*> vTasks;
    CDDRLogPoll oPoll(*CLoggerApp::GetInstance()->GetDieInfo(0), [&vTasks](CTask* p) {
        vTasks.push_back(p);
        return 0;
    });
    qktest::FailNextAllocation(LOG_TEXT_BUF_LEN + 4, nullptr);
    (void)oPoll.ProCheckTask();
    ASSERT_TRUE(qktest::TakeAllocationFailed()) << "no chunk asked for its text buffer";
    ASSERT_EQ(vTasks.size(), 1u);
    ::testing::internal::CaptureStderr();
    vTasks[0]->Run();
    const std::string strErr = ::testing::internal::GetCapturedStderr();
    CTask::DestroyTask(vTasks[0]);
    EXPECT_EQ(CLossReport::GetInstance()->GetTotal(3, LOSS_WRITE).nBytes, 0x1000);
    const T_CODE_INFO* ptCore = CLoggerApp::GetInstance()->GetCodeInfoByIndex(3);
    ASSERT_NE(ptCore, nullptr);
    EXPECT_NE(strErr.find(std::string(" core 3 (") + ptCore->szCoreName
                          + ") lost 4096 bytes of log: not written to its log file (no memory to decode it into)\n"),
              std::string::npos)
        << strErr;
    EXPECT_EQ(Ring(3).nRead, Ring(3).nWrite) << "the span went back to the card once said lost";
}
