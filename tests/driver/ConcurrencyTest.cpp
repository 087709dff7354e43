/*
 * Fills each simulated die's log ring with a value of its own, then starts one thread per die that
 * reads status, reads the ring and writes a status word, 40 rounds each. The threads share only an
 * atomic failure counter, which is checked after the joins.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "SimTestFixture.h"
#include "driver/CardMemory.h"
#include "driver/CategoryRequests.h"
#include "driver/LogRing.h"
#include "driver/MemoryRecords.h"

using namespace qktools;
using namespace qktools::sim;

namespace {

class CConcurrencyTest : public CSimFixture
{
protected:
    T_SIM_HOST_DESC Desc() const override { return *T_SIM_HOST_DESC::Preset("kw100", 2); }
};

// The log collector polls every die from its own thread: status reads, span reads and write-backs
// run at once, each on its own descriptor.
TEST_F(CConcurrencyTest, PollThreadsOfAllDiesAtOnce)
{
    const auto vDies = Sim().Config()->Dies();
    for (const T_SIM_DIE& stDie : vDies)
    {
        // 4096 words of 4 bytes make the 16384 bytes written. The +1 keeps sequence 0 from looking
        // like zeroed memory.
        std::vector<uint32_t> v(4096, stDie.nSeq + 1);
        ASSERT_EQ(qktools_write_mem(LogRingFamily(stDie.eFamily).nRingAddr, v.data(), 16384, stDie.nDieIndex), 0);
    }
    std::atomic<int> nFailures{0};
    std::vector<std::thread> vThreads;
    for (const T_SIM_DIE& stDie : vDies)
    {
        vThreads.emplace_back([&nFailures, stDie] {
            const T_LOG_RING_FAMILY stFamily = LogRingFamily(stDie.eFamily);
            std::vector<uint8_t> vStatus(QK_LOG_STATUS_LENGTH);
            std::vector<uint32_t> vSpan(4096);
            for (int i = 0; i < 40; ++i)
            {
                const uint32_t nPos = static_cast<uint32_t>(i);
                // The write touches only the status block, so the ring's last word must keep its
                // value in each round; another die's value there means requests got mixed.
                if (qktools_get_log_status(vStatus.data(), stDie.nDieIndex) != 0 ||
                    qktools_dma_read(stFamily.nRingAddr, vSpan.data(), 16384, stDie.nDieIndex) != 0 ||
                    qktools_write_mem(stFamily.nStatusAddr + 12, &nPos, 4, stDie.nDieIndex) != 0 ||
                    vSpan[4095] != stDie.nSeq + 1)
                    ++nFailures;
            }
        });
    }
    for (std::thread& t : vThreads)
        t.join();
    EXPECT_EQ(nFailures.load(), 0);
}

} // namespace
