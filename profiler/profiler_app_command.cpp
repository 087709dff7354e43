// The command stage: shortcuts, the command table, sub-command and value matching, key=value
// parameters and the help. Runs inside Init, before any device is touched.

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log/LogManager.h"
#include "log/TextUtil.h"
#include "profiler_app.h"
#include "profiler_exit.h"

using namespace qktools;

namespace {

constexpr const char* kpcProgram = "qkprofiler";

// Does not return, so ConvertShortcut can go on after a call as if the bad mix had been ruled out.
[[noreturn]] void InvalidFormat()
{
    std::puts("[ERROR]: Invalid command format\n");
    PrintUsage();
    EndProfiler(PROFILER_STATUS_FATAL);
}

} // namespace

int ProfilerApp::InitCommand()
{
    return ProfilerGuard("[ERROR]: init command fail(", [&] {
        // Comes first because it can turn an option into the command tested below. The tables are
        // then filled before they are searched, and ShowHelp is last since CheckCommand may have
        // switched the help on.
        ConvertShortcut();
        if (m_bGiven[OPT_COMMAND])
        {
            RegisterCommand();
            RegisterParams();
            CheckCommand();
            CheckParams();
            ShowHelp();
        }
        else if (!m_bGiven[OPT_HELP])
        {
            std::puts("[ERROR]: no command to execute");
            EndProfiler(PROFILER_STATUS_FATAL);
        }
        else
        {
            // Help without a command: the general usage, and Init goes no further than this.
            PrintUsage();
        }
        return 0;
    });
}

// Rewrites the video and utilize options as the command they stand for, so that the later stages
// know only commands. Video 3 alone becomes the command "video" with argument "3"; utilize alone
// becomes "fmon" without arguments.
int ProfilerApp::ConvertShortcut()
{
    return ProfilerGuard("[ERROR]: register command fail(", [&] {
        const bool bVideo = m_bGiven[OPT_VIDEO] != 0;
        const bool bUtilize = m_bGiven[OPT_UTILIZE] != 0;
        const std::string strVideo = std::to_string(m_nVideo);
        // A command that was given but is empty enters neither branch and goes on to CheckCommand
        // as it is.
        if (m_bGiven[OPT_COMMAND] && !m_strCommand.empty())
        {
            // The one command that may be combined with the video option, and only without
            // arguments of its own: "vgpu" with video 3 is read as "vgpu video 3". Other mixes of
            // a command with either option are refused.
            if (m_strCommand == "vgpu" && m_vecArgs.empty() && bVideo && !bUtilize)
            {
                m_bGiven[OPT_POSITIONAL] = 1;
                m_vecArgs = {"video", strVideo};
            }
            else if (bVideo || bUtilize)
            {
                InvalidFormat();
            }
        }
        else if (!m_bGiven[OPT_COMMAND])
        {
            if (bVideo && bUtilize)
                InvalidFormat();
            if (bVideo)
            {
                m_bGiven[OPT_COMMAND] = 1;
                m_bGiven[OPT_POSITIONAL] = 1;
                m_strCommand = "video";
                m_vecArgs = {strVideo};
            }
            else if (bUtilize)
            {
                m_bGiven[OPT_COMMAND] = 1;
                m_strCommand = "fmon";
            }
        }
        return 0;
    });
}

int ProfilerApp::RegisterCommand()
{
    return ProfilerGuard("[ERROR]: register command fail(", [&] {
        // The shipped table first, the hidden commands over it: a hidden command of the same name
        // replaces the shipped one.
        m_mapCmd = ShippedCommandTable();
        if (m_tProgram.bHiddenCommands)
            for (T_PROFILER_CMD& tCmd : HiddenCommands())
                m_mapCmd[tCmd.strName] = std::move(tCmd);
        return 0;
    });
}

int ProfilerApp::RegisterParams()
{
    return ProfilerGuard("[ERROR]: register command fail(", [&] {
        // The object's own table, since CheckParams writes the parsed values into its entries.
        m_mapParamSpec = ParamTable();
        return 0;
    });
}

