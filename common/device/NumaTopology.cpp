/*
 * Turns the driver's NUMA topology text into fixed-size records, one per group. The text is split
 * into groups, then elements, then key and value at the bracket. The public parser limits the
 * groups to the caller's capacity and hands each to the helper, which writes the fields. An
 * unknown key ends the whole parse with -1, leaving later groups unread.
 */
#include "device/NumaTopology.h"

#include <algorithm>
#include <vector>

#include "driver/FieldText.h"
#include "log/LogManager.h"
#include "log/TextUtil.h"

namespace qktools {

namespace {

/// One pass over a group's elements into its record; false on an unknown key.
bool ParseGroup(const std::vector<std::string>& vElements, T_NUMA_TOPOLOGY& stRecord)
{
    // Set by a numa_node of -1 and consulted by a later node_cpus, so the order of elements
    // counts: a node_cpus that comes first keeps its raw text.
    bool bNoNode = false;
    for (const std::string& strElement : vElements)
    {
        LOG_PRINT(DEBUG, "before parse:%s\n", strElement.c_str());
        const std::vector<std::string> vItem = SplitString(strElement, "[");
        if (vItem.size() < 2)
            continue;
        LOG_PRINT(DEBUG, "item[0] :%s\n", vItem[0].c_str());
        const std::string& strRaw = vItem[1];
        // The empty check keeps size() - 1 from wrapping; "0-15]" becomes "0-15".
        const std::string strValue = strRaw.empty() ? strRaw : strRaw.substr(0, strRaw.size() - 1);   // drop "]"
        // Values go through the cutting write: a driver text longer than a field must not run
        // into the next field or past the record.
        if (StrEqualNoCase(vItem[0], "numa_node:"))
        {
            if (strValue == "-1")
            {
                LOG_PRINT(DEBUG, "Get numa_node is -1(%s)\n", strValue.c_str());
                bNoNode = true;
                OverlayFieldText(stRecord.numa_node, "N/A");
            }
            else
            {
                LOG_PRINT(DEBUG, "Get numa_node:%s\n", strValue.c_str());
                OverlayFieldText(stRecord.numa_node, strValue);
            }
        }
        else if (StrEqualNoCase(vItem[0], "node_cpus:"))
        {
            if (bNoNode)
            {
                LOG_PRINT(DEBUG, "Get node_cpus:N/A\n");
                OverlayFieldText(stRecord.node_cpus, "N/A");
            }
            else
            {
                LOG_PRINT(DEBUG, "Get node_cpus:%s\n", strValue.c_str());
                OverlayFieldText(stRecord.node_cpus, strValue);
            }
        }
        else if (StrEqualNoCase(vItem[0], "pci_name:"))
        {
            LOG_PRINT(DEBUG, "Get pcie_name:%s\n", strValue.c_str());
            OverlayFieldText(stRecord.pci_name, strValue);
        }
        else
        {
            LOG_PRINT(ERROR, "Elememt %s parse error\n", strElement.c_str());
            return false;
        }
    }
    return true;
}

} // namespace

int ParseNumaTopology(const std::string& strText, T_NUMA_TOPOLOGY* pstRecords, int* pnGroups, int nCapacity)
{
    const std::vector<std::string> vGroups = SplitString(strText, ";");
    // Stored before any group is parsed, so the count is valid even when an unknown key gives -1.
    if (pnGroups)
        *pnGroups = static_cast<int>(vGroups.size());
    // The driver's text decides the number of groups, the caller the room for them.
    const size_t nFit = std::min(vGroups.size(), static_cast<size_t>(std::max(nCapacity, 0)));
    // The capacity is raised to at least 0 before the cast, so -1 means no pass here instead of a
    // huge bound.
    for (size_t t = 0; t < nFit; ++t)
    {
        const std::vector<std::string> vElements = SplitString(vGroups[t], "*");
        for (const std::string& strElement : vElements)
        {
            // One element with a bracket is enough to have the whole group parsed; a group with
            // none leaves its record untouched.
            if (SplitString(strElement, "[").size() < 2)
                continue;
            LOG_PRINT(DEBUG, "find input pci bus id\n");
            if (!ParseGroup(vElements, pstRecords[t]))
                return -1;
        }
    }
    // Checked last so that the records that fit are filled first: five groups with room for four
    // give four records, a count of 5 and -1.
    if (nFit < vGroups.size())
    {
        LOG_PRINT(ERROR, "topology text holds %zu groups, room for %d\n", vGroups.size(), nCapacity);
        return -1;
    }
    return 0;
}

} // namespace qktools
