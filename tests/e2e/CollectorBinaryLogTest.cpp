// qklogger against a simulated host whose MCUs write known streams: after it has run and stopped,
// every core's .bin files, deciphered by openssl, give back exactly what the core wrote.

#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <ostream>
#include <sstream>

#include "CollectorTestSupport.h"

using namespace qktest_collector;

TEST_F(CCollectorTest, EveryCoresBinaryLogIsItsJournalAcrossWrapsRestartsAndFaults)
{
    // Rings at interesting places: a 512 KiB ring about to wrap, positions about to pass 2^32.
    ASSERT_EQ(ResetCoreRing(Sim(), 0, 3, true, 0x7F000), 0);
    ASSERT_EQ(ResetCoreRing(Sim(), 2, 5, false, 0xFFFF8000), 0);
    ASSERT_EQ(ResetCoreRing(Sim(), 1, 28, true, 0xFFFFF000), 0);
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> mapFirst;
    for (const auto& stCore : AllCores())
        mapFirst[stCore] = 0x1800;
    mapFirst[{0, 3}] = 0x140000;
    mapFirst[{2, 5}] = 0x120000;
    mapFirst[{1, 28}] = 0x90000;

    StartCollector();
    WriteAndDrain(mapFirst);
    EXPECT_EQ(StopCollector(), 0);

    // Written while no collector runs: read after the restart.
    for (const auto& stCore : AllCores())
        ASSERT_GE(AppendCoreLog(Sim(), stCore.first, stCore.second, 0x900), 0);
    // The restarted collector meets failing status reads, DMA transfers and write-backs. The count of
    // status reads is shared by the three poll threads, which pause alike: a period of 3 could fail
    // the same die's read for ever, so it is prime to 3.
    for (const auto& [nCode, nEvery] : {std::pair{qktools::QK_IOC_LOG_STATUS, 7u}, {qktools::QK_IOC_DMA_START, 5u}, {qktools::QK_IOC_WRITE_MEM, 4u}})
    {
        T_SIM_FAULT st;
        st.strKind = "errno";
        st.nCode = nCode;
        st.nErrno = EIO;
        st.strWhen = "every";
        st.nEvery = nEvery;
        ASSERT_NE(Sim().AddFault(st), 0u);
    }
    StartCollector();
    WriteAndDrain({{{0, 3}, 0x30000}, {{2, 5}, 0x50000}, {{1, 0}, 0x2345}});
    EXPECT_EQ(StopCollector(), 0);
    ASSERT_EQ(Sim().ClearFaults(), 0);

    ExpectLogsEqualJournals(true);
}

namespace {

/// Small files and few of them: a busy core's log rotates.
class CRotationTest : public CCollectorTest
{
protected:
    T_SIM_HOST_DESC Desc() const override { return *T_SIM_HOST_DESC::Preset("kx100", 1); }
    int LogfileSize() const override { return 204800; }
    int LogfileBakCnt() const override { return 2; }
};

} // namespace

TEST_F(CRotationTest, RotatedFilesEachBeginWithAChunkAndKeepTheJournalsTail)
{
    StartCollector();
    WriteAndDrain({{{0, 0}, 0x180000}, {{0, 9}, 0x8000}});
    EXPECT_EQ(StopCollector(), 0);
    const std::vector<std::string> vFiles = BinFiles(0, 0);
    EXPECT_EQ(vFiles.size(), 3u) << "the current file and logfile_bak_cnt rotated ones";
    ExpectLogsEqualJournals(false);
    EXPECT_EQ(BinFiles(0, 9).size(), 1u);
}

namespace {

struct T_START_FAIL_CASE
{
    const char* pcName;
    const char* pcFail;   // QKTEST_FAIL_THREAD: the main thread (depth 0) and its call that fails
};

/// Two workers and two polled dies: the main thread starts the workers, then one poll thread a die.
class CThreadStartFailureTest : public CCollectorTest, public ::testing::WithParamInterface<T_START_FAIL_CASE>
{
protected:
    T_SIM_HOST_DESC Desc() const override { return *T_SIM_HOST_DESC::Preset("kw100", 1); }
    std::string ExtraConfig() const override { return ", \"thread_num\": 2"; }
};

} // namespace

