#pragma once

// Mappings of a simulated host's files that survive the file being cut while they are mapped.
//
// Any process may shorten state.bin or a die's memory file (a `truncate`, a full disk, a careless
// edit) while a tool has it mapped; the tool's next access past the new end would then end it with
// SIGBUS. Every such mapping is kept in a table that a SIGBUS handler reads: a fault inside one of
// them gets zero pages mapped over the rest of that mapping, so the access completes, and the
// mapping is marked cut. Its owner finds the mark (OwnerCut) and fails the host's requests from
// then on, saying which file was cut. A SIGBUS anywhere else goes to the handler that was there
// before.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "log/Owners.h"

namespace qktools::sim {

/// Unmaps a host file's mapping after taking it out of the table.
struct CSimFileCalls
{
    static void* Mmap(size_t nLen, int nProt, int nFlags, int nFd, off_t nOffset) noexcept
    {
        return ::mmap(nullptr, nLen, nProt, nFlags, nFd, nOffset);
    }
    static void Munmap(void* pv, size_t nLen) noexcept;
};
using CSimFileMapping = CBasicMapping<CSimFileCalls>;

/// Maps nLen bytes of nFd from nOffset, shared and writable, as a mapping of pvOwner's that may be
/// cut (see above). Not mapped on failure, with errno set.
CSimFileMapping MapHostFile(int nFd, size_t nLen, off_t nOffset, const void* pvOwner) noexcept;

/// Cuts found in any host file of this process so far: one load, for the requests' fast path.
uint64_t FileCutCount() noexcept;
/// Counts a cut found otherwise than by a fault (a read through the descriptor that met the end).
void NoteFileCut() noexcept;

/// Whether a mapping of pvOwner's was found cut.
bool OwnerCut(const void* pvOwner) noexcept;

/// Tests' holds inside the fault handler and the unmap, to force their races: called with a slot's
/// base between the handler's reads of that slot, and once an unmap has freed its slot; when the
/// handler passes a fault on to the default action, just before it returns; with the base an unmap
/// is taking out, in the middle of that change of its slot; and while the handler waits for a
/// slot's change to end.
struct T_HOST_FILE_HOOKS
{
    void (*pfnBetweenReads)(uintptr_t nBase) noexcept;
    void (*pfnSlotFreed)(uintptr_t nBase) noexcept;
    void (*pfnPassedOn)() noexcept;
    void (*pfnMidChange)(uintptr_t nBase) noexcept;
    void (*pfnWaitsForChange)() noexcept;
};
/// Null: none (the default).
void SetHostFileHooks(T_HOST_FILE_HOOKS* pHooks) noexcept;

} // namespace qktools::sim
