#pragma once

#include <cstdint>

#include "log/Singleton.h"

/// The front of `vgpu`: in mode 1 (its `video` sub-command) it runs VideoMonitor in VF mode.
class VgpuMonitor : public qktools::CSingleton<VgpuMonitor>
{
public:
    int Init(int nMode);
    int Update();
    int Deinit();

    uint8_t m_binit = 0;
    uint8_t m_bRunning = 0;
    int32_t m_nMode = -1;
};
