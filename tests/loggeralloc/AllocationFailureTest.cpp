// The collector where only an allocation can fail: the text buffer of a chunk's decode. This
// program's operator new fails the one a test chooses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FailingNew.h"
#include "SimMcuLog.h"
#include "SimTestFixture.h"
#include "log/Log4CxxManager.h"
#include "device/DeviceFileManage.h"
#include "loss_report.h"
#include "packet/task_decode_ddr.h"
#include "threads/ddr_poll.h"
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
    T_SIM_CORE_RING Ring(uint32_t nCore)
    {
        T_SIM_CORE_RING st{};
        EXPECT_EQ(CoreRing(Sim(), 0, nCore, st), 0);
        return st;
    }
};

} // namespace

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
