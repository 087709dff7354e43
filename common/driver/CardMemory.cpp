/*
 * Moves data between host buffers and card memory, by DMA for page-sized spans or by small request
 * pieces. The DMA calls widen the range to an aligned span, then either let the driver copy to
 * host memory or go through a mapped dma-buf, depending on the driver's capability bits. Reads
 * reuse dma-bufs from a shared cache and bounce buffers kept by each thread; writes take a new
 * dma-buf each time. The piecewise calls share one loop and differ only in the request code. Each
 * transfer opens the driver node for itself.
 */
#include "driver/CardMemory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "driver/DmaBufCache.h"
#include "driver/DriverProperty.h"
#include "driver/DriverRequest.h"
#include "driver/MemoryRecords.h"
#include "driver/RequestCodes.h"
#include "driver/SysPort.h"
#include "log/FileUtil.h"
#include "log/LogManager.h"

namespace qktools {

namespace {

constexpr uint64_t k4K = 0x1000;
// MAP_FAILED as a number, for the log line of a failed mapping: all bits set, whatever the cause.
const unsigned long long kMapFailed = reinterpret_cast<uintptr_t>(MAP_FAILED);

bool UseDriverCopy()
{
    // Both low bits must be set: 3 and 7 select the driver's copy, 1 and 2 do not. The word comes
    // from the shared driver property, so the choice is the same for every die.
    return (CDriverProperty::GetInstance()->m_tBaseInfo.tools_capability & 3) == 3;
}

/// The 4 KiB-aligned span of a transfer: offset into it, aligned address, page-rounded size.
struct T_SPAN
{
    uint64_t nOffset;
    uint64_t nAligned;
    uint64_t nSize;
};

// The start is rounded down to 4 KiB and the size up to the host's page size. With 4 KiB pages,
// address 0x12345 and length 0x1000 give offset 0x345, aligned address 0x12000 and size 0x2000,
// because the range crosses a page boundary. The length must be positive, as a negative one would
// turn into a huge unsigned value; ArgsOk sees to that beforehand.
T_SPAN SpanOf(uint64_t nAddress, int nLen)
{
    // Falls back to 4096 if the page size cannot be had, which also keeps the division below from
    // a zero divisor.
    const uint64_t nPage = static_cast<uint64_t>(GetPageSize() > 0 ? GetPageSize() : 4096);
    T_SPAN st;
    st.nOffset = nAddress & (k4K - 1);
    st.nAligned = nAddress & ~(k4K - 1);
    st.nSize = (st.nOffset + static_cast<uint64_t>(nLen) + nPage - 1) / nPage * nPage;
    return st;
}

bool ArgsOk(const void* pvBuf, int nLen)
{
    if (nLen > 0 && pvBuf)
        return true;
    LOG_PRINT(DEBUG, "parameter check failed. buf=%p buf_size_byte=%d\n", pvBuf, nLen);
    return false;
}

bool NodeOpen(const CNodeFd& oFd)
{
    if (oFd.IsOpen())
        return true;
    LOG_PRINT(DEBUG, "can not open qktools.\n");
    return false;
}

// Writes must start and end on 4 KiB boundaries. An unaligned start would bring bytes before the
// caller's address into the span, and no write path reads the card first to preserve them. A
// length of 0 passes here, so ArgsOk has to run before.
bool AlignOk(uint64_t nAddress, int nLen)
{
    if (static_cast<uint64_t>(nLen) % k4K != 0)
    {
        LOG_PRINT(ERROR, "dma_write_buf size must be align with 4K Byte");
        return false;
    }
    if (nAddress % k4K != 0)
    {
        LOG_PRINT(ERROR, "dma_write_buf address must be align with 4K Byte");
        return false;
    }
    return true;
}

/// Maps a dma-buf for the transfer, with the ERROR line of a failed mapping.
bool Mapped(CDmaBuf& oBuf)
{
    if (oBuf.Map())
        return true;
    LOG_PRINT(ERROR, "dma map failed mem=0x%llx\n", kMapFailed);
    return false;
}

/// The driver-copy read's bounce buffer, kept by each thread: a fresh one per read costs its page
/// faults (and, being large, its own mapping and unmapping) every time.
class CBounceBuffer
{
public:
    /// At least nSize bytes, or null when they cannot be had.
    uint8_t* Get(size_t nSize) noexcept
    {
        // Grows only when needed and does not keep the old contents; new memory is uninitialised.
        // The pointer holds until the next Get or Trim on the same thread.
        if (nSize > m_nSize)
        {
            // The old block is freed before the new one is requested, so the two never exist
            // together. The size is cleared with it, so after a failed allocation the next call
            // tries again instead of trusting a stale size.
            m_pb.reset();
            m_nSize = 0;
            m_pb.reset(new (std::nothrow) uint8_t[nSize]);
            if (!m_pb)
                return nullptr;
            m_nSize = nSize;
        }
        return m_pb.get();
    }
    /// Gives back a buffer larger than any log ring span.
    void Trim() noexcept
    {
        // Buffers up to the cache's own limit stay for the next read; a single huge read does not
        // hold its memory for the life of the thread.
        if (m_nSize > CDmaBufCache::kMaxKeptSize)
        {
            m_pb.reset();
            m_nSize = 0;
        }
    }

private:
    std::unique_ptr<uint8_t[]> m_pb;
    size_t m_nSize = 0;
};

// One for each thread, so reads on different threads need no lock and cannot overwrite each
// other's data.
thread_local CBounceBuffer t_oBounce;

// Splits the transfer into requests of at most QK_MEM_PIECE_MAX bytes, moving the card address and
// the host pointer forward together. The length must be a multiple of 4; a length of 0 sends
// nothing and returns 0.
int PiecewiseTransfer(uint32_t nRequest, uint64_t nAddress, uint8_t* pbBuf, int nLen,
                      uint32_t nDieIndex)
{
    CNodeFd oFd;
    if (!NodeOpen(oFd))
        return -1;
    if (!pbBuf)
    {
        LOG_PRINT(ERROR, "buf addr error, is nullptr");
        return -1;
    }
    if (nLen % 4 != 0)
    {
        LOG_PRINT(ERROR, "write_buf must be align with 4Byte");
        return -1;
    }
    int nRet = 0;
    int64_t nOffset = 0;
    int64_t nRemaining = nLen;
    while (nRemaining > 0)
    {
        const uint32_t nPiece = static_cast<uint32_t>(nRemaining < QK_MEM_PIECE_MAX ? nRemaining : QK_MEM_PIECE_MAX);
        T_MEM_PIECE_CMD st{};
        st.die_index = nDieIndex;
        st.address = nAddress + static_cast<uint64_t>(nOffset);
        st.size = nPiece;
        st.host_addr = reinterpret_cast<uintptr_t>(pbBuf + nOffset);
        nRet = RequestChecked(oFd.Get(), nRequest, st);
        // Any result other than 0 stops the loop, a positive one too, unlike the DMA requests,
        // where only a negative result is a failure. Pieces already moved stay moved, and the
        // caller is not told how many there were.
        if (nRet != 0)
            break;
        nOffset += nPiece;
        nRemaining -= nPiece;
    }
    return nRet;
}

/// Asks the driver for a dma-buf over the span. @return 0 with nBufFd set, or the value the transfer
/// returns: the failed request's result, or the negative descriptor the driver answered with.
int AllocDmaBuf(int nNodeFd, const T_SPAN& stSpan, uint32_t nDieIndex, bool bWrite, int& nBufFd)
{
    T_DMA_ALLOC_CMD stAlloc{};
    stAlloc.size = static_cast<uint32_t>(stSpan.nSize);
    // Preset to an invalid descriptor, so a request that succeeds without filling the field in is
    // still caught by the test below.
    stAlloc.dma_buf_fd = -1;
    stAlloc.die_index = nDieIndex;
    const int nRet = RequestChecked(nNodeFd, QK_IOC_DMA_ALLOC, stAlloc);
    if (nRet < 0)
    {
        LOG_PRINT(ERROR, "dma alloc failed ret=%d\n", nRet);
        return nRet;
    }
    // A plain number with no owner yet: the caller must hand it to a CDmaBuf at once, or an early
    // return would leak it. bWrite only selects the log text.
    nBufFd = stAlloc.dma_buf_fd;
    if (nBufFd >= 0)
        return 0;
    if (bWrite)
        LOG_PRINT(ERROR, "dma alloc failed. alloc_cmd.dma_buf_fd= %d\n", nBufFd);
    else
        LOG_PRINT(ERROR, "dma alloc failed. alloc_cmd.dma_buf_fd=%d\n", nBufFd);
    return nBufFd;
}

// Starts the transfer between the dma-buf and the span's aligned address on the card. The size is
// that of the whole span, so the buffer has to be at least that large.
int StartDma(int nNodeFd, uint32_t nDirection, int nBufFd, const T_SPAN& stSpan, uint32_t nDieIndex)
{
    T_DMA_START_CMD stStart{};
    stStart.direction = nDirection;
    stStart.dma_buf_fd = nBufFd;
    stStart.address = stSpan.nAligned;
    stStart.size = static_cast<uint32_t>(stSpan.nSize);
    stStart.die_index = nDieIndex;
    const int nRet = RequestChecked(nNodeFd, QK_IOC_DMA_START, stStart);
    if (nRet < 0)
        LOG_PRINT(ERROR, "dma start failed ret=%d\n", nRet);
    return nRet;
}

/// The driver-copy request over the span: the host buffer (the bounce buffer on a read, the
/// caller's aligned buffer on a write) moves whole pages.
int TransRequest(int nNodeFd, uint32_t nDirection, const void* pvHost, const T_SPAN& stSpan,
                 uint32_t nDieIndex)
{
    T_DMA_TRANS_CMD st{};
    st.direction = nDirection;
    st.host_addr = reinterpret_cast<uintptr_t>(pvHost);
    st.address = stSpan.nAligned;
    st.size = static_cast<uint32_t>(stSpan.nSize);
    st.die_index = nDieIndex;
    st.tail = -1;
    const int nRet = RequestChecked(nNodeFd, QK_IOC_DMA_TRANS, st);
    if (nRet < 0)
        LOG_PRINT(ERROR, "dma trans failed: ret=%d\n", nRet);
    return nRet;
}

void TraceTrans(const char* pcWay, uint32_t nDieIndex, uint64_t nAddress, int nLen,
                const T_SPAN& stSpan, const void* pvBuf)
{
    LOG_PRINT(DEBUG,
              "dma trans %s: die_index= 0x%08x address= 0x%llx address_4k_align= 0x%llx buf_size_byte= %d "
              "buf_size_byte_align= %d align_offset= %llu buf= %p \n", pcWay, nDieIndex, static_cast<unsigned long long>(nAddress),
              static_cast<unsigned long long>(stSpan.nAligned), nLen, static_cast<int>(stSpan.nSize),
              static_cast<unsigned long long>(stSpan.nOffset), pvBuf);
}

} // namespace

int qktools_dma_read(uint64_t nAddress, void* pvBuf, int nLen, uint32_t nDieIndex)
{
    if (!ArgsOk(pvBuf, nLen))
        return -1;
    // Chosen before the node is opened, since the other path opens its own.
    if (UseDriverCopy())
        return qktools_dma_trans_read(nAddress, pvBuf, nLen, nDieIndex);
    CNodeFd oFd;
    if (!NodeOpen(oFd))
        return -1;
    const T_SPAN stSpan = SpanOf(nAddress, nLen);
    LOG_PRINT(DEBUG, "dma read address= 0x%llx buf_size_byte= %d buf_size_byte_align= %d \n",
              static_cast<unsigned long long>(nAddress), nLen, static_cast<int>(stSpan.nSize));
    LOG_PRINT(DEBUG, "buf=0x%p, buf_size_byte=0x%x\n", pvBuf, static_cast<unsigned>(nLen));
    CDmaBufCache* pCache = CDmaBufCache::GetInstance();
    // A mapped buffer from the cache saves the allocation and the mapping; an unmapped result
    // means there was none to reuse, and the block further down makes one.
    CDmaBuf oBuf = pCache->Take(nDieIndex, stSpan.nSize);
    int nRet = 0;
    if (oBuf.IsMapped())
    {
        nRet = StartDma(oFd.Get(), QK_DMA_DIR_READ, oBuf.Fd(), stSpan, nDieIndex);
        // A buffer the driver no longer knows (it was reloaded, or the host replaced) is dropped
        // and the read made as without one. Any other failure is the read's; the buffer goes too.
        if (nRet == -EBADF)
            oBuf.Reset();
        else if (nRet < 0)
            return nRet;
    }
    // Reached with an empty cache or after a stale buffer was dropped. The second start overwrites
    // nRet, so the -EBADF of the first attempt never gets to the caller.
    if (!oBuf.IsMapped())
    {
        int nBufFd = -1;
        if (const int nAlloc = AllocDmaBuf(oFd.Get(), stSpan, nDieIndex, false, nBufFd); nAlloc != 0)
            return nAlloc;
        // From here oBuf owns the descriptor, and the returns below release it.
        oBuf.Adopt(nBufFd, stSpan.nSize, nDieIndex);
        nRet = StartDma(oFd.Get(), QK_DMA_DIR_READ, nBufFd, stSpan, nDieIndex);
        if (nRet < 0)
            return nRet;
        if (!Mapped(oBuf))
            return -1;
    }
    // Skips the bytes the alignment added in front: for address 0x12345 the data begins 0x345 into
    // the buffer. Only nLen bytes are copied, so the rounding at the end never reaches the caller.
    std::memcpy(pvBuf, oBuf.Data() + stSpan.nOffset, static_cast<size_t>(nLen));
    // Given back only after the copy, since another thread may take the buffer from then on and
    // read other data into it. The failure returns above skip this, so a buffer from a failed read
    // is not cached.
    pCache->Give(std::move(oBuf));
    return nRet;
}

int qktools_dma_write(uint64_t nAddress, const void* pvBuf, int nLen, uint32_t nDieIndex)
{
    if (!ArgsOk(pvBuf, nLen))
        return -1;
    if (UseDriverCopy())
        return qktools_dma_trans_write(nAddress, pvBuf, nLen, nDieIndex);
    if (!AlignOk(nAddress, nLen))
        return -1;
    CNodeFd oFd;
    if (!NodeOpen(oFd))
        return -1;
    const T_SPAN stSpan = SpanOf(nAddress, nLen);
    LOG_PRINT(DEBUG, "dma write buf_size_byte_align= %d \n", static_cast<int>(stSpan.nSize));
    LOG_PRINT(DEBUG, "buf=0x%p, buf_size_byte=0x%x", pvBuf, static_cast<unsigned>(nLen));
    int nBufFd = -1;
    // A write does not ask the cache: its buffer is made here and goes with oBuf on return.
    if (const int nAlloc = AllocDmaBuf(oFd.Get(), stSpan, nDieIndex, true, nBufFd); nAlloc != 0)
        return nAlloc;
    CDmaBuf oBuf;
    oBuf.Adopt(nBufFd, stSpan.nSize, nDieIndex);
    if (!Mapped(oBuf))
        return -1;
    // The data must be in the buffer before the transfer starts, so here mapping and copying come
    // first; a read maps a new buffer only after its transfer.
    std::memcpy(oBuf.Data() + stSpan.nOffset, pvBuf, static_cast<size_t>(nLen));
    return StartDma(oFd.Get(), QK_DMA_DIR_WRITE, nBufFd, stSpan, nDieIndex);
}

int qktools_dma_trans_read(uint64_t nAddress, void* pvBuf, int nLen, uint32_t nDieIndex)
{
    if (!ArgsOk(pvBuf, nLen))
        return -1;
    CNodeFd oFd;
    if (!NodeOpen(oFd))
        return -1;
    const T_SPAN stSpan = SpanOf(nAddress, nLen);
    TraceTrans("read", nDieIndex, nAddress, nLen, stSpan, pvBuf);
    // A span of whole pages needs no bounce: the driver copies straight into the caller's buffer.
    const bool bWholePages = stSpan.nOffset == 0 && stSpan.nSize == static_cast<uint64_t>(nLen);
    uint8_t* pbHost = bWholePages ? static_cast<uint8_t*>(pvBuf) : t_oBounce.Get(stSpan.nSize);
    if (!pbHost)
    {
        LOG_PRINT(ERROR, "can not alloc memory %d bytes.\n", static_cast<int>(stSpan.nSize));
        return -1;
    }
    const int nRet = TransRequest(oFd.Get(), QK_DMA_DIR_READ, pbHost, stSpan, nDieIndex);
    // The bounce buffer is copied out only on success, so a failed read that used it leaves the
    // caller's buffer as it was.
    if (nRet >= 0)
    {
        if (!bWholePages)
            std::memcpy(pvBuf, pbHost + stSpan.nOffset, static_cast<size_t>(nLen));
        LOG_PRINT(DEBUG,
                  "dma trans read: memcpy buf= %p buf_align= 0x%llx align_offset= %llu buf_size_byte=%d \n", pvBuf, static_cast<unsigned long long>(stSpan.nAligned),
                  static_cast<unsigned long long>(stSpan.nOffset), nLen);
    }
    // Comes after the copy, since it may free the memory pbHost points to.
    t_oBounce.Trim();
    return nRet;
}

int qktools_dma_trans_write(uint64_t nAddress, const void* pvBuf, int nLen, uint32_t nDieIndex)
{
    // The order matters: ArgsOk rules out null and non-positive lengths before AlignOk takes the
    // remainder.
    if (!ArgsOk(pvBuf, nLen) || !AlignOk(nAddress, nLen))
        return -1;
    CNodeFd oFd;
    if (!NodeOpen(oFd))
        return -1;
    const T_SPAN stSpan = SpanOf(nAddress, nLen);
    TraceTrans("write", nDieIndex, nAddress, nLen, stSpan, pvBuf);
    const int nRet = TransRequest(oFd.Get(), QK_DMA_DIR_WRITE, pvBuf, stSpan, nDieIndex);
    if (nRet >= 0)
        LOG_PRINT(DEBUG, "dma trans write: buf= %p buf_size_byte=%d \n", pvBuf, nLen);
    return nRet;
}

// Empties the shared dma-buf cache only. The bounce buffers belong to their threads and are not
// touched.
void qktools_dma_release_buffers()
{
    CDmaBufCache::GetInstance()->DropAll();
}

// Null and length checks are left to the shared loop, which does not test the alignment of the
// card address.
int qktools_read_mem(uint64_t nAddress, void* pvBuf, int nLen, uint32_t nDieIndex)
{
    return PiecewiseTransfer(QK_IOC_READ_MEM, nAddress, static_cast<uint8_t*>(pvBuf), nLen, nDieIndex);
}

int qktools_write_mem(uint64_t nAddress, const void* pvBuf, int nLen, uint32_t nDieIndex)
{
    // The driver only reads the host side of a write piece.
    return PiecewiseTransfer(QK_IOC_WRITE_MEM, nAddress, static_cast<uint8_t*>(const_cast<void*>(pvBuf)),
                             nLen, nDieIndex);
}

// Follows the same rules as qktools_read_mem and differs only in the request code sent for each
// piece.
int qktools_read_mem2(uint64_t nAddress, void* pvBuf, int nLen, uint32_t nDieIndex)
{
    return PiecewiseTransfer(QK_IOC_READ_MEM2, nAddress, static_cast<uint8_t*>(pvBuf), nLen, nDieIndex);
}

int qktools_write_mem2(uint64_t nAddress, const void* pvBuf, int nLen, uint32_t nDieIndex)
{
    // The cast only fits the shared helper's signature, which serves both directions; the loop
    // itself does not write through the pointer.
    return PiecewiseTransfer(QK_IOC_WRITE_MEM2, nAddress, static_cast<uint8_t*>(const_cast<void*>(pvBuf)),
                             nLen, nDieIndex);
}

} // namespace qktools
