/*
 * Gives byte access to one die's memory file through shared mappings of 1 GiB windows. Open checks
 * the file's kind and size before anything is mapped, and later calls need the descriptor it
 * leaves. Write and short reads are split at window borders and copied through WindowAt, Span
 * hands out a pointer into one window, and reads of 4096 bytes or more use the descriptor instead.
 */
#include "SimDieMemory.h"

#include "SimHostFiles.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qktools::sim {

std::string DieMemoryFileProblem(const struct stat& st)
{
    if (!S_ISREG(st.st_mode))
        return "not a regular file";
    if (static_cast<uint64_t>(st.st_size) < QK_SIM_DIE_FILE_SIZE)
        return std::to_string(st.st_size) + " bytes, shorter than the " + std::to_string(QK_SIM_DIE_FILE_SIZE) +
               " of a die's memory";
    return std::string();
}

int CSimDieMemory::Open(const std::string& strDir, const std::string& strRel, bool bCreate)
{
    // O_NONBLOCK keeps the open from waiting on a special file, which the kind check then refuses.
    m_oFd.Reset(OpenBelowHost(strDir, strRel, O_RDWR | O_NONBLOCK | (bCreate ? O_CREAT : 0)));
    if (!m_oFd.IsOpen())
        return -errno;
    if (bCreate && ::ftruncate(m_oFd.Get(), static_cast<off_t>(QK_SIM_DIE_FILE_SIZE)) != 0)
        return -errno;
    struct stat st;
    if (::fstat(m_oFd.Get(), &st) != 0)
        return -errno;
    if (!DieMemoryFileProblem(st).empty())
    {
        // With the descriptor dropped, later reads and writes return -EBADF and Span returns null.
        m_oFd.Reset();
        return -EINVAL;
    }
    return 0;
}

uint8_t* CSimDieMemory::WindowAt(uint64_t nWindow)
{
    // Two threads touching a window first would otherwise both map it. The pointer stays valid
    // after the lock is released, because a mapped window is not replaced.
    std::lock_guard lk(m_mtx);
    CSimFileMapping& oWindow = m_aoWindow[nWindow];
    if (!oWindow.IsMapped())
    {
        // The file is 128 GiB + 65 MiB, so window 128, the last, is only 65 MiB long.
        const uint64_t nLen = std::min<uint64_t>(kWindow, QK_SIM_DIE_FILE_SIZE - nWindow * kWindow);
        oWindow = MapHostFile(m_oFd.Get(), nLen, static_cast<off_t>(nWindow * kWindow), this);
    }
    return oWindow.Bytes();
}

template <class F>
int CSimDieMemory::ForEachPiece(uint64_t nOffset, size_t nLen, F&& fnPiece)
{
    if (!m_oFd.IsOpen())
        return -EBADF;
    // Written as a subtraction because nOffset + nLen could wrap around; the first test keeps the
    // subtraction itself from doing so.
    if (nOffset > QK_SIM_DIE_FILE_SIZE || nLen > QK_SIM_DIE_FILE_SIZE - nOffset)
        return -EFAULT;
    size_t nDone = 0;
    while (nDone < nLen)
    {
        const uint64_t nAt = nOffset + nDone;
        uint8_t* pWindow = WindowAt(nAt / kWindow);
        if (!pWindow)
            return -ENOMEM;
        // For 100 bytes starting 16 before a window's end, the pieces are 16 and then 84 at offset
        // 0 of the next window. A failure on a later piece leaves the earlier ones copied.
        const size_t nPiece = static_cast<size_t>(std::min<uint64_t>(nLen - nDone, kWindow - nAt % kWindow));
        if (const int nRet = fnPiece(pWindow + nAt % kWindow, nDone, nPiece); nRet != 0)
            return nRet;
        nDone += nPiece;
    }
    return 0;
}

int CSimDieMemory::Read(uint64_t nOffset, void* pvDst, size_t nLen)
{
    auto* pb = static_cast<uint8_t*>(pvDst);
    // A transfer of whole pages (a DMA, a log ring's span) is copied by the kernel from the file's
    // pages, which the writer's mapping shares: through this process's window, each page the
    // firmware wrote since would first have to be mapped here, one fault a page.
    if (nLen >= kPreadFrom && m_oFd.IsOpen() && nOffset <= QK_SIM_DIE_FILE_SIZE && nLen <= QK_SIM_DIE_FILE_SIZE - nOffset)
    {
        size_t nDone = 0;
        while (nDone < nLen)
        {
            const ssize_t n = ::pread(m_oFd.Get(), pb + nDone, nLen - nDone, static_cast<off_t>(nOffset + nDone));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return -errno;
            if (n == 0)
            {
                // No fault occurs on this path, so the cut is recorded by hand. The mark comes
                // before the count: whoever sees the new count also sees Cut() true.
                m_bCut.store(true, std::memory_order_release);   // the span lies inside a whole file
                NoteFileCut();
                return -EFAULT;
            }
            nDone += static_cast<size_t>(n);
        }
        return 0;
    }
    return ForEachPiece(nOffset, nLen, [pb](uint8_t* p, size_t nAt, size_t n) {
        std::memcpy(pb + nAt, p, n);
        return 0;
    });
}

int CSimDieMemory::Write(uint64_t nOffset, const void* pvSrc, size_t nLen)
{
    const auto* pb = static_cast<const uint8_t*>(pvSrc);
    return ForEachPiece(nOffset, nLen, [pb](uint8_t* p, size_t nAt, size_t n) {
        std::memcpy(p, pb + nAt, n);
        return 0;
    });
}

uint8_t* CSimDieMemory::Span(uint64_t nOffset, size_t nLen)
{
    if (!m_oFd.IsOpen() || nOffset > QK_SIM_DIE_FILE_SIZE || nLen > QK_SIM_DIE_FILE_SIZE - nOffset)
        return nullptr;
    // Compares the windows of the first and last byte, so 16 bytes ending exactly at a border
    // still qualify; a zero length must not underflow.
    if (nOffset / kWindow != (nOffset + (nLen ? nLen - 1 : 0)) / kWindow)
        return nullptr;
    uint8_t* p = WindowAt(nOffset / kWindow);
    return p ? p + nOffset % kWindow : nullptr;
}

} // namespace qktools::sim
