/*
 * Lists the processes that hold DDR on a device, and the AI models loaded there. The two process
 * lists first ask for the runtime information over PCIe and filter its entries by device; if that
 * query fails and the hotplug flag is not 1, they load the runtime library and ask it instead. The
 * model list has no PCIe path and goes to the library directly. Library calls run inside a
 * CQkccrtUse, which pairs init with deinit under the library lock, and arrays the library
 * allocates are copied out record by record before they are handed back. Both process lists return
 * 0 on every path, so a caller sees a failed query only as an empty or short list.
 */
#include "smi/ProcessList.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>

#include "device/RuntimeHotplug.h"
#include "driver/FieldText.h"
#include "log/LogManager.h"
#include "log/TextException.h"
#include "smi/QkccrtLib.h"
#include "smi/RuntimeInfo.h"

namespace qktools {

namespace {

/// Empties the list and gives its storage back.
template <class T>
void ResetList(std::vector<T>& v)
{
    // Swapping with a temporary frees the old buffer when the temporary dies; clear() would keep
    // the capacity.
    std::vector<T>().swap(v);
}

/// DDR a process holds in zones 1-4; the stream zone is not counted.
uint64_t ProcessMem(const T_RUNTIME_PROCESS_INFO& st)
{
    return st.zone_model + st.zone_vdsp_operator + st.zone_share + st.zone_odsp_operator;
}

/// Record i of an array the runtime library allocated.
template <class T>
T LibEntry(uint64_t nArray, uint32_t i)
{
    // The array arrives as a plain 64-bit address, so the record is copied out bytewise, which
    // needs no alignment of the source. With 64-byte records, i = 2 reads from offset 128. Nothing
    // here checks i or a zero address: the callers bound i by the library's count and test the
    // array first.
    T st;
    std::memcpy(&st, reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(nArray)) + sizeof(T) * i, sizeof st);
    return st;
}

void LogFallback()
{
    LOG_PRINT(INFO, "get runtime info via pcie fail, load so instead.\n");
}

/// The library loaded and the device's runtime initialised for one fallback query; the device's
/// use goes back on every path out. Holds the library lock for the query's calls.
class CQkccrtUse
{
public:
    // The lock is taken in the initialiser list, before the library is loaded and initialised.
    explicit CQkccrtUse(unsigned nDev) : m_oLock(QkccrtLibLock()), m_nDev(nDev)
    {
        LoadQkccrtLib();
        QkccrtInit(nDev);
    }
    // The destructor body runs before the members are destroyed, so the deinit still happens under
    // m_oLock.
    ~CQkccrtUse() { QkccrtDeinit(m_nDev); }
    CQkccrtUse(const CQkccrtUse&) = delete;
    CQkccrtUse& operator=(const CQkccrtUse&) = delete;

private:
    // Must stay a member of this class: held for the object's whole life, it keeps init, the query
    // and deinit of one use from interleaving with another's.
    std::lock_guard<std::recursive_mutex> m_oLock;
    unsigned m_nDev;
};

// Gets ids and memory of all processes in a single library call, then walks the returned array
// twice: once to learn whether this process is in a container, once to fill the list. Failures are
// only logged.
void ProcessListFromLibrary(unsigned nDev, std::vector<T_PROC_INFO>& vList)
{
    CQkccrtUse oUse(nDev);
    const T_QKCCRT_ENTRIES stLib = QkccrtEntries();
    qkccrt_all_proc_ddr_t stHead{};
    int nRet = 0;
    if (stLib.pfnGetAllProcDdr)
        nRet = stLib.pfnGetAllProcDdr(nDev, 1, &stHead);
    const uint32_t nNum = stHead.pro_num;
    const uint64_t nEntries = stHead.proc_ddrs;
    if (!stLib.pfnGetAllProcDdr || nRet != 0 || nNum == 0 || nEntries == 0)
    {
        LOG_PRINT(ERROR, "QkccrtGetAllProcDdrFunc ret=%d, pro_num=%u, or proc_ddrs=nullptr.\n", nRet, nNum);
    }
    else
    {
        // Exceptions end here so that the destroy call below is still reached; records already
        // added stay in the list.
        try
        {
            // Outside a container only when the runtime lists this process with equal ids.
            const uint32_t nSelf = static_cast<uint32_t>(::getpid());
            // Container is the assumption until an entry disproves it. If this process is 40, an
            // entry with host 40 and container 40 clears the flag, while host 9000 with container
            // 40 leaves it set, as does not being listed at all. The whole array is scanned first
            // because the answer decides the id of every record.
            bool bInContainer = true;
            for (uint32_t i = 0; i < nNum; ++i)
            {
                const auto st = LibEntry<qkccrt_proc_ddr_t>(nEntries, i);
                if (st.host_pid == nSelf && st.contain_pid == nSelf)
                    bInContainer = false;
            }
            for (uint32_t i = 0; i < nNum; ++i)
            {
                const auto st = LibEntry<qkccrt_proc_ddr_t>(nEntries, i);
                const std::string strContainer = FieldText(st.container_id);
                const uint32_t nHostPid = st.host_pid;
                const uint32_t nContainPid = st.contain_pid;
                const unsigned long long nMem = st.mem;
                LOG_PRINT(INFO,
                          "Process num %u, Array id %u, DevId %u, host procId %u, contain procId %u, procMem %llu."
                          "container_id = %s\n",
                          nNum, i, nDev, nHostPid, nContainPid, nMem, strContainer.c_str());
                T_PROC_INFO stProc;
                stProc.id = bInContainer ? nContainPid : nHostPid;
                stProc.Name = GetProcessNameShort(stProc.id);
                stProc.Mem = nMem;
                vList.push_back(std::move(stProc));
            }
        }
        catch (const std::exception& e)
        {
            LOG_PRINT(ERROR, "CTextException %s\n", e.what());
        }
    }
    // Tests the array rather than the return code, so an array left by a call that reported an
    // error is handed back too. It has to follow the walk, which reads from that array.
    if (stLib.pfnDestroyAllProcDdr && stHead.proc_ddrs != 0)
        stLib.pfnDestroyAllProcDdr(&stHead);
}

// Needs three kinds of call: the number of processes, their ids, then the memory of each id. A
// failure in the first goes to stdout, later ones to the log.
void BasicListFromLibrary(unsigned nDev, std::vector<T_PROC_INFO>& vList)
{
    CQkccrtUse oUse(nDev);
    const T_QKCCRT_ENTRIES stLib = QkccrtEntries();
    uint32_t nCount = 0;
    int nRet = stLib.pfnGetProcessNum ? stLib.pfnGetProcessNum(nDev, &nCount) : 0;
    if (nRet != 0 || nCount == 0)
    {
        // The second digit tells an empty answer from a failed call: code 0 with no processes
        // prints "Error: 01", code 5 prints "Error: 50".
        std::printf("Error: %d%d\n", nRet, nRet == 0 ? 1 : 0);
        std::fflush(stdout);
        return;
    }
    try
    {
        std::vector<uint32_t> vIds(nCount, 0);
        // Passed by address and overwritten by the library, so it is kept apart from the size of
        // vIds.
        uint32_t nGot = nCount;
        if (stLib.pfnGetProcessIds)
        {
            nRet = stLib.pfnGetProcessIds(nDev, &nGot, vIds.data());
            if (nRet != 0 || nGot == 0)
                throw CTextException("Qkcc process id get function return error, error no is " + std::to_string(nRet));
        }
        if (!stLib.pfnGetDdrOfProcess)
            throw CTextException("m_pQkccrtGetDdrOfProcessFunc is null");
        // The count comes back from the library: never read past the ids it was given room for.
        const uint32_t nIds = std::min<uint32_t>(nGot, static_cast<uint32_t>(vIds.size()));
        // If room was made for 3 ids and the library reports 5, three are read.
        for (uint32_t i = 0; i < nIds; ++i)
        {
            uint64_t nMem = 0;
            // One failing id ends the walk; the processes before it remain in the list.
            nRet = stLib.pfnGetDdrOfProcess(nDev, vIds[i], &nMem);
            if (nRet != 0)
                throw CTextException("m_pQkccrtGetDdrOfProcessFunc call error, ret " + std::to_string(nRet));
            T_PROC_INFO stProc;
            stProc.id = vIds[i];
            stProc.Mem = nMem;
            LOG_PRINT(INFO, "Process num %u, DevId %u, procId %u, procMem %llu.\n", nGot, nDev, stProc.id,
                      static_cast<unsigned long long>(nMem));
            stProc.Name = GetProcessNameShort(stProc.id);
            vList.push_back(std::move(stProc));
        }
    }
    catch (const std::exception& e)
    {
        LOG_PRINT(ERROR, "CTextException %s\n", e.what());
    }
}

void LogModel(unsigned nDev, const std::string& strName, const std::string& strMd5, uint64_t nActive, uint64_t nTotal)
{
    LOG_PRINT(INFO, "devid  %d\n", static_cast<int>(nDev));
    LOG_PRINT(INFO, "model name %s\n", strName.c_str());
    LOG_PRINT(INFO, "model md5 %s\n", strMd5.c_str());
    LOG_PRINT(INFO, "model active %llu\n", static_cast<unsigned long long>(nActive));
    LOG_PRINT(INFO, "model total %llu \n", static_cast<unsigned long long>(nTotal));
}

} // namespace

