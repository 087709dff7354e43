// The management message: one head and payload out through the pcie fetch (answered by the driver)
// or the smi fetch (answered by the die firmware), the reply unpacked into the caller's buffer.

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <new>

#include "device/SMI.h"
#include "driver/SmiTransport.h"
#include "log/LogManager.h"

namespace qktools {

namespace {

// The request opens with these 16 bytes and its payload follows at this offset; a reply with a
// head is laid out the same way.
constexpr uint32_t kHead = sizeof(T_SMI_CMD_REQ);

// The driver takes the address as a 64-bit integer and nothing here keeps the memory alive, so the
// buffer must outlive the fetch.
T_SMI_BUF Buf(uint32_t nSize, const void* pv)
{
    return T_SMI_BUF{nSize, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pv))};
}

// The negation is done in unsigned arithmetic because -INT_MIN overflows an int: -5 gives 5,
// INT_MIN gives 0x80000000.
unsigned Magnitude(int n)
{
    return n < 0 ? 0u - static_cast<unsigned>(n) : static_cast<unsigned>(n);
}

// One length fills len, data_len and out_len alike. A negative nLen turns into a huge unsigned
// one: -1 becomes 0xFFFFFFFF, which DoProcessCmd refuses before it allocates.
T_SMI_PROCESS_REQ MakeReq(int nCmd, int nUnit, int nFlag, uint64_t nAddr, const void* pvBuf, int nLen, void* pvOut)
{
    T_SMI_PROCESS_REQ st{};
    st.cmd = static_cast<uint32_t>(nCmd);
    st.unit = static_cast<uint32_t>(nUnit);
    st.addr = nAddr;
    st.len = static_cast<uint32_t>(nLen);
    st.flag = static_cast<uint32_t>(nFlag);
    st.data_len = st.len;
    st.buf = pvBuf;
    st.nRet = 0;
    st.out_len = st.len;
    st.outbuf = pvOut;
    return st;
}

} // namespace

// Gate of the firmware path: a card in debug status is turned away before the driver is called,
// and stData, errcode included, stays as the caller set it. The pcie fetch does not pass through
// here.
int CSMI::SmiFetch(T_SMI_IOCTL_TRANS_DATA& stData)
{
    LOG_PRINT(DEBUG, "Pci status: %d\n", m_nCardStatus);
    if (m_nCardStatus == QK_CARD_STATUS_DEBUG)
    {
        LOG_PRINT(ERROR, "Current card status does not support this option!\n");
        m_nLastError = QK_SMI_ERR_CARD_STATUS;
        return QK_SMI_ERR_CARD_STATUS;
    }
    return qktools_ioctl_fetch_once(&stData);
}

