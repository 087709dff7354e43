// qklogger behind the firmware: bytes overwritten before or while they are read are said and never
// filed as older ones, and a held worker leaves the data in the rings instead of dropping it.

#include "CollectorTestSupport.h"

#include <sys/ptrace.h>

#include <cerrno>
#include <cstdint>

using namespace qktest_collector;

namespace {

class COverrunTest : public CCollectorTest
{
protected:
    T_SIM_HOST_DESC Desc() const override { return *T_SIM_HOST_DESC::Preset("kx100", 1); }
};

} // namespace

TEST_F(COverrunTest, OverwrittenBytesAreSaidAndAreWhatTheFileLacks)
{
    // Three rings' worth before anyone reads: the firmware laps the collector.
    CommandOutput({qktest::QksimPath(), "run", HostDir(), "--die", "0", "--cores", "0", "--bytes", "3000000", "--outrun"});
    StartCollector();
    const auto tGiveUp = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (SaidLost(Output(), 0, "overwritten in the card's ring before they were read") == 0)
    {
        ASSERT_LT(std::chrono::steady_clock::now(), tGiveUp) << "no overrun said";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(StopCollector(), 0);
    ExpectLogsEqualJournals(false);
    const Bytes vJournal = QksimJournal(HostDir(), 0, 0);
    uint64_t nLogged = 0;
    for (const std::string& strFile : BinFiles(0, 0))
        for (const T_CHUNK& st : Chunks(strFile))
            nLogged += st.vPayload.size();
    ASSERT_LT(nLogged, vJournal.size());
    EXPECT_EQ(SaidLost(Output(), 0, "overwritten in the card's ring before they were read"), vJournal.size() - nLogged);
}

// The firmware laps the collector while it copies a ring: the slots it reaches during the copy
// hold newer bytes than the span's front, which must not reach the file as the older ones.
TEST_F(COverrunTest, BytesOverwrittenDuringTheReadNeverPassAsTheOlderOnes)
{
    StartCollector();
    CommandOutput({qktest::QksimPath(), "run", HostDir(), "--die", "0", "--cores", "0", "--rate", "50000000", "--seconds",
                   "2", "--outrun"});
    WriteAndDrain();   // read up to the write position: every byte is then logged or said lost
    EXPECT_EQ(StopCollector(), 0);
    uint32_t nStart = 0;
    Bytes vJournal;
    ASSERT_EQ(ReadCoreJournal(Sim(), 0, 0, vJournal, &nStart), 0);
    // Each chunk is the journal's bytes from some place on (its records are numbered, so its first
    // bytes find that place), after the previous chunk's.
    auto itFrom = vJournal.cbegin();
    size_t nChunks = 0;
    uint64_t nLogged = 0;
    for (const std::string& strFile : BinFiles(0, 0))
        for (const T_CHUNK& st : Chunks(strFile))
        {
            const auto nKey = static_cast<long>(std::min<size_t>(st.vPayload.size(), 256));
            const auto it = std::search(itFrom, vJournal.cend(), st.vPayload.begin(), st.vPayload.begin() + nKey);
            ASSERT_NE(it, vJournal.cend()) << "chunk " << nChunks << " is not in the journal";
            const size_t nAt = static_cast<size_t>(it - vJournal.cbegin());
            ASSERT_LE(nAt + st.vPayload.size(), vJournal.size());
            EXPECT_TRUE(std::equal(st.vPayload.begin(), st.vPayload.end(), it))
                << "chunk " << nChunks << " at journal byte " << nAt << " holds other bytes than the journal";
            EXPECT_EQ(st.nOffset, (nStart + nAt) & 0xFFF);
            itFrom = it + static_cast<long>(st.vPayload.size());
            nLogged += st.vPayload.size();
            ++nChunks;
        }
    EXPECT_GT(nChunks, 0u);
    EXPECT_EQ(SaidLost(Output(), 0, "overwritten in the card's ring before they were read"), vJournal.size() - nLogged);
}

namespace {

/// One worker for every core, so that a held worker holds up all of them.
class CBackpressureTest : public CCollectorTest
{
protected:
    T_SIM_HOST_DESC Desc() const override { return *T_SIM_HOST_DESC::Preset("kx100", 1); }
    std::string ExtraConfig() const override { return ", \"thread_num\": 1"; }

    /// The ids of the collector's threads named strName.
    std::vector<pid_t> ThreadsNamed(const std::string& strName) const
    {
        std::vector<pid_t> v;
        std::error_code ec;
        const std::string strTasks = "/proc/" + std::to_string(CollectorPid()) + "/task";
        for (const auto& oTask : fs::directory_iterator(strTasks, ec))
        {
            std::string strComm;
            std::getline(std::ifstream(oTask.path() / "comm"), strComm);
            if (strComm == strName)
                v.push_back(static_cast<pid_t>(std::stol(oTask.path().filename().string())));
        }
        return v;
    }
};

/// Holds one thread of another process stopped while the others run (a signal would stop them
/// all); lets it go on Release or at the end of the scope, however the test ends.
class CThreadHold
{
public:
    CThreadHold() = default;
    CThreadHold(const CThreadHold&) = delete;
    CThreadHold& operator=(const CThreadHold&) = delete;
    ~CThreadHold() { Release(); }

    /// Stops thread nTid and waits until it has stopped; false with errno when it cannot be held.
    bool Hold(pid_t nTid)
    {
        if (::ptrace(PTRACE_SEIZE, nTid, nullptr, nullptr) != 0)
            return false;
        m_nTid = nTid;
        return ::ptrace(PTRACE_INTERRUPT, nTid, nullptr, nullptr) == 0 && WaitStopped();
    }
    /// The thread is in its tracing stop (state "t"), not merely waiting.
    bool Stopped() const
    {
        std::string strStat;
        std::getline(std::ifstream("/proc/" + std::to_string(m_nTid) + "/stat"), strStat);
        const size_t nAt = strStat.rfind(')');
        return m_bStopped && nAt != std::string::npos && strStat.compare(nAt, 4, ") t ") == 0;
    }
    void Release()
    {
        if (m_nTid <= 0)
            return;
        if (m_bStopped || (::ptrace(PTRACE_INTERRUPT, m_nTid, nullptr, nullptr) == 0 && WaitStopped()))
        {
            // A signal that met the stop is handed on, not swallowed.
            (void)::ptrace(PTRACE_DETACH, m_nTid, nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(m_nSignal)));
        }
        m_nTid = 0;
        m_bStopped = false;
    }

private:
    bool WaitStopped()
    {
        int nStatus = 0;
        pid_t n;
        while ((n = ::waitpid(m_nTid, &nStatus, __WALL)) < 0 && errno == EINTR)
        {
        }
        if (n != m_nTid || !WIFSTOPPED(nStatus))
            return false;
        if ((nStatus >> 16) == 0)
            m_nSignal = WSTOPSIG(nStatus);   // stopped on a signal's way in rather than by the interrupt
        m_bStopped = true;
        return true;
    }

    pid_t m_nTid = 0;
    int m_nSignal = 0;
    bool m_bStopped = false;
};

} // namespace

