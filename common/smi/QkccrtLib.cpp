/*
 * Keeps one process-wide handle to the accelerator runtime, with its table of entry points and a
 * use count per device. A caller takes QkccrtLibLock, loads the library, brackets its work with
 * QkccrtInit and QkccrtDeinit and calls through the copy QkccrtEntries returns. Where the count
 * lock is needed together with the library lock, the library lock comes first; keep that order, or
 * two threads can deadlock. The video driver version and the process names read from /proc use
 * none of this state.
 */
#include "smi/QkccrtLib.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "log/LogManager.h"
#include "log/Owners.h"
#include "log/TextException.h"
#include "log/TextUtil.h"

namespace qktools {

namespace {

// The handle and the entry points are read and written under QkccrtLibLock; bLoaded is atomic
// because IsQkccrtLibLoaded reads it without the lock.
struct T_LIB_STATE
{
    void* pvHandle = nullptr;
    T_QKCCRT_ENTRIES stEntries;
    std::atomic<bool> bLoaded{false};
};

T_LIB_STATE& Lib()
{
    static T_LIB_STATE s;
    return s;
}

// A device has an entry here from its first QkccrtInit on, so the mere presence of a key makes a
// later QkccrtInit skip qkccrt_init.
std::map<unsigned int, unsigned int>& UseCounts()
{
    static std::map<unsigned int, unsigned int> s;
    return s;
}

std::recursive_mutex& UseCountLock()
{
    static std::recursive_mutex s;
    return s;
}

std::string LoaderError()
{
    // dlerror clears the pending text as it returns it and gives null when there is none, so it is
    // called once and its result tested.
    const char* pc = ::dlerror();
    return pc ? pc : "unknown loader error";
}

template <class PFN>
void Resolve(void* pvHandle, const char* pcSymbol, PFN& pfnSlot)
{
    // A slot that is already set is left alone, so a table must be emptied before it can take
    // addresses from a newly opened library. The function type comes from the slot itself.
    if (!pfnSlot)
        pfnSlot = reinterpret_cast<PFN>(::dlsym(pvHandle, pcSymbol));
}

/// The first status line in a zeroed buffer of nBufSize bytes (so at most nBufSize - 1 characters),
/// split at ':'; two pieces give the second, trimmed, anything else pcNoSplit.
std::string ReadStatusName(unsigned nPid, size_t nBufSize, const char* pcNoSplit)
{
    const std::string strPath = "/proc/" + std::to_string(nPid) + "/status";
    FilePtr pFile(std::fopen(strPath.c_str(), "r"));
    if (!pFile)
    {
        LOG_PRINT(INFO, "%s open error!\n", strPath.c_str());
        return "N/A";
    }
    // fgets stores at most nBufSize - 1 characters and a NUL, and the resize below cuts the zero
    // padding off again. "Name:\tbash\n" then splits into "Name" and "\tbash\n", which is trimmed
    // to "bash"; a name that itself holds a ':' gives more than two pieces and ends as pcNoSplit.
    std::string strLine(nBufSize, '\0');
    if (!std::fgets(strLine.data(), static_cast<int>(nBufSize), pFile.get()))
        strLine.clear();
    strLine.resize(std::char_traits<char>::length(strLine.c_str()));
    const std::vector<std::string> vPieces = SplitString(strLine, ":");
    std::string strName = pcNoSplit;
    if (vPieces.size() == 2)
    {
        strName = vPieces[1];
        static const char kacBlank[] = " \r\n\t";
        // A piece made only of blanks is kept as it is.
        if (const size_t nLast = strName.find_last_not_of(kacBlank); nLast != std::string::npos)
        {
            // The tail goes first, while nLast is still a valid index; since a non-blank character
            // exists, the search for the first one cannot fail.
            strName.erase(nLast + 1);
            strName.erase(0, strName.find_first_not_of(kacBlank));
        }
    }
    LOG_PRINT(INFO, "procPath %s, procName %s.\n", strPath.c_str(), strName.c_str());
    return strName;
}

} // namespace

// Recursive because a query holds it while calling LoadQkccrtLib, QkccrtInit and QkccrtEntries,
// each of which locks it again.
std::recursive_mutex& QkccrtLibLock()
{
    static std::recursive_mutex s;
    return s;
}

int LoadQkccrtLib()
{
    std::lock_guard oLock(QkccrtLibLock());
    T_LIB_STATE& stLib = Lib();
    try
    {
        if (stLib.bLoaded.load())
        {
            LOG_PRINT(WARN, "QkccLib symble has load. \n");
            return 0;
        }
        if (!stLib.pvHandle)
        {
            stLib.pvHandle = ::dlopen(QK_QKCCRT_LIB_NAME, RTLD_LAZY);
            // The throw ends in the handler below with bLoaded still false, so the next call tries
            // to open the library again.
            if (!stLib.pvHandle)
                throw CTextException(LoaderError());
        }
        T_QKCCRT_ENTRIES& st = stLib.stEntries;
        void* pv = stLib.pvHandle;
        Resolve(pv, "qkccrt_init", st.pfnInit);
        Resolve(pv, "qkccrt_deinit", st.pfnDeinit);
        Resolve(pv, "qkccrt_get_process_num", st.pfnGetProcessNum);
        Resolve(pv, "qkccrt_get_process_ids", st.pfnGetProcessIds);
        Resolve(pv, "qkccrt_get_ddr_of_process", st.pfnGetDdrOfProcess);
        Resolve(pv, "qkccrt_destroy_all_proc_ddr", st.pfnDestroyAllProcDdr);
        Resolve(pv, "qkccrt_get_all_proc_ddr", st.pfnGetAllProcDdr);
        Resolve(pv, "qkccrt_get_ddr_usage", st.pfnGetDdrUsage);
        Resolve(pv, "qkccrt_get_ddr_size", st.pfnGetDdrSize);
        Resolve(pv, "get_version", st.pfnGetVersion);
        Resolve(pv, "qkccrt_get_all_model_node", st.pfnGetAllModelNode);
        Resolve(pv, "qkccrt_destroy_all_model_node", st.pfnDestroyAllModelNode);
        ::dlerror();   // a missing symbol is no error of the next caller's
        // Set last, so a thread that polls the flag without the lock does not see a first load as
        // done while slots are still being filled.
        stLib.bLoaded.store(true);
        return 0;
    }
    catch (const CTextException& e)
    {
        LOG_PRINT(ERROR, "CTextException %s\n", e.what());
    }
    catch (...)
    {
        // The foreign library's loader threw, or no memory: the library stays unloaded; -1.
        LOG_PRINT(ERROR, "catch unknown .\n");
    }
    return -1;
}

int UnloadQkccrtLib()
{
    std::lock_guard oLock(QkccrtLibLock());
    T_LIB_STATE& stLib = Lib();
    if (stLib.pvHandle)
        ::dlclose(stLib.pvHandle);
    stLib.pvHandle = nullptr;
    // Needed for the next load: Resolve skips slots that are set, so addresses of the closed
    // library would otherwise stay in use.
    stLib.stEntries = T_QKCCRT_ENTRIES{};
    {
        // The counts go with the library: a device's next use initialises the runtime again.
        std::lock_guard oCountLock(UseCountLock());
        UseCounts().clear();
    }
    stLib.bLoaded.store(false);
    return 0;
}

int QkccrtInit(unsigned nDevice)
{
    std::lock_guard oLibLock(QkccrtLibLock());
    std::lock_guard oLock(UseCountLock());
    try
    {
        auto& mapCounts = UseCounts();
        if (auto it = mapCounts.find(nDevice); it != mapCounts.end())
        {
            ++it->second;
            return 0;
        }
        // Counted before the runtime is called, and a non-zero status is only logged, so the
        // caller's matching QkccrtDeinit still balances. Two inits and two deinits take the count
        // through 1, 2, 1, 0, with qkccrt_init called at the first step and qkccrt_deinit at the
        // last.
        mapCounts.emplace(nDevice, 1u);
        if (const PFN_QKCCRT_INIT pfn = Lib().stEntries.pfnInit)
        {
            if (const int nRet = pfn(nDevice); nRet != 0)
                LOG_PRINT(ERROR, "qkccrt_init exec fail, return value %d \n", nRet);
        }
        return 0;
    }
    catch (...)
    {
        // qkccrt_init is foreign code: whatever it throws ends here, with -1, not in the tool above.
        LOG_PRINT(ERROR, "catch unknown .\n");
    }
    return -1;
}

int QkccrtDeinit(unsigned nDevice)
{
    std::lock_guard oLibLock(QkccrtLibLock());
    std::lock_guard oLock(UseCountLock());
    try
    {
        auto& mapCounts = UseCounts();
        auto it = mapCounts.find(nDevice);
        // Also the case after UnloadQkccrtLib has cleared the counts: a late deinit finds no entry
        // and calls nothing.
        if (it == mapCounts.end())
            return 0;
        if (--it->second == 0)
        {
            if (const PFN_QKCCRT_DEINIT pfn = Lib().stEntries.pfnDeinit)
            {
                if (const int nRet = pfn(nDevice); nRet != 0)
                    LOG_PRINT(ERROR, "qkccrt_deinit exec fail, return value %d \n", nRet);
            }
            mapCounts.erase(it);
        }
        return 0;
    }
    catch (...)
    {
        // qkccrt_deinit is foreign code: whatever it throws ends here, with -1, not in the tool above.
        LOG_PRINT(ERROR, "catch unknown .\n");
    }
    return -1;
}

bool IsQkccrtLibLoaded()
{
    return Lib().bLoaded.load();
}

T_QKCCRT_ENTRIES QkccrtEntries()
{
    std::lock_guard oLock(QkccrtLibLock());
    return Lib().stEntries;
}

unsigned QkccrtUseCount(unsigned nDevice)
{
    std::lock_guard oLock(UseCountLock());
    // Looked up with find, since operator[] would create an entry and QkccrtInit would then take
    // the device as initialised.
    const auto it = UseCounts().find(nDevice);
    return it == UseCounts().end() ? 0u : it->second;
}

int GetVideoDriverVersion(std::string& strText)
{
    strText.clear();
    try
    {
        DlHandle pLib(::dlopen(QK_VIDEO_DRIVER_LIB_NAME, RTLD_LAZY));
        if (!pLib)
            throw CTextException("dlerror open dll lib");
        const auto pfn = reinterpret_cast<PFN_GET_VERSION>(::dlsym(pLib.get(), "get_version"));
        if (!pfn)
        {
            ::dlerror();
            throw CTextException("QkccGetVesion function not exit.");
        }
        const char* pcVersion = pfn();
        // Copied while the library is still open, as the returned pointer may refer to memory
        // inside it.
        strText = pcVersion ? pcVersion : "";
    }
    catch (const CTextException& e)
    {
        LOG_PRINT(ERROR, "CTextException %s\n", e.what());
    }
    catch (...)
    {
        // get_version is foreign code: whatever it throws, the version reads as unknown (empty) and the caller goes on.
        strText.clear();
        LOG_PRINT(ERROR, "catch unknown .\n");
    }
    return 0;
}

std::string GetProcessName(unsigned nPid)
{
    return ReadStatusName(nPid, 1024, "");
}

std::string GetProcessNameShort(unsigned nPid)
{
    return ReadStatusName(nPid, 100, "N/A");
}

} // namespace qktools
