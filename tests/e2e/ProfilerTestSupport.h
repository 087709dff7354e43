#pragma once

// What the qkprofiler end-to-end tests share: the two programs, simulated hosts made with qksim,
// and the texts the programs print whole.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "BusyVideoLoad.h"
#include "ChildProcess.h"
#include "SimChannel.h"
#include "SimHost.h"
#include "TempDir.h"

namespace qktest {

const std::string kstrQkprofiler = QK_PROFILER;
const std::string kstrQkprofilerTest = QK_PROFILER_TEST;   // also registers the hidden commands and options

const std::string kstrUsage =
    "version: qkprofiler 3.3.1\n"
    "Usage: qkprofiler <command> [<args>]\n"
    "                  [--version]                           Print version information\n"
    "                  [--help]                              Print help information\n"
    "                  [-d <AIC0,AIC1[,... ]>]               Specify AIC\n"
    "                  [-i <Die0,Die1[,...]>]                Specify Die\n"
    "                  [--hotplug]                           Enable hot-plug\n"
    "                  [--loop <count,time_interval(ms)>]    Specify execution counts\n"
    "\n"
    "These are common qkprofiler commands used in various situations: \n"
    "\n"
    "   list                    Query all devices on the host \n"
    "   fmon                    Monitor performance \n"
    "   video                   Monitor video params \n"
    "   vgpu                    Monitor vgpu\n"
    "\n"
    "See 'qkprofiler <command> --help' to read about a specific subcommand detail usage. \n"
    "\n";

/// "card:die" of every line of strOut that pcTitle matches (its groups 1 and 2), each once.
inline std::set<std::string> TitlesOf(const std::string& strOut, const char* pcTitle)
{
    std::set<std::string> set;
    const std::regex oTitle(pcTitle);
    std::istringstream oIn(strOut);
    for (std::string str; std::getline(oIn, str);)
        if (std::smatch m; std::regex_search(str, m, oTitle))
            set.insert(m[1].str() + ":" + m[2].str());
    return set;
}

/// qksim with its arguments; the test fails on a non-zero status.
inline void Qksim(const std::vector<std::string>& vecArgs)
{
    const CChildResult stTool = RunQksim(vecArgs);
    ASSERT_EQ(stTool.nStatus, 0) << stTool.strOut;
}

/// The environment of a run against the host in strHost (none: the default driver node).
inline std::vector<std::string> HostEnv(const std::string& strHost, const std::vector<std::string>& vecMore = {})
{
    std::vector<std::string> vec{"PATH=/usr/bin:/bin", "TZ=UTC"};
    if (!strHost.empty())
        vec.push_back("QKTOOLS_SIM=" + strHost);
    vec.insert(vec.end(), vecMore.begin(), vecMore.end());
    return vec;
}

/// A run of vecArgv with exactly the environment vecEnv, standard output and error apart.
inline T_CHILD_RUN HostRun(const std::vector<std::string>& vecArgv, const std::vector<std::string>& vecEnv)
{
    T_CHILD_RUN st;
    st.vArgv = vecArgv;
    st.ovEnv = vecEnv;
    st.eStderr = EStderr::Apart;
    return st;
}

/// A test with a simulated host of its own, made and changed with qksim, and the profiler programs
/// run against it (their single-process lock inside the test's directory).
class CProfilerHostTest : public ::testing::Test
{
protected:
    std::string Host() const { return m_oDir.Dir() + "/host"; }
    std::string LockPath() const { return m_oDir.Dir() + "/qkprofiler.pid"; }
    /// qksim create or set on the host with these words; the test fails when qksim does.
    void Create(const std::vector<std::string>& vecArgs) { QksimOnHost("create", vecArgs); }
    void Set(const std::vector<std::string>& vecArgs) { QksimOnHost("set", vecArgs); }

    CChildResult Run(const std::vector<std::string>& vecArgs, const std::string& strProgram = kstrQkprofiler,
                     std::chrono::milliseconds tLimit = std::chrono::seconds(60)) const
    {
        return RunProgram(Launch(vecArgs, strProgram), tLimit);
    }
    std::unique_ptr<CChildProcess> Start(const std::vector<std::string>& vecArgs,
                                         const std::string& strProgram = kstrQkprofiler) const
    {
        return std::make_unique<CChildProcess>(Launch(vecArgs, strProgram));
    }

    CTempDir m_oDir;

private:
    T_CHILD_RUN Launch(const std::vector<std::string>& vecArgs, const std::string& strProgram) const
    {
        std::vector<std::string> vecArgv{strProgram};
        vecArgv.insert(vecArgv.end(), vecArgs.begin(), vecArgs.end());
        return HostRun(vecArgv, HostEnv(Host(), {"QKPROFILER_TEST_LOCK=" + LockPath()}));
    }
    void QksimOnHost(const char* pcVerb, const std::vector<std::string>& vecArgs)
    {
        std::vector<std::string> vec{pcVerb, Host()};
        vec.insert(vec.end(), vecArgs.begin(), vecArgs.end());
        Qksim(vec);
    }
};

/// Two KW100 cards of two dies each, as `qksim create --preset kw100 --cards 2` makes them.
const std::string kstrKw100TwoCards =
    std::string(104, '=') + "\n"
    "Dev      Card_Type               SN      Die    AI_Node       Video_Node      PCIe_Bus_Id       DieIndex\n"
    + std::string(104, '-') + "\n"
    "0            KW100      QKSIM000001        0      qkcc0         qkvideo0     0000:10:00.0     0x00000000\n"
    "                                           1      qkcc1         qkvideo1     0000:10:00.0     0x01000001\n"
    + std::string(104, '-') + "\n"
    "1            KW100      QKSIM000002        0      qkcc2         qkvideo2     0000:11:00.0     0x02000100\n"
    "                                           1      qkcc3         qkvideo3     0000:11:00.0     0x03000101\n"
    + std::string(104, '=') + "\n\n";

/// The trace switch of every traced core (24-29) of the first nDies dies of the host, die after die.
inline std::vector<bool> TraceSwitches(const std::string& strHost, uint32_t nDies = 2)
{
    auto pHost = qktools::sim::CSimHost::Attach(strHost);
    std::vector<bool> vec;
    for (uint32_t nSeq = 0; nSeq < nDies; ++nSeq)
        for (uint32_t nCore = 24; nCore <= 29; ++nCore)
            vec.push_back(qktools::sim::TraceEnabled(*pHost, nSeq, nCore));
    qktools::sim::CSimHost::Forget(strHost);
    return vec;
}

/// What enable, disable and query timeline print for one die, every core in the same state.
inline std::string TimelineStatusBlock(int nDev, int nDie, uint32_t nDieIndex, const std::string& strState)
{
    char acHead[64];
    std::snprintf(acHead, sizeof acHead, "Dev:%d, Die:%d, DieIndex:0x%08x\n", nDev, nDie, nDieIndex);
    // Appended piece by piece: GCC 12's optimised builds see a false overflow in the concatenation.
    std::string str(63, '=');
    str.append("\n").append(acHead).append(63, '=').append("\n");
    for (const char* pcName : {"CMCU", "VDSP0", "VDSP1", "VDSP2", "VDSP3", "DMA/MSG"})
    {
        char acLine[64];
        std::snprintf(acLine, sizeof acLine, "%7s timeline status: %s.\n", pcName, strState.c_str());
        str += acLine;
    }
    return str;
}

} // namespace qktest
