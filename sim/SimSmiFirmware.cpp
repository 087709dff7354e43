// The smi fetch: one block of a management message per request, handed to the die firmware, whose
// reply (head and data) the driver writes to the block's output buffer. A message longer than one
// block arrives as several, each with the head's address advanced by the block's offset: commands
// without an address of their own take that address as the offset into their reply.

#include <algorithm>
#include <vector>

#include "SimFirmware.h"
#include "SimHandlers.h"
#include "driver/SmiCommands.h"

namespace qktools::sim {

namespace {

/// Firmware memory a unit's reads and writes reach, behind the card's own memory.
constexpr uint64_t kUnitAreaAt = 0x1F00000000ULL;
constexpr uint64_t kUnitAreaSize = 16ULL << 20;
constexpr uint8_t kFlagBadParameter = 0x82;
constexpr uint8_t kGood = QK_SMI_FLAG_GOOD_REPLY;

struct T_SMI_MESSAGE
{
    CSimRequest& oReq;
    const CSimConfig& oCfg;
    const T_SIM_DIE& stDie;
    const T_SMI_CMD_REQ& stHead;
    const uint8_t* pbPayload;
    uint32_t nParam;   // the command's row parameter
    std::vector<uint8_t>& vReply;

    uint32_t Len() const noexcept { return stHead.data_len; }
    uint64_t Addr() const noexcept { return stHead.address; }
};

/// A command of the firmware: the reply flag; the reply data in vReply.
using FnSmiCommand = uint8_t (*)(T_SMI_MESSAGE& m);

bool UnitSpan(const T_SMI_MESSAGE& m, uint64_t& nAt)
{
    const uint64_t nOffset = m.Addr();
    if (nOffset > kUnitAreaSize || m.Len() > kUnitAreaSize - nOffset || m.stHead.unit > 63)
        return false;
    nAt = kUnitAreaAt + m.stHead.unit * kUnitAreaSize + nOffset;
    return true;
}

/// 0x21: read data_len bytes of a unit at the head's address.
uint8_t CmdUnitRead(T_SMI_MESSAGE& m)
{
    uint64_t nAt = 0;
    if (!UnitSpan(m, nAt))
        return kFlagBadParameter;
    m.vReply.resize(m.Len());
    return m.oReq.Host().ReadCard(m.stDie, nAt, m.vReply.data(), m.vReply.size()) == 0 ? kGood : kFlagBadParameter;
}

/// 0xA1: write the payload to a unit at the head's address; no reply data.
uint8_t CmdUnitWrite(T_SMI_MESSAGE& m)
{
    uint64_t nAt = 0;
    if (!UnitSpan(m, nAt))
        return kFlagBadParameter;
    return m.oReq.Host().WriteCard(m.stDie, nAt, m.pbPayload, m.Len()) == 0 ? kGood : kFlagBadParameter;
}

/// 0x10: write the payload to a unit at the head's address; the reply is what the unit now holds.
uint8_t CmdUnitExchange(T_SMI_MESSAGE& m)
{
    const uint8_t nFlag = CmdUnitWrite(m);
    return nFlag == kGood ? CmdUnitRead(m) : nFlag;
}

/// Value getters: element e of the reply is a word the command and e make, nParam bytes wide, so a
/// caller can tell which element it got; the block's address is the offset into the reply.
uint8_t CmdValues(T_SMI_MESSAGE& m)
{
    const uint32_t nWidth = m.nParam;
    const uint32_t nCmd = m.stHead.cmd;
    m.vReply.resize(m.Len());
    for (uint32_t i = 0; i < m.Len(); ++i)
    {
        const uint64_t nByte = m.Addr() + i;
        const uint64_t e = nByte / nWidth;
        const uint32_t nValue = nWidth == 2 ? ((nCmd << 8) | (e & 0xFF)) : (0x10000000u | (nCmd << 16) | (e & 0xFFFF));
        m.vReply[i] = static_cast<uint8_t>(nValue >> (8 * (nByte % nWidth)));
    }
    return kGood;
}

/// 0x30: word 0 is the ECC status (1: enabled), the rest zero.
uint8_t CmdEccStatus(T_SMI_MESSAGE& m)
{
    m.vReply.assign(m.Len(), 0);
    if (m.Addr() == 0 && m.Len() >= 4)
        m.vReply[0] = 1;
    return kGood;
}

/// 0x08: slot k holds clock k (in Hz) when bit k of the unit selects it, else 0.
uint8_t CmdGetClocks(T_SMI_MESSAGE& m)
{
    const std::vector<uint64_t> vClocks = DieClocks(m.oReq.Host(), m.stDie);
    const uint32_t nUnit = m.stHead.unit;
    m.vReply.assign(m.Len(), 0);
    for (uint32_t i = 0; i < m.Len(); ++i)
    {
        const uint64_t nByte = m.Addr() + i;
        const uint64_t k = nByte / QK_CLOCK_SLOT_SIZE;
        if (k < vClocks.size() && k < 32 && ((nUnit >> k) & 1))
            m.vReply[i] = static_cast<uint8_t>(vClocks[k] >> (8 * (nByte % QK_CLOCK_SLOT_SIZE)));
    }
    return kGood;
}

/// Setters and sends: the payload is kept (see FirmwareSetter); no reply data.
uint8_t CmdRemember(T_SMI_MESSAGE& m)
{
    return RememberSetter(m.oReq.Host(), m.stDie, m.stHead.cmd, m.stHead.unit, m.Addr(), m.pbPayload, m.Len()) == 0
               ? kGood
               : kFlagBadParameter;
}

/// 0x88: slots selected by the unit take word 2k of the payload as their new clock in Hz.
uint8_t CmdSetClocks(T_SMI_MESSAGE& m)
{
    std::vector<uint64_t> vClocks = DieClocks(m.oReq.Host(), m.stDie);
    const uint32_t nUnit = m.stHead.unit;
    for (uint32_t k = 0; k < vClocks.size() && k < 32; ++k)
    {
        const uint64_t nAt = static_cast<uint64_t>(k) * QK_CLOCK_SLOT_SIZE;
        if (!((nUnit >> k) & 1) || nAt < m.Addr() || nAt + 4 > m.Addr() + m.Len())
            continue;
        uint32_t nValue;
        std::memcpy(&nValue, m.pbPayload + (nAt - m.Addr()), sizeof nValue);
        vClocks[k] = nValue;
    }
    if (SetDieClocks(m.oReq.Host(), m.stDie, vClocks) != 0)
        return kFlagBadParameter;
    return CmdRemember(m);
}

/// Exchanges: the reply is the payload with every bit turned, so a caller sees the firmware's answer
/// and not its own bytes.
uint8_t CmdInvert(T_SMI_MESSAGE& m)
{
    m.vReply.assign(m.pbPayload, m.pbPayload + m.Len());
    for (uint8_t& b : m.vReply)
        b = static_cast<uint8_t>(~b);
    return kGood;
}

/// 0x02: data_len bytes of register space at the head's address.
uint8_t CmdReadReg(T_SMI_MESSAGE& m)
{
    m.vReply.resize(m.Len());
    return ReadRegisters(m.oReq.Host(), m.oCfg, m.stDie, m.Addr(), m.vReply.data(), m.Len()) == 0 ? kGood
                                                                                                  : kFlagBadParameter;
}

/// 0x82 (any length) and 0x83 (8 bytes): register space written; no reply data.
uint8_t CmdWriteReg(T_SMI_MESSAGE& m)
{
    if (m.nParam != 0 && m.Len() != m.nParam)
        return kFlagBadParameter;
    return WriteRegisters(m.oReq.Host(), m.oCfg, m.stDie, m.Addr(), m.pbPayload, m.Len()) == 0 ? kGood
                                                                                               : kFlagBadParameter;
}

struct T_SMI_COMMAND
{
    uint8_t nCmd;
    FnSmiCommand pfn;
    uint32_t nParam = 0;
};

// The commands the firmware knows; any other is answered "not supported" (0x84) without data.
const T_SMI_COMMAND kastCommands[] = {
    {SMI_CMD_READ_REG, CmdReadReg},
    {SMI_CMD_TRANS_EXCHANGE, CmdInvert},
    {SMI_CMD_06, CmdValues, 4},
    {SMI_CMD_07, CmdValues, 4},
    {SMI_CMD_GET_CLOCKS, CmdGetClocks},
    {SMI_CMD_0F, CmdValues, 4},
    {SMI_CMD_10, CmdUnitExchange},
    {SMI_CMD_11, CmdValues, 4},
    {SMI_CMD_12, CmdValues, 4},
    {SMI_CMD_13, CmdValues, 4},
    {SMI_CMD_14, CmdValues, 4},
    {SMI_CMD_15, CmdValues, 4},
    {SMI_CMD_16, CmdInvert},
    {SMI_CMD_17, CmdRemember},
    {SMI_CMD_18, CmdRemember},
    {SMI_CMD_19, CmdValues, 4},
    {SMI_CMD_1A, CmdValues, 4},
    {SMI_CMD_1B, CmdRemember},
    {SMI_CMD_1C, CmdValues, 4},
    {SMI_CMD_1D, CmdRemember},
    {SMI_CMD_1F, CmdValues, 4},
    {SMI_CMD_20, CmdValues, 4},
    {SMI_CMD_SPI_READ, CmdUnitRead},
    {SMI_CMD_22, CmdInvert},
    {SMI_CMD_23, CmdRemember},
    {SMI_CMD_24, CmdRemember},
    {SMI_CMD_25, CmdValues, 2},
    {SMI_CMD_26, CmdValues, 4},
    {SMI_CMD_27, CmdRemember},
    {SMI_CMD_28, CmdInvert},
    {SMI_CMD_29, CmdInvert},
    {SMI_CMD_ECC_STATUS, CmdEccStatus},
    {SMI_CMD_31, CmdRemember},
    {SMI_CMD_WRITE_REG, CmdWriteReg},
    {SMI_CMD_WRITE_REG64, CmdWriteReg, 8},
    {SMI_CMD_SET_CLOCKS, CmdSetClocks},
    {SMI_CMD_8F, CmdValues, 4},
    {SMI_CMD_SET_AIC_PIN_VOLT, CmdRemember},
    {SMI_CMD_92, CmdRemember},
    {SMI_CMD_98, CmdValues, 4},
    {SMI_CMD_SPI_WRITE, CmdUnitWrite},
    {SMI_CMD_A6, CmdRemember},
};

} // namespace

int HandleSmiFetch(CSimRequest& oReq)
{
    T_SMI_IOCTL_TRANS_DATA st;
    int nErr = 0;
    const T_SIM_DIE* pDie = oReq.LoadWithDie(st, nErr);
    if (!pDie)
        return nErr;
    if (st.input_buf.buf_size < sizeof(T_SMI_CMD_REQ) || st.input_buf.buf_size > 1024 ||
        st.output_buf.buf_size < sizeof(T_SMI_CMD_REQ))
        return -EINVAL;
    std::vector<uint8_t> vIn(st.input_buf.buf_size);
    if (const int nRet = CSimRequest::FromUser(vIn.data(), st.input_buf.buf_addr, vIn.size()); nRet != 0)
        return nRet;
    T_SMI_CMD_REQ stHead;
    std::memcpy(&stHead, vIn.data(), sizeof stHead);
    oReq.NoteHead(&stHead, sizeof stHead);
    if (sizeof stHead + stHead.data_len > vIn.size())
        return -EINVAL;

    const CSimConfig& oCfg = oReq.Config();
    std::vector<uint8_t> vReply;
    T_SMI_CMD_REQ stReply = stHead;
    stReply.data_len = 0;
    stReply.flag = QK_SMI_FLAG_NOT_SUPPORTED;
    if (const auto oRule =
            oReq.Fault("reply_flag", static_cast<uint32_t>(st.die_index), static_cast<uint32_t>(stHead.cmd)))
        stReply.flag = static_cast<uint8_t>(oRule->nValue);
    else if (!FirmwareDeclines(oCfg, *pDie, stHead.cmd))
    {
        for (const T_SMI_COMMAND& stCmd : kastCommands)
        {
            if (stCmd.nCmd != stHead.cmd)
                continue;
            T_SMI_MESSAGE m{oReq, oCfg, *pDie, stHead, vIn.data() + sizeof stHead, stCmd.nParam, vReply};
            stReply.flag = stCmd.pfn(m);
            break;
        }
    }
    if (stReply.flag != QK_SMI_FLAG_GOOD_REPLY)
        vReply.clear();
    // The driver writes no more than the output buffer holds.
    const size_t nRoom = st.output_buf.buf_size - sizeof stReply;
    vReply.resize(std::min(vReply.size(), std::min<size_t>(nRoom, 0xFFFF)));
    stReply.data_len = static_cast<uint16_t>(vReply.size());
    const auto* pbHead = reinterpret_cast<const uint8_t*>(&stReply);
    std::vector<uint8_t> vOut(pbHead, pbHead + sizeof stReply);
    vOut.insert(vOut.end(), vReply.begin(), vReply.end());
    if (const int nRet = CSimRequest::ToUser(st.output_buf.buf_addr, vOut.data(), vOut.size()); nRet != 0)
        return nRet;
    st.output_buf.buf_size = static_cast<uint32_t>(vOut.size());
    st.errcode = 0;
    if (const auto oRule =
            oReq.Fault("errcode", static_cast<uint32_t>(st.die_index), static_cast<uint32_t>(stHead.cmd)))
        st.errcode = static_cast<int32_t>(oRule->nValue);
    return oReq.StoreArg(st);
}

} // namespace qktools::sim
