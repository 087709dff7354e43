// Stand-in for the accelerator runtime library "xxx_libqkccrt.so": the entry points the
// device-tools library resolves, answering from the simulated host's runtime description. Lists
// are allocated here and freed by the matching destroy call, as the real library does.

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "StandInHost.h"
#include "driver/FieldText.h"

// C linkage keeps the names unmangled, so they can be looked up by name; default visibility
// exports them even when the build hides symbols.
#define QK_EXPORT extern "C" __attribute__((visibility("default")))

using namespace qktools;
using namespace qktools::sim;

namespace {

constexpr int kNoHost = -1;
constexpr int kNoDevice = -19;
constexpr int kNoProcess = -3;

// Several dies may map to one device number, so the device exists as soon as one die maps to it.
bool HasDevice(const T_SIM_RUNTIME& stRt, uint32_t nDev)
{
    for (const T_SIM_RT_DIE& st : stRt.vDies)
        if (RuntimeDevOf(st.nDieIndex) == nDev)
            return true;
    return false;
}

/// The device's processes as the runtime keeps them, one entry per process and die.
std::vector<T_SIM_RT_PROCESS> ProcessesOf(const T_SIM_RUNTIME& stRt, uint32_t nDev)
{
    // RuntimeProcesses takes a die index while callers pass a device number, so the first die of
    // the device stands for it.
    uint32_t nAsked = 0;
    for (const T_SIM_RT_DIE& st : stRt.vDies)
    {
        if (RuntimeDevOf(st.nDieIndex) == nDev)
        {
            nAsked = st.nDieIndex;
            break;
        }
    }
    std::vector<T_SIM_RT_PROCESS> v;
    // With no matching die nAsked is still 0, which would ask about die 0 instead of a missing
    // device.
    if (!HasDevice(stRt, nDev))
        return v;
    // A process on two dies of this device gives two entries here, so the count, the id list and
    // the memory list show it twice.
    for (const T_SIM_RT_PROCESS& st : RuntimeProcesses(stRt, nAsked))
        if (RuntimeDevOf(st.nDieIndex) == nDev)
            v.push_back(st);
    return v;
}

/// Runs fn on the host's description for a call on device nDev; the codes of a missing host or device.
template <class F>
int OnDevice(uint32_t nDev, F&& fn)
{
    // The description is read again for each call, so a changed host shows in the next answer. It
    // lives only until fn returns: fn must copy out what it keeps. A missing host is reported
    // before a missing device.
    const auto onRt = standin::ReadRuntime();
    if (!onRt)
        return kNoHost;
    if (!HasDevice(*onRt, nDev))
        return kNoDevice;
    return fn(*onRt);
}

__attribute__((constructor)) void OnLoad()
{
    standin::Journal(std::string("load ") + QK_QKCCRT_LIB_NAME);
}

__attribute__((destructor)) void OnUnload()
{
    standin::Journal(std::string("unload ") + QK_QKCCRT_LIB_NAME);
}

} // namespace

// The journal line is written before the device is checked, so failed calls are recorded too. No
// state is kept: the other entry points answer without a prior init.
QK_EXPORT int qkccrt_init(uint32_t nDevice)
{
    standin::Journal("init " + std::to_string(nDevice));
    return OnDevice(nDevice, [](const T_SIM_RUNTIME&) { return 0; });
}

QK_EXPORT int qkccrt_deinit(uint32_t nDevice)
{
    standin::Journal("deinit " + std::to_string(nDevice));
    return OnDevice(nDevice, [](const T_SIM_RUNTIME&) { return 0; });
}

QK_EXPORT int qkccrt_get_process_num(uint32_t nDevice, uint32_t* pnCount)
{
    return OnDevice(nDevice, [&](const T_SIM_RUNTIME& stRt) {
        *pnCount = static_cast<uint32_t>(ProcessesOf(stRt, nDevice).size());
        return 0;
    });
}

QK_EXPORT int qkccrt_get_process_ids(uint32_t nDevice, uint32_t* pnCount, uint32_t* pnIds)
{
    return OnDevice(nDevice, [&](const T_SIM_RUNTIME& stRt) {
        const std::vector<T_SIM_RT_PROCESS> v = ProcessesOf(stRt, nDevice);
        uint32_t n = 0;
        // On entry *pnCount is the room in pnIds, on return the number written. With three
        // entries, room for two gives two ids and a count of 2, still with result 0; room for four
        // gives a count of 3.
        for (; n < *pnCount && n < v.size(); ++n)
            pnIds[n] = v[n].nPid;
        *pnCount = n;
        return 0;
    });
}

QK_EXPORT int qkccrt_get_ddr_of_process(uint32_t nDevice, uint32_t nPid, uint64_t* pnBytes)
{
    return OnDevice(nDevice, [&](const T_SIM_RUNTIME& stRt) {
        // Kept apart from the sum, so that a process using 0 bytes is still found. Entries for the
        // same pid add up: 100 and 50 bytes on two dies give 150. For an unknown pid *pnBytes is
        // left untouched.
        bool bFound = false;
        uint64_t nBytes = 0;
        for (const T_SIM_RT_PROCESS& st : ProcessesOf(stRt, nDevice))
        {
            if (st.nPid == nPid)
            {
                bFound = true;
                nBytes += st.Mem();
            }
        }
        if (!bFound)
            return kNoProcess;
        *pnBytes = nBytes;
        return 0;
    });
}

