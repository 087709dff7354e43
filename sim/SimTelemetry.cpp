/*
 * Builds the replies to three telemetry fetches out of the host's configuration, with computed
 * defaults where the card's JSON gives nothing. The two flag handlers cut the reply to the
 * caller's output buffer, refuse a buffer that cannot hold the head, and copy out through
 * CSimRequest::ToUser. Graphics and error replies are assembled in a vector first, while video
 * records are streamed in pieces through WriteToUser, which LiveShareMemory uses as well. No state
 * is kept between calls, so the changing figures come from the clocks passed to the builders.
 */
#include "SimTelemetry.h"

#include <algorithm>
#include <bit>
#include <ctime>
#include <functional>
#include <optional>
#include <vector>

#include "SimJson.h"
#include "SimVideoLoad.h"
#include "driver/EventRecords.h"
#include "driver/RequestCodes.h"
#include "driver/TelemetryRecords.h"
#include "log/HexText.h"

namespace qktools::sim {

using rapidjson::Value;

namespace {

/// One 128-byte graphics entry: the function, its busy percent (also as the second u64, the word a
/// vGPU report shows), frame-buffer memory used and total.
struct __attribute__((packed)) T_SIM_GFX_PERF
{
    uint32_t vf;          // @0
    uint32_t util;        // @4
    uint64_t perf_word;   // @8
    uint64_t fb_used;     // @16
    uint64_t reserved0;   // @24
    uint64_t fb_total;    // @32
    uint8_t reserved1[88];   // @40
};
// Entries are copied out as raw bytes at a stride of QK_VF_GFX_PERF_ENTRY, so a field added here
// must be taken out of reserved1.
static_assert(sizeof(T_SIM_GFX_PERF) == QK_VF_GFX_PERF_ENTRY);

// 4 GiB, reported as the total of a function whose configuration names none.
constexpr uint64_t kGfxTotal = 4ULL << 30;

// Computes a default load and memory use first, then lets the card's "vf_gfx" rows replace single
// values. A row may give only some keys, since the value so far serves as the default of each
// lookup.
T_SIM_GFX_PERF GfxEntry(const CSimConfig& oCfg, const T_SIM_DIE& stDie, uint32_t nVf, uint64_t nNowNs)
{
    T_SIM_GFX_PERF st{};
    st.vf = nVf;
    // The load climbs 7 points a second and wraps at 100, with functions 13 points apart: at
    // second 10, function 2 shows (70 + 26) % 100 = 96.
    st.util = static_cast<uint32_t>((nNowNs / 1000000000ULL * 7 + nVf * 13) % 100);
    st.fb_total = kGfxTotal;
    // 256 MiB for function 0 and 256 MiB more for each later one, so function 3 shows 1 GiB.
    st.fb_used = (256ULL << 20) * (nVf + 1);
    // A row without "vf" reads as ~0 and matches no function. The loop does not stop at a match,
    // so the last of several rows for one function wins.
    if (const Value* p = JsonMember(CardJson(oCfg, stDie.nCard), "vf_gfx"); p && p->IsArray())
        for (const Value& o : p->GetArray())
            if (JsonU64(&o, "vf", ~0ULL) == nVf)
            {
                st.util = static_cast<uint32_t>(JsonU64(&o, "load", st.util));
                st.fb_used = JsonU64(&o, "fb_used", st.fb_used);
                st.fb_total = JsonU64(&o, "fb_total", st.fb_total);
            }
    // Copied only after the overrides, so that both words show the same load.
    st.perf_word = st.util;
    return st;
}

// Copies the first nLen bytes of v, which must hold at least that many; v may be longer when the
// caller has cut the reply. A buffer below nLen gives -EINVAL and nothing is written.
int StoreOutput(T_SMI_IOCTL_TRANS_DATA& stBlock, const std::vector<uint8_t>& v, size_t nLen)
{
    if (stBlock.output_buf.buf_size < nLen)
        return -EINVAL;
    return CSimRequest::ToUser(stBlock.output_buf.buf_addr, v.data(), nLen);
}

struct T_SIM_ERR_RECORD
{
    uint32_t nComponent;
    uint32_t nSource;
    uint32_t nCause;
    uint32_t nLevel;
    // Seconds before the query, so the default events keep the same age however long the host
    // runs.
    int64_t nAge;
    // Payload words from the payload's start; words beyond the payload are dropped by MakeRecord.
    std::vector<uint32_t> vWords;
};

/// The default error records: every component, fatal (level 2, 3) and non-fatal (1) events.
const T_SIM_ERR_RECORD kastDefaultErrors[] = {
    {QK_EVENT_CORE, 1, 3, 2, 30, {0x80001234, 0x00060030}},
    {QK_EVENT_CORE, 5, 33, 1, 90, {0x80005678, 0x00060020}},
    {QK_EVENT_AI, 0, 2, 2, 150, {}},
    {QK_EVENT_AI, 9, 13, 1, 210, {}},
    {QK_EVENT_VIDEO, 0, 11, 2, 270, {21, 2}},
    {QK_EVENT_VIDEO, 18, 15, 3, 330, {1, 7}},
    {QK_EVENT_GFX, 0, 0, 2, 390, {0x05010201}},
    {QK_EVENT_PVT, 5, 3, 2, 450, {3, 95}},
    {QK_EVENT_PVT, 11, 4, 1, 510, {4, 80}},
    {QK_EVENT_DDR, 0, 1, 2, 570, {0x1000, 0x2, 0x33, 0xAABB, 0xCCDD, 0x4}},
    {QK_EVENT_DDR, 0, 0, 1, 630, {}},
    {QK_EVENT_PCIE, 0, 1, 2, 690, {0x00030201}},
    {QK_EVENT_DMA, 0, 2, 1, 750, {4, 1, 7}},
    {QK_EVENT_MMU, 0, 1, 2, 810, {3, 4, 0x1000, 0, 0x2000, 0}},
    {QK_EVENT_MPU, 2, 0, 1, 870, {0x00070101, 0x4000, 0}},
    {QK_EVENT_OTHERS, 1, 1, 2, 930, {}},
    {QK_EVENT_OTHERS, 0, 5, 1, 990, {}},
};

T_EVENT_RECORD MakeRecord(uint32_t nComponent, uint32_t nSource, uint32_t nCause, uint32_t nLevel, uint32_t nTime,
                          const std::vector<uint32_t>& vWords)
{
    // Zeroed first, so payload words that the caller does not give read as 0.
    T_EVENT_RECORD st{};
    st.nTime = nTime;
    st.nFlags = MakeEventFlags(nComponent, nSource, nCause, nLevel);
    const size_t nWords = std::min(vWords.size(), sizeof st.payload / 4);
    // An empty vector may hand out a null data pointer, which memcpy must not get even for zero
    // bytes.
    if (nWords)
        std::memcpy(st.payload, vWords.data(), nWords * 4);
    return st;
}

// An "error_info" array replaces the default set as a whole, so an empty array means a die without
// errors. A missing or non-array value gives the defaults.
std::vector<T_EVENT_RECORD> ErrorRecords(const CSimConfig& oCfg, const T_SIM_DIE& stDie, int64_t nNow)
{
    std::vector<T_EVENT_RECORD> v;
    const Value* p = JsonMember(CardJson(oCfg, stDie.nCard), "error_info");
    if (!p || !p->IsArray())
    {
        for (const T_SIM_ERR_RECORD& st : kastDefaultErrors)
            v.push_back(MakeRecord(st.nComponent, st.nSource, st.nCause, st.nLevel,
                                   static_cast<uint32_t>(nNow - st.nAge), st.vWords));
        // Index 10 is the second DDR row of kastDefaultErrors, the one without words. Inserting or
        // moving rows above it would put the ECC fields on another event.
        if (v.size() > 10)
        {
            // The KX100 DDR link-ECC report of the default set.
            T_EVENT_LINK_ECC stEcc;
            // The record is copied out, changed and copied back, so the time and flags that
            // MakeRecord set survive beside the ECC fields.
            std::memcpy(&stEcc, &v[10], sizeof stEcc);
            stEcc.mc = 3;
            stEcc.syndrome = 0x5A;
            stEcc.rank0_byte[1] = 0x11;
            stEcc.rank1_byte[2] = 0x22;
            stEcc.write_mc = 2;
            stEcc.rank = 1;
            stEcc.nonfatal_err_cnt = 9;
            stEcc.data_syndrome = 0x77;
            std::memcpy(&v[10], &stEcc, sizeof stEcc);
        }
        return v;
    }
    for (const Value& o : p->GetArray())
    {
        // Rows beyond the record limit of the reply are ignored; the first ones are kept.
        if (v.size() >= QK_ERR_INFO_RECORDS)
            break;
        // "time" wins over "age" when both are given. With neither, the age is 0 and the event
        // happened now.
        const int64_t nTime = JsonNum(&o, "time") ? JsonI64(&o, "time", 0) : nNow - JsonI64(&o, "age", 0);
        std::vector<uint32_t> vWords;
        if (const Value* pw = JsonMember(&o, "words"); pw && pw->IsArray())
            for (const Value& w : pw->GetArray())
                vWords.push_back(static_cast<uint32_t>(JsonNumber(w).value_or(0)));
        // Absent keys read as 0, so a row may name only the fields it cares about.
        T_EVENT_RECORD st = MakeRecord(static_cast<uint32_t>(JsonU64(&o, "component", 0)),
                                       static_cast<uint32_t>(JsonU64(&o, "source", 0)),
                                       static_cast<uint32_t>(JsonU64(&o, "cause", 0)),
                                       static_cast<uint32_t>(JsonU64(&o, "level", 0)), static_cast<uint32_t>(nTime),
                                       vWords);
        st.nHead0 = static_cast<uint32_t>(JsonU64(&o, "head0", 0));
        const std::string strHex = JsonStr(&o, "payload", "");
        // Decoded after the words were stored, so the hex bytes take over where both are given.
        // Text longer than the payload is ignored as a whole, which keeps the decode inside
        // st.payload.
        if (!strHex.empty() && strHex.size() / 2 <= sizeof st.payload)
            HexStringToBytes(strHex.c_str(), st.payload);
        v.push_back(st);
    }
    return v;
}

/// Runs fnWrite with a sink that copies its pieces, nLen bytes in all, to the caller's memory at nAddr
/// one after the other.
template <class F>
int WriteToUser(uint64_t nAddr, size_t nLen, F&& fnWrite)
{
    // Shared by all calls of the sink, so each piece lands right behind the one before it.
    size_t nAt = 0;
    const std::function<int(const void*, size_t)> fnOut = [&](const void* p, size_t n) {
        // Clamping keeps nAt at or below nLen, so the subtraction cannot wrap. Once nLen bytes are
        // out, further pieces are cut to zero length.
        const size_t nTake = std::min(n, nLen - nAt);
        const int nRet = CSimRequest::ToUser(nAddr + nAt, p, nTake);
        nAt += nTake;
        return nRet;
    };
    return fnWrite(fnOut);
}

} // namespace

// The request is read before the reply is written, and the head sent back is the caller's own with
// only the bitmap changed. The caller tells from that bitmap which functions' data follow.
int FlagVfPerfQuery(CSimRequest& oReq, T_SMI_IOCTL_TRANS_DATA& stBlock, const T_SIM_DIE& stDie)
{
    qktools_vf_perf_info_t stReq;
    if (stBlock.input_buf.buf_size < sizeof stReq)
        return -EINVAL;
    if (const int nRet = CSimRequest::FromUser(&stReq, stBlock.input_buf.buf_addr, sizeof stReq); nRet != 0)
        return nRet;
    const CSimConfig& oCfg = oReq.Config();
    qktools_vf_perf_info_t stHead = stReq;
    // Functions the card does not have are dropped here, and the data size below counts only the
    // bits left.
    stHead.vf_bitmap = stReq.vf_bitmap & FunctionMask(oCfg, stDie);
    const uint32_t nVfs = static_cast<uint32_t>(std::popcount(stHead.vf_bitmap));
    const bool bVideo = stBlock.flag == PCIE_CMD_FLAG_VF_VIDEO_PERF;
    const size_t nPerVf = bVideo ? QK_VF_VIDEO_PERF_SIZE : QK_VF_GFX_PERF_ENTRY;
    // The head and as much of the functions' data as the caller's buffer takes.
    const size_t nNeed = std::min<size_t>(QK_VF_PERF_HEAD + nPerVf * nVfs, stBlock.output_buf.buf_size);
    // Also guards the subtraction nNeed - QK_VF_PERF_HEAD in the video branch.
    if (nNeed < QK_VF_PERF_HEAD)
        return -EINVAL;
    const uint64_t nNow = FirmwareClockNs(oCfg, stDie);
    if (bVideo)
    {
        // The head, the records, then zeros to the end of the functions' areas: written piece by
        // piece, so that no copy of the whole reply is made on the way.
        const std::vector<T_SIM_VIDEO_PROCESS> vLoad = VideoLoad(oCfg, stDie);
        const uint64_t nAddr = stBlock.output_buf.buf_addr;
        int nRet = CSimRequest::ToUser(nAddr, &stHead, QK_VF_PERF_HEAD);
        const size_t nRecords = std::min(VideoRecordsSize(vLoad, stDie, stHead.vf_bitmap), nNeed - QK_VF_PERF_HEAD);
        if (nRet == 0)
            nRet = WriteToUser(nAddr + QK_VF_PERF_HEAD, nRecords, [&](const auto& fnOut) {
                return WriteVideoRecords(vLoad, VideoClocks(oCfg, stDie), stDie, nNow, stHead.vf_bitmap, nRecords, fnOut);
            });
        // One shared block serves all queries. A gap of 150000 bytes goes out as 65536, 65536 and
        // 18928.
        static const std::vector<uint8_t> vZeros(64 * 1024);
        for (size_t nAt = QK_VF_PERF_HEAD + nRecords; nRet == 0 && nAt < nNeed; nAt += vZeros.size())
            nRet = CSimRequest::ToUser(nAddr + nAt, vZeros.data(), std::min(vZeros.size(), nNeed - nAt));
        return nRet;
    }
    // Sized for all functions even when the caller's buffer is smaller, so each entry can be
    // copied whole; the cut happens when StoreOutput sends nNeed bytes.
    std::vector<uint8_t> v(QK_VF_PERF_HEAD + nPerVf * nVfs);
    std::memcpy(v.data(), &stHead, sizeof stHead);
    uint32_t nSlot = 0;
    for (uint32_t nVf = 0; nVf < 32; ++nVf)
    {
        if (!(stHead.vf_bitmap & (1u << nVf)))
            continue;
        const T_SIM_GFX_PERF st = GfxEntry(oCfg, stDie, nVf, nNow);
        // Entries are packed in rising function order, not placed by number: bitmap 0b1010 puts
        // function 1 in slot 0 and function 3 in slot 1.
        std::memcpy(v.data() + QK_VF_PERF_HEAD + nSlot++ * nPerVf, &st, sizeof st);
    }
    return StoreOutput(stBlock, v, nNeed);
}

int FlagErrorInfoQuery(CSimRequest& oReq, T_SMI_IOCTL_TRANS_DATA& stBlock, const T_SIM_DIE& stDie)
{
    const CSimConfig& oCfg = oReq.Config();
    const std::vector<T_EVENT_RECORD> vRecords = ErrorRecords(oCfg, stDie, static_cast<int64_t>(std::time(nullptr)));
    const size_t nHead = offsetof(T_ERR_INFO_BUF, record);
    // A short buffer gets a cut reply rather than an error, provided the head fits.
    const size_t nLen = std::min<size_t>(stBlock.output_buf.buf_size, nHead + vRecords.size() * QK_ERR_INFO_RECORD_SIZE);
    if (nLen < nHead)
        return -EINVAL;
    std::vector<uint8_t> v(nLen);
    // Counts the die's records, not those that fit, so a cut reply can announce more than it
    // carries.
    v[offsetof(T_ERR_INFO_BUF, count)] =
        static_cast<uint8_t>(CardNumber(oCfg, stDie, "error_info_count", vRecords.size()));
    for (size_t i = 0; i < vRecords.size(); ++i)
    {
        const size_t nAt = nHead + i * QK_ERR_INFO_RECORD_SIZE;
        // Only whole records are copied; the rest of a cut reply stays zero.
        if (nAt + sizeof(T_EVENT_RECORD) > nLen)
            break;
        std::memcpy(v.data() + nAt, &vRecords[i], sizeof(T_EVENT_RECORD));
    }
    return CSimRequest::ToUser(stBlock.output_buf.buf_addr, v.data(), v.size());
}

// On false, nLen and nRet are left untouched and nothing is written. On true, nRet must still be
// checked, as a failed copy also returns true.
bool LiveShareMemory(const CSimConfig& oCfg, const T_SIM_DIE& stDie, bool bDefault, size_t nMax,
                     std::optional<int32_t> onReported, uint64_t nAddr, size_t& nLen, int& nRet)
{
    if (!HasVideoLoad(oCfg, stDie) && !bDefault)
        return false;
    const std::vector<T_SIM_VIDEO_PROCESS> vLoad = VideoLoad(oCfg, stDie);
    nLen = std::min(VideoRecordsSize(vLoad, stDie, 0xFFFFFFFFu), nMax);
    // The length word may be made to differ from the real length through onReported; nLen keeps
    // the number of record bytes sent.
    const int32_t nReported = onReported.value_or(static_cast<int32_t>(nLen));
    nRet = CSimRequest::ToUser(nAddr, &nReported, sizeof nReported);
    // nMax bounds the records only, so the caller's memory needs room for the length word on top
    // of it.
    if (nRet == 0)
        nRet = WriteToUser(nAddr + sizeof nReported, nLen, [&](const auto& fnOut) {
            return WriteVideoRecords(vLoad, VideoClocks(oCfg, stDie), stDie, FirmwareClockNs(oCfg, stDie), 0xFFFFFFFFu,
                                     nLen, fnOut);
        });
    return true;
}

} // namespace qktools::sim
