// Direct transfers to the die firmware: the PLL clock block, unit memory written, read and exchanged,
// each a head (and payload) of its own through the firmware gate, and two inventory reads on top.

#include <cstring>
#include <memory>
#include <new>

#include "device/SMI.h"
#include "log/LogManager.h"
#include "log/TextException.h"
#include "log/TextUtil.h"

namespace qktools {

namespace {

constexpr uint32_t kHead = sizeof(T_SMI_CMD_REQ);
constexpr uint32_t kTransferMax = 0xFFFFF;
/// A driver completion code that means success.
constexpr int kDriverDone = 4099;

/// One transfer: what goes out and where the reply goes.
struct T_TRANSFER
{
    uint8_t nCmd;
    uint64_t nAddr;
    int nUnit;
    uint32_t nLen;             // the head's data_len
    const void* pvPayload;     // nLen bytes behind the head; null: the head alone
    uint32_t nRespSize;
    void* pvDeliver;           // null: the reply is not delivered
    uint32_t nDeliver;         // bytes from response byte 16
    uint32_t nZero;            // bytes of pvDeliver zeroed before
};

/// The argument rule of every transfer: a buffer, a length the buffers can take, and a payload
/// length (nAnnounced) the head can announce.
bool ArgumentsOk(const void* pv, uint32_t nLen, uint32_t nAnnounced, const char* pcParamText, const char* pcLenText,
                 bool bLenInText)
{
    if (!pv || nLen == 0)
    {
        LOG_PRINT(ERROR, "%s", pcParamText);
        return false;
    }
    // The head's data_len is 16 bits: a longer transfer would move fewer bytes than asked and still
    // report success.
    if (nLen > kTransferMax - kHead || nAnnounced > UINT16_MAX)
    {
        if (bLenInText)
            LOG_PRINT(ERROR, pcLenText, nLen);
        else
            LOG_PRINT(ERROR, "%s", pcLenText);
        return false;
    }
    return true;
}

int Transfer(CSMI& oSmi, const T_TRANSFER& t)
{
    try
    {
        const uint32_t nReqSize = kHead + (t.pvPayload ? t.nLen : 0);
        std::unique_ptr<uint8_t[]> pReq(new (std::nothrow) uint8_t[nReqSize]());
        if (!pReq)
            throw CTextException("Out of memory.");
        std::unique_ptr<uint8_t[]> pResp(new (std::nothrow) uint8_t[t.nRespSize]());
        if (!pResp)
            throw CTextException("Out of memory.");
        T_SMI_CMD_REQ stHead{};
        stHead.unit = static_cast<uint32_t>(t.nUnit);
        stHead.data_len = static_cast<uint16_t>(t.nLen);
        stHead.flag = QK_SMI_FLAG_REQUEST;
        stHead.cmd = t.nCmd;
        stHead.address = t.nAddr;
        std::memcpy(pReq.get(), &stHead, kHead);
        if (t.pvPayload)
            std::memcpy(pReq.get() + kHead, t.pvPayload, t.nLen);

        T_SMI_IOCTL_TRANS_DATA stData{};
        stData.dev_id = oSmi.m_tDevinfo.dev_id;
        stData.die_id = oSmi.m_tDevinfo.die_id;
        stData.die_index = oSmi.m_tDevinfo.die_index;
        stData.input_buf = T_SMI_BUF{nReqSize, reinterpret_cast<uintptr_t>(pReq.get())};
        stData.output_buf = T_SMI_BUF{t.nRespSize, reinterpret_cast<uintptr_t>(pResp.get())};
        const int nFetch = oSmi.SmiFetch(stData);
        T_SMI_CMD_REQ stReply = stHead;
        if (nFetch >= 0)
            std::memcpy(&stReply, pResp.get(), kHead);
        if (nFetch >= 0 && stReply.flag == QK_SMI_FLAG_GOOD_REPLY && t.pvDeliver)
        {
            std::memset(t.pvDeliver, 0, t.nZero);
            std::memcpy(t.pvDeliver, pResp.get() + kHead, t.nDeliver);
        }
        const int nErrcode = stData.errcode;
        int nRet = nFetch < 0 ? nFetch : (nErrcode == kDriverDone ? 0 : nErrcode);
        // A refused transfer delivered nothing: it must not pass for one that did.
        if (nRet >= 0 && stReply.flag != QK_SMI_FLAG_GOOD_REPLY)
            nRet = -(QK_SMI_REFUSED_BASE + stReply.flag);
        oSmi.m_nLastResult = nRet;
        const int nDataLen = stReply.data_len;
        LOG_PRINT(DEBUG,
                  "SMI TRANS_DATA: cmd=0x%x nRet=%d (0x%x) | unit=0x%x flag=0x%x rw_addr=0x%llx data_len=%d "
                  "inbuf_addr=0x%llx inbuf_size=%d outbuf_addr=0x%llx outbuf_size=%d dev_id=%d die_id=%d "
                  "die_index=0x%x \n",
                  static_cast<unsigned>(stReply.cmd), nRet, nRet < 0 ? 0u - static_cast<unsigned>(nRet) : nRet + 0u,
                  static_cast<unsigned>(stReply.unit), static_cast<unsigned>(stReply.flag),
                  static_cast<unsigned long long>(stReply.address), nDataLen,
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(pReq.get())), static_cast<int>(nReqSize),
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(pResp.get())),
                  static_cast<int>(t.nRespSize), static_cast<int>(stData.dev_id), static_cast<int>(stData.die_id),
                  static_cast<unsigned>(stData.die_index));
        return nRet;
    }
    catch (const CTextException&)
    {
        LOG_PRINT(ERROR, "the function catch\n");
        return -1;
    }
}

} // namespace

