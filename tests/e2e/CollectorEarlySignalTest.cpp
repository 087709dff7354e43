// A stop signal that reaches a new qklogger worker before it owns its stop request (its own wake
// descriptor, made first thing after the fork) waits for it: the supervisor forks with the stop
// signals blocked, as qkprofiler's does. Before, the worker's handler woke the descriptor it still
// shared with its supervisor, whose wait then returned at once for ever: a supervisor spinning at
// most of a core for the rest of its life.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <fstream>
#include <string>
#include <thread>

#include "CollectorTestSupport.h"

using namespace qktest_collector;

namespace {

/// Clock ticks process nPid has run (user and system), -1 when it cannot be read.
long long CpuTicks(pid_t nPid)
{
    std::ifstream oIn("/proc/" + std::to_string(nPid) + "/stat");
    std::string strStat;
    std::getline(oIn, strStat);
    const size_t nAt = strStat.rfind(')');
    if (nAt == std::string::npos)
        return -1;
    std::istringstream oFields(strStat.substr(nAt + 2));
    std::string strField;
    long long nUser = -1, nSystem = -1;
    // Fields 3 onwards: state is 3, utime 14, stime 15.
    for (int nField = 3; nField <= 15 && oFields >> strField; ++nField)
    {
        if (nField == 14)
            nUser = std::stoll(strField);
        else if (nField == 15)
            nSystem = std::stoll(strField);
    }
    return nUser < 0 || nSystem < 0 ? -1 : nUser + nSystem;
}

class CEarlySignalTest : public CCollectorTest
{
protected:
    T_SIM_HOST_DESC Desc() const override { return *T_SIM_HOST_DESC::Preset("kw100", 1); }
};

} // namespace

TEST_F(CEarlySignalTest, WorkerSignalledBeforeItOwnsItsStopLeavesTheSupervisorAsleep)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "--hotplug supervises only as root";
    const std::string strHeld = Dir() + "/held";
    // The sanitizer build's runtime refuses to run behind a preloaded library unless told.
    StartCollector({"--hotplug"}, {{"LD_PRELOAD", QK_HOLD_WORKER_LIB},
                                   {"QKTEST_HOLD_WORKER", strHeld},
                                   {"QKTEST_HOLD_WORKER_AT", "eventfd"},
                                   {"ASAN_OPTIONS", "verify_asan_link_order=0"}});
    ASSERT_TRUE(qktest::Eventually([&] { return std::filesystem::exists(strHeld); })) << Output();
    pid_t nWorker = 0;
    std::ifstream(strHeld) >> nWorker;
    ASSERT_GT(nWorker, 0);
    const pid_t nSupervisor = CollectorPid();
    ASSERT_GT(nSupervisor, 0);
    ASSERT_EQ(::kill(nWorker, SIGUSR1), 0);
    std::ofstream(strHeld + ".release").close();
    // The worker ends by its signal and the supervisor starts another after its pause; over the 5 s
    // after that end it sleeps but for that.
    EXPECT_TRUE(qktest::Eventually([&] {
        std::ifstream oStat("/proc/" + std::to_string(nWorker) + "/stat");
        std::string strStat;
        std::getline(oStat, strStat);
        const size_t n = strStat.rfind(')');
        return strStat.empty() || (n != std::string::npos && n + 2 < strStat.size() && strStat[n + 2] == 'Z');
    })) << "the worker ran on after its signal";
    const long long nBefore = CpuTicks(nSupervisor);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const long long nAfter = CpuTicks(nSupervisor);
    ASSERT_GE(nBefore, 0);
    ASSERT_GE(nAfter, 0);
    EXPECT_LT(nAfter - nBefore, 50) << "the supervisor spins";   // spinning: about 400 in 5 s
    EXPECT_EQ(StopCollector(), 0) << Output();
}
