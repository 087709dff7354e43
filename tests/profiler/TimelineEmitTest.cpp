// The emit point and its transports: which path an event takes by the options, each event taken
// once from the accumulated array, the datagram layout and its limits, the channel's port, and a
// message queue that drops instead of stalling the collectors.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <rapidjson/document.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ConditionVariable.h"
#include "TimeLineMonitor.h"
#include "TimelineEmit.h"
#include "profiler_app.h"
#include "profiler_case.h"
#include "profiler_exit.h"

namespace {

// The name is copied into the document, while TIMELINE_CAT is held by reference and has to outlive
// it. Everything around the name comes to 60 bytes for a one-digit nSn, which is how the size
// tests reach an exact text length; another member or a longer nSn shifts it. "sn" must stay last,
// because SnText looks for the closing brace right after the number.
rapidjson::Document Event(int nSn, const std::string& strName = "e")
{
    rapidjson::Document o;
    o.SetObject();
    o.AddMember("name", rapidjson::Value(strName.c_str(), o.GetAllocator()), o.GetAllocator());
    o.AddMember("cat", rapidjson::StringRef(TIMELINE_CAT), o.GetAllocator());
    o.AddMember("type", 4, o.GetAllocator());
    o.AddMember("sn", nSn, o.GetAllocator());
    return o;
}

/// The options given to the emit point, and a clean monitor without collectors.
class CEmitFixture : public ::testing::Test
{
protected:
    void Given(std::initializer_list<int> lstOptions)
    {
        for (const int n : lstOptions)
            App().m_bGiven[n] = 1;
    }
    // The app, the case and the monitor are singletons shared by the tests of the process, so
    // options, collectors and leftover events are reset here. The drop counter is not assumed to
    // be zero: Dropped() measures from the value noted last.
    void SetUp() override
    {
        App().m_bGiven.fill(0);
        App().SetRunFlag();
        Monitor().SetCollectors({});
        Monitor().Reset();   // whatever an earlier test of this process left
        m_nDroppedBefore = Monitor().DroppedEvents();
    }
    // Runs Deinit even after a test that has already called it, so Deinit has to accept a second
    // call.
    void TearDown() override
    {
        Monitor().Deinit();
        App().m_bGiven.fill(0);
        App().m_nPort = 0;
        App().ClearRunFlag();
        std::lock_guard<std::mutex> lk(Case().m_mtxJson);
        Case().m_tJson.Clear();
    }
    static ProfilerApp& App() { return *ProfilerApp::GetInstance(); }
    static ProfilerCase& Case() { return *ProfilerCase::GetInstance(); }
    static TimeLineMonitor& Monitor() { return *TimeLineMonitor::GetInstance(); }
    // Taking empties the monitor's array, so a second call in the same test counts only what came
    // since.
    static unsigned Accumulated() { return Monitor().TakeJsonArray().Size(); }
    static unsigned ForJsonFiles()
    {
        std::lock_guard<std::mutex> lk(Case().m_mtxJson);
        return Case().m_tJson.Size();
    }
    // Init gets the transport ready, so options and port must be set before this call. The
    // baseline is taken again so that Dropped() counts from the end of Init. A failing ASSERT
    // leaves only this helper, not the calling test.
    void InitMonitor()
    {
        ASSERT_EQ(Monitor().Init(), 0);
        m_nDroppedBefore = Monitor().DroppedEvents();
    }
    uint64_t Dropped() const { return Monitor().DroppedEvents() - m_nDroppedBefore; }
    static size_t Queued()
    {
        std::lock_guard<std::mutex> lk(Monitor().m_mtxQueue);
        return Monitor().m_dqQueue.size();
    }

