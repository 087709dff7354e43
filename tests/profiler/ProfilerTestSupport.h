#pragma once

// The profiler's application on a fresh simulated host, in this process: the command line goes
// through the options parser into ProfilerApp::Init, and a fatal check comes back as its status.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "SimTestFixture.h"
#include "device/DeviceFileManage.h"
#include "device/SMI.h"
#include "profiler_app.h"
#include "profiler_case.h"
#include "profiler_exit.h"
#include "profiler_options.h"

namespace qktest {

/// Standard output of fn.
template <class F>
std::string StdoutOf(F&& fn)
{
    ::testing::internal::CaptureStdout();
    fn();
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}

/// The first die of a KW100 host as the timeline's collectors take it (a die record with a
/// management channel of its own), with the run flag set.
class CTracedDieFixture : public qktools::sim::CSimFixture
{
protected:
    qktools::sim::T_SIM_HOST_DESC Desc() const override { return *qktools::sim::T_SIM_HOST_DESC::Preset("kw100", 1); }

    void SetUp() override
    {
        CSimFixture::SetUp();
        m_pDie = std::make_shared<T_DIE_INFO>();
        m_pDie->dieindex = DieIndex(0);
        m_pDie->pSmi = std::make_shared<qktools::CSMI>();
        m_pDie->pSmi->Init();
        m_pDie->pSmi->SetDevInfo(Die(0).nDevId, Die(0).nDieId, Die(0).nDieIndex);
        ProfilerApp::GetInstance()->SetRunFlag();
    }
    void TearDown() override
    {
        m_pDie.reset();
        CSimFixture::TearDown();
    }

    std::shared_ptr<T_DIE_INFO> m_pDie;
};

/// The cards of a host: a preset, and how many.
struct T_PROFILER_HOST
{
    T_PROFILER_HOST(const char* pcPresetName = "kw100", uint32_t nCardCount = 1, uint32_t nDieCount = 0,
                    uint32_t nVfCount = 0, uint32_t nFunctions = 1)
        : pcPreset(pcPresetName), nCards(nCardCount), nDies(nDieCount), nVfs(nVfCount), nPciFunctions(nFunctions)
    {
    }
    const char* pcPreset = "kw100";
    uint32_t nCards = 1;
    uint32_t nDies = 0;          // 0: the preset's
    uint32_t nVfs = 0;
    uint32_t nPciFunctions = 1;
    std::string strCardType;     // empty: the preset's
    std::string strSerial;       // empty: the preset's
};

class CProfilerFixture : public qktools::sim::CSimFixture
{
protected:
    virtual T_PROFILER_HOST Host() const { return {}; }

    qktools::sim::T_SIM_HOST_DESC Desc() const override
    {
        const T_PROFILER_HOST t = Host();
        auto st = *qktools::sim::T_SIM_HOST_DESC::Preset(t.pcPreset, t.nCards);
        for (auto& tCard : st.vCards)
        {
            if (t.nDies)
                tCard.nDies = t.nDies;
            tCard.nVfs = t.nVfs;
            tCard.nPciFunctions = t.nPciFunctions;
            if (!t.strCardType.empty())
                tCard.strCardType = t.strCardType;
            if (!t.strSerial.empty())
                tCard.strSerial = t.strSerial;
        }
        return st;
    }

    void TearDown() override
    {
        ProfilerApp::GetInstance()->Deinit();
        ProfilerCase::GetInstance()->Deinit();
        qktools::qktools_devmgr_release();
        CSimFixture::TearDown();
    }

    /// Parses the words (after the program name) and initialises the application with them.
    /// @return the status of a fatal check, -1 when Init came back; the standard output in strOut.
    int Init(std::vector<std::string> vecWords, std::string* pstrOut = nullptr)
    {
        vecWords.insert(vecWords.begin(), "qkprofiler");
        std::vector<char*> vecArgv;
        for (std::string& str : vecWords)
            vecArgv.push_back(str.data());
        T_PROFILER_OPTIONS tOptions;
        ::testing::internal::CaptureStdout();
        int nStatus = -1;
        if (ParseCommandLine(tOptions, static_cast<int>(vecArgv.size()), vecArgv.data()) != 0)
            nStatus = PROFILER_STATUS_CMDLINE;
        else
        {
            try
            {
                ProfilerApp::GetInstance()->Init(&tOptions);
            }
            catch (const ProfilerExit& tExit)
            {
                nStatus = tExit.nStatus;
            }
        }
        std::fflush(stdout);
        const std::string strOut = ::testing::internal::GetCapturedStdout();
        if (pstrOut)
            *pstrOut = strOut;
        return nStatus;
    }

    static ProfilerApp& App() { return *ProfilerApp::GetInstance(); }
    static ProfilerCase& Case() { return *ProfilerCase::GetInstance(); }

    /// Standard output of fn.
    template <class F>
    static std::string Output(F&& fn)
    {
        return StdoutOf(std::forward<F>(fn));
    }
};

} // namespace qktest
