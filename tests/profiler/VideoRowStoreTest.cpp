// The compact row store of the video views: every value comes back as it was put, whatever its size
// and sign, also across the store's chunks.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "VideoPass.h"

TEST(VideoRowStore, ValuesComeBackAcrossChunks)
{
    const std::vector<int64_t> vValues{0,
                                       1,
                                       -1,
                                       63,
                                       -64,
                                       64,
                                       -65,
                                       std::numeric_limits<int32_t>::max(),
                                       std::numeric_limits<int32_t>::min(),
                                       static_cast<int64_t>(std::numeric_limits<uint32_t>::max()),
                                       std::numeric_limits<int64_t>::max(),
                                       std::numeric_limits<int64_t>::min()};
    constexpr int knRecords = 100000;
    CVideoRowStore oStore;
    std::vector<uint64_t> vAt;
    // Enough records of the largest values to fill several 1 MiB chunks.
    for (int k = 0; k < knRecords; ++k)
    {
        vAt.push_back(oStore.Begin());
        oStore.Put(k);
        for (const int64_t n : vValues)
            oStore.Put(n);
    }
    ASSERT_GT(vAt.back(), uint64_t{2} << 20);
    for (int k = 0; k < knRecords; ++k)
    {
        CVideoRowStore::CReader r = oStore.Read(vAt[static_cast<size_t>(k)]);
        ASSERT_EQ(r.Next(), k);
        for (const int64_t n : vValues)
            ASSERT_EQ(r.Next(), n) << "record " << k;
    }
}
