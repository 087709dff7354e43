#include <gtest/gtest.h>

#include "log/LogManager.h"

namespace {

// The library and the profiler's trace lines stay silent; tests raise the level where they read a line.
class CQuietLogs : public ::testing::Environment
{
public:
    void SetUp() override { qktools::CLogManager::GetInstance()->GetConfig()->SetLevel(qktools::LOG_OFF); }
};

const auto* const kpQuietLogs = ::testing::AddGlobalTestEnvironment(new CQuietLogs);

} // namespace
