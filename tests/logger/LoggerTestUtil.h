#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace qkloggertest {

/// A fresh directory per test, removed afterwards.
class CTempDirTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string strTemplate = ::testing::TempDir() + "qklogger_XXXXXX";
        ASSERT_NE(::mkdtemp(strTemplate.data()), nullptr);
        m_strDir = strTemplate;
    }
    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::remove_all(m_strDir, ec);
    }
    std::string Path(const std::string& strName) const { return m_strDir + "/" + strName; }
    const std::string& Dir() const { return m_strDir; }

    std::string Write(const std::string& strName, const std::string& strText) const
    {
        const std::string strPath = Path(strName);
        std::ofstream(strPath, std::ios::binary) << strText;
        return strPath;
    }

private:
    std::string m_strDir;
};

/// Sets or unsets an environment variable for one scope.
class CEnvGuard
{
public:
    CEnvGuard(const char* pcName, const char* pcValue) : m_strName(pcName)
    {
        if (const char* pc = std::getenv(pcName))
            m_optSaved = pc;
        if (pcValue)
            ::setenv(pcName, pcValue, 1);
        else
            ::unsetenv(pcName);
    }
    ~CEnvGuard()
    {
        if (m_optSaved)
            ::setenv(m_strName.c_str(), m_optSaved->c_str(), 1);
        else
            ::unsetenv(m_strName.c_str());
    }
    CEnvGuard(const CEnvGuard&) = delete;
    CEnvGuard& operator=(const CEnvGuard&) = delete;

private:
    std::string m_strName;
    std::optional<std::string> m_optSaved;
};

template <class F>
std::string CapturedStdout(F&& fn)
{
    testing::internal::CaptureStdout();
    fn();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

} // namespace qkloggertest
