/*
 * Supplies test buffers through a table of function pointers, backed either by zeroed host memory
 * or by a shared mapping of a file. host_mem_ops and mmap_mem_ops each build a table, copy in the
 * settings it needs and return its embedded base, so callers see one interface. The alloc and free
 * functions cast that base pointer back to the full record to reach the settings. Buffers have to
 * be freed through the same table that allocated them, and before backend_destroy, which frees the
 * table itself.
 */
#include "rdmatest/RdmaMemory.h"
#include "rdmatest/RdmaExit.h"
#include "rdmatest/RdmaParams.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log/Owners.h"

namespace
{
host_mem_backend* AsHost(mem_backend* pst) { return reinterpret_cast<host_mem_backend*>(pst); }
mmap_mem_backend* AsMmap(mem_backend* pst) { return reinterpret_cast<mmap_mem_backend*>(pst); }

int BackendInit(mem_backend*) { return 0; }
// The pointer to the base is also the pointer calloc returned, because base is the first member,
// so it can be handed to free directly.
int BackendDestroy(mem_backend* pst)
{
    free(pst);
    return 0;
}

// The huge-page steps; bWhole adds the caller's closing line. A segment that cannot be attached or
// marked is removed again, so no failure leaves a segment or a mapping behind.
int HugepageSegment(uint64_t nAlign, uint64_t nSize, void** ppvAddr, bool bWhole)
{
    const auto Fail = [bWhole](const char* pcWhat) {
        fputs(pcWhat, stderr);
        if (bWhole) fputs("Failed to allocate hugepage region.\n", stderr);
        return 1;
    };
    // The alignment is rounded up to whole huge pages and the size up to a multiple of that. With
    // nAlign 4096 and nSize 3000000 the step is 2097152 and the segment gets 4194304 bytes. An
    // alignment of 0 rounds to 0, so nStep falls back to one huge page and the division below
    // stays defined.
    const uint64_t nHugeAlign = (nAlign + RDMA_HUGEPAGE_SIZE - 1) / RDMA_HUGEPAGE_SIZE * RDMA_HUGEPAGE_SIZE;
    const uint64_t nStep = nHugeAlign == 0 ? RDMA_HUGEPAGE_SIZE : nHugeAlign;
    const uint64_t nRounded = (nSize + nStep - 1) / nStep * nStep;
    const int nId = ::shmget(IPC_PRIVATE, nRounded, IPC_CREAT | SHM_HUGETLB | 0600);
    if (nId < 0) return Fail("Failed to allocate hugepages. Please configure hugepages\n");
    void* pv = ::shmat(nId, nullptr, 0);
    if (pv == reinterpret_cast<void*>(-1))
    {
        ::shmctl(nId, IPC_RMID, nullptr);
        return Fail("Failed to attach shared memory region\n");
    }
    // Marking the segment right after attaching keeps it usable until the last detach, when the
    // kernel destroys it. A process that dies without freeing therefore leaves no segment behind.
    if (::shmctl(nId, IPC_RMID, nullptr) != 0)
    {
        ::shmdt(pv);
        ::shmctl(nId, IPC_RMID, nullptr);
        return Fail("Failed to mark shm for removal\n");
    }
    *ppvAddr = pv;
    return 0;
}

int HostAlloc(mem_backend* pst, uint64_t nAlign, uint64_t nSize, int*, uint64_t*, void** ppvAddr, bool* pbCanInit)
{
    void* pv = nullptr;
    if (AsHost(pst)->use_hugepages)
    {
        if (HugepageSegment(nAlign, nSize, &pv, true) != 0) return 1;
    }
    else
    {
        pv = ::memalign(nAlign, nSize);
    }
    if (pv == nullptr)
    {
        fputs("Couldn't allocate work buf.\n", stderr);
        return 1;
    }
    memset(pv, 0, nSize);
    *ppvAddr = pv;
    *pbCanInit = true;
    return 0;
}

int HostFree(mem_backend* pst, int, void* pvAddr, uint64_t)
{
    // Depends on use_hugepages still holding the value it had at allocation, since an attached
    // segment needs shmdt and a memalign block needs free.
    if (AsHost(pst)->use_hugepages)
        ::shmdt(pvAddr);
    else
        free(pvAddr);
    return 0;
}

// Unlike HostAlloc this does not clear the buffer: it starts with the file's contents, and because
// the mapping is shared, writes to it reach the file.
int MmapAlloc(mem_backend* pst, uint64_t, uint64_t nSize, int*, uint64_t*, void** ppvAddr, bool* pbCanInit)
{
    const mmap_mem_backend* pstMmap = AsMmap(pst);
    const char* pcPath = pstMmap->mmap_file != nullptr ? pstMmap->mmap_file : "";
    const qktools::CUniqueFd oFd(::open(pcPath, O_RDWR | O_CLOEXEC));
    if (!oFd.IsOpen())
    {
        printf("Unable to open '%s': %s\n", pcPath, strerror(errno));
        fputs("Couldn't allocate work buf.\n", stderr);
        return 1;
    }
    // A page of the mapping past the end of a regular file faults (SIGBUS) when the buffer is filled.
    struct stat stFile{};
    if (::fstat(oFd.Get(), &stFile) != 0)
    {
        printf("Unable to stat '%s': %s\n", pcPath, strerror(errno));
        fputs("Couldn't allocate work buf.\n", stderr);
        return 1;
    }
    // Only a regular file has a size that bounds the mapping; for others, such as a device node,
    // the limit is lifted.
    const uint64_t nFileSize = S_ISREG(stFile.st_mode) ? static_cast<uint64_t>(stFile.st_size) : UINT64_MAX;
    // Testing nSize first keeps the subtraction from wrapping, and subtracting avoids an overflow
    // in offset plus size. For a 1048576-byte file and a 65536-byte buffer, offsets up to 983040
    // pass.
    if (nSize > nFileSize || pstMmap->mmap_offset > nFileSize - nSize)
    {
        printf("Unable to mmap '%s': %llu bytes at offset %llu run past its end (%llu bytes)\n", pcPath,
               static_cast<unsigned long long>(nSize), static_cast<unsigned long long>(pstMmap->mmap_offset),
               static_cast<unsigned long long>(nFileSize));
        fputs("Couldn't allocate work buf.\n", stderr);
        return 1;
    }
    qktools::CMapping oMapping = qktools::CMapping::Map(oFd.Get(), nSize, PROT_READ | PROT_WRITE, MAP_SHARED,
                                                        static_cast<off_t>(pstMmap->mmap_offset));
    if (!oMapping.IsMapped())
    {
        printf("Unable to mmap '%s': %s\n", pcPath, strerror(errno));
        fputs("Couldn't allocate work buf.\n", stderr);
        return 1;
    }
    printf("allocated mmap buffer of size %zu at %p\n", static_cast<size_t>(nSize), oMapping.Get());
    *ppvAddr = oMapping.Release();   // MmapFree takes it back
    *pbCanInit = true;
    return 0;
}

int MmapFree(mem_backend*, int, void* pvAddr, uint64_t nSize)
{
    const qktools::CMapping oMapping = qktools::CMapping::Adopt(pvAddr, nSize);   // unmapped on return
    return 0;
}

template <class T>
T* NewTable(int (*pfnAlloc)(mem_backend*, uint64_t, uint64_t, int*, uint64_t*, void**, bool*),
            int (*pfnFree)(mem_backend*, int, void*, uint64_t))
{
    T* pst = static_cast<T*>(calloc(1, sizeof(T)));
    if (pst == nullptr)
    {
        fputs(" Cannot Allocate\n", stderr);
        rdma_exit(1);
    }
    // Both kinds of buffer are ordinary CPU-addressable memory, so plain memcpy serves for all
    // three copy directions.
    pst->base = {BackendInit, BackendDestroy, pfnAlloc, pfnFree, memcpy, memcpy, memcpy};
    return pst;
}
}  // namespace

mem_backend* host_mem_ops(test_params* params)
{
    host_mem_backend* pst = NewTable<host_mem_backend>(HostAlloc, HostFree);
    pst->use_hugepages = params->use_hugepages;
    return &pst->base;
}

mem_backend* mmap_mem_ops(test_params* params)
{
    mmap_mem_backend* pst = NewTable<mmap_mem_backend>(MmapAlloc, MmapFree);
    // Only the pointer is stored, so the path string must stay alive until the last allocation
    // through this table.
    pst->mmap_file = params->mmap_file;
    pst->mmap_offset = params->mmap_offset;
    return &pst->base;
}

// The caller releases the region with shmdt; the segment is already marked for removal by then.
int hugepage_alloc(uint64_t alignment, uint64_t size, void** addr) { return HugepageSegment(alignment, size, addr, false); }
