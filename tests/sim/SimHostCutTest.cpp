// A die's memory file cut between two requests of a running program: the driver finds the cut at
// its next read of that memory, whether the read goes through the mapping (a fault answered with
// zeros) or through the descriptor (the read meets the file's end). Either way the request fails,
// is journalled as failed, and the host is lost from then on, said once with the file.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>
#include <string>
#include <vector>

#include "SimDieMemory.h"
#include "SimFileMaps.h"
#include "SimTestFixture.h"
#include "driver/CardMemory.h"
#include "driver/RequestCodes.h"

namespace qktools::sim {
namespace {

struct T_CUT_READ
{
    const char* pcName;
    int nLen;   // under 4096 bytes the driver reads through its mapping, from 4096 through the descriptor
};

void PrintTo(const T_CUT_READ& t, std::ostream* pOs) { *pOs << t.pcName; }

class CSimCutRead : public CSimFixture, public ::testing::WithParamInterface<T_CUT_READ>
{
};

TEST_P(CSimCutRead, FailsTheRequestAndLosesTheHost)
{
    const T_CUT_READ& t = GetParam();
    std::vector<uint8_t> v(static_cast<size_t>(t.nLen), 0xEE);
    // The die's memory is open and in use before the cut, as in a program that has run a while.
    ASSERT_EQ(qktools_read_mem(0, v.data(), t.nLen, DieIndex()), 0);
    ASSERT_EQ(::truncate(DieMemoryPath(Dir(), 0).c_str(), 0), 0);
    Mark();
    const uint64_t nCutsBefore = FileCutCount();

    ::testing::internal::CaptureStderr();
    const int nCut = qktools_read_mem(0, v.data(), t.nLen, DieIndex());
    const int nAfter = qktools_read_mem(0, v.data(), t.nLen, DieIndex());
    const std::string strErr = ::testing::internal::GetCapturedStderr();

    EXPECT_LT(nCut, 0);
    EXPECT_LT(nAfter, 0);
    // What the driver read after the cut were zeros, not the card's: no success is on record.
    const std::vector<T_SIM_JOURNAL> vSent = Sent(QK_IOC_READ_MEM);
    ASSERT_FALSE(vSent.empty());
    EXPECT_EQ(vSent.front().nResult, -ENODEV);
    // Counted for the whole process too: the requests' fast path looks at the count before any host.
    EXPECT_GT(FileCutCount(), nCutsBefore);
    std::string strWhy;
    EXPECT_TRUE(Sim().Lost(strWhy));
    const std::string strLine = "simulated host " + Dir() + " lost: mem/die0.mem: 0 bytes, shorter than the " +
                                std::to_string(QK_SIM_DIE_FILE_SIZE) + " of a die's memory\n";
    EXPECT_EQ(strErr, strLine);
}

INSTANTIATE_TEST_SUITE_P(Sim, CSimCutRead,
                         ::testing::Values(T_CUT_READ{"ThroughTheMapping", 256},
                                           T_CUT_READ{"ThroughTheDescriptor", 8192}),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

} // namespace
} // namespace qktools::sim
