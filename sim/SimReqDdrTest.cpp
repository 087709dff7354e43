// The DDR test (0xA215): the driver hands out a dma-buf for the test pattern, the firmware writes the
// pattern into DDR and reads it back, or copies a range within a die or to another die, and counts the
// 4-byte words that came back right and wrong. The block travels as both buffers of a transfer block.

#include <algorithm>
#include <vector>

#include "SimChannel.h"
#include "SimJson.h"
#include "SimHandlers.h"

namespace qktools::sim {

namespace {

constexpr uint32_t kMaxTestLength = 64u << 20;
constexpr uint64_t kPage = 4096;

/// Words of two equal-length ranges that agree and differ; the card's "ddr_test_bad_words" setting
/// marks that many of the first words as failed, as a faulty DDR would.
void CountWords(const std::vector<uint8_t>& vA, const std::vector<uint8_t>& vB, uint64_t nBad, T_DDR_TEST_BLOCK& st)
{
    uint32_t nGood = 0;
    uint32_t nFail = 0;
    for (size_t i = 0; i + 4 <= vA.size(); i += 4)
    {
        if (i / 4 < nBad || std::memcmp(vA.data() + i, vB.data() + i, 4) != 0)
            ++nFail;
        else
            ++nGood;
    }
    st.suc_cnt = nGood;
    st.fail_cnt = nFail;
}

/// Copies nLen bytes from one die's DDR to another's (or the same die's) and compares them.
int CopyAndCompare(CSimRequest& oReq, const T_SIM_DIE& stSrc, uint64_t nSrc, const T_SIM_DIE& stDst, uint64_t nDst,
                   uint32_t nLen, T_DDR_TEST_BLOCK& st)
{
    if (nLen == 0 || nLen > kMaxTestLength)
        return -EINVAL;
    std::vector<uint8_t> vData(nLen);
    std::vector<uint8_t> vBack(nLen);
    if (const int nRet = oReq.Host().ReadCard(stSrc, nSrc, vData.data(), nLen); nRet != 0)
        return nRet;
    if (const int nRet = oReq.Host().WriteCard(stDst, nDst, vData.data(), nLen); nRet != 0)
        return nRet;
    if (const int nRet = oReq.Host().ReadCard(stDst, nDst, vBack.data(), nLen); nRet != 0)
        return nRet;
    CountWords(vData, vBack, CardNumber(oReq.Config(), stSrc, "ddr_test_bad_words", 0), st);
    return 0;
}

int RunStep(CSimRequest& oReq, const T_SIM_DIE& stDie, T_DDR_TEST_BLOCK& st)
{
    switch (st.step)
    {
    case QK_DDR_TEST_STEP_BUFFER:
    {
        if (st.length == 0 || st.length % kPage != 0 || st.length > kMaxTestLength)
            return -EINVAL;
        const int nFd = CreateDmaBuf(oReq, stDie.nDieIndex, st.length);
        if (nFd < 0)
            return nFd;
        st.dma_buf_fd = nFd;
        return 0;
    }
    case QK_DDR_TEST_STEP_START:
    {
        T_SIM_FD stBuf;
        if (!LookupFd(st.dma_buf_fd, stBuf) || stBuf.eKind != ESimFd::DmaBuf)
            return -EBADF;
        if (st.length == 0 || st.length > stBuf.nSize)
            return -EINVAL;
        CSimDieMemory* pMem = oReq.Host().DieMemory(stDie.nSeq);
        if (!pMem)
            return -EIO;
        if (const int nRet = pMem->Write(st.src_addr, stBuf.pbBuf.get(), st.length); nRet != 0)
            return nRet;
        return CopyAndCompare(oReq, stDie, st.src_addr, stDie, st.src_addr, st.length, st);
    }
    case QK_DDR_TEST_STEP_P2P:
    case QK_DDR_TEST_STEP_D2D:
    case QK_DDR_TEST_STEP_D2D_ADDR:
    {
        const T_SIM_DIE* pDst = oReq.Die(st.dst_die_index);
        if (!pDst)
            return -ENODEV;
        return CopyAndCompare(oReq, stDie, st.src_addr, *pDst, st.dst_addr, st.length, st);
    }
    default:
        return -EINVAL;
    }
}

} // namespace

int HandleDdrTest(CSimRequest& oReq)
{
    T_SMI_IOCTL_TRANS_DATA stTrans;
    if (const int nRet = oReq.LoadArg(stTrans); nRet != 0)
        return nRet;
    oReq.NoteArg(stTrans);
    oReq.NoteDie(stTrans.die_index);
    if (stTrans.input_buf.buf_size < sizeof(T_DDR_TEST_BLOCK) || stTrans.output_buf.buf_size < sizeof(T_DDR_TEST_BLOCK))
        return -EINVAL;
    T_DDR_TEST_BLOCK st;
    if (const int nRet = CSimRequest::FromUser(&st, stTrans.input_buf.buf_addr, sizeof st); nRet != 0)
        return nRet;
    const uint32_t nSrcDie = st.src_die_index;
    const T_SIM_DIE* pDie = oReq.Die(nSrcDie);
    if (!pDie)
        return -ENODEV;
    int32_t nErr = 0;
    if (const auto oRule = oReq.Fault("errcode", nSrcDie))
        nErr = static_cast<int32_t>(oRule->nValue);
    else
        nErr = RunStep(oReq, *pDie, st);
    if (nErr == -EFAULT)
        return nErr;
    if (const int nRet = CSimRequest::ToUser(stTrans.output_buf.buf_addr, &st, sizeof st); nRet != 0)
        return nRet;
    return CSimRequest::ToUser(reinterpret_cast<uint64_t>(oReq.Arg()) + offsetof(T_SMI_IOCTL_TRANS_DATA, errcode), &nErr,
                               sizeof nErr);
}

int HandleRegister(CSimRequest& oReq)
{
    // The register requests name a word and a buffer; the firmware's use of them is not modelled.
    if (oReq.Fd().nCategory != QK_CATEGORY_REGISTER)
        return -EINVAL;
    T_REGISTER_CMD st;
    if (const int nRet = oReq.LoadArg(st); nRet != 0)
        return nRet;
    oReq.NoteArg(st);
    return 0;
}

} // namespace qktools::sim