    uint64_t m_nDroppedBefore = 0;
};

struct T_PATH_CASE
{
    const char* pcName;
    std::vector<int> vecOptions;
    int nResult;
    unsigned nAccumulated;
    unsigned nJson;
    size_t nQueued;
};

// gtest finds this overload by the argument type and prints the row's name on a failure in place
// of its raw bytes.
void PrintTo(const T_PATH_CASE& t, std::ostream* pOs) { *pOs << t.pcName; }

// The expected counts give the precedence: UDP first, then the queue, and the local path only
// without both. On the local path OPT_UI keeps the event out of the accumulated array and OPT_JSON
// adds it to the store for the files, independently of each other. With OPT_MSGQ the JSON store
// stays at 0 although OPT_JSON is given.
const T_PATH_CASE kaPath[] = {
    {"Default", {}, 0, 1, 0, 0},
    {"Json", {OPT_JSON}, 0, 1, 1, 0},
    {"UiDropsIt", {OPT_UI}, 0, 0, 0, 0},
    {"UiStillFeedsJson", {OPT_UI, OPT_JSON}, 0, 0, 1, 0},
    {"Queue", {OPT_MSGQ, OPT_JSON}, 0, 0, 0, 1},
    {"UdpWinsOverQueue", {OPT_UDP, OPT_MSGQ}, -1, 0, 0, 0},   // the channel is not open: the send's -1
};

class CEmitPath : public CEmitFixture, public ::testing::WithParamInterface<T_PATH_CASE>
{
};

TEST_P(CEmitPath, OneEventTakesOnePath)
{
    Given({});
    for (const int n : GetParam().vecOptions)
        App().m_bGiven[n] = 1;
    EXPECT_EQ(EmitTimelineEvent(Event(1)), GetParam().nResult);
    EXPECT_EQ(Accumulated(), GetParam().nAccumulated);
    EXPECT_EQ(ForJsonFiles(), GetParam().nJson);
    EXPECT_EQ(Queued(), GetParam().nQueued);
}

INSTANTIATE_TEST_SUITE_P(Emit, CEmitPath, ::testing::ValuesIn(kaPath),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

// Four emitters race the taking thread over 2000 events. The numbers t * 500 + i are unique,
// thread 1 for instance emitting 500 to 999, so a lost event shows as count 0 and one taken twice
// as count 2. Only the main thread touches setSn, so it needs no lock.
TEST_F(CEmitFixture, EachEventTakenExactlyOnce)
{
    constexpr int kThreads = 4, kEach = 500;
    std::vector<std::thread> vecThreads;
    for (int t = 0; t < kThreads; ++t)
        vecThreads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i)
                EmitTimelineEvent(Event(t * kEach + i));
        });
    std::multiset<int> setSn;
    const auto Take = [&] {
        qktools::CQktoolsJson oTaken = Monitor().TakeJsonArray();
        rapidjson::Document oDoc;
        oDoc.Parse(oTaken.ToString());
        if (oDoc.IsArray())
            for (const auto& o : oDoc.GetArray())
                setSn.insert(o["sn"].GetInt());
    };
    for (int k = 0; k < 50; ++k)   // takes interleaved with the emitters
        Take();
    for (std::thread& o : vecThreads)
        o.join();
    // Picks up what was emitted after the last interleaved take; with the emitters joined, nothing
    // can follow it.
    Take();
    ASSERT_EQ(setSn.size(), static_cast<size_t>(kThreads * kEach));
    for (int n = 0; n < kThreads * kEach; ++n)
        ASSERT_EQ(setSn.count(n), 1u) << n;
}

/// A receiver holding a loopback port, as a viewer of the datagrams would.
class CReceiver
{
public:
    // sin_port stays 0, so the kernel chooses a free port, and getsockname reads it back. The
    // receive timeout bounds a test whose datagram does not come.
    explicit CReceiver(int nWaitSeconds = 10)
    {
        m_nFd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in tAddr{};
        tAddr.sin_family = AF_INET;
        tAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_nFd, reinterpret_cast<sockaddr*>(&tAddr), sizeof tAddr);
        socklen_t nLen = sizeof tAddr;
        ::getsockname(m_nFd, reinterpret_cast<sockaddr*>(&tAddr), &nLen);
        m_nPort = ntohs(tAddr.sin_port);
        const timeval tWait{nWaitSeconds, 0};
        ::setsockopt(m_nFd, SOL_SOCKET, SO_RCVTIMEO, &tWait, sizeof tWait);
    }
    ~CReceiver() { ::close(m_nFd); }
    int Port() const { return m_nPort; }
    // Returns one whole datagram, or an empty vector once the timeout has passed. The buffer of
    // 70000 is larger than any UDP datagram over IPv4, so a received one is not cut short.
    std::vector<uint8_t> Next()
    {
        std::vector<uint8_t> vec(70000);
        const ssize_t n = ::recv(m_nFd, vec.data(), vec.size(), 0);
        vec.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return vec;
    }

