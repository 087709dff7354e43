#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "TempDir.h"
#include "UtilTestSupport.h"

namespace qkloggertest {

/// The shared per-test directory, with a helper that writes a file into it.
class CTempDirTest : public qktest::CTempDirTest
{
protected:
    std::string Write(const std::string& strName, const std::string& strText) const
    {
        const std::string strPath = Path(strName);
        std::ofstream(strPath, std::ios::binary) << strText;
        return strPath;
    }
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

} // namespace qkloggertest