// Container-aware list: inside a container it shows only the processes of the caller's own
// namespace. nIdSelect matters only there, 0 choosing the vpid and other values the pid. The
// fallback ignores it and decides by its own scan.
int GetProcessDdrList(unsigned nDev, std::vector<T_PROC_INFO>* pvList, int nDieIndex, int nIdSelect)
{
    if (!pvList)
        return 0;
    ResetList(*pvList);
    // Held to the end, since the request and the process entries read below are shared state that
    // another query could replace. The fallback takes the library lock while holding this one, so
    // code needing both must take them in this order or risk a deadlock.
    std::lock_guard oLock(RuntimeInfoLock());
    if (GetRuntimeInfoViaPcie(nDieIndex) == 0)
    {
        LOG_PRINT(INFO, "get runtime info via pcie success.\n");
        // Level 0 means the caller is outside any container; any other level turns on the
        // namespace filter below.
        const qktools_current_process_info_t stSelf = RuntimeInfoRequest().current_process_info;
        const bool bInContainer = stSelf.level != 0;
        const uint64_t nSelfNs = stSelf.ns;
        LOG_PRINT(INFO, "is container=%d\n", bInContainer ? 1 : 0);
        for (const T_RUNTIME_PROCESS_INFO& stEntry : RuntimeProcessInfos())
        {
            // Entries carry a die index, which is mapped to its device before comparing.
            if (RuntimeDeviceOf(stEntry.die_index) != nDev)
                continue;
            if (bInContainer && stEntry.ns != nSelfNs)
                continue;
            T_PROC_INFO stProc;
            stProc.id = bInContainer && nIdSelect == 0 ? stEntry.vpid : stEntry.pid;
            stProc.Mem = ProcessMem(stEntry);
            stProc.level = stEntry.level;
            stProc.ns = stEntry.ns;
            stProc.vpid = stEntry.vpid;
            // Inside a container the name is looked up by vpid whatever nIdSelect says: with pid
            // 9000, vpid 40 and nIdSelect 1, the id is 9000 but the name is that of 40.
            stProc.Name = GetProcessName(bInContainer ? stEntry.vpid : stEntry.pid);
            LOG_PRINT(INFO,
                      "add procInfo devid=%d, proc.id=%d, proc.vpid=%d, proc.Mem=%llu, proc.Name=%s, proc.level=0x%x,"
                      "proc.ns=0x%llx\n",
                      static_cast<int>(nDev), static_cast<int>(stProc.id), static_cast<int>(stProc.vpid),
                      static_cast<unsigned long long>(stProc.Mem), stProc.Name.c_str(), stProc.level,
                      static_cast<unsigned long long>(stProc.ns));
            pvList->push_back(std::move(stProc));
        }
        return 0;
    }
    // With the flag at 1 the library is neither loaded nor initialised, and the list stays empty.
    if (GetHotplugFlag() == 1)
        return 0;
    LogFallback();
    ProcessListFromLibrary(nDev, *pvList);
    return 0;
}