private:
    int m_nFd = -1;
    int m_nPort = 0;
};

TEST_F(CEmitFixture, DatagramCarriesZeroLengthAndText)
{
    CReceiver oReceiver;
    Given({OPT_UDP, OPT_PORT});
    App().m_nPort = oReceiver.Port();
    InitMonitor();
    const rapidjson::Document oSmall = Event(1, std::string(100 - 60, 'x'));
    const std::string strSmall = JsonToText(oSmall);
    // Checks the 60 bytes around the name, so that a change to Event() fails here and not as an
    // odd datagram length.
    ASSERT_EQ(strSmall.size(), 100u);
    const rapidjson::Document oHuge = Event(2, std::string(70000, 'y'));
    EXPECT_EQ(EmitTimelineEvent(oSmall), 108);
    EXPECT_EQ(EmitTimelineEvent(oHuge), -1);   // dropped whole, never cut
    EXPECT_EQ(EmitTimelineEvent(oSmall), 108);
    for (int k = 0; k < 2; ++k)   // the huge one is not between them
    {
        const std::vector<uint8_t> vec = oReceiver.Next();
        ASSERT_EQ(vec.size(), 108u);
        // The head is two 32-bit words in host byte order: zero, then the text length. The text
        // follows at offset 8 without a terminator, hence 8 + 100 = 108.
        uint32_t anHead[2];
        std::memcpy(anHead, vec.data(), sizeof anHead);
        EXPECT_EQ(anHead[0], 0u);
        EXPECT_EQ(anHead[1], 100u);
        EXPECT_EQ(std::string(vec.begin() + 8, vec.end()), strSmall);
    }
    EXPECT_EQ(Dropped(), 1u);
}

TEST_F(CEmitFixture, LargestTextThatFitsGoesWhole)
{
    // IPv4 carries at most 65507 bytes in one datagram: 65499 of text after the head.
    CReceiver oReceiver;
    Given({OPT_UDP, OPT_PORT});
    App().m_nPort = oReceiver.Port();
    InitMonitor();
    const rapidjson::Document oFits = Event(1, std::string(65499 - 60, 'z'));
    ASSERT_EQ(JsonToText(oFits).size(), 65499u);
    // One byte more makes 65500 + 8 = 65508, past the limit. It is sent first, so the datagram
    // received below also shows that nothing of this one went out.
    const rapidjson::Document oPast = Event(2, std::string(65500 - 60, 'z'));
    EXPECT_EQ(EmitTimelineEvent(oPast), -1);
    EXPECT_EQ(EmitTimelineEvent(oFits), 65507);
    EXPECT_EQ(oReceiver.Next().size(), 65507u);
    EXPECT_EQ(Dropped(), 1u);
}

struct T_PORT_CASE
{
    const char* pcName;
    bool bGiven;
    int64_t nPort;
    int nExpect;   // the channel's port, or -100 for the refusal
};

void PrintTo(const T_PORT_CASE& t, std::ostream* pOs) { *pOs << t.pcName; }

// Reduced to 32 bits, -4294967295 would become 1 and 4294967296 + 80 would become 80, both valid
// ports, so the range has to be checked on the 64-bit value.
const T_PORT_CASE kaPort[] = {
    {"NotGivenIsTheDefault", false, 0, 54321},
    {"Highest", true, 65535, 65535},
    {"Lowest", true, 1, 1},
    {"Zero", true, 0, -100},
    {"Past16Bits", true, 65536, -100},
    {"Negative", true, -5, -100},
    // A number past 32 bits is a port out of range like any other, never one of its low bits.
    {"Past32Bits", true, 99999999999, -100},
    {"Past32BitsNegative", true, -4294967295, -100},
    {"LowBitsAPort", true, 4294967296 + 80, -100},
};

class CUdpPort : public CEmitFixture, public ::testing::WithParamInterface<T_PORT_CASE>
{
};

