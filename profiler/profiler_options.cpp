/*
 * Turns the command line into a T_PROFILER_OPTIONS and holds the usage and version texts. Numbers
 * pass through the parser library as plain text and are converted afterwards by a strict integer
 * reader, which reports a bad one with the library's own exception type, so both kinds of error
 * end in the same handler. The result is 0 to go on, 1 when a version was printed and the run is
 * over, and -1 after an error that has already been reported. After -1 the options may be partly
 * filled and must not be used.
 */
#include "profiler_options.h"

#include <charconv>
#include <cstdio>
#include <limits>
#include <string_view>
#include <type_traits>

#include <cxxopts.hpp>

#include "program/CommandLine.h"
#include "log/LogManager.h"
#include "log/TextUtil.h"

const char* const g_pcProfilerUsage =
    "version: qkprofiler 3.3.1\n"
    "Usage: qkprofiler <command> [<args>]\n"
    "                  [--version]                           Print version information\n"
    "                  [--help]                              Print help information\n"
    "                  [-d <AIC0,AIC1[,... ]>]               Specify AIC\n"
    "                  [-i <Die0,Die1[,...]>]                Specify Die\n"
    "                  [--hotplug]                           Enable hot-plug\n"
    "                  [--loop <count,time_interval(ms)>]    Specify execution counts\n"
    "\n"
    "These are common qkprofiler commands used in various situations: \n"
    "\n"
    "   list                    Query all devices on the host \n"
    "   fmon                    Monitor performance \n"
    "   video                   Monitor video params \n"
    "   vgpu                    Monitor vgpu\n"
    "\n"
    "See 'qkprofiler <command> --help' to read about a specific subcommand detail usage. \n";

namespace {

constexpr const char* kpcBuildText = "qkprofiler: sw_v3_3 7a38c14 2025-03-31 03:20:15 +0000\n"
                                     "common: sw_v3_3 f280117 2025-04-02 18:04:49 +0800\n"
                                     "Build: 20250402_181828 On: aarch64 CentOS Linux 7 (AltArch) Release";

/// The names queried after parsing, in this order, with their ids (loglevel is handled apart).
struct T_OPTION_NAME
{
    // Has to match the long name given to the parser, since the lookup after parsing goes by this
    // text.
    const char* pcName;
    // Used as an index into bGiven, so it must lie within that array.
    int nId;
};
constexpr T_OPTION_NAME kaQueried[] = {
    {"video", OPT_VIDEO},     {"utilize", OPT_UTILIZE}, {"help", OPT_HELP},       {"deviceid", OPT_DEVICEID},
    {"dieid", OPT_DIEID},     {"pfnid", OPT_PFNID},     {"loop", OPT_LOOP},       {"command", OPT_COMMAND},
    {"positional", OPT_POSITIONAL}, {"yes", OPT_YES},   {"debug", OPT_DEBUG},     {"udp", OPT_UDP},
    {"msgq", OPT_MSGQ},       {"ui", OPT_UI},           {"port", OPT_PORT},       {"timeout", OPT_TIMEOUT},
    {"json", OPT_JSON},       {"onefile", OPT_ONEFILE}, {"script", OPT_SCRIPT},   {"hotplug", OPT_HOTPLUG},
};

/// A whole decimal, or "0x" hexadecimal, number that fits T; anything else is the parser's
/// "failed to parse". (The parser's own integer reader lets a value wrap inside its type, so
/// that 300 would pass as an 8-bit 44.)
template <class T>
T ParseInteger(const std::string& strText)
{
    std::string_view sv(strText);
    // The sign comes off before the base is looked at, so "-0x10" is read as -16.
    const bool bNegative = !sv.empty() && sv.front() == '-';
    if (bNegative)
        sv.remove_prefix(1);
    int nBase = 10;
    // Only a lower-case "0x" switches the base. With "0X10" the decimal reader stops at the X and
    // the text is refused.
    if (sv.substr(0, 2) == "0x")
    {
        nBase = 16;
        sv.remove_prefix(2);
    }
    uint64_t nMagnitude = 0;
    // from_chars skips no blanks and takes no plus sign, and for an unsigned target no minus
    // either, so " 5", "+5" and "--5" all fail.
    const auto [pcEnd, eErr] = std::from_chars(sv.data(), sv.data() + sv.size(), nMagnitude, nBase);
    // The end pointer must reach the end of the text, which refuses "12a". The emptiness test
    // covers "", "-" and "0x", and the error code covers a magnitude above 64 bits.
    bool bFits = !sv.empty() && eErr == std::errc() && pcEnd == sv.data() + sv.size();
    if constexpr (std::is_signed_v<T>)
    {
        const uint64_t nMax = static_cast<uint64_t>(std::numeric_limits<T>::max());
        // The negative side reaches one further than the positive: for int32_t, "-2147483648"
        // passes and "2147483648" does not.
        bFits = bFits && nMagnitude <= nMax + (bNegative ? 1 : 0);
    }
    else
    {
        // Any minus sign is refused for an unsigned type, even "-0". For uint8_t, 255 passes and
        // 256 does not.
        bFits = bFits && !bNegative && nMagnitude <= std::numeric_limits<T>::max();
    }
    if (!bFits)
        throw cxxopts::exceptions::incorrect_argument_type(strText);
    if constexpr (std::is_signed_v<T>)
        return bNegative ? static_cast<T>(-static_cast<int64_t>(nMagnitude)) : static_cast<T>(nMagnitude);
    else
        return static_cast<T>(nMagnitude);
}

// Converts in order; a single bad element throws, so the caller gets the whole list or none of it.
template <class T>
std::vector<T> ParseIntegers(const std::vector<std::string>& vecText)
{
    std::vector<T> vec;
    for (const std::string& str : vecText)
        vec.push_back(ParseInteger<T>(str));
    return vec;
}

/// The parser's text with plain quotes.
std::string ParserErrorText(const cxxopts::exceptions::exception& e)
{
    std::string str = e.what();
    // Length counts bytes, not characters, since a curly quote takes several in UTF-8. The search
    // restarts from the front after each replacement and ends because the plain quote put in never
    // matches again.
    for (const char* pcQuote : {"\u2018", "\u2019"})
        for (size_t nAt; (nAt = str.find(pcQuote)) != std::string::npos;)
            str.replace(nAt, std::char_traits<char>::length(pcQuote), "'");
    return str;
}

} // namespace

