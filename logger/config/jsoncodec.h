#pragma once

#include <cstddef>
#include <string>

#include "log/QktoolsJson.h"

/// Reads or writes JSON content into or from a handle.
class CJsonCodec
{
public:
    virtual ~CJsonCodec() = default;
    virtual bool ReadJson(const char* pcContent, size_t nLen, qktools::CQktoolsJson& oJson) = 0;
    virtual bool WriteJson(const char* pcContent, size_t nLen) = 0;
};

/// Largest configuration file read, and its deepest nesting: the format is one flat object, so
/// anything beyond these is no configuration, and parsing it could cost far more memory than that.
constexpr size_t JSON_FILE_MAX_BYTES = 1U << 20;
constexpr int JSON_FILE_MAX_DEPTH = 16;

/// The content is the path of a JSON file.
class CJsonFileCodec : public CJsonCodec
{
public:
    ~CJsonFileCodec() override = default;
    /// Parses the file into the handle. A file that cannot be read or parsed leaves a handle
    /// without members and still counts as read: every key is then absent.
    /// @return false for no content, a path of 1,024 characters or more, or a file refused for
    /// its size or nesting (GetRefusal then says why).
    bool ReadJson(const char* pcContent, size_t nLen, qktools::CQktoolsJson& oJson) override;
    /// Writes nothing. @return false for no content.
    bool WriteJson(const char* pcContent, size_t nLen) override;
    /// Why the last ReadJson refused its file ("is larger than 1048576 bytes"); empty otherwise.
    const std::string& GetRefusal() const noexcept { return m_strRefusal; }
    /// Why the file read last gives no key ("it is not valid JSON"); empty when it is a JSON object.
    const std::string& GetUnused() const noexcept { return m_strUnused; }

private:
    std::string m_strRefusal;
    std::string m_strUnused;
};

/// The content is JSON text; reads and writes nothing.
class CJsonStringCodec : public CJsonCodec
{
public:
    ~CJsonStringCodec() override = default;
    bool ReadJson(const char* pcContent, size_t nLen, qktools::CQktoolsJson& oJson) override;
    bool WriteJson(const char* pcContent, size_t nLen) override;
};
