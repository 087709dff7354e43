// The timeline commands through the test-only program against simulated KW100 hosts: the trace
// switches, the per-pass report of emitted events, the JSON result files, the UDP datagrams and the
// script runner. A canned collector emits a fixed set of events (QKPROFILER_TEST_EVENTS).

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "ProfilerTestSupport.h"
#include "SimChannel.h"
#include "SimHost.h"

using namespace qktest;
namespace fs = std::filesystem;

namespace {

const std::string kstrEvents =
    R"([{"name":"pcie_dma","cat":"__checkpointtimelinedata","begin_ts":1000000005,"end_ts":1000002005,)"
    R"("die_index":0,"type":18,"sn":1,"pid":77,"detail":{"time3_of_dma_run":10,"time4_of_dma_finish":30,)"
    R"("dma_axi_addr":4096,"dma_data_size":256}},)"
    R"({"name":"host2vdsp","cat":"__checkpointtimelinedata","begin_ts":1000000005,"end_ts":1000002005,)"
    R"("die_index":0,"type":4,"sn":2,"pid":77,"core_id":513,"detail":{"data_id":1,"stream_id":2,"msg_ringbuf_index":3}}])";

std::string ReadText(const fs::path& oPath)
{
    std::ifstream oIn(oPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(oIn), std::istreambuf_iterator<char>());
}

/// A datagram socket bound to a free loopback port, tAddr its address; -1 when none could be had.
int BoundLoopbackSocket(sockaddr_in& tAddr)
{
    const int nFd = ::socket(AF_INET, SOCK_DGRAM, 0);
    tAddr = sockaddr_in{};
    tAddr.sin_family = AF_INET;
    tAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t nLen = sizeof tAddr;
    if (nFd >= 0 && (::bind(nFd, reinterpret_cast<sockaddr*>(&tAddr), sizeof tAddr) != 0 ||
                     ::getsockname(nFd, reinterpret_cast<sockaddr*>(&tAddr), &nLen) != 0))
    {
        ::close(nFd);
        return -1;
    }
    return nFd;
}

class CTimelineHost : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Qksim({"create", Host(), "--preset", "kw100"});
        std::ofstream(EventsPath()) << kstrEvents;
    }
    std::string Host() const { return m_oDir.Dir() + "/host"; }
    std::string EventsPath() const { return m_oDir.Dir() + "/events.json"; }
    std::string ResultRoot() const { return m_oDir.Dir() + "/result/"; }
    std::vector<std::string> Env() const
    {
        return HostEnv(Host(), {"QKPROFILER_TEST_LOCK=" + m_oDir.Dir() + "/qkprofiler.pid",
                                "QKPROFILER_TEST_RESULT=" + ResultRoot(), "QKPROFILER_TEST_EVENTS=" + EventsPath()});
    }
    CChildResult Run(const std::vector<std::string>& vecArgs)
    {
        std::vector<std::string> vecArgv{kstrQkprofilerTest};
        vecArgv.insert(vecArgv.end(), vecArgs.begin(), vecArgs.end());
        return RunProgram(HostRun(vecArgv, Env()));
    }
    std::vector<bool> TraceBits() { return TraceSwitches(Host()); }

    CTempDir m_oDir;
};

} // namespace

TEST_F(CTimelineHost, EnableQueryDisableSwitchTheTraces)
{
    const std::string strStop = TimelineStatusBlock(0, 0, 0x00000000, "stop") + TimelineStatusBlock(0, 1, 0x01000001, "stop");
    const std::string strStart =
        TimelineStatusBlock(0, 0, 0x00000000, "start") + TimelineStatusBlock(0, 1, 0x01000001, "start");
    const CChildResult tEnable = Run({"enable", "timeline"});
    EXPECT_EQ(tEnable.nStatus, 0);
    EXPECT_EQ(tEnable.strOut, strStart);
    EXPECT_EQ(TraceBits(), std::vector<bool>(12, true));
    const CChildResult tQuery = Run({"query", "timeline"});
    EXPECT_EQ(tQuery.strOut, strStart);
    const CChildResult tDisable = Run({"disable", "timeline"});
    EXPECT_EQ(tDisable.nStatus, 0);
    EXPECT_EQ(tDisable.strOut, strStop);
    EXPECT_EQ(TraceBits(), std::vector<bool>(12, false));
    EXPECT_EQ(Run({"query", "timeline"}).strOut, strStop);
}

