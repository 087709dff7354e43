// DDR tests of a die: a dma-buf with the test pattern, the firmware's write-and-compare run over it,
// and copies to another die (P2P) or within the die (D2D). The driver counts good and bad words.

#include <sys/mman.h>

#include <cerrno>
#include <cstring>

#include "device/SMI.h"
#include "driver/DeviceQuery.h"
#include "driver/SysPort.h"
#include "log/FileUtil.h"
#include "log/LogManager.h"

namespace qktools {

namespace {

/// Sends one DDR-test step: the block travels as both buffers of a transfer block with the channel's
/// ids. @return the request's result; nErrcode receives the driver's status.
int SendDdrTest(const T_SMI_DEVINFO& t, T_DDR_TEST_BLOCK& stBlock, int32_t& nErrcode)
{
    T_SMI_IOCTL_TRANS_DATA st{};
    st.dev_id = t.dev_id;
    st.die_id = t.die_id;
    st.die_index = t.die_index;
    // Input and output point at the same memory, so what the driver writes back, such as the
    // buffer's descriptor or the word counts, appears directly in the caller's stBlock.
    const uint64_t nAddr = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&stBlock));
    st.output_buf = T_SMI_BUF{sizeof stBlock, nAddr};
    st.input_buf = T_SMI_BUF{sizeof stBlock, nAddr};
    const int nRet = qktools_ddr_test(&st);
    // The status is copied out whatever the request returned. The block starts zeroed, so a driver
    // that sets no status leaves 0 here.
    nErrcode = st.errcode;
    return nRet;
}

} // namespace

// Returns 0 on success, the driver's negative status if it reports one, and -1 for a null pnFd, a
// failed request or a failed mapping. The caller owns the descriptor and gives it back through
// DdrTestFree.
int CSMI::DdrTestAllocBuffer(int* pnFd, const void* pvData, uint64_t nDataSize)
{
    LOG_PRINT(DEBUG, "data_size = %d\n", static_cast<int>(nDataSize));
    if (!pnFd)
        return -1;
    const uint64_t nPage = static_cast<uint64_t>(GetPageSize());
    // Rounds up to whole pages: with 4096-byte pages, 5000 bytes become 8192, while 4096 stays
    // 4096.
    const uint64_t nLen = (nDataSize + nPage - 1) / nPage * nPage;
    T_DDR_TEST_BLOCK st{};
    st.step = QK_DDR_TEST_STEP_BUFFER;
    st.src_die_index = m_tDevinfo.die_index;
    st.length = static_cast<uint32_t>(nLen);
    int32_t nErr = 0;
    const int nRet = SendDdrTest(m_tDevinfo, st, nErr);
    // Two failures are told apart: the request itself failing, and the request getting through
    // with a negative status from the driver.
    if (nRet < 0)
    {
        LOG_PRINT(ERROR, "pciefetch failed ,ret = %d\n", nRet);
        return -1;
    }
    if (nErr < 0)
    {
        LOG_PRINT(ERROR, "run ddr test d2d failed, errcode: %d.\n", nErr);
        return nErr;
    }
    // The descriptor is handed out before the mapping is tried, so *pnFd is set even when the
    // mapping fails and the call returns -1.
    const int nFd = st.dma_buf_fd;
    *pnFd = nFd;
    LOG_PRINT(DEBUG, "Dma buffer fd: %d.\n", nFd);
    const CPortMapping oMap = CPortMapping::Map(nFd, nLen, PROT_READ | PROT_WRITE);
    if (!oMap.IsMapped())
    {
        // Saved at once because the logging and strerror may change errno.
        const int nErrno = errno;
        LOG_PRINT(ERROR, "dma map failed mem=0x%llx,errorno: %d,error string: %s\n", 0ULL, nErrno, std::strerror(nErrno));
        return -1;
    }
    if (pvData)
    {
        LOG_PRINT(DEBUG, "data=0x%p, data_size=0x%x", pvData, static_cast<unsigned>(nDataSize));
        // Copies the caller's size, not the rounded one: reading up to nLen could run past the end
        // of pvData. The rest of the last page is not written here.
        std::memcpy(oMap.Get(), pvData, nDataSize);
    }
    else
    {
        LOG_PRINT(DEBUG, "Not input test data buffer.\n");
    }
    return 0;
}

// Runs on a buffer from DdrTestAllocBuffer. A negative driver status wins over the request's own
// result, which is otherwise returned unchanged. The word counts go to the log alone, so a run
// with bad words is not told apart by the return value.
int CSMI::DdrTestStart(int nFd, uint32_t nTestWord, uint32_t nMode, uint32_t nLen)
{
    LOG_PRINT(DEBUG, "Enter ddr test start.fd: %d\n", nFd);
    T_DDR_TEST_BLOCK st{};
    st.step = QK_DDR_TEST_STEP_START;
    st.test_word = nTestWord;
    st.src_die_index = m_tDevinfo.die_index;
    st.length = nLen;
    st.dma_buf_fd = nFd;
    st.src_addr = QK_DDR_TEST_SRC_ADDR;
    st.mode = nMode;
    int32_t nErr = 0;
    const int nRet = SendDdrTest(m_tDevinfo, st, nErr);
    if (nErr < 0)
    {
        LOG_PRINT(ERROR, "run ddr test start failed, errcode: %d.\n", nErr);
        return nErr;
    }
    LOG_PRINT(DEBUG, "Enter ddr test leave. suc_cnt: %d, fail_cnt: %d\n", static_cast<int>(st.suc_cnt),
              static_cast<int>(st.fail_cnt));
    return nRet;
}

