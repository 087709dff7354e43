#pragma once

// The console table of a Google benchmark run, with each run's bytes a second kept by name, so that
// a benchmark can judge its goals after the table.

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace qkbench {

class CRateReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& vRuns) override
    {
        for (const Run& r : vRuns)
            if (!r.error_occurred && r.counters.count("bytes_per_second"))
                m_mapRate[r.benchmark_name()] = r.counters.at("bytes_per_second").value;
        ConsoleReporter::ReportRuns(vRuns);
    }
    /// Bytes a second of the run of that name; 0 when it did not run or failed.
    double Rate(const std::string& strName) const
    {
        const auto it = m_mapRate.find(strName);
        return it == m_mapRate.end() ? 0.0 : it->second;
    }

private:
    std::map<std::string, double> m_mapRate;
};

} // namespace qkbench