int CSMI::ReadTransData(uint64_t nAddr, void* pvOut, unsigned nLen, int nUnit)
{
    // The block is 96 bytes whatever len says: a shorter output would be written past.
    if (!ArgumentsOk(pvOut, nLen < QK_PLL_CLOCK_BLOCK ? 0 : nLen, QK_PLL_CLOCK_BLOCK, "the param is error\n", "the len too larger\n", false))
        return -1;
    return Transfer(*this, {SMI_CMD_GET_CLOCKS, nAddr, nUnit, QK_PLL_CLOCK_BLOCK, nullptr, nLen + kHead, pvOut,
                            QK_PLL_CLOCK_BLOCK, nLen});
}

int CSMI::WriteTransData(uint64_t nAddr, const void* pvData, unsigned nLen, int nUnit)
{
    if (!ArgumentsOk(pvData, nLen, nLen, "the param is error\n", "the len too larger\n", false))
        return -1;
    return Transfer(*this, {SMI_CMD_SPI_WRITE, nAddr, nUnit, nLen, pvData, kHead, nullptr, 0, 0});
}

int CSMI::ReadTransDataBlock(uint64_t nAddr, void* pvOut, unsigned nLen, int nUnit)
{
    if (!pvOut || nLen == 0)
    {
        LOG_PRINT(ERROR, "the param is error, pcData=0x%llx, nDaraLen=%d\n",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(pvOut)), static_cast<int>(nLen));
        return -1;
    }
    if (!ArgumentsOk(pvOut, nLen, nLen, "the param is error\n", "the len too larger = %u\n", true))
        return -1;
    return Transfer(*this, {SMI_CMD_SPI_READ, nAddr, nUnit, nLen, nullptr, nLen + kHead, pvOut, nLen, nLen});
}

int CSMI::ExchangeTransData(uint64_t nAddr, void* pvBuf, unsigned nLen, int nUnit)
{
    if (!ArgumentsOk(pvBuf, nLen, nLen, "the param is error\n", "the len too larger = %u\n", true))
        return -1;
    return Transfer(*this, {SMI_CMD_TRANS_EXCHANGE, nAddr, nUnit, nLen, pvBuf, nLen + kHead, pvBuf, nLen, nLen});
}

int CSMI::CheckInventoryModel()
{
    if (!StrNEqualNoCase(m_strCardType, "QK1V", 4) && !StrNEqualNoCase(m_strCardType, "HLXW1", 5))
        return 2;
    uint8_t abInventory[16] = {};
    if (ReadTransDataBlock(44, abInventory, sizeof abInventory, 4) < 0)
    {
        LOG_PRINT(ERROR, "Read inventory failed!\n");
        return -1;
    }
    return std::memcmp(abInventory, "TSB6", 4) == 0 ? 1 : 2;
}

uint32_t CSMI::ReadInventoryWord()
{
    uint8_t abWord[4] = {};
    if (ReadTransDataBlock(88, abWord, sizeof abWord, 4) != 0)
    {
        LOG_PRINT(ERROR, "Read invnetory failed!\n");
        return 0xFFFFFFFF;
    }
    uint32_t nWord;
    std::memcpy(&nWord, abWord, sizeof nWord);
    return nWord;
}

} // namespace qktools