QK_EXPORT int qkccrt_get_all_proc_ddr(uint32_t nDevice, int nSelect, qkccrt_all_proc_ddr_t* ptHead)
{
    (void)nSelect;
    return OnDevice(nDevice, [&](const T_SIM_RUNTIME& stRt) {
        const std::vector<T_SIM_RT_PROCESS> v = ProcessesOf(stRt, nDevice);
        *ptHead = qkccrt_all_proc_ddr_t{};
        // The head is already zeroed, so an empty device succeeds with a count of 0 and a null
        // list, which the destroy call accepts.
        if (v.empty())
            return 0;
        auto* pst = static_cast<qkccrt_proc_ddr_t*>(std::calloc(v.size(), sizeof(qkccrt_proc_ddr_t)));
        if (!pst)
            return -12;
        for (size_t i = 0; i < v.size(); ++i)
        {
            qkccrt_proc_ddr_t st{};
            st.host_pid = v[i].nPid;
            st.contain_pid = v[i].nVpid;
            SetFieldText(st.container_id, v[i].strContainer);
            st.mem = v[i].Mem();
            std::memcpy(&pst[i], &st, sizeof st);
        }
        ptHead->pro_num = static_cast<uint32_t>(v.size());
        // The list's address is stored as an integer; qkccrt_destroy_all_proc_ddr turns it back
        // into a pointer to free it.
        ptHead->proc_ddrs = reinterpret_cast<uintptr_t>(pst);
        return 0;
    });
}

QK_EXPORT int qkccrt_destroy_all_proc_ddr(qkccrt_all_proc_ddr_t* ptHead)
{
    if (!ptHead)
        return -1;
    // Freeing a null list does nothing, and the head is zeroed afterwards, so a second call on the
    // same head frees nothing twice.
    std::free(reinterpret_cast<void*>(static_cast<uintptr_t>(ptHead->proc_ddrs)));
    *ptHead = qkccrt_all_proc_ddr_t{};
    return 0;
}

QK_EXPORT int qkccrt_get_ddr_usage(uint32_t nDevice, qkccrt_ddr_usage_t* ptUsage)
{
    return OnDevice(nDevice, [&](const T_SIM_RUNTIME& stRt) {
        T_DDR_USAGE st;
        uint64_t nReserved = 0;
        RuntimeDeviceUsage(stRt, nDevice, st, nReserved);
        // The position here is the zone's index in the answer: 0 stream, 1 model, 2 vdsp_operator,
        // 3 share, 4 odsp_operator. Changing the order would hand callers another zone's figures.
        const T_DDR_ZONE_USAGE astTriple[QKCC_ZONE_NUM] = {st.stream, st.model, st.vdsp_operator, st.share,
                                                           st.odsp_operator};
        qkccrt_ddr_usage_t stOut{};
        for (uint32_t z = 0; z < QKCC_ZONE_NUM; ++z)
            stOut.zone[z] = T_RUNTIME_ZONE{astTriple[z].total, astTriple[z].free};
        *ptUsage = stOut;
        return 0;
    });
}

// Takes the same figures as qkccrt_get_ddr_usage, but returns the whole usage record and the
// reserved amount, which that call drops.
QK_EXPORT int qkccrt_get_ddr_size(uint32_t nDevice, T_DDR_USAGE* ptUsage, uint64_t* pnReserved)
{
    return OnDevice(nDevice, [&](const T_SIM_RUNTIME& stRt) {
        T_DDR_USAGE st;
        uint64_t nReserved = 0;
        RuntimeDeviceUsage(stRt, nDevice, st, nReserved);
        *ptUsage = st;
        *pnReserved = nReserved;
        return 0;
    });
}

QK_EXPORT const char* get_version()
{
    // Static, so the returned pointer outlives the call; the next call replaces the text, so
    // callers copy it if they need it longer. Without a host the answer is an empty string, not
    // null.
    static std::string s_strVersion;
    const auto onRt = standin::ReadRuntime();
    s_strVersion = onRt ? onRt->strVersion : std::string();
    return s_strVersion.c_str();
}

QK_EXPORT int qkccrt_get_all_model_node(uint32_t nDevice, qkccrt_all_model_node_t* ptHead)
{
    return OnDevice(nDevice, [&](const T_SIM_RUNTIME& stRt) {
        // Models carry the device number itself, so unlike processes they need no mapping from a
        // die. Their list follows the same ownership as the process list and is freed by
        // qkccrt_destroy_all_model_node.
        std::vector<T_SIM_RT_MODEL> v;
        for (const T_SIM_RT_MODEL& st : stRt.vModels)
            if (st.nDev == nDevice)
                v.push_back(st);
        *ptHead = qkccrt_all_model_node_t{};
        if (v.empty())
            return 0;
        auto* pst = static_cast<qkccrt_model_node_t*>(std::calloc(v.size(), sizeof(qkccrt_model_node_t)));
        if (!pst)
            return -12;
        for (size_t i = 0; i < v.size(); ++i)
        {
            qkccrt_model_node_t st{};
            SetFieldText(st.md5, v[i].strMd5);
            SetFieldText(st.name, v[i].strName);
            st.total = v[i].nTotal;
            st.active = v[i].nActive;
            std::memcpy(&pst[i], &st, sizeof st);
        }
        ptHead->node_num = static_cast<uint32_t>(v.size());
        ptHead->nodes = reinterpret_cast<uintptr_t>(pst);
        return 0;
    });
}

QK_EXPORT int qkccrt_destroy_all_model_node(qkccrt_all_model_node_t* ptHead)
{
    if (!ptHead)
        return -1;
    std::free(reinterpret_cast<void*>(static_cast<uintptr_t>(ptHead->nodes)));
    *ptHead = qkccrt_all_model_node_t{};
    return 0;
}
