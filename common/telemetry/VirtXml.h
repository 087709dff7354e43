#pragma once

// A libvirt domain description read with TinyXML: the machine's name and UUID and the PCI address
// of its first host device, and the match of that address against the card's VFs.

#include <string>

#include <tinyxml.h>

#include "driver/SmiCommands.h"
#include "telemetry/VgpuRecords.h"

namespace qktools {

class CVirtXml
{
public:
    CVirtXml();
    explicit CVirtXml(const char* pcDocumentName);
    /// Adopts the document (deleted with the holder).
    explicit CVirtXml(TiXmlDocument* pDocument);
    /// A holder without document whose selected element is pElement.
    explicit CVirtXml(TiXmlElement* pElement);
    ~CVirtXml();
    CVirtXml(const CVirtXml&) = delete;
    CVirtXml& operator=(const CVirtXml&) = delete;
    CVirtXml(CVirtXml&& o) noexcept;
    CVirtXml& operator=(CVirtXml&&) = delete;

    void Parse(const char* pcText);
    void Print() const;
    /// The document's first child element becomes the current one (the name is not compared).
    void SelectRoot(const char* pcName);
    static CVirtXml FromNextSibling(TiXmlElement* pElement);
    static CVirtXml FromNextSibling(TiXmlElement* pElement, const char* pcName);
    static CVirtXml FromFirstChild(TiXmlDocument* pDocument);
    /// The document's first child element of that name becomes the found one.
    void FindChild(const char* pcName);
    /// Attribute and text of the selected element; empty when missing.
    std::string GetAttribute(const char* pcName) const;
    std::string GetText() const;
    /// Shares the other holder's document and element pointers (the document stays the other's).
    void CopyHead(const CVirtXml& o);
    /// Fills the record from the description: name, uuid and the first host device's PCI address,
    /// whose text "domain:bus:slot.function" (a part not found is "N/A") is returned.
    std::string GetVmPciAddress(const char* pcRoot, const char* pcDevices);

    const T_VM_INFO& VmInfo() const { return m_tVmInfo; }
    TiXmlElement* Current() const { return m_pCurrent; }
    TiXmlElement* Selected() const { return m_pSelected; }
    TiXmlElement* Found() const { return m_pFound; }

private:
    TiXmlDocument* m_pDocument = nullptr;   // owned unless borrowed by CopyHead
    bool m_bOwnsDocument = true;
    TiXmlElement* m_pCurrent = nullptr;
    TiXmlElement* m_pSelected = nullptr;
    TiXmlElement* m_pFound = nullptr;
    T_VM_INFO m_tVmInfo{};
    std::string m_strPciAddress;
};

/// The slot of the VF whose address is the record's (VF k gives k - 1), or -1. An all-zero list
/// entry ends the search.
int FindVfOfVm(const T_VF_BDF_LIST* ptList, const T_VM_INFO& tVm);

} // namespace qktools
