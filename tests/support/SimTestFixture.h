#pragma once

// GoogleTest fixture for tests that run the library against a fresh simulated host: one host per
// test in a temporary directory, QKTOOLS_SIM pointing at it, and a check that no descriptor leaked.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "SimHost.h"
#include "TempDir.h"
#include "UtilTestSupport.h"
#include "driver/CardMemory.h"
#include "log/LogManager.h"

namespace qktools::sim {

class CSimFixture : public ::testing::Test
{
protected:
    /// The host a test runs on; override for other presets.
    virtual T_SIM_HOST_DESC Desc() const { return *T_SIM_HOST_DESC::Preset("kx100", 1); }

    void SetUp() override
    {
        m_strDir = qktest::MakeTempDir("qksim-test-");
        ASSERT_FALSE(m_strDir.empty());
        std::string strError;
        ASSERT_EQ(CSimHost::Create(m_strDir, Desc(), strError), 0) << strError;
        ::setenv("QKTOOLS_SIM", m_strDir.c_str(), 1);
        qktools_dma_release_buffers();   // none of an earlier host: each test counts its own requests
        m_pHost = CSimHost::Attach(m_strDir);
        ASSERT_NE(m_pHost, nullptr);
        m_nSeq = m_pHost->JournalSeq();
        m_nSavedLevel = CLogManager::GetInstance()->GetConfig()->GetLevel();
        CLogManager::GetInstance()->GetConfig()->SetLevel(LOG_OFF);
    }

    void TearDown() override
    {
        qktools_dma_release_buffers();   // the buffers the library keeps between reads are no leak
        EXPECT_EQ(CSimHost::OpenFdCount(), 0u) << "descriptor leaked";
        CLogManager::GetInstance()->GetConfig()->SetLevel(m_nSavedLevel);
        m_pHost.reset();
        CSimHost::Forget(m_strDir);
        ::unsetenv("QKTOOLS_SIM");
        std::error_code ec;
        std::filesystem::remove_all(m_strDir, ec);
    }

    CSimHost& Sim() { return *m_pHost; }
    const std::string& Dir() const { return m_strDir; }
    const T_SIM_DIE& Die(uint32_t nSeq) { return Sim().Config()->Dies().at(nSeq); }
    uint32_t DieIndex(uint32_t nSeq = 0) { return Die(nSeq).nDieIndex; }

    /// Arms a rule: kind, request code, errno, when.
    uint32_t Fault(const std::string& strKind, uint32_t nCode, int nErrno = 0, const std::string& strWhen = "always")
    {
        T_SIM_FAULT st;
        st.strKind = strKind;
        st.nCode = nCode;
        st.nErrno = nErrno;
        st.strWhen = strWhen;
        return Sim().AddFault(st);
    }
    uint32_t Fault(const T_SIM_FAULT& st) { return Sim().AddFault(st); }
    /// Holds the next request of nCode in the driver until the rule is cleared (ClearFault).
    uint32_t HoldOnce(uint32_t nCode)
    {
        T_SIM_FAULT st;
        st.strKind = "delay";
        st.nCode = nCode;
        st.strWhen = "once";
        st.nValue = QK_SIM_DELAY_MAX_US;
        return Fault(st);
    }
    /// Removes rule nId alone, letting a request it holds go on; the other rules stay armed.
    bool ClearFault(uint32_t nId)
    {
        bool bFound = false;
        return Sim().UpdateConfig([&](CSimConfig& o) { bFound = o.RemoveFault(nId); }) == 0 && bFound;
    }

    /// Requests the driver received since the test began (or since the last Mark()).
    std::vector<T_SIM_JOURNAL> Sent() { return Sim().JournalSince(m_nSeq); }
    std::vector<T_SIM_JOURNAL> Sent(uint32_t nCode)
    {
        std::vector<T_SIM_JOURNAL> v;
        for (const T_SIM_JOURNAL& st : Sent())
            if (st.nCode == nCode)
                v.push_back(st);
        return v;
    }
    void Mark() { m_nSeq = Sim().JournalSeq(); }

    /// What fn prints with the logger raised to nLevel.
    template <class F>
    static std::string CaptureAt(int nLevel, F&& fn)
    {
        const qktest::CLogLevelGuard oLevel(nLevel);
        ::testing::internal::CaptureStdout();
        fn();
        std::fflush(stdout);
        return ::testing::internal::GetCapturedStdout();
    }

private:
    std::string m_strDir;
    std::shared_ptr<CSimHost> m_pHost;
    uint64_t m_nSeq = 0;
    int m_nSavedLevel = 0;
};

/// Typed view of a journal entry's argument bytes.
template <class T>
T ArgOf(const T_SIM_JOURNAL& st)
{
    static_assert(sizeof(T) <= sizeof st.abArg);
    T stOut;
    std::memcpy(&stOut, st.abArg, sizeof stOut);
    return stOut;
}

} // namespace qktools::sim
