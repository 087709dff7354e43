#include <gtest/gtest.h>

#include "log/LogManager.h"

namespace {

// Decoders and walks trace at DEBUG; tests raise the level only where they check a line.
class CQuietLogs : public ::testing::Environment
{
public:
    void SetUp() override { qktools::CLogManager::GetInstance()->GetConfig()->SetLevel(qktools::LOG_OFF); }
};

const auto* const kpQuietLogs = ::testing::AddGlobalTestEnvironment(new CQuietLogs);

} // namespace
