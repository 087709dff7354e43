// qkprofiler's command line against the real programs: argv -> (standard output, status).

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "ProfilerTestSupport.h"
#include "SimHost.h"
#include "SimHostEdit.h"

using namespace qktest;

namespace {

// Runs qkprofiler once per case and compares its exit status, its whole standard output and an
// empty standard error. The cases are rows of kaCases, each with its arguments, expected result,
// simulated host and choice of program. CProfilerCli creates the three hosts in one temporary
// directory before the first case and empties the video load of one of them; OutputAndStatus then
// turns a row into a launch through HostEnv and HostRun. The cases share these hosts, so a row
// that changed one would affect the rows after it.
enum class EHost
{
    Kw100,   // two KW100 cards of two dies: board type 0
    Kx100,   // one KX100 card with two VFs: board type 1
    Kw100NoVideo,   // as Kw100, with no video work on either card
};

// Rows are brace-initialised by position. The last two fields have defaults, so a row that needs
// the test program must also spell out its host, as JsonRefusedByList does with EHost::Kw100.
struct T_CLI_CASE
{
    const char* pcName;
    std::vector<std::string> vecArgs;
    int nStatus;
    // Holds the error messages too: they are expected on standard output, while standard error
    // stays empty.
    std::string strOut;
    EHost eHost = EHost::Kw100;
    bool bTestProgram = false;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name instead
// of the bytes of the struct.
void PrintTo(const T_CLI_CASE& tCase, std::ostream* pOs) { *pOs << tCase.pcName; }

// kaCases copies these strings while it is being initialised. Objects at namespace scope in one
// file are initialised in the order of their definitions, so the constants have to stay above the
// table.
const std::string kstrVersion = "version: qkprofiler 3.3.1_sp2\n";
// Follows the error line when video has no value, which still ends with 0; an unknown value such
// as 6 ends with 100 and without this text.
const std::string kstrVideoHelp = "[Monitor video params]\nUsage:\n    video <opt>\n"
                                  "          <opt>=0, monitor video basic params\n"
                                  "          <opt>=1, monitor video encode params\n"
                                  "          <opt>=2, monitor video decode params\n"
                                  "          <opt>=3, monitor video rc params\n"
                                  "          <opt>=4, monitor video all params\n"
                                  "          <opt>=5, monitor video utilization\n\n";
// Not quite the layout of the video help: the option lines are indented by 9 spaces instead of 10,
// and the comparison is exact.
const std::string kstrVgpuHelp = "[Monitor vgpu]\nUsage:\n    vgpu video <opt>   - Monitor vgpu video params\n"
                                 "         <opt>=0, monitor vgpu video basic params\n"
                                 "         <opt>=1, monitor vgpu video encode params\n"
                                 "         <opt>=2, monitor vgpu video decode params\n"
                                 "         <opt>=3, monitor vgpu video rc params\n"
                                 "         <opt>=4, monitor vgpu video all params\n"
                                 "         <opt>=5, monitor vgpu video utilization\n\n";
// Expected when a command is given in two ways at once, for example by -v 3 and -f, or by list and
// -v 1; the status is then 100.
const std::string kstrInvalidFormat = "[ERROR]: Invalid command format\n\n" + kstrUsage;

// Where a row could fail in two ways, it fixes which one is reported: BoardBeforeOption expects
// the board's refusal although -n 0 is given too. LoopAbove64Bits passes 2^64, one more than an
// unsigned 64-bit integer holds. LoopValueAtTheLimit is the 7 characters of --loop=, 4088 zeros
// and a 1, so exactly 4096 bytes, and asks for a single pass. The option --udp is unknown to
// qkprofiler, which ends with 1, but known to the test program, which refuses it for list with
// 100.
const T_CLI_CASE kaCases[] = {
    // What ends before any device is touched.
    {"NoArgument", {}, 0, "[ERROR]: Must specify command to execute.\n\n" + kstrUsage},
    {"Version", {"--version"}, 0, kstrVersion},
    {"VersionWithCommand", {"list", "--version"}, 0, kstrVersion},
    {"VersionWinsOverBuild", {"--version-build", "--version"}, 0, kstrVersion},
    {"VersionBuild", {"--version-build"}, 0,
     kstrVersion + "build  : qkprofiler: sw_v3_3 7a38c14 2025-03-31 03:20:15 +0000\n"
                   "common: sw_v3_3 f280117 2025-04-02 18:04:49 +0800\n"
                   "Build: 20250402_181828 On: aarch64 CentOS Linux 7 (AltArch) Release\n"},
    {"HelpAlone", {"--help"}, 0, kstrUsage},
    {"ListHelp", {"list", "--help"}, 0, "[List device info]\nUsage:\n    list\n\n"},
    {"FmonHelp", {"fmon", "--help"}, 0, "[Monitor performance]\nUsage:\n    fmon\n\n"},
    // The parser's errors: status 1.
    {"UndeclaredOption", {"--udp", "list"}, 1, "[ERROR]: Option 'udp' does not exist\n"},
    {"DeviceIdAbove255", {"-d", "300", "list"}, 1, "[ERROR]: Argument '300' failed to parse\n"},
    {"DeviceIdInList", {"-d", "0,256", "list"}, 1, "[ERROR]: Argument '256' failed to parse\n"},
    {"DeviceIdNegative", {"-d", "-1", "list"}, 1, "[ERROR]: Argument '-1' failed to parse\n"},
    {"LoopAbove64Bits", {"--loop", "18446744073709551616", "list"}, 1,
     "[ERROR]: Argument '18446744073709551616' failed to parse\n"},
    {"LoopWithoutValue", {"list", "--loop"}, 1, "[ERROR]: Option 'loop' is missing an argument\n"},
    {"OneLetterLongName", {"--x"}, 1, "[ERROR]: Argument '--x' starts with a - but has incorrect syntax\n"},
    // Arguments too long for the parser are refused before it sees them; the limit itself still parses.
    {"OverlongOption", {"--" + std::string(30000, 'a')}, 1, "[ERROR]: Argument 1 is longer than 4096 bytes\n"},
    {"OverlongShortOptionValue", {"list", "-x" + std::string(30000, '7')}, 1,
     "[ERROR]: Argument 2 is longer than 4096 bytes\n"},
    {"OverlongLoopValue", {"--loop=" + std::string(30000, '1'), "list"}, 1,
     "[ERROR]: Argument 1 is longer than 4096 bytes\n"},
    {"OverlongCommand", {std::string(4097, 'l')}, 1, "[ERROR]: Argument 1 is longer than 4096 bytes\n"},
    {"LoopValueAtTheLimit", {"--loop=" + std::string(4096 - 8, '0') + "1", "list"}, 0, kstrKw100TwoCards},
    // The command stage's fatal checks: status 100.
    {"UnknownCommandBw", {"bw"}, 100, "[ERROR]: Unknown command [bw]. See 'qkprofiler --help'.\n\n"},
    {"UnknownCommandTimeline", {"timeline"}, 100, "[ERROR]: Unknown command [timeline]. See 'qkprofiler --help'.\n\n"},
    {"VideoWithoutValue", {"video"}, 0, "[ERROR]: Must specify argument for command [video].\n\n" + kstrVideoHelp},
    {"VideoSix", {"video", "6"}, 100,
     "[ERROR]: Unknown argument [6] for command [video]. See 'qkprofiler video --help'.\n\n"},
    {"VgpuWithoutPath", {"vgpu"}, 0, "[ERROR]: Must specify argument for command [vgpu].\n\n" + kstrVgpuHelp},
    {"VgpuUnknownArgument", {"vgpu", "foo"}, 100,
     "[ERROR]: Unknown argument [foo] for command [vgpu]. See 'qkprofiler vgpu --help'.\n\n"},
    {"ShortcutsTogether", {"-v", "3", "-f"}, 100, kstrInvalidFormat},
    {"ListWithVideoShortcut", {"list", "-v", "1"}, 100, kstrInvalidFormat},
    {"VgpuValueAndShortcut", {"vgpu", "video", "1", "-v", "2"}, 100, kstrInvalidFormat},
    {"VideoShortcutAboveFive", {"-v", "6"}, 100, "Invalid video option[6]\n"},
    {"LoopThreeValues", {"--loop", "1,2,3", "list"}, 100, "[ERROR]: Invalid parameter for [--loop]\n"},
    {"LoopWithoutCommand", {"--loop", "5"}, 100, "[ERROR]: no command to execute\n"},
    {"ParamNotAccepted", {"vgpu", "video", "list", "type=x"}, 100,
     "[ERROR]: Parameter [type=x] value error, supported value: {busy,idle}(command=vgpu, args=[video list])\n\n"},
    {"ParamWithoutValue", {"vgpu", "video", "list", "type="}, 100,
     "[ERROR]: Parameter format error[type=](command=vgpu, args=[video list])\n\n"},
    {"UnknownParam", {"vgpu", "video", "list", "size=1"}, 100,
     "[ERROR]: Unknown parameter [size=1].(command=vgpu, args=[video list])\n\n"},
    {"ParamOfACommandWithout", {"list", "a=b"}, 100, "[ERROR]: Unknown parameter [a=b].(command=list, args=[])\n\n"},
    // Refusals of the command checks end with 100.
    {"PfnRefusedByFmon", {"-n", "0", "fmon"}, 100, "[ERROR]: Option [--pfnid] not support for command [fmon].\n\n"},
    {"LowestRefusedOptionNamed", {"--json", "--udp", "list"}, 100,
     "[ERROR]: Option [--udp] not support for command [list].\n\n", EHost::Kw100, true},
    {"VgpuOnKw100Board", {"vgpu", "video", "0"}, 100,
     "[ERROR]: Command [vgpu video 0] not support for current board type.\n\n"},
    {"BoardBeforeOption", {"-n", "0", "vgpu", "video", "0"}, 100,
     "[ERROR]: Command [vgpu video 0] not support for current board type.\n\n"},
    {"JsonRefusedByList", {"--json", "list"}, 100, "[ERROR]: Option [--json] not support for command [list].\n\n",
     EHost::Kw100, true},
    // fmon takes no -n selection, by either name.
    {"FmonRefusesPfnSelection", {"fmon", "-n", "0"}, 100,
     "[ERROR]: Option [--pfnid] not support for command [fmon].\n\n", EHost::Kx100},
    {"FmonShortcutRefusesPfnSelection", {"-f", "-n", "0"}, 100,
     "[ERROR]: Option [--pfnid] not support for command [fmon].\n\n"},
    // video without channels in share memory: the table's title and heading, no rows.
    {"VideoWithoutChannels", {"-v", "1"}, 0,
     std::string(62, '-') + "ENCODE STATS" + std::string(63, '-') + "\n" +
         "    #           DDCC      FR(fps)     BR(kbps)  AvgBR(kbps)          IDR      UserIDR      InFrame     "
         "OutFrame      AvgCost      MaxCost\n\n\n\n",
     EHost::Kw100NoVideo},
    // The hidden options of the test-only program.
    {"LogLevelAboveSix", {"--loglevel", "7", "list"}, 1,
     "[ERROR]: Invalid loglevel[7], loglevel must in range(0-6)\n\n", EHost::Kw100, true},
    // A fresh host has every trace off; a host without KW100 devices has nothing to show.
    {"QueryTimelineOfFreshHost", {"query", "timeline"}, 0,
     TimelineStatusBlock(0, 0, 0x00000000, "stop") + TimelineStatusBlock(0, 1, 0x01000001, "stop") +
         TimelineStatusBlock(1, 0, 0x02000100, "stop") + TimelineStatusBlock(1, 1, 0x03000101, "stop"),
     EHost::Kw100, true},
    {"QueryTimelineWithoutKw100", {"query", "timeline"}, 0, "", EHost::Kx100, true},
    // list runs one pass, or as many as --loop says.
    {"ListOnce", {"list"}, 0, kstrKw100TwoCards},
    {"ListThreePasses", {"--loop", "3,0", "list"}, 0, kstrKw100TwoCards + kstrKw100TwoCards + kstrKw100TwoCards},
};

class CProfilerCli : public ::testing::TestWithParam<T_CLI_CASE>
{
protected:
    static void SetUpTestSuite()
    {
        s_pDir = std::make_unique<CTempDir>();
        Qksim({"create", s_pDir->Dir() + "/kw100", "--preset", "kw100", "--cards", "2"});
        Qksim({"create", s_pDir->Dir() + "/kx100", "--preset", "kx100", "--vfs", "2"});
        // Created just like the first host, so that the edit below is the only intended difference
        // between the two.
        Qksim({"create", s_pDir->Dir() + "/kw100-no-video", "--preset", "kw100", "--cards", "2"});
        auto pHost = qktools::sim::CSimHost::Attach(s_pDir->Dir() + "/kw100-no-video");
        ASSERT_TRUE(pHost);
        // The indices 0 and 1 match --cards 2. An empty JSON array replaces each card's
        // video_load, which is why VideoWithoutChannels expects a title and heading but no rows.
        for (size_t nCard = 0; nCard < 2; ++nCard)
            ASSERT_EQ(qktools::sim::SetCardJson(*pHost, nCard, "video_load", "[]"), 0);
    }
    static void TearDownTestSuite() { s_pDir.reset(); }

