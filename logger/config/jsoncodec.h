#pragma once

#include <cstddef>

#include "log/QktoolsJson.h"

/// Reads or writes JSON content into or from a handle.
class CJsonCodec
{
public:
    virtual ~CJsonCodec() = default;
    virtual bool ReadJson(const char* pcContent, size_t nLen, qktools::CQktoolsJson& oJson) = 0;
    virtual bool WriteJson(const char* pcContent, size_t nLen) = 0;
};

/// The content is the path of a JSON file.
class CJsonFileCodec : public CJsonCodec
{
public:
    ~CJsonFileCodec() override = default;
    /// Parses the file into the handle. A file that cannot be read or parsed leaves a handle
    /// without members and still counts as read: every key is then absent.
    /// @return false for no content or a path of 1,024 characters or more.
    bool ReadJson(const char* pcContent, size_t nLen, qktools::CQktoolsJson& oJson) override;
    /// Writes nothing. @return false for no content.
    bool WriteJson(const char* pcContent, size_t nLen) override;
};

/// The content is JSON text; reads and writes nothing.
class CJsonStringCodec : public CJsonCodec
{
public:
    ~CJsonStringCodec() override = default;
    bool ReadJson(const char* pcContent, size_t nLen, qktools::CQktoolsJson& oJson) override;
    bool WriteJson(const char* pcContent, size_t nLen) override;
};
