/*
 * Lets eight threads query one manager at once and checks that the different lookup routes agree
 * on the same device and die. The manager is fully built before the threads start, and they share
 * nothing else but a miss counter. Results are judged after the join.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "DeviceTestSupport.h"
#include "device/Device.h"
#include "device/Die.h"
#include "device/SMI.h"

using namespace qktools;
using namespace qktest;

// The collector's poll and worker threads and the profiler's samplers look devices and dies up
// at once, and drop their references while others copy them. Run under ThreadSanitizer too.
TEST(DeviceLookupConcurrency, ManyThreadsLookUpTogether)
{
    RecordList vRec;
    for (uint32_t i = 0; i < 4; ++i)
        vRec.push_back(Kw100Record(("SN-" + std::to_string(i)).c_str(), i, 4, ("0000:0" + std::to_string(i) + ":00.0").c_str()));
    auto pMgr = BuildManager(vRec);
    ASSERT_EQ(pMgr->GetDeviceCount(), 4);

    constexpr int kThreads = 8, kRounds = 300;
    // Threads add their misses to one atomic counter, so a single check after the join covers 8 x
    // 300 rounds.
    std::atomic<int> nMisses{0};
    std::vector<std::thread> vThread;
    for (int t = 0; t < kThreads; ++t)
        vThread.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r)
            {
                // Threads four apart, such as 1 and 5, ask for the same card in the same round, so
                // references to one object are copied and dropped together. Thread 1 in round 3
                // takes card 0, die 3, die index 3.
                const int nCard = (t + r) % 4;
                const int nDie = r % 4;
                const int nDieIndex = (nCard << 8) | nDie;
                const auto pDevice = pMgr->GetDeviceByIndex(nCard);
                const auto pDie = pMgr->GetDieByDieIndex(nDieIndex);
                // The two pointers are tested first, so a failed lookup counts as a miss instead
                // of being dereferenced further down the chain.
                const bool bOk = pDevice && pDie && pMgr->GetDeviceByDieIndex(nDieIndex) == pDevice &&
                                 pMgr->GetDeviceByDevId(nCard) == pDevice && pMgr->GetDieNumberByDevId(nCard) == 4 &&
                                 pMgr->GetDieIndexByDevId(nCard, nDie) == static_cast<uint32_t>(nDieIndex) &&
                                 pMgr->GetDeviceByKey(static_cast<int>(0x1E000 + nCard)) == pDevice &&
                                 pMgr->GetDeviceByPcieSlot(("0000:0" + std::to_string(nCard) + ":00.0").c_str()) == pDevice &&
                                 pDie->m_pSmi->GetMasterSmi() == pDevice->GetDie(0)->m_pSmi && pMgr->GetDeviceCount() == 4;
                if (!bOk)
                    ++nMisses;
            }
        });
    // The threads use the manager and counter by reference, so they must end before these locals
    // go away.
    for (auto& th : vThread)
        th.join();
    EXPECT_EQ(nMisses.load(), 0);
}
