#pragma once

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace qktools {

/// A handle on one value of a shared rapidjson document. Getters never throw and give a
/// neutral value (0, false, "") for a missing or mistyped value; only the member
/// iterators throw (CTextException). Not safe for concurrent use.
///
/// Lifetimes: a child from operator[] lives until the next operator[] on the same parent
/// or the parent's end; GetString/GetMemberNames texts live while the document does and
/// the value is unchanged; the ToString text until the next ToString, Clear or the end.
class CQktoolsJson
{
public:
    using Document = rapidjson::Document;
    using Value = rapidjson::Value;
    using MemberIterator = Value::MemberIterator;
    using NameRef = Value::StringRefType;   // a name kept by reference: it must outlive the document

    CQktoolsJson() = default;
    CQktoolsJson(const CQktoolsJson& oOther);
    /// A document of its own whose root is a deep copy of the other's value (null without one).
    explicit CQktoolsJson(const CQktoolsJson* pOther);
    /// A document of its own whose root is the text as a string value (not parsed).
    explicit CQktoolsJson(const char* pcText);
    ~CQktoolsJson();

    /// With a document and a value: this value becomes a deep copy of the other's (made in
    /// this document). With a document but no value: nothing. Without a document: shares
    /// the other's document and value.
    CQktoolsJson& operator=(const CQktoolsJson& oOther);

    void CreateDocument();
    bool Clear();
    bool Parse(const char* pcText);
    bool ParseFile(const char* pcPath);

    int GetInt() const;
    unsigned GetUint() const;
    int64_t GetInt64() const;
    uint64_t GetUint64() const;
    double GetDouble() const;
    bool GetBool() const;
    const char* GetString() const;
    unsigned GetStringLength() const;
    /// Whether the value is a number, and one that fits an int (GetInt gives it).
    bool IsNumber() const;
    bool IsInt() const;
    /// Any number as a double (an integer too); 0.0 for a value that is no number.
    double GetNumber() const;
    bool IsObject() const;
    bool IsArray() const;
    bool IsString() const;
    bool HasMember(const char* pcName) const;
    bool IsEmpty() const;
    /// Element count of an array; a null value first becomes an empty array.
    unsigned Size();
    std::vector<const char*> GetMemberNames() const;
    const char* ToString();

    /// The element at the index, or one null element appended at the end when the index
    /// is out of range. A null value first becomes an empty array.
    CQktoolsJson& operator[](unsigned nIndex);
    /// The first member of that name, or a new member with a null value. A null value first
    /// becomes an empty object.
    CQktoolsJson& operator[](const char* pcName);
    /// Appends a deep copy of the other's value to this array (a null value becomes one).
    CQktoolsJson& PushBack(const CQktoolsJson& oOther);
    bool SaveFile(const char* pcPath);
    void WritePretty(FILE* pFile, size_t nBufSize) const;

    CQktoolsJson& SetInt(int n);
    CQktoolsJson& SetInt64(int64_t n);
    CQktoolsJson& SetUint(unsigned n);
    CQktoolsJson& SetUint64(uint64_t n);
    CQktoolsJson& SetBool(bool b);
    CQktoolsJson& SetString(const char* pcText);
    CQktoolsJson& SetString(const std::string& strText);
    void SetOwnString(const char* pcText);
    bool RemoveMember(const char* pcName);
    MemberIterator GetMemberBegin();
    MemberIterator GetMemberEnd();

    // Members added to this value (a null value becomes an object). Each moves its value,
    // and a name taken from a wrapper, out of the source, whose value becomes null.
    CQktoolsJson& AddMember(NameRef oName, CQktoolsJson& oValue);
    CQktoolsJson& AddMember(const char* pcName, CQktoolsJson& oValue);   // name copied
    CQktoolsJson& AddMember(CQktoolsJson& oName, CQktoolsJson& oValue);
    // Members added to the document's root, which must be an object (a missing document is
    // created with an empty object root).
    CQktoolsJson& AddMember(NameRef oName, CQktoolsJson* pValue);
    CQktoolsJson& AddMember(CQktoolsJson* pName, CQktoolsJson* pValue);
    CQktoolsJson& AddMember(NameRef oName);   // value moved from this wrapper's own value

    /// Moves the other's value into this value; the other's becomes null.
    CQktoolsJson& MoveFrom(CQktoolsJson* pOther);

private:
    void EnsureDocument();
    Document::AllocatorType& Alloc() { return m_pDoc->GetAllocator(); }
    void ShareFrom(const CQktoolsJson& oOther);
    CQktoolsJson& NewChild();
    Value* ThisObject();
    Value* RootObject();
    bool TakeValue(CQktoolsJson& oSource, Value& oOut);
    void Serialize(rapidjson::StringBuffer& oBuf) const;

    std::shared_ptr<Document> m_pDoc;
    Value* m_pValue = nullptr;
    std::unique_ptr<rapidjson::StringBuffer> m_pBuffer;
    std::unique_ptr<CQktoolsJson> m_pChild;
    Value m_oOwnValue;
};

} // namespace qktools
