/*
 * Checks the reading and editing of a simulated host's JSON settings. A table runs raw JSON values
 * through JsonNum and JsonU64, which must agree on what counts as a number, and a second test
 * covers defaults for absent objects, absent keys and values of the wrong kind. The last test
 * edits a card through the fixture's host and reads the result back from its config.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

#include "SimHostEdit.h"
#include "SimJson.h"
#include "SimTestFixture.h"

using namespace qktools::sim;

namespace {

struct T_NUMBER_CASE
{
    const char* pcName;
    const char* pcJson;   // the value of "k"
    // nullopt marks a refused value: JsonNum returns it as is, JsonU64 turns it into the caller's
    // default.
    std::optional<uint64_t> onExpect;
};

// Every host.json key reads numbers by one rule; a value the rule refuses gives the key's default.
const T_NUMBER_CASE kaNumbers[] = {
    {"Unsigned", "41246", 41246},
    {"Large", "18446744073709551615", UINT64_MAX},
    {"NegativeIsTwosComplement", "-1", UINT64_MAX},
    {"HexText", "\"0xA11E\"", 0xA11E},
    {"DecimalText", "\"41246\"", 41246},
    {"TextWithTrailingJunk", "\"12ab\"", std::nullopt},
    {"EmptyText", "\"\"", std::nullopt},
    {"Fraction", "1.5", std::nullopt},
    {"Bool", "true", std::nullopt},
    {"Null", "null", std::nullopt},
};

class CHostJsonNumberTest : public ::testing::TestWithParam<T_NUMBER_CASE>
{
};

TEST_P(CHostJsonNumberTest, OneRuleForEveryKey)
{
    rapidjson::Document oDoc;
    oDoc.Parse((std::string("{\"k\": ") + GetParam().pcJson + "}").c_str());
    ASSERT_FALSE(oDoc.HasParseError());
    EXPECT_EQ(JsonNum(&oDoc, "k"), GetParam().onExpect);
    // No row expects 7, so a default can't pass for a number that was read.
    EXPECT_EQ(JsonU64(&oDoc, "k", 7), GetParam().onExpect.value_or(7));
}

// gtest needs pcName to be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(HostJson, CHostJsonNumberTest, ::testing::ValuesIn(kaNumbers),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

TEST(SimJson, MissingObjectOrKindGivesDefault)
{
    rapidjson::Document oDoc;
    oDoc.Parse(R"({"n": 5, "s": "x", "b": true, "o": {"n": 1}})");
    EXPECT_EQ(JsonU64(nullptr, "n", 3), 3u);
    EXPECT_EQ(JsonU64(&oDoc["s"], "n", 3), 3u);   // not an object
    EXPECT_EQ(JsonStr(&oDoc, "n", "d"), "d");
    EXPECT_EQ(JsonStr(&oDoc, "s", "d"), "x");
    // "n" is 5, yet a nonzero number does not count as true.
    EXPECT_FALSE(JsonBool(&oDoc, "n", false));
    EXPECT_TRUE(JsonBool(&oDoc, "b", false));
    EXPECT_EQ(JsonI64(&oDoc, "missing", -4), -4);
}

class CHostEditTest : public CSimFixture
{
};

TEST_F(CHostEditTest, SettingOfAMissingCardIsRefused)
{
    EXPECT_EQ(SetCardNumber(Sim(), 1, "mc_counter_rate", 5), -EINVAL);
    EXPECT_EQ(SetCardString(Sim(), 1, "numa_topology", "x"), -EINVAL);
    EXPECT_EQ(SetCardJson(Sim(), 1, "flash", "false"), -EINVAL);
    // Card 0 exists, as the edits below show, so only the text can cause this refusal.
    EXPECT_EQ(SetCardJson(Sim(), 0, "flash", "{"), -EINVAL);   // not JSON

    ASSERT_EQ(SetCardNumber(Sim(), 0, "mc_counter_rate", 5), 0);
    ASSERT_EQ(SetCardNumber(Sim(), 0, "mc_counter_rate", 6), 0);   // replaced, not added twice
    EXPECT_EQ(CardNumber(*Sim().Config(), Die(0), "mc_counter_rate", 0), 6u);
}

} // namespace
