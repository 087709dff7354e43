#pragma once

#include <rapidjson/document.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "driver/DevInfoLayout.h"
#include "driver/SmiCommands.h"

namespace qktools::sim {

/// What one card can carry: the function number of a PCI address has three bits, and the firmware's
/// VF table holds the PF and VFs 1 to 7.
inline constexpr uint32_t QK_SIM_MAX_FUNCTIONS = 8;
inline constexpr uint32_t QK_SIM_MAX_VFS = QK_VF_FUNCTIONS - 1;
/// Each card sits on a bus of its own, from this one to the last bus of the PCI domain.
inline constexpr uint32_t QK_SIM_FIRST_BUS = 0x10;
inline constexpr uint32_t QK_SIM_MAX_CARDS = 0x100 - QK_SIM_FIRST_BUS;
static_assert(QK_SIM_MAX_CARDS * QK_SIM_MAX_FUNCTIONS <= QK_DEV_INFO_MAX, "a full host fits the driver's record slots");

/// One card as host.json describes it. Keys this view does not know stay in the document untouched,
/// so other request handlers can keep their own card fields beside these.
struct T_SIM_CARD
{
    uint32_t nDevId = 0;
    EBoardFamily eFamily = EBoardFamily::KX100;   // host.json board_type, the driver record's values
    std::string strCardType;
    std::string strSerial;
    uint32_t nDies = 1;
    uint32_t nPciFunctions = 1;
    uint32_t nVfs = 0;
    uint32_t nCardStatus = 0;
    uint32_t nWorkMode = 0;
    uint32_t nSriovNum = 0;
};

/// One die of the host, in host order.
struct T_SIM_DIE
{
    uint32_t nSeq = 0;    // position over the whole host; names its memory file
    uint32_t nCard = 0;   // index into the card list
    uint32_t nDevId = 0;
    uint32_t nDieId = 0;
    uint32_t nDieIndex = 0;   // the die word the driver reports
    EBoardFamily eFamily = EBoardFamily::KX100;
};

/// A fault rule. kind: "errno" (the request fails with nErrno; with bLate after the driver answered), "node_missing", "node_unopenable",
/// "reply_flag" (smi reply head flag), "errcode" (the driver's status in the transfer block, the query
/// not answered), "field" (a u32 of the argument block set to nValue, after the handler or, with
/// bReplace, in its place), "sharemem_length" (the length word a share-memory answer reports),
/// "delay" (the request takes nValue microseconds longer: a slow driver), "read_length" (a read of a
/// die's node hands back at most nValue bytes: a short read).
/// when: "once", "always" or "every" (every nEvery-th match); the first nAfter matches pass untouched.
/// A delay lasts at most QK_SIM_DELAY_MAX_US, and ends when its rule is cleared.
inline constexpr int64_t QK_SIM_DELAY_MAX_US = 600000000;
struct T_SIM_FAULT
{
    uint32_t nId = 0;
    std::string strKind;
    uint32_t nCode = 0;    // 0: any request code
    std::string strPath;   // node faults; empty: /dev/qktools
    int nErrno = 0;
    std::string strWhen = "always";
    uint32_t nEvery = 1;
    uint32_t nAfter = 0;
    int64_t nValue = 0;
    uint32_t nOffset = 0;
    bool bReplace = false;
    bool bLate = false;
    std::optional<uint32_t> onDieIndex;   // matched on device and die id
    std::optional<uint32_t> onCmd;        // smi command
    std::optional<uint32_t> onFlag;       // pcie fetch flag
};

class CSimConfig
{
public:
    /// Parses host.json text; false with a reason on error.
    bool Parse(const std::string& strJson, std::string& strError);
    std::string ToJson() const;

    const std::vector<T_SIM_CARD>& Cards() const noexcept { return m_vCards; }
    const std::vector<T_SIM_DIE>& Dies() const noexcept { return m_vDies; }
    const std::vector<T_SIM_FAULT>& Faults() const noexcept { return m_vFaults; }
    uint64_t Capability() const noexcept { return m_nCapability; }
    const uint32_t* DriverVersion() const noexcept { return m_anVersion; }
    const rapidjson::Document& Doc() const noexcept { return m_oDoc; }
    rapidjson::Document& Doc() noexcept { return m_oDoc; }

    /// The die with the device and die id of a die word (its runtime byte is not compared).
    const T_SIM_DIE* FindDie(uint32_t nDieIndex) const noexcept;
    const T_SIM_CARD* FindCardByDevId(uint32_t nDevId) const noexcept;

    /// Adds a rule to the document (assigning its id) and returns the id.
    uint32_t AddFault(const T_SIM_FAULT& stFault);
    void ClearFaults();
    /// Removes rule nId alone (a delay it holds ends); false when there is none.
    bool RemoveFault(uint32_t nId);

    /// Re-derives the typed views from the document after an edit.
    bool Refresh(std::string& strError);

private:
    rapidjson::Document m_oDoc;
    std::vector<T_SIM_CARD> m_vCards;
    std::vector<T_SIM_DIE> m_vDies;
    std::vector<T_SIM_FAULT> m_vFaults;
    uint64_t m_nCapability = 0;
    uint32_t m_anVersion[3] = {3, 6, 2};
};

/// Parses "0xA11E" or "41246"; nullopt when not a number.
std::optional<uint64_t> ParseNumber(const std::string& str);

/// The one reader of qksim's numbers and lists: a whole number as written, decimal, 0x hexadecimal
/// or 0 octal ("0x10" is 16), the whole text and nothing else (no blank, sign, exponent, decimals
/// or anything after it: "1e3", "2.9", "1abc", "+3", " 5" are none); nullopt otherwise.
std::optional<uint64_t> ParseWholeNumber(const std::string& str);
/// A list of such numbers, "1,3,0x15", each item whole; with bRanges an item may be a rising range
/// "5-7". An empty text or an empty item ("1,", ",1") is no list: nullopt.
std::optional<std::vector<uint64_t>> ParseWholeNumberList(const std::string& str, bool bRanges);

} // namespace qktools::sim
