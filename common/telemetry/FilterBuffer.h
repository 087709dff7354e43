#pragma once

// Reading 628-byte share-memory records out of a buffer of a given size: only whole records that
// lie inside the buffer exist, whatever a run header's length claims.

#include <cstdint>
#include <cstring>
#include <span>

#include "driver/VideoShareRecords.h"

namespace qktools {

class CFilterBuffer
{
public:
    /// The records of abBuf, starting at its first byte; a partial last record is not one.
    explicit CFilterBuffer(std::span<const uint8_t> abBuf) noexcept : m_abBuf(abBuf) {}

    uint64_t Count() const noexcept { return m_abBuf.size() / QK_FILTER_SIZE; }
    bool Has(uint64_t n) const noexcept { return n < Count(); }

    /// Record n copied out (the buffer may be unaligned); false past the last whole record.
    bool Load(uint64_t n, qktools_filter& st) const noexcept
    {
        if (!Has(n))
            return false;
        std::memcpy(&st, m_abBuf.data() + n * QK_FILTER_SIZE, sizeof st);
        return true;
    }

    /// The bytes of record n (a whole record inside the buffer).
    const uint8_t* At(uint64_t n) const noexcept { return m_abBuf.data() + n * QK_FILTER_SIZE; }

    /// Record n in place (the record type is packed, so any address is one); null past the last
    /// whole record.
    const qktools_filter* Record(uint64_t n) const noexcept
    {
        return Has(n) ? reinterpret_cast<const qktools_filter*>(At(n)) : nullptr;
    }

private:
    std::span<const uint8_t> m_abBuf;
};

/// Records a run of data_len bytes covers, a partial last record counted.
constexpr uint64_t RunRecordsCeil(uint32_t nDataLen) noexcept
{
    return (uint64_t{nDataLen} + QK_FILTER_SIZE - 1) / QK_FILTER_SIZE;
}
/// Whole records of a run.
constexpr uint64_t RunRecordsFloor(uint32_t nDataLen) noexcept
{
    return nDataLen / QK_FILTER_SIZE;
}

inline bool IsAllZeroRecord(const qktools_filter& st) noexcept
{
    static constexpr uint8_t kZero[QK_FILTER_SIZE] = {};
    return std::memcmp(st.raw, kZero, QK_FILTER_SIZE) == 0;
}

} // namespace qktools
