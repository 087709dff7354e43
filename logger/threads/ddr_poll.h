#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <type_traits>

#include "threads/thread_pool.h"
#include "tools_logger_cores.h"

class CTask;
class CDecodeDDRTask;

#define LOG_STATUS_BUF_LEN   500        // what the status request announces to the driver
#define LOG_RING_STRIDE      0x100000   // core i's ring starts i MiB after core 0's, whatever its size
#define LOG_RING_SIZE_1M     0x100000
#define LOG_RING_SIZE_512K   0x80000
#define LOG_CTRL_RING_512K   0x02       // control byte bit: the ring is 512 KiB
#define LOG_POLL_BUSY_LEN    5119       // more unread than this in the last core read: next pass at once
#define LOG_POLL_PAUSE_MS    1000

/// One core's entry of the die's log status block (driver and firmware format).
struct __attribute__((packed)) T_DDR_ADDR
{
    uint8_t reserved[8];       // @0
    uint32_t write_ddr_addr;   // @8   the firmware's write position: free-running byte count
    uint32_t read_ddr_addr;    // @12  the host's read position; the collector writes it back
};
static_assert(sizeof(T_DDR_ADDR) == 16 && std::is_trivially_copyable_v<T_DDR_ADDR>, "T_DDR_ADDR size");
static_assert(offsetof(T_DDR_ADDR, write_ddr_addr) == 8, "T_DDR_ADDR.write_ddr_addr offset");
static_assert(offsetof(T_DDR_ADDR, read_ddr_addr) == 12, "T_DDR_ADDR.read_ddr_addr offset");

/// The family constants of the poll, by the device's board_type.
struct T_LOG_RING_FAMILY
{
    int nCores;
    uint32_t nStatusSize;   // entries, then 32 control bytes
    uint64_t nCsramAddr;    // CSRAM address of the status block
    uint64_t nDDRAddr;      // DDR address of core 0's ring
};
constexpr T_LOG_RING_FAMILY LogRingFamily(uint32_t nBoardType) noexcept
{
    if (nBoardType == LOG_BOARD_KX100)
        return {LOG_KX100_CORE_NUM, 304, 0x8E1400, 0x1032000000ULL};
    return {LOG_KW100_CORE_NUM, 496, 0x8CF30A0, 0x812300000ULL};
}
static_assert(LogRingFamily(LOG_BOARD_KX100).nStatusSize == 16 * LOG_KX100_CORE_NUM + 32);
static_assert(LogRingFamily(LOG_BOARD_KW100).nStatusSize == 16 * LOG_KW100_CORE_NUM + 32);
static_assert(LogRingFamily(7).nStatusSize <= LOG_STATUS_BUF_LEN);

/// The core being read, one per poll thread.
struct T_CSRAM_MEM
{
    uint64_t nDDRAddr;     // the core's ring
    uint32_t nWriteAddr;   // write position from the status block
    uint32_t nReadAddr;    // read position from the status block
    uint32_t nCsramAddr;   // the core's status entry
    uint32_t nDevId;
    uint32_t nDieId;
    uint32_t nDieIndex;    // handed to every driver call
    int32_t nCorePos;
    uint8_t ucCoreCtrl;
};

/// What to read of a ring for one status-block reading. Positions are free-running and modular.
struct T_RING_READ
{
    uint32_t nReadPos;   // where the read begins (behind the write position after an overrun)
    uint32_t nLen;       // bytes to read, 0 for none
    uint32_t nLostLen;   // bytes overwritten before they could be read
};

/// The unread bytes between two positions, modulo 2^32.
constexpr uint32_t RingUnread(uint32_t nWrite, uint32_t nRead) noexcept
{
    return nWrite - nRead;
}
static_assert(RingUnread(0x10, 0xFFFFFFF0) == 0x20);

