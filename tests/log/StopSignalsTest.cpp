// The one handler of every stop signal, at library level: what a program that installs it first
// thing in main relies on before its own stop request exists.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include "program/StopSignals.h"

namespace {

void ExitWithSignal(int nSignal)
{
    ::_exit(nSignal == SIGTERM ? 42 : 43);
}

} // namespace

// A signal taken before the program's stop request had somewhere to go is not dropped: the hook,
// once set, gets it at once.
TEST(StopSignalsDeathTest, SignalTakenBeforeTheHookReachesIt)
{
    EXPECT_EXIT(
        {
            (void)qktools::InstallStopSignals();
            ::raise(SIGTERM);
            if (qktools::StopSignal() != SIGTERM)
                ::_exit(1);
            qktools::SetStopHook(&ExitWithSignal);
            ::_exit(2);
        },
        ::testing::ExitedWithCode(42), "");
}
