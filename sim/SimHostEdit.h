#pragma once

// Changes to a simulated host's description, made under its lock for every process of the host:
// cards plugged and unplugged (the card change count follows), card and host settings in
// host.json, and the presets of mixed card sets.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "SimHost.h"

namespace qktools::sim {

/// Presets of mixed card sets: "kw100-4die" (one KW100-family card of four dies) and "mixed"
/// (a KW100-family card of two dies and a KX100 card with PF0, PF1 and a VF); nCards repeats them.
std::optional<T_SIM_HOST_DESC> CardSetPreset(const std::string& strName, uint32_t nCards);

/// Adds a card (its dev_id one above the highest) and counts a change of the card set.
/// @return 0 or -errno; *pnDevId receives the new card's dev_id.
int PlugCard(CSimHost& oHost, const T_SIM_CARD_DESC& stDesc, uint32_t* pnDevId);
/// Removes the card of nDevId and counts a change of the card set; -ENODEV when there is none.
int UnplugCard(CSimHost& oHost, uint32_t nDevId);
/// Sets key of card nCard (its position in host.json) to a JSON value given as text.
int SetCardJson(CSimHost& oHost, size_t nCard, const std::string& strKey, const std::string& strJson);
/// Sets a top-level key of host.json to a JSON value given as text (the "runtime" description, ...).
int SetHostJson(CSimHost& oHost, const std::string& strKey, const std::string& strJson);
/// Sets a top-level text or number of host.json (driver_interface, tools_feature, ...).
int SetHostValue(CSimHost& oHost, const std::string& strKey, const std::string& strValue);

/// Sets a card setting (nCard: the card's position in host.json) to a number or a text.
int SetCardNumber(CSimHost& oHost, uint32_t nCard, const char* pcKey, uint64_t nValue);
int SetCardString(CSimHost& oHost, uint32_t nCard, const char* pcKey, const std::string& strValue);

} // namespace qktools::sim
