// Output that reaches no one: a full device, a closed descriptor, a reader that went away. Every
// program says so in one line on standard error and ends with 1 (or by SIGPIPE, as a pipeline
// expects), never with a success, never running on.

#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "ProfilerTestSupport.h"

using namespace qktest;

namespace {

// Starts the three programs with a standard output that cannot be written and checks the exit
// status and the whole of standard error. COutputFailure crosses its table of cases with a full
// device and a closed descriptor; CBrokenPipe runs its own table against a pipe without a reader,
// with SIGPIPE either left alone or ignored. Both suites build a COutputHosts before their first
// case, take a launch description from RunOf and set the broken output on it before RunProgram.
// FailureLine supplies the expected line of standard error.
enum class EProgram
{
    Qkprofiler,
    Qklogger,
    Qksim,
};

enum class EHost
{
    None,
    Kw100,   // two KW100 cards
    Kx100,   // one KX100 card with two enabled VFs
};

/// The programs' own beginnings of the line that says the output failed.
std::string FailureLine(EProgram eProgram, const std::string& strReason)
{
    const char* pcPrefix = eProgram == EProgram::Qkprofiler ? "[ERROR]: "
                           : eProgram == EProgram::Qklogger ? "[ERROR] "
                                                            : "qksim: ";
    // The explicit std::string makes the first + a concatenation, as two character pointers cannot
    // be added. Qksim with "Broken pipe" gives "qksim: cannot write to standard output: Broken
    // pipe" and a newline.
    return pcPrefix + std::string("cannot write to standard output: ") + strReason + "\n";
}

// Holds both simulated hosts and qklogger's configuration in one directory. The paths all derive
// from m_oDir, which is constructed before the constructor's body runs, so Host and Config already
// work there.
class COutputHosts
{
public:
    COutputHosts()
    {
        Qksim({"create", Host(EHost::Kw100), "--preset", "kw100", "--cards", "2"});
        Qksim({"create", Host(EHost::Kx100), "--preset", "kx100", "--vfs", "2"});
        Qksim({"set", Host(EHost::Kx100), "--vf-enable", "1,2"});
        WriteText(Config(), "{\"log_base_path\": \"" + m_oDir.Dir() + "/logs\"}");
    }
    std::string Host(EHost eHost) const
    {
        return eHost == EHost::Kw100 ? m_oDir.Dir() + "/kw100" : eHost == EHost::Kx100 ? m_oDir.Dir() + "/kx100" : "";
    }
    std::string Config() const { return m_oDir.Dir() + "/qklog.json"; }

    /// A run of the program with its words, against the host, standard error apart.
    T_CHILD_RUN RunOf(EProgram eProgram, EHost eHost, const std::vector<std::string>& vecArgs) const
    {
        const std::string strProgram = eProgram == EProgram::Qkprofiler ? kstrQkprofiler
                                       : eProgram == EProgram::Qklogger ? QkloggerPath()
                                                                        : QksimPath();
        std::vector<std::string> vecArgv{strProgram};
        // The tables are filled before the temporary directory exists, so a row writes HOST where
        // it needs the KW100 host's path: {"show", "HOST"} becomes show and <dir>/kw100.
        for (const std::string& str : vecArgs)
            vecArgv.push_back(str == "HOST" ? Host(EHost::Kw100) : str);
        return HostRun(vecArgv, HostEnv(Host(eHost), {"QKLOG_CFG_NAME=" + Config(),
                                                      "QKPROFILER_TEST_LOCK=" + m_oDir.Dir() + "/qkprofiler.pid"}));
    }

private:
    static void WriteText(const std::string& strPath, const std::string& strText)
    {
        // The deleter closes the file on return, which flushes the text before a program is
        // started; unique_ptr does not call it for a null pointer.
        const std::unique_ptr<FILE, int (*)(FILE*)> pFile(std::fopen(strPath.c_str(), "w"), &std::fclose);
        ASSERT_NE(pFile, nullptr);
        std::fputs(strText.c_str(), pFile.get());
    }