void PrintUsage()
{
    // The text ends in a newline and puts adds another, so a blank line follows the usage.
    std::puts(g_pcProfilerUsage);
}

int ParseCommandLine(T_PROFILER_OPTIONS& tOptions, int argc, char* argv[], bool bHiddenOptions)
{
    // Runs before the parser sees anything. The message names the argument by its index and does
    // not echo its text.
    if (const int nArg = qktools::FindOverlongArgument(argc, argv); nArg > 0)
    {
        std::printf("[ERROR]: Argument %d is longer than %zu bytes\n", nArg, qktools::MAX_ARGUMENT_BYTES);
        return -1;
    }
    try
    {
        // Integers are read as text and converted below, where their range is checked.
        std::vector<std::string> vecDevId, vecDieId, vecPfnId, vecLoop;
        // The parser writes through references to these strings, so they are declared before it
        // and must outlive the parse call.
        std::string strVideo, strLogLevel, strPort, strTimeout;
        cxxopts::Options oOptions("qkprofiler", "qkprofiler - command line options");
        oOptions.positional_help("[optional args]").set_width(80).set_tab_expansion();
        // An option with a default fills its target even when it is not on the command line:
        // vecLoop becomes "0" and "1000", split at the comma. Its count stays 0, which is how a
        // given value is told from a default one.
        oOptions.add_options()
            ("command", "command parameter", cxxopts::value<std::string>(tOptions.strCommand))
            ("positional", "positional parameter", cxxopts::value<std::vector<std::string>>(tOptions.vecArgs))
            ("help", "Print help")
            ("version", "Print version information")
            ("version-build", "Print build version information")
            ("d,deviceid", "Device ID, default is 0", cxxopts::value<std::vector<std::string>>(vecDevId)->default_value("0"))
            ("i,dieid", "Die ID, default is 0", cxxopts::value<std::vector<std::string>>(vecDieId)->default_value("0"))
            ("n,pfnid", "pfn ID, default is 0", cxxopts::value<std::vector<std::string>>(vecPfnId)->default_value("0"))
            ("v,video", "Monitor video params", cxxopts::value<std::string>(strVideo)->default_value("0"))
            ("f,utilize", "Monitor performance")
            ("hotplug", "Run with hotplug support")
            ("loop", "set max loop times", cxxopts::value<std::vector<std::string>>(vecLoop)->default_value("0,1000"))
            ("y,yes", "make sure to execute command")
            ("debug", "enter debug mode");
        // Without these registrations the parser treats the names as unknown, so using one ends in
        // -1 like a misspelt option.
        if (bHiddenOptions)
        {
            oOptions.add_options()
                ("loglevel", "log level, 0 (trace) to 6 (silent)", cxxopts::value<std::string>(strLogLevel))
                ("udp", "send timeline events over UDP")
                ("msgq", "queue timeline events")
                ("port", "UDP port", cxxopts::value<std::string>(strPort))
                ("timeout", "script time-out in seconds", cxxopts::value<std::string>(strTimeout))
                ("json", "write JSON result files")
                ("onefile", "one JSON result file at stop")
                ("script", "script to run", cxxopts::value<std::string>(tOptions.strScript));
        }
        // The first bare word becomes the command and the rest collect in vecArgs: "vgpu video 1"
        // gives "vgpu" with "video" and "1".
        oOptions.parse_positional({"command", "positional"});
        const cxxopts::ParseResult oResult = oOptions.parse(argc, argv);

        // The target type sets the range, so ids stop at 255. These lists and strVideo have
        // defaults and can be converted without asking whether they were given.
        tOptions.vecDevId = ParseIntegers<uint8_t>(vecDevId);
        tOptions.vecDieId = ParseIntegers<uint8_t>(vecDieId);
        tOptions.vecPfnId = ParseIntegers<uint8_t>(vecPfnId);
        tOptions.vecLoop = ParseIntegers<uint64_t>(vecLoop);
        tOptions.nVideo = ParseInteger<uint32_t>(strVideo);
        // The port and the time-out have no default. Their strings stay empty when not given, and
        // converting an empty string would throw, hence the count first.
        if (oResult.count("port"))
            tOptions.nPort = ParseInteger<int64_t>(strPort);
        if (oResult.count("timeout"))
            tOptions.nTimeout = ParseInteger<int32_t>(strTimeout);

        if (oResult.count("loglevel"))
        {
            tOptions.bGiven[OPT_LOGLEVEL] = 1;
            tOptions.nLogLevel = ParseInteger<uint8_t>(strLogLevel);
            // ParseInteger has already refused anything above 255; this narrows the rest to the
            // known levels before the log configuration is touched.
            if (tOptions.nLogLevel > qktools::LOG_OFF)
            {
                std::printf("[ERROR]: Invalid loglevel[%d], loglevel must in range(%d-%d)\n\n", tOptions.nLogLevel, 0,
                            6);
                return -1;
            }
            if (qktools::CLogConfig* pCfg = qktools::CLogManager::GetInstance()->GetConfig())
                pCfg->SetLevel(tOptions.nLogLevel);
        }
        // Stands after the conversions, so "--version -d 300" fails on the 300 instead of printing
        // the version. When both version options are given, this one wins.
        if (oResult.count("version"))
        {
            std::printf("version: %s\n", PROFILER_VERSION_TEXT);
            return 1;
        }
        if (oResult.count("version-build"))
        {
            std::printf("version: %s\n", PROFILER_VERSION_TEXT);
            std::printf("build  : %s\n", kpcBuildText);
            return 1;
        }
        for (const T_OPTION_NAME& t : kaQueried)
        {
            // Names that were not registered count as 0, so the hidden ones can stay in the table
            // in either mode. A given "help" is only noted here and left to the caller.
            if (oResult.count(t.pcName) > 0)
                tOptions.bGiven[static_cast<size_t>(t.nId)] = 1;
            // Stored whether or not the option was given, so a message can name it by its id, as
            // "--port" for OPT_PORT.
            tOptions.mapOptName[t.nId] = std::string("--") + t.pcName;
        }
        return 0;
    }
    catch (const cxxopts::exceptions::exception& e)
    {
        std::printf("[ERROR]: %s\n", qktools::ShownBytes(ParserErrorText(e)).c_str());   // it quotes the words given
    }
    catch (...)
    {
        // Anything else the parser throws (no memory): a parse error all the same.
        std::puts("[ERROR]: command parse error!");
    }
    // Reached only from the two handlers, each of which has printed its message.
    return -1;
}
