// The SIGBUS handler of the host files' mappings: a cut file of ours reads as zeros and is marked,
// a fault anywhere else still ends the process as it would have without the handler.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "SimFileMaps.h"
#include "log/Owners.h"

using namespace qktools;

namespace {

constexpr size_t knLen = 4 * 4096;

/// A file of nLen bytes in memory, each byte 7.
CUniqueFd FileOfSevens(size_t nLen = knLen)
{
    CUniqueFd oFd(::memfd_create("qktest-hostfile", MFD_CLOEXEC));
    if (oFd.IsOpen() && ::ftruncate(oFd.Get(), static_cast<off_t>(nLen)) == 0)
    {
        const std::string str(nLen, '\7');
        if (::pwrite(oFd.Get(), str.data(), str.size(), 0) == static_cast<ssize_t>(str.size()))
            return oFd;
    }
    return CUniqueFd();
}

} // namespace

TEST(CHostFileMaps, CutFileReadsAsZerosAndIsMarked)
{
    const CUniqueFd oFd = FileOfSevens();
    ASSERT_TRUE(oFd.IsOpen());
    const int nOwner = 0;
    const sim::CSimFileMapping oMap = sim::MapHostFile(oFd.Get(), knLen, 0, &nOwner);
    ASSERT_TRUE(oMap.IsMapped());
    const volatile uint8_t* pb = oMap.Bytes();
    EXPECT_EQ(pb[knLen - 1], 7);
    const uint64_t nCuts = sim::FileCutCount();
    EXPECT_FALSE(sim::OwnerCut(&nOwner));

    ASSERT_EQ(::ftruncate(oFd.Get(), 4096), 0);
    EXPECT_EQ(pb[4095], 7) << "the page before the cut is the file's still";
    EXPECT_EQ(pb[2 * 4096 + 5], 0);   // past the end: a fault, answered with zeros
    EXPECT_EQ(pb[knLen - 1], 0);
    EXPECT_TRUE(sim::OwnerCut(&nOwner));
    EXPECT_GT(sim::FileCutCount(), nCuts);
}

/// By SIGBUS, or with 1 after a sanitizer's report of it; not by the alarm, which ends a process
/// that takes the fault again and again.
bool DiedOfTheFault(int nStatus)
{
    return WIFSIGNALED(nStatus) ? WTERMSIG(nStatus) == SIGBUS : WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 1;
}

// The fault of a mapping that is not a host file's goes on to the handler before ours, or to the
// default action: the process must not read zeros there, nor take the fault for ever.
TEST(CHostFileMapsDeathTest, FaultElsewhereStillEndsTheProcess)
{
    EXPECT_EXIT(
        {
            ::alarm(60);
            const CUniqueFd oOurs = FileOfSevens();
            const int nOwner = 0;
            const sim::CSimFileMapping oMap = sim::MapHostFile(oOurs.Get(), knLen, 0, &nOwner);   // the handler is in
            const CUniqueFd oFd = FileOfSevens();
            const CMapping oOther = CMapping::Map(oFd.Get(), knLen, PROT_READ | PROT_WRITE);
            if (!oMap.IsMapped() || !oOther.IsMapped() || ::ftruncate(oFd.Get(), 0) != 0)
                std::_Exit(0);
            const volatile uint8_t* pb = oOther.Bytes();
            std::_Exit(pb[4096] == 0 ? 3 : 4);   // 3: the fault was swallowed
        },
        DiedOfTheFault, "");
}

/// By the fault's own SIGBUS: what the default action does with a fault the handler passes on.
bool DiedOfSigbus(int nStatus)
{
    return WIFSIGNALED(nStatus) && WTERMSIG(nStatus) == SIGBUS;
}

namespace {

std::atomic<uintptr_t> g_nHoldAt{0};
std::atomic<int> g_nStage{0};   // 1: the handler holds between its reads of the slot; 2: the slot was freed; 3: go on
std::atomic<bool> g_bUnmapped{false};   // the unmap under way has given its range back

/// The handler that passed the fault on returns only once the unmap gave the range back: a fault
/// taken again then would meet whatever the range has become.
void ReturnOnceUnmapped() noexcept
{
    while (!g_bUnmapped.load())
    {
    }
}

sim::T_HOST_FILE_HOOKS g_tHooks{
    [](uintptr_t nBase) noexcept {
        int nFirst = 0;
        if (nBase == g_nHoldAt.load() && g_nStage.compare_exchange_strong(nFirst, 1))
            while (g_nStage.load() < 3)
            {
            }
    },
    [](uintptr_t nBase) noexcept {
        if (nBase == g_nHoldAt.load())
            g_nStage.store(2);
    },
    ReturnOnceUnmapped, nullptr, nullptr};

/// The default action is what follows the handler, as in a program run without a sanitizer: set in
/// a process of its own before the handler is first put in.
void UnderTheDefaultAction()
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
}

} // namespace

struct T_RACE_CASE
{
    const char* pcName;
    size_t nNextLen;   // of the mapping that takes the freed slot
};

void PrintTo(const T_RACE_CASE& t, std::ostream* pOs) { *pOs << t.pcName; }

class CHostFileMapsRaceDeathTest : public ::testing::TestWithParam<T_RACE_CASE>
{
};

