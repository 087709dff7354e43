#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

// What fn writes to standard output, flushed.
template <class F>
std::string CapturedStdout(F&& fn)
{
    testing::internal::CaptureStdout();
    fn();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}
