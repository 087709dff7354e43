/*
 * Opens four RDMA-related libraries at run time and offers their functions under the original C
 * names, so callers need no link-time dependency on them. One symbol table generates the pointers,
 * the forwarding functions and the rows that the loader walks. rdma_interfaces_init must succeed
 * before a forwarder is called, because until then its pointer may be null. A repeated init
 * continues where a failed one stopped.
 */
#include "rdmatest/RdmaInterfaces.h"
#include "rdmatest/RdmaVerbs.h"

#include <dlfcn.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>

namespace qkrdma
{
// Null marks a slot as unresolved, which is what rdma_interfaces_init tests.
#define QK_RDMA_DEFINE_SLOT(lib, ret, name, params, args) ret(*g_pfn_##name) params = nullptr;
QK_RDMA_SYMBOLS(QK_RDMA_DEFINE_SLOT)
#undef QK_RDMA_DEFINE_SLOT
}  // namespace qkrdma

#define QK_RDMA_DEFINE_FORWARD(lib, ret, name, params, args) \
    extern "C" ret name params { return qkrdma::g_pfn_##name args; }
QK_RDMA_SYMBOLS(QK_RDMA_DEFINE_FORWARD)
#undef QK_RDMA_DEFINE_FORWARD

namespace
{
enum { IBVERBS = RDMA_LIB_IBVERBS, MLX5 = RDMA_LIB_MLX5, PCI = RDMA_LIB_PCI, RDMACM = RDMA_LIB_RDMACM };

// Indexed by the RDMA_LIB_ values, so the rows must keep that order. Callers can change the names
// through rdma_interfaces_lib_names; that affects only libraries not yet open.
rdma_lib_names g_astNames[RDMA_LIB_COUNT] = {
    {"libibverbs.so", "libibverbs.so.1"},
    {"libmlx5.so", "libmlx5.so.1"},
    {"libpci.so", "libpci.so.3"},
    {"librdmacm.so", "librdmacm.so.1"},
};
void* g_apvHandles[RDMA_LIB_COUNT] = {};
rdma_interfaces_counts g_stCounts{};

struct T_RDMA_SLOT
{
    int nLib;
    const char* pcName;
    void* pvSlot;   // the function pointer's storage; written and read by byte copy
};

#define QK_RDMA_SLOT_ROW(lib, ret, name, params, args) {lib, #name, &qkrdma::g_pfn_##name},
const T_RDMA_SLOT g_astSlots[] = {QK_RDMA_SYMBOLS(QK_RDMA_SLOT_ROW)};
#undef QK_RDMA_SLOT_ROW
// Adding or removing a table row breaks the build until this number is updated.
static_assert(sizeof(g_astSlots) / sizeof(g_astSlots[0]) == 65, "the loader resolves 65 functions");
static_assert(sizeof(void*) == sizeof(void (*)()), "dlsym's object pointer carries a function pointer");

void* SlotValue(const T_RDMA_SLOT& stSlot)
{
    void* pv = nullptr;
    // A byte copy avoids reading a function pointer through an lvalue of type void*, which the
    // aliasing rules forbid.
    std::memcpy(&pv, stSlot.pvSlot, sizeof(pv));
    return pv;
}

void* OpenLibrary(const rdma_lib_names& stNames)
{
    // Counts one attempt per library, even when the versioned name is tried as well.
    ++g_stCounts.opens;
    void* pvHandle = ::dlopen(stNames.file, RTLD_LAZY);
    if (pvHandle == nullptr && stNames.versioned != nullptr) pvHandle = ::dlopen(stNames.versioned, RTLD_LAZY);
    return pvHandle;
}
}  // namespace

int rdma_interfaces_init(uint64_t /*mode*/)
{
    for (int nLib = 0; nLib < RDMA_LIB_COUNT; ++nLib)
    {
        if (g_apvHandles[nLib] != nullptr) continue;
        g_apvHandles[nLib] = OpenLibrary(g_astNames[nLib]);
        if (g_apvHandles[nLib] == nullptr)
        {
            printf("[ERROR] Can not find library %s\n", g_astNames[nLib].file);
            return -1;
        }
    }
    for (const T_RDMA_SLOT& stSlot : g_astSlots)
    {
        if (SlotValue(stSlot) != nullptr) continue;
        ++g_stCounts.lookups;
        // Searching by library handle, and not the whole program, keeps dlsym from finding the
        // forwarder of the same name defined above.
        void* pvFn = ::dlsym(g_apvHandles[stSlot.nLib], stSlot.pcName);
        // Slots filled so far keep their values, so a later call looks up only the rest.
        if (pvFn == nullptr) return -1;
        std::memcpy(stSlot.pvSlot, &pvFn, sizeof(pvFn));
    }
    return 0;
}

rdma_lib_names* rdma_interfaces_lib_names() { return g_astNames; }
rdma_interfaces_counts rdma_interfaces_get_counts() { return g_stCounts; }
bool rdma_interfaces_lib_open(int nLib) { return nLib >= 0 && nLib < RDMA_LIB_COUNT && g_apvHandles[nLib] != nullptr; }

// Tests the real user id: a set-uid root program started by an ordinary user gets 0.
int rdma_is_root() { return ::getuid() == 0 ? 1 : 0; }

int rdma_kill(pid_t pid, int sig) { return ::kill(pid, sig); }