// A collector short of one of its threads would leave cores uncollected, or hand chunks to a worker
// that never writes them. It ends at the start instead, says why, and has read nothing: the data
// stays in the rings for the next run. The second thread of its kind fails, so that one is already
// running and must be ended for the process to end.
TEST_P(CThreadStartFailureTest, EndsTheStartWithAnErrorAndReadsNothing)
{
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> mapRead;
    for (const auto& stCore : AllCores())
    {
        ASSERT_GE(AppendCoreLog(Sim(), stCore.first, stCore.second, 0x1800), 0);
        mapRead[stCore] = Ring(stCore.first, stCore.second).nRead;
    }
    // The sanitizer build's runtime refuses to run behind a preloaded library unless told.
    StartCollector({}, {{"LD_PRELOAD", QK_FAIL_THREAD_LIB},
                        {"QKTEST_FAIL_THREAD", GetParam().pcFail},
                        {"ASAN_OPTIONS", "verify_asan_link_order=0"}});
    EXPECT_EQ(WaitCollector(), 1);
    const std::string strOut = Output();
    EXPECT_NE(strOut.find("[ERROR] a collection thread could not be started (Resource temporarily unavailable)\n"),
              std::string::npos)
        << strOut;
    EXPECT_NE(strOut.find("[ERROR] start logger error. \n"), std::string::npos) << strOut;
    for (const auto& [stCore, nRead] : mapRead)
    {
        SCOPED_TRACE("die " + std::to_string(stCore.first) + " core " + std::to_string(stCore.second));
        EXPECT_EQ(Ring(stCore.first, stCore.second).nRead, nRead);
        for (const std::string& strFile : BinFiles(stCore.first, stCore.second))
            EXPECT_EQ(fs::file_size(strFile), 0u) << strFile;
    }
}

const T_START_FAIL_CASE kaStartFail[] = {
    {"Worker", "0:2"},
    {"PollThread", "0:4"},
};

INSTANTIATE_TEST_SUITE_P(Collector, CThreadStartFailureTest, ::testing::ValuesIn(kaStartFail),
                         [](const auto& o) { return std::string(o.param.pcName); });

namespace {

struct T_STOP_SIGNAL_CASE
{
    const char* pcName;
    int nSignal;
    bool bHotplug;   // sent to the supervisor alone, which passes the stop on to its worker
    int nShellStatus;   // a plain stop's own 0; any other signal's 128 + N (-1: SIGRTMIN's)
};

void PrintTo(const T_STOP_SIGNAL_CASE& t, std::ostream* pOs) { *pOs << t.pcName; }

class CStopSignalTest : public CCollectorTest, public ::testing::WithParamInterface<T_STOP_SIGNAL_CASE>
{
protected:
    /// Whether another process could take the log base's lock now.
    bool LockFree() const
    {
        const int nFd = ::open((LogDir() + "/.qklogger.lock").c_str(), O_RDONLY | O_CLOEXEC);
        if (nFd < 0)
            return true;
        const bool bFree = ::flock(nFd, LOCK_EX | LOCK_NB) == 0;
        ::close(nFd);
        return bFree;
    }
};

const T_STOP_SIGNAL_CASE kaStopSignals[] = {
    {"Hup", SIGHUP, false, 0},           {"Int", SIGINT, false, 0},          {"Quit", SIGQUIT, false, 0},
    {"Term", SIGTERM, false, 0},         {"Usr1", SIGUSR1, false, 138},      {"Usr2", SIGUSR2, false, 140},
    {"Alrm", SIGALRM, false, 142},       {"Pipe", SIGPIPE, false, 141},      {"Rtmin", 0, false, -1},
    {"HotplugTerm", SIGTERM, true, 0},   {"HotplugUsr1", SIGUSR1, true, 138}, {"HotplugPipe", SIGPIPE, true, 141},
};

} // namespace