TEST_P(CUdpPort, ChannelPort)
{
    Given({OPT_UDP});
    App().m_bGiven[OPT_PORT] = GetParam().bGiven;
    App().m_nPort = GetParam().nPort;
    int nResult = 0;
    ::testing::internal::CaptureStdout();
    try
    {
        // Opens the channel alone, without Init. A refused port leaves by ProfilerExit, whose
        // status 100 is negated to -100 so that it cannot be mistaken for a port.
        Monitor().UdpOpen();
        nResult = Monitor().UdpPort();
    }
    catch (const ProfilerExit& t)
    {
        nResult = -t.nStatus;
    }
    const std::string strOut = ::testing::internal::GetCapturedStdout();
    Monitor().m_oUdp.Close();
    EXPECT_EQ(nResult, GetParam().nExpect);
    // A refusal must say something on stdout, an accepted port nothing.
    EXPECT_EQ(strOut.empty(), GetParam().nExpect > 0) << strOut;
}

INSTANTIATE_TEST_SUITE_P(Emit, CUdpPort, ::testing::ValuesIn(kaPort),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

TEST_F(CEmitFixture, FullQueueDropsWithoutWaiting)
{
    Given({OPT_MSGQ});
    Monitor().SetQueueCapacity(3);
    ::testing::internal::CaptureStderr();
    std::vector<int> vecResults;
    for (int n = 0; n < 5; ++n)   // with a waiting put this would never return
        vecResults.push_back(EmitTimelineEvent(Event(n)));
    const std::string strErr = ::testing::internal::GetCapturedStderr();
    // The newest events are the ones refused: 0 to 2 stay in the queue, 3 and 4 are counted as
    // dropped.
    EXPECT_EQ(vecResults, (std::vector<int>{0, 0, 0, -1, -1}));
    EXPECT_EQ(Dropped(), 2u);
    EXPECT_NE(strErr.find("message queue full"), std::string::npos) << strErr;
    std::vector<std::string> vecTaken;
    ASSERT_EQ(Monitor().TakeAllMessages(vecTaken), 3);
    EXPECT_NE(vecTaken[0].find("\"sn\":0"), std::string::npos);
    EXPECT_NE(vecTaken[2].find("\"sn\":2"), std::string::npos);
    // Room again after the take.
    EXPECT_EQ(EmitTimelineEvent(Event(9)), 0);
    // The monitor outlives the test, so a capacity of 3 would stay in force for later ones.
    Monitor().SetQueueCapacity(TimeLineMonitor::QUEUE_CAPACITY);
}

TEST_F(CEmitFixture, TakenMessageMustFitTheBuffer)
{
    Given({OPT_MSGQ});
    // A taken message needs 8 bytes of head plus its text, 43 + 8 = 51. With 50 the first message
    // is removed and lost; the second fits, and the return value is the text length 43, not the
    // bytes written.
    const std::string strText(43, 'm');
    ASSERT_EQ(Monitor().PutMessage(strText), 0);
    ASSERT_EQ(Monitor().PutMessage(strText), 0);
    std::vector<uint8_t> vec(51);
    EXPECT_EQ(Monitor().TakeMessage(vec.data(), 50), -1);   // dropped
    EXPECT_EQ(Monitor().TakeMessage(vec.data(), 51), 43);
    uint32_t anHead[2];
    std::memcpy(anHead, vec.data(), sizeof anHead);
    EXPECT_EQ(anHead[1], 43u);
    EXPECT_EQ(Queued(), 0u);
}

/// A stop during a collector's pass: the collector sees the cleared run flag only when its pass
/// ends, and emits that pass's events (records it already took from the card) first. The stop
/// is the program's: run flag cleared, collectors joined.
void StopWithLateEvents(int nFirstSn, int nCount)
{
    ProfilerCase& oCase = *ProfilerCase::GetInstance();
    const int nCmd = oCase.m_tCmd.nCmdId;
    oCase.m_tCmd.nCmdId = PROFILER_CMD_TIMELINE;
    // The collector signals that it is up, waits until Stop clears the run flag and only then
    // emits nFirstSn to nFirstSn + nCount - 1, so all of these come after the stop has begun.
    ASSERT_EQ(StartTimelineThread([nFirstSn, nCount](std::shared_ptr<CConditionVariable> pSignal) {
                  pSignal->Notify();
                  while (ProfilerApp::GetInstance()->IsRunning())
                      std::this_thread::sleep_for(std::chrono::milliseconds(1));
                  for (int i = 0; i < nCount; ++i)
                      EmitTimelineEvent(Event(nFirstSn + i));
              }),
              0);
    ProfilerApp::GetInstance()->Stop();
    JoinCollectorThreads();   // whatever a failed check left running
    oCase.m_tCmd.nCmdId = nCmd;
}

// The closing brace keeps 1 from matching 10 and relies on "sn" being the last member that Event()
// adds.
std::string SnText(int nSn) { return "\"sn\":" + std::to_string(nSn) + "}"; }

TEST_F(CEmitFixture, UdpSendsWhatTheLastPassEmitsAfterTheStop)
{
    CReceiver oReceiver(3);
    Given({OPT_UDP, OPT_PORT});
    App().m_nPort = oReceiver.Port();
    InitMonitor();
    StopWithLateEvents(1, 3);
    for (int n = 1; n <= 3; ++n)
    {
        const std::vector<uint8_t> vec = oReceiver.Next();
        ASSERT_GT(vec.size(), 8u) << "event " << n << " neither sent nor counted, dropped: " << Dropped();
        EXPECT_NE(std::string(vec.begin() + 8, vec.end()).find(SnText(n)), std::string::npos) << n;
    }
    EXPECT_EQ(Dropped(), 0u);
    EXPECT_EQ(Monitor().UdpSendFailures(), 0u);
    ::testing::internal::CaptureStderr();
    // Called here and not left to TearDown, so that its stderr can be captured and searched for a
    // drop warning.
    Monitor().Deinit();
    const std::string strErr = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(strErr.find("dropped"), std::string::npos) << strErr;
}

TEST_F(CEmitFixture, UdpClosedChannelCountsAndSaysTheEvent)
{
    // Nothing should arrive, so a passing test waits out the whole timeout; one second keeps that
    // short.
    CReceiver oReceiver(1);
    Given({OPT_UDP, OPT_PORT});
    App().m_nPort = oReceiver.Port();
    InitMonitor();
    Monitor().UdpClose();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(EmitTimelineEvent(Event(1)), -1);
    const std::string strErr = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(Dropped(), 1u);
    EXPECT_NE(strErr.find("[WARN]: timeline udp channel closed (port " + std::to_string(oReceiver.Port()) +
                          "): 1 events dropped"),
              std::string::npos)
        << strErr;
    EXPECT_TRUE(oReceiver.Next().empty());
}

TEST_F(CEmitFixture, QueueKeepsWhatTheLastPassEmitsAfterTheStop)
{
    Given({OPT_MSGQ});
    InitMonitor();
    StopWithLateEvents(1, 3);
    EXPECT_EQ(Dropped(), 0u);
    std::vector<std::string> vecTaken;
    ASSERT_EQ(Monitor().TakeAllMessages(vecTaken), 3) << "neither queued nor counted, dropped: " << Dropped();
    for (int n = 1; n <= 3; ++n)
        EXPECT_NE(vecTaken[static_cast<size_t>(n - 1)].find(SnText(n)), std::string::npos) << vecTaken[n - 1];
    // Taken whole after the stop: the next take does not wait for an entry that cannot come.
    EXPECT_EQ(Monitor().TakeAllMessages(vecTaken), -1);
    std::vector<uint8_t> vec(64);
    EXPECT_EQ(Monitor().TakeMessage(vec.data(), static_cast<int>(vec.size())), -1);
    ::testing::internal::CaptureStderr();
    Monitor().Deinit();
    const std::string strErr = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(strErr.find("dropped"), std::string::npos) << strErr;
}

TEST_F(CEmitFixture, QueueEntriesNobodyTookAreCountedAtDeinit)
{
    Given({OPT_MSGQ});
    InitMonitor();
    ASSERT_EQ(EmitTimelineEvent(Event(1)), 0);
    // One event queued while running and two emitted after the stop make the three that Deinit
    // finds untaken.
    StopWithLateEvents(2, 2);
    ::testing::internal::CaptureStderr();
    Monitor().Deinit();
    const std::string strErr = ::testing::internal::GetCapturedStderr();
    // Queued entries turn into drops at Deinit, and the counter survives it, so Dropped() can
    // still be read here. The queue's own warning and the total both name 3.
    EXPECT_EQ(Dropped(), 3u);
    EXPECT_NE(strErr.find("[WARN]: timeline message queue: 3 events never taken, dropped at stop\n"), std::string::npos)
        << strErr;
    EXPECT_NE(strErr.find("[WARN]: timeline: 3 events dropped\n"), std::string::npos) << strErr;
}

} // namespace
