/*
 * Hands out one process-wide shared mutex, built thread-safely on first use.
 */
#include "threads/logger_swap.h"

std::shared_mutex& LoggerSwapMutex() noexcept
{
    static std::shared_mutex s_mtx;
    return s_mtx;
}
