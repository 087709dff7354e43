/*
 * Turns libvirt's XML for one machine into a T_VM_INFO record and finds which entry of the
 * driver's list that record names. GetVmPciAddress walks a parsed document from its root to the
 * first hostdev and keeps the address parts as hex digits without their prefix; FindVfOfVm turns
 * those digits back into numbers to compare them. The element pointers lead into the TinyXML
 * document, so they last only as long as the holder that owns it.
 */
#include "telemetry/VirtXml.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "driver/FieldText.h"
#include "log/LogManager.h"

namespace qktools {

namespace {

// A null parent, a missing child and a child that does not begin with text all give an empty
// string, so callers need no null checks of their own.
std::string ChildText(TiXmlElement* pParent, const char* pcName)
{
    TiXmlElement* p = pParent ? pParent->FirstChildElement(pcName) : nullptr;
    const char* pc = p ? p->GetText() : nullptr;
    return pc ? pc : "";
}

// Copies the view because strtoul needs a terminating NUL. Reading stops at the first character
// that is no hex digit: "3b" gives 59, and an empty field gives 0.
uint32_t HexField(std::string_view sv)
{
    const std::string str(sv);
    return static_cast<uint32_t>(std::strtoul(str.c_str(), nullptr, 16));
}

} // namespace

CVirtXml::CVirtXml() : m_pDocument(new TiXmlDocument) {}

CVirtXml::CVirtXml(const char* pcDocumentName) : m_pDocument(new TiXmlDocument(pcDocumentName ? pcDocumentName : "")) {}

CVirtXml::CVirtXml(TiXmlDocument* pDocument) : m_pDocument(pDocument) {}

CVirtXml::CVirtXml(TiXmlElement* pElement) : m_pSelected(pElement) {}

CVirtXml::~CVirtXml()
{
    if (m_bOwnsDocument)
        delete m_pDocument;
}

CVirtXml::CVirtXml(CVirtXml&& o) noexcept
    : m_pDocument(o.m_pDocument), m_bOwnsDocument(o.m_bOwnsDocument), m_pCurrent(o.m_pCurrent),
      m_pSelected(o.m_pSelected), m_pFound(o.m_pFound), m_tVmInfo(o.m_tVmInfo),
      m_strPciAddress(std::move(o.m_strPciAddress))
{
    o.m_pDocument = nullptr;
}

void CVirtXml::Parse(const char* pcText)
{
    if (m_pDocument && pcText)
        m_pDocument->Parse(pcText);
}

void CVirtXml::Print() const
{
    if (m_pDocument)
        m_pDocument->Print();
}

void CVirtXml::SelectRoot(const char* /*pcName*/)
{
    m_pCurrent = m_pDocument ? m_pDocument->FirstChildElement() : nullptr;
}

// The result only points into the given tree, so the document's owner must outlive it. Passing its
// Selected() back in steps through the siblings until Selected() is null.
CVirtXml CVirtXml::FromNextSibling(TiXmlElement* pElement)
{
    return CVirtXml(pElement ? pElement->NextSiblingElement() : static_cast<TiXmlElement*>(nullptr));
}

CVirtXml CVirtXml::FromNextSibling(TiXmlElement* pElement, const char* pcName)
{
    return CVirtXml(pElement && pcName ? pElement->NextSiblingElement(pcName) : static_cast<TiXmlElement*>(nullptr));
}

CVirtXml CVirtXml::FromFirstChild(TiXmlDocument* pDocument)
{
    return CVirtXml(pDocument ? pDocument->FirstChildElement() : static_cast<TiXmlElement*>(nullptr));
}

// Searches the document's top level only, and leaves m_pSelected alone, so GetAttribute and
// GetText do not read the found element.
void CVirtXml::FindChild(const char* pcName)
{
    m_pFound = m_pDocument && pcName ? m_pDocument->FirstChildElement(pcName) : nullptr;
}

std::string CVirtXml::GetAttribute(const char* pcName) const
{
    const char* pc = m_pSelected && pcName ? m_pSelected->Attribute(pcName) : nullptr;
    return pc ? pc : "";
}

std::string CVirtXml::GetText() const
{
    const char* pc = m_pSelected ? m_pSelected->GetText() : nullptr;
    return pc ? pc : "";
}

void CVirtXml::CopyHead(const CVirtXml& o)
{
    // Copying from itself would delete the owned document and then keep pointers into it.
    if (&o == this)
        return;
    if (m_bOwnsDocument)
        delete m_pDocument;
    // The document stays the other holder's: one owner deletes it.
    m_pDocument = o.m_pDocument;
    m_bOwnsDocument = false;
    m_pCurrent = o.m_pCurrent;
    m_pSelected = o.m_pSelected;
    m_pFound = o.m_pFound;
}

std::string CVirtXml::GetVmPciAddress(const char* pcRoot, const char* pcDevices)
{
    std::string astrPart[4] = {"N/A", "N/A", "N/A", "N/A"};
    SelectRoot(pcRoot);
    // Clears what an earlier call stored, since the branches below that find no address leave the
    // four parts untouched.
    m_tVmInfo = T_VM_INFO{};
    SetFieldCText(m_tVmInfo.name, ChildText(m_pCurrent, "name"));
    SetFieldCText(m_tVmInfo.uuid, ChildText(m_pCurrent, "uuid"));
    const char* pcName = m_tVmInfo.name;
    const char* pcUuid = m_tVmInfo.uuid;

    // A description without the devices element reads as one without host devices.
    TiXmlElement* pDevices = m_pCurrent && pcDevices ? m_pCurrent->FirstChildElement(pcDevices) : nullptr;
    TiXmlElement* pHostdev = pDevices ? pDevices->FirstChildElement("hostdev") : nullptr;
    const char* pcType = pHostdev ? pHostdev->Attribute("type") : nullptr;
    TiXmlElement* pSource = nullptr;
    TiXmlElement* pAddress = nullptr;
    // Each test relies on the one before it having found its element. Only the first hostdev
    // counts: if it is a USB device, a PCI one after it is not tried and the text stays
    // "N/A:N/A:N/A.N/A".
    if (!pHostdev)
        LOG_PRINT(INFO, "[VM name: %s][UUID: %s]Can not find hostdev node\n", pcName, pcUuid);
    else if (!pcType || std::string_view(pcType) != "pci")
        LOG_PRINT(INFO, "[VM name: %s][UUID: %s]Device type error!\n", pcName, pcUuid);
    else if (!(pSource = pHostdev->FirstChildElement("source")))
        LOG_PRINT(INFO, "[VM name: %s][UUID: %s]Can not find source node\n", pcName, pcUuid);
    else if (!(pAddress = pSource->FirstChildElement("address")))
        LOG_PRINT(INFO, "[VM name: %s][UUID: %s]Can not find address node\n", pcName, pcUuid);
    else
    {
        char* apcField[4] = {m_tVmInfo.domain, m_tVmInfo.bus, m_tVmInfo.slot, m_tVmInfo.function};
        const char* apcAttr[4] = {"domain", "bus", "slot", "function"};
        for (int i = 0; i < 4; ++i)
        {
            const char* pcValue = pAddress->Attribute(apcAttr[i]);
            std::string_view sv = pcValue ? pcValue : "";
            if (sv.empty())
                continue;
            // libvirt writes "0x" before the digits; a value without it is taken whole.
            if (sv.size() >= 2 && sv[0] == '0' && (sv[1] == 'x' || sv[1] == 'X'))
                sv.remove_prefix(2);
            // The size of domain bounds all four copies, so bus, slot and function must be at
            // least as large. The cut leaves one byte for the terminator.
            sv = sv.substr(0, sizeof m_tVmInfo.domain - 1);
            std::memcpy(apcField[i], sv.data(), sv.size());
            apcField[i][sv.size()] = '\0';
            astrPart[i] = sv;
        }
    }
    // With only the bus given, as 0x3b, this is "N/A:3b:N/A.N/A"; the record's bus holds "3b" and
    // its other three parts stay empty.
    m_strPciAddress = astrPart[0] + ":" + astrPart[1] + ":" + astrPart[2] + "." + astrPart[3];
    SetFieldCText(m_tVmInfo.pci_address, m_strPciAddress);
    return m_strPciAddress;
}

int FindVfOfVm(const T_VF_BDF_LIST* ptList, const T_VM_INFO& tVm)
{
    if (!ptList)
        return -1;
    const uint32_t anVm[4] = {HexField(FieldText(tVm.domain)), HexField(FieldText(tVm.bus)),
                              HexField(FieldText(tVm.slot)), HexField(FieldText(tVm.function))};
    const std::string strVm = FieldText(tVm.pci_address);
    // Entry 0 is not compared, and the result counts from entry 1: a match at entry 3 returns 2.
    for (uint32_t k = 1; k < QK_VF_FUNCTIONS; ++k)
    {
        const T_VF_BDF& t = ptList->entry[k];
        const uint32_t anBdf[4] = {t.domain, t.bus, t.device, t.function};
        LOG_PRINT(DEBUG, "bdf in xml: %s, bdf of driver: %s\n", strVm.c_str(), FieldText(t.text).c_str());
        LOG_PRINT(DEBUG, "(xml,driver): [%x]-[%x],[%x]-[%x],[%x]-[%x],[%x]-[%x]\n", anVm[0], anBdf[0], anVm[1], anBdf[1],
                  anVm[2], anBdf[2], anVm[3], anBdf[3]);
        // Must come before the comparison: a machine without a host device has empty parts that
        // read as four zeros, and would otherwise match an all-zero entry.
        if (anBdf[0] == 0 && anBdf[1] == 0 && anBdf[2] == 0 && anBdf[3] == 0)
            return -1;
        if (anBdf[0] == anVm[0] && anBdf[1] == anVm[1] && anBdf[2] == anVm[2] && anBdf[3] == anVm[3])
            return static_cast<int>(k) - 1;
    }
    return -1;
}

} // namespace qktools