// Every signal whose default ends the process first stops the collector: what it holds read and not
// yet filed is filed, the lock goes, and only then does the process end: with 0 for a plain stop,
// else as the signal would have ended it. The signal comes while a ring read of written data is held
// by the driver, so that the run holds data not yet in its files; the read is let go once the signal
// has been taken. The read takes what the write position said when the poll looked: a poll that came
// while the append was under way leaves the rest in the ring, for the next run, which then files it.
TEST_P(CStopSignalTest, FilesWhatItHoldsThenEndsAsTheSignal)
{
    const T_STOP_SIGNAL_CASE& t = GetParam();
    if (t.bHotplug && ::getuid() != 0)
        GTEST_SKIP() << "--hotplug supervises only as root";
    const int nSignal = t.nSignal != 0 ? t.nSignal : SIGRTMIN;
    StartCollector(t.bHotplug ? std::vector<std::string>{"--hotplug"} : std::vector<std::string>{});
    WriteAndDrain({{{0, 0}, 0x2000}});   // the collector runs and has filed what came before
    T_SIM_FAULT stHold;
    stHold.strKind = "delay";
    stHold.nCode = qktools::QK_IOC_DMA_START;
    stHold.strWhen = "once";
    stHold.nValue = qktools::sim::QK_SIM_DELAY_MAX_US;
    const uint32_t nHold = Sim().AddFault(stHold);
    ASSERT_NE(nHold, 0u);
    ASSERT_GE(AppendCoreLog(Sim(), 0, 0, 100000), 0);
    ASSERT_TRUE(qktest::Eventually([&] { return Sim().FaultFired(nHold) != 0; })) << Output();
    const T_SIM_CORE_RING stRing = Ring(0, 0);
    ASSERT_NE(stRing.nRead, stRing.nWrite) << "the data is in the files already";
    const pid_t nPid = CollectorPid();
    ASSERT_NE(nPid, 0);
    ASSERT_EQ(::kill(nPid, nSignal), 0);
    // Taken by a handler (no longer pending), or the process ended.
    ASSERT_TRUE(qktest::Eventually([&] { return !SignalPending(nPid, nSignal); }));
    ASSERT_EQ(Sim().ClearFaults(), 0);   // the read goes on
    (void)WaitCollector();
    EXPECT_EQ(CollectorShellStatus(), t.nShellStatus >= 0 ? t.nShellStatus : 128 + nSignal);
    EXPECT_TRUE(LockFree());
    EXPECT_NE(Ring(0, 0).nRead, stRing.nRead) << "the held read was not given back";
    ExpectFilesHoldWhatWasRead();
    StartCollector(t.bHotplug ? std::vector<std::string>{"--hotplug"} : std::vector<std::string>{});
    WriteAndDrain({{{0, 0}, 0x100}});   // read by the next run: past its start, where a stop is taken
    EXPECT_EQ(StopCollector(), 0);
    ExpectLogsEqualJournals(true);
}

INSTANTIATE_TEST_SUITE_P(Collector, CStopSignalTest, ::testing::ValuesIn(kaStopSignals),
                         [](const auto& o) { return std::string(o.param.pcName); });

namespace {

/// Started by nohup, as a user keeps a collector past the end of a terminal: SIGHUP ignored.
class CNohupCollectorTest : public CCollectorTest
{
protected:
    std::vector<std::string> Launcher() const override { return {"nohup"}; }
};

/// Whether process nPid ignores nSignal (its "SigIgn" mask).
bool Ignores(pid_t nPid, int nSignal)
{
    std::ifstream oStatus("/proc/" + std::to_string(nPid) + "/status");
    for (std::string strLine; std::getline(oStatus, strLine);)
        if (strLine.rfind("SigIgn:", 0) == 0)
            return (std::stoull(strLine.substr(7), nullptr, 16) >> (nSignal - 1)) & 1u;
    return false;
}

} // namespace