// A fault in a cut mapping races its unmap: between the handler's reads of its slot, the mapping is
// unmapped and another one takes the slot. The handler must map no zero pages from the first
// mapping's base over the second one's length (past the first, over whatever lies there) nor over
// the second one should it take the first one's range, and must not mark it cut: the fault, on a
// mapping being unmapped, ends the process as without the handler, by its SIGBUS also when the
// range is given back before the handler has returned. Held between the reads by the handler's
// hook, released once the slot is taken.
TEST_P(CHostFileMapsRaceDeathTest, FaultRacingAnUnmapMapsNothingOfTheSlotsNextMapping)
{
    const size_t nNextLen = GetParam().nNextLen;
    UnderTheDefaultAction();
    EXPECT_EXIT(
        {
            ::alarm(60);
            ::signal(SIGBUS, SIG_DFL);
            const CUniqueFd oFirst = FileOfSevens();
            const int nFirstOwner = 0;
            const int nNextOwner = 0;
            auto pFirst = std::make_unique<sim::CSimFileMapping>(sim::MapHostFile(oFirst.Get(), knLen, 0, &nFirstOwner));
            if (!pFirst->IsMapped() || ::ftruncate(oFirst.Get(), 0) != 0)
                std::_Exit(5);
            g_nHoldAt = reinterpret_cast<uintptr_t>(pFirst->Get());
            sim::SetHostFileHooks(&g_tHooks);
            const volatile uint8_t* pb = pFirst->Bytes();
            std::thread oFault([pb] { (void)pb[4096]; });
            while (g_nStage.load() < 1)
            {
            }
            std::thread oUnmap([&pFirst] {
                pFirst.reset();
                g_bUnmapped = true;
            });
            while (g_nStage.load() < 2)
            {
            }
            const CUniqueFd oNextFile = FileOfSevens(nNextLen);
            const sim::CSimFileMapping oNext = sim::MapHostFile(oNextFile.Get(), nNextLen, 0, &nNextOwner);
            g_nStage.store(3);
            oFault.join();
            oUnmap.join();
            std::fprintf(stderr, "next mapping marked cut: %d\n", sim::OwnerCut(&nNextOwner) ? 1 : 0);
            std::_Exit(3);   // the fault was taken for a cut
        },
        DiedOfSigbus, "");
}

const T_RACE_CASE kaRace[] = {
    {"LongerMappingTakesTheSlot", 4 * knLen},
    // Of the same length, it may take the range too, were it given back before the handler is done.
    {"MappingOfTheSameLengthTakesTheSlot", knLen},
};

INSTANTIATE_TEST_SUITE_P(HostFileMaps, CHostFileMapsRaceDeathTest, ::testing::ValuesIn(kaRace),
                         [](const auto& o) { return std::string(o.param.pcName); });

namespace {

std::atomic<int> g_nChange{0};   // 1: the unmap holds in its slot's change; 2: the handler waits for its end; 3: go on

sim::T_HOST_FILE_HOOKS g_tChangeHooks{
    nullptr, nullptr, ReturnOnceUnmapped,
    [](uintptr_t nBase) noexcept {
        if (nBase != g_nHoldAt.load())
            return;
        g_nChange.store(1);
        while (g_nChange.load() < 3)
        {
        }
    },
    []() noexcept {
        int nHeld = 1;
        g_nChange.compare_exchange_strong(nHeld, 2);
    }};

} // namespace

// A fault in a cut mapping while its unmap is held in the middle of its slot's change, the base not
// yet taken out: the handler must not take what it reads of a slot half-way through a change, but
// wait for the change's end, find the mapping gone, and pass the fault on: the process ends by it,
// with no zero pages mapped over a range being given back.
TEST(CHostFileMapsChangeDeathTest, FaultDuringAnUnmapsChangeOfItsSlotWaitsForItsEnd)
{
    UnderTheDefaultAction();
    EXPECT_EXIT(
        {
            ::alarm(60);
            ::signal(SIGBUS, SIG_DFL);
            const CUniqueFd oFile = FileOfSevens();
            const int nOwner = 0;
            auto pMap = std::make_unique<sim::CSimFileMapping>(sim::MapHostFile(oFile.Get(), knLen, 0, &nOwner));
            if (!pMap->IsMapped() || ::ftruncate(oFile.Get(), 0) != 0)
                std::_Exit(5);
            g_nHoldAt = reinterpret_cast<uintptr_t>(pMap->Get());
            sim::SetHostFileHooks(&g_tChangeHooks);
            const volatile uint8_t* pb = pMap->Bytes();
            std::thread oUnmap([&pMap] {
                pMap.reset();
                g_bUnmapped = true;
            });
            while (g_nChange.load() < 1)
            {
            }
            std::atomic<bool> bFaultDone{false};
            std::thread oFault([pb, &bFaultDone] {
                (void)pb[4096];
                bFaultDone = true;
            });
            while (g_nChange.load() < 2 && !bFaultDone.load())
            {
            }
            const bool bWaited = g_nChange.load() == 2;
            g_nChange.store(3);
            oFault.join();
            oUnmap.join();
            std::fprintf(stderr, "the handler waited for the change: %d\n", bWaited ? 1 : 0);
            std::_Exit(3);   // the fault was taken for a cut
        },
        DiedOfSigbus, "");
}
