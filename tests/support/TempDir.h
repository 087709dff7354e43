#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>

namespace qktest {

/// A fresh directory in the tests' temporary directory, named from strPrefix; empty when none
/// could be made. Each caller's own, so parallel runs never share files.
inline std::string MakeTempDir(const std::string& strPrefix)
{
    std::string strTemplate = ::testing::TempDir() + strPrefix + "XXXXXX";
    return ::mkdtemp(strTemplate.data()) ? strTemplate : std::string();
}

/// A fresh directory, removed with everything in it when the object ends; Dir() is empty when none
/// could be made.
class CTempDir
{
public:
    explicit CTempDir(const std::string& strPrefix = "qktest_") : m_strDir(MakeTempDir(strPrefix)) {}
    ~CTempDir()
    {
        std::error_code ec;
        if (!m_strDir.empty())
            std::filesystem::remove_all(m_strDir, ec);
    }
    CTempDir(const CTempDir&) = delete;
    CTempDir& operator=(const CTempDir&) = delete;
    const std::string& Dir() const { return m_strDir; }
    std::string Path(const std::string& strName) const { return m_strDir + "/" + strName; }

private:
    std::string m_strDir;
};

/// A fresh directory per test, removed afterwards, so parallel runs never share files.
class CTempDirTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_oDir.emplace("qklog_");
        ASSERT_FALSE(m_oDir->Dir().empty());
    }
    void TearDown() override { m_oDir.reset(); }
    std::string Path(const std::string& strName) const { return m_oDir->Path(strName); }
    const std::string& Dir() const { return m_oDir->Dir(); }

private:
    std::optional<CTempDir> m_oDir;
};

/// Every directory below strRoot, as paths relative to it.
inline std::set<std::string> DirsBelow(const std::string& strRoot)
{
    std::set<std::string> setDirs;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(strRoot, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->is_directory())
            setDirs.insert(std::filesystem::relative(it->path(), strRoot).string());
    return setDirs;
}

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