    CTempDir m_oDir;
};

// Rows are brace-initialised by position, so the order of the fields is part of the table's
// format. bRoot comes last with a default and is left out unless a row needs root.
struct T_OUTPUT_CASE
{
    const char* pcName;
    EProgram eProgram;
    EHost eHost;
    std::vector<std::string> vecArgs;
    bool bRoot = false;   // --hotplug of qklogger supervises only as root
};

void PrintTo(const T_OUTPUT_CASE& tCase, std::ostream* pOs) { *pOs << tCase.pcName; }

// The 18 rows give 36 tests, one for each kind of broken output. --loop takes a number of passes
// and a pause in milliseconds; 0 passes means no end, so EndlessListLoop finishes only if the
// failed write stops it.
const T_OUTPUT_CASE kaOutputCases[] = {
    {"List", EProgram::Qkprofiler, EHost::Kw100, {"list"}},
    {"ListLoop", EProgram::Qkprofiler, EHost::Kw100, {"list", "--loop", "3,100"}},
    {"EndlessListLoop", EProgram::Qkprofiler, EHost::Kw100, {"list", "--loop", "0,100"}},
    {"VideoAllTables", EProgram::Qkprofiler, EHost::Kw100, {"video", "4"}},
    {"VideoUtilisation", EProgram::Qkprofiler, EHost::Kw100, {"video", "5"}},
    {"FmonLoop", EProgram::Qkprofiler, EHost::Kw100, {"fmon", "--loop", "2,200"}},
    {"VgpuVideoUtilisation", EProgram::Qkprofiler, EHost::Kx100, {"vgpu", "video", "5"}},
    {"VgpuVideoList", EProgram::Qkprofiler, EHost::Kx100, {"vgpu", "video", "list"}},
    {"ProfilerVersion", EProgram::Qkprofiler, EHost::None, {"--version"}},
    {"ProfilerHelp", EProgram::Qkprofiler, EHost::None, {"--help"}},
    {"ProfilerUsage", EProgram::Qkprofiler, EHost::None, {}},
    {"ProfilerHotplugList", EProgram::Qkprofiler, EHost::Kw100, {"--hotplug", "list"}},
    {"LoggerVersion", EProgram::Qklogger, EHost::None, {"--version"}},
    {"LoggerHelp", EProgram::Qklogger, EHost::None, {"--help"}},
    {"LoggerCollection", EProgram::Qklogger, EHost::Kw100, {}},
    {"LoggerHotplugCollection", EProgram::Qklogger, EHost::Kw100, {"--hotplug"}, true},
    {"QksimShow", EProgram::Qksim, EHost::None, {"show", "HOST"}},
    {"QksimHelp", EProgram::Qksim, EHost::None, {"--help"}},
};

enum class EBrokenOutput
{
    FullDevice,
    Closed,
};

class COutputFailure : public ::testing::TestWithParam<std::tuple<T_OUTPUT_CASE, EBrokenOutput>>
{
protected:
    // Runs once before the suite's first case, so the cases share the hosts, and a change made by
    // one would be seen by those after it.
    static void SetUpTestSuite() { s_pHosts = std::make_unique<COutputHosts>(); }
    static void TearDownTestSuite() { s_pHosts.reset(); }
    static inline std::unique_ptr<COutputHosts> s_pHosts;
};

} // namespace

TEST_P(COutputFailure, SaidOnceAndEndsWithOne)
{
    const auto& [tCase, eBroken] = GetParam();
    if (tCase.bRoot && ::getuid() != 0)
        GTEST_SKIP() << "--hotplug supervises only as root";
    T_CHILD_RUN stLaunch = s_pHosts->RunOf(tCase.eProgram, tCase.eHost, tCase.vecArgs);
    stLaunch.eStdout = eBroken == EBrokenOutput::FullDevice ? EStdout::Full : EStdout::Closed;
    const CChildResult tRun = RunProgram(stLaunch);
    // ShellStatus shows a death by signal as 128 plus its number, 141 for SIGPIPE, so a killed
    // program cannot pass for one that ended with 1.
    EXPECT_EQ(tRun.ShellStatus(), 1);
    // All of standard error is compared, so a message printed twice, say by a worker and its
    // supervisor, fails just as a missing one does.
    EXPECT_EQ(tRun.strErr, FailureLine(tCase.eProgram, eBroken == EBrokenOutput::FullDevice
                                                           ? "No space left on device"
                                                           : "Bad file descriptor"));
}
INSTANTIATE_TEST_SUITE_P(Programs, COutputFailure,
                         ::testing::Combine(::testing::ValuesIn(kaOutputCases),
                                            ::testing::Values(EBrokenOutput::FullDevice, EBrokenOutput::Closed)),
                         [](const auto& oInfo) {
                             // The suffix keeps the two runs of one row apart: List becomes
                             // ListToFullDevice and ListToClosedOutput.
                             return std::string(std::get<0>(oInfo.param).pcName)
                                    + (std::get<1>(oInfo.param) == EBrokenOutput::FullDevice ? "ToFullDevice"
                                                                                             : "ToClosedOutput");
                         });