int ProfilerApp::CheckCommand()
{
    return ProfilerGuard("[ERROR]: check command fail(", [&] {
        m_vecPlainArgs.clear();
        m_vecParamArgs.clear();
        // An equals sign anywhere in an argument makes it a parameter, so parameters may stand
        // before, between or after the plain words without disturbing the search for the
        // sub-command.
        for (const std::string& str : m_vecArgs)
            (str.find('=') != std::string::npos ? m_vecParamArgs : m_vecPlainArgs).push_back(str);

        const auto itCmd = m_mapCmd.find(m_strCommand);
        if (itCmd == m_mapCmd.end())
        {
            std::printf("[ERROR]: Unknown command [%s]. See '%s --help'.\n\n", m_strCommand.c_str(), kpcProgram);
            EndProfiler(PROFILER_STATUS_FATAL);
        }
        m_tCmd = itCmd->second;

        // The longest path of plain arguments that names a sub-command.
        const T_PROFILER_SUBCMD* ptSub = nullptr;
        // One above the length, because the loop lowers it before use. For "vgpu video 3" it
        // starts at 3, tries {video, 3}, then {video}; if that is in the table nPath stays 1 and
        // "3" is left over as the value. The empty path is tried last, for a sub-command that
        // needs no words. When nothing matches nPath has wrapped round, but it is not used on that
        // way out.
        size_t nPath = m_vecPlainArgs.size() + 1;
        while (!ptSub && nPath-- > 0)
        {
            const SubCmdKey tKey{m_strCommand,
                                 std::vector<std::string>(m_vecPlainArgs.begin(), m_vecPlainArgs.begin() + nPath)};
            const auto it = m_tCmd.mapSubCmd.find(tKey);
            if (it != m_tCmd.mapSubCmd.end())
                ptSub = &it->second;
        }
        if (!ptSub)
        {
            if (!m_vecPlainArgs.empty())
            {
                std::printf("[ERROR]: Unknown argument [%s] for command [%s]. See '%s %s --help'.\n\n",
                            JoinToString(m_vecPlainArgs, " ").c_str(), m_strCommand.c_str(), kpcProgram,
                            m_strCommand.c_str());
                EndProfiler(PROFILER_STATUS_FATAL);
            }
            if (!m_bGiven[OPT_HELP])
            {
                std::printf("[ERROR]: Must specify argument for command [%s].\n\n", m_strCommand.c_str());
                // A missing argument is answered with the command's help and not with an exit:
                // ShowHelp prints it, and Init then opens no device. The sub-command keeps the
                // default Init gave it.
                m_bGiven[OPT_HELP] = 1;
            }
            return 0;
        }

        // A copy, as the value and its index are filled in below.
        m_tSubCmd = *ptSub;
        const std::string strPath = JoinToString({m_tSubCmd.strCmd, JoinToString(m_tSubCmd.vecPath, " ")}, " ");
        // The words after the path are joined with blanks before they are looked up, so one
        // accepted value may consist of several words.
        const std::string strValue =
            JoinToString(std::vector<std::string>(m_vecPlainArgs.begin() + static_cast<ptrdiff_t>(nPath),
                                                  m_vecPlainArgs.end()),
                         " ");
        if (!strValue.empty())
        {
            const auto& vecValue = m_tSubCmd.vecValue;
            const auto itValue = std::find(vecValue.begin(), vecValue.end(), strValue);
            if (itValue == vecValue.end())
            {
                std::printf("[ERROR]: Unknown argument [%s] for command [%s]. See '%s %s --help'.\n\n",
                            strValue.c_str(), strPath.c_str(), kpcProgram, strPath.c_str());
                EndProfiler(PROFILER_STATUS_FATAL);
            }
            m_tSubCmd.strValue = strValue;
            // The position in vecValue, so the order of that list is part of what the index means
            // to its readers.
            m_tSubCmd.nValueIndex = static_cast<int>(itValue - vecValue.begin());
        }
        else if (!m_tSubCmd.vecValue.empty() && !(m_tSubCmd.tFlags.nFlags & CMD_FLAG_VALUE_OPTIONAL)
                 && !m_bGiven[OPT_HELP])
        {
            // Only when the sub-command lists values and does not mark them optional. With help
            // already asked for, a missing value is no error.
            std::printf("[ERROR]: Must specify argument for command [%s].\n\n", strPath.c_str());
            m_bGiven[OPT_HELP] = 1;
        }
        m_tSubCmd.strFullCmd = JoinToString({strPath, m_tSubCmd.strValue}, " ");
        return 0;
    });
}

