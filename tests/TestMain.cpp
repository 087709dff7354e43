// The main of every test program: the tests point QKTOOLS_SIM at fresh simulated hosts as they go,
// so the simulator's port is in force from the start (it passes everything on while the variable is unset).

#include <gtest/gtest.h>

#include "SimPort.h"

int main(int argc, char** argv)
{
    qktools::sim::InstallSimPort();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