// A stop signal ignored when the collector starts stays ignored: the hang-up neither stops the run
// nor ends it, and the run collects on until a signal it takes.
TEST_F(CNohupCollectorTest, AHangUpIgnoredAtTheStartIsNoStop)
{
    StartCollector();
    WriteAndDrain({{{0, 0}, 0x2000}});   // past its start: the handlers are in place
    const pid_t nPid = CollectorPid();
    ASSERT_NE(nPid, 0);
    EXPECT_TRUE(Ignores(nPid, SIGHUP));
    EXPECT_FALSE(Ignores(nPid, SIGTERM));
    ASSERT_EQ(::kill(nPid, SIGHUP), 0);
    WriteAndDrain({{{0, 0}, 0x2000}});
    EXPECT_EQ(StopCollector(SIGTERM), 0);
    ExpectLogsEqualJournals(true);
}

// The stop that came while the poll's read was held, the firmware having written on after the poll
// looked at the write position (as an append under way at a loaded machine's poll leaves it): the
// held read is filed, the rest stays unread in the ring and the next run files it, nothing twice.
TEST_F(CCollectorTest, AStopLeavesWhatThePollHadNotSeenForTheNextRun)
{
    StartCollector();
    WriteAndDrain({{{0, 0}, 0x2000}});
    const uint32_t nHold = HoldNext(qktools::QK_IOC_DMA_START);
    ASSERT_NE(nHold, 0u);
    ASSERT_GE(AppendCoreLog(Sim(), 0, 0, 89044), 0);
    ASSERT_TRUE(qktest::Eventually([&] { return Sim().FaultFired(nHold) != 0; })) << Output();
    const T_SIM_CORE_RING stHeld = Ring(0, 0);
    ASSERT_GE(AppendCoreLog(Sim(), 0, 0, 10956), 0);   // after the poll looked
    const pid_t nPid = CollectorPid();
    ASSERT_NE(nPid, 0);
    ASSERT_EQ(::kill(nPid, SIGTERM), 0);
    ASSERT_TRUE(qktest::Eventually([&] { return !SignalPending(nPid, SIGTERM); }));
    ASSERT_EQ(Sim().ClearFaults(), 0);
    EXPECT_EQ(WaitCollector(), 0);
    const T_SIM_CORE_RING stStopped = Ring(0, 0);
    EXPECT_NE(stStopped.nRead, stHeld.nRead) << "the held read was not given back";
    ASSERT_NE(stStopped.nRead, stStopped.nWrite) << "not forced: the stopped run read everything";
    ExpectFilesHoldWhatWasRead();
    StartCollector();
    WriteAndDrain({{{0, 0}, 0x100}});
    EXPECT_EQ(StopCollector(), 0);
    ExpectLogsEqualJournals(true);
}

namespace {

/// Two cards that report the same serial number.
class CSharedSerialTest : public CCollectorTest
{
protected:
    T_SIM_HOST_DESC Desc() const override
    {
        T_SIM_HOST_DESC st = *T_SIM_HOST_DESC::Preset("kx100", 2);
        for (T_SIM_CARD_DESC& stCard : st.vCards)
            stCard.strSerial = "DUP1";
        return st;
    }
};

} // namespace

// Directories named by serial number: two cards in one directory would write and rotate the same
// files under each other, and one card's log was lost. Each card keeps its own.
TEST_F(CSharedSerialTest, CardsWithOneSerialKeepTheirOwnLogs)
{
    StartCollector({"--sn_as_pathname"});
    WriteAndDrain({{{0, 0}, 150000}, {{1, 0}, 150000}});
    EXPECT_EQ(StopCollector(), 0);
    ExpectLogsEqualJournals(true);
    EXPECT_FALSE(BinFiles(0, 0).empty());
    EXPECT_FALSE(BinFiles(1, 0).empty());
}
