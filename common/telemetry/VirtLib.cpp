/*
 * Opens libvirt at run time from the first of three names that loads and keeps its entry points in
 * one process-wide table. InitVirtLib must succeed before a caller goes through VirtEntries, and
 * it hands over the library handle, which has to outlive the use of those pointers. Names set
 * through SetVirtLibNames take effect at the next InitVirtLib; a lock guards the names but not the
 * table.
 */
#include "telemetry/VirtLib.h"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>

#include "log/LogManager.h"
#include "log/Owners.h"

namespace qktools {

namespace {

std::mutex& NamesLock()
{
    static std::mutex s;
    return s;
}

VirtLibNames& Names()
{
    static VirtLibNames s = DefaultVirtLibNames();
    return s;
}

// F is deduced from the table member passed in, which is set to null when the symbol is missing.
template <class F>
bool Resolve(void* pvHandle, const char* pcName, F& pfn)
{
    pfn = reinterpret_cast<F>(::dlsym(pvHandle, pcName));
    if (!pfn)
        LOG_PRINT(ERROR, "Virt so lacks %s\n", pcName);
    return pfn != nullptr;
}

} // namespace

std::string VirtConnectUri()
{
    const char* pc = std::getenv(QK_VIRT_URI_ENV);
    // A variable set to an empty string counts as unset.
    return pc && *pc ? pc : QK_VIRT_DEFAULT_URI;
}

T_VIRT_ENTRIES& VirtEntries()
{
    static T_VIRT_ENTRIES s;
    return s;
}

const VirtLibNames& DefaultVirtLibNames()
{
    static const VirtLibNames s = {"libvirt.so.0", "/usr/lib64/libvirt.so.0", "libvirt.so"};
    return s;
}

void SetVirtLibNames(const VirtLibNames* pNames)
{
    std::lock_guard oLock(NamesLock());
    Names() = pNames ? *pNames : DefaultVirtLibNames();
}

int InitVirtLib(void** ppvHandle)
{
    if (!ppvHandle)
        return -1;
    VirtLibNames aNames;
    {
        std::lock_guard oLock(NamesLock());
        // Works on a copy, so the lock is not held while dlopen runs.
        aNames = Names();
    }
    DlHandle pLib(::dlopen(aNames[0].c_str(), RTLD_LAZY));
    if (!pLib)
    {
        LOG_PRINT(ERROR, "Open virt in envir so failed! name = %s\n", aNames[1].c_str());
        pLib.reset(::dlopen(aNames[1].c_str(), RTLD_LAZY));
    }
    if (!pLib)
    {
        LOG_PRINT(ERROR, "Open virt so failed! name = %s\n", aNames[1].c_str());
        pLib.reset(::dlopen(aNames[2].c_str(), RTLD_LAZY));
    }
    if (!pLib)
    {
        LOG_PRINT(ERROR, "Open virt so failed! name = %s\n", aNames[2].c_str());
        return -1;
    }
    // A library that lacks one of them would leave a null entry point to be called later.
    void* pv = pLib.get();
    T_VIRT_ENTRIES st;
    const bool bAll = Resolve(pv, "virDomainGetXMLDesc", st.pfnDomainGetXMLDesc) &&
                      Resolve(pv, "virDomainGetName", st.pfnDomainGetName) &&
                      Resolve(pv, "virConnectOpen", st.pfnConnectOpen) &&
                      Resolve(pv, "virConnectListAllDomains", st.pfnConnectListAllDomains) &&
                      Resolve(pv, "virConnectClose", st.pfnConnectClose) &&
                      Resolve(pv, "virDomainGetState", st.pfnDomainGetState) &&
                      Resolve(pv, "virDomainGetUUIDString", st.pfnDomainGetUUIDString) &&
                      Resolve(pv, "virDomainFree", st.pfnDomainFree);
    if (!bAll)
        return -1;
    // Published only once all were found, so a failed attempt leaves an earlier table as it was.
    VirtEntries() = st;
    *ppvHandle = pLib.release();
    return 0;
}

} // namespace qktools
