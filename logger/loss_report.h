#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "log/Singleton.h"

/// What a caught exception says, for the loss it caused ("an unknown error" when it says nothing).
std::string ThrownWhy(std::exception_ptr pThrown) noexcept;
/// A core as the loss lines name it: "dev 0 die 1 core 9 (lmcu_7)".
std::string CoreText(int nCoreIndex);

/// Why bytes of a core's log never reached its file.
enum E_LOSS_CAUSE : int
{
    LOSS_DROPPED = 0,   // dropped unrun from a worker queue that was full
    LOSS_OVERRUN = 1,   // overwritten in the card's ring before the poll read them
    LOSS_WRITE = 2,     // the chunk could not be written to the core's file
    LOSS_FAILED = 3,    // read from the card's ring (its read position moved on), then ended by an error
    LOSS_RESTART = 4,   // read from the card's ring, whose firmware restarted it before they were filed
};

/// What one core lost for one cause over the process's life.
struct T_LOSS_TOTAL
{
    int64_t nEvents;
    int64_t nBytes;
};

/// Says lost log bytes on standard error, where a daemon's user looks: the collector's own
/// logger is silent at its threshold. One line per event, but per core and cause at most one
/// line each LOSS_REPORT_EVERY_MS; the events in between are summed into the next line, or said
/// by Flush. Used by the worker (drops), the poll (overruns) and the chunk writer (write failures).
class CLossReport : public qktools::CSingleton<CLossReport>
{
public:
    static constexpr int64_t LOSS_REPORT_EVERY_MS = 10000;

    /// nBytes of core nCoreIndex's log are lost. pcWhy: detail of the cause (or null).
    void Report(int nCoreIndex, E_LOSS_CAUSE eCause, int64_t nBytes, const char* pcWhy = nullptr) noexcept;
    /// Says the sums held back longer than the interval; bAll: every sum held back (at stop).
    void Flush(bool bAll) noexcept;
    T_LOSS_TOTAL GetTotal(int nCoreIndex, E_LOSS_CAUSE eCause);

    /// A pass of the poll of die nDieId of device nDevId failed (pcWhy) and the poll goes on: its
    /// cores' rings keep nUnread bytes (-1: not known) for the next pass. Said at once, then at most
    /// once each LOSS_REPORT_EVERY_MS per die, the failures in between counted into the next line;
    /// the pace holds across the workers a --hotplug supervisor starts one after the other.
    void PollFailed(int nDevId, int nDieId, const char* pcWhy, int64_t nUnread) noexcept;
    /// The poll of that die ended (pcWhy) before the collector's stop: nUnread bytes (-1: not known)
    /// stay in its cores' rings, and neither they nor what the cores write on are collected.
    void PollEnded(int nDevId, int nDieId, const char* pcWhy, int64_t nUnread) noexcept;
    /// A pass of that die's poll went through. Changes nothing: the pace is per die, not per run of
    /// failures.
    void PollRecovered(int nDevId, int nDieId) noexcept;

    /// A chunk of core nCoreIndex is filed and its read position went back to the card: the
    /// nOverrun bytes overwritten before it was read, and those carried for the core, are lost for
    /// good now and said (until then a restart would read from the old position and count them).
    void ReadPosGivenBack(int nCoreIndex, int64_t nOverrun = 0) noexcept;
    /// nBytes overwritten before a chunk of that core that never gave its read position back: lost
    /// once a later chunk's position goes back, and said then; left to the next run otherwise.
    void CarryOverrun(int nCoreIndex, int64_t nBytes) noexcept;
    /// What the worker process that ended last had counted lost and not said yet (its lines held
    /// back by the pace), then none: a --hotplug supervisor says it for a worker a signal ended.
    /// Kept in memory the processes forked after the start share.
    static T_LOSS_TOTAL TakeUnsaid() noexcept;
    /// A chunk of nBytes of that core is filed, but its read position could not go back (pcWhy):
    /// unless a later chunk's does, the card keeps those bytes and the next run files them again.
    /// Said by Flush(true) for each core whose last chunk's position stayed.
    void ReadPosNotGivenBack(int nCoreIndex, int64_t nBytes, const char* pcWhy) noexcept;
    /// Says that the core's firmware restarted its ring (its positions now nRead and nWrite), which
    /// the collector reads on from there: once for each restart the poll finds.
    void RingRestarted(int nCoreIndex, uint32_t nRead, uint32_t nWrite) noexcept;
    /// Says that the core's first nBytes read are the last chunk of strFile already, filed by a run
    /// that ended before the card took their read position back, and are not filed again.
    void FiledBefore(int nCoreIndex, int64_t nBytes, const std::string& strFile) noexcept;

    /// Tests: a clock in milliseconds, and a fresh start.
    void SetClock(std::function<int64_t()> fnNowMs);
    void Reset();

private:
    struct T_STATE
    {
        bool bSaid = false;
        int64_t nLastLineMs = 0;
        int64_t nHeldEvents = 0;
        int64_t nHeldBytes = 0;
        std::string strWhy;   // of the latest event held
        T_LOSS_TOTAL tTotal{0, 0};
    };

    void SayLocked(int nCoreIndex, E_LOSS_CAUSE eCause, T_STATE& tState, int64_t nNowMs);
    void ReportLocked(int nCoreIndex, E_LOSS_CAUSE eCause, int64_t nBytes, const char* pcWhy);
    /// Shares the sums held back, for the supervisor.
    void PublishUnsaidLocked() noexcept;
    int64_t NowMs() const;

    std::mutex m_mtx;
    std::map<std::pair<int, int>, T_STATE> m_mapState;   // by core index and cause
    struct T_POLL_STATE
    {
        int64_t nLastLineMs = 0;
        int64_t nFailed = 0;   // failed passes since the last line
    };
    std::map<std::pair<int, int>, T_POLL_STATE> m_mapPoll;   // by device and die, while its passes fail
    struct T_KEPT_STATE
    {
        int64_t nBytes = 0;
        std::string strWhy;
    };
    std::map<int, T_KEPT_STATE> m_mapKept;   // by core: filed bytes whose read position the card did not take
    std::map<int, int64_t> m_mapCarried;     // by core: overrun bytes said with its next read position back
    T_LOSS_TOTAL m_tUnsaid{0, 0};            // the sums held back, of every core and cause
    std::function<int64_t()> m_fnNowMs;
};