namespace {

struct T_PIPE_CASE
{
    const char* pcName;
    EProgram eProgram;
    std::vector<std::string> vecArgs;
    // When set, SIGPIPE does not end the program: the write fails with EPIPE, and the program has
    // to report it and end with 1. When clear, the signal ends it silently, with 128 + 13 = 141.
    bool bIgnoreSigpipe;
    int nShellStatus;   // 141: ended by SIGPIPE, as the end of a pipeline whose reader left
    bool bRoot = false;
};

void PrintTo(const T_PIPE_CASE& tCase, std::ostream* pOs) { *pOs << tCase.pcName; }

const T_PIPE_CASE kaPipeCases[] = {
    {"ListEndsBySigpipe", EProgram::Qkprofiler, {"list"}, false, 141},
    {"HotplugListEndsBySigpipe", EProgram::Qkprofiler, {"--hotplug", "list"}, false, 141},
    {"HotplugFmonEndsBySigpipe", EProgram::Qkprofiler, {"--hotplug", "fmon"}, false, 141},
    {"EndlessListLoopWithSigpipeIgnored", EProgram::Qkprofiler, {"list", "--loop", "0,100"}, true, 1},
    {"HotplugEndlessListLoopWithSigpipeIgnored", EProgram::Qkprofiler, {"--hotplug", "list", "--loop", "0,100"}, true,
     1},
    {"LoggerHotplugEndsBySigpipe", EProgram::Qklogger, {"--hotplug"}, false, 141, true},
    {"LoggerHotplugWithSigpipeIgnored", EProgram::Qklogger, {"--hotplug"}, true, 1, true},
    {"LoggerWithSigpipeIgnored", EProgram::Qklogger, {}, true, 1},
};

class CBrokenPipe : public ::testing::TestWithParam<T_PIPE_CASE>
{
protected:
    // s_pHosts is a member of this fixture, so these hosts are separate from those of
    // COutputFailure.
    static void SetUpTestSuite() { s_pHosts = std::make_unique<COutputHosts>(); }
    static void TearDownTestSuite() { s_pHosts.reset(); }
    static inline std::unique_ptr<COutputHosts> s_pHosts;
};

} // namespace

// Output no reader can take is final, under the supervisor as well: it never starts another worker.
TEST_P(CBrokenPipe, EndsAsThePipelineExpects)
{
    const T_PIPE_CASE& tCase = GetParam();
    if (tCase.bRoot && ::getuid() != 0)
        GTEST_SKIP() << "--hotplug supervises only as root";
    T_CHILD_RUN stLaunch = s_pHosts->RunOf(tCase.eProgram, EHost::Kw100, tCase.vecArgs);
    stLaunch.eStdout = EStdout::BrokenPipe;
    stLaunch.bIgnoreSigpipe = tCase.bIgnoreSigpipe;
    const CChildResult tRun = RunProgram(stLaunch);
    EXPECT_EQ(tRun.ShellStatus(), tCase.nShellStatus);
    EXPECT_EQ(tRun.strErr, tCase.bIgnoreSigpipe ? FailureLine(tCase.eProgram, "Broken pipe") : "");
}
INSTANTIATE_TEST_SUITE_P(Programs, CBrokenPipe, ::testing::ValuesIn(kaPipeCases),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });
