/*
 * Carries management messages and PCIe queries between callers and the driver node. The block
 * fetch does the main work: it cuts a message into pieces, sends one request per piece and joins
 * the replies behind a single head in the caller's buffer. The once variant adds die ids and
 * traces around it, and the buffer read builds a read message on top of that. The PCIe fetch and
 * the raw fetches send the caller's block in one request instead. Except for the variant given a
 * descriptor, each transfer opens the node for itself.
 */
#include "driver/SmiTransport.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include "driver/DriverRequest.h"
#include "driver/RequestCodes.h"
#include "driver/SysPort.h"
#include "log/LogManager.h"

namespace qktools {

namespace {

// Most bytes of either buffer that a trace prints; the trace texts spell out 1024 themselves and
// must change with it.
constexpr uint32_t kDumpMax = 1024;

/// INFO trace of a transfer block around a fetch: fields, the 56 bytes and both buffers.
void DumpTransData(const char* pcTitle, const char* pcWhen, const T_SMI_IOCTL_TRANS_DATA& st)
{
    // Leaving here also means the buffers behind the two addresses are not read when INFO lines
    // are dropped.
    if (!LogPasses(INFO))
        return;
    const uint32_t nBlockId = st.block_id;
    const uint32_t nDevId = st.dev_id;
    const uint32_t nDieId = st.die_id;
    const uint32_t nDieIndex = st.die_index;
    const uint32_t nFlag = st.flag;
    const unsigned long long nAddr = st.address;
    const int nErrcode = st.errcode;
    const uint32_t nInSize = st.input_buf.buf_size;
    const uint32_t nOutSize = st.output_buf.buf_size;
    // The addresses are followed in this process, so a nonzero one must point to at least the
    // dumped number of readable bytes.
    const auto* pvIn = reinterpret_cast<const void*>(static_cast<uintptr_t>(st.input_buf.buf_addr));
    const auto* pvOut = reinterpret_cast<const void*>(static_cast<uintptr_t>(st.output_buf.buf_addr));
    LOG_PRINT(INFO, "==== %s ==== {{{\n", pcTitle);
    LOG_PRINT(INFO, "block_id=%u device_id=%u die_id=%u flag=0x%x addr=0x%llx errcode=%d\n", nBlockId,
              nDevId, nDieId, nFlag, nAddr, nErrcode);
    LOG_PRINT(INFO, "data=%p read_buf=0x%p write_buf=0x%p\n", static_cast<const void*>(&st), pvOut, pvIn);
    LogHexDump(INFO, __FILE__, __LINE__, "SMI_IOCTL_TRANS_DATA:", &st, static_cast<int>(sizeof st));
    LOG_PRINT(INFO, "\nInputbuf buf_addr=%p buf_len=%u: (max dump 1024 bytes)\n", pvIn, nInSize);
    // A 4096-byte buffer is cut to 1024 bytes, a 16-byte one is shown whole, and a null one is
    // passed with length 0.
    LogHexDump(INFO, __FILE__, __LINE__, "input_buf:", pvIn, static_cast<int>(pvIn ? std::min(nInSize, kDumpMax) : 0));
    LOG_PRINT(INFO, "\nOutputbuf but_addr=%p buf_len=%u: (max dump 1024 bytes)\n", pvOut, nOutSize);
    LogHexDump(INFO, __FILE__, __LINE__, "output_buf:", pvOut,
               static_cast<int>(pvOut ? std::min(nOutSize, kDumpMax) : 0));
    LOG_PRINT(INFO, "==== %s ==== }}}\n", pcTitle);
    LOG_PRINT(INFO, "%s die_index=0x%08x dev_id=0x%x die_id=%x\n", pcWhen, nDieIndex, nDevId, nDieId);
    LOG_PRINT(INFO,
              "%s flag=0x%x block_id=0x%x address=0x%llx in_addr=0x%llx in_size=%u out_addr=0x%llx out_size = "
              "%u errcode = %d \n ", pcWhen, nFlag, nBlockId, nAddr, static_cast<unsigned long long>(st.input_buf.buf_addr), nInSize,
              static_cast<unsigned long long>(st.output_buf.buf_addr), nOutSize, nErrcode);
}

// Makes die_index the one source of the ids, overwriting what the caller put in the other two
// fields: 0x0102 gives device 1 and die 2. Bits 24 to 31 of the word go into neither.
void RefillIds(T_SMI_IOCTL_TRANS_DATA& st)
{
    const uint32_t nDieIndex = st.die_index;
    st.dev_id = DieWordDevId(nDieIndex);
    st.die_id = DieWordDieId(nDieIndex);
}

void* HostPtr(uint64_t nAddr)
{
    return reinterpret_cast<void*>(static_cast<uintptr_t>(nAddr));
}

} // namespace

// Copies the head alone, without payload. Success returns the head's size, a positive number, so
// callers must test for a negative result and not for nonzero.
int qktools_pack_cmdreq(const T_SMI_CMD_REQ* pstReq, void* pvBuf, uint32_t nBufSize)
{
    if (!pstReq || !pvBuf || nBufSize < sizeof(T_SMI_CMD_REQ))
    {
        LOG_PRINT(ERROR, "buffer is null or buffer_size < sizeof(T_SMI_CMD_REQ) \n");
        return -1;
    }
    std::memcpy(pvBuf, pstReq, sizeof(T_SMI_CMD_REQ));
    return sizeof(T_SMI_CMD_REQ);
}

// The reverse of packing, with the same results. The block fetch relies on the size test here to
// turn away a reply too short to hold a head.
int qktools_extract_cmdreq(T_SMI_CMD_REQ* pstReq, const void* pvBuf, uint32_t nBufSize)
{
    if (!pstReq || !pvBuf || nBufSize < sizeof(T_SMI_CMD_REQ))
    {
        LOG_PRINT(ERROR, "buffer is null or buffer_size < sizeof(T_SMI_CMD_REQ) \n");
        return -1;
    }
    std::memcpy(pstReq, pvBuf, sizeof(T_SMI_CMD_REQ));
    return sizeof(T_SMI_CMD_REQ);
}

// Sends the block in a single request and folds the driver's errcode into the result, so one
// return value covers both kinds of failure. It gives -1 for a null block or a node that does not
// open.
int qktools_ioctl_pcie_fetch_once(T_SMI_IOCTL_TRANS_DATA* pstData)
{
    if (!pstData)
        return -1;
    LOG_PRINT(INFO, "~~~~~~~~ before call qktools_ioctl_pcie_fetch_once data=0x%llx ~~~~~~~~\n",
              static_cast<unsigned long long>(pstData->address));
    // The ids are filled in before the first trace, so the trace shows the block as it is sent.
    RefillIds(*pstData);
    DumpTransData("T_SMI_IOCTL_TRANS_DATA before_pcie_fetch_data:", "before", *pstData);
    int nRet = -1;
    {
        CNodeFd oFd;
        if (!oFd.IsOpen())
            LOG_PRINT(DEBUG, "can not open qktools.\n");
        else
        {
            nRet = Permissive(RequestChecked(oFd.Get(), QK_IOC_PCIE_FETCH, *pstData));
            if (nRet < 0)
                LOG_PRINT(DEBUG, "fetch err=%d\n", nRet);
            else if (nRet == 0)
                nRet = pstData->errcode;
            oFd.Reset();
            LOG_PRINT(DEBUG, "errcode ret=%d\n", nRet);
        }
    }
    DumpTransData("T_SMI_IOCTL_TRANS_DATA after_pcie_fetch_data:", "after", *pstData);
    LOG_PRINT(INFO, "******** after call qktools_ioctl_pcie_fetch_once ret=%d ********\n", nRet);
    return nRet;
}

// Unlike the PCIe variant, this leaves errcode in the block and out of the result, so the caller
// has to look at both.
int qktools_ioctl_fetch_once(T_SMI_IOCTL_TRANS_DATA* pstData)
{
    // The traces and the id refill dereference the block, so a null one goes straight to the block
    // fetch, which logs it and returns -EINVAL.
    if (!pstData)
        return qktools_ioctl_fetch_blocks(pstData);
    LOG_PRINT(INFO, "~~~~~~~~ before call qktools_ioctl_fetch_once data=0x%llx ~~~~~~~~\n",
              static_cast<unsigned long long>(pstData->address));
    RefillIds(*pstData);
    DumpTransData("T_SMI_IOCTL_TRANS_DATA before_smi_fetch_data:", "before", *pstData);
    const int nRet = qktools_ioctl_fetch_blocks(pstData);
    DumpTransData("T_SMI_IOCTL_TRANS_DATA after_smi_fetch_data:", "after", *pstData);
    LOG_PRINT(INFO, "******** after call qktools_ioctl_fetch_once ret=%d ********  \n", nRet);
    return nRet;
}

// Each piece travels with its own copy of the head in local buffers, and the reply payloads are
// packed one after another into the caller's output. A result of 0 does not prove a full reply: a
// refused piece ends the loop without changing the result, so callers must also check the flag and
// data_len of the returned head.
int qktools_ioctl_fetch_blocks(T_SMI_IOCTL_TRANS_DATA* pstData)
{
    // A missing block, a short input or an unreadable head is a failure the caller must see: a 0
    // here would pass for a fetch that succeeded with an empty reply.
    if (!pstData)
    {
        LOG_PRINT(ERROR, "Input parameter data is null. \n");
        return -EINVAL;
    }
    uint8_t abIn[QK_SMI_BLOCK_BUF] = {};
    uint8_t abOut[QK_SMI_BLOCK_BUF] = {};
    T_SMI_IOCTL_TRANS_DATA stLocal;
    CNodeFd oFd;
    if (!oFd.IsOpen())
    {
        LOG_PRINT(DEBUG, "can not open qktools. fd= %lld.\n", static_cast<long long>(oFd.Get()));
        oFd.Release();
        return -1;
    }
    const uint32_t nInSize = pstData->input_buf.buf_size;
    if (nInSize < sizeof(T_SMI_CMD_REQ))
    {
        LOG_PRINT(ERROR, "Data input buf length %u is short than T_SMI_CMD_REQ %d.\n", nInSize,
                  static_cast<int>(sizeof(T_SMI_CMD_REQ)));
        return -EINVAL;
    }
    const uint8_t* pbIn = static_cast<const uint8_t*>(HostPtr(pstData->input_buf.buf_addr));
    T_SMI_CMD_REQ stHead;
    // The size was checked above, so this fails only when the input address is null.
    if (const int nRet = qktools_extract_cmdreq(&stHead, pbIn, nInSize); nRet < 0)
    {
        LOG_PRINT(ERROR, "extract cmdreq err=%d.\n", nRet);
        return -EFAULT;
    }
    // Starts as the request head, so that a message with data_len 0, which sends no block, still
    // ends with a defined unit and flag.
    T_SMI_CMD_REQ stReply = stHead;
    // Ids, flag and the other fields go to the driver as the caller set them; only the two buffer
    // descriptions are replaced per block.
    std::memcpy(&stLocal, pstData, sizeof stLocal);
    const uint32_t nDataLen = stHead.data_len;
    // Lengths must be whole 4-byte words: 12 passes, 10 is refused before anything is sent.
    if (nDataLen % 4 != 0)
    {
        LOG_PRINT(ERROR, "data_len not align by 4 bytes. \n");
        return -14;
    }
    const uint32_t nOutSize = pstData->output_buf.buf_size;
    uint8_t* pbOut = static_cast<uint8_t*>(HostPtr(pstData->output_buf.buf_addr));
    // Payload bytes that fit behind the head in the caller's buffer. Testing the size first keeps
    // the unsigned subtraction from wrapping when the buffer is smaller than a head.
    const uint32_t nRoom = (nOutSize < sizeof(T_SMI_CMD_REQ) || !pbOut) ? 0 : nOutSize - sizeof(T_SMI_CMD_REQ);
    // Rounds up: for a payload limit P, a data_len of P makes one block, P + 4 makes two and 0
    // makes none.
    const uint32_t nBlocks = (nDataLen + QK_SMI_BLOCK_PAYLOAD - 1) / QK_SMI_BLOCK_PAYLOAD;
    uint32_t nOffset = 0;
    uint32_t nPos = 0;
    int nRet = 0;
    for (uint32_t k = 0; k < nBlocks; ++k)
    {
        // All blocks but the last carry the full payload; the last takes what remains.
        const uint32_t nLen = nOffset + QK_SMI_BLOCK_PAYLOAD < nDataLen ? QK_SMI_BLOCK_PAYLOAD : nDataLen - nOffset;
        const uint32_t nTotal = nLen + sizeof(T_SMI_CMD_REQ);
        T_SMI_CMD_REQ stBlockHead = stHead;
        stBlockHead.data_len = static_cast<uint16_t>(nLen);
        // The address moves on with the offset, so each block continues where the one before it
        // ended.
        stBlockHead.address = stHead.address + nOffset;
        std::memcpy(abIn, &stBlockHead, sizeof stBlockHead);
        // A read request may consist of a head alone, with data_len giving the length wanted. The
        // payload is then not copied, as that would read past the caller's input, and the zeros in
        // abIn are sent. The sum is made in 64 bits so it cannot wrap.
        if (static_cast<uint64_t>(nOffset) + sizeof(T_SMI_CMD_REQ) + nLen <= nInSize)
            std::memcpy(abIn + sizeof(T_SMI_CMD_REQ), pbIn + sizeof(T_SMI_CMD_REQ) + nOffset, nLen);
        // Sizes and addresses are set anew for each block, because the driver answers into stLocal
        // and may have changed them.
        stLocal.input_buf.buf_size = nTotal;
        stLocal.input_buf.buf_addr = reinterpret_cast<uintptr_t>(abIn);
        stLocal.output_buf.buf_size = nTotal;
        stLocal.output_buf.buf_addr = reinterpret_cast<uintptr_t>(abOut);
        LOG_PRINT(DEBUG, "\nBlock[%u] before ioctl, iputbuf buf_addr=%p buf_len=%u:\n", k,
                  static_cast<void*>(abIn), nTotal);
        LogHexDump(DEBUG, __FILE__, __LINE__, "before ioctl:", abIn, static_cast<int>(nTotal));
        nRet = RequestChecked(oFd.Get(), QK_IOC_SMI_FETCH, stLocal);
        if (nRet < 0)
        {
            LOG_PRINT(ERROR, "Ioctl err=%d, fd=%lld.\n", nRet, static_cast<long long>(oFd.Get()));
            return nRet;
        }
        const uint32_t nOutLen = stLocal.output_buf.buf_size;
        const int nErrcode = stLocal.errcode;
        LOG_PRINT(DEBUG, "\nBlock[%u] after ioctl, Outputbuf but_addr=%p buf_len=%u, errcode=%d:\n", k,
                  static_cast<void*>(abOut), nOutLen, nErrcode);
        LogHexDump(DEBUG, __FILE__, __LINE__, "after ioctl:", abOut,
                   static_cast<int>(std::min(nOutLen, QK_SMI_BLOCK_BUF)));
        // A reply shorter than a head ends the fetch with the request's own result, leaving the
        // caller's output and errcode untouched. Passing this test also guarantees that the
        // subtraction for nRecv below cannot wrap.
        if (const int nExtract = qktools_extract_cmdreq(&stReply, abOut, nOutLen); nExtract < 0)
        {
            LOG_PRINT(ERROR, "extract cmdreq err=%d\n", nExtract);
            return nRet;
        }
        const uint8_t nReplyFlag = stReply.flag;
        // A refusal stops the loop but keeps the bytes already joined; the refusing flag reaches
        // the caller through the final head.
        if (nReplyFlag != QK_SMI_FLAG_GOOD_REPLY)
        {
            LOG_PRINT(ERROR, "Block[%u] return tCmdReqReceived.flag=0x%x\n", k, nReplyFlag);
            break;
        }
        // The reply length is the firmware's word: never take more than the driver wrote into the block
        // buffer, nor more than that buffer holds.
        const uint32_t nRecv =
            std::min<uint32_t>(stReply.data_len, std::min(nOutLen, QK_SMI_BLOCK_BUF) - sizeof(T_SMI_CMD_REQ));
        // A reply that does not fit is left out whole, not cut: with room for 100 and 80 stored, a
        // 40-byte reply is skipped and nPos stays 80.
        if (static_cast<uint64_t>(nPos) + nRecv > nRoom)
            LOG_PRINT(DEBUG, "[%u]  data size (%u) larger than space room (%d)\n", k, nRecv,
                      static_cast<int>(nRoom) - static_cast<int>(nPos));
        else
        {
            std::memcpy(pbOut + sizeof(T_SMI_CMD_REQ) + nPos, abOut + sizeof(T_SMI_CMD_REQ), nRecv);
            nPos += nRecv;
            LOG_PRINT(
                DEBUG,
                "\nBlock[%u] splice output data, outputbuf buf_size=%u pos=%u recv_data_len=%u fw_flag=0x%x \n", k, nOutSize, nPos, nRecv, nReplyFlag);
            LogHexDump(DEBUG, __FILE__, __LINE__, "splice output data:", pbOut,
                       static_cast<int>(sizeof(T_SMI_CMD_REQ) + nPos));
        }
        // nOffset counts bytes asked for and nPos bytes stored, so a short reply makes them differ
        // while the next request still starts at the next full block.
        nOffset += QK_SMI_BLOCK_PAYLOAD;
    }
    // The final head joins both sides: command and address from the request, unit and flag from
    // the last reply read, and the number of bytes actually stored.
    T_SMI_CMD_REQ stFinal = stHead;
    stFinal.unit = stReply.unit;
    stFinal.data_len = static_cast<uint16_t>(nPos);
    stFinal.flag = stReply.flag;
    // An output buffer too small for the head gets nothing rather than an overrun.
    if (pbOut && nOutSize >= sizeof(T_SMI_CMD_REQ))
        std::memcpy(pbOut, &stFinal, sizeof stFinal);
    // This is the errcode of the last request sent, or the caller's own value when there was no
    // block to send.
    pstData->errcode = stLocal.errcode;
    LogHexDump(DEBUG, __FILE__, __LINE__, "\nFetch final output data:\n", pbOut,
               static_cast<int>(pbOut ? std::min<uint32_t>(nOutSize, sizeof(T_SMI_CMD_REQ) + nPos) : 0));
    return nRet;
}

// Reads a piece of a unit's memory, all or nothing: pvOut is written only on success, and every
// failure returns -14. nLen must be a multiple of 4, or the block fetch refuses it.
int qktools_smi_fetch_buf_once(uint32_t nDieIndex, uint64_t nAddress, void* pvOut, uint32_t nLen, uint32_t nUnit)
{
    if (!pvOut || nLen == 0)
    {
        LOG_PRINT(ERROR, "the param is error\n");
        return -14;
    }
    // The limit is what abReply can hold behind a head, and it also keeps the narrowing to 16 bits
    // below free of loss.
    if (nLen > 1024 - sizeof(T_SMI_CMD_REQ))
    {
        LOG_PRINT(ERROR, "the len too larger = %u\n", nLen);
        return -14;
    }
    T_SMI_CMD_REQ stHead{};
    stHead.unit = nUnit;
    stHead.data_len = static_cast<uint16_t>(nLen);
    stHead.flag = QK_SMI_FLAG_REQUEST;
    stHead.cmd = 0x21;
    stHead.address = nAddress;
    // Zeroed so that an unwritten reply reads as data_len 0, which cannot equal the nonzero nLen
    // and so counts as failure.
    uint8_t abReply[1024] = {};
    T_SMI_IOCTL_TRANS_DATA stData{};
    stData.die_index = nDieIndex;
    stData.dev_id = DieWordDevId(nDieIndex);
    stData.die_id = DieWordDieId(nDieIndex);
    // The input is the head alone, as a read has no payload to send.
    stData.input_buf.buf_size = sizeof stHead;
    stData.input_buf.buf_addr = reinterpret_cast<uintptr_t>(&stHead);
    stData.output_buf.buf_size = nLen + sizeof(T_SMI_CMD_REQ);
    stData.output_buf.buf_addr = reinterpret_cast<uintptr_t>(abReply);
    const int nRet = qktools_ioctl_fetch_once(&stData);
    const int nErrcode = stData.errcode;
    // The transfer ends with 0 also when the firmware refused a block or the driver wrote no
    // reply head: only a good reply of every byte asked for fills the caller's buffer.
    T_SMI_CMD_REQ stReply{};
    // A shorter reply is refused too: 128 bytes for 256 asked fails. When the fetch itself failed,
    // stReply stays zeroed for the log line below.
    const bool bWhole = nRet >= 0 && qktools_extract_cmdreq(&stReply, abReply, sizeof abReply) >= 0 &&
                        stReply.flag == QK_SMI_FLAG_GOOD_REPLY && stReply.data_len == nLen;
    if (bWhole && nErrcode >= 0)
    {
        std::memcpy(pvOut, abReply + sizeof(T_SMI_CMD_REQ), nLen);
        return 0;
    }
    LOG_PRINT(ERROR, "qktools_smi_fetch_buf_once failed. ret=%d, errcode=%d, reply flag=0x%x, length=%u of %u\n", nRet,
              nErrcode, stReply.flag, static_cast<unsigned>(stReply.data_len), nLen);
    return -14;
}

// Sends the caller's block as it stands, without refilling ids, splitting or tracing its buffers.
// The errcode is not looked at, so the caller must read it from the block; a node that does not
// open gives -1.
int qktools_smi_fetch_raw(T_SMI_IOCTL_TRANS_DATA* pstData)
{
    int nRet = -1;
    {
        CNodeFd oFd;
        if (oFd.IsOpen())
        {
            nRet = Permissive(RequestChecked(oFd.Get(), QK_IOC_SMI_FETCH, pstData));
            if (nRet < 0)
                LOG_PRINT(DEBUG, "fetch err=%d\n", nRet);
        }
        else
            oFd.Release();
    }
    LOG_PRINT(DEBUG, "ret=%d\n", nRet);
    return nRet;
}

// Same request on a descriptor the caller owns, which stays open, so several fetches can share
// one.
int qktools_smi_fetch_raw_fd(int nFd, T_SMI_IOCTL_TRANS_DATA* pstData)
{
    int nRet;
    // A negative descriptor is reported through errno, so nothing may overwrite errno between the
    // caller's failed open and this call.
    if (nFd < 0)
        nRet = -errno;
    else
    {
        nRet = Permissive(RequestChecked(nFd, QK_IOC_SMI_FETCH, pstData));
        if (nRet < 0)
            LOG_PRINT(DEBUG, "fetch err=%d\n", nRet);
    }
    LOG_PRINT(DEBUG, "ret=%d\n", nRet);
    return nRet;
}

} // namespace qktools
