// Clock rate and test buffers of the RDMA engine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <cstdlib>
#include <fstream>
#include <string>

#include "rdmatest/RdmaCpuMhz.h"
#include "rdmatest/RdmaMemory.h"
#include "rdmatest/RdmaParams.h"

namespace {

// The process id in the name keeps test processes running at once apart. Within one process the
// name depends on pcName alone, so each test passes its own. Nothing is created here; callers
// write the file and unlink it.
std::string TempPath(const char* pcName)
{
    const char* pcTmp = std::getenv("TMPDIR");
    return std::string(pcTmp != nullptr ? pcTmp : "/tmp") + "/" + pcName + "." + std::to_string(::getpid());
}

TEST(RdmaCpuMhzTest, MeasuredClockAgreesWithCpuinfo)
{
    // Captured so that the text can be shown if the measured clock comes out as 0.
    testing::internal::CaptureStderr();
    // The second argument 1 drops the warning about cores with differing clocks, as CpuinfoRule
    // below shows; cores of a real machine may well differ.
    const double dReported = cpu_mhz_from_proc_file("/proc/cpuinfo", 1);
    const double dMhz = measure_cpu_mhz(1);
    const std::string sErr = testing::internal::GetCapturedStderr();
    if (dReported == 0)
    {
        // No "cpu MHz" line: nothing to compare with, and the clock is then 0.
        std::cout << "/proc/cpuinfo has no cpu MHz line; the clock is 0\n";
        EXPECT_EQ(dMhz, 0);
        return;
    }
    ASSERT_GT(dMhz, 0) << sErr;
    // The tolerance is relative: with 2000 MHz reported, anything from 1960 to 2040 passes.
    EXPECT_LE(std::fabs(dMhz - dReported) / dReported, 0.02) << dMhz << " vs " << dReported;
}

TEST(RdmaCpuMhzTest, CpuinfoRule)
{
    const std::string sPath = TempPath("cpuinfo");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before it is read. Of the three clocks the first, 2000, is the result; only the first
    // conflict, 2100, is reported and 2200 adds no second line.
    std::ofstream(sPath) << "processor\t: 0\ncpu MHz\t\t: 2000.000\nprocessor\t: 1\ncpu MHz\t\t: 2100.000\ncpu MHz\t\t: 2200.000\n";
    testing::internal::CaptureStderr();
    EXPECT_EQ(cpu_mhz_from_proc_file(sPath.c_str(), 0), 2000.0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Conflicting CPU frequency values detected: 2000.000000 != 2100.000000. CPU Frequency is not max.\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(cpu_mhz_from_proc_file(sPath.c_str(), 1), 2000.0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Opening the file again truncates it, so no clock line is left from the first content.
    std::ofstream(sPath) << "processor\t: 0\nmodel name\t: none\n";
    EXPECT_EQ(cpu_mhz_from_proc_file(sPath.c_str(), 0), 0.0);
    EXPECT_EQ(cpu_mhz_from_proc_file("/nonexistent/cpuinfo", 0), 0.0);
    ::unlink(sPath.c_str());

    // The second value wins while the two are close, the first once they are further apart: 2030
    // is 1.5% above 2000 and gives 2000, 2050 is 2.5% above and gives 2050. A 0 on either side
    // gives 0.
    EXPECT_EQ(cpu_mhz_choose(2030, 2000), 2000);
    EXPECT_EQ(cpu_mhz_choose(2050, 2000), 2050);
    EXPECT_EQ(cpu_mhz_choose(2050, 0), 0);
    EXPECT_EQ(cpu_mhz_choose(0, 2000), 0);
}

// Every field starts as zero, so a test sets only those its case depends on.
test_params Params()
{
    test_params st;
    std::memset(&st, 0, sizeof(st));
    return st;
}

TEST(RdmaMemoryTest, HostBufferIsAlignedAndZeroed)
{
    test_params stParams = Params();
    mem_backend* pst = host_mem_ops(&stParams);
    ASSERT_NE(pst, nullptr);
    EXPECT_EQ(pst->backend_init(pst), 0);
    void* pv = nullptr;
    bool bCanInit = false;
    // Odd starting values, so that even a write of 0 or -1 to these outputs would show.
    int nFd = -7;
    uint64_t nOffset = 77;
    ASSERT_EQ(pst->backend_alloc(pst, 4096, 10000, &nFd, &nOffset, &pv, &bCanInit), 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(pv) % 4096, 0u);
    EXPECT_TRUE(bCanInit);
    EXPECT_EQ(nFd, -7);   // dma-buf outputs untouched
    EXPECT_EQ(nOffset, 77u);
    const auto* pn = static_cast<const unsigned char*>(pv);
    // 10000 is not a multiple of 4096, so the count also covers the partly used last page.
    EXPECT_EQ(std::count(pn, pn + 10000, 0), 10000);
    EXPECT_EQ(pst->copy_in, &memcpy);
    EXPECT_EQ(pst->backend_free(pst, -1, pv, 10000), 0);
    EXPECT_EQ(pst->backend_destroy(pst), 0);
}

TEST(RdmaMemoryTest, MmapBufferMapsTheFileAtItsOffset)
{
    const std::string sPath = TempPath("rdma-mmap");
    {
        std::string s(8192, 'a');
        // The marker sits exactly at the mapped offset; a mapping that ignored the offset would
        // begin with "aaaa".
        s.replace(4096, 4, "WXYZ");
        std::ofstream(sPath) << s;
    }
    test_params stParams = Params();
    // A non-const copy, because data() of the const sPath gives no writable pointer. The
    // parameters hold only the pointer, so the string has to outlive their use.
    std::string sFile = sPath;
    stParams.mmap_file = sFile.data();
    stParams.mmap_offset = 4096;
    mem_backend* pst = mmap_mem_ops(&stParams);
    void* pv = nullptr;
    bool bCanInit = false;
    testing::internal::CaptureStdout();
    ASSERT_EQ(pst->backend_alloc(pst, 64, 4096, nullptr, nullptr, &pv, &bCanInit), 0);
    EXPECT_THAT(testing::internal::GetCapturedStdout(), testing::StartsWith("allocated mmap buffer of size 4096 at "));
    EXPECT_EQ(std::string(static_cast<const char*>(pv), 4), "WXYZ");
    EXPECT_EQ(pst->backend_free(pst, -1, pv, 4096), 0);
    pst->backend_destroy(pst);

    std::string sMissing = sPath + ".missing";
    stParams.mmap_file = sMissing.data();
    pst = mmap_mem_ops(&stParams);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // A failure is told twice: the cause with the file's name on stdout, the general message on
    // stderr.
    EXPECT_EQ(pst->backend_alloc(pst, 64, 4096, nullptr, nullptr, &pv, &bCanInit), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Couldn't allocate work buf.\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Unable to open '" + sMissing + "': No such file or directory\n");
    pst->backend_destroy(pst);
    ::unlink(sPath.c_str());
}

// One row: a span of nSize bytes from nOffset in an 8192-byte file, and whether the backend should
// map it.
struct T_MMAP_SPAN_CASE
{
    const char* pcName;
    uint64_t nOffset;
    uint64_t nSize;
    bool bMapped;
};

class RdmaMmapSpanTest : public testing::TestWithParam<T_MMAP_SPAN_CASE> {};

// A buffer that runs past the end of its 8 KiB file is refused: filling it would fault (SIGBUS).
TEST_P(RdmaMmapSpanTest, BufferMustLieWithinTheFile)
{
    const T_MMAP_SPAN_CASE& c = GetParam();
    std::string sPath = TempPath("rdma-mmap-span");
    std::ofstream(sPath) << std::string(8192, 'a');
    test_params stParams = Params();
    stParams.mmap_file = sPath.data();
    stParams.mmap_offset = c.nOffset;
    mem_backend* pst = mmap_mem_ops(&stParams);
    void* pv = nullptr;
    bool bCanInit = false;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int nRet = pst->backend_alloc(pst, 64, c.nSize, nullptr, nullptr, &pv, &bCanInit);
    const std::string sErr = testing::internal::GetCapturedStderr();
    const std::string sOut = testing::internal::GetCapturedStdout();
    if (c.bMapped)
    {
        ASSERT_EQ(nRet, 0) << sOut << sErr;
        // With offset 4096 and size 4096 this is byte 8191, the last one inside the file.
        static_cast<char*>(pv)[c.nSize - 1] = 'z';   // the last byte is the file's
        EXPECT_EQ(pst->backend_free(pst, -1, pv, c.nSize), 0);
    }
    else
    {
        EXPECT_EQ(nRet, 1);
        EXPECT_EQ(sErr, "Couldn't allocate work buf.\n");
        EXPECT_EQ(sOut, "Unable to mmap '" + sPath + "': " + std::to_string(c.nSize) + " bytes at offset " +
                            std::to_string(c.nOffset) + " run past its end (8192 bytes)\n");
    }
    pst->backend_destroy(pst);
    ::unlink(sPath.c_str());
}

// 4096 + 4096 = 8192 just fits, while 4096 + 4097 = 8193 is one byte too many. mmap itself accepts
// a span past the end of a file, so the refusal has to come from a check of the file's size.
INSTANTIATE_TEST_SUITE_P(Table, RdmaMmapSpanTest,
                         testing::Values(T_MMAP_SPAN_CASE{"EndsAtTheEnd", 4096, 4096, true},
                                         T_MMAP_SPAN_CASE{"OneByteLong", 4096, 4097, false},
                                         T_MMAP_SPAN_CASE{"StartsAtTheEnd", 8192, 4096, false},
                                         T_MMAP_SPAN_CASE{"LargerThanTheFile", 0, 65536, false}),
                         [](const testing::TestParamInfo<T_MMAP_SPAN_CASE>& i) { return std::string(i.param.pcName); });

// Huge pages come from the kernel's reserve; the test empties it, then reserves some, and puts the
// setting back as it found it.
class CHugePages
{
public:
    static constexpr const char* PATH = "/proc/sys/vm/nr_hugepages";
    CHugePages() { m_bRead = Read(m_nSaved); }
    // Runs on GTEST_SKIP and on a failed ASSERT too, since both return from the test body. If the
    // setting could not be read, there is nothing to put back.
    ~CHugePages()
    {
        if (m_bRead) Write(m_nSaved);
    }
    static bool Read(long& n)
    {
        std::ifstream f(PATH);
        return static_cast<bool>(f >> n);
    }
    // Reading the value back is part of the result: the kernel can accept the write yet reserve
    // fewer pages than asked. If 4 are requested and only 2 are found, this returns false.
    static bool Write(long n)
    {
        const int nFd = ::open(PATH, O_WRONLY);
        if (nFd < 0) return false;
        const std::string s = std::to_string(n);
        const bool bOk = ::write(nFd, s.data(), s.size()) == static_cast<ssize_t>(s.size());
        ::close(nFd);
        long nNow = -1;
        return bOk && Read(nNow) && nNow == n;
    }
    bool m_bRead = false;
    // Meaningful only while m_bRead is true.
    long m_nSaved = 0;
};

TEST(RdmaMemoryTest, HugePagesFailWithoutAReserveAndWorkWithOne)
{
    // Built before the first Write, so that it saves the machine's own setting and not the test's
    // 0.
    CHugePages oGuard;
    if (!oGuard.m_bRead || !CHugePages::Write(0))
        GTEST_SKIP() << "cannot set " << CHugePages::PATH << " (needs root and a writable /proc/sys): huge-page path not tested";
    test_params stParams = Params();
    stParams.use_hugepages = 1;
    mem_backend* pst = host_mem_ops(&stParams);
    void* pv = nullptr;
    bool bCanInit = false;
    testing::internal::CaptureStderr();
    EXPECT_EQ(pst->backend_alloc(pst, 4096, 100, nullptr, nullptr, &pv, &bCanInit), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Failed to allocate hugepages. Please configure hugepages\nFailed to allocate hugepage region.\n");
    testing::internal::CaptureStderr();
    // Called directly, the allocator prints only its own line; the second line above comes from
    // the backend around it.
    EXPECT_EQ(hugepage_alloc(4096, 100, &pv), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to allocate hugepages. Please configure hugepages\n");

    // A skip here comes after the failure path has already been checked.
    if (!CHugePages::Write(4))
        GTEST_SKIP() << "cannot reserve 4 huge pages through " << CHugePages::PATH << ": success path not tested";
    // The same backend is used again, so a failed allocation must not spoil it for the next one.
    ASSERT_EQ(pst->backend_alloc(pst, 4096, 100, nullptr, nullptr, &pv, &bCanInit), 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(pv) % RDMA_HUGEPAGE_SIZE, 0u);
    static_cast<char*>(pv)[RDMA_HUGEPAGE_SIZE - 1] = 1;   // the size was rounded up to a whole page
    EXPECT_TRUE(bCanInit);
    // The size given back is the 100 bytes requested, not the rounded one.
    EXPECT_EQ(pst->backend_free(pst, -1, pv, 100), 0);
    pst->backend_destroy(pst);
}

}  // namespace