// Same two sources as GetProcessDdrList, but without the namespace filter: over PCIe every process
// of the device is listed under its pid, also when the caller is in a container, and level and ns
// are not filled in.
int GetProcessDdrListBasic(unsigned nDev, std::vector<T_PROC_INFO>* pvList, int nDieIndex)
{
    if (!pvList)
        return 0;
    ResetList(*pvList);
    std::lock_guard oLock(RuntimeInfoLock());
    if (GetRuntimeInfoViaPcie(nDieIndex) == 0)
    {
        LOG_PRINT(INFO, "get runtime info via pcie success.\n");
        for (const T_RUNTIME_PROCESS_INFO& stEntry : RuntimeProcessInfos())
        {
            if (RuntimeDeviceOf(stEntry.die_index) != nDev)
                continue;
            T_PROC_INFO stProc;
            stProc.id = stEntry.pid;
            stProc.Mem = ProcessMem(stEntry);
            stProc.Name = GetProcessName(stEntry.pid);
            stProc.vpid = stEntry.vpid;
            LOG_PRINT(INFO, "add procInfo devid=%d, proc.id=%d, proc.Mem=%llu, proc.Name=%s\n", static_cast<int>(nDev),
                      static_cast<int>(stProc.id), static_cast<unsigned long long>(stProc.Mem), stProc.Name.c_str());
            pvList->push_back(std::move(stProc));
        }
        return 0;
    }
    if (GetHotplugFlag() == 1)
        return 0;
    LogFallback();
    BasicListFromLibrary(nDev, *pvList);
    return 0;
}