// Checks the lengths, builds the request, fetches, then judges the reply by path. IsRespMsgHead
// says whether the reply starts with a head: the pcie path only skips it, the firmware path needs
// its flag to tell acceptance from refusal.
int CSMI::DoProcessCmd(T_SMI_PROCESS_REQ& stReq, bool IsPcie, bool IsRespMsgHead)
{
    const uint32_t nLen = stReq.len;
    const uint32_t nDataLen = stReq.data_len;
    const uint32_t nOutLen = stReq.out_len;
    // The head announces the length in 16 bits: a longer firmware message would go out cut short
    // and come back as a success with part of its reply.
    if (nLen > UINT32_MAX - kHead || (!IsPcie && nLen > UINT16_MAX))
    {
        LOG_PRINT(ERROR, "message length %u cannot be sent\n", nLen);
        return -1;
    }
    // Both buffers hold len + 16 bytes: more payload, or more output than the reply can fill,
    // would be read past them.
    const uint32_t nSize = nLen + kHead;
    // With len 8 both buffers hold 24 bytes: a reply behind a head leaves 8 to deliver, a headless
    // one all 24.
    const uint32_t nOutMax = IsRespMsgHead ? nLen : nSize;
    if (nDataLen > nLen || nOutLen > nOutMax)
    {
        LOG_PRINT(ERROR, "data_len %u or out_len %u beyond a message of %u bytes\n", nDataLen, nOutLen, nLen);
        return -1;
    }
    std::unique_ptr<uint8_t[]> pReq(new (std::nothrow) uint8_t[nSize]());
    std::unique_ptr<uint8_t[]> pResp(new (std::nothrow) uint8_t[nSize]());
    if (!pReq || !pResp)
        return -1;

    T_SMI_CMD_REQ stHead{};
    stHead.unit = stReq.unit;
    stHead.data_len = static_cast<uint16_t>(nLen);
    stHead.flag = static_cast<uint8_t>(stReq.flag);
    stHead.cmd = static_cast<uint8_t>(stReq.cmd);
    stHead.address = stReq.addr;
    std::memcpy(pReq.get(), &stHead, kHead);
    // Without a payload the zeroed bytes behind the head still go out, and the head still
    // announces nLen.
    if (const void* pvBuf = stReq.buf; pvBuf && nDataLen != 0)
        std::memcpy(pReq.get() + kHead, pvBuf, nDataLen);

    T_SMI_IOCTL_TRANS_DATA stData{};
    stData.dev_id = m_tDevinfo.dev_id;
    stData.die_id = m_tDevinfo.die_id;
    stData.die_index = m_tDevinfo.die_index;
    stData.flag = stReq.flag;
    stData.input_buf = Buf(nSize, pReq.get());
    stData.output_buf = Buf(nSize, pResp.get());

    int nResult = 0;
    int nOutcome = 0;
    if (IsPcie)
    {
        nResult = qktools_ioctl_pcie_fetch_once(&stData);
        const int nErrcode = stData.errcode;
        // The paths rank two failures differently: with a result of -1 and an errcode of -5, pcie
        // reports -5 and the firmware path -1.
        nOutcome = nErrcode < 0 ? nErrcode : nResult;
    }
    else
    {
        nResult = SmiFetch(stData);
        const int nErrcode = stData.errcode;
        nOutcome = nResult < 0 ? nResult : nErrcode;
    }
    stReq.nRet = nOutcome;
    if (nResult < 0 || stData.errcode < 0)
        return nOutcome;

    void* pvOut = stReq.outbuf;
    if (IsPcie)
    {
        if (pvOut)
            std::memcpy(pvOut, pResp.get() + (IsRespMsgHead ? kHead : 0), nOutLen);
        return 0;
    }
    if (!IsRespMsgHead)
        return -1;
    T_SMI_CMD_REQ stReply;
    std::memcpy(&stReply, pResp.get(), kHead);
    const uint8_t nFlag = stReply.flag;
    if (nFlag != QK_SMI_FLAG_GOOD_REPLY)
    {
        stReq.nRet = -(QK_SMI_REFUSED_BASE + nFlag);
        return stReq.nRet;
    }
    LOG_LINE(TRACE, " ptCmdReq->flag = %d nOutputLen = %d\n", nFlag, static_cast<int>(nSize));
    // A message without payload has nothing to deliver and returns the driver's errcode, which may
    // be positive, not a plain 0.
    if (nSize == kHead)
        return nOutcome;
    stReq.nRet = 0;
    if (!pvOut)
        return 0;
    const uint32_t nReplyLen = stReply.data_len;
    LOG_LINE(TRACE, " tData.tResp.tbuf.buf_size = %d,ptCmdReq->data_len = %d\n", static_cast<int>(nOutLen),
             static_cast<int>(nReplyLen));
    if (nOutLen < nReplyLen)
    {
        // Undelivered is not a success: the caller's buffer would otherwise pass for the reply.
        LOG_PRINT(ERROR, "reply of %u bytes does not fit the %u-byte output, cmd=0x%x\n", nReplyLen, nOutLen,
                  static_cast<unsigned>(stHead.cmd));
        stReq.nRet = -EOVERFLOW;
        return -EOVERFLOW;
    }
    // nReplyLen is at most nOutLen, which is at most nLen here, so the copy stays inside the reply
    // buffer. A shorter reply leaves the tail of pvOut as it was, and only out_len tells how much
    // arrived.
    std::memcpy(pvOut, pResp.get() + kHead, nReplyLen);
    stReq.out_len = nReplyLen;
    return 0;
}

int CSMI::SendProcessReq(T_SMI_PROCESS_REQ& stReq, bool IsPcie, bool IsRespMsgHead)
{
    const int nRet = DoProcessCmd(stReq, IsPcie, IsRespMsgHead);
    m_nLastResult = nRet;
    LOG_PRINT(DEBUG,
              "SMI ProcessCmd: cmd=0x%x nRet=%d (0x%x) | unit=0x%x flag=0x%x addr=0x%llx buf=0x%llx len=%d "
              "outbuf=0x%llxx IsPcie=%d IsRespMsgHead=%d \n",
              static_cast<unsigned>(stReq.cmd), nRet, Magnitude(nRet), static_cast<unsigned>(stReq.unit),
              static_cast<unsigned>(stReq.flag), static_cast<unsigned long long>(stReq.addr),
              static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(stReq.buf)), static_cast<int>(stReq.len),
              static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(stReq.outbuf)), IsPcie ? 1 : 0,
              IsRespMsgHead ? 1 : 0);
    return nRet;
}

// The request struct is local, so callers see neither nRet nor a shortened out_len: pvOut must
// hold nLen bytes and be preset if a short reply matters.
int CSMI::ProcessCmd(int nCmd, int nUnit, int nFlag, uint64_t nAddr, const void* pvBuf, int nLen, void* pvOut,
                     bool IsPcie, bool IsRespMsgHead)
{
    T_SMI_PROCESS_REQ st = MakeReq(nCmd, nUnit, nFlag, nAddr, pvBuf, nLen, pvOut);
    return SendProcessReq(st, IsPcie, IsRespMsgHead);
}

int CSMI::ProcessCmd(int nCmd, int nUnit, int nFlag, const void* pvBuf, int nLen, void* pvOut, bool IsPcie,
                     bool IsRespMsgHead)
{
    return ProcessCmd(nCmd, nUnit, nFlag, 0, pvBuf, nLen, pvOut, IsPcie, IsRespMsgHead);
}

} // namespace qktools
