#pragma once

#include <cstdint>
#include <vector>

namespace qktools {

/// Chip families as the device record's board_type names them: 1 is the KX100 family, 0 (and any
/// value the driver does not define) the KW100 family.
enum class EBoardFamily : uint32_t
{
    KW100 = 0,
    KX100 = 1,
};

constexpr EBoardFamily FamilyOfBoardType(uint32_t nBoardType) noexcept
{
    return nBoardType == static_cast<uint32_t>(EBoardFamily::KX100) ? EBoardFamily::KX100 : EBoardFamily::KW100;
}

/// The word as it stands, of any integer width (records and the programs' own copies): a value the
/// driver does not define compares equal to neither family, for the rules that tell "not KW100"
/// from "KX100" (FamilyOfBoardType reads it as KW100, for the layouts that know only two).
template <class T>
constexpr EBoardFamily BoardFamily(T nBoardType) noexcept
{
    return static_cast<EBoardFamily>(static_cast<uint32_t>(nBoardType));
}

/// Whether the word is one the driver defines.
constexpr bool IsBoardFamily(EBoardFamily eFamily) noexcept
{
    return eFamily == EBoardFamily::KW100 || eFamily == EBoardFamily::KX100;
}

/// The board_type word of a family.
constexpr uint32_t BoardTypeOf(EBoardFamily eFamily) noexcept
{
    return static_cast<uint32_t>(eFamily);
}

/// The number every tool gives each card of a host, from the cards' families in the driver's order:
/// the KW100-family cards count from 0 and the others follow them, each group in the driver's order,
/// so that a KX100 card between two KW100 cards does not push the second one's number past a gap.
inline std::vector<uint32_t> CardNumbers(const std::vector<EBoardFamily>& vFamilies)
{
    std::vector<uint32_t> vNumber(vFamilies.size());
    uint32_t nNext = 0;
    for (const bool bKw : {true, false})
        for (size_t u = 0; u < vFamilies.size(); ++u)
            if ((vFamilies[u] == EBoardFamily::KW100) == bKw)
                vNumber[u] = nNext++;
    return vNumber;
}

} // namespace qktools
