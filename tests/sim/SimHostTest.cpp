#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <future>
#include <map>
#include <ostream>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "SimTestFixture.h"
#include "driver/CardMemory.h"
#include "driver/DeviceQuery.h"
#include "driver/DriverNode.h"
#include "driver/QueryRecords.h"
#include "driver/DevInfoLayout.h"
#include "driver/RequestCodes.h"
#include "SimHostFiles.h"
#include "SimMcuLog.h"
#include "SimTraceDict.h"
#include "log/Owners.h"
#include "device/SMI.h"
#include "driver/ChannelRecords.h"

using namespace qktools;
using namespace qktools::sim;
using qktest::RunQksim;

namespace {

/// Runs fn in a child process with its own view of the host; its result is the child's exit status.
template <class F>
int InChild(const std::string& strDir, F&& fn)
{
    const pid_t nPid = ::fork();
    if (nPid == 0)
    {
        CSimHost::Forget(strDir);   // attach afresh: only the files are shared
        int nStatus = 1;
        try
        {
            nStatus = fn() ? 0 : 1;
        }
        catch (...)
        {
        }
        ::_exit(nStatus);
    }
    int nStatus = -1;
    ::waitpid(nPid, &nStatus, 0);
    return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
}

std::string ReadText(const std::string& strPath)
{
    std::ifstream oIn(strPath);
    std::ostringstream oss;
    oss << oIn.rdbuf();
    return oss.str();
}

class CSimHostTest : public CSimFixture
{
protected:
    T_SIM_HOST_DESC Desc() const override { return *T_SIM_HOST_DESC::Preset("kw100", 2); }
};

TEST_F(CSimHostTest, TwoProcessesSeeEachOthersWrites)
{
    std::vector<uint32_t> vParent(4096);
    std::iota(vParent.begin(), vParent.end(), 0x1000);
    ASSERT_EQ(qktools_write_mem(0x800000, vParent.data(), static_cast<int>(vParent.size() * 4), DieIndex(3)), 0);
    const std::string strDir = Dir();
    const uint32_t nDie = DieIndex(3);
    const int nChild = InChild(strDir, [&] {
        std::vector<uint32_t> vRead(4096);
        if (qktools_dma_read(0x800000, vRead.data(), static_cast<int>(vRead.size() * 4), nDie) != 0 || vRead != vParent)
            return false;
        std::vector<uint32_t> vChild(1024, 0xC0FFEE00);
        qktools_dma_release_buffers();
        return qktools_write_mem(0x900000, vChild.data(), 4096, nDie) == 0 && CSimHost::OpenFdCount() == 0;
    });
    ASSERT_EQ(nChild, 0);
    std::vector<uint32_t> vBack(1024);
    ASSERT_EQ(qktools_read_mem(0x900000, vBack.data(), 4096, DieIndex(3)), 0);
    EXPECT_TRUE(std::all_of(vBack.begin(), vBack.end(), [](uint32_t n) { return n == 0xC0FFEE00; }));
}

TEST_F(CSimHostTest, FaultRulesAndCountersAreSharedBetweenProcesses)
{
    Fault("errno", QK_IOC_DEVICE_CAPABILITY, EIO, "once");
    const int nChild = InChild(Dir(), [] {
        T_DEVICE_CAPABILITY st{};
        return qktools_get_device_capability(&st) == -5;
    });
    ASSERT_EQ(nChild, 0);
    T_DEVICE_CAPABILITY st{};
    EXPECT_EQ(qktools_get_device_capability(&st), 0);   // the child used the one failure up
    EXPECT_EQ(Sim().RequestCount(QK_IOC_DEVICE_CAPABILITY), 2u);
}

TEST_F(CSimHostTest, RuleArmedByTheToolReachesARunningProcess)
{
    EXPECT_EQ(qktools_get_device_number(), 2);
    const qktest::CChildResult stTool =
        RunQksim({"fault", Dir(), "--kind", "errno", "--code", "0xA112", "--errno", "22", "--when", "once"});
    ASSERT_EQ(stTool.nStatus, 0) << stTool.strOut;
    const uint64_t nBefore = Sim().RequestCount(QK_IOC_DEVICE_NUMBER);
    EXPECT_EQ(qktools_get_device_number(), 0);
    EXPECT_EQ(qktools_get_device_number(), 2);
    EXPECT_EQ(Sim().RequestCount(QK_IOC_DEVICE_NUMBER), nBefore + 2);
}

// A slow driver: the request is answered as usual, only later; the tool keeps the delay it was given.
TEST_F(CSimHostTest, DelayRuleFromTheToolKeepsItsValueAndTheAnswer)
{
    const qktest::CChildResult stTool =
        RunQksim({"fault", Dir(), "--kind", "delay", "--code", "0xA112", "--value", "20000", "--when", "once"});
    ASSERT_EQ(stTool.nStatus, 0) << stTool.strOut;
    ASSERT_EQ(Sim().Config()->Faults().size(), 1u);
    EXPECT_EQ(Sim().Config()->Faults()[0].strKind, "delay");
    EXPECT_EQ(Sim().Config()->Faults()[0].nValue, 20000);
    EXPECT_EQ(qktools_get_device_number(), 2);
}

// A delay ends when its rule is cleared: a test holds a request up while it makes the card do
// something, and lets it go on once that is done, however long it took.
TEST_F(CSimHostTest, ClearedDelayRuleLetsTheHeldRequestGoOn)
{
    T_SIM_FAULT st;
    st.strKind = "delay";
    st.nCode = QK_IOC_DEVICE_NUMBER;
    st.nValue = QK_SIM_DELAY_MAX_US;
    const uint32_t nId = Sim().AddFault(st);
    const auto tStart = std::chrono::steady_clock::now();
    auto oAnswer = std::async(std::launch::async, [] { return qktools_get_device_number(); });
    while (Sim().FaultFired(nId) == 0 && std::chrono::steady_clock::now() - tStart < std::chrono::seconds(30))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(Sim().FaultFired(nId), 1u);
    EXPECT_EQ(oAnswer.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "held by the rule";
    ASSERT_EQ(Sim().ClearFaults(), 0);
    EXPECT_EQ(oAnswer.get(), 2);
    EXPECT_LT(std::chrono::steady_clock::now() - tStart, std::chrono::microseconds(st.nValue))
        << "the request went on when its rule went";
}

// One held request goes on when its own rule goes, while the other rules stay armed.
TEST_F(CSimHostTest, RemovedDelayRuleLetsOnlyItsHeldRequestGoOn)
{
    T_SIM_FAULT stHold;
    stHold.strKind = "delay";
    stHold.nCode = QK_IOC_DEVICE_NUMBER;
    stHold.strWhen = "once";
    stHold.nValue = QK_SIM_DELAY_MAX_US;
    const uint32_t nHold = Sim().AddFault(stHold);
    T_SIM_FAULT stCount = stHold;   // no delay: it counts the requests
    stCount.strWhen = "always";
    stCount.nValue = 0;
    const uint32_t nCount = Sim().AddFault(stCount);
    auto oAnswer = std::async(std::launch::async, [] { return qktools_get_device_number(); });
    const auto tGiveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Sim().FaultFired(nHold) == 0 && std::chrono::steady_clock::now() < tGiveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(Sim().FaultFired(nHold), 1u);
    EXPECT_EQ(oAnswer.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "held by the rule";
    ASSERT_TRUE(ClearFault(nHold));
    EXPECT_EQ(oAnswer.get(), 2);
    EXPECT_FALSE(ClearFault(nHold)) << "removed once";
    ASSERT_EQ(Sim().Config()->Faults().size(), 1u);
    EXPECT_EQ(Sim().Config()->Faults()[0].nId, nCount);
    EXPECT_EQ(Sim().FaultFired(nCount), 0u);   // the held rule fired in its place
    EXPECT_EQ(qktools_get_device_number(), 2);
    EXPECT_EQ(Sim().FaultFired(nCount), 1u);
    EXPECT_EQ(Sim().FaultFired(nHold), 1u);
}

TEST_F(CSimHostTest, MissingNodeRuleFromTheTool)
{
    ASSERT_EQ(RunQksim({"fault", Dir(), "--kind", "node_missing"}).nStatus, 0);
    EXPECT_EQ(qktools_open(), -2);
    ASSERT_EQ(RunQksim({"fault", Dir(), "--clear"}).nStatus, 0);
    const int nFd = qktools_open();
    EXPECT_GE(nFd, 0);
    qktools_close(nFd);
}

TEST_F(CSimHostTest, ToolCreatesAndShowsAHost)
{
    const std::string strDir = Dir() + "/other";
    const qktest::CChildResult stCreate =
        RunQksim({"create", strDir, "--preset", "kx100", "--cards", "3", "--capability", "3"});
    ASSERT_EQ(stCreate.nStatus, 0) << stCreate.strOut;
    const qktest::CChildResult stShow = RunQksim({"show", strDir});
    ASSERT_EQ(stShow.nStatus, 0);
    const std::string& strShow = stShow.strOut;
    EXPECT_NE(strShow.find("capability 0x3"), std::string::npos) << strShow;
    EXPECT_NE(strShow.find("KX100"), std::string::npos) << strShow;
    EXPECT_NE(strShow.find("die 2: dev 2 die 0 die_index 0x02000200"), std::string::npos) << strShow;
    EXPECT_NE(RunQksim({"show", Dir() + "/nothing"}).nStatus, 0);
    EXPECT_NE(RunQksim({"fault", strDir, "--kind", "bogus"}).nStatus, 0);
    EXPECT_NE(RunQksim({"create", strDir, "--preset", "zz100"}).nStatus, 0);
    EXPECT_NE(RunQksim({"create", strDir, "--dies", "5"}).nStatus, 0);
    ASSERT_EQ(RunQksim({"create", strDir, "--preset", "kw100", "--dies", "4", "--vfs", "2"}).nStatus, 0);
    EXPECT_NE(RunQksim({"show", strDir}).strOut.find("die 3: dev 0 die 3"), std::string::npos);
    EXPECT_NE(RunQksim({}).nStatus, 0);
}

// A late errno rule lets the driver answer and then fails the request: the count is written.
TEST_F(CSimHostTest, LateErrnoRuleFromTheToolAnswersThenFails)
{
    const qktest::CChildResult stTool = RunQksim({"fault", Dir(), "--kind", "errno", "--code", "0xA112", "--late"});
    ASSERT_EQ(stTool.nStatus, 0) << stTool.strOut;
    ASSERT_EQ(Sim().Config()->Faults().size(), 1u);
    EXPECT_TRUE(Sim().Config()->Faults()[0].bLate);
    EXPECT_EQ(qktools_get_device_number(), 2);
    EXPECT_EQ(Sim().FiredCount(Sim().Config()->Faults()[0].nId), 1u);
}

// A rule with --flag acts on the per-core accesses of that operation only, a delay as an errno.
TEST_F(CSimHostTest, FlaggedRulesFromTheToolActOnTheirAccessOnly)
{
    const T_SIM_DIE& stDie = Die(0);
    CSMI oSmi;
    oSmi.Init();
    oSmi.SetDevInfo(stDie.nDevId, stDie.nDieId, stDie.nDieIndex);
    oSmi.m_nBoardType = BoardTypeOf(stDie.eFamily);
    for (const char* pcKind : {"delay", "errno"})
    {
        SCOPED_TRACE(pcKind);
        ASSERT_EQ(RunQksim({"fault", Dir(), "--clear"}).nStatus, 0);
        const qktest::CChildResult stTool = RunQksim({"fault", Dir(), "--kind", pcKind, "--code", "0xA152", "--flag",
                                                      std::to_string(READ_DATA), "--value", "1", "--errno", "5"});
        ASSERT_EQ(stTool.nStatus, 0) << stTool.strOut;
        const uint32_t nId = Sim().Config()->Faults().at(0).nId;
        std::vector<uint8_t> vBuf(64);
        (void)oSmi.AccessCoreMemory(nullptr, 0, TRACE_ON, 24, 0);
        EXPECT_EQ(Sim().FiredCount(nId), 0u);
        (void)oSmi.AccessCoreMemory(vBuf.data(), 16, READ_DATA, 24, 0);
        EXPECT_EQ(Sim().FiredCount(nId), 1u);
    }
}

namespace {

struct T_TOOL_REFUSAL
{
    const char* pcName;
    std::vector<std::string> vecArgs;   // "DIR" stands for the host (dies 0 to 3), "ONE" for a host of one die
    std::string strError;               // the first line of standard error
    int nStatus = 2;
    std::function<void(const std::string& strDir)> fnPlace = nullptr;   // what the test's directory holds first
    bool bUnprivileged = false;         // run as a user who may not write to the root directory
};

void PrintTo(const T_TOOL_REFUSAL& t, std::ostream* pOs) { *pOs << t.pcName; }

namespace fs = std::filesystem;

void WriteText(const std::string& strPath, const std::string& strText)
{
    fs::create_directories(fs::path(strPath).parent_path());
    std::ofstream(strPath) << strText;
}

/// Someone's directory beside the host: a file of theirs in a directory named as a host's.
void OthersFiles(const std::string& strDir) { WriteText(strDir + "/other/mem/thesis.txt", "precious\n"); }

/// A host in DIR/other whose subdirectory pcSub is a link to someone's directory of die-like files.
void LinkedSubdir(const std::string& strDir, const char* pcSub)
{
    std::string strError;
    ASSERT_EQ(CSimHost::Create(strDir + "/other", *T_SIM_HOST_DESC::Preset("kx100", 1), strError), 0) << strError;
    WriteText(strDir + "/theirs/die0.mem", "precious\n");
    fs::remove_all(strDir + "/other/" + pcSub);
    fs::create_directory_symlink("../theirs", strDir + "/other/" + pcSub);
}

/// The host's file strRel replaced by a link to someone's file beside the host.
void LinkedFile(const std::string& strDir, const std::string& strRel)
{
    WriteText(strDir + "/theirs.txt", "precious\n");
    fs::remove(strDir + "/" + strRel);
    fs::create_symlink(strDir + "/theirs.txt", strDir + "/" + strRel);
}

/// A whole host in DIR/other whose memory directory was moved beside it and linked back: every
/// file there is the host's own, so only the link on the way tells it from a sound host.
void MovedMem(const std::string& strDir)
{
    std::string strError;
    ASSERT_EQ(CSimHost::Create(strDir + "/other", *T_SIM_HOST_DESC::Preset("kx100", 1), strError), 0) << strError;
    fs::rename(strDir + "/other/mem", strDir + "/theirs");
    fs::create_directory_symlink("../theirs", strDir + "/other/mem");
}

const std::string kstrLong(5000, 's');
const std::string kstrRunCores = "qksim: --cores takes a list of cores 0 to CORES (as 0,2,5-7), not ";
const std::string kstrNoDieWord = "qksim: --die never matches a rule of kind ";
const std::string kstrNoDieWordTail = ": no such request carries a die word (--die takes the pcie fetches 0xA119, the "
                                      "management messages 0xA116, the per-core accesses 0xA152, the share-memory "
                                      "reads, the DDR test and the node reads of a die)";

const T_TOOL_REFUSAL kaToolRefusals[] = {
    {"EmptySerial", {"create", "DIR/new", "--serial", ""}, "qksim: --serial takes a serial number, not an empty text"},
    {"EmptySerialOfAPluggedCard", {"plug", "DIR", "--serial", ""},
     "qksim: --serial takes a serial number, not an empty text"},
    {"CoreBeyondTheDie", {"journal", "DIR", "--die", "0", "--core", "99"}, "qksim: die 0 has cores 0 to CORES, not 99"},
    {"DieBeyondTheHost", {"journal", "DIR", "--die", "9", "--core", "0"}, "qksim: no die 9: the host has dies 0 to 3"},
    {"MemOfADieBeyondTheHost", {"mem", "DIR", "--die", "4", "--addr", "0", "--bytes", "4"},
     "qksim: no die 4: the host has dies 0 to 3"},
    {"UnknownCommand", {"bogus", "DIR"}, "qksim: unknown command bogus"},
    {"UnknownFaultKind", {"fault", "DIR", "--kind", "bogus"}, "qksim: unknown fault kind bogus"},
    {"FaultWhenNotKnown", {"fault", "DIR", "--when", "sometimes"},
     "qksim: --when takes once, always or every, not sometimes"},
    {"BadNumber", {"fault", "DIR", "--code", "12x"}, "qksim: --code takes 0 to 4294967295, not 12x"},
    {"FaultOnNoHost", {"fault", "DIR/none"}, "qksim: DIR/none is no simulated host (host.json: No such file or directory)",
     1},
    // Counts beyond what a card or a host can have would have the driver build that many records.
    {"VfsBeyondACard", {"create", "DIR/new", "--vfs", "4294967295"}, "qksim: --vfs takes 0 to 7, not 4294967295"},
    {"FunctionsBeyondAPciDevice", {"create", "DIR/new", "--pci-functions", "2", "--vfs", "7"},
     "qksim: --pci-functions and --vfs together take at most 8 functions of one card"},
    {"DiesBeyondACard", {"create", "DIR/new", "--dies", "5"}, "qksim: --dies takes 1 to 4, not 5"},
    {"CardsBeyondAHost", {"create", "DIR/new", "--cards", "4294967295"}, "qksim: --cards takes 0 to 240, not 4294967295"},
    {"CardsOfAPresetBeyondAHost", {"create", "DIR/new", "--preset", "mixed", "--cards", "121"},
     "qksim: preset mixed makes 242 cards of --cards, more than the 240 a host has room for"},
    {"VfsBeyondAPluggedCard", {"plug", "DIR", "--vfs", "8"}, "qksim: --vfs takes 0 to 7, not 8"},
    // A field word written past the request's block would land in the caller's other memory.
    {"FieldBeyondTheBlock", {"fault", "DIR", "--kind", "field", "--code", "0xA11D", "--offset", "13", "--value", "1"},
     "qksim: --offset 13 lies outside the 16-byte block of request 0xA11D"},
    {"FieldOfABlockTheDriverOnlyReads", {"fault", "DIR", "--kind", "field", "--code", "0xA114", "--value", "1"},
     "qksim: --offset 0 lies outside the 0-byte block of request 0xA114"},
    // Values that were taken as something else: a run of nothing, or one until stopped.
    {"RunBytesNotANumber", {"run", "DIR", "--bytes", "abc"}, "qksim: --bytes takes 1 or more, not abc"},
    {"RunBytesWithAnExponent", {"run", "DIR", "--bytes", "1e3"}, "qksim: --bytes takes 1 or more, not 1e3"},
    {"RunBytesWithDecimals", {"run", "DIR", "--bytes", "3.6"}, "qksim: --bytes takes 1 or more, not 3.6"},
    {"RunBytesEmpty", {"run", "DIR", "--bytes", ""}, "qksim: --bytes takes 1 or more, not \"\""},
    {"RunBytesNone", {"run", "DIR", "--bytes", "0"}, "qksim: --bytes takes 1 or more, not 0"},
    {"RunBytesNegative", {"run", "DIR", "--bytes", "-5"}, "qksim: --bytes takes 1 or more, not -5"},
    {"RunSecondsNegative", {"run", "DIR", "--seconds", "-1"},
     "qksim: --seconds takes more than 0 and at most 1000000000 seconds, not -1"},
    {"RunSecondsNone", {"run", "DIR", "--seconds", "0"},
     "qksim: --seconds takes more than 0 and at most 1000000000 seconds, not 0"},
    // Dies the host lacks, once cut to 32 bits (die 0) or passed over in silence.
    {"JournalDieBeyond32Bits", {"journal", "DIR", "--die", "4294967296", "--core", "0"},
     "qksim: no die 4294967296: the host has dies 0 to 3"},
    {"RingDieBeyond32Bits", {"ring", "DIR", "--die", "4294967296", "--cores", "0"},
     "qksim: no die 4294967296: the host has dies 0 to 3"},
    {"RingDieFarBeyond", {"ring", "DIR", "--die", "600000000"}, "qksim: no die 600000000: the host has dies 0 to 3"},
    {"RunDieBeyond", {"run", "DIR", "--die", "4097"}, "qksim: no die 4097: the host has dies 0 to 3"},
    {"RunDieOfOneDieHost", {"run", "ONE", "--die", "3"}, "qksim: no die 3: the host has die 0 only"},
    {"RingDieOfOneDieHost", {"ring", "ONE", "--die", "3"}, "qksim: no die 3: the host has die 0 only"},
    {"TraceDieOfOneDieHost", {"trace", "ONE", "--die", "3"}, "qksim: no die 3: the host has die 0 only"},
    {"SetDieOfOneDieCard", {"set", "ONE", "--die", "3", "--ai-load", "10"}, "qksim: no die 3 in card 0: it has die 0 only"},
    {"TraceJournalDieOfOneDieHost", {"trace-journal", "ONE", "--die", "3", "--core", "24"},
     "qksim: no die 3: the host has die 0 only"},
    {"SetCardBeyondTheHost", {"set", "DIR", "--card", "2", "--card-status", "1"},
     "qksim: no card 2: the host has cards 0 to 1"},
    {"RunCoreBeyondTheDie", {"run", "DIR", "--die", "0", "--cores", "0,99"},
     "qksim: --cores takes a list of cores 0 to CORES (as 0,2,5-7), not 0,99"},
    // Bitmaps, flags and numbers out of range, once stored cut, as true or as their first digits.
    {"OdspBitmapBeyondEightBits", {"set", "DIR", "--odsp-bitmap", "4097"}, "qksim: --odsp-bitmap takes 0 to 255, not 4097"},
    {"VfOnlyNotAFlag", {"set", "DIR", "--vf-only", "65535"}, "qksim: --vf-only takes 0 or 1, not 65535"},
    {"FirmwareClockDotted", {"set", "DIR", "--fw-clock-ns", "3.6.2"},
     "qksim: --fw-clock-ns takes 0 or more nanoseconds, or none, not 3.6.2"},
    {"DelayDotted", {"fault", "DIR", "--kind", "delay", "--value", "255.255.255"},
     "qksim: --value takes 0 to 600000000, not 255.255.255"},
    {"LoadOverAHundred", {"set", "DIR", "--ai-load", "150"}, "qksim: --ai-load takes a percentage 0 to 100, not 150"},
    // A decimal is digits with one point at most: never read up to an exponent or a second point.
    {"LoadWithAnExponent", {"set", "DIR", "--ai-load", "1e1"}, "qksim: --ai-load takes a percentage 0 to 100, not 1e1"},
    {"LoadWithTwoPoints", {"set", "DIR", "--ai-load", "1.2.3"},
     "qksim: --ai-load takes a percentage 0 to 100, not 1.2.3"},
    // Each part of a driver version is decimal digits, never a 0x number.
    {"DriverVersionHexPart", {"create", "DIR/new", "--driver-version", "3.0x1.2"},
     "qksim: --driver-version takes X.Y.Z of numbers 0 to 4294967295, not 3.0x1.2"},
    {"EveryZerothMatch", {"fault", "DIR", "--when", "every", "-n", "0"}, "qksim: -n takes 1 to 4294967295, not 0"},
    {"LongArgument", {"create", "DIR/new", "--serial", kstrLong}, "qksim: --serial takes at most 4096 bytes, not 5000"},
    // qksim writes only inside the host it names.
    {"EmptyName", {"create", ""}, "qksim: an empty name names no host directory", 2, nullptr, true},
    {"CreateOverOthersFiles", {"create", "DIR/other"},
     "qksim: no host is made in DIR/other: mem/thesis.txt is no file of a simulated host", 2, OthersFiles},
    {"CreateOverALinkedMemory", {"create", "DIR/other"}, "qksim: no host is made in DIR/other: mem is a symbolic link",
     2, [](const std::string& strDir) { LinkedSubdir(strDir, "mem"); }},
    {"CreateOverALinkedNodeDirectory", {"create", "DIR/other"},
     "qksim: no host is made in DIR/other: dev is a symbolic link", 2,
     [](const std::string& strDir) { LinkedSubdir(strDir, "dev"); }},
    {"RingResetThroughALinkedJournal", {"ring", "DIR", "--die", "0", "--cores", "0"},
     "qksim: Too many levels of symbolic links", 1,
     [](const std::string& strDir) { LinkedFile(strDir, "mem/die0.core0.journal"); }},
    {"DieMemoryALink", {"show", "DIR"}, "qksim: DIR is no simulated host (mem/die1.mem: not a regular file)", 1,
     [](const std::string& strDir) { LinkedFile(strDir, "mem/die1.mem"); }},
    {"HostJsonALink", {"show", "DIR"}, "qksim: DIR is no simulated host (host.json: Too many levels of symbolic links)", 1,
     [](const std::string& strDir) { LinkedFile(strDir, "host.json"); }},
    {"CreateOverOthersTopFile", {"create", "DIR/other"},
     "qksim: no host is made in DIR/other: notes.txt is no file of a simulated host", 2,
     [](const std::string& strDir) { WriteText(strDir + "/other/notes.txt", "precious\n"); }},
    {"ShowThroughALinkedMemory", {"show", "DIR/other"},
     "qksim: DIR/other is no simulated host (mem/die0.mem: Too many levels of symbolic links)", 1, MovedMem},
    {"RunThroughALinkedJournal", {"run", "DIR", "--die", "0", "--cores", "0", "--bytes", "64"},
     "qksim: firmware log write failed: Too many levels of symbolic links", 1,
     [](const std::string& strDir) { LinkedFile(strDir, "mem/die0.core0.journal"); }},
    {"TraceJournalCoreNotTraced", {"trace-journal", "DIR", "--die", "0", "--core", "29"},
     "qksim: --core takes 24 to 28, not 29"},
    // Every value is checked before any is written: a refused one leaves the others unset too.
    {"SetRefusedAfterAGoodValue", {"set", "DIR", "--card-status", "5", "--odsp-bitmap", "4097"},
     "qksim: --odsp-bitmap takes 0 to 255, not 4097"},
    // Core lists are read whole, as every number is: never by their first digits, never empty.
    {"RunCoresExponent", {"run", "DIR", "--cores", "1e3", "--bytes", "64"}, kstrRunCores + "1e3"},
    {"RunCoresDecimals", {"run", "DIR", "--cores", "2.9", "--bytes", "64"}, kstrRunCores + "2.9"},
    {"RunCoresTrailingLetters", {"run", "DIR", "--cores", "1abc", "--bytes", "64"}, kstrRunCores + "1abc"},
    {"RunCoresRangeTrailingLetters", {"run", "DIR", "--cores", "5-7abc", "--bytes", "64"}, kstrRunCores + "5-7abc"},
    {"RunCoresSign", {"run", "DIR", "--cores", "+3", "--bytes", "64"}, kstrRunCores + "+3"},
    {"RunCoresBlank", {"run", "DIR", "--cores", " 5", "--bytes", "64"}, kstrRunCores + " 5"},
    {"RunCoresTrailingComma", {"run", "DIR", "--cores", "1,", "--bytes", "64"}, kstrRunCores + "1,"},
    {"RunCoresEmpty", {"run", "DIR", "--cores", "", "--bytes", "64"}, kstrRunCores + "\"\""},
    {"RingCoresTrailingComma", {"ring", "DIR", "--die", "0", "--cores", "0,"}, kstrRunCores + "0,"},
    {"TraceCoresDecimals", {"trace", "DIR", "--cores", "24.5"},
     "qksim: --cores takes a list of traced cores 24 to 28, not 24.5"},
    {"ValueShownEscaped", {"run", "DIR", "--bytes", "1\n[ERROR] forged\x1b[2J"},
     "qksim: --bytes takes 1 or more, not 1\\x0a[ERROR] forged\\x1b[2J"},
    // Each verb takes its own options: a slip for another's is refused, not passed over.
    {"RunCoreForCores", {"run", "DIR", "--core", "3", "--bytes", "64"},
     "qksim: run takes no --core (it takes --rate, --seconds, --bytes, --die, --cores, --outrun and --no-journal)"},
    {"ShowTakesNoOptions", {"show", "DIR", "--vfs", "99", "--seconds", "abc"},
     "qksim: show takes no --vfs (it takes no options)"},
    {"RingTakesNoBytes", {"ring", "DIR", "--bytes", "64"},
     "qksim: ring takes no --bytes (it takes --die, --cores, --ring512 and --pos)"},
    {"UnplugTakesNoDie", {"unplug", "DIR", "--die", "0"}, "qksim: unplug takes no --die (it takes --dev)"},
    {"CreateTakesNoRate", {"create", "DIR/new", "--rate", "5"},
     "qksim: create takes no --rate (it takes --preset, --cards, --capability, --driver-version, --interface, "
     "--card-type, --serial, --dies, --pci-functions, --vfs, --card-status and --work-mode)"},
    // A stray argument or a missing host is said before the usage.
    {"NoCommand", {}, "qksim: no command given"},
    {"MissingHost", {"run"}, "qksim: run needs a host directory"},
    {"StrayArgument", {"run", "DIR", "extra"}, "qksim: a stray argument extra: a command takes one host directory"},
    // Values once taken in silence: stored cut, as another value, or as none.
    {"WorkModeNotOfTheModel", {"create", "DIR/new", "--work-mode", "bogus"},
     "qksim: --work-mode takes 0 (card type KX100 has no work modes), not bogus"},
    {"WorkModeIndexBeyondTheModel", {"create", "DIR/new", "--work-mode", "99"},
     "qksim: --work-mode takes 0 (card type KX100 has no work modes), not 99"},
    {"WorkModeOfAnotherModel", {"plug", "DIR", "--card-type", "QK16", "--dies", "4", "--work-mode", "Trans-Coding"},
     "qksim: --work-mode takes a work mode of card type QK16 (Decoder-AI, AI-Only) or its index 0 or 1, not "
     "Trans-Coding"},
    {"WorkModeIndexOfAModel", {"plug", "DIR", "--card-type", "QK16", "--dies", "4", "--work-mode", "2"},
     "qksim: --work-mode takes a work mode of card type QK16 (Decoder-AI, AI-Only) or its index 0 or 1, not 2"},
    // The library matches a mode by its first four letters per die: the model's own name is taken whole.
    {"WorkModeByItsFirstLetters", {"plug", "DIR", "--card-type", "QK1U", "--work-mode", "Trans-bogus"},
     "qksim: --work-mode takes a work mode of card type QK1U (Trans-Coding, Decoder-AI) or its index 0 or 1, not "
     "Trans-bogus"},
    {"SerialLongerThanTheInventory", {"create", "DIR/new", "--serial", std::string(43, 'S')},
     "qksim: --serial takes at most 32 bytes, not " + std::string(43, 'S')},
    {"SerialOfAPluggedCardLongerThanTheInventory", {"plug", "DIR", "--preset", "kw100", "--serial", std::string(33, 'S')},
     "qksim: --serial takes at most 32 bytes, not " + std::string(33, 'S')},
    {"CardTypeLongerThanTheInventory", {"create", "DIR/new", "--card-type", std::string(33, 'T')},
     "qksim: --card-type takes at most 32 bytes, not " + std::string(33, 'T')},
    {"CardTypeEmpty", {"create", "DIR/new", "--card-type", ""}, "qksim: --card-type takes a card type, not an empty text"},
    {"VfEnableOnACardWithoutVfs", {"set", "ONE", "--vf-enable", "1"},
     "qksim: --vf-enable takes none (card 0 has no VFs), not 1"},
    {"VfEnableBeyondTheCardsVfs", {"set", "DIR/vf", "--vf-enable", "5,6,7"},
     "qksim: --vf-enable takes a list of VFs 1 or 2 of card 0 (or none), not 5,6,7", 2,
     [](const std::string& strDir) {
         T_SIM_HOST_DESC oDesc = *T_SIM_HOST_DESC::Preset("kx100", 1);
         oDesc.vCards[0].nVfs = 2;
         std::string strError;
         ASSERT_EQ(CSimHost::Create(strDir + "/vf", oDesc, strError), 0) << strError;
     }},
    {"ClocksAllZero", {"set", "DIR", "--clocks", "0,0,0"},
     "qksim: --clocks takes a list of clocks 0 to 4294967295 Hz, at least one above 0, not 0,0,0"},
    {"ClocksHex", {"set", "DIR", "--clocks", "0x10,"},
     "qksim: --clocks takes a list of clocks 0 to 4294967295 Hz, at least one above 0, not 0x10,"},
    // Addresses and cards the host lacks are named with the range it has.
    {"MemAddressBeyondTheCard", {"mem", "DIR", "--die", "0", "--addr", "0x2000000000", "--bytes", "4"},
     "qksim: --addr takes 0 to 137438953471, not 0x2000000000"},
    {"MemBytesPastTheCard", {"mem", "DIR", "--die", "0", "--addr", "0x1FFFFFFFFE", "--bytes", "4"},
     "qksim: --addr 0x1FFFFFFFFE and --bytes 4 reach past the die's card memory, addresses 0 to 137438953471"},
    {"UnplugDevTheHostLacks", {"unplug", "DIR", "--dev", "99"}, "qksim: no card dev 99: the host has cards dev 0 and 1"},
    // A rule on a request whose block names no die could never fire.
    {"FaultDieOnDmaStart", {"fault", "DIR", "--kind", "errno", "--errno", "5", "--code", "0xA120", "--die", "0x01000001"},
     kstrNoDieWord + "errno on request 0xA120" + kstrNoDieWordTail},
    {"FaultDieOnDmaAlloc", {"fault", "DIR", "--kind", "delay", "--value", "5", "--code", "0xA11F", "--die", "0x01000001"},
     kstrNoDieWord + "delay on request 0xA11F" + kstrNoDieWordTail},
    {"FaultDieOnDmaTrans", {"fault", "DIR", "--kind", "reply_flag", "--value", "5", "--code", "0xA132", "--die", "1"},
     kstrNoDieWord + "reply_flag on request 0xA132" + kstrNoDieWordTail},
    {"FaultDieOnANode", {"fault", "DIR", "--kind", "node_missing", "--die", "1"},
     kstrNoDieWord + "node_missing" + kstrNoDieWordTail},
};

class CToolRefusal : public CSimHostTest, public ::testing::WithParamInterface<T_TOOL_REFUSAL>
{
};

std::string Replaced(std::string str, const std::string& strWhat, const std::string& strBy)
{
    if (const size_t nAt = str.find(strWhat); nAt != std::string::npos)
        str.replace(nAt, strWhat.size(), strBy);
    return str;
}

/// Every entry below strDir, with the text of its small files: what a refusal must leave as it was.
/// Die memory is left out (sparse and huge), locks hold nothing.
std::map<std::string, std::string> Tree(const std::string& strDir)
{
    std::map<std::string, std::string> map;
    for (const fs::directory_entry& o : fs::recursive_directory_iterator(strDir))
    {
        const std::string str = o.path().string().substr(strDir.size());
        if (o.is_symlink())
            map[str] = "-> " + fs::read_symlink(o.path()).string();
        else if (o.path().extension() == ".lock")
            continue;
        else if (o.is_regular_file())
            map[str] = o.file_size() <= (1u << 20) ? ReadText(o.path()) : std::to_string(o.file_size()) + " bytes";
        else
            map[str] = o.is_directory() ? "directory" : "other";
    }
    return map;
}

} // namespace

// A refusal names what is wrong and what would do, and changes nothing.
TEST_P(CToolRefusal, SaysWhyAndChangesNothing)
{
    const T_TOOL_REFUSAL& t = GetParam();
    std::string strError;
    ASSERT_EQ(CSimHost::Create(Dir() + "/one", *T_SIM_HOST_DESC::Preset("kx100", 1), strError), 0) << strError;
    if (t.fnPlace)
        t.fnPlace(Dir());
    qktest::T_CHILD_RUN stLaunch;
    stLaunch.vArgv = {"qksim"};
    for (const std::string& str : t.vecArgs)
        stLaunch.vArgv.push_back(Replaced(Replaced(str, "DIR", Dir()), "ONE", Dir() + "/one"));
    stLaunch.strProgram = qktest::QksimPath();
    stLaunch.eStderr = qktest::EStderr::Apart;
    // As a user who may not write to the root directory: a qksim that took the empty name could not
    // put a host's files there, and would fail otherwise than by refusing the name.
    const bool bRootWasClean = !fs::exists("/host.json") && !fs::exists("/mem");
    if (t.bUnprivileged && ::geteuid() == 0)
        stLaunch.nUid = 65534;
    const std::map<std::string, std::string> mapBefore = Tree(Dir());
    const qktest::CChildResult stRun = qktest::RunProgram(stLaunch, std::chrono::seconds(30));
    EXPECT_EQ(stRun.nStatus, t.nStatus);
    const std::string strCores = std::to_string(CoreCount(Die(0)) - 1);
    const std::string strWant = Replaced(Replaced(t.strError, "CORES", strCores), "DIR", Dir()) + "\n";
    EXPECT_EQ(stRun.strErr.substr(0, strWant.size()), strWant) << stRun.strErr;
    EXPECT_EQ(stRun.strOut, "");
    EXPECT_EQ(Tree(Dir()), mapBefore);
    if (bRootWasClean)
    {
        EXPECT_TRUE(!fs::exists("/host.json") && !fs::exists("/mem"));
    }
}
INSTANTIATE_TEST_SUITE_P(Qksim, CToolRefusal, ::testing::ValuesIn(kaToolRefusals),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

// The name check itself: no host is made at the top of the file system, whoever asks for it.
TEST(CHostPlace, EmptyNameIsNoDirectory)
{
    EXPECT_EQ(HostPlaceProblem(""), "an empty name is no directory");
}

// The library refuses the empty name itself, not only the tool: run as a user who may not write to
// the root directory, so that a library without the check could not put a host's files there.
TEST_F(CSimHostTest, CreateRefusesTheEmptyName)
{
    const int nChild = InChild(Dir(), [] {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            return false;
        std::string strError;
        return CSimHost::Create("", *T_SIM_HOST_DESC::Preset("kx100", 1), strError) == -EINVAL &&
               strError == "an empty name is no directory";
    });
    EXPECT_EQ(nChild, 0);
}

// A host made anew over an old one removes the dies' files only: what someone put beside them stays.
TEST_F(CSimHostTest, CreateOverAHostKeepsOthersFilesInMem)
{
    const std::string strHost = Dir() + "/other";
    std::string strError;
    ASSERT_EQ(CSimHost::Create(strHost, *T_SIM_HOST_DESC::Preset("kx100", 1), strError), 0) << strError;
    WriteText(strHost + "/mem/thesis.txt", "precious\n");
    ASSERT_EQ(CSimHost::Create(strHost, *T_SIM_HOST_DESC::Preset("kx100", 1), strError), 0) << strError;
    EXPECT_EQ(ReadText(strHost + "/mem/thesis.txt"), "precious\n");
    EXPECT_TRUE(fs::exists(strHost + "/mem/die0.mem"));
}

// Of the names of the dies' pattern, Create removes only those qksim makes: a die7.notes or a
// pcie0.backup someone keeps beside them is theirs.
TEST_F(CSimHostTest, CreateOverAHostRemovesOnlyTheNamesItMakes)
{
    const std::string strHost = Dir() + "/other";
    std::string strError;
    ASSERT_EQ(CSimHost::Create(strHost, *T_SIM_HOST_DESC::Preset("kw100", 2), strError), 0) << strError;
    const std::vector<std::string> vMade = {"die3.mem",           "die0.core5.journal", "die1.trace24.journal",
                                            "pcie2.journal",      "die0.mcu.lock",      "die2.pcie.lock"};
    const std::vector<std::string> vTheirs = {"die7.notes",         "pcie0.backup",     "die0.mem.old",
                                              "die0.core.journal",  "die0.corex.journal", "die1.trace24.journal~",
                                              "pcie.journal",       "die.mem",          "die0.mcu.lock.1"};
    for (const std::string& str : vMade)
        WriteText(strHost + "/mem/" + str, "made\n");
    for (const std::string& str : vTheirs)
        WriteText(strHost + "/mem/" + str, "precious\n");
    ASSERT_EQ(CSimHost::Create(strHost, *T_SIM_HOST_DESC::Preset("kx100", 1), strError), 0) << strError;
    for (const std::string& str : vMade)
        EXPECT_FALSE(fs::exists(strHost + "/mem/" + str)) << str;
    for (const std::string& str : vTheirs)
        EXPECT_EQ(ReadText(strHost + "/mem/" + str), "precious\n") << str;
    EXPECT_TRUE(fs::exists(strHost + "/mem/die0.mem"));
    EXPECT_FALSE(fs::exists(strHost + "/mem/die1.mem")) << "the old host's second die";
}

// Over a host whose mem/ or dev/ is a link, Create fails and neither removes nor makes a file there.
TEST_F(CSimHostTest, CreateOverALinkedSubdirReachesNothingThere)
{
    for (const char* pcSub : {"mem", "dev"})
    {
        SCOPED_TRACE(pcSub);
        fs::remove_all(Dir() + "/other");
        fs::remove_all(Dir() + "/theirs");
        LinkedSubdir(Dir(), pcSub);
        std::string strError;
        EXPECT_NE(CSimHost::Create(Dir() + "/other", *T_SIM_HOST_DESC::Preset("kx100", 1), strError), 0);
        EXPECT_EQ(ReadText(Dir() + "/theirs/die0.mem"), "precious\n");
        EXPECT_EQ(std::distance(fs::directory_iterator(Dir() + "/theirs"), fs::directory_iterator()), 1)
            << "nothing made beside their file (as the driver's node)";
    }
}

TEST_F(CSimHostTest, UnknownCardKeysSurviveARewrite)
{
    ASSERT_EQ(Sim().UpdateConfig([](CSimConfig& oCfg) {
        auto& oAlloc = oCfg.Doc().GetAllocator();
        oCfg.Doc()["cards"][0].AddMember("inventory_text", "Inventory v1", oAlloc);
    }),
              0);
    Fault("errno", QK_IOC_A114, EIO);
    const std::string strJson = ReadText(Dir() + "/host.json");
    EXPECT_NE(strJson.find("\"inventory_text\": \"Inventory v1\""), std::string::npos) << strJson;
    EXPECT_NE(strJson.find("\"code\": \"0xA114\""), std::string::npos) << strJson;
    EXPECT_EQ(Sim().Config()->Faults().size(), 1u);
}

struct T_LEFT_BESIDE
{
    const char* pcName;
    const char* pcTemp;   // the name beside the host's file where another process left something
    bool bFifo;           // a FIFO with a reader, else a link to another file
    bool bCreate;         // the host is created anew, else a fault rule rewrites host.json
};

void PrintTo(const T_LEFT_BESIDE& t, std::ostream* pOs) { *pOs << t.pcName; }

const T_LEFT_BESIDE kaLeftBeside[] = {
    {"FifoBesideHostJson", "host.json.tmp", true, false},
    {"LinkBesideHostJson", "host.json.tmp", false, false},
    {"FifoBesideStateBin", "state.bin.tmp", true, true},
    {"LinkBesideStateBin", "state.bin.tmp", false, true},
};

class CLeftBeside : public CSimHostTest, public ::testing::WithParamInterface<T_LEFT_BESIDE>
{
};

// Writing the host's files never goes through what another process left at a temporary name
// beside them (a FIFO with a reader, else the write would wait for one; a link to another file):
// each file is made anew and renamed into place.
TEST_P(CLeftBeside, IsNeitherWrittenThroughNorInTheWay)
{
    const T_LEFT_BESIDE& t = GetParam();
    const std::string strTmp = Dir() + "/" + t.pcTemp;
    const std::string strOther = Dir() + "/other.txt";
    std::ofstream(strOther) << "not the host's";
    CUniqueFd oReader;
    if (t.bFifo)
    {
        ASSERT_EQ(::mkfifo(strTmp.c_str(), 0644), 0);
        oReader.Reset(::open(strTmp.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_TRUE(oReader.IsOpen());
    }
    else
    {
        ASSERT_EQ(::symlink(strOther.c_str(), strTmp.c_str()), 0);
    }
    if (t.bCreate)
    {
        CSimHost::Forget(Dir());
        std::string strError;
        ASSERT_EQ(CSimHost::Create(Dir(), Desc(), strError), 0) << strError;
    }
    else
        Fault("errno", QK_IOC_A114, EIO);

    for (const char* pcFile : {"host.json", "state.bin"})
    {
        struct stat st{};
        ASSERT_EQ(::lstat((Dir() + "/" + pcFile).c_str(), &st), 0);
        ASSERT_TRUE(S_ISREG(st.st_mode)) << pcFile << " is a file of its own";
    }
    if (!t.bCreate)
    {
        EXPECT_NE(ReadText(Dir() + "/host.json").find("\"code\": \"0xA114\""), std::string::npos);
    }
    EXPECT_EQ(ReadText(strOther), "not the host's");
    if (t.bFifo)
    {
        char c = 0;
        EXPECT_LE(::read(oReader.Get(), &c, 1), 0) << "nothing was written into the FIFO";
    }
}
INSTANTIATE_TEST_SUITE_P(Sim, CLeftBeside, ::testing::ValuesIn(kaLeftBeside),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

// The firmware's dictionary, written again by a host made anew, replaces the old file whole under
// its name: a reader that has the old one open keeps reading it whole, and neither a link named
// dict.txt nor a second name of the old file is written through.
TEST_F(CSimHostTest, CreateReplacesTheDictionaryWholeNeverWritingThroughIt)
{
    const std::string strDict = TraceDictPath(Dir());
    const std::string strWant = ReadText(strDict);
    ASSERT_NE(strWant.find("\n"), std::string::npos) << "no dictionary to replace";
    for (const bool bSymlink : {false, true})
    {
        SCOPED_TRACE(bSymlink ? "dict.txt a symbolic link" : "dict.txt with a second name");
        const std::string strOther = Dir() + "/other.txt";
        std::ofstream(strOther, std::ios::trunc) << "not the host's";
        std::filesystem::remove(strDict);
        ASSERT_EQ(bSymlink ? ::symlink(strOther.c_str(), strDict.c_str()) : ::link(strOther.c_str(), strDict.c_str()), 0);
        const CUniqueFd oReader(::open(strDict.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(oReader.IsOpen());
        CSimHost::Forget(Dir());
        std::string strError;
        ASSERT_EQ(CSimHost::Create(Dir(), Desc(), strError), 0) << strError;
        struct stat st{};
        ASSERT_EQ(::lstat(strDict.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_nlink == 1) << "dict.txt is a file of its own";
        EXPECT_EQ(ReadText(strDict), strWant);
        EXPECT_EQ(ReadText(strOther), "not the host's");
        char ac[32] = {};
        EXPECT_EQ(::pread(oReader.Get(), ac, sizeof ac - 1, 0), 14) << "the open file was written";
        EXPECT_STREQ(ac, "not the host's");
        std::filesystem::remove(strOther);
    }
}

TEST_F(CSimHostTest, DirectoryThatIsNoHostHasNoNode)
{
    const std::string strEmpty = Dir() + "/empty";
    ASSERT_EQ(::mkdir(strEmpty.c_str(), 0755), 0);
    ::setenv("QKTOOLS_SIM", strEmpty.c_str(), 1);
    EXPECT_EQ(qktools_open(), -2);
    EXPECT_EQ(qktools_get_device_number(), 0);
    ::setenv("QKTOOLS_SIM", Dir().c_str(), 1);
}

TEST_F(CSimHostTest, BadHostJsonIsRefused)
{
    std::ofstream(Dir() + "/host.json") << "{ \"cards\": [ 1, ";
    CSimHost::Forget(Dir());
    EXPECT_EQ(CSimHost::Attach(Dir()), nullptr);
    CSimConfig oCfg;
    std::string strError;
    EXPECT_FALSE(oCfg.Parse("{\"cards\": [{\"dies\": 9}]}", strError));
    EXPECT_NE(strError.find("1..4 dies"), std::string::npos);
    EXPECT_FALSE(oCfg.Parse("[]", strError));
}

TEST_F(CSimHostTest, DieMemoryFilesStaySparse)
{
    std::vector<uint8_t> v(1 << 20, 0x5A);
    ASSERT_EQ(qktools_write_mem(0x812300000ULL, v.data(), static_cast<int>(v.size()), DieIndex(0)), 0);
    struct stat st
    {
    };
    ASSERT_EQ(::stat(DieMemoryPath(Dir(), 0).c_str(), &st), 0);
    EXPECT_GE(static_cast<uint64_t>(st.st_size), QK_SIM_CARD_SPACE);
    EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, 64ULL << 20);
}

// The tool reads back what the library wrote into a die; bad requests are refused with a status.
TEST_F(CSimHostTest, ToolReadsDieMemory)
{
    const std::string strBytes = "written through the driver: 32 B";   // transfers move whole words
    ASSERT_EQ(qktools_write_mem(0x812300000ULL, strBytes.data(), static_cast<int>(strBytes.size()), DieIndex(0)), 0);
    const qktest::CChildResult oRead = RunQksim({"mem", Dir(), "--die", "0", "--addr", "0x812300000", "--bytes",
                                                 std::to_string(strBytes.size())});
    ASSERT_EQ(oRead.nStatus, 0);
    EXPECT_EQ(oRead.strOut, strBytes);
    EXPECT_EQ(RunQksim({"mem", Dir(), "--die", "1", "--addr", "0x812300000", "--bytes", "4"}).strOut,
              std::string(4, '\0'));

    const struct
    {
        std::vector<std::string> vArgs;
        int nStatus;
    } aRefused[] = {
        {{"--die", "0", "--addr", "0"}, 2},                                  // no length
        {{"--die", "0", "--addr", "0", "--bytes", "0x20000000"}, 2},         // more than one read holds
        {{"--die", "9", "--addr", "0", "--bytes", "4"}, 2},                  // no such die
        {{"--die", "0", "--addr", "0x2000000000", "--bytes", "4"}, 2},       // past the card space, its range said
    };
    for (const auto& t : aRefused)
    {
        std::vector<std::string> v{"mem", Dir()};
        v.insert(v.end(), t.vArgs.begin(), t.vArgs.end());
        const qktest::CChildResult o = RunQksim(v);
        EXPECT_EQ(o.nStatus, t.nStatus) << v[2] << " " << v[3] << " " << v[5];
        EXPECT_TRUE(o.strOut.empty());
    }
}

TEST_F(CSimHostTest, JournalKeepsTheNewestEntries)
{
    for (int i = 0; i < static_cast<int>(QK_SIM_JOURNAL_SIZE) + 10; ++i)
    {
        T_SRIOV_NUMBER st{0, 0};
        ASSERT_EQ(qktools_get_sriov_number(&st), 0);
    }
    const auto v = Sent();
    ASSERT_EQ(v.size(), QK_SIM_JOURNAL_SIZE);
    EXPECT_EQ(v.back().nSeq, Sim().JournalSeq() - 1);
    EXPECT_EQ(v.front().nSeq + QK_SIM_JOURNAL_SIZE - 1, v.back().nSeq);
}

TEST(SimConfig, NumbersAsTextOrValues)
{
    EXPECT_EQ(ParseNumber("0xA11E"), 0xA11Eu);
    EXPECT_EQ(ParseNumber("41246"), 41246u);
    EXPECT_EQ(ParseNumber("-12"), static_cast<uint64_t>(-12));
    EXPECT_EQ(ParseNumber("12x"), std::nullopt);
    EXPECT_EQ(ParseNumber(""), std::nullopt);
}

// host.json names a card's family by the word the driver's record carries, both ways.
TEST(SimConfig, BoardTypeIsTheDriverRecordsWord)
{
    CSimConfig oCfg;
    std::string strError;
    ASSERT_TRUE(oCfg.Parse(R"({"cards": [{"board_type": 0, "dies": 2}, {"board_type": 1}, {}]})", strError)) << strError;
    ASSERT_EQ(oCfg.Cards().size(), 3u);
    EXPECT_EQ(oCfg.Cards()[0].eFamily, EBoardFamily::KW100);
    EXPECT_EQ(oCfg.Dies()[1].eFamily, EBoardFamily::KW100);
    EXPECT_EQ(oCfg.Cards()[1].eFamily, EBoardFamily::KX100);
    EXPECT_EQ(oCfg.Cards()[2].eFamily, EBoardFamily::KX100) << "a card without one";
    rapidjson::Document oDoc;
    for (const EBoardFamily eFamily : {EBoardFamily::KW100, EBoardFamily::KX100})
    {
        T_SIM_CARD_DESC st;
        st.eFamily = eFamily;
        EXPECT_EQ(CardDescJson(st, 0, oDoc.GetAllocator())["board_type"].GetUint(), BoardTypeOf(eFamily));
    }
}

} // namespace
