#pragma once

// The accelerator runtime library, loaded at run time when the driver cannot answer a runtime query;
// a use count per runtime device so the runtime is initialised on a device's first use and
// de-initialised on its last. Also the video driver library's version and process names from /proc.

#include <cstddef>
#include <mutex>
#include <string>

#include "driver/QkccrtRecords.h"

namespace qktools {

/// The twelve entry points in the order they are resolved; each null until resolved.
struct T_QKCCRT_ENTRIES
{
    PFN_QKCCRT_INIT pfnInit = nullptr;
    PFN_QKCCRT_DEINIT pfnDeinit = nullptr;
    PFN_QKCCRT_GET_PROCESS_NUM pfnGetProcessNum = nullptr;
    PFN_QKCCRT_GET_PROCESS_IDS pfnGetProcessIds = nullptr;
    PFN_QKCCRT_GET_DDR_OF_PROCESS pfnGetDdrOfProcess = nullptr;
    PFN_QKCCRT_DESTROY_ALL_PROC_DDR pfnDestroyAllProcDdr = nullptr;
    PFN_QKCCRT_GET_ALL_PROC_DDR pfnGetAllProcDdr = nullptr;
    PFN_QKCCRT_GET_DDR_USAGE pfnGetDdrUsage = nullptr;
    PFN_QKCCRT_GET_DDR_SIZE pfnGetDdrSize = nullptr;
    PFN_GET_VERSION pfnGetVersion = nullptr;
    PFN_QKCCRT_GET_ALL_MODEL_NODE pfnGetAllModelNode = nullptr;
    PFN_QKCCRT_DESTROY_ALL_MODEL_NODE pfnDestroyAllModelNode = nullptr;
};

/// Opens "xxx_libqkccrt.so" by bare name (the system's library search decides) with lazy binding
/// and resolves the entry points; a missing one stays null. 0 when loaded (now or before), -1
/// when the library cannot be opened (the loader's text is logged).
int LoadQkccrtLib();
/// Closes the library, forgets every entry point and every device's use count; 0.
int UnloadQkccrtLib();
/// One more use of the runtime device; the first calls qkccrt_init. 0, or -1 after an exception.
int QkccrtInit(unsigned nDevice);
/// One use fewer; the last calls qkccrt_deinit. A device never initialised: nothing. 0 or -1.
int QkccrtDeinit(unsigned nDevice);

bool IsQkccrtLibLoaded();
/// The entry points as resolved now (a copy).
T_QKCCRT_ENTRIES QkccrtEntries();
/// The use count of a runtime device; 0 when it has none.
unsigned QkccrtUseCount(unsigned nDevice);
/// Held by a query for as long as it uses the library's entry points, and by loading and
/// unloading, so no entry point is called after its library was closed.
std::recursive_mutex& QkccrtLibLock();

/// The video driver library's version text; empty (and 0) when the library or its get_version is
/// missing. The library is closed again before returning.
int GetVideoDriverVersion(std::string& strText);

/// The name in the first line of /proc/<pid>/status: "N/A" when the file cannot be opened, empty
/// when the line does not split at ':' into exactly two pieces.
std::string GetProcessName(unsigned nPid);
/// The same read as the runtime-library paths of the process lists make it: the first line cut
/// at 99 characters, "N/A" for a line that does not split in two.
std::string GetProcessNameShort(unsigned nPid);

} // namespace qktools