TEST_F(CTimelineHost, ReportOfThePassThatTookTheEvents)
{
    const CChildResult tRun = Run({"--loop", "2,0", "timeline"});
    EXPECT_EQ(tRun.nStatus, 0) << tRun.strErr;
    const std::string strEmptyDie1 = "dev0/die1\n\n    " + std::string(54, '=') + "\n    summary\n    " +
                                     std::string(54, '=') + "\n\n";
    // The first pass reports both events on die 0; the second finds nothing new.
    const size_t nFirst = tRun.strOut.find("dev0/die0\n    process-77(scripts:null)\n        cmcu\n\n        pcie\n");
    EXPECT_EQ(nFirst, 0u) << tRun.strOut;
    EXPECT_NE(tRun.strOut.find("pcie dma data size(byte):                 256\n"), std::string::npos);
    EXPECT_NE(tRun.strOut.find("        host2vdsp count         :                   1\n"), std::string::npos);
    const std::string strEmptyPass = "dev0/die0\n\n    " + std::string(54, '=') + "\n    summary\n    " +
                                     std::string(54, '=') + "\n\n" + strEmptyDie1;
    EXPECT_TRUE(tRun.strOut.ends_with(strEmptyDie1 + strEmptyPass)) << tRun.strOut;
}

TEST_F(CTimelineHost, JsonFilesAtTheFifthPassAndAtStop)
{
    CChildProcess oRun(HostRun({kstrQkprofilerTest, "--json", "--loop", "6,0", "timeline"}, Env()));
    ASSERT_EQ(oRun.Wait(), 0) << oRun.Error();
    // <result root><date>/timeline/<stamp>.pid<pid>/<stamp>_<n>.json
    std::vector<fs::path> vecFiles;
    for (const auto& oEntry : fs::recursive_directory_iterator(ResultRoot()))
        if (oEntry.is_regular_file())
            vecFiles.push_back(oEntry.path());
    ASSERT_EQ(vecFiles.size(), 2u);
    const auto Sequence = [](const fs::path& o) { return o.stem().string().substr(o.stem().string().rfind('_') + 1); };
    std::sort(vecFiles.begin(), vecFiles.end(), [&](const fs::path& a, const fs::path& b) { return Sequence(a) < Sequence(b); });
    const std::string strDir = vecFiles[0].parent_path().filename().string();
    EXPECT_TRUE(std::regex_match(strDir, std::regex("[0-9]{8}\\.[0-9]{6}\\.pid" + std::to_string(oRun.Pid())))) << strDir;
    EXPECT_EQ(vecFiles[0].parent_path().parent_path().filename(), "timeline");
    EXPECT_EQ(vecFiles[1].parent_path(), vecFiles[0].parent_path());
    EXPECT_TRUE(std::regex_match(vecFiles[0].filename().string(), std::regex("[0-9]{8}\\.[0-9]{6}_0\\.json")));
    EXPECT_TRUE(std::regex_match(vecFiles[1].filename().string(), std::regex("[0-9]{8}\\.[0-9]{6}_1\\.json")));
    EXPECT_EQ(ReadText(vecFiles[0]), kstrEvents);   // emitted before the first pass
    EXPECT_EQ(ReadText(vecFiles[1]), "[]");         // nothing arrived after the fifth pass
}

