#pragma once

#include <set>
#include <string>

namespace qktools {

extern const std::set<std::string> CmdSetDebugMode;    // open while the card status is 7
extern const std::set<std::string> CmdSetKxpu100;      // chip kind 1
extern const std::set<std::string> CmdSetCard;         // every other chip kind
extern const std::set<std::string> CmdSetVfKxpu100;    // a VF of chip kind 1
extern const std::set<std::string> CmdSetVfCard;       // a VF of any other chip kind

/// 1 when the command may run; 0 when refused (strReason set to "Debug mode", "KXPU100",
/// "Current card" or "VF") or the name is empty (strReason untouched).
int CheckCommandSupport(int nChipKind, const std::string& strCmd, std::string& strReason, bool bVf, int nCardStatus);

} // namespace qktools
