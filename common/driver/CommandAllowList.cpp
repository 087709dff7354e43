/*
 * Decides whether a named command may run on a card by checking it against a chain of name sets.
 * CheckCommandSupport applies the debug set if the card status is 7, then the set of the chip
 * kind, then, for a VF, the VF set of that same kind. A name must be in each set that applies; the
 * first one lacking it ends the check and supplies the reason.
 */
#include "driver/CommandAllowList.h"

namespace qktools {

// Names here and in the sets below match whole and case-sensitively. The sets are filled during
// static initialisation, so a call from another source file's static initialiser could run before
// they exist.
const std::set<std::string> CmdSetDebugMode = {"list", "summary", "pcie"};

const std::set<std::string> CmdSetKxpu100 = {
    "setfreq",     "setpwrcurth",    "setpinvolt",  "setpwrvolt",    "settempth",     "getfreq",     "getpwr",
    "getpwrcur",   "getpwrcurth",    "getpwrvolt",  "gettemp",       "gettempth",     "getmem",      "getversion",
    "getboardinfo", "getpvtvolt",    "refresh",     "getbmcustat",   "getbmcuversion", "getringbufutili",
    "getpinvolt",  "read",           "write",       "pcieread",      "pciewrite",     "spiread",     "spiwrite",
    "batchread",   "batchwrite",     "getconfig",   "pcie",          "getalarminfo",  "setpsmmod",   "psmdisable",
    "getpsm",      "dmon",           "pmon",        "test",          "write_test",    "toptest",     "fct",
    "pmcu_update", "periread",       "periwrite",   "emon",          "setwinsriovon", "setconfig",   "vgpu",
    "getvfversion", "overview",      "geterrinfo",  "getcardstatus"};

const std::set<std::string> CmdSetCard = {
    "setfreq",      "setpwrcurth",  "setpinvolt",    "setaicpinvolt",     "settempth",         "setcardmode",
    "getcardmode",  "getfanspeed",  "getfanmode",    "setfanspeed",       "setfanmode",        "amon",
    "getvideomilticore", "setvideomilticore", "getfreq", "getpwr",        "getpwrcur",         "getpwrcurth",
    "getpwrvolt",   "gettemp",      "gettempth",     "getmem",            "getversion",        "getboardinfo",
    "getpvtvolt",   "refresh",      "getbmcustat",   "getbmcuversion",    "getringbufutili",   "getpinvolt",
    "read",         "write",        "pcieread",      "pciewrite",         "spiread",           "spiwrite",
    "batchread",    "batchwrite",   "setconfig",     "getconfig",         "pcie",              "getalarminfo",
    "setpsmmod",    "psmdisable",   "getpsm",        "dmon",              "pmon",              "ecc",
    "qk1u_boost",   "getevent",     "enable",        "disable",           "query",             "spiprotectctl",
    "getmoninfo",   "test",         "write_test",    "toptest",           "fct",               "getcardstatus",
    "getsriov",     "geterrinfo",   "periread",      "periwrite",         "setpwrvolt",        "video"};

const std::set<std::string> CmdSetVfKxpu100 = {"list",   "summary",    "getfreq", "getpvtvolt", "gettemp", "gettempth",
                                               "getmem", "getversion", "pcie",    "ecc",        "dmon",    "pmon"};

const std::set<std::string> CmdSetVfCard = {"list",   "summary",    "getfreq", "getpvtvolt", "gettemp", "gettempth",
                                            "getmem", "getversion", "pcie",    "dmon",       "pmon",    "amon"};

int CheckCommandSupport(int nChipKind, const std::string& strCmd, std::string& strReason, bool bVf, int nCardStatus)
{
    if (strCmd.empty())
        return 0;
    // Being in the debug set only gets a command past this step: "pcie" at status 7 still goes
    // through the family check, and through the VF check if bVf is set.
    if (nCardStatus == 7 && !CmdSetDebugMode.contains(strCmd))
    {
        strReason = "Debug mode";
        return 0;
    }
    // The same flag picks the VF table further down, so both steps judge by one family.
    const bool bKx = nChipKind == 1;
    if (!(bKx ? CmdSetKxpu100 : CmdSetCard).contains(strCmd))
    {
        strReason = bKx ? "KXPU100" : "Current card";
        return 0;
    }
    // Success leaves strReason as it was, so its text has meaning only after a 0 result for a
    // non-empty name.
    if (!bVf)
        return 1;
    if ((bKx ? CmdSetVfKxpu100 : CmdSetVfCard).contains(strCmd))
        return 1;
    strReason = "VF";
    return 0;
}

} // namespace qktools
