// What reading a die's per-VF video data makes resident: the areas the driver writes, not the
// buffers the monitor reserves for the largest answer.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "SimHostEdit.h"
#include "SimTestFixture.h"
#include "UtilTestSupport.h"
#include "VideoMonitor.h"
#include "driver/CategoryRequests.h"
#include "driver/TelemetryRecords.h"
#include "log/Owners.h"

using namespace qktools;
using namespace qktools::sim;

namespace {

/// Resident bytes of this process.
size_t ResidentBytes()
{
    std::FILE* pf = std::fopen("/proc/self/statm", "r");
    if (!pf)
        return 0;
    unsigned long nSize = 0, nResident = 0;
    const int n = std::fscanf(pf, "%lu %lu", &nSize, &nResident);
    std::fclose(pf);
    return n == 2 ? nResident * static_cast<size_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

/// One kx100 card with seven enabled VFs, one encoder channel on each.
class CSevenVfCard : public CSimFixture
{
protected:
    T_SIM_HOST_DESC Desc() const override
    {
        T_SIM_HOST_DESC t = *T_SIM_HOST_DESC::Preset("kx100", 1);
        t.vCards[0].nVfs = 7;
        return t;
    }
    void SetUp() override
    {
        CSimFixture::SetUp();
        ASSERT_EQ(SetCardNumber(Sim(), 0, "vf_enable", 0xFE), 0);
        std::string strLoad = "[";
        // Appended piece by piece: GCC 12 at -O3 reports a false -Wrestrict on "text" + std::string.
        for (int v = 1; v <= 7; ++v)
            strLoad.append(v > 1 ? "," : "")
                .append(R"({"vf":)")
                .append(std::to_string(v))
                .append(R"(,"pid":)")
                .append(std::to_string(100 + v))
                .append(R"(,"channels":[{"chn":)")
                .append(std::to_string(v))
                .append(R"(,"type":"enc","load":10}]})");
        ASSERT_EQ(SetCardJson(Sim(), 0, "video_load", strLoad + "]"), 0);
        ASSERT_EQ(VideoMonitor::GetInstance()->Init(1), 0);
    }
    void TearDown() override
    {
        VideoMonitor::GetInstance()->Deinit();
        CSimFixture::TearDown();
    }
};

} // namespace

// The driver writes the head and one area per function present (eight of about 1 MiB here); the
// copy to the entry buffer holds seven entries. Nothing else of the 64 MiB and 16 MiB buffers, and
// no second copy of the answer, may become resident: reading twice adds nothing more.
TEST_F(CSevenVfCard, DieReadMakesResidentOnlyWhatTheDriverWrote)
{
    QK_SKIP_RESIDENCE_TEST();
    VideoMonitor* pMon = VideoMonitor::GetInstance();
    const size_t nDriverWrites = QK_VF_PERF_HEAD + 8 * size_t{QK_VF_VIDEO_PERF_SIZE};
    const size_t nBefore = ResidentBytes();
    ASSERT_GT(nBefore, 0u);
    for (int nPass = 0; nPass < 2; ++nPass)
    {
        pMon->ZeroEntries();
        EXPECT_EQ(pMon->CopyDieData(static_cast<int>(DieIndex(0)), pMon->Entries(), static_cast<int>(VIDEO_ENTRY_SIZE)), 7);
    }
    const size_t nGrowth = ResidentBytes() - nBefore;
    std::printf("resident growth of two die reads: %zu bytes (driver writes %zu)\n", nGrowth, nDriverWrites);
    // A margin of the answer's size again for the parse's own allocations and the sanitizer's shadow.
    EXPECT_LT(nGrowth, 2 * nDriverWrites);
}

// The share-memory getter copies the whole maximum into the caller's buffer; its own scratch answer
// costs no more than the driver wrote into it, and nothing once it returned.
TEST_F(CSevenVfCard, ShareMemoryGetterKeepsNoScratchAnswer)
{
    QK_SKIP_RESIDENCE_TEST();
    const size_t nMax = VIDEO_VF_AREA;
    const CMapping oBuf = CMapping::Map(-1, nMax, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
    ASSERT_TRUE(oBuf.IsMapped());
    const size_t nBefore = ResidentBytes();
    ASSERT_EQ(qktools_get_sharememory(DieIndex(0), 1, oBuf.Get(), static_cast<uint32_t>(nMax), nullptr), 0);
    const size_t nGrowth = ResidentBytes() - nBefore;
    std::printf("resident growth of one getter call: %zu bytes (buffer %zu)\n", nGrowth, nMax);
    EXPECT_LT(nGrowth, nMax + 8 * size_t{QK_VF_VIDEO_PERF_SIZE});
    // The records arrive behind the head: the first is a run header.
    EXPECT_NE(CheckVideoDataHeader(oBuf.Bytes(), static_cast<int>(nMax)), 0);
}
