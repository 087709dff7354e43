/*
 * Checks the way from a domain's XML to the PCI address of its first host device, and from that
 * address to a VF slot. Parse comes first; GetVmPciAddress then walks the devices, fills the
 * record behind VmInfo and returns the address as text. FindVfOfVm takes that record, so its tests
 * build their input through the same parser. A part that is not found reads as N/A instead of
 * failing the call.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "VirtTestSupport.h"
#include "driver/FieldText.h"
#include "telemetry/VirtXml.h"

using namespace qktools;
using namespace qktest;

namespace {

struct T_WALK_CASE
{
    const char* pcName;
    std::string strDevices;
    const char* pcAddress;   // the returned text
    const char* pcLog;       // the INFO line, or "" for none
};

// The name and UUID are fixed because each row's record and log prefix are compared with them.
// strDevices carries its own devices element, so a row can leave that out.
std::string Domain(const std::string& strDevices)
{
    return "<domain type='kvm'><name>vm-a</name><uuid>1b4e28ba-2fa1-11d2-883f-0016d3cca427</uuid>" + strDevices +
           "</domain>";
}

// The text is domain:bus:slot.function with the 0x prefixes dropped. Only the first hostdev
// counts: FirstHostdevNotPci has a valid PCI device second and still gets N/A throughout.
const T_WALK_CASE kastWalks[] = {
    {"AddressAttributes", "<devices>" + PciHostdev("0x0000", "0x03", "0x00", "0x1") + "</devices>", "0000:03:00.1", ""},
    {"NoHostdev", "<devices><disk type='file'/></devices>", "N/A:N/A:N/A.N/A", "Can not find hostdev node"},
    {"NoDevicesElement", "", "N/A:N/A:N/A.N/A", "Can not find hostdev node"},
    {"FirstHostdevNotPci",
     "<devices>" + PciHostdev("0x0000", "0x03", "0x00", "0x1", "usb") + PciHostdev("0x0000", "0x10", "0x00", "0x2") +
         "</devices>",
     "N/A:N/A:N/A.N/A", "Device type error!"},
    {"HostdevWithoutType", "<devices><hostdev mode='subsystem'/></devices>", "N/A:N/A:N/A.N/A", "Device type error!"},
    {"NoSource", "<devices><hostdev type='pci'><driver/></hostdev></devices>", "N/A:N/A:N/A.N/A",
     "Can not find source node"},
    {"NoAddress", "<devices><hostdev type='pci'><source/></hostdev></devices>", "N/A:N/A:N/A.N/A",
     "Can not find address node"},
    {"MissingAttributeStaysNotFound",
     "<devices><hostdev type='pci'><source><address domain='0x0000' bus='0x03' function='0x1'/></source></hostdev>"
     "</devices>",
     "0000:03:N/A.1", ""},
    // Digits beyond the 8-byte field are cut, the field stays terminated.
    {"LongAttributeCut", "<devices>" + PciHostdev("0x123456789abc", "0x03", "0x00", "0x1") + "</devices>",
     "1234567:03:00.1", ""},
};

void PrintTo(const T_WALK_CASE& t, std::ostream* pOut)
{
    *pOut << t.pcName;
}

class CVmWalkTest : public ::testing::TestWithParam<T_WALK_CASE>
{
};

} // namespace

TEST_P(CVmWalkTest, RecordAndAddressText)
{
    const T_WALK_CASE& t = GetParam();
    CVirtXml oXml;
    oXml.Parse(Domain(t.strDevices).c_str());
    std::string strText;
    // Parse stays outside the capture, so only lines logged by the walk are compared.
    const std::string strLog = LogOf(INFO, [&] { strText = oXml.GetVmPciAddress("domain", "devices"); });
    EXPECT_EQ(strText, t.pcAddress);
    const T_VM_INFO& tVm = oXml.VmInfo();
    EXPECT_EQ(FieldText(tVm.pci_address), t.pcAddress);
    EXPECT_EQ(FieldText(tVm.name), "vm-a");
    EXPECT_EQ(FieldText(tVm.uuid), "1b4e28ba-2fa1-11d2-883f-0016d3cca427");
    // An empty pcLog demands that the walk logs nothing at all, not merely that one message is
    // absent.
    if (*t.pcLog)
        EXPECT_NE(strLog.find(std::string("[VM name: vm-a][UUID: 1b4e28ba-2fa1-11d2-883f-0016d3cca427]") + t.pcLog),
                  std::string::npos)
            << strLog;
    else
        EXPECT_EQ(strLog, "");
}

INSTANTIATE_TEST_SUITE_P(Walks, CVmWalkTest, ::testing::ValuesIn(kastWalks),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

// The fields hold text, not numbers, so leading zeros survive: 0x03 becomes "03".
TEST(CVirtXmlTest, AddressFieldsAreTheDigitsAfterThePrefix)
{
    CVirtXml oXml;
    oXml.Parse(Domain("<devices>" + PciHostdev("0x0000", "0x03", "0x00", "0x1") + "</devices>").c_str());
    oXml.GetVmPciAddress("domain", "devices");
    const T_VM_INFO& t = oXml.VmInfo();
    EXPECT_EQ(FieldText(t.domain), "0000");
    EXPECT_EQ(FieldText(t.bus), "03");
    EXPECT_EQ(FieldText(t.slot), "00");
    EXPECT_EQ(FieldText(t.function), "1");
}

TEST(CVirtXmlTest, OverlongNameAndUuidAreCutToTheirFieldsWithATerminator)
{
    // Far longer than the fields: of 200 characters the first 63 are kept, and index 63 holds the
    // terminator.
    const std::string strLong(200, 'n');
    CVirtXml oXml;
    oXml.Parse(("<domain><name>" + strLong + "</name><uuid>" + strLong + "</uuid><devices/></domain>").c_str());
    oXml.GetVmPciAddress("domain", "devices");
    const T_VM_INFO& t = oXml.VmInfo();
    EXPECT_EQ(FieldText(t.name), strLong.substr(0, 63));
    EXPECT_EQ(t.name[63], '\0');
    EXPECT_EQ(FieldText(t.uuid), strLong.substr(0, 63));
    EXPECT_EQ(t.uuid[63], '\0');
}

TEST(CVirtXmlTest, UnparsableTextGivesAnEmptyRecord)
{
    // The cast gives the list a single element type; a bare nullptr would break the deduction.
    for (const char* pc : {"", "no markup at all", static_cast<const char*>(nullptr)})
    {
        CVirtXml oXml;
        oXml.Parse(pc);
        EXPECT_EQ(oXml.GetVmPciAddress("domain", "devices"), "N/A:N/A:N/A.N/A");
        EXPECT_EQ(FieldText(oXml.VmInfo().name), "");
    }
}

TEST(CVirtXmlTest, HoldersWalkSiblingsChildrenAndAttributes)
{
    CVirtXml oXml;
    oXml.Parse("<root a='1'><x>one</x><y b='2'>two</y><x>three</x></root>");
    // The root is selected although its name is not the one passed in.
    oXml.SelectRoot("ignored");
    ASSERT_NE(oXml.Current(), nullptr);
    // The search by name covers the current element itself, so "root" finds the root.
    oXml.FindChild("root");
    EXPECT_EQ(oXml.Found(), oXml.Current());
    // A miss clears the previous hit instead of leaving it in place.
    oXml.FindChild("none");
    EXPECT_EQ(oXml.Found(), nullptr);

    CVirtXml oRoot(oXml.Current());
    EXPECT_EQ(oRoot.GetAttribute("a"), "1");
    EXPECT_EQ(oRoot.GetAttribute("z"), "");
    // This is the x holding "one". Its next sibling of any name is y, while asking for "x" skips y
    // and reaches "three".
    TiXmlElement* pFirst = oXml.Current()->FirstChildElement();
    const CVirtXml oNext = CVirtXml::FromNextSibling(pFirst);
    EXPECT_EQ(oNext.GetText(), "two");
    EXPECT_EQ(oNext.GetAttribute("b"), "2");
    EXPECT_EQ(CVirtXml::FromNextSibling(pFirst, "x").GetText(), "three");
    EXPECT_EQ(CVirtXml::FromNextSibling(nullptr).GetText(), "");

    // Must come from new, since the holder deletes it. It is read below while oAdopted is still in
    // scope.
    auto* pDoc = new TiXmlDocument;
    pDoc->Parse("<top>t</top>");
    CVirtXml oAdopted(pDoc);   // deletes pDoc
    EXPECT_EQ(CVirtXml::FromFirstChild(pDoc).GetText(), "t");
    CVirtXml oCopy;
    // CopyHead shares the element pointer rather than cloning the tree, so oXml has to outlive any
    // use of oCopy's element.
    oCopy.CopyHead(oXml);
    EXPECT_EQ(oCopy.Current(), oXml.Current());
}

namespace {

// Entry k describes function k at domain 0, slot 0 on the given bus, so entry 0 is the PF.
std::unique_ptr<T_VF_BDF_LIST> BdfList(uint32_t nBus)
{
    auto p = std::make_unique<T_VF_BDF_LIST>();
    for (uint32_t k = 0; k < QK_VF_FUNCTIONS; ++k)
        p->entry[k] = T_VF_BDF{k, 1, 0, nBus, 0, k, {}};
    return p;
}

// The default bus matches BdfList(3), so by default only the function decides the match. The
// record is returned by value because the parser ends with this call.
T_VM_INFO VmAt(const std::string& strFunction, const std::string& strBus = "0x03")
{
    CVirtXml oXml;
    oXml.Parse(Domain("<devices>" + PciHostdev("0x0000", strBus, "0x00", strFunction) + "</devices>").c_str());
    oXml.GetVmPciAddress("domain", "devices");
    return oXml.VmInfo();
}

} // namespace

// The slot is the function number less one, as the PF takes no slot: function 1 gives 0 and
// function 7 gives 6.
TEST(CFindVfOfVmTest, MatchGivesTheSlotOfTheVf)
{
    const auto p = BdfList(3);
    EXPECT_EQ(FindVfOfVm(p.get(), VmAt("0x1")), 0);
    EXPECT_EQ(FindVfOfVm(p.get(), VmAt("0x7")), 6);
    EXPECT_EQ(FindVfOfVm(p.get(), VmAt("0x0")), -1);   // the PF is no VF
    EXPECT_EQ(FindVfOfVm(p.get(), VmAt("0x1", "0x04")), -1);
    EXPECT_EQ(FindVfOfVm(nullptr, VmAt("0x1")), -1);
}

TEST(CFindVfOfVmTest, AnAllZeroEntryEndsTheSearch)
{
    auto p = BdfList(3);
    // Entry 2 still holds function 2, which would give slot 1, but the search stops at the cleared
    // entry before it.
    p->entry[1] = T_VF_BDF{};
    EXPECT_EQ(FindVfOfVm(p.get(), VmAt("0x2")), -1);
    // A machine without host device never matches, even an all-zero entry.
    CVirtXml oXml;
    oXml.Parse(Domain("<devices/>").c_str());
    oXml.GetVmPciAddress("domain", "devices");
    EXPECT_EQ(FindVfOfVm(p.get(), oXml.VmInfo()), -1);
}
