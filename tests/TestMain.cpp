// The main of every test program: the tests point QKTOOLS_SIM at fresh simulated hosts as they go,
// so the simulator's port is in force from the start (it passes everything on while the variable is unset).
//
// Every temporary a run makes (hosts, the runner's output files, trees) lies in one directory of the
// run's own, below TMPDIR, which a keeper process removes once the run has ended: also when a signal
// or a time limit (CTest's, a mutation round's) ended it, where no destructor runs.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "SimPort.h"
#include "TempDir.h"

extern char** environ;

namespace {

constexpr char kacRunDirVar[] = "QKTEST_RUN_DIR";

/// Starts the keeper: a shell in a session of its own, whose child outlives it (so that neither the
/// run's process group nor a kill of the run's process tree reaches it), reads the pipe until every
/// write end has closed (this process and its forks have ended, however), then ends what the run
/// started and left running (a program in a process group of its own outlives a killed run; its
/// environment names the run's directory) and removes the directory. @return whether it runs.
bool StartKeeper(const std::string& strDir, int nReadFd)
{
    posix_spawn_file_actions_t stActions;
    posix_spawnattr_t stAttr;
    if (::posix_spawn_file_actions_init(&stActions) != 0)
        return false;
    if (::posix_spawnattr_init(&stAttr) != 0)
    {
        ::posix_spawn_file_actions_destroy(&stActions);
        return false;
    }
    bool bOk = ::posix_spawn_file_actions_addopen(&stActions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0
               && ::posix_spawn_file_actions_addopen(&stActions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0) == 0
               && ::posix_spawn_file_actions_adddup2(&stActions, STDOUT_FILENO, STDERR_FILENO) == 0
               && ::posix_spawn_file_actions_adddup2(&stActions, nReadFd, 3) == 0
               && ::posix_spawnattr_setflags(&stAttr, POSIX_SPAWN_SETSID) == 0;
    std::string strDirArg = strDir;
    char acSh[] = "/bin/sh", acC[] = "-c", acName[] = "qktest-keeper";
    char acScript[] = "( exec <&3 3<&-; cat >/dev/null;"
                      " for f in $(grep -lsz -F -e \"QKTEST_RUN_DIR=$1\" /proc/[0-9]*/environ); do"
                      " p=${f#/proc/}; kill -KILL \"${p%/environ}\" 2>/dev/null; done;"
                      " rm -rf -- \"$1\" ) & exit 0";
    char* apcArgv[] = {acSh, acC, acScript, acName, strDirArg.data(), nullptr};
    char acPath[] = "PATH=/usr/bin:/bin";
    char* apcEnv[] = {acPath, nullptr};
    pid_t nPid = -1;
    if (bOk && ::posix_spawn(&nPid, "/bin/sh", &stActions, &stAttr, apcArgv, apcEnv) != 0)
        nPid = -1;
    ::posix_spawnattr_destroy(&stAttr);
    ::posix_spawn_file_actions_destroy(&stActions);
    int nStatus = 0;
    return nPid > 0 && ::waitpid(nPid, &nStatus, 0) == nPid && WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0;
}

/// Makes the run's directory and points TMPDIR and the tests' temporary directory at it. A program
/// a test of the run starts with the run's environment (a death test run again) shares it.
void OneTemporaryDirectoryForTheRun()
{
    if (const char* pc = std::getenv(kacRunDirVar); pc && *pc && ::access(pc, W_OK) == 0)
        return;
    const char* pcTmp = std::getenv("TMPDIR");
    std::string strDir = std::string(pcTmp && *pcTmp ? pcTmp : "/tmp") + "/qktest-run-XXXXXX";
    if (!::mkdtemp(strDir.data()))
        return;   // the tests then use TMPDIR itself, as before
    // Searchable as /tmp is, so that a program a test runs as another user reaches what it is given.
    (void)::chmod(strDir.c_str(), 0711);
    int anPipe[2];
    if (::pipe2(anPipe, O_CLOEXEC) != 0)
    {
        ::rmdir(strDir.c_str());
        return;
    }
    const bool bKept = StartKeeper(strDir, anPipe[0]);
    ::close(anPipe[0]);
    if (!bKept)
    {
        ::close(anPipe[1]);
        ::rmdir(strDir.c_str());
        return;
    }
    // anPipe[1] stays open, close-on-exec, until the process ends.
    ::setenv(kacRunDirVar, strDir.c_str(), 1);
    ::setenv("TMPDIR", strDir.c_str(), 1);
    ::setenv("TEST_TMPDIR", (strDir + "/").c_str(), 1);
}

/// For the test of the run's directory itself (QKTEST_HOLD_RUN=FILE): makes a temporary directory
/// and a file as tests do, starts a program through the runner, names the run's
/// directory, the one made and the program's id in FILE, and waits to be ended (at most a minute);
/// "FILE:exit" starts no program and ends at once instead.
int HoldRun(const std::string& strHow)
{
    const bool bExit = strHow.size() > 5 && strHow.compare(strHow.size() - 5, 5, ":exit") == 0;
    const std::string strFile = bExit ? strHow.substr(0, strHow.size() - 5) : strHow;
    const std::string strDir = qktest::MakeTempDir("qksim-test-");
    std::ofstream(strDir + "/host.json") << "{}\n";
    const char* pcRun = std::getenv(kacRunDirVar);
    // A program of the run started as the tests start every program: by the runner, in a process
    // group of its own, its output in a file of the runner's that only a run ended in time removes.
    std::optional<qktest::CChildProcess> oChild;
    if (!bExit)
        oChild.emplace(std::vector<std::string>{"sleep", "600"});
    const pid_t nChild = oChild && oChild->Started() ? oChild->Pid() : -1;
    std::ofstream(strFile + ".new") << (pcRun ? pcRun : "") << "\n" << strDir << "\n" << nChild << "\n";
    std::rename((strFile + ".new").c_str(), strFile.c_str());
    if (!bExit)
        std::this_thread::sleep_for(std::chrono::minutes(1));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    OneTemporaryDirectoryForTheRun();
    if (const char* pc = std::getenv("QKTEST_HOLD_RUN"); pc && *pc)
        return HoldRun(pc);
    qktools::sim::InstallSimPort();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
