// The driver's answers to the PCIe sub-commands of the management layer: counter blocks that advance
// with every query of the die, acknowledgements, the entry lists, and the VF queries answered from the
// card's VF configuration. Sub-commands with a head put a 16-byte management head before their data.

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "SimDevInfo.h"
#include "SimFirmware.h"
#include "SimJson.h"
#include "SimPcieQuery.h"
#include "SimPerfCounters.h"
#include "SimVideoLoad.h"
#include "driver/FieldText.h"
#include "driver/SmiCommands.h"
#include "driver/VideoMcuCounters.h"

namespace qktools::sim {

namespace {

/// A reply with a head: the request's head (when one was sent) marked answered, then the data.
int StoreWithHead(T_PCIE_QUERY& q, const std::vector<uint8_t>& vData)
{
    T_SMI_CMD_REQ stHead{};
    if (q.stBlock.input_buf.buf_size >= sizeof stHead)
        if (const int nRet = CSimRequest::FromUser(&stHead, q.stBlock.input_buf.buf_addr, sizeof stHead); nRet != 0)
            return nRet;
    stHead.flag = QK_SMI_FLAG_GOOD_REPLY;
    stHead.data_len = static_cast<uint16_t>(std::min<size_t>(vData.size(), 0xFFFF));
    std::vector<uint8_t> v(sizeof stHead + vData.size());
    std::memcpy(v.data(), &stHead, sizeof stHead);
    if (!vData.empty())
        std::memcpy(v.data() + sizeof stHead, vData.data(), vData.size());
    return StoreOutput(q, v.data(), v.size());
}

/// Data bytes a reply with a head can carry in the caller's buffer.
size_t RoomAfterHead(const T_PCIE_QUERY& q)
{
    const uint32_t nSize = q.stBlock.output_buf.buf_size;
    return nSize < QK_PCIE_REPLY_HEAD ? 0 : nSize - QK_PCIE_REPLY_HEAD;
}

template <class T>
void PutAt(std::vector<uint8_t>& v, size_t nAt, const T& value)
{
    if (nAt + sizeof value <= v.size())
        std::memcpy(v.data() + nAt, &value, sizeof value);
}

} // namespace

int FlagBandwidthCounters(T_PCIE_QUERY& q)
{
    std::vector<uint8_t> v(QK_PCIE_BANDWIDTH_COUNTERS);
    PutAt(v, 0, static_cast<uint64_t>(q.nTick * 65536 + q.stDie.nSeq));
    PutAt(v, 8, static_cast<uint64_t>(q.nTick * 32768 + q.stDie.nSeq));
    return StoreWithHead(q, v);
}

int FlagAcknowledge(T_PCIE_QUERY& q)
{
    const std::vector<uint8_t> v(QK_PCIE_ACK_SIZE);
    return StoreOutput(q, v.data(), v.size());
}

int FlagEntryList(T_PCIE_QUERY& q)
{
    // The count is what the driver says: a card may report more entries than fit, and only as many
    // as fit are written.
    const uint64_t nDefault = q.stBlock.flag == QK_PCIE_SUB_ENTRY_LIST_6 ? 3 : 2;
    const uint32_t nCount = static_cast<uint32_t>(CardNumber(q.oReq.Config(), q.stDie, "pcie_entry_count", nDefault));
    const size_t nRoom = RoomAfterHead(q);
    if (nRoom < QK_PCIE_ENTRIES_AT)
        return -EINVAL;
    const size_t nFit = std::min<size_t>(nCount, (nRoom - QK_PCIE_ENTRIES_AT) / QK_PCIE_ENTRY_SIZE);
    std::vector<uint8_t> v(QK_PCIE_ENTRIES_AT + nFit * QK_PCIE_ENTRY_SIZE);
    PutAt(v, 0, nCount);
    for (size_t i = 0; i < nFit; ++i)
    {
        const size_t nAt = QK_PCIE_ENTRIES_AT + i * QK_PCIE_ENTRY_SIZE;
        PutAt(v, nAt, static_cast<uint32_t>(i));
        PutAt(v, nAt + 4, q.stBlock.flag);
        PutAt(v, nAt + 8, q.nTick);
    }
    return StoreWithHead(q, v);
}

int FlagRingCounts(T_PCIE_QUERY& q)
{
    const uint32_t nLen = std::min<uint32_t>(q.stBlock.output_buf.buf_size, 4096);
    const CSimConfig& oCfg = q.oReq.Config();
    const std::vector<uint32_t> vWords = RingCountWords(q.oReq.Host(), oCfg, q.stDie, q.stBlock.address / 4, nLen / 4,
                                                        FirmwareClockNs(oCfg, q.stDie));
    std::vector<uint8_t> v(nLen);
    std::memcpy(v.data(), vWords.data(), vWords.size() * 4);
    return StoreOutput(q, v.data(), v.size());
}

/// The video MCUs' busy/total pairs at the loads of the card's "video_mcu_load"
/// ({"dec": [percent, ...], "enc": [percent, ...]}, MCU by MCU): totals count the video reference
/// clock, busy counts the MCU's own clock at its load, both on the firmware clock, so that two reads
/// give busy / clock * reference / total = load whatever the time between them.
void OverlayVideoMcuLoad(T_PCIE_QUERY& q, std::vector<uint8_t>& v)
{
    const CSimConfig& oCfg = q.oReq.Config();
    const rapidjson::Value* pLoad = JsonMember(CardJson(oCfg, q.stDie.nCard), "video_mcu_load");
    if (!pLoad || !pLoad->IsObject())
        return;
    const bool bKx = q.stDie.eFamily == EBoardFamily::KX100;
    const T_VIDEO_CLOCK_SLOTS tSlots = bKx ? kKx100VideoClocks : kKw100VideoClocks;
    const std::vector<uint64_t> vClocks = DieClocks(q.oReq.Host(), q.stDie);
    auto Clock = [&](uint32_t nSlot) { return nSlot < vClocks.size() ? vClocks[nSlot] : 0; };
    const uint64_t nNow = FirmwareClockNs(oCfg, q.stDie);
    auto Fill = [&](const char* pcKey, const T_VIDEO_MCU_PAIR* ptPairs, size_t nPairs, uint64_t nHz) {
        const rapidjson::Value* pArr = JsonMember(pLoad, pcKey);
        for (size_t k = 0; pArr && pArr->IsArray() && k < nPairs && k < pArr->Size(); ++k)
        {
            if (!(*pArr)[static_cast<rapidjson::SizeType>(k)].IsNumber() || ptPairs[k].nTotalAt + 4 > v.size())
                continue;
            const double dPct = (*pArr)[static_cast<rapidjson::SizeType>(k)].GetDouble();
            const uint64_t nPpm = static_cast<uint64_t>(std::clamp(dPct, 0.0, 100.0) * 10000.0 + 0.5);
            PutAt(v, ptPairs[k].nBusyAt, CounterAt(0, nHz, {nPpm}, 1000000000ULL, nNow));
            PutAt(v, ptPairs[k].nTotalAt, CounterAt(0, Clock(tSlots.nVclk), {1000000}, 1000000000ULL, nNow));
        }
    };
    if (bKx)
    {
        Fill("dec", kaKx100VideoDec.data(), kaKx100VideoDec.size(), Clock(tSlots.nDclk));
        Fill("enc", kaKx100VideoEnc.data(), kaKx100VideoEnc.size(), Clock(tSlots.nEclk));
    }
    else
    {
        Fill("dec", kaKw100VideoDec.data(), kaKw100VideoDec.size(), Clock(tSlots.nDclk));
        Fill("enc", kaKw100VideoEnc.data(), kaKw100VideoEnc.size(), Clock(tSlots.nEclk));
    }
}

int FlagAiUtilization(T_PCIE_QUERY& q)
{
    const EBoardFamily e = q.stDie.eFamily;
    const uint32_t nLen = std::min(AiUtilBlockSize(e), q.stBlock.output_buf.buf_size);
    const CSimConfig& oCfg = q.oReq.Config();
    const std::vector<uint32_t> vWords =
        AiUtilWords(q.oReq.Host(), oCfg, q.stDie, nLen / 4, FirmwareClockNs(oCfg, q.stDie));
    std::vector<uint8_t> v(nLen);
    std::memcpy(v.data(), vWords.data(), vWords.size() * 4);
    OverlayVideoMcuLoad(q, v);
    return StoreOutput(q, v.data(), v.size());
}

int FlagData10(T_PCIE_QUERY& q)
{
    std::vector<uint8_t> v(RoomAfterHead(q));
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = static_cast<uint8_t>(i + q.nTick);
    return StoreWithHead(q, v);
}

int FlagHeartbeat(T_PCIE_QUERY& q)
{
    const uint32_t nWords = HeartbeatWords(q.stDie.eFamily);
    std::vector<uint8_t> v(std::min<size_t>(nWords * 4, q.stBlock.output_buf.buf_size / 4 * 4));
    for (uint32_t i = 0; (i + 1) * 4 <= v.size(); ++i)
        PutAt(v, i * 4, static_cast<uint32_t>(q.nTick * 3 + 1000 + i));
    return StoreOutput(q, v.data(), v.size());
}

int FlagWordResult(T_PCIE_QUERY& q)
{
    // The card's "pcie_result_<sub-command>" (default 0, done).
    const std::string strKey = "pcie_result_" + std::to_string(q.stBlock.flag);
    const uint64_t nResult = CardNumber(q.oReq.Config(), q.stDie, strKey.c_str(), 0);
    return StoreOutput(q, &nResult, sizeof nResult);
}

int FlagBarStatus(T_PCIE_QUERY& q)
{
    if (q.stBlock.output_buf.buf_size < QK_BAR_STATUS_SIZE)
        return -EINVAL;
    // Word k of the status names itself and the query that read it, so that every byte is told apart.
    std::vector<uint8_t> v(q.stBlock.output_buf.buf_size);
    for (uint32_t k = 0; (k + 1) * 4 <= v.size(); ++k)
        PutAt(v, k * 4, BarStatusWord(q.nTick, k));
    return StoreOutput(q, v.data(), v.size());
}

int FlagGuestDriverVersions(T_PCIE_QUERY& q)
{
    T_GUEST_DRIVER_VERSIONS st{};
    const uint32_t nVfs = VfEnableBits(q.oReq.Config(), q.stDie);
    const std::string strVersion = CardString(q.oReq.Config(), q.stDie, "guest_driver", "3.6.2");
    // Text k is VF k + 1's: the reply has no text for the PF.
    for (uint32_t k = 1; k < QK_VF_FUNCTIONS; ++k)
        if ((nVfs >> k) & 1)
            SetFieldText(st.text[k - 1], strVersion);
    return StoreOutput(q, &st, sizeof st);
}

int FlagBdfList(T_PCIE_QUERY& q)
{
    // Entry 0 is the card's first PF, entry k its VF k - 1, at the addresses of the card's records.
    T_VF_BDF_LIST st{};
    const uint32_t nVfs = VfEnableBits(q.oReq.Config(), q.stDie) | 1u;   // the PF is always there
    // The word an enabled VF's entry carries; the driver documents 1, a test may set another value.
    const auto nVfWord = static_cast<uint32_t>(CardNumber(q.oReq.Config(), q.stDie, "vf_enable_word", 1));
    for (uint32_t k = 0; k < QK_VF_FUNCTIONS; ++k)
    {
        const T_SIM_FUNCTION tFn = CardFunction(q.oReq.Config(), q.stDie.nCard, 0, k == 0 ? 0 : k - 1, k != 0);
        T_VF_BDF t{};
        t.index = k;
        t.enable = (nVfs >> k) & 1 ? (k == 0 ? 1u : nVfWord) : 0u;
        t.domain = 0;
        t.bus = tFn.nBus;
        t.device = tFn.nDevice;
        t.function = tFn.nFunction;
        if (t.enable)
            SetFieldText(t.text, tFn.Address());
        std::memcpy(&st.entry[k], &t, sizeof t);
    }
    return StoreOutput(q, &st, sizeof st);
}

} // namespace qktools::sim
