/*
 * Drives the simulated trace firmware and checks what it leaves in a core's ring, its journal and
 * its positions. Tests switch a core's trace on, write model, filler or batch records, then read
 * the ring straight from die memory and compare it with the journal and the expected counters.
 * PCIe traces go a different way: they are queued for the host and drained into a caller's buffer.
 * The last test forks a second process as the firmware, to show how a switch-off and a half-made
 * record wait for each other.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "SimChannel.h"
#include "SimTestFixture.h"
#include "SimTraceFirmware.h"

using namespace qktools;
using namespace qktools::sim;

namespace {

class CTraceFirmwareTest : public CSimFixture
{
protected:
    T_SIM_HOST_DESC Desc() const override { return *T_SIM_HOST_DESC::Preset("kw100", 1); }

    /// The record at a ring offset, as the card holds it.
    T_TRACE_RECORD_HEAD RingHead(uint32_t nCore, uint32_t nOffset)
    {
        T_TRACE_RECORD_HEAD h{};
        // Reads die 0, so a record that a test wrote on another die would not be seen here.
        Sim().DieMemory(0)->Read(CoreWindowBase(nCore) + nOffset, &h, sizeof h);
        return h;
    }
};

TEST_F(CTraceFirmwareTest, WritesOnlyWhileTracedWithCountersOfTheCoreClock)
{
    auto v = PingModelRecords(7, 1000000000ULL * 70000 + 123456789);   // device seconds past 16 bits
    // With the trace off the writer takes no record and returns 0; the same vector is accepted
    // whole two lines further on.
    EXPECT_EQ(WriteTraceRecords(Sim(), 0, 28, v), 0);
    ASSERT_EQ(SetTraceEnabled(Sim(), 0, 28, true), 0);
    ASSERT_EQ(WriteTraceRecords(Sim(), 0, 28, v), 5);
    EXPECT_EQ(CoreTracePositions(Sim(), 0, 28).fw_wp, 5u * QK_CMCU_RECORD_SIZE);
    std::vector<uint8_t> vJournal;
    ASSERT_EQ(ReadTraceJournal(Sim(), 0, 28, vJournal), 0);
    ASSERT_EQ(vJournal.size(), 5u * QK_CMCU_RECORD_SIZE);
    for (uint32_t k = 0; k < 5; ++k)
    {
        T_TRACE_RECORD_HEAD h = RingHead(28, k * QK_CMCU_RECORD_SIZE);
        // The journal holds the records back to back from offset 0, so before any wrap record k
        // sits at the same offset in both.
        EXPECT_EQ(0, std::memcmp(&h, vJournal.data() + k * QK_CMCU_RECORD_SIZE, sizeof h)) << k;
        EXPECT_EQ(h.sn, k);
        EXPECT_EQ(h.cycle1, SimCoreCycle(28, v[k].nDevNs));
        // The upper half of the stamp keeps the seconds modulo 65536: 70000 is stored as 4464.
        EXPECT_EQ(h.stamp >> 16, (70000u) & 0xFFFF);
    }
    // Model begin to end is the scripted duration, in cycles of the CMCU's clock.
    EXPECT_EQ(static_cast<uint32_t>(RingHead(28, 4 * QK_CMCU_RECORD_SIZE).cycle1 - RingHead(28, 0).cycle1),
              QK_SIM_MODEL_NS / 2);
    EXPECT_EQ(RingHead(28, QK_CMCU_RECORD_SIZE).cycle2, RingHead(28, 0).cycle1);
}

TEST_F(CTraceFirmwareTest, WrapCountAndSkippedSequence)
{
    ASSERT_EQ(SetTraceEnabled(Sim(), 0, 24, true), 0);
    // Two records more than the ring holds, so the writer must wrap once and end two records into
    // the second lap.
    auto v = FillerRecords(24, QK_VDSP_RING_END + 2 * QK_VDSP_RECORD_SIZE, 1000000);
    ASSERT_EQ(WriteTraceRecords(Sim(), 0, 24, v), static_cast<int>(QK_VDSP_RING_END / QK_VDSP_RECORD_SIZE + 2));
    T_TRACE_RPWP st = CoreTracePositions(Sim(), 0, 24);
    // After one wrap fw_rp reads 1, the wrap count, while fw_wp is the byte offset within the
    // current lap.
    EXPECT_EQ(st.fw_rp, 1u);
    EXPECT_EQ(st.fw_wp, 2u * QK_VDSP_RECORD_SIZE);
    auto vOne = VdspBatchRecords(1, 5000000);
    vOne.resize(1);
    ASSERT_EQ(WriteTraceRecords(Sim(), 0, 24, vOne, true), 1);
    // With N records to a lap, the N + 2 written so far carry sn 0 to N + 1. The flag drops N + 2,
    // so the next record shows N + 3.
    EXPECT_EQ(RingHead(24, 2 * QK_VDSP_RECORD_SIZE).sn, QK_VDSP_RING_END / QK_VDSP_RECORD_SIZE + 3);   // one skipped
}

TEST_F(CTraceFirmwareTest, PcieTracesQueuedWhileTheHostTraceIsOn)
{
    EXPECT_EQ(WritePcieTraces(Sim(), 1, 3, 0), 0);
    ASSERT_EQ(SetTraceEnabled(Sim(), 0, QK_TRACE_ALL_CORES, true), 0);
    ASSERT_EQ(WritePcieTraces(Sim(), 1, 3, 0), 3);
    // Eight bytes for the head and room for ten records; three are queued, so length must follow
    // the queue and not the buffer.
    std::vector<uint8_t> vBuf(8 + 10 * QK_PCIE_DMA_RECORD_SIZE);
    ASSERT_EQ(DrainPcieTrace(Sim(), 0, READ_PCIE_DMA, reinterpret_cast<uint64_t>(vBuf.data()),
                             static_cast<uint32_t>(vBuf.size())), 0);
    T_PCIE_TRACE_HEAD h;
    std::memcpy(&h, vBuf.data(), sizeof h);
    ASSERT_EQ(h.length, 3 * QK_PCIE_DMA_RECORD_SIZE);
    T_PCIE_DMA_RECORD d;
    std::memcpy(&d, vBuf.data() + 8, sizeof d);
    EXPECT_EQ(d.die_index, DieIndex(1));
}

// The firmware of another process is in the middle of a record when the trace goes off: the switch-off
// is answered once that record is whole, and no further record follows it.
TEST_F(CTraceFirmwareTest, SwitchOffWaitsForTheRecordInTheMaking)
{
    // Records count from 0, so holding number 3 means four records are whole once it is released.
    constexpr uint32_t kCore = 25, kRecords = 10, kHeldAt = 3;
    ASSERT_EQ(SetTraceEnabled(Sim(), 0, kCore, true), 0);
    int aToChild[2], aFromChild[2];
    ASSERT_EQ(::pipe(aToChild), 0);
    ASSERT_EQ(::pipe(aFromChild), 0);
    // The fork comes before the thread is started, because a forked child carries over only the
    // calling thread.
    const pid_t nChild = ::fork();
    ASSERT_GE(nChild, 0);
    if (nChild == 0)
    {
        // The firmware: record kHeldAt is held in the making until the parent lets it go on.
        const int n = WriteCoreRing(Sim(), 0, kCore, kRecords, false, [&](uint32_t i, uint32_t nSn, uint8_t* pb) {
            std::memcpy(pb + QK_TRACE_RECORD_SN_AT, &nSn, sizeof nSn);
            char c = 0;
            // The first byte tells the parent that the record is open, and the read then blocks
            // until the parent answers.
            if (i == kHeldAt && (::write(aFromChild[1], &c, 1) != 1 || ::read(aToChild[0], &c, 1) != 1))
                ::_exit(100);
        });
        ::_exit(n < 0 ? 101 : n);
    }
    char c = 0;
    ASSERT_EQ(::read(aFromChild[0], &c, 1), 1);
    std::atomic<bool> bLetGo{false}, bAnsweredInTheMaking{false};
    // The switch-off blocks until the record is whole, so it needs its own thread; called here it
    // would never let the parent release the child.
    std::thread oOff([&] {
        EXPECT_EQ(SetTraceEnabled(Sim(), 0, kCore, false), 0);
        bAnsweredInTheMaking = !bLetGo;
    });
    while (TraceEnabled(Sim(), 0, kCore))   // the switch-off has come while the record is in the making
        ::sched_yield();
    // Set before the byte is written. In the other order the switch-off could return between the
    // two steps and be counted as answered too early.
    bLetGo = true;
    EXPECT_EQ(::write(aToChild[1], &c, 1), 1);
    oOff.join();
    int nStatus = 0;
    ASSERT_EQ(::waitpid(nChild, &nStatus, 0), nChild);
    for (const int fd : {aToChild[0], aToChild[1], aFromChild[0], aFromChild[1]})
        ::close(fd);
    EXPECT_FALSE(bAnsweredInTheMaking);
    ASSERT_TRUE(WIFEXITED(nStatus));
    EXPECT_EQ(WEXITSTATUS(nStatus), static_cast<int>(kHeldAt + 1));
    EXPECT_EQ(CoreTracePositions(Sim(), 0, kCore).fw_wp, (kHeldAt + 1) * QK_VDSP_RECORD_SIZE);
}

} // namespace