TEST_F(CTimelineHost, UdpDatagramsReachTheReceiverOnTheConfiguredPort)
{
    // The receiver holds the port before the program starts, as a viewer would.
    sockaddr_in tAddr{};
    const int nFd = BoundLoopbackSocket(tAddr);
    ASSERT_GE(nFd, 0);
    const timeval tWait{30, 0};
    ::setsockopt(nFd, SOL_SOCKET, SO_RCVTIMEO, &tWait, sizeof tWait);
    const int nPort = ntohs(tAddr.sin_port);

    const CChildResult tRun = Run({"--udp", "--port", std::to_string(nPort), "--loop", "1", "timeline"});
    EXPECT_EQ(tRun.nStatus, 0) << tRun.strErr;
    const std::string strFirst = kstrEvents.substr(1, kstrEvents.find("},{") + 1 - 1);
    const std::string strSecond = kstrEvents.substr(kstrEvents.find("},{") + 2, kstrEvents.size() - 3 - kstrEvents.find("},{"));
    for (const std::string& strText : {strFirst, strSecond})
    {
        std::vector<uint8_t> vecBuf(65536);
        const ssize_t nGot = ::recv(nFd, vecBuf.data(), vecBuf.size(), 0);
        ASSERT_EQ(nGot, static_cast<ssize_t>(strText.size() + 8));
        uint32_t anHead[2];
        std::memcpy(anHead, vecBuf.data(), sizeof anHead);
        EXPECT_EQ(anHead[0], 0u);
        EXPECT_EQ(anHead[1], strText.size());
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(vecBuf.data()) + 8, strText.size()), strText);
    }
    ::close(nFd);
    // Events that leave as datagrams are not reported.
    EXPECT_EQ(tRun.strOut.find("process-77"), std::string::npos);
    // A reader that takes everything loses nothing.
    EXPECT_EQ(tRun.strErr.find("udp send failed"), std::string::npos) << tRun.strErr;
}

/// Datagrams that reach no receiver: the program's own socket when nobody else holds the port
/// (nothing reads it), or a receiver that refuses them.
struct T_UDP_LOSS_CASE
{
    const char* pcName;
    bool bRefusing;   // a socket holds the port but takes nothing from the program
};

void PrintTo(const T_UDP_LOSS_CASE& t, std::ostream* pOs) { *pOs << t.pcName; }

class CTimelineUdpLoss : public CTimelineHost, public ::testing::WithParamInterface<T_UDP_LOSS_CASE>
{
};

TEST_P(CTimelineUdpLoss, FailedSendsAreCountedOnStandardError)
{
    constexpr unsigned kEvents = 1000;   // far more than one socket queue holds
    const std::string strOne = kstrEvents.substr(1, kstrEvents.find("},{") + 1 - 1);
    std::string strMany = "[";
    for (unsigned i = 0; i < kEvents; ++i)
        strMany += (i ? "," : "") + strOne;
    std::ofstream(EventsPath(), std::ios::trunc) << strMany << "]";

    sockaddr_in tAddr{};
    const int nFd = BoundLoopbackSocket(tAddr);
    ASSERT_GE(nFd, 0);
    const int nPort = ntohs(tAddr.sin_port);
    if (GetParam().bRefusing)
    {
        // Connected elsewhere, it takes datagrams from that peer only: the kernel refuses ours.
        sockaddr_in tPeer = tAddr;
        tPeer.sin_port = htons(1);
        ASSERT_EQ(::connect(nFd, reinterpret_cast<sockaddr*>(&tPeer), sizeof tPeer), 0);
    }
    else
        ::close(nFd);   // the port is free: the program holds it itself

    const CChildResult tRun = Run({"--udp", "--port", std::to_string(nPort), "--loop", "1", "timeline"});
    if (GetParam().bRefusing)
        ::close(nFd);
    EXPECT_EQ(tRun.nStatus, 0) << tRun.strErr;
    std::smatch oMatch;
    const std::regex oLine("\\[WARN\\]: timeline udp send failed \\(port " + std::to_string(nPort) +
                           "\\): ([0-9]+) events dropped\n");
    ASSERT_TRUE(std::regex_search(tRun.strErr, oMatch, oLine)) << tRun.strErr;
    // Each line says its own, and the end's total holds them. Every event: refused, the last one too,
    // or dropped by the full queue of a socket nothing reads, or left in that queue.
    unsigned long nSum = 0;
    for (auto it = std::sregex_iterator(tRun.strErr.begin(), tRun.strErr.end(), oLine); it != std::sregex_iterator(); ++it)
        nSum += std::stoul((*it)[1].str());
    EXPECT_EQ(nSum, kEvents) << tRun.strErr;
    EXPECT_NE(tRun.strErr.find("[WARN]: timeline: " + std::to_string(kEvents) + " events dropped\n"), std::string::npos)
        << tRun.strErr;
}

