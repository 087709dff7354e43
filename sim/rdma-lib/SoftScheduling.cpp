// How the device's threads ask to be scheduled. What it buys shows only on a busy host:
// `bench_rdma_device` beside as many busy loops as processors moves 3-30 times more per second with
// it than without it below 1 MiB, and about the same on a quiet host (bench/RESULTS.md).
#include "SoftDevice.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qksoftrdma
{
// A device thread woken on the processor of the peer thread that rang it leaves that processor:
// the two would otherwise take turns on it, as a card's engine never does with the host's
// processors. (A scheduler may wake a thread on its waker's processor, and on hosts where each
// processor is a cache domain of its own nothing moves either of them for milliseconds.) The
// thread's own set of processors is kept.
void MoveOff(int nCpu)
{
    cpu_set_t stAll;
    if (::sched_getaffinity(0, sizeof(stAll), &stAll) != 0 || !CPU_ISSET(nCpu, &stAll) || CPU_COUNT(&stAll) < 2) return;
    cpu_set_t stOthers = stAll;
    CPU_CLR(nCpu, &stOthers);
    if (::sched_setaffinity(0, sizeof(stOthers), &stOthers) == 0) ::sched_setaffinity(0, sizeof(stAll), &stAll);
    NoteMove();
    Trace("moved off processor %d", nCpu);
}

// A device thread takes short turns on a processor, as a card's engine answers at once: woken on
// a busy processor (often its ringer's), it runs at once instead of waiting milliseconds for the
// running thread's time slice to end. Only the slice changes (policy and nice stay); kernels without
// custom slices ignore it.
void ShortSlice()
{
    struct
    {
        uint32_t nSize, nPolicy;
        uint64_t nFlags;
        int32_t nNice;
        uint32_t nPriority;
        uint64_t nRuntime, nDeadline, nPeriod;
    } st{};
    if (::syscall(SYS_sched_getattr, 0, &st, sizeof(st), 0) != 0 || st.nPolicy != SCHED_OTHER) return NoteSlice(false);
    st.nSize = sizeof(st);
    st.nFlags = 0;
    st.nRuntime = 100 * 1000;   // ns, the shortest a kernel grants
    const bool bGranted = ::syscall(SYS_sched_setattr, 0, &st, 0) == 0 &&
                          ::syscall(SYS_sched_getattr, 0, &st, sizeof(st), 0) == 0 && st.nRuntime == 100 * 1000;
    NoteSlice(bGranted);
}
}  // namespace qksoftrdma
