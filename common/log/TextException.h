#pragma once

#include <exception>
#include <string>

namespace qktools {

/// The library's exception: a message, a code (always 0) and the stack captured
/// when it was built. Thrown only on failure paths: building one walks the stack.
class CTextException : public std::exception
{
public:
    explicit CTextException(const char* pcText);
    explicit CTextException(const std::string& strText);
    ~CTextException() override = default;

    const char* what() const noexcept override { return m_strMessage.c_str(); }
    virtual std::string GetMessage() const { return m_strMessage; }
    virtual int GetCode() const { return m_nCode; }

    /// Not part of the thrown contract; kept for diagnosis and tests.
    const std::string& StackTrace() const noexcept { return m_strStackTrace; }

private:
    void CaptureStackTrace();

    int m_nCode = 0;
    std::string m_strMessage;
    std::string m_strStackTrace;
};

} // namespace qktools
