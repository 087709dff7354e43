#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "TempDir.h"
#include "UtilTestSupport.h"
#include "driver/RequestCodes.h"
#include "loss_report.h"
#include "tools_logger_cores.h"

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

/// The record the device model gives a die of that family and die word, its card numbered as
/// the die word's device bits.
inline T_LOG_DIE_INFO LogDieOf(qktools::EBoardFamily eFamily, uint32_t nDieIndex)
{
    qktools::qktools_die_info_t tEntry{};
    tEntry.die_index = nDieIndex;
    tEntry.die_dev_id = qktools::DieWordDevId(nDieIndex);
    return MakeLogDieInfo({&tEntry, "", 0x1234, eFamily});
}

/// The loss reporter reset and reading the time from nNowMs, which the test moves, for the guard's
/// lifetime.
class CLossClockGuard
{
public:
    explicit CLossClockGuard(const int64_t& nNowMs)
    {
        CLossReport::GetInstance()->Reset();
        CLossReport::GetInstance()->SetClock([&nNowMs] { return nNowMs; });
    }
    ~CLossClockGuard()
    {
        CLossReport::GetInstance()->SetClock(nullptr);
        CLossReport::GetInstance()->Reset();
    }
    CLossClockGuard(const CLossClockGuard&) = delete;
    CLossClockGuard& operator=(const CLossClockGuard&) = delete;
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
