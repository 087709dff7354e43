#pragma once

// The collector application against a fresh simulated host: a log base and a configuration file
// in the host's directory, the banner off, and a teardown that leaves the singletons clean.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "ChildProcess.h"
#include "LoggerTestUtil.h"
#include "SimTestFixture.h"
#include "device/DeviceFileManage.h"
#include "log/Log4CxxManager.h"
#include "log_tree.h"
#include "tools_logger.h"

namespace qkloggertest {

using qktools::sim::T_SIM_HOST_DESC;

/// A simulated host of one preset, a log base and a configuration file for the application.
class CAppTest : public qktools::sim::CSimFixture
{
public:
    static constexpr int knSaveDay = 3;

protected:
    void SetUp() override
    {
        qktools::sim::CSimFixture::SetUp();
        Quiet();
        m_strBase = Dir() + "/logs";
        const std::string strCfg = Dir() + "/qklog.json";
        std::ofstream(strCfg) << "{\"log_base_path\": \"" << m_strBase << "\", \"save_day\": " << knSaveDay
                              << ", \"thread_num\": 2}";
        m_pCfgEnv = std::make_unique<qkloggertest::CEnvGuard>("QKLOG_CFG_NAME", strCfg.c_str());
        m_pApp = CLoggerApp::GetInstance();   // the thread pool asks the singleton for its dies
        m_pApp->SetClock([this] { return m_tNow.load(); });
    }

    void TearDown() override
    {
        if (m_pApp->IsInit())
            m_pApp->DeInit();
        // A run leaves its per-core loggers registered until the process ends; later tests reuse the ids.
        qktools::CLog4CxxManager::GetInstance()->DeleteAllLoggers();
        Quiet();
        qktools::CDeviceFileManage::GetInstance()->UnInit();
        m_pApp->SetClock({});
        m_pCfgEnv.reset();
        qktools::sim::CSimFixture::TearDown();
    }

    /// Init and Start as the worker run does, with the banner off.
    void StartApp(int nSnAsPathname = 0)
    {
        T_LOGGER_PARAM tParam{};
        tParam.nSnAsPathname = nSnAsPathname;
        ASSERT_EQ(m_pApp->Init(&tParam), 0);
        ASSERT_TRUE(m_pApp->IsInit());
        ASSERT_EQ(m_pApp->SetFileType(1), 0);
        ASSERT_EQ(m_pApp->SetVemcuStatus(1), 0);
        ASSERT_EQ(m_pApp->Start(), 0);
    }

    /// DeInit drops the default logger; the next one would be loud.
    static void Quiet() { qktools::CLog4CxxManager::GetInstance()->GetDefaultLogger()->SetLevel(qktools::LOG_OFF); }

    std::string DayDir(time_t t) const { return m_strBase + "/" + FormatLogDay(t); }

    /// Loggers registered for the application's cores.
    int CoreLoggerCount() const
    {
        qktools::CLog4CxxManager* pLogs = qktools::CLog4CxxManager::GetInstance();
        int n = 0;
        for (int i = 0; i < m_pApp->GetCoreNum(); ++i)
            n += pLogs->GetLogger(i) != pLogs->GetDefaultLogger() ? 1 : 0;
        return n;
    }

    std::string m_strBase;
    std::atomic<time_t> m_tNow{std::time(nullptr)};
    std::unique_ptr<qkloggertest::CEnvGuard> m_pCfgEnv;
    CLoggerApp* m_pApp = nullptr;
};

// One KW100-family card of two dies, one KX100-family card with two physical functions and a VF.
class CMixedHostApp : public CAppTest
{
protected:
    T_SIM_HOST_DESC Desc() const override { return *T_SIM_HOST_DESC::Preset("mixed", 1); }
};

class CKX100HostApp : public CAppTest
{
protected:
    T_SIM_HOST_DESC Desc() const override { return *T_SIM_HOST_DESC::Preset("kx100", 1); }
};

class CNoCardHostApp : public CAppTest
{
protected:
    T_SIM_HOST_DESC Desc() const override { return T_SIM_HOST_DESC{}; }
};

class CTooNewDriverApp : public CAppTest
{
protected:
    T_SIM_HOST_DESC Desc() const override
    {
        T_SIM_HOST_DESC st = *T_SIM_HOST_DESC::Preset("kw100", 1);
        st.anVersion = {3, 6, 3};
        return st;
    }
};

/// Runs the application's loop (or another operation that runs while the running flag is set)
/// on its own thread; the destructor stops and joins it.
class CLoopRunner
{
public:
    explicit CLoopRunner(CLoggerApp& oApp, int (CLoggerApp::*pfnRun)() = &CLoggerApp::Loop)
        : m_oApp(oApp), m_futResult(std::async(std::launch::async, [&oApp, pfnRun] { return (oApp.*pfnRun)(); }))
    {
    }
    ~CLoopRunner()
    {
        if (m_futResult.valid())
            Stop();
    }
    int Stop()
    {
        while (!m_oApp.IsRunning() && m_futResult.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
            std::this_thread::yield();   // a stop before the loop has begun would be overwritten
        m_oApp.RequestStop();
        return m_futResult.get();
    }
    /// Waits for the loop to end by itself.
    int Result() { return m_futResult.get(); }

private:
    CLoggerApp& m_oApp;
    std::future<int> m_futResult;
};

using qktest::Eventually;

} // namespace qkloggertest
