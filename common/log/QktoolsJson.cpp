/*
 * Wraps rapidjson values in handles that can be indexed, filled, copied and saved. A handle holds
 * a shared document, whose pool supplies the memory, and a pointer to the value it stands for: the
 * root, a value deeper in the tree, or a value kept in the handle itself. Indexing returns a child
 * handle on the same document, so a write through the child changes the tree. A handle may also
 * have no value; getters then return defaults and setters do nothing.
 */
#include "log/QktoolsJson.h"

#include <rapidjson/filewritestream.h>
#include <rapidjson/istreamwrapper.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/writer.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fstream>

#include "log/FileUtil.h"
#include "log/Owners.h"
#include "log/TextException.h"

namespace qktools {

namespace {
constexpr size_t kOutputCapacity = 256;
} // namespace

// Shares the document instead of copying it, so a change made through one handle to a value in the
// tree is seen through the other. The pointer constructor below makes an independent copy.
CQktoolsJson::CQktoolsJson(const CQktoolsJson& oOther)
{
    ShareFrom(oOther);
}

CQktoolsJson::CQktoolsJson(const CQktoolsJson* pOther)
{
    CreateDocument();
    if (pOther && pOther->m_pValue)
    {
        Value oCopy(*pOther->m_pValue, Alloc());
        // The copy already lives in the new document's pool. The cast selects the assignment of
        // Value, which moves the copy into the root.
        static_cast<Value&>(*m_pDoc) = oCopy;
    }
}

CQktoolsJson::CQktoolsJson(const char* pcText)
{
    CreateDocument();
    // The text becomes a JSON string value and is not parsed; Parse does that.
    m_pDoc->SetString(pcText ? pcText : "", Alloc());
}

CQktoolsJson::~CQktoolsJson() = default;

// A value held inside the other wrapper dies with it, so the share gets its own copy.
void CQktoolsJson::ShareFrom(const CQktoolsJson& oOther)
{
    m_pDoc = oOther.m_pDoc;
    if (oOther.m_pValue == &oOther.m_oOwnValue && m_pDoc)
    {
        m_oOwnValue.CopyFrom(oOther.m_oOwnValue, Alloc());
        m_pValue = &m_oOwnValue;
    }
    else
    {
        // A value inside the document stays valid for this handle too, because both now keep the
        // document alive.
        m_pValue = oOther.m_pValue;
    }
}

// Works in two ways. A handle without a document joins the other's document; one that has a
// document overwrites its value in place, which is what makes an assignment to json["a"] change
// the tree. If either side has no value, nothing happens.
CQktoolsJson& CQktoolsJson::operator=(const CQktoolsJson& oOther)
{
    if (this == &oOther)
        return *this;
    if (!m_pDoc)
    {
        ShareFrom(oOther);
        return *this;
    }
    if (!m_pValue || !oOther.m_pValue)
        return *this;
    // Copy first: the source may lie inside this value (or this inside the source).
    Value oCopy(*oOther.m_pValue, Alloc());
    *m_pValue = oCopy;
    return *this;
}

void CQktoolsJson::CreateDocument()
{
    m_pDoc = std::make_shared<Document>();
    m_pValue = m_pDoc.get();
}

// A handle with a document but no value, such as a child whose lookup failed, is left without one.
// Callers must still test m_pValue.
void CQktoolsJson::EnsureDocument()
{
    if (!m_pDoc)
        CreateDocument();
}

// Moves this handle to a new null document. Other handles on the old document keep it and its
// contents.
bool CQktoolsJson::Clear()
{
    m_pBuffer.reset();
    CreateDocument();
    return true;
}

// Outside text (a configuration file, a command's output) is parsed without recursion: nesting a
// million levels deep costs heap for the parser's stack, not the thread's stack. The grammar is
// the same as with the default flags.
constexpr unsigned kParseFlags = rapidjson::kParseIterativeFlag;

bool CQktoolsJson::Parse(const char* pcText)
{
    if (!pcText || !*pcText)
        return false;
    // A new document is made for each parse, so handles on the old one are unaffected. It stays in
    // place when parsing fails, while null or empty text above leaves the current content alone.
    CreateDocument();
    m_pDoc->Parse<kParseFlags>(pcText);
    return !m_pDoc->HasParseError();
}

bool CQktoolsJson::ParseFile(const char* pcPath)
{
    if (!pcPath || !*pcPath)
        return false;
    // The document is replaced before the file is opened, so a file that cannot be opened leaves
    // this handle on a null value.
    CreateDocument();
    std::ifstream oIn(pcPath, std::ios::in | std::ios::binary);
    if (!oIn)
        return false;
    rapidjson::IStreamWrapper oStream(oIn);
    m_pDoc->ParseStream<kParseFlags>(oStream);
    return !m_pDoc->HasParseError();
}

// The integer getters return 0 unless the number fits their type: 3000000000 gives 0 here but its
// full value from GetUint. Since a stored 0 looks the same, IsInt tells the cases apart.
int CQktoolsJson::GetInt() const
{
    return m_pValue && m_pValue->IsInt() ? m_pValue->GetInt() : 0;
}

unsigned CQktoolsJson::GetUint() const
{
    return m_pValue && m_pValue->IsUint() ? m_pValue->GetUint() : 0;
}

int64_t CQktoolsJson::GetInt64() const
{
    return m_pValue && m_pValue->IsInt64() ? m_pValue->GetInt64() : 0;
}

uint64_t CQktoolsJson::GetUint64() const
{
    return m_pValue && m_pValue->IsUint64() ? m_pValue->GetUint64() : 0;
}

// Accepts only numbers stored as a double: 3.5 is returned, but an integer 3 gives 0.0. GetNumber
// converts both.
double CQktoolsJson::GetDouble() const
{
    return m_pValue && m_pValue->IsDouble() ? m_pValue->GetDouble() : 0.0;
}

bool CQktoolsJson::IsNumber() const
{
    return m_pValue && m_pValue->IsNumber();
}

bool CQktoolsJson::IsInt() const
{
    return m_pValue && m_pValue->IsInt();
}

double CQktoolsJson::GetNumber() const
{
    return m_pValue && m_pValue->IsNumber() ? m_pValue->GetDouble() : 0.0;
}

bool CQktoolsJson::GetBool() const
{
    return m_pValue && m_pValue->IsBool() && m_pValue->GetBool();
}

const char* CQktoolsJson::GetString() const
{
    // The pointer leads into the stored value, not to a copy, so it must not be used after that
    // value changes or its document is gone.
    return m_pValue && m_pValue->IsString() ? m_pValue->GetString() : "";
}

// Can be larger than strlen of GetString, as a JSON string may contain a zero character.
unsigned CQktoolsJson::GetStringLength() const
{
    return m_pValue && m_pValue->IsString() ? m_pValue->GetStringLength() : 0;
}

bool CQktoolsJson::IsObject() const
{
    return m_pValue && m_pValue->IsObject();
}

bool CQktoolsJson::IsArray() const
{
    return m_pValue && m_pValue->IsArray();
}

bool CQktoolsJson::IsString() const
{
    return m_pValue && m_pValue->IsString();
}

bool CQktoolsJson::HasMember(const char* pcName) const
{
    return pcName && IsObject() && m_pValue->FindMember(pcName) != m_pValue->MemberEnd();
}

// Null and [] count as empty, while {} and "" do not.
bool CQktoolsJson::IsEmpty() const
{
    return !m_pDoc || !m_pValue || m_pValue->IsNull() || (m_pValue->IsArray() && m_pValue->Empty());
}

unsigned CQktoolsJson::Size()
{
    if (!m_pValue)
        return 0;
    // Asking for the size turns a null value into [], so the call can change the document. Objects
    // report 0.
    if (m_pValue->IsNull())
        m_pValue->SetArray();
    return m_pValue->IsArray() ? m_pValue->Size() : 0;
}

std::vector<const char*> CQktoolsJson::GetMemberNames() const
{
    std::vector<const char*> vecNames;
    if (!IsObject())
        return vecNames;
    // The names are borrowed from the document and last no longer than the members themselves.
    for (auto it = m_pValue->MemberBegin(); it != m_pValue->MemberEnd(); ++it)
        vecNames.push_back(it->name.GetString());
    return vecNames;
}

// Writes the value this handle stands for, not the whole document. Needs a non-null m_pValue,
// which both callers check.
void CQktoolsJson::Serialize(rapidjson::StringBuffer& oBuf) const
{
    rapidjson::Writer<rapidjson::StringBuffer> oWriter(oBuf);
    m_pValue->Accept(oWriter);
}

// The text stays in a buffer of this handle and is overwritten by its next ToString; Clear frees
// it.
const char* CQktoolsJson::ToString()
{
    if (!m_pValue)
        return "";
    if (!m_pBuffer)
        m_pBuffer = std::make_unique<rapidjson::StringBuffer>(nullptr, kOutputCapacity);
    else
        m_pBuffer->Clear();
    Serialize(*m_pBuffer);
    return m_pBuffer->GetString();
}

// A handle owns one child at a time, so a reference from an earlier index call on the same handle
// ends here. Chains such as j["a"]["b"] work because the second child belongs to the first. The
// new child has the document but no value until the caller sets one.
CQktoolsJson& CQktoolsJson::NewChild()
{
    EnsureDocument();
    m_pChild.reset();   // the previous child, and its own children, end here
    m_pChild = std::make_unique<CQktoolsJson>();
    m_pChild->m_pDoc = m_pDoc;
    return *m_pChild;
}

CQktoolsJson& CQktoolsJson::operator[](unsigned nIndex)
{
    CQktoolsJson& oChild = NewChild();
    if (!m_pValue)
        return oChild;
    if (m_pValue->IsNull())
        m_pValue->SetArray();
    // Neither null nor an array: the child goes back without a value, so reads through it give
    // defaults and writes are ignored.
    if (!m_pValue->IsArray())
        return oChild;
    const int nPos = static_cast<int>(nIndex);
    if (nPos >= 0 && static_cast<rapidjson::SizeType>(nPos) < m_pValue->Size())
    {
        oChild.m_pValue = &(*m_pValue)[static_cast<rapidjson::SizeType>(nPos)];
        return oChild;
    }
    // An index past the end appends a single null, whatever the index: [7] on an array of two
    // creates element 2. The child's pointer is taken after the push, because growth may relocate
    // the elements.
    m_pValue->PushBack(Value().Move(), Alloc());
    oChild.m_pValue = &(*m_pValue)[m_pValue->Size() - 1];
    return oChild;
}

// Looks up a member and creates it as null when it is missing, so even a read such as
// j["x"].GetInt() adds "x". HasMember tests for a name without changing the document.
CQktoolsJson& CQktoolsJson::operator[](const char* pcName)
{
    CQktoolsJson& oChild = NewChild();
    if (!m_pValue || !pcName)
        return oChild;
    if (m_pValue->IsNull())
        m_pValue->SetObject();
    if (!m_pValue->IsObject())
        return oChild;
    const auto it = m_pValue->FindMember(pcName);
    if (it != m_pValue->MemberEnd())
    {
        oChild.m_pValue = &it->value;
        return oChild;
    }
    // The name is copied into the pool, so pcName need not outlive the call.
    m_pValue->AddMember(Value(pcName, Alloc()).Move(), Value().Move(), Alloc());
    // AddMember appends, so the new member is the last one.
    oChild.m_pValue = &(m_pValue->MemberEnd() - 1)->value;
    return oChild;
}

// Appends a deep copy and leaves the source as it was, unlike AddMember and MoveFrom, which empty
// theirs. A null value becomes an array first; other types are left unchanged.
CQktoolsJson& CQktoolsJson::PushBack(const CQktoolsJson& oOther)
{
    EnsureDocument();
    if (!m_pValue || !oOther.m_pValue)
        return *this;
    if (m_pValue->IsNull())
        m_pValue->SetArray();
    if (!m_pValue->IsArray())
        return *this;
    Value oCopy(*oOther.m_pValue, Alloc());   // before the push: the source may be this array
    m_pValue->PushBack(oCopy, Alloc());
    return *this;
}

bool CQktoolsJson::SaveFile(const char* pcPath)
{
    if (!pcPath || !*pcPath)
        return false;
    EnsureDocument();
    rapidjson::StringBuffer oBuf(nullptr, kOutputCapacity);   // the ToString text stays as it was
    if (m_pValue)
        Serialize(oBuf);
    // Written under a fresh name beside it and renamed when whole: a process ended during the write
    // (a signal, a kill) or a full disk leaves no cut text under the name, as if it were a document.
    return WriteFileWhole(pcPath, oBuf.GetString(), oBuf.GetSize()) == 0;
}

// Writes the whole document from its root, even when called on a child, whereas ToString and
// SaveFile write the handle's own value. nBufSize sets the size of the write buffer and does not
// limit the output.
void CQktoolsJson::WritePretty(FILE* pFile, size_t nBufSize) const
{
    if (!pFile || !m_pDoc || nBufSize < 1)
        return;
    std::vector<char> vecBuf(nBufSize, 0);
    rapidjson::FileWriteStream oStream(pFile, vecBuf.data(), vecBuf.size());
    rapidjson::PrettyWriter<rapidjson::FileWriteStream> oWriter(oStream);
    m_pDoc->Accept(oWriter);
    oStream.Flush();
}

// Like the other setters, replaces the value in place whatever its type was, does nothing without
// a value, and returns the handle for chaining.
CQktoolsJson& CQktoolsJson::SetInt(int n)
{
    if (m_pValue)
        m_pValue->SetInt(n);
    return *this;
}

CQktoolsJson& CQktoolsJson::SetInt64(int64_t n)
{
    if (m_pValue)
        m_pValue->SetInt64(n);
    return *this;
}

CQktoolsJson& CQktoolsJson::SetUint(unsigned n)
{
    if (m_pValue)
        m_pValue->SetUint(n);
    return *this;
}

CQktoolsJson& CQktoolsJson::SetUint64(uint64_t n)
{
    if (m_pValue)
        m_pValue->SetUint64(n);
    return *this;
}

CQktoolsJson& CQktoolsJson::SetBool(bool b)
{
    if (m_pValue)
        m_pValue->SetBool(b);
    return *this;
}

CQktoolsJson& CQktoolsJson::SetString(const char* pcText)
{
    if (m_pValue)
        m_pValue->SetString(pcText ? pcText : "", Alloc());
    return *this;
}

CQktoolsJson& CQktoolsJson::SetString(const std::string& strText)
{
    // Passes the length, so zero characters inside the text survive; the const char* overload
    // stops at the first one.
    if (m_pValue)
        m_pValue->SetString(strText.data(), static_cast<rapidjson::SizeType>(strText.size()), Alloc());
    return *this;
}

// Keeps the string in the handle, outside the tree, and points the handle at it. AddMember with a
// name alone can later move it into the root object.
void CQktoolsJson::SetOwnString(const char* pcText)
{
    EnsureDocument();
    m_oOwnValue.SetString(pcText ? pcText : "", Alloc());
    m_pValue = &m_oOwnValue;
}

bool CQktoolsJson::RemoveMember(const char* pcName)
{
    // rapidjson fills the gap with the last member, so the order of the remaining members can
    // change.
    return pcName && IsObject() && m_pValue->RemoveMember(pcName);
}

// Throws where the getters return a default, as there is no iterator to give for a value that is
// not an object.
CQktoolsJson::MemberIterator CQktoolsJson::GetMemberBegin()
{
    if (!m_pValue)
        throw CTextException("[CQktoolsJson::GetMemberBegin()] value pointer is null!");
    if (!m_pValue->IsObject())
        throw CTextException("[CQktoolsJson::GetMemberBegin()] value is not an object!");
    return m_pValue->MemberBegin();
}

CQktoolsJson::MemberIterator CQktoolsJson::GetMemberEnd()
{
    if (!m_pValue)
        throw CTextException("[CQktoolsJson::GetMemberEnd()] value pointer is null!");
    if (!m_pValue->IsObject())
        throw CTextException("[CQktoolsJson::GetMemberEnd()] value is not an object!");
    return m_pValue->MemberEnd();
}

// Gives the object that the reference overloads of AddMember write to. A null value becomes {}; a
// value of another type yields null, and the callers then add nothing.
CQktoolsJson::Value* CQktoolsJson::ThisObject()
{
    EnsureDocument();
    if (!m_pValue)
        return nullptr;
    if (m_pValue->IsNull())
        m_pValue->SetObject();
    return m_pValue->IsObject() ? m_pValue : nullptr;
}

// Gives the document's root for the overloads that take pointers or a name alone. Only a document
// created here is made an object; an existing root of another type, null included, yields null.
CQktoolsJson::Value* CQktoolsJson::RootObject()
{
    if (!m_pDoc)
    {
        CreateDocument();
        m_pDoc->SetObject();
    }
    return m_pDoc->IsObject() ? m_pDoc.get() : nullptr;
}

// A value from another document is copied rather than moved: its storage belongs to that
// document's pool and would dangle once that document is gone.
bool CQktoolsJson::TakeValue(CQktoolsJson& oSource, Value& oOut)
{
    if (!oSource.m_pValue)
        return false;
    if (oSource.m_pDoc == m_pDoc)
    {
        oOut = *oSource.m_pValue;   // rapidjson assignment moves; the source becomes null
        return true;
    }
    oOut.CopyFrom(*oSource.m_pValue, Alloc());
    // Leaves the source null, as the move above does, so callers see the same result for both
    // kinds of source.
    oSource.m_pValue->SetNull();
    return true;
}

CQktoolsJson& CQktoolsJson::AddMember(NameRef oName, CQktoolsJson& oValue)
{
    Value* pTarget = ThisObject();
    Value oMoved;
    // TakeValue stands last because it empties the source, which must stay intact if an earlier
    // test fails. Comparing with pTarget keeps an object from being added to itself. An existing
    // member of the same name is not replaced: a second one is appended, and lookups find the
    // first.
    if (pTarget && oValue.m_pValue != pTarget && TakeValue(oValue, oMoved))
        pTarget->AddMember(oName, oMoved, Alloc());
    return *this;
}

CQktoolsJson& CQktoolsJson::AddMember(const char* pcName, CQktoolsJson& oValue)
{
    Value* pTarget = ThisObject();
    Value oMoved;
    if (pcName && pTarget && oValue.m_pValue != pTarget && TakeValue(oValue, oMoved))
        pTarget->AddMember(Value(pcName, Alloc()).Move(), oMoved, Alloc());
    return *this;
}

CQktoolsJson& CQktoolsJson::AddMember(CQktoolsJson& oName, CQktoolsJson& oValue)
{
    Value* pTarget = ThisObject();
    // Both sources are checked before either is taken, so a name that is not a string leaves name
    // and value untouched.
    if (!pTarget || !oName.m_pValue || !oName.m_pValue->IsString() || oValue.m_pValue == pTarget)
        return *this;
    Value oMovedName;
    Value oMoved;
    if (TakeValue(oName, oMovedName) && TakeValue(oValue, oMoved))
        pTarget->AddMember(oMovedName, oMoved, Alloc());
    return *this;
}

// Adds to the document's root, not to this handle's value: called on j["a"], it puts the member
// beside "a" rather than inside it.
CQktoolsJson& CQktoolsJson::AddMember(NameRef oName, CQktoolsJson* pValue)
{
    Value* pRoot = RootObject();
    Value oMoved;
    if (pRoot && pValue && pValue->m_pValue != pRoot && TakeValue(*pValue, oMoved))
        pRoot->AddMember(oName, oMoved, Alloc());
    return *this;
}

CQktoolsJson& CQktoolsJson::AddMember(CQktoolsJson* pName, CQktoolsJson* pValue)
{
    Value* pRoot = RootObject();
    if (!pRoot || !pName || !pValue || !pName->m_pValue || !pName->m_pValue->IsString() || pValue->m_pValue == pRoot)
        return *this;
    Value oMovedName;
    Value oMoved;
    if (TakeValue(*pName, oMovedName) && TakeValue(*pValue, oMoved))
        pRoot->AddMember(oMovedName, oMoved, Alloc());
    return *this;
}

CQktoolsJson& CQktoolsJson::AddMember(NameRef oName)
{
    Value* pRoot = RootObject();
    if (pRoot && &m_oOwnValue != pRoot)
    {
        Value oMoved;
        // The assignment moves, so the handle's own value is null afterwards. If SetOwnString was
        // never called, the added member is null as well.
        oMoved = m_oOwnValue;
        pRoot->AddMember(oName, oMoved, Alloc());
    }
    return *this;
}

CQktoolsJson& CQktoolsJson::MoveFrom(CQktoolsJson* pOther)
{
    EnsureDocument();
    if (!pOther || !m_pValue || pOther->m_pValue == m_pValue)
        return *this;
    // Taking the value out first lets the source lie inside this value: it is already detached
    // when the old content is replaced.
    Value oMoved;
    if (TakeValue(*pOther, oMoved))
        *m_pValue = oMoved;
    return *this;
}

} // namespace qktools
