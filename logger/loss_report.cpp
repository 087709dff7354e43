#include "loss_report.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "log/TextUtil.h"
#include "tools_logger.h"

namespace {

const char* CauseText(E_LOSS_CAUSE eCause)
{
    switch (eCause)
    {
    case LOSS_DROPPED: return "dropped from its worker's full queue";
    case LOSS_OVERRUN: return "overwritten in the card's ring before they were read";
    case LOSS_WRITE: return "not written to its log file";
    case LOSS_FAILED: return "read from the card's ring, then not filed";
    case LOSS_RESTART: return "read from the card's ring, then not filed: its firmware restarted the ring, writing over them";
    }
    return "lost";
}

} // namespace

std::string CoreText(int nCoreIndex)
{
    char acText[128];
    const T_CODE_INFO* ptCore = CLoggerApp::GetInstance()->GetCodeInfoByIndex(nCoreIndex);
    if (ptCore)
        std::snprintf(acText, sizeof acText, "dev %d die %d core %d (%.*s)", ptCore->nDevId, ptCore->nDieId,
                      ptCore->nCorePos, static_cast<int>(::strnlen(ptCore->szCoreName, LOG_CORE_NAME_LEN)),
                      ptCore->szCoreName);
    else
        std::snprintf(acText, sizeof acText, "core index %d", nCoreIndex);
    return acText;
}

