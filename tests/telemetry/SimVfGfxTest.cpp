/*
 * Reads per-function graphics load and memory from the simulated card and checks the raw reply at
 * byte offsets, including that an unconfigured load follows the simulated clock.
 */
#include <gtest/gtest.h>

#include "VideoTestSupport.h"

using namespace qktools;
using namespace qktest;

namespace {

class CVfGfxTest : public CVideoSimFixture
{
protected:
    std::vector<uint8_t> ReadGfx(uint32_t nBitmap)
    {
        // A 12-byte head followed by eight entries of 128 bytes, 1036 bytes in all.
        std::vector<uint8_t> v(12 + 128 * 8);
        qktools_vf_perf_info_t stReq{0, 0, nBitmap};
        EXPECT_EQ(qktools_vf_perf_read(static_cast<int>(DieIndex()), &stReq, v.data(), static_cast<uint32_t>(v.size())),
                  0);
        return v;
    }
};

TEST_F(CVfGfxTest, EntriesCarryTheConfiguredLoadAndMemory)
{
    ASSERT_EQ(sim::SetCardJson(Sim(), 0, "vf_gfx", R"([{"vf": 2, "load": 42, "fb_used": 1048576, "fb_total": 8388608}])"),
              0);
    SetClock(kT0);
    const auto v = ReadGfx(0x06);   // functions 1 and 2: entries 0 and 1
    const CBlockReader r(v.data());
    EXPECT_EQ(r.U32(8), 0x06u);
    EXPECT_EQ(r.U32(12 + 128 + 0), 2u);
    EXPECT_EQ(r.U32(12 + 128 + 8), 42u);
    EXPECT_EQ(r.I64(12 + 128 + 16), 1048576);
    EXPECT_EQ(r.I64(12 + 128 + 32), 8388608);
    // Function 1 has no configured values, yet it still gets its entry, with its number and a
    // nonzero total memory.
    EXPECT_EQ(r.U32(12 + 0), 1u);
    EXPECT_GT(r.I64(12 + 32), 0);
}

TEST_F(CVfGfxTest, DefaultLoadMovesWithTheFirmwareClock)
{
    SetClock(kT0);
    const auto v1 = ReadGfx(0x02);
    SetClock(kT0 + 1000000000ULL);
    const auto v2 = ReadGfx(0x02);
    EXPECT_NE(CBlockReader(v1.data()).U32(12 + 8), CBlockReader(v2.data()).U32(12 + 8));
}

} // namespace
