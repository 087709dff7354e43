/*
 * Maps private anonymous memory without reserving swap; a failed mapping leaves the object empty,
 * and reset clears both fields so repeating it does nothing.
 */
#include "MappedBytes.h"

#include <sys/mman.h>

CMappedBytes::CMappedBytes(uint64_t nBytes)
{
    if (nBytes == 0)
        return;
    void* pv = ::mmap(nullptr, nBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (pv == MAP_FAILED)
        return;
    m_p = static_cast<uint8_t*>(pv);
    m_nBytes = nBytes;
}

void CMappedBytes::reset() noexcept
{
    if (m_p)
        ::munmap(m_p, m_nBytes);
    m_p = nullptr;
    m_nBytes = 0;
}
