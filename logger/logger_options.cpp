/*
 * Turns the command line into a T_LOGGER_PARAM. init_options has to run first, because
 * parse_cmdline returns without touching the record when there are no arguments. The parser writes
 * into locals, which are copied to the record once the whole line is accepted; the informational
 * options then end the call, and the remaining values are checked and stored. When the parser
 * throws, WhyRefused walks the words a second time with its own option table, just to name the one
 * at fault.
 */
#include "logger_options.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

#include <cxxopts.hpp>

#include "driver/FieldText.h"
#include "log/TextUtil.h"
#include "program/CommandLine.h"

namespace {

constexpr const char* kpcBuildText =
    "qklogger: sw_v3_3 c807b15 2025-04-02 06:51:06 +0000\n"
    "common: sw_v3_3 f280117 2025-04-02 18:04:49 +0800\n"
    "Build: 20250402_181305 On: x86_64 CentOS Linux 7 (Core) Release";

// The program path goes between each two pieces.
constexpr const char* kapcHelpPieces[] = {
    "--help                       print help information\n"
    "                             example: [",
    " --help ]\n"
    "--version                    print version information\n"
    "                             example: [",
    " --version ]\n"
    "--version-build              print version and build information\n"
    "                             example: [",
    " --version-build ]\n"
    "--dump                       dump ddr log for mcu\n"
    "                             usage [--dump] <mcu> [-d] <dev id> [-i] <die id>\n"
    "                             <mcu>: ddr log for mcu name,default:save file for current path\n"
    "                             <dev id>: device id default:0\n"
    "                             <die id>: die id default:0\n"
    "                             example: [",
    " --dump cmcu ]\n"
    "--outfile                    dump ddr log for mcu save file,\n"
    "                             usage [--dump] <mcu> [--outfile] <filename>\n"
    "                             <mcu>: ddr log for mcu name\n"
    "                             <filename>: save file name\n"
    "                             example: [",
    " --dump cmcu --outfile cmcu.log ]\n"
    "--dict                       load the firmware dictionary from a file (at most 255 characters)\n"
    "                             example: [",
    " --dict dict/dict.txt ]\n"
    "--vemcuenable                collect the VEMCU cores: 1 (default) or 0\n"
    "                             example: [",
    " --vemcuenable 0 ]\n"
    "--cardtype                   the card type, text handed to the device library\n"
    "                             example: [",
    " --cardtype KX100 ]\n"
    "--sn_as_pathname             take SN as log pathname,\n"
    "                             example: [",
    " --sn_as_pathname ]\n"
    "--hotplug                    enable hot-plug,\n"
    "                             example: [",
    " --hotplug ]\n",
};

/// Copies a non-empty text of at most nMax bytes into a field of nMax + 1 bytes.
/// @return false after printing pcTooLong (filled with nMax) when the text is longer.
template <size_t N>
bool CopyCheckedText(char (&acField)[N], const std::string& str, const char* pcTooLong)
{
    // The limit follows the field's own size: 255 for szDictFile, 16 for szDumpMcu.
    constexpr size_t nMax = N - 1;
    // An option that was not given arrives as an empty string; the field then keeps what it held,
    // which is zeroes after init_options.
    if (str.empty())
        return true;
    // A text of exactly nMax bytes still fits beside its NUL: an MCU name of 16 bytes is taken,
    // one of 17 is refused.
    if (str.size() > nMax)
    {
        std::printf(pcTooLong, static_cast<int>(nMax));
        return false;
    }
    qktools::SetFieldCText(acField, str);
    return true;
}

/// The options parse_cmdline declares: long name, short letter (or 0), whether a value follows, and
/// whether that value is a whole number.
struct T_OPTION_NAME
{
    std::string_view svLong;
    char cShort;
    bool bValue;
    // Read only when bValue is set.
    bool bNumber;
};

// Has to match the add_options list in parse_cmdline. An option declared only there would be named
// as unknown whenever the parser refuses a later word on the same line.
constexpr T_OPTION_NAME kaOptionNames[] = {
    {"version", 0, false, false},       {"version-build", 0, false, false}, {"devid", 'd', true, true},
    {"dieid", 'i', true, true},         {"help", 'h', false, false},        {"vemcuenable", 0, true, true},
    {"dict", 0, true, false},           {"dump", 0, true, false},           {"outfile", 0, true, false},
    {"cardtype", 0, true, false},       {"sn_as_pathname", 0, false, false}, {"hotplug", 0, false, false},
};

/// Whether str is a whole number an int holds, as the parser takes it.
bool IsIntText(const std::string& str)
{
    if (str.empty())
        return false;
    // strtoll tells of an overflow through errno but does not clear it on success, so an old
    // ERANGE would make a good number fail.
    errno = 0;
    char* pcEnd = nullptr;
    // Read as long long, so that 2147483648 is seen to be out of an int's range instead of being
    // wrapped. For "12x" pcEnd stops at the x, and the text is refused.
    const long long n = std::strtoll(str.c_str(), &pcEnd, 10);
    // strtoll itself skips leading blanks and takes a plus sign; the test of the first character
    // refuses " 5" and "+5".
    return errno == 0 && pcEnd && *pcEnd == '\0' && n >= INT32_MIN && n <= INT32_MAX
           && (std::isdigit(static_cast<unsigned char>(str[0])) || str[0] == '-');
}

/// What the parser refused, in words: the first word of the command line it cannot take, named
/// with its bytes made safe to print. Empty when no word is found wrong.
std::string WhyRefused(int argc, char* argv[])
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string strWord = argv[i] ? argv[i] : "";
        const std::string strShown = qktools::ShownBytes(strWord);
        // A word without a dash, a lone "-" and "--" end the walk here, since none of them names
        // an option.
        if (strWord.size() < 2 || strWord[0] != '-' || strWord == "--")
        {
            // What follows "--" is positional, so for "-- foo" it is foo that gets named; a "--"
            // at the very end is named itself.
            const std::string strStray = strWord == "--" && i + 1 < argc ? qktools::ShownBytes(argv[i + 1] ? argv[i + 1] : "")
                                                                          : strShown;
            // An empty word is shown as a pair of quotes, otherwise the message would end in
            // nothing.
            return "a word that is no option: " + (strStray.empty() ? std::string("\"\"") : strStray);
        }
        const bool bLong = strWord[1] == '-';
        // For "--dict=a" the equals sign is at 6, so 4 characters from position 2 give "dict".
        // Without one, npos - 2 is still a huge count and substr takes the rest. A short word is
        // looked up by its one letter: "-d3" gives "d".
        const std::string strName = bLong ? strWord.substr(2, strWord.find('=') - 2) : strWord.substr(1, 1);
        const T_OPTION_NAME* ptOption = nullptr;
        for (const T_OPTION_NAME& t : kaOptionNames)
            if (bLong ? t.svLong == strName : (t.cShort != 0 && t.cShort == strName[0]))
                ptOption = &t;
        const std::string strOption = (bLong ? "--" : "-") + qktools::ShownBytes(strName);
        if (!ptOption)
            return "unknown option " + strOption;
        if (!ptOption->bValue)
        {
            if (bLong && strWord.find('=') != std::string::npos)
                return strOption + " takes no value";
            continue;
        }
        // The value may be joined by an equals sign (--devid=3), joined to the letter (-d3) or be
        // the next word (-d 3). In the last form the index moves on, so that the value is not then
        // judged as an option, even if it starts with a dash.
        std::string strValue;
        if (bLong && strWord.find('=') != std::string::npos)
            strValue = strWord.substr(strWord.find('=') + 1);
        else if (!bLong && strWord.size() > 2)
            strValue = strWord.substr(2);
        else if (i + 1 < argc && argv[i + 1])
            strValue = argv[++i];
        else
            return strOption + " needs a value";
        // Only the form of the number is judged: --vemcuenable 5 passes here, as its limit to 0 or
        // 1 belongs to parse_cmdline.
        if (ptOption->bNumber && !IsIntText(strValue))
            return strOption + " takes a whole number from -2147483648 to 2147483647, not "
                   + (strValue.empty() ? std::string("\"\"") : qktools::ShownBytes(strValue));
    }
    return {};
}

} // namespace

