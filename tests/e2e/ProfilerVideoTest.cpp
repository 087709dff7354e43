// qkprofiler video and vgpu against simulated hosts whose video firmware runs configured channels
// and loads.

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ProfilerTestSupport.h"
#include "SimHost.h"
#include "SimHostEdit.h"
#include "SimState.h"
#include "driver/RequestCodes.h"
#include "driver/TransRecords.h"
#include "log/Owners.h"

using namespace qktest;

namespace {

size_t CountOf(const std::string& strText, const std::string& strPiece)
{
    size_t n = 0;
    for (size_t nAt = strText.find(strPiece); nAt != std::string::npos; nAt = strText.find(strPiece, nAt + 1))
        ++n;
    return n;
}

/// Lines of strText that contain strPiece.
std::vector<std::string> LinesWith(const std::string& strText, const std::string& strPiece)
{
    std::vector<std::string> vec;
    size_t nAt = 0;
    while (nAt < strText.size())
    {
        size_t nEnd = strText.find('\n', nAt);
        if (nEnd == std::string::npos)
            nEnd = strText.size();
        std::string strLine = strText.substr(nAt, nEnd - nAt);
        if (strLine.find(strPiece) != std::string::npos)
            vec.push_back(strLine);
        nAt = nEnd + 1;
    }
    return vec;
}

const std::string kstrEncTitle = std::string(62, '-') + "ENCODE STATS" + std::string(63, '-');
const std::string kstrDecTitle = std::string(71, '-') + "DECODE STATS" + std::string(72, '-');

// One kw100 card: a host process with an encoder on die 0 and decoders on dies 0 and 1 (each in its
// die's share memory alone), and a container process (level 1) with a decoder on die 0.
const char* const kpcKw100Load =
    R"([{"vf":0,"pid":100,"ns":0,"level":0,"channels":[{"chn":3,"type":"enc","load":50,"fps":25,"dieid":0},)"
    R"({"chn":1,"type":"dec","load":25,"fps":30,"dieid":0},{"chn":2,"type":"dec","load":30,"dieid":1,"fps":60}]},)"
    R"({"vf":0,"pid":300,"ns":4026532000,"level":1,"on_die":0,"channels":[{"chn":7,"type":"dec","load":10}]}])";

class CVideoHost : public CProfilerHostTest
{
protected:
    void SetCard(const std::string& strKey, const std::string& strJson)
    {
        auto pHost = qktools::sim::CSimHost::Attach(Host());
        ASSERT_TRUE(pHost);
        ASSERT_EQ(qktools::sim::SetCardJson(*pHost, 0, strKey, strJson), 0);
    }
    void SetHost(const std::string& strKey, const std::string& strJson)
    {
        auto pHost = qktools::sim::CSimHost::Attach(Host());
        ASSERT_TRUE(pHost);
        ASSERT_EQ(qktools::sim::SetHostJson(*pHost, strKey, strJson), 0);
    }
    /// nCards KX100 cards of 7 enabled VFs at strHost, each die running 16 processes of 100 channels
    /// (none unless bBusy).
    static void CreateBusyKx100Host(uint32_t nCards, const std::string& strHost, uint32_t nDies = 1,
                                    bool bBusy = true)
    {
        Qksim({"create", strHost, "--preset", "kx100", "--cards", std::to_string(nCards), "--dies",
               std::to_string(nDies), "--vfs", "7"});
        auto pHost = qktools::sim::CSimHost::Attach(strHost);
        ASSERT_TRUE(pHost);
        for (uint32_t c = 0; c < nCards; ++c)
            ASSERT_EQ(qktools::sim::SetCardNumber(*pHost, c, "vf_enable", 0xFE), 0);
        if (bBusy)
            LoadBusyKx100Host(nCards, strHost);
    }
    static void LoadBusyKx100Host(uint32_t nCards, const std::string& strHost)
    {
        auto pHost = qktools::sim::CSimHost::Attach(strHost);
        ASSERT_TRUE(pHost);
        const std::string strLoad = BusyVfVideoLoad(16);
        for (uint32_t c = 0; c < nCards; ++c)
            ASSERT_EQ(qktools::sim::SetCardJson(*pHost, c, "video_load", strLoad), 0);
    }
    void CreateBusyKx100Host(uint32_t nCards) { CreateBusyKx100Host(nCards, Host()); }
};

} // namespace

TEST_F(CVideoHost, AllTablesOfAKw100Card)
{
    Create({"--preset", "kw100", "--cards", "1"});
    SetCard("video_load", kpcKw100Load);
    const CChildResult r = Run({"video", "4"});
    ASSERT_EQ(r.nStatus, 0) << r.strErr;
    EXPECT_EQ(CountOf(r.strOut, "[VENC] Version: [qk_venc_v0.000 ], Profiler Version: [3.3.1], Build Time["), 1u);
    EXPECT_EQ(r.strOut.find("[VENC] Version"), 0u);
    EXPECT_EQ(CountOf(r.strOut, std::string(59, '-') + "BASIC PARAM" + std::string(59, '-') + "\n"), 1u);
    EXPECT_EQ(CountOf(r.strOut, kstrEncTitle + "\n"), 1u);
    EXPECT_EQ(CountOf(r.strOut, std::string(66, '-') + "RC PARAM" + std::string(66, '-') + "\n"), 1u);
    // The decoder table: die 0's two decoders, then a title line before die 1's; labels restart per die.
    const std::string strDec =
        kstrDecTitle + "\n" +
        "    #           DDCC        DecType      FrameRate       DecWidth      DecHeight    DecInputCnt   DecOutputCnt"
        "      ErrCntBus   ErrCntStream  ErrCntTimeout\n";
    const size_t nDec = r.strOut.find(strDec);
    ASSERT_NE(nDec, std::string::npos) << r.strOut;
    const std::string strAfter = r.strOut.substr(nDec + strDec.size());
    const std::vector<std::string> vecRows = LinesWith(strAfter.substr(0, strAfter.find("RC PARAM")), "[  ");
    ASSERT_EQ(vecRows.size(), 3u) << strAfter;
    EXPECT_EQ(vecRows[0].substr(0, 20), "[  1]      0:0:  1:0");
    EXPECT_EQ(vecRows[1].substr(0, 20), "[  2]      0:0:  7:0");
    EXPECT_EQ(vecRows[2].substr(0, 20), "[  1]      0:1:  2:0");
    EXPECT_NE(strAfter.find(kstrDecTitle + "\n[  1]      0:1:  2:0"), std::string::npos);
    // The encoder is only in the encoder-kind tables: basic, encode and rc show one row each.
    EXPECT_EQ(CountOf(r.strOut, "[  1]      0:0:  3:0 "), 3u);
    EXPECT_EQ(CountOf(r.strOut, "0:0:  1:0"), 1u);
}

