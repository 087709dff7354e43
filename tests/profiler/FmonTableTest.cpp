// fmon's rows from the raw counter words of a sample: each message-count row shows the counter of its
// own unit and direction, whatever the words around it hold.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "PerfmMonitor.h"
#include "fmon_table.h"

namespace {

/// A row and the raw word it counts: the host's ring counters (words 0-23) or a word of the die's
/// AI-utilisation block (from word 28).
struct T_ROW_WORD
{
    const char* pcLabel;
    uint32_t nWord;
};

struct T_FAMILY_CASE
{
    const char* pcName;
    uint32_t nChip;
    std::vector<uint32_t> vTotals;   // the words of the AI and DSP totals
    std::vector<T_ROW_WORD> vRows;
};

const T_FAMILY_CASE kaFamilies[] = {
    {"Kx100",
     1,
     {68, 69, 70},
     {{"vdsp->ai@ai     ", 29},
      {"host->vdsp0@host", 0},
      {"host->vdsp1@host", 1},
      {"vdsp0->host@host", 4},
      {"vdsp1->host@host", 5},
      {"host->vdsp0@vdsp", 55},
      {"host->vdsp1@vdsp", 58},
      {"vdsp0->host@vdsp", 54},
      {"vdsp1->host@vdsp", 57}}},
    {"Kw100",
     0,
     {92, 93, 94, 95, 96},
     {{"dsp->ai@ai      ", 29},
      {"host-> dsp0@host", 0},
      {"host-> dsp1@host", 1},
      {"host-> dsp2@host", 2},
      {"host-> dsp3@host", 3},
      {"dsp0 ->host@host", 4},
      {"dsp1 ->host@host", 5},
      {"dsp2 ->host@host", 6},
      {"dsp3 ->host@host", 7},
      {"host-> dsp0@dsp ", 63},
      {"host-> dsp1@dsp ", 66},
      {"host-> dsp2@dsp ", 69},
      {"host-> dsp3@dsp ", 72},
      {"dsp0 ->host@dsp ", 62},
      {"dsp1 ->host@dsp ", 65},
      {"dsp2 ->host@dsp ", 68},
      {"dsp3 ->host@dsp ", 71}}},
};

void PrintTo(const T_FAMILY_CASE& t, std::ostream* pOs) { *pOs << t.pcName; }

class CFmonTableTest : public ::testing::TestWithParam<T_FAMILY_CASE>
{
};

/// The block as printed.
std::string Block(const T_FAMILY_CASE& c, const T_PERFM_RESULT& r)
{
    char* pc = nullptr;
    size_t n = 0;
    FILE* pOut = ::open_memstream(&pc, &n);
    T_DEV_INFO tDev;
    tDev.pFirstDie = std::make_shared<T_DIE_INFO>();
    if (c.nChip == 1)
        PrintKx100Device(pOut, tDev, r, r, T_MEASURED{true, true});
    else
        PrintKw100Die(pOut, tDev, *tDev.pFirstDie, r, r, T_MEASURED{true, true});
    std::fclose(pOut);
    std::string str(pc, n);
    std::free(pc);
    return str;
}

/// The first column of a row, "missing" without the row.
std::string First(const std::string& strBlock, const std::string& strLabel)
{
    const size_t nAt = strBlock.find("\n" + strLabel + ":");
    if (nAt == std::string::npos)
        return "missing";
    std::istringstream oIn(strBlock.substr(nAt + strLabel.size() + 2));
    std::string str;
    oIn >> str;
    return str;
}

} // namespace

TEST_P(CFmonTableTest, EachRowCountsItsOwnWord)
{
    const T_FAMILY_CASE& c = GetParam();
    // Every total at 500 ms of a 1 GHz clock, so that a count over the two slots prints as their sum;
    // every counted word a value of its own.
    T_PERFM_SNAPSHOT t{};
    for (uint32_t w : c.vTotals)
        t.raw.w[w] = 500000000;
    for (size_t i = 0; i < c.vRows.size(); ++i)
        t.raw.w[c.vRows[i].nWord] = static_cast<uint32_t>(100 + 10 * i);
    t.elapsed = 500;
    t.valid = 1;
    const std::vector<T_PERFM_SNAPSHOT> v(2, t);
    const std::vector<uint64_t> vClk(PERFM_CLOCKS, 1000000000);
    T_PERFM_RESULT r;
    ComputePerfmResult(v.data(), 2, vClk.data(), c.nChip, r);
    const std::string strBlock = Block(c, r);
    for (size_t i = 0; i < c.vRows.size(); ++i)
        EXPECT_EQ(First(strBlock, c.vRows[i].pcLabel), std::to_string(2 * (100 + 10 * i)))
            << c.vRows[i].pcLabel << " should count word " << c.vRows[i].nWord << "\n" << strBlock;
}

INSTANTIATE_TEST_SUITE_P(Fmon, CFmonTableTest, ::testing::ValuesIn(kaFamilies),
                         [](const ::testing::TestParamInfo<T_FAMILY_CASE>& i) { return std::string(i.param.pcName); });
