/*
 * Checks the parser that turns the driver's NUMA text into T_NUMA_TOPOLOGY records, first directly
 * and then through a channel on a simulated card. Groups are split by semicolons, fields by
 * asterisks, and values stand in brackets. The tests pass spare records behind the expected ones,
 * so a value or group written too far shows up there.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SimDevInfo.h"
#include "SmiTestSupport.h"
#include "device/NumaTopology.h"
#include "driver/FieldText.h"

using namespace qktools;

namespace {

struct T_NUMA_CASE
{
    const char* pcName;
    const char* pcText;
    int nResult;
    int nGroups;
    const char* pcPci;    // record 0 after the parse
    const char* pcCpus;
    const char* pcNode;
};

// Field order matters: a node of -1 turns CPUs that follow it into N/A, while CPUs read before it
// stay as 0-7. An unknown key fails the parse but keeps the group count and the values already
// stored. The last row shows the limits: 32 characters for the address and the CPU list, 8 for the
// node.
const T_NUMA_CASE kaNumaCases[] = {
    {"OneGroup", "pci_name:[0000:3b:00.0]*numa_node:[1]*node_cpus:[0-23];", 0, 1, "0000:3b:00.0", "0-23", "1"},
    {"KeysAnyCase", "PCI_NAME:[a]*Numa_Node:[0]*NODE_CPUS:[0-3]", 0, 1, "a", "0-3", "0"},
    {"NoNode", "pci_name:[x]*numa_node:[-1]*node_cpus:[0-23]", 0, 1, "x", "N/A", "N/A"},
    {"CpusBeforeNode", "node_cpus:[0-7]*numa_node:[-1]", 0, 1, "", "0-7", "N/A"},
    {"UnknownKey", "pci_name:[x]*socket:[2]", -1, 1, "x", "", ""},
    {"Empty", "", 0, 0, "", "", ""},
    {"NoBrackets", "pci_name:x*numa_node:1;", 0, 1, "", "", ""},
    {"ValuesCutAtTheirFields",
     "pci_name:[0123456789abcdef0123456789abcdefXYZ]*numa_node:[123456789]*node_cpus:[0-3,8-11,16-19,24-27,32-35,40-43,48-51]",
     0, 1, "0123456789abcdef0123456789abcdef", "0-3,8-11,16-19,24-27,32-35,40-43", "12345678"},
};

class CNumaParseTest : public ::testing::TestWithParam<T_NUMA_CASE>
{
};

TEST_P(CNumaParseTest, FillsRecordZero)
{
    const T_NUMA_CASE& c = GetParam();
    // A guard record behind the first shows whether any value ran past its record.
    std::vector<T_NUMA_TOPOLOGY> v(2);
    // Starting at -1 proves that the parser writes the count even for empty text, where 0 is
    // expected.
    int nGroups = -1;
    EXPECT_EQ(ParseNumaTopology(c.pcText, v.data(), &nGroups), c.nResult);
    EXPECT_EQ(nGroups, c.nGroups);
    EXPECT_EQ(FieldText(v[0].pci_name), c.pcPci);
    EXPECT_EQ(FieldText(v[0].node_cpus), c.pcCpus);
    EXPECT_EQ(FieldText(v[0].numa_node), c.pcNode);
    EXPECT_EQ(FieldText(v[1].pci_name), "");
}

INSTANTIATE_TEST_SUITE_P(Texts, CNumaParseTest, ::testing::ValuesIn(kaNumaCases),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

TEST(NumaParse, OneRecordPerGroup)
{
    std::vector<T_NUMA_TOPOLOGY> v(3);
    int nGroups = 0;
    // The double semicolon encloses an empty group that still counts, so the third text group
    // lands in v[2]. A trailing semicolon adds none, as the OneGroup row shows.
    ASSERT_EQ(ParseNumaTopology("pci_name:[a]*numa_node:[0];;pci_name:[c]*numa_node:[1]", v.data(), &nGroups), 0);
    EXPECT_EQ(nGroups, 3);
    EXPECT_EQ(FieldText(v[0].pci_name), "a");
    EXPECT_EQ(FieldText(v[1].pci_name), "");   // an empty group leaves its record untouched
    EXPECT_EQ(FieldText(v[2].numa_node), "1");
}

class CSmiNumaTest : public qktest::CSmiFixture
{
};

TEST_F(CSmiNumaTest, SimulatedCardTextParses)
{
    std::vector<T_NUMA_TOPOLOGY> v(4);
    int nCount = 0;
    ASSERT_EQ(Channel()->GetNumaTopologyCount(v.data(), &nCount), 0);
    EXPECT_EQ(nCount, 1);
    // The card's physical function, at the address its device record gives.
    EXPECT_EQ(FieldText(v[0].pci_name), FieldText(sim::BuildDevInfoRecords(*Sim().Config())[0].pcie_slot));
    EXPECT_EQ(FieldText(v[0].numa_node), "0");
    EXPECT_EQ(FieldText(v[0].node_cpus), "0-23");
}

TEST_F(CSmiNumaTest, OverLongDriverFieldIsCut)
{
    // At 200 characters the list is far beyond its 32-character field. It sits in the second
    // group, so the spare third record would reveal an overrun.
    const std::string strCpus(200, '7');
    ASSERT_EQ(sim::SetCardString(Sim(), 0, "numa_topology",
                                 "pci_name:[p]*numa_node:[-1]*node_cpus:[x];pci_name:[q]*numa_node:[3]*node_cpus:[" +
                                     strCpus + "]"),
              0);
    std::vector<T_NUMA_TOPOLOGY> v(3);
    int nCount = 0;
    ASSERT_EQ(Channel()->GetNumaTopologyCount(v.data(), &nCount), 0);
    EXPECT_EQ(nCount, 2);
    EXPECT_EQ(FieldText(v[0].node_cpus), "N/A");
    EXPECT_EQ(FieldText(v[1].node_cpus), strCpus.substr(0, 32));
    EXPECT_EQ(FieldText(v[1].numa_node), "3");
    EXPECT_EQ(FieldText(v[2].pci_name), "");
}

// The number of groups is the driver's word: a text of more groups than the caller has records
// for fills those it has and fails, never writing past them.
TEST_F(CSmiNumaTest, MoreGroupsThanRecordsFail)
{
    struct T_CASE
    {
        int nGroups, nCapacity, nResult;
    } const aCases[] = {{3, 3, 0}, {4, 3, -1}, {QK_NUMA_MAX_GROUPS + 40, QK_NUMA_MAX_GROUPS, -1}};
    for (const T_CASE& c : aCases)
    {
        std::string strText;
        for (int i = 0; i < c.nGroups; ++i)
            strText += "pci_name:[f" + std::to_string(i) + "]*numa_node:[0];";
        ASSERT_EQ(sim::SetCardString(Sim(), 0, "numa_topology", strText), 0);
        std::vector<T_NUMA_TOPOLOGY> v(static_cast<size_t>(c.nCapacity) + 1);   // the last one is not the caller's
        int nCount = 0;
        // At the full capacity the argument is left out, which checks that the default limit
        // matches QK_NUMA_MAX_GROUPS.
        const int nRet = c.nCapacity == QK_NUMA_MAX_GROUPS ? Channel()->GetNumaTopologyCount(v.data(), &nCount)
                                                          : Channel()->GetNumaTopologyCount(v.data(), &nCount, c.nCapacity);
        EXPECT_EQ(nRet, c.nResult) << c.nGroups;
        // The count reports what the text holds, not what was stored: for {4, 3} the call returns
        // -1 with a count of 4, v[2] holds f2 and v[3] stays empty.
        EXPECT_EQ(nCount, c.nGroups);
        EXPECT_EQ(FieldText(v[static_cast<size_t>(c.nCapacity) - 1].pci_name), "f" + std::to_string(c.nCapacity - 1));
        EXPECT_EQ(FieldText(v.back().pci_name), "") << c.nGroups << " groups written past " << c.nCapacity << " records";
    }
}

TEST_F(CSmiNumaTest, FetchFailureAndNullArray)
{
    // A nonzero start shows that the refused call resets the count to 0.
    int nCount = 5;
    EXPECT_EQ(Channel()->GetNumaTopologyCount(nullptr, &nCount), -1);
    EXPECT_EQ(nCount, 0);
    sim::T_SIM_FAULT st;
    st.strKind = "errcode";
    // The injected driver code must come back unchanged rather than as a general -1, with the
    // record left empty.
    st.nValue = -5;
    st.onFlag = PCIE_CMD_FLAG_NUMA_TOPOLOGY;
    Fault(st);
    std::vector<T_NUMA_TOPOLOGY> v(1);
    EXPECT_EQ(Channel()->GetNumaTopology(v.data()), -5);
    EXPECT_EQ(FieldText(v[0].pci_name), "");
}

} // namespace
