/*
 * Checks the owning wrappers for descriptors, mappings, C streams and malloc memory: a resource
 * has one owner at a time and is released when that owner ends. Ownership passes on by move, is
 * given up with Release and taken back with Reset or Adopt. The tests ask the kernel whether a
 * release took place, with fcntl for descriptors and msync for mappings.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "log/Owners.h"

using namespace qktools;

namespace {

bool IsOpenFd(int nFd)
{
    // F_GETFD only reads the descriptor's flags, so the probe changes nothing and fails with EBADF
    // on a closed number.
    return ::fcntl(nFd, F_GETFD) != -1;
}

} // namespace

TEST(Owners, DescriptorIsClosedOnceByItsLastOwner)
{
    int nFd = -1;
    {
        CUniqueFd oFirst(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(oFirst.IsOpen());
        nFd = oFirst.Get();
        CUniqueFd oSecond(std::move(oFirst));
        EXPECT_FALSE(oFirst.IsOpen());
        EXPECT_EQ(oSecond.Get(), nFd);
        oFirst = std::move(oSecond);   // back again: still one owner
        EXPECT_TRUE(IsOpenFd(nFd));
    }
    // Checked before anything else is opened, since the kernel may give the same number out again.
    EXPECT_FALSE(IsOpenFd(nFd));
    CUniqueFd oFailed(-1);   // a failed open is held, never closed
    EXPECT_FALSE(oFailed.IsOpen());
}

TEST(Owners, ReleasedDescriptorStaysOpenAndCleanupKeepsErrno)
{
    CUniqueFd oFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const int nFd = oFd.Release();
    EXPECT_FALSE(oFd.IsOpen());
    EXPECT_TRUE(IsOpenFd(nFd));
    oFd.Reset(nFd);
    errno = ENOSPC;   // what the caller is about to report
    oFd.Reset();
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_FALSE(IsOpenFd(nFd));
}

TEST(Owners, FailedMapIsNotMappedAndSaysWhy)
{
    errno = 0;
    // Descriptor -1 makes mmap fail, and errno must still hold the reason once Map has returned
    // its empty object.
    const CMapping oMap = CMapping::Map(-1, 4096, PROT_READ);
    EXPECT_FALSE(oMap.IsMapped());
    EXPECT_EQ(oMap.Get(), nullptr);
    EXPECT_EQ(oMap.Size(), 0u);
    EXPECT_EQ(errno, EBADF);
}

TEST(Owners, MappingMovesAndIsWritable)
{
    const CUniqueFd oFd(::memfd_create("owners-test", MFD_CLOEXEC));
    ASSERT_TRUE(oFd.IsOpen());
    ASSERT_EQ(::ftruncate(oFd.Get(), 8192), 0);
    CMapping oMap = CMapping::Map(oFd.Get(), 8192, PROT_READ | PROT_WRITE);
    ASSERT_TRUE(oMap.IsMapped());
    // Writing the last byte and reading it back through the descriptor shows that the full length
    // is mapped and that the pages are shared with the file.
    oMap.Bytes()[8191] = 0x5A;
    const CMapping oMoved(std::move(oMap));
    EXPECT_FALSE(oMap.IsMapped());
    EXPECT_EQ(oMoved.Size(), 8192u);
    uint8_t b = 0;
    ASSERT_EQ(::pread(oFd.Get(), &b, 1, 8191), 1);
    EXPECT_EQ(b, 0x5A);
}

// A C interface holds the mapping as a bare pointer between its allocate and free calls.
TEST(Owners, MappingHandedOutStaysAndIsUnmappedWhenTakenBack)
{
    const CUniqueFd oFd(::memfd_create("owners-test", MFD_CLOEXEC));
    ASSERT_TRUE(oFd.IsOpen());
    ASSERT_EQ(::ftruncate(oFd.Get(), 4096), 0);
    void* pv = nullptr;
    {
        CMapping oMap = CMapping::Map(oFd.Get(), 4096, PROT_READ | PROT_WRITE);
        ASSERT_TRUE(oMap.IsMapped());
        pv = oMap.Release();
        EXPECT_FALSE(oMap.IsMapped());
    }
    // msync fails with ENOMEM on an unmapped range, so it can probe the address where a plain
    // access would crash.
    EXPECT_EQ(::msync(pv, 4096, MS_ASYNC), 0) << "given away, not unmapped";
    static_cast<uint8_t*>(pv)[0] = 0x42;
    {
        const CMapping oBack = CMapping::Adopt(pv, 4096);
        EXPECT_EQ(oBack.Bytes()[0], 0x42);
    }
    errno = 0;
    EXPECT_EQ(::msync(pv, 4096, MS_ASYNC), -1);
    EXPECT_EQ(errno, ENOMEM) << "unmapped by the owner that took it back";
}

TEST(Owners, CloseFileReportsTheFinalFlush)
{
    FilePtr pFile(std::fopen("/dev/full", "w"));
    ASSERT_NE(pFile, nullptr);
    // The short text stays in the stream's buffer, so fputs succeeds and ENOSPC appears only when
    // closing flushes it.
    ASSERT_GT(std::fputs("lost in the buffer", pFile.get()), 0);
    EXPECT_EQ(CloseFile(pFile), -ENOSPC);
    EXPECT_EQ(pFile, nullptr);
    // The first call left the pointer null, so there is nothing to close and the result is 0.
    EXPECT_EQ(CloseFile(pFile), 0);
    MallocPtr<char> pText(static_cast<char*>(std::calloc(16, 1)));   // freed by its owner
    EXPECT_NE(pText, nullptr);
}
