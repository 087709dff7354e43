// qkrdma_test: the RDMA write bandwidth engine as a program, for the demo and by hand. Built with
// the tests, never installed; it finds the software RDMA device's libraries through its run path
// and the simulated host through QKTOOLS_SIM.
#include <dirent.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

#include "SimPort.h"
#include "program/CheckedStdout.h"
#include "program/StopSignals.h"
#include "rdmatest/RdmaWriteBw.h"

namespace {

/// The memory registrations this process holds in the simulated host's registry (rdma/mr/<key>,
/// whose first word is the registering process's id) are taken back: a peer must not find them.
void ReleaseOwnRegistrations()
{
    const char* pcHost = std::getenv("QKTOOLS_SIM");
    if (!pcHost || !*pcHost)
        return;
    const std::string strDir = std::string(pcHost) + "/rdma/mr";
    DIR* pDir = ::opendir(strDir.c_str());
    if (!pDir)
        return;
    while (const dirent* pEntry = ::readdir(pDir))
    {
        if (pEntry->d_name[0] == '.')
            continue;
        const std::string strPath = strDir + "/" + pEntry->d_name;
        int nPid = 0;
        if (FILE* pf = std::fopen(strPath.c_str(), "re"))
        {
            if (std::fscanf(pf, "%d", &nPid) != 1)
                nPid = 0;
            std::fclose(pf);
        }
        if (nPid == ::getpid())
            (void)::unlink(strPath.c_str());
    }
    ::closedir(pDir);
}

/// The stop of a run: the engine has no loop that looks for one, so a watcher ends the run for it,
/// says so, lets the registrations go and ends the process as the signal would have (a plain stop
/// with 1: the run did not finish).
void WatchForStop()
{
    pollfd tPoll{qktools::StopSignalFd(), POLLIN, 0};
    while (::poll(&tPoll, 1, -1) < 0)
    {
    }
    std::fprintf(stderr, "qkrdma_test: stopped by %s: the run did not finish\n",
                 qktools::StopSignalName(qktools::StopSignal()));
    ReleaseOwnRegistrations();
    qktools::EndAsStopSignal();
    std::fflush(nullptr);
    std::_Exit(1);
}

} // namespace

int main(int argc, char** argv)
{
    // First: every signal whose default ends the process is a stop (a stray SIGALRM included: the
    // engine's own timer is told apart from one another process sends).
    if (qktools::InstallStopSignals() == 0)
    {
        try
        {
            std::thread(WatchForStop).detach();
        }
        catch (const std::system_error&)
        {
            // No watcher: a stop signal ends the run as its default would, without the clean-up.
        }
    }
    qktools::WatchStdout("qkrdma_test: ");
    // The software device lives only on a simulated host: a QKTOOLS_SIM naming none is said at once,
    // as the other programs say it, and ends the run there. Gone on, a server would wait for a client
    // and both would fail later, at their first memory registration.
    bool bHostFound = false;
    if (!qktools::sim::InstallSimPortIfSet(&bHostFound))
        qktools::sim::InstallSimPort();
    else if (!bHostFound)
        return 1;
    const int nStatus = write_bw_test_main(argc, argv);
    return qktools::StdoutFailed() ? 1 : nStatus;
}
