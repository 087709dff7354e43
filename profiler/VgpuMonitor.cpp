/*
 * Forwards Init, Update and Deinit to VideoMonitor when the mode stored by Init is 1, and
 * otherwise just returns 0; m_binit turns repeated Init or Deinit calls into no-ops.
 */
#include "VgpuMonitor.h"

#include "VideoMonitor.h"
#include "log/LogManager.h"

using namespace qktools;

int VgpuMonitor::Init(int nMode)
{
    if (m_binit)
    {
        LOG_LINE(INFO, " skip init<m_binit=%d>", m_binit);
        return 0;
    }
    m_bRunning = 1;
    m_nMode = nMode;
    const int nRet = m_nMode == 1 ? VideoMonitor::GetInstance()->Init(1) : 0;
    // Set whatever VideoMonitor returned, so a later Deinit still reaches it.
    m_binit = 1;
    return nRet;
}

int VgpuMonitor::Update()
{
    if (!m_binit)
    {
        LOG_LINE(ERROR, " vgpu monitor not init and return.");
        return -1;
    }
    return m_nMode == 1 ? VideoMonitor::GetInstance()->Update() : 0;
}

int VgpuMonitor::Deinit()
{
    if (!m_binit)
    {
        LOG_LINE(INFO, " skip deinit<m_binit=%d>", m_binit);
        return 0;
    }
    const int nRet = m_nMode == 1 ? VideoMonitor::GetInstance()->Deinit() : 0;
    m_binit = 0;
    return nRet;
}
