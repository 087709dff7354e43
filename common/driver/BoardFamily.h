#pragma once

#include <cstdint>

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

} // namespace qktools