int init_options(T_LOGGER_PARAM* pParam)
{
    if (!pParam)
    {
        std::puts("argv is null ");
        return -1;
    }
    // Leaves each text empty and both ids 0. An empty szDumpMcu means no dump, and an empty
    // szDictFile means no dictionary to load.
    std::memset(pParam, 0, sizeof(*pParam));
    // parse_cmdline declares no option for the file type or the log level, so the values set here
    // are the ones run_logger gets from it.
    pParam->nFileType = 1;
    pParam->nVemcuEnable = 1;
    pParam->tDevParam.nLogLevel = 6;
    return 0;
}

int parse_cmdline(T_LOGGER_PARAM* pParam, int argc, char* argv[])
{
    // A count of 0 (an empty argument vector) is treated as no arguments: the parser would
    // start reading at the second word and walk past the vector.
    if (argc <= 1)
        return 0;
    if (!pParam || !argv)
    {
        std::puts("unknown command,exit ");
        return -1;
    }

    if (const int nArg = qktools::FindOverlongArgument(argc, argv); nArg > 0)
    {
        std::printf("[ERROR] argument %d is longer than %zu bytes\n", nArg, qktools::MAX_ARGUMENT_BYTES);
        return -1;
    }
    // The parser fills these through references, so a line it refuses halfway leaves the record as
    // it was.
    std::string strDict, strDecode, strDump, strOutFile, strCardType;
    int nDevId = 0, nDieId = 0, nVemcuEnable = 1;
    bool bVersion = false, bVersionBuild = false, bHelp = false, bCardType = false, bSnAsPathname = false,
         bHotplug = false;
    try
    {
        cxxopts::Options oOptions(argv[0] ? argv[0] : "", "");
        oOptions.add_options()
            ("version", "Get version")
            ("version-build", "Get build version")
            ("d,devid", "Set deviceid", cxxopts::value<int>(nDevId)->default_value("0"))
            ("i,dieid", "Set dieid", cxxopts::value<int>(nDieId)->default_value("0"))
            ("h,help", "Print help")
            ("vemcuenable", "0:disable 1:enable", cxxopts::value<int>(nVemcuEnable)->default_value("1"))
            ("dict", "load dictionary file ", cxxopts::value<std::string>(strDict))
            ("dump", "Gets memory information", cxxopts::value<std::string>(strDump))
            ("outfile", "save out file for dump", cxxopts::value<std::string>(strOutFile))
            ("cardtype", "Specify card type.", cxxopts::value<std::string>(strCardType))
            ("sn_as_pathname", "Take SN as log pathname")
            ("hotplug", "Run with hotplug support");
        // Neither name is declared, so any stray word makes the parse fail.
        oOptions.parse_positional({"command", "positional"});
        // Throws on an unknown option, a missing value or a text that is no int; the flags below
        // are read only after the whole line has passed.
        const cxxopts::ParseResult oResult = oOptions.parse(argc, argv);
        bVersion = oResult.count("version") > 0;
        bVersionBuild = oResult.count("version-build") > 0;
        bHelp = oResult.count("help") > 0;
        bCardType = oResult.count("cardtype") > 0;
        bSnAsPathname = oResult.count("sn_as_pathname") > 0;
        bHotplug = oResult.count("hotplug") > 0;
    }
    catch (...)
    {
        // Every refusal of the options parser (its exception types differ between its versions) is an unknown command.
        std::puts("unknown command,exit ");
        // Which word it was, so that a slip (--hotplg) is seen at once.
        if (const std::string strWhy = WhyRefused(argc, argv); !strWhy.empty())
            std::printf("[ERROR] %s\n", strWhy.c_str());
        return -1;
    }
    // Copied whether or not the options were given, which is why the defaults declared above (0, 0
    // and 1) repeat those of init_options.
    pParam->nDevId = nDevId;
    pParam->nDieId = nDieId;
    pParam->nVemcuEnable = nVemcuEnable;

    // The informational options are answered before the values are checked, the first of version,
    // version-build and help winning: --help --vemcuenable 5 prints the help and returns 1, not an
    // error.
    if (bVersion)
    {
        std::printf("version: %s\n", LOGGER_VERSION_TEXT);
        return 1;
    }
    if (bVersionBuild)
    {
        std::printf("version: %s\n", LOGGER_VERSION_TEXT);
        std::printf("build:   %s\n", kpcBuildText);
        return 1;
    }
    if (bHelp)
    {
        print_help(argv[0]);
        return 1;
    }

    // Any value other than 0 would collect the VEMCU cores: a mistyped one must not pass for a choice.
    if (nVemcuEnable != 0 && nVemcuEnable != 1)
    {
        std::printf("[ERROR] --vemcuenable takes 0 or 1, not %d\n", nVemcuEnable);
        return -1;
    }
    // From here on a failure leaves the record partly filled, so a caller must not run with it
    // after -1.
    if (!CopyCheckedText(pParam->szDictFile, strDict, "translate dictionary file length greater than %d \n"))
        return -1;
    // No option fills the file to translate; the text stays empty.
    if (!CopyCheckedText(pParam->tDevParam.szDecodeFile, strDecode, "decode file length greater than %d \n"))
        return -1;
    if (!strDecode.empty() && pParam->nFileType == 2)
        pParam->nFileType = 1;
    if (!CopyCheckedText(pParam->szDumpMcu, strDump, " mcu name length greater than %d \n"))
        return -1;
    if (!CopyCheckedText(pParam->szOutFile, strOutFile, " save file name length greater than %d \n"))
        return -1;

    // Written in either case, unlike the texts above: without --cardtype an empty text is passed.
    qktools::SetFieldCText(pParam->tDevParam.szCardType, bCardType ? std::string_view(strCardType) : std::string_view());

    // Has to come before the hot-plug rule below, which may raise it: --hotplug alone ends with
    // both nHotplug and nSnAsPathname at 1.
    pParam->nSnAsPathname = bSnAsPathname ? 1 : 0;
    pParam->tDevParam.nHotplug = bHotplug ? 1 : 0;
    // run_logger ends the run when a QK1M card is present and nSnAsPathname is 0, so hot-plug mode
    // implies it.
    if (bHotplug)
        pParam->nSnAsPathname = 1;
    return 0;
}

int print_help(const char* pcProgram)
{
    const std::string strProgram = pcProgram ? pcProgram : "";
    std::string strHelp;
    // The path is added before each piece but the first: pieces A, B and C with path p give ApBpC.
    // A new example in the help therefore needs its piece split where the path belongs.
    for (size_t i = 0; i < std::size(kapcHelpPieces); ++i)
    {
        if (i > 0)
            strHelp += strProgram;
        strHelp += kapcHelpPieces[i];
    }
    // puts adds a line break to the one that ends the last piece, so the help closes with a blank
    // line.
    std::puts(strHelp.c_str());
    return 0;
}
