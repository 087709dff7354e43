#include <gtest/gtest.h>

#include "log/Log4CxxManager.h"

namespace {

// The collector's messages stay silent unless a test raises the level for itself.
class CQuietLogs : public ::testing::Environment
{
public:
    void SetUp() override { qktools::CLog4CxxManager::GetInstance()->GetDefaultLogger()->SetLevel(6); }
};

const auto* const kpQuietLogs = ::testing::AddGlobalTestEnvironment(new CQuietLogs);

} // namespace
