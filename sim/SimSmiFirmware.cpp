// The smi fetch: one block of a management message per request, handed to the die firmware, whose
// reply (head and data) the driver writes to the block's output buffer.

#include <algorithm>
#include <vector>

#include "SimHandlers.h"

namespace qktools::sim {

namespace {

/// Firmware memory a unit's reads and writes reach, behind the card's own memory.
constexpr uint64_t kUnitAreaAt = 0x1F00000000ULL;
constexpr uint64_t kUnitAreaSize = 16ULL << 20;
constexpr uint8_t kFlagBadParameter = 0x82;

struct T_SMI_MESSAGE
{
    CSimRequest& oReq;
    const T_SIM_DIE& stDie;
    const T_SMI_CMD_REQ& stHead;
    const uint8_t* pbPayload;
    std::vector<uint8_t>& vReply;
};

/// A command of the firmware: the reply flag; the reply data in vReply.
using FnSmiCommand = uint8_t (*)(T_SMI_MESSAGE& m);

bool UnitSpan(const T_SMI_MESSAGE& m, uint64_t& nAt)
{
    const uint64_t nOffset = m.stHead.address;
    if (nOffset > kUnitAreaSize || m.stHead.data_len > kUnitAreaSize - nOffset || m.stHead.unit > 63)
        return false;
    nAt = kUnitAreaAt + m.stHead.unit * kUnitAreaSize + nOffset;
    return true;
}

/// 0x21: read data_len bytes of a unit at the head's address.
uint8_t CmdRead(T_SMI_MESSAGE& m)
{
    uint64_t nAt = 0;
    if (!UnitSpan(m, nAt))
        return kFlagBadParameter;
    m.vReply.resize(m.stHead.data_len);
    return m.oReq.Host().ReadCard(m.stDie, nAt, m.vReply.data(), m.vReply.size()) == 0 ? QK_SMI_FLAG_GOOD_REPLY
                                                                                       : kFlagBadParameter;
}

/// 0x10: write the payload to a unit at the head's address; the reply is what the unit now holds.
uint8_t CmdExchange(T_SMI_MESSAGE& m)
{
    uint64_t nAt = 0;
    if (!UnitSpan(m, nAt))
        return kFlagBadParameter;
    if (m.oReq.Host().WriteCard(m.stDie, nAt, m.pbPayload, m.stHead.data_len) != 0)
        return kFlagBadParameter;
    m.vReply.resize(m.stHead.data_len);
    m.oReq.Host().ReadCard(m.stDie, nAt, m.vReply.data(), m.vReply.size());
    return QK_SMI_FLAG_GOOD_REPLY;
}

struct T_SMI_COMMAND
{
    uint8_t nCmd;
    FnSmiCommand pfn;
};

// The commands the firmware knows; any other is answered "not supported" (0x84) without data.
const T_SMI_COMMAND kastCommands[] = {
    {0x10, CmdExchange},
    {0x21, CmdRead},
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

    std::vector<uint8_t> vReply;
    T_SMI_CMD_REQ stReply = stHead;
    stReply.data_len = 0;
    stReply.flag = QK_SMI_FLAG_NOT_SUPPORTED;
    if (const auto oRule =
            oReq.Fault("reply_flag", static_cast<uint32_t>(st.die_index), static_cast<uint32_t>(stHead.cmd)))
        stReply.flag = static_cast<uint8_t>(oRule->nValue);
    else
    {
        for (const T_SMI_COMMAND& stCmd : kastCommands)
        {
            if (stCmd.nCmd != stHead.cmd)
                continue;
            T_SMI_MESSAGE m{oReq, *pDie, stHead, vIn.data() + sizeof stHead, vReply};
            stReply.flag = stCmd.pfn(m);
            break;
        }
    }
    if (stReply.flag != QK_SMI_FLAG_GOOD_REPLY)
        vReply.clear();
    // The driver writes no more than the output buffer holds.
    if (st.output_buf.buf_size < sizeof stReply)
        return -EINVAL;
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