const T_UDP_LOSS_CASE kaUdpLoss[] = {{"NoReceiver", false}, {"RefusingReceiver", true}};
INSTANTIATE_TEST_SUITE_P(Timeline, CTimelineUdpLoss, ::testing::ValuesIn(kaUdpLoss),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

TEST_F(CTimelineHost, PortOutsideTheRangeIsRefused)
{
    // The first number past the range, and past 32 bits too: the number as given, never "failed to
    // parse" nor its low bits.
    for (const char* pcPort : {"65536", "70000", "99999999999", "-99999999999", "4294967376", "-1", "0"})
    {
        SCOPED_TRACE(pcPort);
        const CChildResult tRun = Run({"--udp", "--port", pcPort, "--loop", "1", "timeline"});
        EXPECT_EQ(tRun.nStatus, 100);
        EXPECT_EQ(tRun.strOut, std::string("[ERROR]: Invalid parameter for [--port]: ") + pcPort
                                   + " (1-65535 is required)\n");
    }
}

struct T_SCRIPT_CASE
{
    const char* pcName;
    const char* pcFile;     // in a directory whose name holds blanks and quotes
    const char* pcBody;
    bool bFails;
};

void PrintTo(const T_SCRIPT_CASE& tCase, std::ostream* pOs) { *pOs << tCase.pcName; }

class CTimelineScript : public CTimelineHost, public ::testing::WithParamInterface<T_SCRIPT_CASE>
{
};

const T_SCRIPT_CASE kaScript[] = {
    {"ShellScript", "it's a \"script\" $(touch pwned).sh", "echo ran > \"$(dirname \"$0\")/ran\"\n", false},
    {"PythonScript", "run; it's.py",
     "import os, sys\nopen(os.path.join(os.path.dirname(sys.argv[0]), 'ran'), 'w').write('ran')\n", false},
    {"FailingScript", "fails `id`.sh", "echo ran > \"$(dirname \"$0\")/ran\"\nexit 3\n", true},
};

TEST_P(CTimelineScript, RunsWithThePathAsOneArgument)
{
    const fs::path oDir = fs::path(m_oDir.Dir()) / "my \"odd\" dir's";
    fs::create_directories(oDir);
    const fs::path oScript = oDir / GetParam().pcFile;
    std::ofstream(oScript) << GetParam().pcBody;
    const CChildResult tRun = Run({"--script", oScript.string(), "--loop", "1", "timeline"});
    EXPECT_EQ(tRun.nStatus, 0) << tRun.strErr;
    EXPECT_EQ(ReadText(oDir / "ran").substr(0, 3), "ran");
    EXPECT_FALSE(fs::exists(oDir / "pwned"));
    EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
    const std::string strInterpreter = oScript.extension() == ".py" ? "python3" : "/bin/bash";
    const std::string strError = "[ERROR]: execute cmd(" + strInterpreter + " " + oScript.string() + ") fail\n";
    EXPECT_EQ(tRun.strOut.find(strError) != std::string::npos, GetParam().bFails) << tRun.strOut;
    // The script's path heads each process of the report.
    EXPECT_NE(tRun.strOut.find("process-77(scripts:" + oScript.string() + ")"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Timeline, CTimelineScript, ::testing::ValuesIn(kaScript),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

namespace {

/// Whether the process is gone (or a zombie nobody reaps yet).
bool ProcessGone(pid_t nPid)
{
    std::ifstream oStat("/proc/" + std::to_string(nPid) + "/stat");
    std::string strStat;
    if (!std::getline(oStat, strStat))
        return true;
    const size_t nParen = strStat.rfind(')');
    return nParen != std::string::npos && nParen + 2 < strStat.size() && strStat[nParen + 2] == 'Z';
}

} // namespace

// A stop while the script runs ends the script's process group (what it started too), and says so.
TEST_F(CTimelineHost, StopEndsTheScriptsProcessGroup)
{
    const std::string strScript = m_oDir.Dir() + "/long.sh";
    const std::string strPids = m_oDir.Dir() + "/pids";
    std::ofstream(strScript) << "sleep 600 &\necho $$ $! > \"" << strPids << ".new\"\nmv \"" << strPids << ".new\" \""
                             << strPids << "\"\nwait\n";
    std::vector<std::string> vecArgv{kstrQkprofilerTest, "--script", strScript, "--loop", "0,1000", "timeline"};
    CChildProcess oRun(HostRun(vecArgv, Env()));
    ASSERT_TRUE(Eventually([&] { return fs::exists(strPids) || oRun.Ended(); }));
    pid_t nShell = 0, nSleep = 0;
    std::ifstream(strPids) >> nShell >> nSleep;
    ASSERT_GT(nShell, 0);
    ASSERT_GT(nSleep, 0);
    oRun.Signal(SIGTERM);
    EXPECT_EQ(oRun.Wait(), 0) << oRun.Output() << oRun.Error();
    EXPECT_TRUE(Eventually([&] { return ProcessGone(nShell) && ProcessGone(nSleep); })) << "the script goes on";
    EXPECT_NE(oRun.Error().find("[WARNING]: the run stopped before its script ended: the script's process group " +
                                std::to_string(nShell) + " was sent SIGTERM\n"),
              std::string::npos)
        << oRun.Error();
    if (!ProcessGone(nSleep))
        ::kill(nSleep, SIGKILL);
}

TEST_F(CTimelineHost, ScriptRefusals)
{
    const std::string strMissing = m_oDir.Dir() + "/none.sh";
    const CChildResult tMissing = Run({"--script", strMissing, "timeline"});
    EXPECT_EQ(tMissing.nStatus, 100);
    EXPECT_EQ(tMissing.strOut, "file " + strMissing + " not exists and exit.\n");
    // A name is shown escaped: it cannot clear the terminal or forge a line.
    const CChildResult tForged = Run({"--script", m_oDir.Dir() + "/x\x1b[2J\n[ERROR] forged.sh", "timeline"});
    EXPECT_EQ(tForged.nStatus, 100);
    EXPECT_EQ(tForged.strOut, "file " + m_oDir.Dir() + "/x\\x1b[2J\\x0a[ERROR] forged.sh not exists and exit.\n");
    // The extension is the file name's: a dot in a directory's name gives none.
    std::filesystem::create_directories(m_oDir.Dir() + "/dot.sh");
    for (const std::string& strNoDot : {m_oDir.Dir() + "/script", m_oDir.Dir() + "/dot.sh/script"})
    {
        std::ofstream(strNoDot) << "true\n";
        const CChildResult tNoDot = Run({"--script", strNoDot, "timeline"});
        EXPECT_EQ(tNoDot.nStatus, 100) << strNoDot;
        EXPECT_EQ(tNoDot.strOut, "Unsupported file type []('.sh' or '.py' is required.)\n") << strNoDot;
    }
}
