// The SIGBUS handler of the host files' mappings: a cut file of ours reads as zeros and is marked,
// a fault anywhere else still ends the process as it would have without the handler.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "SimFileMaps.h"
#include "log/Owners.h"

using namespace qktools;

namespace {

constexpr size_t knLen = 4 * 4096;

/// A file of knLen bytes in memory, each byte 7.
CUniqueFd FileOfSevens()
{
    CUniqueFd oFd(::memfd_create("qktest-hostfile", MFD_CLOEXEC));
    if (oFd.IsOpen() && ::ftruncate(oFd.Get(), knLen) == 0)
    {
        const std::string str(knLen, '\7');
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

// The fault of a mapping that is not a host file's goes on to the handler before ours, or to the
// default action: the process must not read zeros there, nor take the fault for ever.
TEST(CHostFileMapsDeathTest, FaultElsewhereStillEndsTheProcess)
{
    // By SIGBUS, or with 1 after a sanitizer's report of it; not by the alarm, which ends a process
    // that takes the fault again and again.
    const auto fnDiedOfTheFault = [](int nStatus) {
        return WIFSIGNALED(nStatus) ? WTERMSIG(nStatus) == SIGBUS : WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 1;
    };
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
        fnDiedOfTheFault, "");
}
