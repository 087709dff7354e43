#pragma once
// This program replaces the global operator new, every form: an allocation a test chooses fails as
// it would without memory, the throwing forms with std::bad_alloc, the nothrow forms with null.
// Every other allocation is served by malloc.

#include <cstddef>

namespace qktest {

/// The next allocation of nSize bytes (0: of any size) made on a thread named pcThread (null: on
/// any thread) fails; one only.
void FailNextAllocation(size_t nSize, const char* pcThread);
/// Whether the chosen allocation was made and failed; disarms one that was not.
bool TakeAllocationFailed();

} // namespace qktest
