// Card-memory transfers: dma-buf allocation and DMA, the driver-copy path and memory pieces.

#include <sys/mman.h>
#include <unistd.h>

#include <memory>

#include "SimHandlers.h"
#include "log/Owners.h"

namespace qktools::sim {

namespace {
// Upper bound, 256 MiB, of one buffer and of one direct transfer. CreateDmaBuf tests it before the
// memfd exists, HandleDmaTrans before any host memory is touched.
constexpr uint64_t kMaxDmaBuf = 256ULL << 20;
constexpr uint64_t kPage = 4096;
} // namespace

// Returns the new descriptor number or -errno. The size is not rounded here: HandleDmaAlloc
// demands whole pages and FlagRdmaFd rounds up first. ppbBuf, when given, receives a bare pointer
// that does not itself keep the mapping alive.
int CreateDmaBuf(CSimRequest& oReq, uint32_t nDieIndex, uint64_t nSize, uint8_t** ppbBuf)
{
    if (nSize == 0 || nSize > kMaxDmaBuf)
        return -EINVAL;
    CUniqueFd oFd(::memfd_create("qksim-dmabuf", MFD_CLOEXEC));
    if (!oFd.IsOpen())
        return -errno;
    // A fresh memfd has length zero, so it has to grow before use: touching a mapped page beyond
    // the end of the file raises SIGBUS.
    if (::ftruncate(oFd.Get(), static_cast<off_t>(nSize)) != 0)
        return -errno;
    // The driver reaches the buffer's pages directly, as a card's DMA does, not through the
    // descriptor: a transfer is then one copy, without a system call per page.
    auto pMap = std::make_shared<CMapping>(CMapping::Map(oFd.Get(), nSize, PROT_READ | PROT_WRITE));
    if (!pMap->IsMapped())
        return -errno;
    T_SIM_FD stFd;
    stFd.pbBuf = std::shared_ptr<uint8_t>(pMap, pMap->Bytes());   // keeps the mapping while a view lives
    if (ppbBuf)
        *ppbBuf = stFd.pbBuf.get();
    // Ties the buffer to the requesting descriptor's host; HandleDmaStart compares this pointer
    // and answers -EBADF for a buffer of another host.
    stFd.pHost = oReq.Fd().pHost;
    stFd.eKind = ESimFd::DmaBuf;
    stFd.strNode = "dma-buf";
    stFd.nDieIndex = nDieIndex;
    stFd.nSize = nSize;
    AdoptFd(oFd.Get(), std::move(stFd));
    return oFd.Release();   // closed by the port's Close from here
}

int HandleDmaAlloc(CSimRequest& oReq)
{
    T_DMA_ALLOC_CMD st;
    int nErr = 0;
    if (!oReq.LoadWithDie(st, nErr))
        return nErr;
    // Zero passes this test, as 0 % 4096 is 0; CreateDmaBuf is what refuses it.
    if (st.size % kPage != 0)
        return -EINVAL;
    const int nFd = CreateDmaBuf(oReq, st.die_index, st.size);
    if (nFd < 0)
        return nFd;
    st.dma_buf_fd = nFd;
    return oReq.StoreArg(st);
}

int HandleDmaStart(CSimRequest& oReq)
{
    T_DMA_START_CMD st;
    int nErr = 0;
    const T_SIM_DIE* pDie = oReq.LoadWithDie(st, nErr);
    if (!pDie)
        return nErr;
    T_SIM_FD stBuf;
    if (!LookupFd(st.dma_buf_fd, stBuf) || stBuf.eKind != ESimFd::DmaBuf || stBuf.pHost != oReq.Fd().pHost)
        return -EBADF;
    if (st.address % kPage != 0 || st.size == 0 || st.size > stBuf.nSize || st.direction > QK_DMA_DIR_READ)
        return -EINVAL;
    // The subtraction avoids a sum that could wrap, and the first test keeps it from going below
    // zero. An address equal to QK_SIM_CARD_SPACE leaves no room and fails, because the size is at
    // least 1 by now.
    if (st.address > QK_SIM_CARD_SPACE || st.size > QK_SIM_CARD_SPACE - st.address)
        return -EFAULT;
    CSimDieMemory* pMem = oReq.Host().DieMemory(pDie->nSeq);
    if (!pMem)
        return -EIO;
    return st.direction == QK_DMA_DIR_READ ? pMem->Read(st.address, stBuf.pbBuf.get(), st.size)
                                           : pMem->Write(st.address, stBuf.pbBuf.get(), st.size);
}

int HandleDmaTrans(CSimRequest& oReq)
{
    T_DMA_TRANS_CMD st;
    int nErr = 0;
    const T_SIM_DIE* pDie = oReq.LoadWithDie(st, nErr);
    if (!pDie)
        return nErr;
    if (st.address % kPage != 0 || st.size == 0 || st.size % kPage != 0 || st.size > kMaxDmaBuf ||
        st.direction > QK_DMA_DIR_READ)
        return -EINVAL;
    if (st.host_addr == 0)
        return -EFAULT;
    void* pvHost = reinterpret_cast<void*>(st.host_addr);
    return st.direction == QK_DMA_DIR_READ ? oReq.Host().ReadCard(*pDie, st.address, pvHost, st.size)
                                           : oReq.Host().WriteCard(*pDie, st.address, pvHost, st.size);
}

int HandleMemPiece(CSimRequest& oReq)
{
    T_MEM_PIECE_CMD st;
    int nErr = 0;
    const T_SIM_DIE* pDie = oReq.LoadWithDie(st, nErr);
    if (!pDie)
        return nErr;
    if (st.size > QK_MEM_PIECE_MAX || st.size % 4 != 0)
        return -EINVAL;
    if (st.host_addr == 0)
        return -EFAULT;
    // The request code alone gives the direction: these two copy from card to host, and any other
    // code routed here is a write. A new read code must be added to this test.
    const bool bRead = oReq.Code() == QK_IOC_READ_MEM || oReq.Code() == QK_IOC_READ_MEM2;
    void* pvHost = reinterpret_cast<void*>(st.host_addr);
    return bRead ? oReq.Host().ReadCard(*pDie, st.address, pvHost, st.size)
                 : oReq.Host().WriteCard(*pDie, st.address, pvHost, st.size);
}

} // namespace qktools::sim
