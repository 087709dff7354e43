// Card-memory transfers: dma-buf allocation and DMA, the driver-copy path and memory pieces.

#include <sys/mman.h>
#include <unistd.h>

#include "SimHandlers.h"

namespace qktools::sim {

namespace {
constexpr uint64_t kMaxDmaBuf = 256ULL << 20;
constexpr uint64_t kPage = 4096;
} // namespace

int CreateDmaBuf(CSimRequest& oReq, uint32_t nDieIndex, uint64_t nSize, uint8_t** ppbBuf)
{
    if (nSize == 0 || nSize > kMaxDmaBuf)
        return -EINVAL;
    const int nFd = ::memfd_create("qksim-dmabuf", MFD_CLOEXEC);
    if (nFd < 0)
        return -errno;
    // The driver reaches the buffer's pages directly, as a card's DMA does, not through the
    // descriptor: a transfer is then one copy, without a system call per page.
    void* pv = MAP_FAILED;
    if (::ftruncate(nFd, static_cast<off_t>(nSize)) != 0 ||
        (pv = ::mmap(nullptr, nSize, PROT_READ | PROT_WRITE, MAP_SHARED, nFd, 0)) == MAP_FAILED)
    {
        const int nErr = errno;
        ::close(nFd);
        return -nErr;
    }
    T_SIM_FD stFd;
    stFd.pbBuf.reset(static_cast<uint8_t*>(pv), [nSize](uint8_t* pb) { ::munmap(pb, nSize); });
    if (ppbBuf)
        *ppbBuf = stFd.pbBuf.get();
    stFd.pHost = oReq.Fd().pHost;
    stFd.eKind = ESimFd::DmaBuf;
    stFd.strNode = "dma-buf";
    stFd.nDieIndex = nDieIndex;
    stFd.nSize = nSize;
    AdoptFd(nFd, std::move(stFd));
    return nFd;
}

int HandleDmaAlloc(CSimRequest& oReq)
{
    T_DMA_ALLOC_CMD st;
    int nErr = 0;
    if (!oReq.LoadWithDie(st, nErr))
        return nErr;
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
    const bool bRead = oReq.Code() == QK_IOC_READ_MEM || oReq.Code() == QK_IOC_READ_MEM2;
    void* pvHost = reinterpret_cast<void*>(st.host_addr);
    return bRead ? oReq.Host().ReadCard(*pDie, st.address, pvHost, st.size)
                 : oReq.Host().WriteCard(*pDie, st.address, pvHost, st.size);
}

} // namespace qktools::sim
