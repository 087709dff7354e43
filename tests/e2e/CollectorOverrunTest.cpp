// qklogger behind the firmware: bytes overwritten before or while they are read are said and never
// filed as older ones, and a stalled worker leaves the data in the rings instead of dropping it.

#include "CollectorTestSupport.h"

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

/// One worker for every core, so that a stalled write holds up all of them.
class CBackpressureTest : public CCollectorTest
{
protected:
    T_SIM_HOST_DESC Desc() const override { return *T_SIM_HOST_DESC::Preset("kx100", 1); }
    std::string ExtraConfig() const override { return ", \"thread_num\": 1"; }
};

} // namespace

// A worker that cannot keep up holds its cores' data in the card's rings rather than reading and
// dropping it: with its queue full, the rings fill up and the firmware (which does not overwrite
// unread data here) waits; once the worker goes on, every byte reaches its file, and no loss is said.
TEST_F(CBackpressureTest, StalledWorkerLeavesDataInTheRingsAndLosesNothing)
{
    // Core 0's file is a pipe nobody reads yet: the worker stalls on it and its queue fills.
    const time_t tNow = std::time(nullptr);
    struct tm tmLocal{};
    ::localtime_r(&tNow, &tmLocal);
    char acDay[16] = {};
    std::strftime(acDay, sizeof acDay, "%Y%m%d", &tmLocal);
    const std::string strPipe = LogDir() + "/" + acDay + "/dev" + std::to_string(CardNumber(*Sim().Config(), 0))
                                + CoreFileTail(0, 0);
    fs::create_directories(fs::path(strPipe).parent_path());
    ASSERT_EQ(::mkfifo(strPipe.c_str(), 0600), 0);

    // From Drain on, the pipe is read into a buffer until the collector has stopped, however the
    // test ends: the worker goes on and the stop ends.
    struct CPipeReader
    {
        explicit CPipeReader(std::string str) : strPipe(std::move(str)) {}
        std::string strPipe;
        Bytes vRead;
        std::atomic<bool> bEnded{false};
        std::thread oReader;
        int nPipe = -1;
        ~CPipeReader() { End(); }
        void Drain()
        {
            nPipe = ::open(strPipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            oReader = std::thread([this] {
                std::vector<uint8_t> v(65536);
                for (;;)
                {
                    const ssize_t n = nPipe < 0 ? -1 : ::read(nPipe, v.data(), v.size());
                    if (n > 0)
                        vRead.insert(vRead.end(), v.begin(), v.begin() + n);
                    else if (bEnded)
                        return;
                    else
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
        }
        void End()
        {
            bEnded = true;
            if (oReader.joinable())
                oReader.join();
            if (nPipe >= 0)
                ::close(nPipe);
            nPipe = -1;
        }
    } oPipe(strPipe);
    struct CStopOnExit
    {
        CPipeReader& oPipe;
        std::function<int()> fnStop;
        ~CStopOnExit()
        {
            if (!fnStop)
                return;
            if (!oPipe.oReader.joinable())
                oPipe.Drain();
            fnStop();
        }
    } oStopOnExit{oPipe, [this] { return StopCollector(); }};

    StartCollector();
    // Every core writes until its ring is full: with the worker's queue full, nothing more is read.
    std::map<std::pair<uint32_t, uint32_t>, bool> mapFull;
    const auto tGiveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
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

    oPipe.Drain();
    WriteAndDrain();
    EXPECT_EQ(StopCollector(), 0);
    oStopOnExit.fnStop = nullptr;
    oPipe.End();
    // What went through the pipe takes its place as core 0's file.
    ASSERT_TRUE(fs::remove(strPipe));
    std::ofstream(strPipe, std::ios::binary).write(reinterpret_cast<const char*>(oPipe.vRead.data()),
                                                   static_cast<std::streamsize>(oPipe.vRead.size()));
    ExpectLogsEqualJournals(true);
    EXPECT_EQ(Output().find("bytes of log"), std::string::npos) << "no loss is said";
}
