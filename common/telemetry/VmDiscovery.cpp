/*
 * Loads libvirt, opens a connection, lists the domains and adds a record to the caller's list for
 * those that are running. One lock is held from load to unload, and GetVmRecordOfDomain uses the
 * entry points resolved in between to fetch a domain's XML and pass it through CVirtXml. The
 * domains are freed first, then the connection is closed, and the library goes last.
 */
#include "telemetry/VmDiscovery.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "device/SMI.h"
#include "log/LogManager.h"
#include "log/Owners.h"
#include "telemetry/VirtLib.h"
#include "telemetry/VirtXml.h"

namespace qktools {

namespace {

// Inactive domains are listed too; the state check in GetRunningVmList drops them.
constexpr unsigned kListFlags = VIR_CONNECT_LIST_DOMAINS_ACTIVE | VIR_CONNECT_LIST_DOMAINS_INACTIVE;
constexpr unsigned kXmlFlags = VIR_DOMAIN_XML_SECURE;

/// The entry points are process-wide and the library is unloaded at the end of a call: one
/// discovery at a time.
std::mutex& DiscoveryLock()
{
    static std::mutex s;
    return s;
}

} // namespace

T_VM_INFO GetVmRecordOfDomain(virDomainPtr pDomain)
{
    const T_VIRT_ENTRIES& st = VirtEntries();
    if (!pDomain || !st.pfnDomainGetXMLDesc)
        return T_VM_INFO{};
    // Parse ignores a null description, so the record then has an empty name and uuid and an
    // address made of "N/A" parts.
    const MallocPtr<char> pXml(st.pfnDomainGetXMLDesc(pDomain, kXmlFlags));
    CVirtXml oXml;
    oXml.Parse(pXml.get());
    oXml.GetVmPciAddress("domain", "devices");
    return oXml.VmInfo();
}

int GetRunningVmList(T_VM_LIST* ptList, uint32_t nCapacity)
{
    if (!ptList)
    {
        LOG_PRINT(ERROR, "VM list is null\n");
        return -1;
    }
    // Declared before pLib and so destroyed after it: the library is unloaded while the lock is
    // still held.
    std::lock_guard oLock(DiscoveryLock());
    void* pvLoaded = nullptr;
    if (InitVirtLib(&pvLoaded) != 0 || !pvLoaded)
    {
        LOG_PRINT(ERROR, "Init virt lib failed!\n");
        return -1;
    }
    const DlHandle pLib(pvLoaded);
    const T_VIRT_ENTRIES st = VirtEntries();
    const std::string strUri = VirtConnectUri();
    virConnectPtr pConn = st.pfnConnectOpen(strUri.c_str());
    if (!pConn)
    {
        LOG_PRINT(ERROR, "Failed to open connection to %s\n", strUri.c_str());
        return 1;
    }
    virDomainPtr* ppList = nullptr;
    const int nDomains = st.pfnConnectListAllDomains(pConn, &ppList, kListFlags);
    // Frees just the array; the domains in it each need their own pfnDomainFree.
    const MallocPtr<virDomainPtr> ppDomains(ppList);
    if (nDomains < 0)
    {
        LOG_PRINT(ERROR, "Failed to list domains\n");
        st.pfnConnectClose(pConn);
        return 1;
    }
    LOG_PRINT(DEBUG, "domain numbers: %d\n", nDomains);

    uint32_t nLeftOut = 0;
    for (int i = 0; i < nDomains; ++i)
    {
        virDomainPtr pDomain = ppDomains.get()[i];
        int nState = 0;
        int nReason = 0;
        if (st.pfnDomainGetState(pDomain, &nState, &nReason, 0) == 0)
        {
            if (nState == VIR_DOMAIN_NOSTATE)
                std::printf("No state of vgpu");
            else if (nState == VIR_DOMAIN_RUNNING)
            {
                // Tested before the XML is fetched, so a domain that does not fit costs no query.
                // With capacity 4 and count 3, two running domains give one record and one left
                // out.
                if (ptList->count < nCapacity)
                {
                    const T_VM_INFO tVm = GetVmRecordOfDomain(pDomain);
                    std::memcpy(VmListEntry(ptList, ptList->count), &tVm, sizeof tVm);
                    ++ptList->count;
                }
                else
                    ++nLeftOut;
            }
            else if (nState < VIR_DOMAIN_NOSTATE || nState > VIR_DOMAIN_PMSUSPENDED)
                std::printf("Unknown status of vgpu");
        }
        st.pfnDomainFree(pDomain);
    }
    if (nLeftOut)
        LOG_PRINT(ERROR, "VM list holds %u records: %u running domains left out\n", nCapacity, nLeftOut);
    st.pfnConnectClose(pConn);
    return 0;
}

// The call must stay qualified: the bare name would find this member and recurse without end.
int CSMI::GetRunningVmList(T_VM_LIST* ptList, uint32_t nCapacity)
{
    return qktools::GetRunningVmList(ptList, nCapacity);
}

} // namespace qktools