/// The read rule: a firmware that lapped the reader has overwritten the oldest bytes, so the read
/// resumes 1 KiB to 5 KiB ahead of the write position, where the firmware is not writing yet; a full
/// ring (exactly nRingSize unread) is read whole; a write position behind the read position by less
/// than 2^31 reads from the read offset round to the write offset.
constexpr T_RING_READ PlanRingRead(uint32_t nWrite, uint32_t nRead, uint32_t nRingSize) noexcept
{
    const uint32_t nUnread = RingUnread(nWrite, nRead);
    if (nUnread == 0)
        return {nRead, 0, 0};
    if (static_cast<int32_t>(nUnread) > static_cast<int32_t>(nRingSize))
    {
        uint32_t nResume = (nWrite + 0xFFF) & ~0xFFFu;
        if (nResume - nWrite <= 1023)
            nResume += 0x1000;
        return {nResume, nRingSize - (nResume - nWrite), nUnread + (nResume - nWrite) - nRingSize};
    }
    if (nUnread == nRingSize)
        return {nRead, nRingSize, 0};
    return {nRead, (nWrite % nRingSize - nRead % nRingSize + nRingSize) % nRingSize, 0};
}
// The worked cases of the rule: a plain span, a span over the ring end, two overruns, a full ring.
static_assert(PlanRingRead(0x1000, 0, 0x100000).nLen == 0x1000);
static_assert(PlanRingRead(0x101000, 0xFF000, 0x100000).nLen == 0x2000);
static_assert(PlanRingRead(0x180F00, 0, 0x100000).nReadPos == 0x182000 && PlanRingRead(0x180F00, 0, 0x100000).nLostLen == 0x82000
              && PlanRingRead(0x180F00, 0, 0x100000).nLen == 0xFEF00);
static_assert(PlanRingRead(0x180800, 0, 0x100000).nReadPos == 0x181000 && PlanRingRead(0x180800, 0, 0x100000).nLostLen == 0x81000);
static_assert(PlanRingRead(0x100000, 0, 0x100000).nLen == 0x100000);
static_assert(PlanRingRead(0x00000F00, 0xFFFFFF00, 0x80000).nLen == 0x1000);   // over 2^32
static_assert(PlanRingRead(0x1000, 0x2000, 0x100000).nLen == 0xFF000);           // behind the read position

/// The poll of one die's DDR log rings: every pass reads the status block, reads each enabled
/// core's unread span into a new chunk task, writes the read position back and hands the task on.
class CDDRLogPoll
{
public:
    /// Takes the task (also a refused one, which it destroys). @return its result, unused.
    using TaskSink = std::function<int(CTask*)>;
    /// Asked before each core of a pass: false ends the pass, leaving the rest on the card.
    using GoOn = std::function<bool()>;

    CDDRLogPoll(T_LOG_DIE_INFO& tDieInfo, TaskSink fnSink, GoOn fnGoOn = {});

    /// Looks the die's device up and applies the poll rule: every die of a KW100-family card; of a
    /// KX100-family card only physical function 0. Sets the family. @return false: not polled.
    bool IsPolled();

    /// One pass. @return the unread length (modulo 2^32) of the last core for which the pass
    /// created a task, as the status block gave it; 0 when it created none, failed or was
    /// ended by fnGoOn.
    uint32_t ProCheckTask();
    /// One task for one core; the descriptor is filled. @return bytes queued, 0 or -1.
    int CreateProTask(T_CSRAM_MEM& tCsramMem, int nCoreIndex);
    /// Reads the core's unread span into the task and writes the read position back.
    /// @return the bytes read (> 0), 0 when nothing was read, -1 for a missing descriptor, task
    /// or buffer. After any failure nothing is written back, so the span is read again later.
    int ReadDDRBuf(T_CSRAM_MEM& tCsramMem, CDecodeDDRTask* pTask);

    /// The global index of the die's first core in the application's core list, or -1.
    int FirstCoreIndex() const;
    int CoresPerDie() const noexcept { return m_tFamily.nCores; }
    /// Bytes overwritten by the firmware before they could be read, over the poll's life.
    uint64_t LostBytes() const noexcept { return m_nLostBytes; }

private:
    T_LOG_DIE_INFO& m_tDieInfo;
    TaskSink m_fnSink;
    GoOn m_fnGoOn;
    T_LOG_RING_FAMILY m_tFamily = LogRingFamily(LOG_BOARD_KW100);
    int m_nLastStatusErr = 0;   // log changes of the status read, not every pass
    std::atomic<uint64_t> m_nLostBytes{0};
};

/// The loop of one poll thread (the pool's poll seam): waits for fnRunning, then passes until the
/// pool stops, at once while the last core read had more than LOG_POLL_BUSY_LEN unread bytes, else
/// after LOG_POLL_PAUSE_MS. Tasks go to the pool. A stop, or fnRunning turning false, ends a pass
/// after the core being read: the cores not yet read keep their data on the card.
CLogThreadPool::PollLoop MakeDDRPollLoop(std::function<bool()> fnRunning);
