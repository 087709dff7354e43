#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace qktest {

/// A fresh directory per test, removed afterwards, so parallel runs never share files.
class CTempDirTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string strTemplate = ::testing::TempDir() + "qklog_XXXXXX";
        ASSERT_NE(::mkdtemp(strTemplate.data()), nullptr);
        m_strDir = strTemplate;
    }
    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::remove_all(m_strDir, ec);
    }
    std::string Path(const std::string& strName) const { return m_strDir + "/" + strName; }
    const std::string& Dir() const { return m_strDir; }

private:
    std::string m_strDir;
};

inline bool Exists(const std::string& strPath)
{
    return std::filesystem::exists(strPath);
}

/// Whole file as text; "<missing>" when it cannot be opened.
inline std::string ReadAll(const std::string& strPath)
{
    std::ifstream oIn(strPath, std::ios::binary);
    if (!oIn)
        return "<missing>";
    return std::string(std::istreambuf_iterator<char>(oIn), std::istreambuf_iterator<char>());
}

} // namespace qktest