    static std::string Host(EHost eHost)
    {
        // Any value but the first two ends up at /kw100-no-video, so a new enumerator of EHost
        // needs a branch here as well as a host in SetUpTestSuite.
        return s_pDir->Dir() + (eHost == EHost::Kw100 ? "/kw100" : eHost == EHost::Kx100 ? "/kx100" : "/kw100-no-video");
    }

    static inline std::unique_ptr<CTempDir> s_pDir;
};

} // namespace

TEST_P(CProfilerCli, OutputAndStatus)
{
    const T_CLI_CASE& tCase = GetParam();
    // The first element is the program itself. qkprofiler stops at an undeclared option with 1, so
    // a row about the later refusal of --json or --udp has to select the test program.
    std::vector<std::string> vecArgv{tCase.bTestProgram ? kstrQkprofilerTest : kstrQkprofiler};
    vecArgv.insert(vecArgv.end(), tCase.vecArgs.begin(), tCase.vecArgs.end());
    const CChildResult tRun = RunProgram(HostRun(vecArgv, HostEnv(Host(tCase.eHost))));
    // EXPECT goes on after a mismatch, so a wrong status is reported together with the output that
    // helps to explain it.
    EXPECT_EQ(tRun.nStatus, tCase.nStatus);
    EXPECT_EQ(tRun.strOut, tCase.strOut);
    EXPECT_EQ(tRun.strErr, "");
}
// pcName ends the test's name, as in Qkprofiler/CProfilerCli.OutputAndStatus/ListOnce, so it has
// to be unique within the table.
INSTANTIATE_TEST_SUITE_P(Qkprofiler, CProfilerCli, ::testing::ValuesIn(kaCases),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });
