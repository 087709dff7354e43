#pragma once

// A simulated card whose video firmware runs configured loads on a stepped firmware clock, and
// readers of result blocks at the byte offsets their consumers use.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "SimHostEdit.h"
#include "SimTestFixture.h"
#include "SimVideoLoad.h"
#include "driver/GfxGetters.h"
#include "driver/VideoShareRecords.h"

namespace qktest {

inline constexpr uint64_t kT0 = 5000000000ULL;          // firmware clock of the first read, ns
inline constexpr uint64_t kGap = 100000000ULL;          // 100 ms between the reads
inline constexpr size_t kVfBufSize = 16u << 20;         // the profiler's read buffer
inline constexpr uint64_t kEncMhz = qktools::sim::QK_SIM_VIDEO_ENC_HZ / 1000000;
inline constexpr uint64_t kDecMhz = qktools::sim::QK_SIM_VIDEO_DEC_HZ / 1000000;
inline constexpr uint64_t kRefMhz = qktools::sim::QK_SIM_VIDEO_REF_HZ / 1000000;

/// Little-endian fields of a byte block at an offset.
class CBlockReader
{
public:
    explicit CBlockReader(const void* pv) : m_pb(static_cast<const uint8_t*>(pv)) {}
    uint32_t U32(size_t nAt) const { return Load<uint32_t>(nAt); }
    int64_t I64(size_t nAt) const { return Load<int64_t>(nAt); }
    double F64(size_t nAt) const { return Load<double>(nAt); }
    std::string Text(size_t nAt, size_t nMax) const
    {
        const char* pc = reinterpret_cast<const char*>(m_pb + nAt);
        return std::string(pc, ::strnlen(pc, nMax));
    }

private:
    template <class T>
    T Load(size_t nAt) const
    {
        T v;
        std::memcpy(&v, m_pb + nAt, sizeof v);
        return v;
    }
    const uint8_t* m_pb;
};

/// Offsets of the per-VF result set as the profiler's VF views read it.
struct CVfSetAt
{
    static size_t Slot(size_t k) { return 24 + k * 3778592; }
    static size_t Process(size_t k, size_t i) { return Slot(k) + 32 + i * 7380; }
    static size_t Channel(size_t k, size_t i, size_t j) { return Process(k, i) + 212 + j * 56; }
};

/// A channel record as the firmware writes it, for buffers built by hand.
struct T_REC
{
    uint32_t nChn;
    uint32_t nType;   // qktools::QK_VIDEO_ENCODER or qktools::QK_VIDEO_DECODER
    uint32_t nStamp;
    uint32_t nTotal;
    uint32_t nMcu = 0;
    uint32_t nDie = 0;
};

inline qktools::qktools_filter ChannelRecord(const T_REC& t)
{
    qktools::qktools_filter st{};
    st.channel.chnid = t.nChn;
    st.channel.dieid = t.nDie;
    st.channel.chnFlag = 1;
    st.channel.eModuleType = t.nType;
    if (t.nType == qktools::QK_VIDEO_DECODER)
    {
        st.channel.dec.decStamp = t.nStamp;
        st.channel.dec.dwTotalCycle = t.nTotal;
        st.channel.dec.dwMcuCCount = t.nMcu;
    }
    else
    {
        st.channel.enc.encStamp = static_cast<int32_t>(t.nStamp);
        st.channel.enc.dwTotalCycle = t.nTotal;
        st.channel.enc.dwMcuCCount = t.nMcu;
    }
    return st;
}

inline constexpr uint32_t kEnc = qktools::QK_VIDEO_ENCODER, kDec = qktools::QK_VIDEO_DECODER;

class CVideoSimFixture : public qktools::sim::CSimFixture
{
protected:
    qktools::sim::T_SIM_HOST_DESC Desc() const override
    {
        auto st = *qktools::sim::T_SIM_HOST_DESC::Preset("kx100", 1);
        st.vCards[0].nVfs = 7;   // functions 0 (the PF) to 7
        return st;
    }

    void SetLoad(const std::string& strJson) { ASSERT_EQ(qktools::sim::SetCardJson(Sim(), 0, "video_load", strJson), 0); }
    void SetClock(uint64_t nNs) { ASSERT_EQ(qktools::sim::SetCardNumber(Sim(), 0, "fw_clock_ns", nNs), 0); }
    void SetCard(const char* pcKey, uint64_t n) { ASSERT_EQ(qktools::sim::SetCardNumber(Sim(), 0, pcKey, n), 0); }

    /// One VF video read of the functions in nBitmap into a buffer of exactly nSize bytes.
    std::vector<uint8_t> ReadVf(uint32_t nBitmap = 0xFF, size_t nSize = kVfBufSize)
    {
        std::vector<uint8_t> v(nSize);
        qktools::qktools_vf_perf_info_t stReq{0, 1, nBitmap};
        EXPECT_EQ(qktools::qktools_vf_perf_read(static_cast<int>(DieIndex()), &stReq, v.data(),
                                                static_cast<uint32_t>(v.size())),
                  0);
        return v;
    }

    /// Two reads kGap apart on the stepped clock.
    std::pair<std::vector<uint8_t>, std::vector<uint8_t>> ReadTwice(uint32_t nBitmap = 0xFF, size_t nSize = kVfBufSize)
    {
        SetClock(kT0);
        auto vOld = ReadVf(nBitmap, nSize);
        SetClock(kT0 + kGap);
        auto vNew = ReadVf(nBitmap, nSize);
        return {std::move(vOld), std::move(vNew)};
    }
};

} // namespace qktest
