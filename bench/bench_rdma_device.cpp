// The simulator's software RDMA device beside memcpy, in one run: the write bandwidth engine's
// all-sizes run (server and client in two processes on a simulated host) and memcpy at the same
// sizes, with the device's goals beside its figures.
//   bench_rdma_device [ITERATIONS [BYTES]]   (default 5000, the engine's own; every size, or BYTES alone)
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "SimHost.h"
#include "SimLoopback.h"
#include "SimPort.h"
#include "log/LogManager.h"
#include "rdmatest/RdmaExit.h"
#include "rdmatest/RdmaWriteBw.h"

using namespace qktools;

namespace {

// One side of the engine's run in a child process; its standard output goes to strOut.
pid_t StartSide(std::vector<std::string> vArgs, const std::string& strOut)
{
    std::fflush(stdout);
    const pid_t nPid = ::fork();
    if (nPid != 0) return nPid;
    if (!std::freopen(strOut.c_str(), "w", stdout)) ::_exit(2);
    rdma_set_exit_function([](int nStatus) { ::_exit(nStatus); });
    std::vector<char*> v;
    for (std::string& s : vArgs) v.push_back(s.data());
    v.push_back(nullptr);
    const int nRet = write_bw_test_main(static_cast<int>(vArgs.size()), v.data());
    std::fflush(stdout);
    ::_exit(nRet);
}

// Average MiB/s by message size, from the engine's result lines.
std::map<uint64_t, double> Results(const std::string& strPath)
{
    std::map<uint64_t, double> m;
    std::ifstream oIn(strPath);
    for (std::string s; std::getline(oIn, s);)
    {
        std::istringstream oLine(s);
        uint64_t nSize = 0, nIters = 0;
        double dPeak = 0, dAvg = 0;
        if (oLine >> nSize >> nIters >> dPeak >> dAvg) m[nSize] = dAvg;
    }
    return m;
}

// memcpy's MiB/s at nSize (the buffers stay what a message of that size touches): the median of
// five passes of about 128 MiB, since one pass on a shared machine varies by half.
double MemcpyMiBs(uint64_t nSize)
{
    std::vector<char> vSrc(nSize, 1), vDst(nSize, 0);
    const uint64_t nRounds = std::max<uint64_t>(8, (128ULL << 20) / nSize);
    std::vector<double> v;
    for (int nPass = 0; nPass < 5; ++nPass)
    {
        const auto t0 = std::chrono::steady_clock::now();
        for (uint64_t i = 0; i < nRounds; ++i)
        {
            vSrc[i % nSize] = static_cast<char>(i);
            std::memcpy(vDst.data(), vSrc.data(), nSize);
            asm volatile("" : : "r"(vDst.data()) : "memory");
        }
        const double dSec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        v.push_back(static_cast<double>(nRounds * nSize) / (1 << 20) / dSec);
    }
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string strIters = argc > 1 ? argv[1] : "5000";
    const char* pcTmp = std::getenv("TMPDIR");
    std::string strDir = std::string(pcTmp && *pcTmp ? pcTmp : "/tmp") + "/qksim-bench-XXXXXX";
    if (!::mkdtemp(strDir.data())) return 1;
    std::string strError;
    if (sim::CSimHost::Create(strDir, *sim::T_SIM_HOST_DESC::Preset("kx100", 1), strError) != 0)
    {
        std::fprintf(stderr, "cannot create a simulated host: %s\n", strError.c_str());
        return 1;
    }
    ::setenv("QKTOOLS_SIM", strDir.c_str(), 1);
    sim::InstallSimPort();
    CLogManager::GetInstance()->GetConfig()->SetLevel(LOG_OFF);

    const int nPort = sim::FreePort();
    std::vector<std::string> vArgs = {"bench", "-d", "qkrdma0", "-F", "-n", strIters, "-p", std::to_string(nPort)};
    const size_t nSizes = argc > 2 ? 1 : 23;
    if (argc > 2)
        vArgs.insert(vArgs.end(), {"-s", argv[2]});
    else
        vArgs.push_back("-a");
    const pid_t nServer = StartSide(vArgs, strDir + "/server.out");
    sim::WaitListening(nPort, std::chrono::seconds(60));
    std::vector<std::string> vClient = vArgs;
    vClient.push_back("127.0.0.1");
    const pid_t nClient = StartSide(vClient, strDir + "/client.out");
    int nClientStatus = 0, nServerStatus = 0;
    ::waitpid(nClient, &nClientStatus, 0);
    ::waitpid(nServer, &nServerStatus, 0);
    const std::map<uint64_t, double> mDevice = Results(strDir + "/client.out");
    sim::CSimHost::Forget(strDir);
    std::error_code ec;
    std::filesystem::remove_all(strDir, ec);
    if (nClientStatus != 0 || nServerStatus != 0 || mDevice.size() != nSizes)
    {
        std::fprintf(stderr, "the engine's run failed (client %d, server %d, %zu sizes)\n", nClientStatus, nServerStatus,
                     mDevice.size());
        return 1;
    }

    std::printf("software RDMA device (RC write, 1 QP, %s iterations) beside memcpy\n", strIters.c_str());
    std::printf("%10s %14s %14s %9s   %s\n", "bytes", "device MiB/s", "memcpy MiB/s", "share", "goal");
    bool bMet = true;
    double dPrev = 0;
    for (const auto& [nSize, dDev] : mDevice)
    {
        const double dCopy = MemcpyMiBs(nSize);
        const double dShare = dCopy > 0 ? 100.0 * dDev / dCopy : 0;
        std::string strGoal;
        bool bOk = true;
        if (nSize >= (1 << 20))
        {
            strGoal = ">= 50 %";
            bOk = dShare >= 50;
        }
        else if (nSize == 4096)
        {
            strGoal = ">= 10 %";
            bOk = dShare >= 10;
        }
        // A result measured over nothing is a failure. Beside the size before it (half as large), a
        // size is out of line when it moves less than half as many bytes a second, or when that
        // smaller size took over twice as long per message: either runs 2x slower than it should.
        const bool bInLine = dDev > 0 && (dPrev == 0 || (2 * dDev >= dPrev && dDev <= 4 * dPrev));
        if (!bInLine) strGoal += std::string(strGoal.empty() ? "" : ", ") + "within 2x of the size before: NOT met";
        else if (!strGoal.empty()) strGoal += bOk ? ": met" : ": NOT met";
        bMet &= bOk && bInLine;
        std::printf("%10llu %14.1f %14.1f %8.2f%%   %s\n", static_cast<unsigned long long>(nSize), dDev, dCopy, dShare,
                    strGoal.c_str());
        dPrev = dDev;
    }
    std::printf("goals %s\n", bMet ? "met" : "NOT met");
    return 0;
}