namespace {

/// One write: lines of several threads never interleave.
void WriteLine(const std::string& strLine)
{
    size_t nAt = 0;
    while (nAt < strLine.size())
    {
        const ssize_t n = ::write(STDERR_FILENO, strLine.data() + nAt, strLine.size() - nAt);
        if (n > 0)
            nAt += static_cast<size_t>(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            return;   // nowhere to say it: the totals still count it
    }
}

/// When each die's "log poll failed" line was said last, in memory that the processes forked after
/// the start share: a --hotplug worker started anew after a change of cards keeps the pace of the
/// one before. Slots are claimed by key (device and die, plus one), never given back.
struct T_POLL_LINES
{
    static constexpr size_t kSlots = 256;
    std::atomic<uint64_t> anKey[kSlots];
    std::atomic<int64_t> anLastMs[kSlots];
};
static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<int64_t>::is_always_lock_free,
              "shared between processes: no lock inside");

T_POLL_LINES* MapPollLines() noexcept
{
    void* pv = ::mmap(nullptr, sizeof(T_POLL_LINES), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return pv == MAP_FAILED ? nullptr : new (pv) T_POLL_LINES{};   // never unmapped: it lives as long as the process
}

// Made before main, so before the supervisor forks its first worker.
T_POLL_LINES* const g_ptPollLines = MapPollLines();

/// What the worker process counted lost and has not said, where its supervisor finds it should the
/// worker end without saying it.
struct T_UNSAID
{
    std::atomic<int64_t> nBytes;
    std::atomic<int64_t> nEvents;
};

T_UNSAID* MapUnsaid() noexcept
{
    void* pv = ::mmap(nullptr, sizeof(T_UNSAID), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return pv == MAP_FAILED ? nullptr : new (pv) T_UNSAID{};   // never unmapped, as the poll lines
}

T_UNSAID* const g_ptUnsaid = MapUnsaid();

std::atomic<int64_t>* PollLineSlot(int nDevId, int nDieId) noexcept
{
    if (!g_ptPollLines)
        return nullptr;
    const uint64_t nKey = ((static_cast<uint64_t>(static_cast<uint32_t>(nDevId)) << 32) | static_cast<uint32_t>(nDieId)) + 1;
    for (size_t i = 0; i < T_POLL_LINES::kSlots; ++i)
    {
        uint64_t nSeen = 0;
        if (g_ptPollLines->anKey[i].compare_exchange_strong(nSeen, nKey) || nSeen == nKey)
            return &g_ptPollLines->anLastMs[i];
    }
    return nullptr;
}

} // namespace

std::string ThrownWhy(std::exception_ptr pThrown) noexcept
{
    try
    {
        try
        {
            std::rethrow_exception(std::move(pThrown));
        }
        catch (const std::exception& e)
        {
            return e.what();
        }
        catch (...)
        {
            return "an unknown error";
        }
    }
    catch (...)
    {
        // Not a standard exception: there is no text to give.
        return {};   // not even the text could be had
    }
}

int64_t CLossReport::NowMs() const
{
    if (m_fnNowMs)
        return m_fnNowMs();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void CLossReport::Report(int nCoreIndex, E_LOSS_CAUSE eCause, int64_t nBytes, const char* pcWhy) noexcept
{
    try
    {
        std::lock_guard lk(m_mtx);
        ReportLocked(nCoreIndex, eCause, nBytes, pcWhy);
    }
    catch (...)
    {
        // a report never ends its caller
    }
}

void CLossReport::ReportLocked(int nCoreIndex, E_LOSS_CAUSE eCause, int64_t nBytes, const char* pcWhy)
{
    T_STATE& tState = m_mapState[{nCoreIndex, eCause}];
    ++tState.tTotal.nEvents;
    tState.tTotal.nBytes += nBytes;
    ++tState.nHeldEvents;
    tState.nHeldBytes += nBytes;
    tState.strWhy = pcWhy ? pcWhy : "";
    ++m_tUnsaid.nEvents;
    m_tUnsaid.nBytes += nBytes;
    const int64_t nNow = NowMs();
    if (!tState.bSaid || nNow - tState.nLastLineMs >= LOSS_REPORT_EVERY_MS)
        SayLocked(nCoreIndex, eCause, tState, nNow);
    PublishUnsaidLocked();
}

void CLossReport::PublishUnsaidLocked() noexcept
{
    if (!g_ptUnsaid)
        return;
    g_ptUnsaid->nBytes.store(m_tUnsaid.nBytes);
    g_ptUnsaid->nEvents.store(m_tUnsaid.nEvents);
}

T_LOSS_TOTAL CLossReport::TakeUnsaid() noexcept
{
    if (!g_ptUnsaid)
        return {0, 0};
    return {g_ptUnsaid->nEvents.exchange(0), g_ptUnsaid->nBytes.exchange(0)};
}

void CLossReport::Flush(bool bAll) noexcept
{
    try
    {
        std::lock_guard lk(m_mtx);
        const int64_t nNow = NowMs();
        for (auto& [tKey, tState] : m_mapState)
        {
            if (tState.nHeldEvents > 0 && (bAll || nNow - tState.nLastLineMs >= LOSS_REPORT_EVERY_MS))
                SayLocked(tKey.first, static_cast<E_LOSS_CAUSE>(tKey.second), tState, nNow);
        }
        PublishUnsaidLocked();
        if (!bAll)
            return;
        for (const auto& [nCore, tKept] : m_mapKept)
            WriteLine("[WARNING] " + CoreText(nCore) + ": " + std::to_string(tKept.nBytes)
                      + " bytes of log are in its file, but the card was not given back their read position ("
                      + qktools::ShownBytes(tKept.strWhy) + "): the next run files them again\n");
        m_mapKept.clear();
    }
    catch (...)
    {
        // No memory for a line: a report never ends its caller; the line is not said.
    }
}

void CLossReport::SayLocked(int nCoreIndex, E_LOSS_CAUSE eCause, T_STATE& tState, int64_t nNowMs)
{
    char acCount[64] = "";
    if (tState.nHeldEvents > 1)
        std::snprintf(acCount, sizeof acCount, " in %" PRId64 " events", tState.nHeldEvents);
    std::string strLine = "[WARNING] " + CoreText(nCoreIndex) + " lost " + std::to_string(tState.nHeldBytes)
                          + " bytes of log" + acCount + ": " + CauseText(eCause);
    if (!tState.strWhy.empty())
        strLine += " (" + qktools::ShownBytes(tState.strWhy) + ")";   // it may name a path of the tree
    strLine += "\n";
    WriteLine(strLine);
    m_tUnsaid.nEvents -= tState.nHeldEvents;
    m_tUnsaid.nBytes -= tState.nHeldBytes;
    tState.bSaid = true;
    tState.nLastLineMs = nNowMs;
    tState.nHeldEvents = 0;
    tState.nHeldBytes = 0;
    tState.strWhy.clear();
}

void CLossReport::PollFailed(int nDevId, int nDieId, const char* pcWhy, int64_t nUnread) noexcept
{
    try
    {
        std::lock_guard lk(m_mtx);
        const int64_t nNow = NowMs();
        const auto [it, bFirst] = m_mapPoll.try_emplace({nDevId, nDieId});
        T_POLL_STATE& tState = it->second;
        ++tState.nFailed;
        std::atomic<int64_t>* pnShared = PollLineSlot(nDevId, nDieId);
        bool bSaid = !bFirst;
        int64_t nLast = tState.nLastLineMs;
        if (pnShared && pnShared->load() != 0)   // said by this process or a worker before it
        {
            bSaid = true;
            nLast = pnShared->load();
        }
        if (bSaid && nNow - nLast < LOSS_REPORT_EVERY_MS)
            return;
        char acHead[160];
        std::snprintf(acHead, sizeof acHead, "[ERROR] dev %d die %d: its log poll failed", nDevId, nDieId);
        std::string strLine = acHead;
        if (tState.nFailed > 1)
            strLine.append(" ").append(std::to_string(tState.nFailed)).append(" times");
        strLine += std::string(" (") + (pcWhy ? pcWhy : "an unknown error") + "); ";
        strLine += nUnread >= 0 ? std::to_string(nUnread) + " bytes wait unread in its cores' rings for the next pass\n"
                                : std::string("its cores' rings keep their data for the next pass\n");
        WriteLine(strLine);
        tState.nLastLineMs = nNow;
        tState.nFailed = 0;
        if (pnShared)
            pnShared->store(nNow == 0 ? 1 : nNow);
    }
    catch (...)
    {
        // a report never ends its caller
    }
}

void CLossReport::PollEnded(int nDevId, int nDieId, const char* pcWhy, int64_t nUnread) noexcept
{
    try
    {
        char acHead[160];
        std::snprintf(acHead, sizeof acHead, "[ERROR] dev %d die %d: its log poll ended (", nDevId, nDieId);
        std::string strLine = acHead;
        strLine += std::string(pcWhy ? pcWhy : "an unknown error") + "); ";
        strLine += nUnread >= 0 ? std::to_string(nUnread) + " bytes unread in its cores' rings, and all they write from now "
                                                           "on, are not collected\n"
                                : std::string("nothing its cores write is collected from now on\n");
        std::lock_guard lk(m_mtx);
        WriteLine(strLine);
    }
    catch (...)
    {
        // No memory for the line: a report never ends its caller.
    }
}

void CLossReport::PollRecovered(int /*nDevId*/, int /*nDieId*/) noexcept
{
    // The pace and the count stay: a die whose passes fail now and then is said at most once each
    // interval, with every failure since its last line.
}

void CLossReport::ReadPosGivenBack(int nCoreIndex, int64_t nOverrun) noexcept
{
    try
    {
        std::lock_guard lk(m_mtx);
        m_mapKept.erase(nCoreIndex);
        if (const auto it = m_mapCarried.find(nCoreIndex); it != m_mapCarried.end())
        {
            nOverrun += it->second;
            m_mapCarried.erase(it);
        }
        if (nOverrun > 0)
            ReportLocked(nCoreIndex, LOSS_OVERRUN, nOverrun, nullptr);
    }
    catch (...)
    {
        // No memory for the overrun's line: a report never ends its caller.
    }
}

void CLossReport::CarryOverrun(int nCoreIndex, int64_t nBytes) noexcept
{
    try
    {
        if (nBytes <= 0)
            return;
        std::lock_guard lk(m_mtx);
        m_mapCarried[nCoreIndex] += nBytes;
    }
    catch (...)
    {
        // No memory for the carried count: a report never ends its caller; the overrun is not said.
    }
}

void CLossReport::ReadPosNotGivenBack(int nCoreIndex, int64_t nBytes, const char* pcWhy) noexcept
{
    try
    {
        std::lock_guard lk(m_mtx);
        T_KEPT_STATE& tKept = m_mapKept[nCoreIndex];
        tKept.nBytes += nBytes;
        tKept.strWhy = pcWhy ? pcWhy : "an unknown error";
    }
    catch (...)
    {
        // No memory for the kept count: a report never ends its caller; the warning at the end is not said.
    }
}

T_LOSS_TOTAL CLossReport::GetTotal(int nCoreIndex, E_LOSS_CAUSE eCause)
{
    std::lock_guard lk(m_mtx);
    const auto it = m_mapState.find({nCoreIndex, eCause});
    return it == m_mapState.end() ? T_LOSS_TOTAL{0, 0} : it->second.tTotal;
}

void CLossReport::SetClock(std::function<int64_t()> fnNowMs)
{
    std::lock_guard lk(m_mtx);
    m_fnNowMs = std::move(fnNowMs);
}

void CLossReport::Reset()
{
    std::lock_guard lk(m_mtx);
    m_mapState.clear();
    m_mapPoll.clear();
    m_mapKept.clear();
    m_mapCarried.clear();
    m_tUnsaid = {0, 0};
    PublishUnsaidLocked();
    if (g_ptPollLines)
        for (size_t i = 0; i < T_POLL_LINES::kSlots; ++i)
        {
            g_ptPollLines->anKey[i].store(0);
            g_ptPollLines->anLastMs[i].store(0);
        }
}

void CLossReport::RingRestarted(int nCoreIndex, uint32_t nRead, uint32_t nWrite) noexcept
{
    try
    {
        std::lock_guard lk(m_mtx);
        WriteLine("[WARNING] " + CoreText(nCoreIndex) + ": its firmware restarted its log ring (read position "
                  + std::to_string(nRead) + ", write position " + std::to_string(nWrite)
                  + "): its log is collected on from there\n");
    }
    catch (...)
    {
        // a report never ends its caller
    }
}

void CLossReport::FiledBefore(int nCoreIndex, int64_t nBytes, const std::string& strFile) noexcept
{
    try
    {
        std::lock_guard lk(m_mtx);
        WriteLine("[WARNING] " + CoreText(nCoreIndex) + ": its first " + std::to_string(nBytes)
                  + " bytes read are the last chunk of " + qktools::ShownBytes(strFile)
                  + " already, filed by a run that ended before the card took their read position back: "
                    "not filed again\n");
    }
    catch (...)
    {
        // a report never ends its caller
    }
}
