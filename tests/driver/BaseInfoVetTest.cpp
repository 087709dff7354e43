/*
 * Feeds driver version triples to VetBaseInfo and then, for blocks it accepts, to
 * qktools_check_driver_version. Each table row holds the two return codes, and the printed lines
 * are derived from the row and compared with captured stdout. A separate case checks what is still
 * printed when logging is off.
 */
#include <gtest/gtest.h>

#include <string>

#include "ModelsTestSupport.h"
#include "driver/BaseInfo.h"

using namespace qktools;

namespace {

struct T_VERSION_CASE
{
    const char* pcName;
    uint32_t nMagic;
    uint32_t anVer[3];
    int nVet;       // VetBaseInfo
    int nCheck;     // qktools_check_driver_version (only when the block is accepted)
};

constexpr uint32_t kMagic = QKTOOLS_MAGIC_NUMBER;

// The middle number changes nothing when the minor is 2 (3.1.2, 3.6.2 and 3.9.2 agree), but it
// decides with minor 1: 3.0.1 is accepted, 3.6.1 rejected.
const T_VERSION_CASE kaVersion[] = {
    {"Current362", kMagic, {3, 6, 2}, 0, 0},
    {"MiddleIgnored312", kMagic, {3, 1, 2}, 0, 0},
    {"MiddleIgnored392", kMagic, {3, 9, 2}, 0, 0},
    {"Minor1Rejected361", kMagic, {3, 6, 1}, QKTOOLS_ERR_VERSION, 0},
    {"Old151Accepted", kMagic, {1, 5, 1}, 0, -1},
    {"Old301Accepted", kMagic, {3, 0, 1}, 0, -1},
    {"Old150Rejected", kMagic, {1, 5, 0}, QKTOOLS_ERR_VERSION, 0},
    {"Major2Rejected", kMagic, {2, 9, 9}, QKTOOLS_ERR_VERSION, 0},
    {"TooNewMinor363", kMagic, {3, 6, 3}, 0, QKTOOLS_ERR_DRIVER_TOO_NEW},
    {"TooNewMajor402", kMagic, {4, 0, 2}, 0, QKTOOLS_ERR_DRIVER_TOO_NEW},
    {"MagicZero", 0, {3, 6, 2}, QKTOOLS_ERR_MAGIC, 0},
};

void PrintTo(const T_VERSION_CASE& c, std::ostream* pOs) { *pOs << c.pcName; }

class CVersionTest : public testing::TestWithParam<T_VERSION_CASE>
{
};

TEST_P(CVersionTest, VetsAndChecks)
{
    const T_VERSION_CASE& c = GetParam();
    qktools_base_info_t t{};
    t.magic_number = c.nMagic;
    t.tools_ver_major = c.anVer[0];
    t.tools_ver_middle = c.anVer[1];
    t.tools_ver_minor = c.anVer[2];
    qktest::CLogLevelGuard oLevel(DEBUG);
    const std::string strVet = qktest::CaptureStdout([&] { EXPECT_EQ(VetBaseInfo(t), c.nVet); });
    // The mismatch line is independent of acceptance: 1.5.1 is accepted and still prints it, while
    // 4.0.2 prints none because 4 > 2 and 2 > 1. A wrong magic number suppresses it.
    const bool bVersionLine = c.nMagic == kMagic && !(c.anVer[0] > 2 && c.anVer[2] > 1);
    EXPECT_EQ(qktest::Contains(strVet, "[DEBUG:] can not get matched driver version, find " +
                                           std::to_string(c.anVer[0]) + "." + std::to_string(c.anVer[1]) + "." +
                                           std::to_string(c.anVer[2]) + ", need 3.6.2\n"),
              bVersionLine)
        << strVet;
    // For rejected rows nCheck is only a filler 0 and is not compared.
    if (c.nVet != 0)
        return;
    const std::string strCheck =
        qktest::CaptureStdout([&] { EXPECT_EQ(qktools_check_driver_version(c.anVer[0], c.anVer[1], c.anVer[2]), c.nCheck); });
    EXPECT_EQ(qktest::Contains(strCheck, "[System error] Please update tools version\n"),
              c.nCheck == QKTOOLS_ERR_DRIVER_TOO_NEW);
    EXPECT_EQ(qktest::Contains(strCheck, "[WARN:] [Warning] Please use an earlier version of the tool\n"),
              c.nCheck == -1);
}

INSTANTIATE_TEST_SUITE_P(BaseInfo, CVersionTest, testing::ValuesIn(kaVersion),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

} // namespace

TEST(BaseInfo, TooNewTextShownAtSilentThreshold)
{
    // The update text must appear even at LOG_OFF, so it cannot go through the level filter.
    qktest::CLogLevelGuard oLevel(LOG_OFF);
    EXPECT_EQ(qktest::CaptureStdout([] { qktools_check_driver_version(4, 0, 2); }),
              "[System error] Please update tools version\n");
}
