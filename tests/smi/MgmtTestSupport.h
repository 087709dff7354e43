#pragma once

// The management channels of a fresh simulated host, as the device model builds them from the
// host's cards, and the qksim tool to change the card between calls.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "SimFirmware.h"
#include "SimHostEdit.h"
#include "SimTestFixture.h"
#include "device/Device.h"
#include "device/DeviceFileManage.h"
#include "device/Die.h"
#include "device/SMI.h"
#include "driver/RequestCodes.h"

namespace qktest {

/// One card of a family: "kx100" (one die) or "kw100" (two dies).
struct T_HOST_SHAPE
{
    const char* pcPreset = "kx100";
    uint32_t nVfs = 0;
    uint32_t nPciFunctions = 1;
};

class CMgmtFixture : public qktools::sim::CSimFixture
{
protected:
    virtual T_HOST_SHAPE Shape() const { return {}; }

    qktools::sim::T_SIM_HOST_DESC Desc() const override
    {
        const T_HOST_SHAPE t = Shape();
        auto st = *qktools::sim::T_SIM_HOST_DESC::Preset(t.pcPreset, 1);
        st.vCards[0].nVfs = t.nVfs;
        st.vCards[0].nPciFunctions = t.nPciFunctions;
        return st;
    }

    void TearDown() override
    {
        qktools::qktools_devmgr_release();
        CSimFixture::TearDown();
    }

    /// The channel of die nSeq as the device model built it (the model is built on first use, from
    /// the host as it is then).
    std::shared_ptr<qktools::CSMI> Smi(uint32_t nSeq = 0)
    {
        if (!m_bModel)
        {
            EXPECT_TRUE(qktools::qktools_devmgr_init(nullptr));
            m_bModel = true;
        }
        const auto pDie = qktools::CDeviceFileManage::GetInstance()->GetDieByDieIndex(static_cast<int>(DieIndex(nSeq)));
        EXPECT_NE(pDie, nullptr);
        return pDie ? pDie->m_pSmi : nullptr;
    }

    /// The channel of the first die of device record nDevice (a PF or VF of the card).
    std::shared_ptr<qktools::CSMI> FunctionSmi(int nDevice)
    {
        Smi();
        const auto pDevice = qktools::CDeviceFileManage::GetInstance()->GetDeviceByIndex(nDevice);
        const auto pDie = pDevice ? pDevice->GetDie(0) : nullptr;
        EXPECT_NE(pDie, nullptr);
        return pDie ? pDie->m_pSmi : nullptr;
    }

    /// qksim set on this host; the tool's exit status.
    int QksimSet(std::vector<std::string> vArgs)
    {
        vArgs.insert(vArgs.begin(), {"set", Dir()});
        return RunQksim(vArgs).nStatus;
    }

    /// Management messages (smi fetch blocks) the driver received so far.
    uint64_t FirmwareRequests() { return Sim().RequestCount(qktools::QK_IOC_SMI_FETCH); }
    uint64_t PcieRequests() { return Sim().RequestCount(qktools::QK_IOC_PCIE_FETCH); }

    /// Arms a rule of the driver's status (errcode) for one pcie fetch flag or smi command.
    void FailQuery(std::optional<uint32_t> onFlag, std::optional<uint32_t> onCmd = std::nullopt, int nErrcode = -5)
    {
        qktools::sim::T_SIM_FAULT st;
        st.strKind = "errcode";
        st.nValue = nErrcode;
        st.onFlag = onFlag;
        st.onCmd = onCmd;
        Fault(st);
    }

private:
    bool m_bModel = false;
};

class CKx100Fixture : public CMgmtFixture
{
};

class CKw100Fixture : public CMgmtFixture
{
protected:
    T_HOST_SHAPE Shape() const override { return {"kw100"}; }
};

} // namespace qktest