// The version line shows the firmware word of the pass's first entry in entry order, whichever die
// holds it: the lowest key, and on equal keys the earlier die's.
TEST_F(CVideoHost, VersionLineShowsTheFirstEntrysFirmware)
{
    const struct
    {
        int nDie1Chn;   // die 0's encoder is channel 3
        const char* pcVersion;
    } aCases[] = {{3, "qk_venc_v0.005"}, {2, "qk_venc_v0.007"}};
    Create({"--preset", "kw100", "--cards", "1"});
    for (const auto& c : aCases)
    {
        SCOPED_TRACE(c.nDie1Chn);
        SetCard("video_load", R"([{"vf":0,"pid":100,"on_die":0,"channels":[{"chn":3,"type":"enc","fw_version":5}]},
                                  {"vf":0,"pid":101,"on_die":1,"channels":[{"chn":)" +
                                  std::to_string(c.nDie1Chn) + R"(,"type":"enc","fw_version":7}]}])");
        const CChildResult r = Run({"video", "4"});
        ASSERT_EQ(r.nStatus, 0) << r.strErr;
        EXPECT_EQ(r.strOut.find(std::string("[VENC] Version: [") + c.pcVersion + " ]"), 0u) << r.strOut.substr(0, 200);
    }
}

TEST_F(CVideoHost, ContainerCallerSeesItsNamespaceOnly)
{
    Create({"--preset", "kw100", "--cards", "1"});
    SetCard("video_load", kpcKw100Load);
    SetHost("runtime", R"({"caller":{"level":1,"ns":4026532000}})");
    const CChildResult r = Run({"video", "2"});
    ASSERT_EQ(r.nStatus, 0) << r.strErr;
    // The host's channels (ns 0) pass for every caller; the container's own decoder is there too.
    EXPECT_EQ(CountOf(r.strOut, "0:0:  7:0"), 1u) << r.strOut;
}

TEST_F(CVideoHost, OtherContainersAreHidden)
{
    Create({"--preset", "kw100", "--cards", "1"});
    SetCard("video_load",
            R"([{"vf":0,"pid":5,"ns":111,"level":1,"on_die":0,"channels":[{"chn":1,"type":"dec"}]},)"
            R"({"vf":0,"pid":6,"ns":222,"level":1,"on_die":0,"channels":[{"chn":2,"type":"dec"}]}])");
    SetHost("runtime", R"({"caller":{"level":1,"ns":222}})");
    const CChildResult r = Run({"video", "2"});
    ASSERT_EQ(r.nStatus, 0) << r.strErr;
    EXPECT_EQ(CountOf(r.strOut, "0:0:  1:0"), 0u) << r.strOut;
    EXPECT_EQ(CountOf(r.strOut, "[  1]      0:0:  2:0"), 1u) << r.strOut;
}

namespace {

/// A host of two cards of one family, as made without video settings, and the "card:die" ids of the
/// channel rows of `video 0` (KW100: card and die; KX100: card and PF).
struct T_CARDS_CASE
{
    const char* pcName;
    std::vector<std::string> vCreate;
    std::set<std::string> setIds;
};

void PrintTo(const T_CARDS_CASE& c, std::ostream* pOut) { *pOut << c.pcName; }

class CVideoCards : public CVideoHost, public ::testing::WithParamInterface<T_CARDS_CASE>
{
};

const char* const kpcChannelRow = R"(^\[\s*\d+\]\s+(\d+):(\d+):)";

} // namespace

// Each die's channels are in its own share memory: every card's rows are shown, and -d N shows card
// N's alone. The dies of a new host run a default load, so no table is empty.
TEST_P(CVideoCards, EveryCardsChannelsUnderItsNumber)
{
    const T_CARDS_CASE& c = GetParam();
    Create(c.vCreate);
    const CChildResult r = Run({"video", "0"});
    ASSERT_EQ(r.nStatus, 0) << r.strErr;
    EXPECT_EQ(TitlesOf(r.strOut, kpcChannelRow), c.setIds) << r.strOut;
    for (const char* pcCard : {"0", "1"})
    {
        SCOPED_TRACE(pcCard);
        const CChildResult rOne = Run({"-d", pcCard, "video", "0"});
        ASSERT_EQ(rOne.nStatus, 0) << rOne.strErr;
        std::set<std::string> setCard;
        for (const std::string& str : c.setIds)
            if (str.substr(0, str.find(':')) == pcCard)
                setCard.insert(str);
        EXPECT_EQ(TitlesOf(rOne.strOut, kpcChannelRow), setCard) << rOne.strOut;
    }
}

INSTANTIATE_TEST_SUITE_P(Hosts, CVideoCards,
                         ::testing::Values(T_CARDS_CASE{"Kw100", {"--preset", "kw100", "--cards", "2"},
                                                        {"0:0", "0:1", "1:0", "1:1"}},
                                           T_CARDS_CASE{"Kx100", {"--preset", "kx100", "--cards", "2"}, {"0:0", "1:0"}}),
                         [](const ::testing::TestParamInfo<T_CARDS_CASE>& i) { return std::string(i.param.pcName); });

// A KX100 row names the card and its PF, not its die: a card of two PFs shown through its second
// one (die 0, PF 1).
TEST_F(CVideoHost, Kx100RowsNameTheShownPf)
{
    Create({"--preset", "kx100", "--cards", "1", "--pci-functions", "2"});
    const struct
    {
        std::vector<std::string> vArgs;
        std::set<std::string> setIds;
    } aCases[] = {{{"video", "0"}, {"0:0"}}, {{"-n", "1", "video", "0"}, {"0:1"}}};
    for (const auto& c : aCases)
    {
        SCOPED_TRACE(c.vArgs.front());
        const CChildResult r = Run(c.vArgs);
        ASSERT_EQ(r.nStatus, 0) << r.strErr;
        EXPECT_EQ(TitlesOf(r.strOut, kpcChannelRow), c.setIds) << r.strOut;
    }
}

// A full host, 16 KX100 cards of 7 busy VFs: more channel records than a 64 MiB read holds, shown
// whole. Row labels run across the host in each table; 50 of each process's 100 channels are
// encoders (basic, encode and rc tables), 50 decoders.
TEST_F(CVideoHost, FullKx100HostShowsEveryChannel)
{
    constexpr uint32_t knCards = 16;
    constexpr size_t knPerKind = knCards * 7 * 16 * 50;
    CreateBusyKx100Host(knCards);
    // 358,400 rows take a sanitizer build over a minute on a loaded machine: the limit only stops a hang.
    const CChildResult r = Run({"video", "4"}, kstrQkprofiler, std::chrono::minutes(10));
    ASSERT_EQ(r.nStatus, 0) << r.strErr << r.strOut.substr(0, 2000);
    EXPECT_EQ(r.strErr, "");
    EXPECT_EQ(r.strOut.find("[VENC] Version"), 0u) << r.strOut.substr(0, 2000);
    size_t nRows = 0;
    for (size_t nAt = 0; nAt < r.strOut.size();)
    {
        const size_t nEnd = std::min(r.strOut.find('\n', nAt), r.strOut.size());
        if (nEnd - nAt > 2 && r.strOut[nAt] == '[' && (r.strOut[nAt + 1] == ' ' || std::isdigit(r.strOut[nAt + 1])))
            ++nRows;
        nAt = nEnd + 1;
    }
    EXPECT_EQ(nRows, 4 * knPerKind);
    const std::string strLast = "\n[" + std::to_string(knPerKind) + "] ";
    EXPECT_EQ(CountOf(r.strOut, strLast), 4u);
    EXPECT_EQ(CountOf(r.strOut, "\n[" + std::to_string(knPerKind + 1) + "] "), 0u);
}

namespace {

/// A view whose memory a host's size must not raise.
struct T_VIEW_MEMORY_CASE
{
    const char* pcName;
    std::vector<std::string> vArgs;
};

void PrintTo(const T_VIEW_MEMORY_CASE& c, std::ostream* pOut) { *pOut << c.pcName; }

class CViewMemory : public CVideoHost, public ::testing::WithParamInterface<T_VIEW_MEMORY_CASE>
{
};

} // namespace

// A pass holds one die's rows, whatever the host's size. What the channels of a busy host cost a view
// (its peak less its peak on the same cards idle: one die's read and its rows) is the same on eight
// two-die KX100 cards as on sixteen (358,400 channels; the rows of eight cards more, kept compact,
// take about 10 MiB), within 4 MiB. The peak is the program's own, from wait4; a sanitizer's shadow memory and quarantine
// would hide it, so the check runs in builds without one. A started program's peak counts from the
// starting process's own (the spawn shares its address space until the exec), so the outputs go to
// files this test never reads, and a test process grown larger than the program (other tests before
// it in one process) skips: ctest runs each test alone. Whatever a view's cost does not grow with
// (a block it touches whole on every host) the comparison cannot see, so the sixteen-card run must
// also stay under the 48 MiB the views are given.
TEST_P(CViewMemory, ChannelsCostOneDiesRowsOnAnyHost)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's memory hides the program's own";
#endif
    const auto PeakKiB = [this](const std::string& strHost, const char* pcOut) {
        std::vector<std::string> vecArgv{kstrQkprofiler};
        vecArgv.insert(vecArgv.end(), GetParam().vArgs.begin(), GetParam().vArgs.end());
        T_CHILD_RUN st = HostRun(vecArgv, HostEnv(strHost, {"QKPROFILER_TEST_LOCK=" + LockPath()}));
        st.strOutFile = m_oDir.Dir() + "/" + pcOut;
        CChildProcess oRun(st);
        EXPECT_EQ(oRun.Wait(std::chrono::minutes(10)), 0) << oRun.Error();
        return oRun.PeakRssKiB();
    };
    long anCostKiB[2] = {};
    long nLeastKiB = LONG_MAX;
    long nFullHostKiB = 0;
    for (const uint32_t nCards : {8u, 16u})
    {
        const std::string strHost = m_oDir.Dir() + "/cards" + std::to_string(nCards);
        CreateBusyKx100Host(nCards, strHost, 2, false);
        const long nIdleKiB = PeakKiB(strHost, "idle.out");
        LoadBusyKx100Host(nCards, strHost);
        const long nBusyKiB = PeakKiB(strHost, "busy.out");
        ASSERT_GT(std::filesystem::file_size(m_oDir.Dir() + "/busy.out"), 100000u) << "the view showed no channels";
        anCostKiB[nCards == 8 ? 0 : 1] = nBusyKiB - nIdleKiB;
        if (nCards == 16)
            nFullHostKiB = nBusyKiB;
        nLeastKiB = std::min(nLeastKiB, nIdleKiB);
    }
    rusage stSelf{};
    ::getrusage(RUSAGE_SELF, &stSelf);
    if (stSelf.ru_maxrss >= nLeastKiB)
        GTEST_SKIP() << "this test process (" << stSelf.ru_maxrss << " KiB) is larger than the program: run it alone";
    EXPECT_LT(anCostKiB[1] - anCostKiB[0], 4L << 10)
        << "the channels cost " << anCostKiB[0] << " KiB on eight cards, " << anCostKiB[1] << " KiB on sixteen";
    EXPECT_LT(nFullHostKiB, 48L << 10) << "the view's peak on sixteen busy two-die cards";
}

INSTANTIATE_TEST_SUITE_P(Views, CViewMemory,
                         ::testing::Values(T_VIEW_MEMORY_CASE{"Video4", {"video", "4"}},
                                           T_VIEW_MEMORY_CASE{"VgpuVideo4", {"vgpu", "video", "4"}},
                                           T_VIEW_MEMORY_CASE{"VgpuVideo5", {"vgpu", "video", "5"}}),
                         [](const ::testing::TestParamInfo<T_VIEW_MEMORY_CASE>& i) { return std::string(i.param.pcName); });

namespace {

/// A view run on a host of busy KX100 cards whose reader stops reading (after 256 KiB, or once it
/// has read pcReadTo), and the stop signal it then gets.
struct T_VIEW_STOP_CASE
{
    const char* pcName;
    std::vector<std::string> vArgs;
    int nSignal;
    uint32_t nCards = 16;   // every form prints tens of megabytes
    const char* pcReadTo = nullptr;
};

void PrintTo(const T_VIEW_STOP_CASE& c, std::ostream* pOut) { *pOut << c.pcName; }

class CFullHostViewStop : public CVideoHost, public ::testing::WithParamInterface<T_VIEW_STOP_CASE>
{
};

/// Reads what is there (at most nMax bytes) into str, waiting for it at most 100 ms; false at the end.
bool ReadSome(int nFd, std::string& str, size_t nMax)
{
    pollfd tPoll{nFd, POLLIN, 0};
    if (::poll(&tPoll, 1, 100) <= 0)
        return true;
    char ac[4096];
    const ssize_t n = ::read(nFd, ac, std::min(sizeof ac, nMax));
    if (n > 0)
        str.append(ac, static_cast<size_t>(n));
    return n != 0 && !(n < 0 && errno != EAGAIN && errno != EINTR);
}

} // namespace

// A stop while the view's reader is slow (here: has stopped reading, so the program waits in a write)
// ends the pass at the next row: what comes after the signal is what the pipe and the program's
// output buffer held, and the output ends with a whole line. Before, the program printed the whole
// pass to its end first.
TEST_P(CFullHostViewStop, EndsAtTheNextRowWithTheStatusOfAStop)
{
    const T_VIEW_STOP_CASE& c = GetParam();
    CreateBusyKx100Host(c.nCards);
    const std::string strFifo = m_oDir.Dir() + "/out";
    ASSERT_EQ(::mkfifo(strFifo.c_str(), 0600), 0);
    const qktools::CUniqueFd oRead(::open(strFifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_GE(oRead.Get(), 0);
    std::vector<std::string> vArgv{kstrQkprofiler};
    vArgv.insert(vArgv.end(), c.vArgs.begin(), c.vArgs.end());
    T_CHILD_RUN st = HostRun(vArgv, HostEnv(Host(), {"QKPROFILER_TEST_LOCK=" + LockPath()}));
    st.strOutFile = strFifo;
    CChildProcess oRun(st);
    ASSERT_TRUE(oRun.Started());
    // The reader takes the first 256 KiB (or what comes up to pcReadTo), then reads no more until the
    // signal has gone out.
    const std::string strTo = c.pcReadTo ? c.pcReadTo : "";
    const size_t nMax = c.pcReadTo ? SIZE_MAX : 256 * 1024;
    std::string strOut;
    bool bThere = false;
    ASSERT_TRUE(Eventually(
        [&] {
            // Up to 1 MiB at each look: the dumps before the rows are tens of megabytes.
            for (int n = 0; n < 256; ++n)
            {
                const size_t nFrom = strOut.size() > strTo.size() ? strOut.size() - strTo.size() : 0;
                const bool bOpen = ReadSome(oRead.Get(), strOut, nMax - strOut.size());
                bThere = c.pcReadTo ? strOut.find(strTo, nFrom) != std::string::npos : strOut.size() >= nMax;
                if (!bOpen || bThere)
                    return true;
            }
            return false;
        },
        std::chrono::minutes(5)));
    ASSERT_TRUE(bThere) << "the view ended before its reader stopped reading";
    const size_t knBefore = strOut.size();
    oRun.SignalGroup(c.nSignal);
    while (ReadSome(oRead.Get(), strOut, SIZE_MAX))
        if (oRun.Ended() || strOut.size() > (64u << 20))
            break;
    EXPECT_EQ(oRun.Wait(std::chrono::minutes(5)), 0) << oRun.Error();
    while (ReadSome(oRead.Get(), strOut, SIZE_MAX))
    {
    }
    // A pipe's 64 KiB and the program's buffer; the whole pass is tens of megabytes.
    EXPECT_LT(strOut.size() - knBefore, 1u << 20) << "the pass went on after the stop";
    ASSERT_FALSE(strOut.empty());
    EXPECT_EQ(strOut.back(), '\n') << "a half line at the end";
}

INSTANTIATE_TEST_SUITE_P(
    StopPass, CFullHostViewStop,
    ::testing::Values(T_VIEW_STOP_CASE{"Video4Sigint", {"video", "4"}, SIGINT},
                      T_VIEW_STOP_CASE{"Video4DebugSighup", {"video", "4", "--debug"}, SIGHUP},
                      T_VIEW_STOP_CASE{"VgpuVideo4Sigterm", {"vgpu", "video", "4"}, SIGTERM},
                      T_VIEW_STOP_CASE{"VgpuVideo4DebugSigint", {"vgpu", "video", "4", "--debug"}, SIGINT},
                      T_VIEW_STOP_CASE{"VgpuVideo5Sighup", {"vgpu", "video", "5"}, SIGHUP},
                      // A stop while the debug rows print, after the record dumps.
                      T_VIEW_STOP_CASE{"Video0DebugRowsSigint", {"video", "0", "--debug"}, SIGINT, 2,
                                       "shared mem data: [channel="},
                      T_VIEW_STOP_CASE{"VgpuVideo0DebugRowsSigterm", {"vgpu", "video", "0", "--debug"}, SIGTERM, 2,
                                       "share mem data[dev"}),
    [](const ::testing::TestParamInfo<T_VIEW_STOP_CASE>& i) { return std::string(i.param.pcName); });

namespace {

/// Bytes waiting in the pipe of nFd.
int WaitingBytes(int nFd)
{
    int n = 0;
    return ::ioctl(nFd, FIONREAD, &n) == 0 ? n : -1;
}

/// The system call process nPid's main thread waits in, and its state letter (T: stopped).
std::pair<std::string, char> CallAndState(pid_t nPid)
{
    std::string strCall, strStat;
    std::ifstream(("/proc/" + std::to_string(nPid) + "/syscall").c_str()) >> strCall;
    std::getline(std::ifstream(("/proc/" + std::to_string(nPid) + "/stat").c_str()), strStat);
    const size_t nAt = strStat.rfind(") ");
    return {strCall, nAt == std::string::npos || nAt + 2 >= strStat.size() ? '?' : strStat[nAt + 2]};
}

} // namespace

// vgpu video 5 prints its lines in chunks of 64 KiB. A stop taken inside a chunk's write, while the
// reader reads again, ends the output with the line that write held: neither the rest of the chunk
// nor a half line left in the stream follows. The program is held in its wait for room in the middle
// of its second chunk (its reader took 32 KiB, then stopped), suspended there, given the stop, and
// let go once the reader has emptied the pipe: the stop is taken with room to write, so no write is
// given up.
TEST_F(CVideoHost, VgpuUtilisationStoppedInsideAChunkPrintsNoMore)
{
    CreateBusyKx100Host(1);
    const std::string strFifo = m_oDir.Dir() + "/out";
    ASSERT_EQ(::mkfifo(strFifo.c_str(), 0600), 0);
    const qktools::CUniqueFd oRead(::open(strFifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_GE(oRead.Get(), 0);
    T_CHILD_RUN st = HostRun({kstrQkprofiler, "vgpu", "video", "5"},
                              HostEnv(Host(), {"QKPROFILER_TEST_LOCK=" + LockPath()}));
    st.strOutFile = strFifo;
    st.eStderr = EStderr::Apart;
    CChildProcess oRun(st);
    ASSERT_TRUE(oRun.Started());
    std::string strOut;
    ASSERT_TRUE(Eventually([&] { return !ReadSome(oRead.Get(), strOut, 32768 - strOut.size()) || strOut.size() >= 32768; },
                           std::chrono::minutes(2)));
    ASSERT_EQ(strOut.size(), 32768u) << "the view ended before its reader stopped reading";
    const std::string strPoll =
#ifdef SYS_poll
        std::to_string(SYS_poll);
#else
        "-";
#endif
    int nLast = -1;
    ASSERT_TRUE(Eventually(
        [&] {
            const int nNow = WaitingBytes(oRead.Get());
            const std::string strCall = CallAndState(oRun.Pid()).first;
            const bool bFull = nNow == nLast && nNow >= 16384 &&
                               (strCall == strPoll || strCall == std::to_string(SYS_ppoll));
            nLast = nNow;
            if (!bFull)
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            return bFull || oRun.Ended();
        },
        std::chrono::minutes(2)));
    ASSERT_FALSE(oRun.Ended()) << oRun.Error();
    oRun.Signal(SIGSTOP);
    ASSERT_TRUE(Eventually([&] { return CallAndState(oRun.Pid()).second == 'T'; }, std::chrono::seconds(30)));
    oRun.Signal(SIGTERM);
    const size_t nHeld = strOut.size() + static_cast<size_t>(WaitingBytes(oRead.Get()));
    while (WaitingBytes(oRead.Get()) > 0)
        ASSERT_TRUE(ReadSome(oRead.Get(), strOut, SIZE_MAX));
    ASSERT_EQ(strOut.size(), nHeld);
    oRun.Signal(SIGCONT);
    while (ReadSome(oRead.Get(), strOut, SIZE_MAX))
        if (strOut.size() > (8u << 20))
            break;
    EXPECT_EQ(oRun.Wait(std::chrono::minutes(2)), 0) << oRun.Error();
    EXPECT_EQ(oRun.Error().find("output not written"), std::string::npos)
        << "the stop was taken while the write waited: " << oRun.Error();
    // What the held write had of the stream's buffer, at most.
    EXPECT_LE(strOut.size() - nHeld, 8192u) << "the chunk went on after the stop";
    ASSERT_FALSE(strOut.empty());
    EXPECT_EQ(strOut.back(), '\n') << "a half line at the end";
}

namespace {

/// The id texts (second column) of the rows of the first table in strOut, in order.
std::vector<std::string> RowIds(const std::string& strOut)
{
    std::vector<std::string> vec;
    std::istringstream oIn(strOut);
    for (std::string str; std::getline(oIn, str);)
    {
        if (str.size() > 5 && str[0] == '[' && str[4] == ']')
            vec.push_back(str.substr(6, 14));   // "[%3d] %14s"
        else if (!vec.empty() && str.empty())
            break;
    }
    for (std::string& s : vec)
        s.erase(0, s.find_first_not_of(' '));
    return vec;
}

/// Two KX100 cards of two dies and two enabled VFs. Card 0: die 0 runs channel 1, die 1 channels 2
/// and 5, and die 0's share memory also holds channel 3 of die 1; card 1: die 0 runs channel 4, and
/// its share memory holds channel 0 of card 0's die 0.
class CTwoDieKx100 : public CVideoHost
{
protected:
    void SetUp() override
    {
        Create({"--preset", "kx100", "--cards", "2", "--dies", "2", "--vfs", "2"});
        auto pHost = qktools::sim::CSimHost::Attach(Host());
        ASSERT_TRUE(pHost);
        const char* const apcLoad[] = {
            R"([{"vf":1,"pid":11,"channels":[{"chn":1,"type":"enc","load":20,"dieid":0},)"
            R"({"chn":2,"type":"enc","load":30,"dieid":1},{"chn":5,"type":"enc","load":40,"dieid":1},)"
            R"({"chn":3,"type":"enc","load":10,"dieid":1,"in_die":0}]},)"
            R"({"vf":2,"pid":12,"channels":[{"chn":6,"type":"dec","load":50,"dieid":1}]}])",
            R"([{"vf":1,"pid":21,"channels":[{"chn":4,"type":"enc","load":20,"dieid":0},)"
            R"({"chn":0,"type":"enc","load":20,"devid":0,"dieid":0,"in_die":0}]}])"};
        for (uint32_t c = 0; c < 2; ++c)
        {
            ASSERT_EQ(qktools::sim::SetCardNumber(*pHost, c, "vf_enable", 0x6), 0);
            ASSERT_EQ(qktools::sim::SetCardJson(*pHost, c, "video_load", apcLoad[c]), 0);
        }
    }
};

} // namespace

// Each die's share memory holds that die's channels: the PF tables read every die of the card and
// show each channel once, under the die it names, in entry order (channel order here) - also one
// that another die's memory holds, whichever die is read first.
TEST_F(CTwoDieKx100, PfTablesShowEveryDiesChannelsUnderTheDieTheyName)
{
    const CChildResult r = Run({"video", "0"});
    ASSERT_EQ(r.nStatus, 0) << r.strErr;
    EXPECT_EQ(RowIds(r.strOut.substr(r.strOut.find("BASIC PARAM"))),
              (std::vector<std::string>{"0:0:  0:0", "0:0:  1:0", "0:0:  2:0", "0:0:  3:0", "0:0:  5:0", "1:0:  4:0"}))
        << r.strOut;
    const CChildResult rDec = Run({"video", "2"});
    ASSERT_EQ(rDec.nStatus, 0) << rDec.strErr;
    EXPECT_EQ(RowIds(rDec.strOut.substr(rDec.strOut.find("DECODE STATS"))), (std::vector<std::string>{"0:0:  6:0"}))
        << rDec.strOut;
}

// The debug form counts every record of the pass, of every die's read, and shows each under the
// device and die ids it carries, die after die in read order.
TEST_F(CTwoDieKx100, DebugFormCountsAndNamesEveryDiesRecords)
{
    const CChildResult r = Run({"video", "0", "--debug"});
    ASSERT_EQ(r.nStatus, 0) << r.strErr;
    const size_t nTable = r.strOut.find("BASIC PARAM");
    ASSERT_NE(nTable, std::string::npos) << r.strOut;
    const std::string strTable = r.strOut.substr(nTable);
    EXPECT_EQ(LinesWith(strTable, "shared mem data: ["), (std::vector<std::string>{"shared mem data: [channel=7]"}))
        << strTable;
    EXPECT_EQ(RowIds(strTable), (std::vector<std::string>{"0:0:  1:0", "0:1:  3:0", "0:1:  2:0", "0:1:  5:0",
                                                          "0:1:  6:0", "0:0:  0:0", "1:0:  4:0"}))
        << strTable;
}

// A pass holds one die's rows: each table reads each die's share memory for itself, after one
// read of every die for the count, the version line and the entries a die holds for another.
TEST_F(CTwoDieKx100, EachTableReadsEachDieOnce)
{
    auto pHost = qktools::sim::CSimHost::Attach(Host());
    ASSERT_TRUE(pHost);
    for (const auto& [strArgument, nReadsPerDie] : {std::pair<std::string, int>{"0", 2}, {"4", 5}})
    {
        const uint64_t nFrom = pHost->JournalSeq();
        const CChildResult r = Run({"video", strArgument});
        ASSERT_EQ(r.nStatus, 0) << r.strErr;
        std::map<uint32_t, int> mapReads;
        for (const qktools::sim::T_SIM_JOURNAL& st : pHost->JournalSince(nFrom))
            if (st.nCode == qktools::QK_IOC_SHAREMEM_72)
                ++mapReads[st.nDieIndex];
        EXPECT_EQ(mapReads.size(), 4u) << "video " << strArgument;   // two cards of two dies
        for (const auto& [nDie, nReads] : mapReads)
            EXPECT_EQ(nReads, nReadsPerDie) << "video " << strArgument << ", die word " << std::hex << nDie;
    }
}

// The VF utilisation samples each die once for both sections: the encoder lines are printed as the
// dies are sampled, and the decoder section shows what was kept of the same samples, every channel
// of a VF in order, also past the groups the figures are kept in.
TEST_F(CTwoDieKx100, VfUtilisationSamplesEachDieOnceForBothSections)
{
    SetCard("video_load", R"([{"vf":1,"pid":11,"channels":[{"chn":1,"type":"enc","load":20,"dieid":0},)"
                          R"({"chn":100,"type":"dec","load":1,"copies":70,"dieid":1}]}])");
    auto pHost = qktools::sim::CSimHost::Attach(Host());
    ASSERT_TRUE(pHost);
    const uint64_t nFrom = pHost->JournalSeq();
    const CChildResult r = Run({"vgpu", "video", "5"});
    ASSERT_EQ(r.nStatus, 0) << r.strErr;
    std::map<uint32_t, int> mapSamples;
    for (const qktools::sim::T_SIM_JOURNAL& st : pHost->JournalSince(nFrom))
    {
        uint32_t nFlag = 0;
        std::memcpy(&nFlag, st.abArg + offsetof(qktools::T_SMI_IOCTL_TRANS_DATA, flag), sizeof nFlag);
        if (st.nCode == qktools::QK_IOC_PCIE_FETCH && nFlag == qktools::PCIE_CMD_FLAG_VF_VIDEO_PERF)
            ++mapSamples[st.nDieIndex];
    }
    EXPECT_EQ(mapSamples.size(), 4u);   // two cards of two dies
    for (const auto& [nDie, nReads] : mapSamples)
        EXPECT_EQ(nReads, 2) << "die word " << std::hex << nDie;   // the two reads of one sample
    const size_t nDecoder = r.strOut.find("VF DECODE UTILIZATION");
    ASSERT_NE(nDecoder, std::string::npos) << r.strOut;
    const auto Line = [](const char* pcFormat, auto... a) {
        char ac[128];
        std::snprintf(ac, sizeof ac, pcFormat, a...);
        return std::string(ac);
    };
    const char* const pcVf = "%5d %10d %10d %14s %10s %10.2f\n";
    const std::string strRule = "  " + std::string(66, '-') + "\n";
    EXPECT_NE(r.strOut.find(Line(pcVf, 0, 0, 0, "0000:10:00.1", "-", 20.0) + Line("%53d %10.2f\n", 1, 20.0) + strRule),
              std::string::npos)
        << r.strOut.substr(0, nDecoder);
    // Die 1 of card 0 holds the decoder channels, each at 1 %.
    std::string strDie1 = Line(pcVf, 0, 0, 0, "0000:10:00.1", "-", 70.0);
    for (int nChn = 100; nChn < 170; ++nChn)
        strDie1 += Line("%53d %10.2f\n", nChn, 1.0);
    EXPECT_NE(r.strOut.find(strDie1 + strRule, nDecoder), std::string::npos) << r.strOut.substr(nDecoder);
}

// A die's own entry and one in a later die's memory that names it with the same key (channel and
// VF): the own one, read first, comes first.
TEST_F(CTwoDieKx100, EqualKeysKeepTheReadOrder)
{
    SetCard("video_load", R"([{"vf":1,"pid":11,"channels":[{"chn":1,"type":"enc","fps":21,"dieid":0},)"
                          R"({"chn":1,"type":"enc","fps":22,"dieid":0,"in_die":1}]}])");
    const CChildResult r = Run({"video", "0"});
    ASSERT_EQ(r.nStatus, 0) << r.strErr;
    const std::vector<std::string> vRows = LinesWith(r.strOut, "0:0:  1:0");
    ASSERT_EQ(vRows.size(), 2u) << r.strOut;
    EXPECT_NE(vRows[0].find(" 21 "), std::string::npos) << r.strOut;
    EXPECT_NE(vRows[1].find(" 22 "), std::string::npos) << r.strOut;
}

// The VF views read each die's VF data: die 1's channels show under die 1, each once.
TEST_F(CTwoDieKx100, VfViewsShowEveryDiesChannels)
{
    const CChildResult r = Run({"vgpu", "video", "4"});
    ASSERT_EQ(r.nStatus, 0) << r.strErr;
    EXPECT_EQ(RowIds(r.strOut.substr(r.strOut.find("BASIC PARAM"))),
              (std::vector<std::string>{"0:0:0:0:  1:0", "0:0:0:0:  3:0", "0:1:0:0:  2:0", "0:1:0:0:  5:0",
                                        "1:0:0:0:  0:0", "1:0:0:0:  4:0"}))
        << r.strOut;
    EXPECT_EQ(RowIds(r.strOut.substr(r.strOut.find("DECODE STATS"))), (std::vector<std::string>{"0:1:0:1:  6:0"}))
        << r.strOut;
    const CChildResult rList = Run({"vgpu", "video", "list"});
    ASSERT_EQ(rList.nStatus, 0) << rList.strErr;
    EXPECT_EQ(LinesWith(rList.strOut, "busy").size(), 4u) << rList.strOut;   // 0:0:0:0 0:1:0:0 0:1:0:1 1:0:0:0
    EXPECT_EQ(LinesWith(rList.strOut, "0:1:0:1").size(), 1u) << rList.strOut;
    const CChildResult rUtil = Run({"vgpu", "video", "5"});
    ASSERT_EQ(rUtil.nStatus, 0) << rUtil.strErr;
    // Die 1's VF 1 carries the decoder, at its configured load: the counters run at the card's clocks.
    EXPECT_NE(rUtil.strOut.find("    0          0          1   0000:10:00.2          -      50.00\n"
                                "                                                    6      50.00\n"),
              std::string::npos)
        << rUtil.strOut;
}

TEST_F(CVideoHost, DecodeFramesGrowFromPassToPass)
{
    Create({"--preset", "kw100", "--cards", "1"});
    SetCard("video_load", R"([{"vf":0,"pid":1,"on_die":0,"channels":[{"chn":0,"type":"dec","fps":1000}]}])");
    const CChildResult r = Run({"-v", "2", "--loop", "2,500"});
    ASSERT_EQ(r.nStatus, 0) << r.strErr;
    EXPECT_EQ(CountOf(r.strOut, kstrDecTitle), 2u);
    const std::vector<std::string> vecRows = LinesWith(r.strOut, "[  1]      0:0:  0:0");
    ASSERT_EQ(vecRows.size(), 2u) << r.strOut;
    // DecInputCnt is the fifth value column.
    auto Frames = [](const std::string& s) { return std::stoll(s.substr(21 + 4 * 15, 14)); };
    EXPECT_GT(Frames(vecRows[1]), Frames(vecRows[0]));
}

TEST_F(CVideoHost, Kw100UtilisationShowsTheConfiguredLoads)
{
    Create({"--preset", "kw100", "--cards", "1"});
    SetCard("video_mcu_load", R"({"dec":[50,25,10],"enc":[50,40,30,20]})");
    const CChildResult r = Run({"video", "5"});
    ASSERT_EQ(r.nStatus, 0) << r.strErr;
    const std::string strEnc = std::string(36, '-') + "ENCODE UTILIZATION" + std::string(36, '-') + "\n" +
                               "    DDC     Utilization\n";
    const std::string strDie0 = " 0:0             35.00%\n 0:0:0           50.00%\n 0:0:1           40.00%\n"
                                " 0:0:2           30.00%\n 0:0:3           20.00%\n";
    EXPECT_NE(r.strOut.find(strEnc + strDie0), std::string::npos) << r.strOut;
    EXPECT_NE(r.strOut.find(" 0:1:0           50.00%\n 0:1:1           25.00%\n 0:1:2           10.00%\n"),
              std::string::npos)
        << r.strOut;
}

// A die whose counters cannot be read has no utilization: "N/A" in place of its figures, said on
// standard error, and the run fails; the other dies keep theirs.
TEST_F(CVideoHost, UnreadableDieCountersShowNoFigures)
{
    Create({"--preset", "kw100", "--cards", "1"});
    SetCard("video_mcu_load", R"({"dec":[50,25,10],"enc":[50,40,30,20]})");
    Qksim({"fault", Host(), "--kind", "errno", "--errno", "5", "--code", "0xA119", "--flag", "9", "--die", "0x01000001",
           "--when", "always"});
    const CChildResult r = Run({"video", "5"});
    EXPECT_EQ(r.nStatus, 1);
    EXPECT_EQ(r.strErr, "[ERROR]: video counters of die 0:1 unreadable: its utilization is not shown\n");
    EXPECT_NE(r.strOut.find(" 0:0             35.00%\n 0:0:0           50.00%\n"), std::string::npos) << r.strOut;
    EXPECT_NE(r.strOut.find(" 0:1                N/A\n 0:1:0              N/A\n 0:1:1              N/A\n"
                            " 0:1:2              N/A\n 0:1:3              N/A\n"),
              std::string::npos)
        << r.strOut;
    EXPECT_EQ(CountOf(r.strOut, "N/A"), 5u + 4u) << r.strOut;
    EXPECT_EQ(r.strOut.find(" 0:1              0.00%"), std::string::npos) << r.strOut;
}

namespace {

/// A die of `qksim create --preset mixed --cards 2` whose video counters cannot be read, and the line
/// that names it as the views number it: the card's number and its die (KW100) or PF (KX100), not
/// the driver's device and die ids.
struct T_UNREADABLE_CASE
{
    const char* pcName;
    const char* pcDieIndex;
    const char* pcLine;
};

void PrintTo(const T_UNREADABLE_CASE& c, std::ostream* pOut) { *pOut << c.pcName; }

class CUnreadableCounters : public CVideoHost, public ::testing::WithParamInterface<T_UNREADABLE_CASE>
{
};

} // namespace

TEST_P(CUnreadableCounters, NamedByTheCardsNumbers)
{
    const T_UNREADABLE_CASE& c = GetParam();
    Create({"--preset", "mixed", "--cards", "2"});
    Qksim({"fault", Host(), "--kind", "errno", "--errno", "5", "--code", "0xA119", "--flag", "9", "--die", c.pcDieIndex,
           "--when", "always"});
    const CChildResult r = Run({"video", "5"});
    EXPECT_EQ(r.nStatus, 1);
    EXPECT_EQ(r.strErr, c.pcLine);
}

// Host order: KW100 (driver device 0), KX100 (1), KW100 (2), KX100 (3); the tools number the KW100
// cards first.
INSTANTIATE_TEST_SUITE_P(
    MixedHost, CUnreadableCounters,
    ::testing::Values(
        T_UNREADABLE_CASE{"SecondKw100Die1", "0x04000201",
                          "[ERROR]: video counters of die 1:1 unreadable: its utilization is not shown\n"},
        T_UNREADABLE_CASE{"FirstKx100", "0x02000100",
                          "[ERROR]: video counters of die 2:0 unreadable: its utilization is not shown\n"}),
    [](const ::testing::TestParamInfo<T_UNREADABLE_CASE>& i) { return std::string(i.param.pcName); });

class CVgpuHost : public CVideoHost
{
protected:
    void SetUp() override
    {
        Create({"--preset", "kx100", "--vfs", "3"});
        // The firmware's own clock list reports the clocks its video counters run at.
        Qksim({"set", Host(), "--vf-enable", "1,2,3"});
        SetCard("video_load",
                R"([{"vf":1,"pid":10,"on_die":0,"channels":[{"chn":3,"type":"enc","load":50},{"chn":1,"type":"dec","load":25}]},)"
                R"({"vf":2,"pid":20,"on_die":0,"channels":[{"chn":0,"type":"enc","load":20}]}])");
    }
};

TEST_F(CVgpuHost, EncoderRowsGroupedByVfWithBusIds)
{
    const CChildResult r = Run({"vgpu", "video", "1"});
    ASSERT_EQ(r.nStatus, 0) << r.strErr;
    EXPECT_EQ(r.strOut.find(std::string(69, '-') + "ENCODE STATS" + std::string(71, '-') + "\n" +
                            "    #         DDPVCC    PCIe_Bus_Id      FR(fps)"),
              0u)
        << r.strOut;
    const std::vector<std::string> vecRows = LinesWith(r.strOut, "[  ");
    ASSERT_EQ(vecRows.size(), 2u) << r.strOut;
    EXPECT_EQ(vecRows[0].substr(0, 35), "[  1]  0:0:0:0:  3:0   0000:10:00.1");
    EXPECT_EQ(vecRows[1].substr(0, 35), "[  2]  0:0:0:1:  0:0   0000:10:00.2");
}

// The utilisation result is kept from die to die: a card with fewer functions than the one before
// it shows its own VFs only, not the earlier card's figures under its own name.
TEST_F(CVideoHost, VgpuUtilisationShowsEachCardsOwnVfsOnly)
{
    Create({"--preset", "kx100", "--vfs", "7"});
    Qksim({"plug", Host(), "--preset", "kx100", "--vfs", "1"});
    const CChildResult r = Run({"vgpu", "video", "5"});
    ASSERT_EQ(r.nStatus, 0) << r.strErr;
    // A VF line: AIC, PF, VF, bus id, "-".
    std::vector<std::string> vecCard1;
    for (const std::string& strLine : LinesWith(r.strOut, "          -"))
        if (strLine.rfind("    1 ", 0) == 0)
            vecCard1.push_back(strLine.substr(0, 33));
    EXPECT_EQ(vecCard1, (std::vector<std::string>{"    1          0          0   000", "    1          0          0   000"}))
        << r.strOut;
}

namespace {

struct T_VIEW_CASE
{
    const char* pcName;
    std::vector<std::string> vArgs;
    std::string strRow;   // a piece of every row of the view
    size_t nRows;
};

class CVgpuHostView : public CVgpuHost, public ::testing::WithParamInterface<T_VIEW_CASE>
{
};

} // namespace

// Every function of the card reads the card's whole channel table: the views show it once.
TEST_P(CVgpuHostView, EachChannelOnceWhateverTheCardsFunctions)
{
    const T_VIEW_CASE& c = GetParam();
    const CChildResult r = Run(c.vArgs);
    ASSERT_EQ(r.nStatus, 0) << r.strErr;
    EXPECT_EQ(LinesWith(r.strOut, c.strRow).size(), c.nRows) << r.strOut;
}

INSTANTIATE_TEST_SUITE_P(Views, CVgpuHostView,
                         ::testing::Values(T_VIEW_CASE{"VgpuVideo1", {"vgpu", "video", "1"}, "[  ", 2},
                                           T_VIEW_CASE{"VgpuVideo2", {"vgpu", "video", "2"}, "[  ", 1},
                                           T_VIEW_CASE{"VgpuVideo4", {"vgpu", "video", "4"}, "[  ", 2 + 2 + 1 + 2},
                                           T_VIEW_CASE{"VgpuVideo5", {"vgpu", "video", "5"}, "0000:10:00.", 2 * 3},
                                           T_VIEW_CASE{"VgpuVideoList", {"vgpu", "video", "list"}, "0:0:0:", 3},
                                           T_VIEW_CASE{"Video1", {"video", "1"}, "[  ", 2},
                                           T_VIEW_CASE{"Video2", {"video", "2"}, "[  ", 1}),
                         [](const ::testing::TestParamInfo<T_VIEW_CASE>& i) { return std::string(i.param.pcName); });

namespace {

struct T_VF_UTIL_CASE
{
    const char* pcName;
    const char* pcClocks;   // what the card's clock list reports instead of the host's, or null
    std::vector<std::string> vRows;
};

class CVgpuUtil : public CVgpuHost, public ::testing::WithParamInterface<T_VF_UTIL_CASE>
{
};

} // namespace

TEST_P(CVgpuUtil, PerVfUtilisationFollowsTheLoadsAndClocks)
{
    const T_VF_UTIL_CASE& c = GetParam();
    if (c.pcClocks)
        Qksim({"set", Host(), "--clocks", c.pcClocks});
    const CChildResult r = Run({"vgpu", "video", "5"});
    ASSERT_EQ(r.nStatus, 0) << r.strErr;
    for (const std::string& strRow : c.vRows)
        EXPECT_NE(r.strOut.find(strRow), std::string::npos) << strRow << "\n" << r.strOut;
}

// The configured loads are what the view shows. A clock reported as 0 is one the card does not
// report: the rates over it use the default clock, as video 5 does, instead of a division by 0 that
// showed every encoder at 100 %.
INSTANTIATE_TEST_SUITE_P(
    Clocks, CVgpuUtil,
    ::testing::Values(T_VF_UTIL_CASE{"Reported",
                                     nullptr,
                                     {"    0          0          0   0000:10:00.1          -      50.00\n"
                                      "                                                    3      50.00\n",
                                      "    0          0          1   0000:10:00.2          -      20.00\n",
                                      "    0          0          0   0000:10:00.1          -      25.00\n"
                                      "                                                    1      25.00\n"}},
                      T_VF_UTIL_CASE{"EncoderClockReportedAsZero",
                                     "1000000000,0,0,0,1100000000,0,0,0",
                                     {"    0          0          0   0000:10:00.1          -      50.00\n"
                                      "                                                    3      50.00\n",
                                      "    0          0          1   0000:10:00.2          -      20.00\n"}}),
    [](const ::testing::TestParamInfo<T_VF_UTIL_CASE>& i) { return std::string(i.param.pcName); });

// Which VFs a function has comes from the counter reads themselves: a function whose reads fail has
// no rows, and that is said and fails the run.
TEST_F(CVgpuHost, UnreadableVfCountersAreSaid)
{
    Qksim({"fault", Host(), "--kind", "errno", "--errno", "5", "--code", "0xA119", "--flag", "31", "--when", "always"});
    const CChildResult r = Run({"vgpu", "video", "5"});
    EXPECT_EQ(r.nStatus, 1);
    EXPECT_EQ(r.strErr, "[ERROR]: video counters of dev 0 pf 0 unreadable: its VFs' utilization is not shown\n");
    EXPECT_EQ(LinesWith(r.strOut, "0000:10:00.").size(), 0u) << r.strOut;
}

TEST_F(CVgpuHost, StatusListFiltersIdle)
{
    const CChildResult rAll = Run({"vgpu", "video", "list"});
    ASSERT_EQ(rAll.nStatus, 0) << rAll.strErr;
    EXPECT_EQ(rAll.strOut, "--------------VF STATUS--------------\n"
                           "#          DDPV                STATUS\n"
                           "[1  ]      0:0:0:0               busy\n"
                           "[2  ]      0:0:0:1               busy\n"
                           "[3  ]      0:0:0:2              *idle\n\n");
    const CChildResult rIdle = Run({"vgpu", "video", "list", "type=idle"});
    EXPECT_EQ(rIdle.strOut, "--------------VF STATUS--------------\n"
                            "#          DDPV                STATUS\n"
                            "[1  ]      0:0:0:2              *idle\n\n");
}

// Channels of function 0 are the physical function's, not a VF's: they make no row of the VF list
// (a VF numbered -1 that does not exist), and the VFs' rows stay as they were.
TEST_F(CVgpuHost, StatusListShowsNoVfForThePhysicalFunction)
{
    SetCard("video_load",
            R"([{"vf":0,"pid":5,"on_die":0,"channels":[{"chn":7,"type":"dec","load":30}]},)"
            R"({"vf":1,"pid":10,"on_die":0,"channels":[{"chn":3,"type":"enc","load":50}]}])");
    const CChildResult r = Run({"vgpu", "video", "list"});
    ASSERT_EQ(r.nStatus, 0) << r.strErr;
    EXPECT_EQ(r.strOut, "--------------VF STATUS--------------\n"
                        "#          DDPV                STATUS\n"
                        "[1  ]      0:0:0:0               busy\n"
                        "[2  ]      0:0:0:1              *idle\n"
                        "[3  ]      0:0:0:2              *idle\n\n");
}

TEST_F(CVideoHost, InterruptEndsTheUtilisationPassBetweenDies)
{
    Create({"--preset", "kw100", "--cards", "32"});   // 64 dies of 100 ms samples each
    auto pHost = qktools::sim::CSimHost::Attach(Host());
    ASSERT_TRUE(pHost);
    const uint64_t nFrom = pHost->JournalSeq();
    const auto DiesSampled = [&] {
        std::set<uint32_t> setDies;
        for (const qktools::sim::T_SIM_JOURNAL& st : pHost->JournalSince(nFrom))
        {
            uint32_t nFlag = 0;
            std::memcpy(&nFlag, st.abArg + offsetof(qktools::T_SMI_IOCTL_TRANS_DATA, flag), sizeof nFlag);
            if (st.nCode == qktools::QK_IOC_PCIE_FETCH && nFlag == qktools::PCIE_CMD_FLAG_AI_UTILIZATION)
                setDies.insert(st.nDieIndex);
        }
        return setDies.size();
    };
    auto pRun = Start({"video", "5"});
    ASSERT_TRUE(Eventually([&] { return DiesSampled() > 0; })) << pRun->Output();
    pRun->SignalGroup(SIGINT);
    EXPECT_EQ(pRun->Wait(), 0) << pRun->Error();
    EXPECT_LT(DiesSampled(), 32u) << "the pass went on to its end";
}

namespace {

/// A channel view over a host of eight dies, and the driver request (and pcie fetch flag, or 0) that
/// reads one die's channels.
struct T_DIE_STOP_CASE
{
    const char* pcName;
    std::vector<std::string> vCreate;
    std::vector<std::string> vArgs;
    uint32_t nCode;
    uint32_t nFlag;
};

void PrintTo(const T_DIE_STOP_CASE& c, std::ostream* pOut) { *pOut << c.pcName; }

class CChannelPassStop : public CVideoHost, public ::testing::WithParamInterface<T_DIE_STOP_CASE>
{
};

} // namespace

// A stop while the pass reads its dies ends it before the next die's read: the second die's read is
// held until the signal has gone out, and no die after it is read.
TEST_P(CChannelPassStop, ReadsNoDieAfterAStop)
{
    const T_DIE_STOP_CASE& c = GetParam();
    Create(c.vCreate);
    std::vector<std::string> vFault{"fault",   Host(),     "--kind",  "delay", "--code", std::to_string(c.nCode),
                                    "--value", "600000000", "--when", "always", "--after", "1"};
    if (c.nFlag)
        vFault.insert(vFault.end(), {"--flag", std::to_string(c.nFlag)});
    Qksim(vFault);
    auto pHost = qktools::sim::CSimHost::Attach(Host());
    ASSERT_TRUE(pHost);
    const uint64_t nFrom = pHost->JournalSeq();
    const auto DieReads = [&] {
        size_t n = 0;
        for (const qktools::sim::T_SIM_JOURNAL& st : pHost->JournalSince(nFrom))
        {
            uint32_t nFlag = 0;
            std::memcpy(&nFlag, st.abArg + offsetof(qktools::T_SMI_IOCTL_TRANS_DATA, flag), sizeof nFlag);
            n += st.nCode == c.nCode && (c.nFlag == 0 || nFlag == c.nFlag);
        }
        return n;
    };
    auto pRun = Start(c.vArgs);
    ASSERT_TRUE(Eventually([&] { return DieReads() > 0; })) << pRun->Output();
    pRun->SignalGroup(SIGINT);
    Qksim({"fault", Host(), "--clear"});   // the held read ends
    EXPECT_EQ(pRun->Wait(), 0) << pRun->Error();
    EXPECT_LE(DieReads(), 2u) << "the pass read on after the stop";
}

INSTANTIATE_TEST_SUITE_P(
    Views, CChannelPassStop,
    ::testing::Values(T_DIE_STOP_CASE{"Pf", {"--preset", "kw100", "--cards", "4"}, {"video", "0"},
                                      qktools::QK_IOC_SHAREMEM_72, 0},
                      T_DIE_STOP_CASE{"Vf",
                                      {"--preset", "kx100", "--cards", "4", "--dies", "2", "--vfs", "1"},
                                      {"vgpu", "video", "0"},
                                      qktools::QK_IOC_PCIE_FETCH,
                                      qktools::PCIE_CMD_FLAG_VF_VIDEO_PERF}),
    [](const ::testing::TestParamInfo<T_DIE_STOP_CASE>& i) { return std::string(i.param.pcName); });

// A stop that comes while a VF table formats its first die's last row, after that row's own look
// at the stop: the next die is not read. The row's id text is held once formatted (the format-hold
// preload), the signal goes out, then the hold ends.
TEST_F(CVideoHost, VfTableReadsNoDieAfterAStopInItsLastRow)
{
    Create({"--preset", "kx100", "--cards", "4", "--vfs", "1"});
    // How many rows the first card's die shows: the hold is on its last.
    const CChildResult rAll = Run({"vgpu", "video", "0"});
    ASSERT_EQ(rAll.nStatus, 0) << rAll.strErr;
    size_t nFirstDie = 0;
    for (const std::string& strRow : LinesWith(rAll.strOut, "] "))
    {
        const std::string strId = strRow.substr(6, 14);   // "[%3d] %14s": device, die, ...
        nFirstDie += strId.substr(strId.find_first_not_of(' ')).rfind("0:0:", 0) == 0;
    }
    ASSERT_GT(nFirstDie, 0u) << rAll.strOut;
    ASSERT_LT(nFirstDie, LinesWith(rAll.strOut, "] ").size()) << rAll.strOut;
    auto pHost = qktools::sim::CSimHost::Attach(Host());
    ASSERT_TRUE(pHost);
    const uint64_t nFrom = pHost->JournalSeq();
    const auto DieReads = [&] {
        size_t n = 0;
        for (const qktools::sim::T_SIM_JOURNAL& st : pHost->JournalSince(nFrom))
        {
            uint32_t nFlag = 0;
            std::memcpy(&nFlag, st.abArg + offsetof(qktools::T_SMI_IOCTL_TRANS_DATA, flag), sizeof nFlag);
            n += st.nCode == qktools::QK_IOC_PCIE_FETCH && nFlag == qktools::PCIE_CMD_FLAG_VF_VIDEO_PERF;
        }
        return n;
    };
    const std::string strGate = m_oDir.Dir() + "/hold";
    std::ofstream(strGate) << "held\n";
    CChildProcess oRun(HostRun({kstrQkprofiler, "vgpu", "video", "0"},
                               HostEnv(Host(), {"QKPROFILER_TEST_LOCK=" + LockPath(), "LD_PRELOAD=" QK_HOLD_FORMAT_LIB,
                                                "QKTEST_HOLD_GATE=" + strGate, "QKTEST_HOLD_FORMAT=%d:%d:%d:%d:%3d:%s",
                                                "QKTEST_HOLD_FORMAT_AT=" + std::to_string(nFirstDie),
                                                "ASAN_OPTIONS=verify_asan_link_order=0"})));
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(strGate + ".held") || oRun.Ended(); })) << oRun.Error();
    ASSERT_FALSE(oRun.Ended()) << oRun.Output() << oRun.Error();
    const size_t nAtStop = DieReads();
    ASSERT_EQ(nAtStop, 1u) << "the hold is not in the first die's rows";
    oRun.Signal(SIGINT);
    std::filesystem::remove(strGate);
    EXPECT_EQ(oRun.Wait(std::chrono::seconds(20)), 0) << oRun.Error();
    EXPECT_EQ(DieReads(), nAtStop) << "a die was read after the stop";
}

TEST_F(CVideoHost, VgpuRefusedOnKw100)
{
    Create({"--preset", "kw100", "--cards", "1"});
    const CChildResult r = Run({"vgpu", "video", "0"});
    EXPECT_EQ(r.nStatus, 100);
    EXPECT_EQ(r.strOut, "[ERROR]: Command [vgpu video 0] not support for current board type.\n\n");
}