// Returns 0 with the list, -1 for a null list, a missing library entry or a failed walk, and
// otherwise the library's own code. Hotplug flag 1 gives 0 and an empty list. After a failed walk
// the list may hold the models read before the failure.
int GetAiModelList(unsigned nDev, std::vector<T_AI_MODEL_INFO>* pvList)
{
    if (!pvList)
        return -1;
    ResetList(*pvList);
    if (GetHotplugFlag() == 1)
        return 0;
    CQkccrtUse oUse(nDev);
    const T_QKCCRT_ENTRIES stLib = QkccrtEntries();
    if (!stLib.pfnGetAllModelNode)
        return -1;
    qkccrt_all_model_node_t stHead{};
    if (const int nRet = stLib.pfnGetAllModelNode(nDev, &stHead); nRet != 0)
        return nRet;
    int nResult = 0;
    try
    {
        const uint32_t nNodes = stHead.node_num;
        const uint64_t nArray = stHead.nodes;
        // No nodes and no array is a valid empty answer; a count without an array would make the
        // walk read from address 0.
        if (nNodes != 0 && nArray == 0)
            throw CTextException("model list of " + std::to_string(nNodes) + " nodes without nodes");
        for (uint32_t i = 0; i < nNodes; ++i)
        {
            const auto stNode = LibEntry<qkccrt_model_node_t>(nArray, i);
            LogHexDump(DEBUG, "", 1048, "print ai model debug data:", &stNode, static_cast<int>(sizeof stNode));
            // Both texts are bounded by their fields: a library that fills one to the end leaves no NUL.
            const std::string strMd5 = FieldText(stNode.md5);
            const std::string strName = FieldText(stNode.name);
            LogModel(nDev, strName, strMd5, stNode.active, stNode.total);
            T_AI_MODEL_INFO stModel;
            // A node without a name still adds a record, so a completed walk gives one entry per
            // node, in the library's order.
            if (!strName.empty())
            {
                LogModel(nDev, strName, strMd5, stNode.active, stNode.total);
                const std::string strText = strMd5 + "(" + strName + ")";
                // One byte is kept for the terminator. Digest abc and name net give "abc(net)"; a
                // text too long for the field loses its end, the closing bracket first.
                const size_t nLen = std::min(strText.size(), sizeof stModel.model - 1);
                std::memcpy(stModel.model, strText.data(), nLen);
                stModel.model[nLen] = '\0';
                stModel.active = stNode.active;
                stModel.total = stNode.total;
            }
            pvList->push_back(stModel);
        }
    }
    catch (const std::exception& e)
    {
        LOG_PRINT(ERROR, "CTextException %s\n", e.what());
        nResult = -1;
    }
    // The nodes are the library's: handed back on every path, a failed walk included.
    if (stLib.pfnDestroyAllModelNode)
        stLib.pfnDestroyAllModelNode(&stHead);
    return nResult;
}

} // namespace qktools
