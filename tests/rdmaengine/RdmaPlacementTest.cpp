// The software RDMA device's threads and the processors they may run on: a device thread woken on
// the processor of the peer thread that rang it moves to another one, so that the two do not take
// turns on one, but it keeps the set of processors its process allows. Both sides run on the same
// two processors, where a wake-up on the ringer's processor is common; the client rings until the
// server's device says it moved a thread off, so the check never passes on a move that never
// happened. The threads take shorter turns than others, but keep their process's niceness (a
// privileged process could otherwise raise them above it).
#include <gtest/gtest.h>
#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <fstream>
#include <thread>

#include "EngineTestSupport.h"
#include "SimTestFixture.h"

namespace {

using namespace qktest;

class RdmaPlacementTest : public qktools::sim::CSimFixture
{
};

// The first two processors this process may run on, or false when it has fewer.
bool TwoProcessors(cpu_set_t& stTwo)
{
    cpu_set_t stAll;
    if (::sched_getaffinity(0, sizeof(stAll), &stAll) != 0) return false;
    CPU_ZERO(&stTwo);
    int nFound = 0;
    for (int i = 0; i < CPU_SETSIZE && nFound < 2; ++i)
        if (CPU_ISSET(i, &stAll))
        {
            CPU_SET(i, &stTwo);
            ++nFound;
        }
    return nFound == 2;
}

constexpr int kNice = 5;

// "ok", or the last device thread whose processors differ from stWant or whose niceness is not kNice.
std::string DeviceThreadsMay(const cpu_set_t& stWant)
{
    DIR* pDir = ::opendir("/proc/self/task");
    if (pDir == nullptr) return "no task list";
    std::string strBad;
    int nSeen = 0;
    while (dirent* p = ::readdir(pDir))
    {
        if (p->d_name[0] == '.') continue;
        std::ifstream oIn(std::string("/proc/self/task/") + p->d_name + "/comm");
        std::string strName;
        std::getline(oIn, strName);
        if (strName.rfind("qkrdma", 0) != 0) continue;
        ++nSeen;
        cpu_set_t st;
        const int nTid = std::stoi(p->d_name);
        if (::sched_getaffinity(nTid, sizeof(st), &st) != 0 || !CPU_EQUAL(&st, &stWant))
            strBad = strName + " may run on " + std::to_string(CPU_COUNT(&st)) + " processors";
        errno = 0;
        const int nNice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(nTid));
        if (nNice != kNice || errno != 0) strBad = strName + " runs at niceness " + std::to_string(nNice);
    }
    ::closedir(pDir);
    if (nSeen == 0) return "no device thread";
    return strBad.empty() ? "ok" : strBad;
}

// DeviceThreadsMay once no thread is in the middle of a move: a thread moving off a processor runs
// on one processor fewer between its two affinity calls, and a busy host can hold it there for a
// while. What counts is the set it comes back to; one that never comes back still fails.
std::string DeviceThreadsSettleOn(const cpu_set_t& stWant)
{
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string str = DeviceThreadsMay(stWant);
    while (str != "ok" && std::chrono::steady_clock::now() < tEnd)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        str = DeviceThreadsMay(stWant);
    }
    return str;
}

// The server: answers 'Y' to each question once its device has moved a thread off its ringer's
// processor, 'N' before; reports its threads' processors once the client is done.
int Server(int nSock, int nExtra, const cpu_set_t& stTwo)
{
    if (::sched_setaffinity(0, sizeof(stTwo), &stTwo) != 0 || ::setpriority(PRIO_PROCESS, 0, kNice) != 0) return 10;
    test_params p = EngineParams(SERVER, RC, WRITE);
    test_context c;
    std::vector<qp_dest> vPeer;
    if (const int n = OpenAndConnect(c, p, nSock, vPeer); n != 0) return n;
    auto pfnEnable = Hook<void (*)(int)>("qksim_rdma_trace_enable");
    auto pfnTake = Hook<size_t (*)(char*, size_t)>("qksim_rdma_trace_take");
    if (pfnEnable == nullptr || pfnTake == nullptr) return 11;
    pfnEnable(1);
    bool bMoved = false;
    for (char cAsk = 0; ReadAll(nSock, &cAsk, 1) && cAsk == '?';)
    {
        char acTrace[4096];
        pfnTake(acTrace, sizeof(acTrace));
        bMoved |= std::strstr(acTrace, "moved off processor") != nullptr;
        if (!WriteAll(nSock, bMoved ? "Y" : "N", 1)) return 20;
    }
    WriteText(nExtra, DeviceThreadsSettleOn(stTwo));
    return destroy_test_resources(&c, &p) == 0 ? 0 : 21;
}

TEST_F(RdmaPlacementTest, DeviceThreadsKeepTheProcessorsTheirProcessAllows)
{
    cpu_set_t stTwo;
    if (!TwoProcessors(stTwo)) GTEST_SKIP() << "needs two processors";
    const T_PAIR_RESULT st = RunPair(
        [&](int nSock, int nExtra) { return Server(nSock, nExtra, stTwo); },
        [&](int nSock, int nExtra) {
            if (::sched_setaffinity(0, sizeof(stTwo), &stTwo) != 0 || ::setpriority(PRIO_PROCESS, 0, kNice) != 0) return 10;
            test_params p = EngineParams(CLIENT, RC, WRITE);
            test_context c;
            std::vector<qp_dest> vPeer;
            if (const int n = OpenAndConnect(c, p, nSock, vPeer); n != 0) return n;
            // Bursts with pauses between them, each long enough for the responder to sleep: every
            // burst wakes it, until a wake-up came on the ringer's processor (a bound only a device
            // that never moves its threads reaches).
            char cMoved = 'N';
            for (int nBurst = 0; nBurst < 20 || (cMoved != 'Y' && nBurst < 20000); ++nBurst)
            {
                const ibv_sge stSge{reinterpret_cast<uintptr_t>(c.bufs[0]), 64, c.mrs[0]->lkey};
                for (int i = 0; i < 50; ++i)
                    if (PostWrite(c, vPeer[0], stSge, 0, i == 49 ? IBV_SEND_SIGNALED : 0) != 0) return 30;
                const std::vector<ibv_wc> v = PollN(c.send_cq, 1);
                if (v.size() != 1 || v[0].status != IBV_WC_SUCCESS) return 40;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                if (!WriteAll(nSock, "?", 1) || !ReadAll(nSock, &cMoved, 1)) return 41;
            }
            WriteText(nExtra, DeviceThreadsSettleOn(stTwo) +
                                  (cMoved == 'Y' ? "" : ", the server's device never moved a thread"));
            if (!WriteAll(nSock, "D", 1)) return 50;
            return destroy_test_resources(&c, &p) == 0 ? 0 : 51;
        });
    ASSERT_EQ(st.stClient.nStatus, 0) << st.stClient.sOut << st.stClient.sErr;
    ASSERT_EQ(st.stServer.nStatus, 0) << st.stServer.sOut << st.stServer.sErr;
    EXPECT_EQ(st.stClient.sExtra, "ok");
    EXPECT_EQ(st.stServer.sExtra, "ok");
}

}  // namespace
