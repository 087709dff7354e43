/*
 * Lets a driver test change the global log threshold for one scope and search text for a part. The
 * guard saves the old level before setting the new one, so nested guards unwind in reverse order.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "../log/UtilTestSupport.h"
#include "log/LogManager.h"

namespace qktest {

/// Sets the log threshold for one test and puts the previous one back.
class CLogLevelGuard
{
public:
    explicit CLogLevelGuard(int nLevel) : m_nSaved(qktools::CLogManager::GetInstance()->GetConfig()->GetLevel())
    {
        qktools::CLogManager::GetInstance()->GetConfig()->SetLevel(nLevel);
    }
    ~CLogLevelGuard() { qktools::CLogManager::GetInstance()->GetConfig()->SetLevel(m_nSaved); }
    // A copy would write the saved level back a second time.
    CLogLevelGuard(const CLogLevelGuard&) = delete;
    CLogLevelGuard& operator=(const CLogLevelGuard&) = delete;

private:
    int m_nSaved;
};

inline bool Contains(const std::string& str, const std::string& strPart)
{
    return str.find(strPart) != std::string::npos;
}

} // namespace qktest
