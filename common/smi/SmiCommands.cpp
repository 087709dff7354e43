// One method per command of the die firmware: setters, vector and word getters, exchanges and sends,
// all one message on the firmware path with a reply head.

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "device/SMI.h"
#include "device/SmiRecords.h"
#include "log/LogManager.h"
#include "log/TextUtil.h"

namespace qktools {

namespace {

/// A getter's reply as it arrived: the elements (emptied on failure), how many of them the firmware
/// actually filled, and the message result.
template <class T>
struct T_GOT
{
    std::vector<T> v;
    // Counted in whole elements: 10 bytes of uint32_t give 2. It can be below v.size(), because v
    // keeps the size asked for, and it stays 0 after a failure.
    size_t nArrived = 0;
    int nResult = 0;
};

// Builds a request whose payload and reply have the same length, so pvOut must have room for nLen
// bytes. out_len goes in as that size and is read again by Fetch after the exchange to learn how
// much arrived.
T_SMI_PROCESS_REQ FirmwareReq(uint8_t nCmd, int nUnit, uint64_t nAddr, const void* pvBuf, uint32_t nLen, void* pvOut)
{
    T_SMI_PROCESS_REQ st{};
    st.cmd = nCmd;
    st.unit = static_cast<uint32_t>(nUnit);
    st.addr = nAddr;
    st.len = nLen;
    st.flag = QK_SMI_FLAG_REQUEST;
    st.data_len = nLen;
    st.buf = pvBuf;
    st.out_len = nLen;
    st.outbuf = pvOut;
    return st;
}

/// The getter rule: a zero-filled vector of nCount elements is the reply buffer; a failed message
/// empties it (and names "not supported"); the bytes go to the DEBUG dump either way.
template <class T>
T_GOT<T> Fetch(CSMI& oSmi, uint8_t nCmd, int nUnit, int nCount)
{
    // Checked before the cast to size_t, which would turn a negative count into an enormous one.
    if (nCount < 0)
        throw std::length_error("vector::reserve");
    T_GOT<T> t;
    t.v.resize(static_cast<size_t>(nCount));
    const size_t nBytes = t.v.size() * sizeof(T);
    // The request is built with a 32-bit length: 536,870,912 elements of uint64_t are
    // 4,294,967,296 bytes, one more than it can carry.
    if (nBytes > UINT32_MAX)
        throw std::length_error("vector::reserve");
    T_SMI_PROCESS_REQ st =
        FirmwareReq(nCmd, nUnit, 0, nullptr, static_cast<uint32_t>(nBytes), t.v.empty() ? nullptr : t.v.data());
    t.nResult = oSmi.SendProcessReq(st, false, true);
    if (t.nResult != 0)
    {
        if (t.nResult == QK_SMI_NOT_SUPPORTED)
            LOG_PRINT(ERROR, "Failed! The device does not support this option.\n");
        // An empty vector is how the plain getters signal failure. A count of 0 looks the same, so
        // only the result code can separate the two.
        t.v.clear();
    }
    else
        t.nArrived = std::min<size_t>(st.out_len / sizeof(T), t.v.size());
    // This runs after the clear, so a failed message dumps zero bytes.
    LogHexDump(DEBUG, __FILE__, __LINE__, " Data", t.v.data(), static_cast<int>(t.v.size() * sizeof(T)));
    return t;
}

template <class T>
std::vector<T> Get(CSMI& oSmi, uint8_t nCmd, int nUnit, int nCount)
{
    // The arrival count and the result are dropped here: a short reply still comes back at the
    // full size asked for, and the caller cannot see where the arrived elements end.
    return Fetch<T>(oSmi, nCmd, nUnit, nCount).v;
}

uint32_t Word(CSMI& oSmi, uint8_t nCmd, int nUnit, uint32_t nFailure)
{
    const std::vector<uint32_t> v = Get<uint32_t>(oSmi, nCmd, nUnit, 1);
    // A register that really holds the failure value cannot be told from a failed read.
    return v.empty() ? nFailure : v[0];
}

int Set(CSMI& oSmi, uint8_t nCmd, int nUnit, int nCount, const void* pvValues)
{
    // Values are four bytes each, and the limit keeps the byte count within int: 536,870,911
    // values make 2,147,483,644 bytes. A count of 0 is allowed and sends an empty payload.
    if (nCount < 0 || nCount > INT_MAX / 4)
    {
        LOG_PRINT(ERROR, "the param is error, count=%d\n", nCount);
        return -1;
    }
    return oSmi.ProcessCmd(nCmd, nUnit, QK_SMI_FLAG_REQUEST, pvValues, nCount * 4, nullptr, false, true);
}

std::vector<uint8_t> Exchange(CSMI& oSmi, uint8_t nCmd, int nUnit, uint64_t nAddr, const void* pvData, unsigned nSize)
{
    std::vector<uint8_t> v(nSize);
    T_SMI_PROCESS_REQ st = FirmwareReq(nCmd, nUnit, nAddr, pvData, nSize, v.empty() ? nullptr : v.data());
    // nSize sets both directions, so pvData must supply that many bytes. After success the vector
    // keeps its full size even if the reply was shorter.
    if (oSmi.SendProcessReq(st, false, true) != 0)
        v.clear();
    return v;
}

/// Card types whose firmware already reports elements 0 and 3 of command 0x15 as the tools show them.
bool Cmd15Corrected(const std::string& strCardType)
{
    // Each number is the length of its text and is passed along to the comparison, so the two must
    // be changed together.
    static constexpr std::array<std::pair<const char*, int>, 6> kastTypes = {
        {{"qt1u", 4}, {"qr1m", 4}, {"qk1m", 4}, {"qk1u", 4}, {"QM1000", 6}, {"JT1000", 6}}};
    return std::any_of(kastTypes.begin(), kastTypes.end(),
                       [&](const auto& t) { return StrNEqualNoCase(strCardType, t.first, t.second); });
}

constexpr uint32_t kCmd15Offset = 4000000;
// Position i of the result takes the reply's element kanCmd07Order[i]: result 2 comes from element
// 5 and result 5 from element 2. Each index from 0 to 17 appears once, so a full reply loses
// nothing.
constexpr std::array<uint32_t, 18> kanCmd07Order = {0, 1, 5, 4, 3, 2, 6, 13, 14, 10, 12, 8, 7, 11, 9, 15, 16, 17};

} // namespace

int CSMI::SetCmd18(int nUnit, int nCount, const void* pvValues) { return Set(*this, SMI_CMD_18, nUnit, nCount, pvValues); }
int CSMI::SetCmd1B(int nUnit, int nCount, const void* pvValues) { return Set(*this, SMI_CMD_1B, nUnit, nCount, pvValues); }
int CSMI::SetCmd1D(int nUnit, int nCount, const void* pvValues) { return Set(*this, SMI_CMD_1D, nUnit, nCount, pvValues); }
int CSMI::SetCmd23(int nUnit, int nCount, const void* pvValues) { return Set(*this, SMI_CMD_23, nUnit, nCount, pvValues); }
int CSMI::SetCmd24(int nUnit, int nCount, const void* pvValues) { return Set(*this, SMI_CMD_24, nUnit, nCount, pvValues); }
// The values come first and the unit last here, unlike the other setters. Count and unit are both
// int, so swapping them would still compile.
int CSMI::SetCmd31(const void* pvValues, int nCount, int nUnit) { return Set(*this, SMI_CMD_31, nUnit, nCount, pvValues); }
int CSMI::SetClocks(int nUnit, int nCount, const void* pvValues)
{
    return Set(*this, SMI_CMD_SET_CLOCKS, nUnit, nCount, pvValues);
}
int CSMI::SetAicPinVolt(int nUnit, int nCount, const void* pvValues)
{
    return Set(*this, SMI_CMD_SET_AIC_PIN_VOLT, nUnit, nCount, pvValues);
}
int CSMI::SetCmd92(int nUnit, int nCount, const void* pvValues) { return Set(*this, SMI_CMD_92, nUnit, nCount, pvValues); }
int CSMI::SetCmdA6(int nUnit, int nCount, const void* pvValues) { return Set(*this, SMI_CMD_A6, nUnit, nCount, pvValues); }

std::vector<uint32_t> CSMI::GetCmd06(int nUnit, int nCount) { return Get<uint32_t>(*this, SMI_CMD_06, nUnit, nCount); }

std::vector<uint32_t> CSMI::GetCmd07(int nUnit, int nCount)
{
    T_GOT<uint32_t> t = Fetch<uint32_t>(*this, SMI_CMD_07, nUnit, nCount);
    if (BoardFamily(m_nBoardType) != EBoardFamily::KW100 || t.v.empty())
        return std::move(t.v);
    // KW100 firmware reports the values in its own order. Only elements that arrived are placed: a
    // short reply gives the reordering of what it holds, never zeros or bytes past the vector.
    std::vector<uint32_t> vOrdered;
    // A reply of 4 elements gives 0, 1, 3, 2: absent ones are skipped and later ones move up, so
    // positions match the table only when the reply is complete. The result has at most 18
    // elements, however many were asked for.
    for (const uint32_t nFrom : kanCmd07Order)
        if (nFrom < t.nArrived)
            vOrdered.push_back(t.v[nFrom]);
    return vOrdered;
}

std::vector<uint64_t> CSMI::GetClocks(int nUnit, int nCount, int* pnResult)
{
    // The result code is handed out on failure too, letting a caller separate a failed message
    // from an empty request.
    T_GOT<uint64_t> t = Fetch<uint64_t>(*this, SMI_CMD_GET_CLOCKS, nUnit, nCount);
    if (pnResult)
        *pnResult = t.nResult;
    // A member of a local is not moved on return by itself; without std::move the vector would be
    // copied.
    return std::move(t.v);
}

std::vector<uint32_t> CSMI::GetCmd11(int nUnit, int nCount) { return Get<uint32_t>(*this, SMI_CMD_11, nUnit, nCount); }
std::vector<uint32_t> CSMI::GetCmd12(int nUnit, int nCount) { return Get<uint32_t>(*this, SMI_CMD_12, nUnit, nCount); }
std::vector<uint32_t> CSMI::GetCmd13(int nUnit, int nCount) { return Get<uint32_t>(*this, SMI_CMD_13, nUnit, nCount); }
std::vector<uint32_t> CSMI::GetCmd14(int nUnit, int nCount) { return Get<uint32_t>(*this, SMI_CMD_14, nUnit, nCount); }

std::vector<uint32_t> CSMI::GetCmd15(int nUnit, int nCount)
{
    T_GOT<uint32_t> t = Fetch<uint32_t>(*this, SMI_CMD_15, nUnit, nCount);
    // An unknown card type, meaning an empty text, is left uncorrected just like the listed ones.
    if (t.v.empty() || m_strCardType.empty() || Cmd15Corrected(m_strCardType))
        return std::move(t.v);
    // Only a value that arrived is corrected: an element the reply left out stays 0, not 0 - 4,000,000.
    for (const size_t i : {size_t{0}, size_t{3}})
        if (i < t.nArrived)
            t.v[i] -= kCmd15Offset;
    return std::move(t.v);
}

std::vector<uint32_t> CSMI::GetCmd19(int nUnit, int nCount) { return Get<uint32_t>(*this, SMI_CMD_19, nUnit, nCount); }
// The same command as GetCmd19 with the size given in bytes: 64 here asks for as much as 16 words
// there.
std::vector<uint8_t> CSMI::GetCmd19Bytes(int nUnit, int nBytes) { return Get<uint8_t>(*this, SMI_CMD_19, nUnit, nBytes); }
std::vector<uint16_t> CSMI::GetCmd25(int nUnit, int nCount) { return Get<uint16_t>(*this, SMI_CMD_25, nUnit, nCount); }
std::vector<uint32_t> CSMI::GetCmd26(int nUnit, int nCount) { return Get<uint32_t>(*this, SMI_CMD_26, nUnit, nCount); }
// Sends the same command as GetEccStatus, but returns the raw words for any unit and count.
std::vector<uint32_t> CSMI::GetCmd30(int nUnit, int nCount)
{
    return Get<uint32_t>(*this, SMI_CMD_ECC_STATUS, nUnit, nCount);
}
std::vector<uint32_t> CSMI::GetCmd98(int nUnit, int nCount) { return Get<uint32_t>(*this, SMI_CMD_98, nUnit, nCount); }
std::vector<uint32_t> CSMI::GetCmd1C(int nUnit) { return Get<uint32_t>(*this, SMI_CMD_1C, nUnit, 2); }

// The failure value differs among these word getters: 0xFFFFFFFF for 0F, 1F and 8F, but 0 for 1A
// and 20. Callers have to test for the right one.
uint32_t CSMI::GetCmd0F(int nUnit) { return Word(*this, SMI_CMD_0F, nUnit, 0xFFFFFFFF); }
uint32_t CSMI::GetCmd1A(int nUnit) { return Word(*this, SMI_CMD_1A, nUnit, 0); }
uint32_t CSMI::GetCmd1F(int nUnit) { return Word(*this, SMI_CMD_1F, nUnit, 0xFFFFFFFF); }
uint32_t CSMI::GetCmd20(int nUnit) { return Word(*this, SMI_CMD_20, nUnit, 0); }
uint32_t CSMI::GetCmd8F(int nUnit) { return Word(*this, SMI_CMD_8F, nUnit, 0xFFFFFFFF); }

int CSMI::ExchangeCmd29(int nUnit, void* pvBuf)
{
    // The same buffer is request and reply, so it must be writable, hold 48 bytes, and be filled
    // again before another exchange.
    return ProcessCmd(SMI_CMD_29, nUnit, QK_SMI_FLAG_REQUEST, pvBuf, 48, pvBuf, false, true);
}

int CSMI::ExchangeCmd22(void* pvBuf)
{
    return ProcessCmd(SMI_CMD_22, 0, QK_SMI_FLAG_REQUEST, pvBuf, 76, pvBuf, false, true);
}

std::vector<uint8_t> CSMI::ExchangeCmd16(const void* pvData, unsigned nSize)
{
    return Exchange(*this, SMI_CMD_16, 0, 0, pvData, nSize);
}

std::vector<uint8_t> CSMI::ExchangeCmd28(int nUnit, const void* pvData, unsigned nSize)
{
    return Exchange(*this, SMI_CMD_28, nUnit, 0, pvData, nSize);
}

std::vector<uint8_t> CSMI::ExchangeCmd10(int nUnit, uint64_t nAddr, unsigned nLen, const void* pvData)
{
    // The one exchange here that passes an address; the other two send 0.
    return Exchange(*this, SMI_CMD_10, nUnit, nAddr, pvData, nLen);
}

int CSMI::SendCmd17(const void* pvData, unsigned nSize)
{
    // The reply needs somewhere to go, but only the result code is returned, so these bytes are
    // discarded.
    std::vector<uint8_t> vScratch(nSize);
    return ProcessCmd(SMI_CMD_17, 0, QK_SMI_FLAG_REQUEST, pvData, static_cast<int>(nSize),
                      vScratch.empty() ? nullptr : vScratch.data(), false, true);
}

int CSMI::SendCmd27(int nUnit, const void* pvData, unsigned nSize)
{
    // Eight bytes go out whatever size says, and up to eight come back: the scratch buffer is never
    // smaller than that.
    constexpr unsigned kPayload = 8;
    // A size of 3 gives 8 bytes of scratch and a size of 20 gives 20. Size 0 passes no reply
    // buffer at all, yet the payload still goes out, so pvData must always have eight readable
    // bytes.
    std::vector<uint8_t> vScratch(nSize == 0 ? 0 : std::max(nSize, kPayload));
    return ProcessCmd(SMI_CMD_27, nUnit, QK_SMI_FLAG_REQUEST, pvData, kPayload,
                      vScratch.empty() ? nullptr : vScratch.data(), false, true);
}

int CSMI::GetEccStatus(void* pvSlots, unsigned nCount)
{
    // Four words are requested, but only the first is used below.
    const std::vector<uint32_t> v = Get<uint32_t>(*this, SMI_CMD_ECC_STATUS, 0, 4);
    if (v.empty())
    {
        LOG_PRINT(ERROR, "Get ecc status failed!\n");
        return -1;
    }
    // The command has already been sent by now, so a null pvSlots works as a plain test of whether
    // the status can be read.
    if (!pvSlots)
        return 0;
    auto* pb = static_cast<uint8_t*>(pvSlots);
    // The one status word is repeated into every slot up to the smaller of nCount and the block's
    // slot count. Only the bytes at the ECC position change; the rest of each slot is left as the
    // caller had it.
    for (unsigned k = 0; k < std::min<unsigned>(nCount, QK_VGPU_BLOCK_SLOTS); ++k)
        std::memcpy(pb + k * QK_VGPU_VF_SLOT + QK_VGPU_VF_ECC_AT, &v[0], sizeof v[0]);
    return 0;
}

} // namespace qktools
