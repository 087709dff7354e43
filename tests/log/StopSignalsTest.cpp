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

namespace {

/// In a death-test child: SIGHUP and SIGUSR1 ignored before the handlers are installed.
int IgnoredStaysIgnored()
{
    ::signal(SIGHUP, SIG_IGN);
    ::signal(SIGUSR1, SIG_IGN);
    (void)qktools::InstallStopSignals();
    struct sigaction tHup{};
    struct sigaction tUsr1{};
    struct sigaction tTerm{};
    ::sigaction(SIGHUP, nullptr, &tHup);
    ::sigaction(SIGUSR1, nullptr, &tUsr1);
    ::sigaction(SIGTERM, nullptr, &tTerm);
    if (tHup.sa_handler != SIG_IGN || tUsr1.sa_handler != SIG_IGN)
        return 1;
    if (tTerm.sa_handler == SIG_DFL || tTerm.sa_handler == SIG_IGN)
        return 2;
    ::raise(SIGHUP);
    ::raise(SIGUSR1);
    if (qktools::StopSignal() != 0)
        return 3;
    ::raise(SIGTERM);
    return qktools::StopSignal() == SIGTERM ? 0 : 4;
}

} // namespace

// A signal ignored when the program starts (nohup's SIGHUP, a shell's background's SIGINT) stays
// ignored: it is neither a stop nor given a handler; the others are taken as stops.
TEST(StopSignalsDeathTest, SignalIgnoredAtTheStartStaysIgnored)
{
    EXPECT_EXIT(::_exit(IgnoredStaysIgnored()), ::testing::ExitedWithCode(0), "");
}
