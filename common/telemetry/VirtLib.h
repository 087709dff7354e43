#pragma once

// libvirt, loaded at run time: the library is not linked, so a host without it still runs every
// other query. The entry points are process-wide and valid between InitVirtLib and the unload.

#include <array>
#include <string>

#include <libvirt/libvirt.h>

namespace qktools {

/// Environment variable naming the libvirt connection VM discovery opens.
inline constexpr const char* QK_VIRT_URI_ENV = "QKTOOLS_VIRT_URI";
inline constexpr const char* QK_VIRT_DEFAULT_URI = "qemu:///system";

/// The connection VM discovery opens: the environment's setting, else the system QEMU connection.
std::string VirtConnectUri();

/// The libvirt entry points VM discovery uses, in the order they are resolved.
struct T_VIRT_ENTRIES
{
    decltype(&::virDomainGetXMLDesc) pfnDomainGetXMLDesc = nullptr;
    decltype(&::virDomainGetName) pfnDomainGetName = nullptr;
    decltype(&::virConnectOpen) pfnConnectOpen = nullptr;
    decltype(&::virConnectListAllDomains) pfnConnectListAllDomains = nullptr;
    decltype(&::virConnectClose) pfnConnectClose = nullptr;
    decltype(&::virDomainGetState) pfnDomainGetState = nullptr;
    decltype(&::virDomainGetUUIDString) pfnDomainGetUUIDString = nullptr;
    decltype(&::virDomainFree) pfnDomainFree = nullptr;
};

/// The process-wide entry points, as the last InitVirtLib resolved them.
T_VIRT_ENTRIES& VirtEntries();

/// File names tried in order: the loader's search path, the distribution's fixed path, the
/// development link.
using VirtLibNames = std::array<std::string, 3>;
const VirtLibNames& DefaultVirtLibNames();
/// Replaces the names tried (tests); the defaults when vNames is null.
void SetVirtLibNames(const VirtLibNames* pNames);

/// Loads libvirt and resolves its entry points. 0 with *ppvHandle set; -1 when no name loads or
/// an entry point is missing (nothing stays loaded then).
int InitVirtLib(void** ppvHandle);

} // namespace qktools
