/*
 * Computes two stateless 32-bit hashes of a byte range: a table-driven CRC-32, whose table is
 * built at compile time, and MurmurHash2.
 */
#include "log/Checksum.h"

#include <array>

namespace qktools {

namespace {

constexpr std::array<uint32_t, 256> MakeCrc32Table() noexcept
{
    std::array<uint32_t, 256> an{};
    for (uint32_t n = 0; n < 256; ++n)
    {
        // Runs one byte value through eight single-bit steps; 128 shifts down to 1 in seven, and
        // the eighth leaves 0xEDB88320.
        uint32_t c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        an[n] = c;
    }
    return an;
}

constexpr std::array<uint32_t, 256> kanCrc32Table = MakeCrc32Table();

} // namespace

uint32_t Crc32(const uint8_t* data, uint32_t len)
{
    if (data == nullptr)
        return 0;
    uint32_t nCrc = 0xFFFFFFFFu;
    for (uint32_t i = 0; i < len; ++i)
        nCrc = kanCrc32Table[(nCrc ^ data[i]) & 0xFF] ^ (nCrc >> 8);
    // With no bytes the two inversions cancel to 0, the same result as for a null pointer.
    return nCrc ^ 0xFFFFFFFFu;
}

uint32_t MurmurHash2(const void* data, int len, uint32_t seed)
{
    constexpr uint32_t m = 0x5BD1E995u;
    constexpr int r = 24;
    const auto* pc = static_cast<const uint8_t*>(data);
    // The length is mixed in even when data is null, so the result still varies with len.
    uint32_t h = seed ^ static_cast<uint32_t>(len);
    int nLeft = pc ? len : 0;   // no bytes to read behind a null pointer
    for (; nLeft >= 4; nLeft -= 4, pc += 4)
    {
        uint32_t k = uint32_t{pc[0]} | (uint32_t{pc[1]} << 8) | (uint32_t{pc[2]} << 16) | (uint32_t{pc[3]} << 24);
        k *= m;
        k ^= k >> r;
        k *= m;
        h *= m;
        h ^= k;
    }
    // Folds in the last 1 to 3 bytes, lowest byte first, with a single multiply for all of them.
    if (nLeft > 0)
    {
        if (nLeft == 3)
            h ^= uint32_t{pc[2]} << 16;
        if (nLeft >= 2)
            h ^= uint32_t{pc[1]} << 8;
        h ^= pc[0];
        h *= m;
    }
    h ^= h >> 13;
    h *= m;
    h ^= h >> 15;
    return h;
}

} // namespace qktools
