#pragma once

// A management channel on a die of a fresh simulated host, built as the die's construction builds it.

#include <gtest/gtest.h>

#include <memory>

#include "SimChannel.h"
#include "SimHostEdit.h"
#include "SimTestFixture.h"
#include "device/SMI.h"

namespace qktest {

class CSmiFixture : public qktools::sim::CSimFixture
{
protected:
    /// The channel of die nSeq; its board type is the sim card's family.
    std::shared_ptr<qktools::CSMI> Channel(uint32_t nSeq = 0)
    {
        auto p = std::make_shared<qktools::CSMI>();
        p->Init();
        const auto& stDie = Die(nSeq);
        p->SetDevInfo(stDie.nDevId, stDie.nDieId, stDie.nDieIndex);
        p->m_nBoardType = qktools::BoardTypeOf(stDie.eFamily);
        return p;
    }
};

/// The same on a KW100-family host (two dies a card), the family with the traced cores.
class CKw100SmiFixture : public CSmiFixture
{
protected:
    qktools::sim::T_SIM_HOST_DESC Desc() const override { return *qktools::sim::T_SIM_HOST_DESC::Preset("kw100", 1); }
};

} // namespace qktest