int ProfilerApp::CheckParams()
{
    return ProfilerGuard("[ERROR]: check params fail(", [&] {
        if (m_vecParamArgs.empty())
            return 0;
        const std::string strArgs = JoinToString(m_vecPlainArgs, " ");
        const char* pcCmd = m_strCommand.c_str();
        // The parameters are looked up by the sub-command's help key, so sub-commands that share a
        // key share their parameters too.
        const auto itSpec = m_mapParamSpec.find(m_tSubCmd.nHelpKey);
        if (itSpec == m_mapParamSpec.end())
        {
            std::printf("[ERROR]: Unknown parameter [%s].(command=%s, args=[%s])\n\n",
                        JoinToString(m_vecParamArgs, " ").c_str(), pcCmd, strArgs.c_str());
            EndProfiler(PROFILER_STATUS_FATAL);
        }
        // A reference: values go straight into the spec's entries, and m_mapParam receives the
        // whole set once every argument has passed.
        ParamMap& mapSpec = itSpec->second;
        for (const std::string& strArg : m_vecParamArgs)
        {
            const std::vector<std::string> vecPiece = SplitString(strArg, "=");
            // Exactly one name and one value: "a=b=c" splits into three pieces and is refused.
            if (vecPiece.size() != 2)
            {
                std::printf("[ERROR]: Parameter format error[%s](command=%s, args=[%s])\n\n", strArg.c_str(), pcCmd,
                            strArgs.c_str());
                EndProfiler(PROFILER_STATUS_FATAL);
            }
            const std::string& strName = vecPiece[0];
            const std::string& strValue = vecPiece[1];
            const auto itParam = mapSpec.find(strName);
            if (itParam == mapSpec.end())
            {
                std::printf("[ERROR]: Unknown parameter [%s=%s].(command=%s, args=[%s])\n\n", strName.c_str(),
                            strValue.c_str(), pcCmd, strArgs.c_str());
                EndProfiler(PROFILER_STATUS_FATAL);
            }
            T_PROFILER_PARAM& tParam = itParam->second;
            if (tParam.nType == PARAM_TYPE_TEXT)
            {
                if (strValue.empty())
                {
                    std::printf("[ERROR]: Parameter [%s] value is empty(command=%s, args=[%s])\n\n", strName.c_str(),
                                pcCmd, strArgs.c_str());
                    EndProfiler(PROFILER_STATUS_FATAL);
                }
                // The buffer holds 256 bytes, so 255 characters leave room for the closing zero.
                if (strValue.size() > 255)
                {
                    std::printf("[ERROR]: Parameter [%s] value too long<max len=%d>(command=%s, args=[%s])\n\n",
                                strName.c_str(), 255, pcCmd, strArgs.c_str());
                    EndProfiler(PROFILER_STATUS_FATAL);
                }
                const auto& vecText = tParam.vecText;
                // An empty list of values accepts any text.
                if (!vecText.empty() && std::find(vecText.begin(), vecText.end(), strValue) == vecText.end())
                {
                    std::printf("[ERROR]: Parameter [%s=%s] value error, supported value: {%s}(command=%s, args=[%s])\n\n",
                                strName.c_str(), strValue.c_str(), JoinToString(vecText, ",").c_str(), pcCmd,
                                strArgs.c_str());
                    EndProfiler(PROFILER_STATUS_FATAL);
                }
                // Clearing first supplies the closing zero. It also removes the rest of a longer
                // value when the same name is given twice, where the later one wins.
                tParam.acValue.fill(0);
                std::memcpy(tParam.acValue.data(), strValue.data(), strValue.size());
                tParam.bGiven = 1;
            }
            else if (tParam.nType == PARAM_TYPE_INT)
            {
                // Only a leading lower-case "0x" selects base 16: "0x1F" is 31, while "0X1F" is
                // read in base 10, stops at the X and is refused below. A leading zero does not
                // mean octal, so "010" is 10.
                const bool bHex = strValue.rfind("0x", 0) == 0;
                const char* pcDigits = strValue.c_str() + (bHex ? 2 : 0);
                char* pcEnd = nullptr;
                // strtoll sets errno on overflow but does not clear it on success, so an old error
                // would look like a failure of this value.
                errno = 0;
                const long long nValue = std::strtoll(pcDigits, &pcEnd, bHex ? 16 : 10);
                // Parsed as long long, so that the int32 range can be tested before the cast:
                // "0xFFFFFFFF" gives 4294967295 and is out of range, not -1. A pcEnd that has not
                // moved means there were no digits.
                if (errno != 0 || pcEnd == pcDigits || nValue < INT32_MIN || nValue > INT32_MAX)
                {
                    const char* pcWhy = errno != 0 ? std::strerror(errno) : pcEnd == pcDigits ? "invalid" : "out of range";
                    std::printf("[ERROR]: Parse parameter fail[%s=%s][%s](command=%s, args=[%s])\n\n", strName.c_str(),
                                strValue.c_str(), pcWhy, pcCmd, strArgs.c_str());
                    EndProfiler(PROFILER_STATUS_FATAL);
                }
                const int32_t n = static_cast<int32_t>(nValue);
                // Digits followed by something else, such as "12ab", which parses as 12 and stops
                // at the a.
                if (*pcEnd != '\0')
                {
                    std::printf("[ERROR]: Parameter [%s=%s] value error(command=%s, args=[%s])\n\n", strName.c_str(),
                                strValue.c_str(), pcCmd, strArgs.c_str());
                    EndProfiler(PROFILER_STATUS_FATAL);
                }
                // INT_MIN as the maximum means no upper limit. The limit itself is accepted: with
                // nMax 10, 10 passes and 11 is refused.
                if (tParam.nMax != INT_MIN && tParam.nMax < n)
                {
                    std::printf("[ERROR]: Parameter [%s=%s] exeed max value<max:%d>(command=%s, args=[%s])\n\n",
                                strName.c_str(), strValue.c_str(), tParam.nMax, pcCmd, strArgs.c_str());
                    EndProfiler(PROFILER_STATUS_FATAL);
                }
                // The mirror case: INT_MAX as the minimum means no lower limit.
                if (tParam.nMin != INT_MAX && tParam.nMin > n)
                {
                    std::printf("[ERROR]: Parameter [%s=%s] exceed min value<min:%d>(command=%s, args=[%s])\n\n",
                                strName.c_str(), strValue.c_str(), tParam.nMin, pcCmd, strArgs.c_str());
                    EndProfiler(PROFILER_STATUS_FATAL);
                }
                const auto& vecInt = tParam.vecInt;
                // Applies on top of the range, so a listed value outside the limits has been
                // refused already.
                if (!vecInt.empty() && std::find(vecInt.begin(), vecInt.end(), n) == vecInt.end())
                {
                    std::vector<int> vecAccepted(vecInt.begin(), vecInt.end());
                    std::printf("[ERROR]: Parameter [%s=%s] value error, supported value: {%s}(command=%s, args=[%s])\n\n",
                                strName.c_str(), strValue.c_str(), JoinIntToString(vecAccepted, ",").c_str(), pcCmd,
                                strArgs.c_str());
                    EndProfiler(PROFILER_STATUS_FATAL);
                }
                tParam.acValue.fill(0);
                // The raw int32_t goes into the buffer that text parameters use as well; whoever
                // reads it through GetParam has to copy four bytes back out.
                std::memcpy(tParam.acValue.data(), &n, sizeof n);
                tParam.bGiven = 1;
            }
        }
        // Includes the parameters the user left out; GetParam tells them apart by bGiven and
        // returns null for them.
        m_mapParam = mapSpec;
        return 0;
    });
}

int ProfilerApp::ShowHelp()
{
    return ProfilerGuard("[ERROR]: init command fail(", [&] {
        if (!m_bGiven[OPT_HELP])
            return 0;
        // A negative command id means that no sub-command was matched, and the help of the whole
        // command is shown in place of the sub-command's.
        const int nKey = m_tSubCmd.nCmdId < 0 ? m_tCmd.nHelpKey : m_tSubCmd.nHelpKey;
        const auto it = g_mapCmdHelp.find(nKey);
        if (it == g_mapCmdHelp.end())
        {
            // A command without a text of its own falls back to the general usage, so a request
            // for help still prints something.
            PrintUsage();
            return 0;
        }
        LOG_LINE(INFO, "  - find cmd help[01][cmd=%d, subcmd=%d]", m_tSubCmd.nCmdId, m_tSubCmd.nSubIndex);
        std::puts(it->second.c_str());
        return 0;
    });
}
