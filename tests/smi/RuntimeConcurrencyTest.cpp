// Runtime queries of several threads at once: each query keeps the arrays it fetched until it has
// read them, and no thread calls into the runtime library while another unloads it.

#include <atomic>
#include <thread>

#include "RuntimeTestSupport.h"
#include "smi/ProcessList.h"
#include "smi/RuntimeInfo.h"

using namespace qktools;
using namespace qktest;

namespace {

// Threads pick their device as t % 2, so with four of them two query each device at once. The
// unload test turns the last thread into the one that unloads.
constexpr int kThreads = 4;
constexpr int kRounds = 12;

// Device 1 has twice the memory figures of device 0 and one more process, so an answer read from
// another query's arrays gives a wrong number. With bRefuse set the driver declines and the
// queries go to the library.
T_RT_DESC Described(bool bRefuse)
{
    T_RT_DESC st;
    st.bRefuse = bRefuse;
    st.vDies = {T_RT_DIE{0, 10000, {{{1, 1}, {100, 10}, {100, 10}, {100, 10}, {100, 10}}}},
                T_RT_DIE{1, 20000, {{{1, 1}, {200, 20}, {200, 20}, {200, 20}, {200, 20}}}}};
    const uint32_t nSelf = static_cast<uint32_t>(::getpid());
    st.vProcs = {T_RT_PROC{0, nSelf, nSelf, 0, 0, {0, 1, 0, 0, 0}, ""},
                 T_RT_PROC{1, nSelf, nSelf, 0, 0, {0, 2, 0, 0, 0}, ""},
                 T_RT_PROC{1, 4194305, 4194305, 0, 0, {0, 3, 0, 0, 0}, ""}};
    return st;
}

/// Runs fnRound(thread, round) on kThreads threads; the count of rounds whose answers were wrong.
template <class F>
int WrongRounds(F&& fnRound)
{
    // Atomic because the threads add to it together; it is read after the joins, when no round can
    // still be running.
    std::atomic<int> nWrong{0};
    std::vector<std::thread> vThreads;
    for (int t = 0; t < kThreads; ++t)
        vThreads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r)
                if (!fnRound(t, r))
                    ++nWrong;
        });
    for (std::thread& o : vThreads)
        o.join();
    return nWrong.load();
}

} // namespace

TEST_F(CRuntimeFixture, DriverAnswersOfConcurrentQueriesStayTheirOwn)
{
    SetRuntime(Described(false));
    const int nWrong = WrongRounds([this](int t, int) {
        const uint32_t nDev = static_cast<uint32_t>(t % 2);
        uint64_t nTotal = 0;
        uint64_t nFree = 0;
        GetDdrTotalFree(nDev, &nTotal, &nFree, DieWord(nDev));
        std::vector<T_PROC_INFO> vList;
        GetProcessDdrList(nDev, &vList, DieWord(nDev), 0);
        // Zones 1 to 4 give 4 x 100 = 400 total and 4 x 10 = 40 free on device 0, doubled on
        // device 1. Zone 0 is left out, or the total would be 401.
        return nTotal == 400u * (nDev + 1) && nFree == 40u * (nDev + 1) && vList.size() == nDev + 1;
    });
    EXPECT_EQ(nWrong, 0);
}

TEST_F(CRuntimeFixture, LibraryIsNotUnloadedUnderAConcurrentQuery)
{
    SetRuntime(Described(true));
    const int nWrong = WrongRounds([this](int t, int) {
        const uint32_t nDev = static_cast<uint32_t>(t % 2);
        if (t == kThreads - 1)
        {
            std::string strVersion;
            GetAiVersion(strVersion, DieWord(nDev));   // loads, reads, unloads
            // The bare version proves the library answered, since the driver path puts "AIVersion:
            // " in front.
            return strVersion == "qkcc 2.4.1";
        }
        T_DDR_USAGE stUsage{};
        uint64_t nReserved = 0;
        GetDdrUsage(nDev, &stUsage, &nReserved, DieWord(nDev));
        std::vector<T_PROC_INFO> vList;
        GetProcessDdrListBasic(nDev, &vList, DieWord(nDev));
        // A query whose library vanished midway would miss its 10000 or 20000, or lose entries
        // from its process list.
        return stUsage.ddr_total_size == 10000u * (nDev + 1) && vList.size() == nDev + 1;
    });
    EXPECT_EQ(nWrong, 0);
}
