// Linked into every executable of the sanitizer build only.
//
// The address sanitizer of GCC 12 records each dynamic TLS block a thread reaches through
// __tls_get_addr, guessing its bounds from a header layout glibc dropped long ago. When a block
// happens to start 16 bytes past a page boundary (it depends only on how many allocations came
// first), the guess yields a wild range and the leak check at exit crashes scanning it. Without the
// interception those blocks are still found: they are heap blocks reachable from the thread's DTV.
// ASAN_OPTIONS in the environment still override this.
extern "C" const char* __asan_default_options()
{
    return "intercept_tls_get_addr=0";
}
