#include <gtest/gtest.h>

#include "log/LogManager.h"

namespace {

// The management layer logs every message; tests raise the level only where they check a line.
class CQuietLogs : public ::testing::Environment
{
public:
    void SetUp() override { qktools::CLogManager::GetInstance()->GetConfig()->SetLevel(qktools::LOG_OFF); }
};

const auto* const kpQuietLogs = ::testing::AddGlobalTestEnvironment(new CQuietLogs);

} // namespace