// A worker that cannot keep up holds its cores' data in the card's rings rather than reading and
// dropping it: with its queue full, the rings fill up and the firmware (which does not overwrite
// unread data here) waits; once the worker goes on, every byte reaches its file, and no loss is said.
TEST_F(CBackpressureTest, StalledWorkerLeavesDataInTheRingsAndLosesNothing)
{
    StartCollector();
    const auto tGiveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    std::vector<pid_t> vWorkers;
    while ((vWorkers = ThreadsNamed("qkl-worker")).empty())
    {
        ASSERT_NE(CollectorPid(), 0) << "the collector ended";
        ASSERT_LT(std::chrono::steady_clock::now(), tGiveUp) << "no worker thread";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(vWorkers.size(), 1u);
    // The worker alone is stopped, the poll threads go on; it is let go before the collector is
    // stopped, however the test ends (the destructors run in the reverse order).
    struct CStopOnExit
    {
        std::function<int()> fnStop;
        ~CStopOnExit()
        {
            if (fnStop)
                fnStop();
        }
    } oStopOnExit{[this] { return StopCollector(); }};
    CThreadHold oWorker;
    ASSERT_TRUE(oWorker.Hold(vWorkers[0])) << std::strerror(errno);

    // The poll thread runs and reads for the held worker's queue: the stall is the worker's alone. The
    // read positions stay until the chunks are filed: the ring reads the driver gets tell.
    const uint64_t nSeqAtHold = Sim().JournalSeq();
    const auto fnPollRead = [&] {
        const std::vector<T_SIM_JOURNAL> v = Sim().JournalSince(nSeqAtHold);
        return std::any_of(v.begin(), v.end(), [](const T_SIM_JOURNAL& st) { return st.nCode == qktools::QK_IOC_DMA_START; });
    };
    for (const auto& stCore : AllCores())
        ASSERT_EQ(AppendCoreLog(Sim(), stCore.first, stCore.second, 0x1000), 0x1000);
    while (!fnPollRead())
    {
        ASSERT_LT(std::chrono::steady_clock::now(), tGiveUp) << "the poll thread read nothing while the worker was held";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Every core writes until its ring is full: with the worker's queue full, nothing more is read.
    std::map<std::pair<uint32_t, uint32_t>, bool> mapFull;
    while (mapFull.size() < AllCores().size())
    {
        ASSERT_EQ(Output().find("bytes of log"), std::string::npos) << "a loss while the rings still had room";
        ASSERT_LT(std::chrono::steady_clock::now(), tGiveUp) << mapFull.size() << " rings full";
        for (const auto& stCore : AllCores())
        {
            const int64_t n = AppendCoreLog(Sim(), stCore.first, stCore.second, 0x10000);
            ASSERT_GE(n, 0);
            if (n < 0x10000)
                mapFull[stCore] = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(oWorker.Stopped()) << "the worker was let go before the rings filled";
    oWorker.Release();
    WriteAndDrain();
    oStopOnExit.fnStop = nullptr;
    EXPECT_EQ(StopCollector(), 0);
    ExpectLogsEqualJournals(true);
    EXPECT_EQ(Output().find("bytes of log"), std::string::npos) << "no loss is said";
}