// Uses the same DDR address on both dies.
int CSMI::DdrTestP2P(uint32_t nTestWord, uint32_t nDstDieIndex, uint32_t nLen)
{
    return DdrTestP2P(nTestWord, nDstDieIndex, nLen, QK_DDR_TEST_P2P_ADDR, QK_DDR_TEST_P2P_ADDR);
}

// The source is this channel's die and the target is nDstDieIndex. One length serves both sides,
// and mode is fixed at 1. Status and counts are treated as in DdrTestStart.
int CSMI::DdrTestP2P(uint32_t nTestWord, uint32_t nDstDieIndex, uint32_t nLen, uint64_t nSrcAddr, uint64_t nDstAddr)
{
    LOG_PRINT(DEBUG, "Enter ddr test P2P.\n");
    T_DDR_TEST_BLOCK st{};
    st.step = QK_DDR_TEST_STEP_P2P;
    st.test_word = nTestWord;
    st.src_die_index = m_tDevinfo.die_index;
    st.length = nLen;
    st.dst_length = nLen;
    st.src_addr = nSrcAddr;
    st.dst_addr = nDstAddr;
    st.mode = 1;
    st.dst_die_index = nDstDieIndex;
    int32_t nErr = 0;
    const int nRet = SendDdrTest(m_tDevinfo, st, nErr);
    if (nErr < 0)
    {
        LOG_PRINT(ERROR, "run ddr test P2P failed, errcode: %d.\n", nErr);
        return nErr;
    }
    LOG_PRINT(DEBUG, "Enter ddr test P2P leave. suc_cnt: %d, fail_cnt: %d\n", static_cast<int>(st.suc_cnt),
              static_cast<int>(st.fail_cnt));
    return nRet;
}

// Copies within the channel's own die, so both die indexes are the same.
int CSMI::DdrTestD2D(uint32_t nTestWord, uint64_t nLen)
{
    LOG_PRINT(DEBUG, "Enter ddr test D2D\n");
    T_DDR_TEST_BLOCK st{};
    st.step = QK_DDR_TEST_STEP_D2D;
    st.test_word = nTestWord;
    st.src_die_index = m_tDevinfo.die_index;
    st.dst_die_index = m_tDevinfo.die_index;
    st.length = static_cast<uint32_t>(nLen);
    st.dst_length = static_cast<uint32_t>(nLen);
    st.src_addr = QK_DDR_TEST_SRC_ADDR;
    // The target moves up with the length: a run of 0x1000 bytes writes at
    // QK_DDR_TEST_D2D_DST_ADDR plus 0x1000.
    st.dst_addr = QK_DDR_TEST_D2D_DST_ADDR + nLen;
    int32_t nErr = 0;
    const int nRet = SendDdrTest(m_tDevinfo, st, nErr);
    if (nErr < 0)
    {
        LOG_PRINT(ERROR, "run ddr test d2d failed, errcode: %d.\n", nErr);
        return nErr;
    }
    LOG_PRINT(DEBUG, "leave ddr test D2D. suc_cnt: %d, fail_cnt: %d\n", static_cast<int>(st.suc_cnt),
              static_cast<int>(st.fail_cnt));
    return nRet;
}

// This form takes both dies and both addresses from the caller. The ids in the transfer block are
// still the channel's, so the request goes out under this channel even if the record names other
// dies.
int CSMI::DdrTestD2D(const T_DDR_D2D_PARAM* ptParam)
{
    LOG_PRINT(DEBUG, "Enter ddr test D2D\n");
    if (!ptParam)
        return -1;
    T_DDR_TEST_BLOCK st{};
    st.step = QK_DDR_TEST_STEP_D2D_ADDR;
    st.test_word = ptParam->test_word;
    st.src_die_index = ptParam->src_die_index;
    st.dst_die_index = ptParam->dst_die_index;
    st.length = ptParam->length;
    st.dst_length = ptParam->length;
    st.src_addr = ptParam->src_addr;
    st.dst_addr = ptParam->dst_addr;
    int32_t nErr = 0;
    const int nRet = SendDdrTest(m_tDevinfo, st, nErr);
    // Read after the request. The driver shares this block, so the log shows the addresses as the
    // driver left them, not necessarily those passed in.
    const uint64_t nSrc = st.src_addr;
    const uint64_t nDst = st.dst_addr;
    LOG_PRINT(DEBUG, "src ddr address: 0x%llx, dst ddr address: 0x%llx\n", static_cast<unsigned long long>(nSrc),
              static_cast<unsigned long long>(nDst));
    if (nErr < 0)
    {
        LOG_PRINT(ERROR, "run ddr test d2d failed, errcode: %d.\n", nErr);
        return nErr;
    }
    return nRet;
}

// Closes the descriptor from DdrTestAllocBuffer, which must not be used afterwards. The result is
// 0 in all cases and says nothing about the close.
int CSMI::DdrTestFree(int nFd)
{
    LOG_PRINT(DEBUG, "Enter ddr test free.\n");
    CSysPort::Close(nFd);
    LOG_PRINT(DEBUG, "Leave ddr test free.\n");
    return 0;
}

} // namespace qktools
