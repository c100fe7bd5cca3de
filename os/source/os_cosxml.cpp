/*
 * Parses an XML text into a private copy and a flat array of atoms in document order, where an
 * atom gives its name and data as offsets and lengths into that copy. COsXml checks arguments and
 * forwards to COsXmlImpl, which owns the copy, the atoms, a separate array for processing
 * instructions and a stack of current positions. DocumentLoad must succeed before the node calls
 * can work: it puts the position on the first element, and the node calls then move the top of the
 * stack by comparing atom depths. Loading or closing a document drops the positions. DocumentSave
 * walks the same atoms to write a file.
 */
#include "os_cosxml.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "internal/core/cosimpl.h"
#include "internal/task/cosxml_impl.h"
#include "internal/task/cosxmldispatch_impl.h"
#include "os_cosfile.h"
#include "os_coslog.h"
#include "os_cosmem.h"

namespace {

// Serves three purposes: the default step for atoms, the step for the bytes of the copy, and the
// smallest step SetAtomGrowth and SetTemplateAtomGrowth accept.
constexpr int32_t kGrowthMin = 256;
constexpr int32_t kPiGrowth = 8;
// The highest valid index of the per-level arrays. The outermost element has depth 0, so
// OS_XML_NODESTACK levels fit.
constexpr int32_t kMaxDepth = OS_XML_NODESTACK - 1;
constexpr int32_t kSaveDepths = 16;
// Counts the terminator: a name of 63 bytes is still saved, one of 64 is not.
constexpr int32_t kSaveName = 64;
constexpr int32_t kSaveText = 1024;
constexpr const char kCdataOpen[] = "<![CDATA[";
constexpr int32_t kCdataOpenLen = 9;
// Ten tabs, printed with the level as both width and precision. Level 3 gives three tabs; at level
// 12 the precision runs out of tabs and the width pads with two spaces in front of the ten.
constexpr const char kTabs[] = "\t\t\t\t\t\t\t\t\t\t";

// Bytes that end an element name; the NUL stands for the end of the copy,
// which is always terminated and holds no NUL before its end.
struct NameEnd {
  bool ab[256];
  constexpr NameEnd() : ab() {
    ab[0] = ab[static_cast<unsigned char>(' ')] = ab[static_cast<unsigned char>('/')] =
        ab[static_cast<unsigned char>('>')] = true;
  }
};
// Built at compile time. The index must be an unsigned char, since a plain char above 127 could be
// negative.
constexpr NameEnd kNameEnd;

// The first a_c at or after a_pc, or the copy's terminator. Short runs are
// the common case between tags, so a few bytes are looked at directly before
// handing the rest to memchr.
inline const char* FindByte(const char* a_pc, const char* a_pcEnd, char a_c) {
  // The end is tested before each byte is read, so a start at or past a_pcEnd simply yields
  // a_pcEnd. After 16 steps a_pc is at most a_pcEnd, which keeps the size given to memchr from
  // going below zero.
  for (int i = 0; i < 16; ++i, ++a_pc) {
    if (a_pc >= a_pcEnd) return a_pcEnd;
    if (*a_pc == a_c) return a_pc;
  }
  const void* pv = std::memchr(a_pc, a_c, static_cast<size_t>(a_pcEnd - a_pc));
  return pv ? static_cast<const char*>(pv) : a_pcEnd;
}

// The first "]]>" at or after a_pc, or NULL.
inline const char* FindCdataEnd(const char* a_pc, const char* a_pcEnd) {
  for (;;) {
    a_pc = FindByte(a_pc, a_pcEnd, ']');
    // Also covers "no ']' found", where FindByte returned a_pcEnd and the difference is 0.
    if (a_pcEnd - a_pc < 3) return nullptr;
    if (a_pc[1] == ']' && a_pc[2] == '>') return a_pc;
    // Advances by one byte, not two, because the end may overlap a run of brackets: in "a]]]>" the
    // bracket at index 1 fails, and the one at index 2 starts the match.
    ++a_pc;
  }
}

// The atoms a text can still make: one per start tag, one per attribute;
// so never more than its '<' that no '/' follows and its '='. The byte after
// a_pcEnd is read: the copy's terminator.
int64_t AtomsAhead(const char* a_pcFrom, const char* a_pcEnd) {
  const unsigned char* pu = reinterpret_cast<const unsigned char*>(a_pcFrom);
  const size_t size = static_cast<size_t>(a_pcEnd - a_pcFrom);
  int64_t ll = 0;
  for (size_t i = 0; i < size; ++i) {
    // For "<a b='1'><c/></a>" this counts "<a", "<c" and one '=', giving 3, exactly the atoms a, b
    // and c. An '=' inside text only makes the estimate larger.
    ll += (pu[i] == '<' && pu[i + 1] != '/') + (pu[i] == '=');
  }
  return ll;
}

// Wider than the set that ends an element name: a tab or line break is blank here, but kNameEnd
// stops only at a space, '/', '>' or the terminator.
inline bool IsBlank(char a_c) { return a_c == ' ' || a_c == '\t' || a_c == '\r' || a_c == '\n'; }

// The zeroing is relied upon: unused atoms must read as zero, and the zeroed last entry of a
// property list marks its end. Returns NULL when the allocation fails.
void* AllocZero(size_t a_size) {
  void* pv = OsMemAlloc(a_size, __FILE__, __LINE__, OS_LOG_MEM, true, nullptr);
  if (pv != nullptr) std::memset(pv, 0, a_size);
  return pv;
}

// Accepts NULL, so the callers can free a block that was never allocated without testing first.
void Free(void* a_pv) {
  if (a_pv != nullptr) OsMemFree(a_pv, __FILE__, __LINE__, OS_LOG_MEM, true);
}

// The room after growing from a_llCurrent to hold at least a_llNeed: by the
// step, or by the current room when that is larger, so that a large
// document costs a few reallocations rather than one per step. -1 when no
// such room fits below INT32_MAX with its one extra entry.
int64_t Grown(int64_t a_llCurrent, int32_t a_lStep, int64_t a_llNeed) {
  // With 256 entries, a step of 256 and a need of 300 the result is 556; with 1000 entries and a
  // need of 1001 it is 2001. The sum is made in 64 bits so that it can be compared with INT32_MAX
  // before it is narrowed.
  const int64_t llStep = a_llCurrent > a_lStep ? a_llCurrent : a_lStep;
  int64_t llNew = a_llNeed + llStep;
  if (llNew >= INT32_MAX) llNew = a_llNeed + a_lStep;
  return llNew < INT32_MAX ? llNew : -1;
}

// Copies up to a_lSize - 1 bytes and terminates.
void CopyCut(char* a_szDst, int32_t a_lSize, const char* a_pc, int32_t a_l) {
  // a_lSize includes the terminator and must be at least 1; a size of 64 keeps at most 63 bytes.
  // The source is a slice of the copy and need not be terminated.
  if (a_l > a_lSize - 1) a_l = a_lSize - 1;
  std::memcpy(a_szDst, a_pc, static_cast<size_t>(a_l));
  a_szDst[a_l] = 0;
}

// Names are short: a plain loop beats a call into the C library.
inline bool NameIs(const char* a_pc, int32_t a_l, const char* a_sz) {
  for (int32_t i = 0; i < a_l; ++i) {
    if (a_pc[i] != a_sz[i]) return false;  // also at the end of a_sz
  }
  // The loop has matched a_l bytes; this refuses a longer a_sz, such as "abc" against the two-byte
  // name "ab".
  return a_sz[a_l] == 0;
}

// Does no bounds check: the caller must have made sure that a_l + 1 bytes fit.
inline void CopyShort(char* a_szDst, const char* a_pc, int32_t a_l) {
  if (a_l > 32) {
    std::memcpy(a_szDst, a_pc, static_cast<size_t>(a_l));
  } else {
    for (int32_t i = 0; i < a_l; ++i) a_szDst[i] = a_pc[i];
  }
  a_szDst[a_l] = 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// COsXmlImpl

COsXmlImpl::COsXmlImpl(COsXml* a_posxmlOwner)
    : m_lState(1),
      m_lCopyCapacity(0),
      m_szCopy(nullptr),
      pod{0, 0, 0},
      m_posxmlatom(nullptr),
      m_posxmlcallbacks(nullptr),
      m_aposxmlatomStack{},
      m_lPiAllocated(0),
      m_lPiInUse(0),
      m_posxmlatomPi(nullptr),
      m_lDispatchCapacity(0),
      m_posxmlTemplate(nullptr),
      m_pvDispatchTable(nullptr),
      m_hmoduleHandlers(nullptr),
      m_lAtomGrowth(kGrowthMin),
      m_lTemplateAtomGrowth(kGrowthMin),
      m_posxmlOwner(a_posxmlOwner),
      m_posfileLookup(nullptr),
      m_lNameTerminator(-1),
      m_lDataTerminator(-1),
      m_cName(0),
      m_cData(0) {}

// Gives back what the object owns. Pointers and counts are reset with each block, so nothing is
// left that refers to freed memory.
void COsXmlImpl::Release() {
  // The template, its records and the object table, freed as allocated.
  cosxmldispatch::Release(this);
  Free(m_szCopy);
  m_szCopy = nullptr;
  m_lCopyCapacity = 0;
  Free(m_posxmlatom);
  m_posxmlatom = nullptr;
  pod = Pod{0, 0, 0};
  Free(m_posxmlatomPi);
  m_posxmlatomPi = nullptr;
  m_lPiAllocated = m_lPiInUse = 0;
  if (m_posfileLookup != nullptr) {
    cosimpl::Delete(m_posfileLookup, __FILE__, __LINE__);
  }
  std::memset(m_aposxmlatomStack, 0, sizeof(m_aposxmlatomStack));
  m_lNameTerminator = m_lDataTerminator = -1;
}

// Atoms beyond those in use are always zero, so only the used ones need
// clearing.
void COsXmlImpl::Forget(bool a_bAtoms) {
  // With a_bAtoms false the old atoms keep their contents although the count drops to 0. The
  // caller must then clear those that the next parse does not overwrite, as DocumentLoad does.
  if (a_bAtoms && m_posxmlatom != nullptr && pod.m_lAtomsInUse > 0) {
    std::memset(m_posxmlatom, 0, sizeof(OsXmlAtom) * static_cast<size_t>(pod.m_lAtomsInUse));
  }
  if (m_posxmlatomPi != nullptr && m_lPiInUse > 0) {
    std::memset(m_posxmlatomPi, 0, sizeof(OsXmlAtom) * static_cast<size_t>(m_lPiInUse));
  }
  pod.m_lAtomsInUse = 0;
  pod.m_lCurrentNode = 0;
  m_lPiInUse = 0;
  std::memset(m_aposxmlatomStack, 0, sizeof(m_aposxmlatomStack));
  // The saved bytes are dropped without being written back, because the copy they belong to is
  // about to be refilled, freed or abandoned.
  m_lNameTerminator = m_lDataTerminator = -1;
}

void COsXmlImpl::DocumentClose() {
  Forget(true);
  // The block itself stays allocated. A capacity of 0 makes the next DocumentLoad free it and
  // allocate a new one, since any length is at least 0.
  m_lCopyCapacity = 0;
  // The states are 1 for no document, 2 after a successful load and 3 after SetSkip.
  m_lState = 1;
}

// Replaces the atom array by a larger one, so pointers and references into the old array end here.
// Parse therefore remembers open elements by index and takes its references after growing.
bool COsXmlImpl::GrowAtoms(const char* a_pcFrom, const char* a_pcEnd) {
  // By the step, or at once to what the rest of the text can make: a large
  // document costs one copy of its atoms, and its last room is not twice
  // what it holds.
  const int64_t llNeed = static_cast<int64_t>(pod.m_lAtomsInUse) + AtomsAhead(a_pcFrom, a_pcEnd);
  const int64_t llStep = static_cast<int64_t>(pod.m_lAllocatedAtoms) + m_lAtomGrowth;
  // With 256 atoms in use and allocated, a step of 256 and 1000 atoms ahead, the need of 1256
  // beats 512 and is used. The text ahead starts at the tag or property being added, so that atom
  // is counted.
  const int64_t llNew = llNeed > llStep ? llNeed : llStep;
  if (llNew >= INT32_MAX) return false;
  // Keeps the byte count from wrapping where size_t is narrow; the + 1 is the spare atom allocated
  // beyond the capacity.
  if (static_cast<uint64_t>(llNew) + 1 > SIZE_MAX / sizeof(OsXmlAtom)) return false;
  OsXmlAtom* pNew = static_cast<OsXmlAtom*>(AllocZero(sizeof(OsXmlAtom) * static_cast<size_t>(llNew + 1)));
  if (pNew == nullptr) return false;
  if (m_posxmlatom != nullptr) {
    // Copies the used atoms; the rest of the new block is already zero. The old array is released
    // only now, so a failed allocation above leaves it as it was.
    std::memcpy(pNew, m_posxmlatom, sizeof(OsXmlAtom) * static_cast<size_t>(pod.m_lAtomsInUse));
    Free(m_posxmlatom);
  }
  m_posxmlatom = pNew;
  pod.m_lAllocatedAtoms = static_cast<int32_t>(llNew);
  return true;
}

bool COsXmlImpl::GrowPi() {
  // The current room is also passed as the need, so the room goes 0, 8, 16, 32.
  const int64_t llNew = Grown(m_lPiAllocated, kPiGrowth, m_lPiAllocated);
  if (llNew < 0) return false;
  const int32_t lNew = static_cast<int32_t>(llNew);
  OsXmlAtom* pNew = static_cast<OsXmlAtom*>(AllocZero(sizeof(OsXmlAtom) * static_cast<size_t>(lNew + 1)));
  if (pNew == nullptr) return false;
  if (m_posxmlatomPi != nullptr) {
    std::memcpy(pNew, m_posxmlatomPi, sizeof(OsXmlAtom) * static_cast<size_t>(m_lPiInUse));
    Free(m_posxmlatomPi);
  }
  m_posxmlatomPi = pNew;
  m_lPiAllocated = lNew;
  return true;
}

// Loads a text in place of the current document. The argument checks come before anything is
// dropped, so a NULL or too short text leaves the current document as it was.
EOSSTS COsXmlImpl::DocumentLoad(const char* a_szDocument, int32_t a_lDocumentLength) {
  if (a_szDocument == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "a_szDocument is null...");
    return OS_STS_FAIL;
  }
  // Tests the length as given, before the cut at a NUL and the skipping of blanks; a text that
  // shrinks below 7 afterwards still goes to Parse.
  if (a_lDocumentLength < 7) {
    OSLOG(OS_LOG_ALWAYS, "a_lDocumentLength is too small...");
    return OS_STS_FAIL;
  }
  // A NUL within the given length ends the document: with a length of 100 and a NUL at 40, n
  // becomes 40.
  const void* pvNul = std::memchr(a_szDocument, 0, static_cast<size_t>(a_lDocumentLength));
  int32_t n = pvNul ? static_cast<int32_t>(static_cast<const char*>(pvNul) - a_szDocument) : a_lDocumentLength;

  // Every atom the parse writes is written whole, so only those of the last
  // document that this one does not reach need clearing afterwards.
  const int32_t lOldAtoms = pod.m_lAtomsInUse;
  // Must come after lOldAtoms is read, as it sets the count to 0.
  Forget(false);

  // Offsets count from the first byte that is not white space.
  int32_t lSkip = 0;
  while (lSkip < n && IsBlank(a_szDocument[lSkip])) ++lSkip;
  // Atom offsets are therefore relative to the trimmed text: behind two leading line feeds, offset
  // 3 is byte 5 of the caller's buffer.
  const char* pcFrom = a_szDocument + lSkip;
  n -= lSkip;

  if (m_szCopy == nullptr || n >= m_lCopyCapacity) {
    // The old capacity is read before it is reset, since it sets the size of the next step. The
    // old copy is freed before the new one is allocated, so a_szDocument must not point into it.
    const int32_t lOldCapacity = m_szCopy != nullptr ? m_lCopyCapacity : 0;
    Free(m_szCopy);
    m_szCopy = nullptr;
    m_lCopyCapacity = 0;
    const int64_t llCapacity = Grown(lOldCapacity, m_lAtomGrowth, n);
    if (llCapacity >= 0) m_szCopy = static_cast<char*>(AllocZero(static_cast<size_t>(llCapacity + 1)));
    if (m_szCopy == nullptr) {
      OSLOG(OS_LOG_ALWAYS, "OsMemAlloc failed...");
      return OS_STS_LOWMEMORY;
    }
    m_lCopyCapacity = static_cast<int32_t>(llCapacity);
  }
  std::memcpy(m_szCopy, pcFrom, static_cast<size_t>(n));
  // Parse depends on this terminator: its name and blank scans have no other bound.
  m_szCopy[n] = 0;

  const EOSSTS eossts = Parse(n);
  const int32_t lNewAtoms = pod.m_lAtomsInUse;
  if (lOldAtoms > lNewAtoms) {
    // If the last document had 500 atoms and this one has 120, atoms 120 to 499 are cleared. This
    // restores the rule that unused atoms are zero, and is done for a failed parse too.
    std::memset(m_posxmlatom + lNewAtoms, 0, sizeof(OsXmlAtom) * static_cast<size_t>(lOldAtoms - lNewAtoms));
  }
  // A failed parse keeps no partial tree: the copy is freed and the atoms are cleared. The caller
  // sees OS_STS_FAIL even when the parse stopped for lack of memory.
  if (eossts != OS_STS_SUCCESS) {
    Free(m_szCopy);
    m_szCopy = nullptr;
    m_lCopyCapacity = 0;
    Forget(true);
    return OS_STS_FAIL;
  }
  pod.m_lCurrentNode = 0;
  // Atom 0 is the first start tag, because processing instructions go to their own array. The
  // array no longer moves once Parse is done, so the stack can hold pointers.
  m_aposxmlatomStack[0] = &m_posxmlatom[0];
  m_lState = 2;
  return OS_STS_SUCCESS;
}

// One pass over the copy. Every read is bounded by n; the copy's terminator
// at n stops the unbounded byte scans.
EOSSTS COsXmlImpl::Parse(int32_t a_n) {
  const int32_t n = a_n;
  char* const s = m_szCopy;
  const char* const pcEnd = s + n;
  // p is the read position and d the index of the innermost open element, -1 when none is open.
  // The three arrays below are valid for indexes 0 to d.
  int32_t p = 0;
  int32_t d = -1;
  int32_t alOpen[OS_XML_NODESTACK];      // atom index of each open element
  int32_t alCdata[OS_XML_NODESTACK];     // length of its CDATA text, or -1
  int32_t alCdataEnd[OS_XML_NODESTACK];  // where its last CDATA section ended

#define XML_ABORT(...)                 \
  do {                                 \
    OSLOG(OS_LOG_ALWAYS, __VA_ARGS__); \
    return OS_STS_FAIL;                \
  } while (0)

  if (n < 1 || s[0] != '<') XML_ABORT("XML abort...first char not <");

  while (p < n) {
    // Text between tags makes no atom. It becomes part of the enclosing element's data when the
    // closing tag sets the length; outside an element it is passed over.
    const char* pcLt = FindByte(s + p, pcEnd, '<');
    if (pcLt == pcEnd) break;
    p = static_cast<int32_t>(pcLt - s);
    // When '<' is the last byte this reads the terminator. That falls through to the start tag
    // case, where the empty name is refused.
    const char c = s[p + 1];

    if (c == '!') {
      // CDATA is the one "<!" construct accepted, so a comment or a DOCTYPE makes the load fail.
      if (p + kCdataOpenLen >= n || std::memcmp(s + p, kCdataOpen, kCdataOpenLen) != 0) {
        XML_ABORT("XML abort...invalid CDATA section. pos=<%d>", p);
      }
      // Needed before alOpen[d] is used below.
      if (d < 0) XML_ABORT("XML abort...CDATA section outside an element. pos=<%d>", p);
      const int32_t lFrom = p + kCdataOpenLen;
      const char* pvEnd = FindCdataEnd(s + lFrom, pcEnd);
      if (pvEnd == nullptr) {
        m_posxmlatom[alOpen[d]].szData = lFrom;
        // Leaving the loop with d still at 0 or more makes the nesting check at the end refuse the
        // document.
        break;  // the element stays open
      }
      const int32_t lEnd = static_cast<int32_t>(static_cast<const char*>(pvEnd) - s);
      // A text holding "]]>" is written as sections that follow each other
      // ("]]]]><![CDATA[>"): they are joined in the copy into one section, so
      // the element's text is all of them.
      bool bJoin = alCdata[d] >= 0;
      // Sections are joined when nothing but blanks lies between them; those blanks are dropped.
      // Otherwise the element's data starts anew at this section.
      for (int32_t j = bJoin ? alCdataEnd[d] : p; bJoin && j < p; ++j) bJoin = IsBlank(s[j]);
      if (bJoin) {
        OsXmlAtom& a = m_posxmlatom[alOpen[d]];
        // In "<a><![CDATA[x]]]]><![CDATA[>y]]></a>" the first text is "x]]", offset 12 and length
        // 3. The second, ">y" at 27, moves to 15, and the joined text is "x]]>y" with length 5.
        const int32_t lTo = a.szData + alCdata[d];
        // The ranges can overlap when the second text is longer than the gap it moves across,
        // hence memmove.
        std::memmove(s + lTo, s + lFrom, static_cast<size_t>(lEnd - lFrom));
        alCdata[d] += lEnd - lFrom;
        // Puts the end mark straight behind the joined text, where NodeGetText and DocumentSave
        // expect three closing bytes when they include the CDATA marks.
        std::memcpy(s + a.szData + alCdata[d], "]]>", 3);
      } else {
        m_posxmlatom[alOpen[d]].szData = lFrom;
        alCdata[d] = lEnd - lFrom;
      }
      p = lEnd + 3;
      // This is the place behind the section as it was read, not behind the joined text, so the
      // next test for blanks does not look at bytes left over from the move.
      alCdataEnd[d] = p;
      continue;
    }

    if (c == '/') {
      if (d < 0) XML_ABORT("XML abort...more closing tags than opens. pos=<%d>", p);
      const char* pcGt = FindByte(s + p + 2, pcEnd, '>');
      if (pcGt == pcEnd || pcGt == s + p + 2) {
        XML_ABORT("XML abort...didn't find '>' in closing tag.  pos=<%d>", p);
      }
      OsXmlAtom& a = m_posxmlatom[alOpen[d]];
      // The length of the opening name decides where '>' must stand, so "</a >" does not close
      // "<a>". The range test has to come before s[lEnd] is read and the names are compared.
      const int32_t lEnd = p + 2 + a.lName;
      if (lEnd >= n) XML_ABORT("XML abort...ran out of buffer.  pos=<%d>", p);
      if (s[lEnd] != '>' || std::memcmp(s + p + 2, s + a.szName, static_cast<size_t>(a.lName)) != 0) {
        XML_ABORT("XML abort...tags out of synch (closing doesn't match opening) %d %d %d %.64s", a.szName, p + 2, n,
                  s);
      }
      // Without CDATA the data is everything between the two tags, nested markup included: in
      // "<a><b>x</b></a>" the data of a runs from 3 to 11, the 8 bytes "<b>x</b>".
      a.lData = alCdata[d] >= 0 ? alCdata[d] : p - a.szData;
      --d;
      p = lEnd + 1;
      continue;
    }

    // The name starts right behind "<?", so the target becomes part of the first one: "<?xml
    // version='1.0' encoding='utf-8'?>" gives "xml version" and "encoding". PiGetProperty has to
    // be asked for these names.
    if (c == '?') {
      int32_t j = p + 2;
      for (;;) {
        const char* pcEq = FindByte(s + j, pcEnd, '=');
        if (pcEq == pcEnd || pcEq == s + j) XML_ABORT("XML abort...didn't find '=' in property name. pos=<%d>", j);
        const int32_t k = static_cast<int32_t>(pcEq - s);
        if (k + 1 >= n || s[k + 1] != '\'') XML_ABORT("XML abort...expected single quote. pos=<%d>", k);
        const int32_t v = k + 2;
        const char* pcQ = FindByte(s + v, pcEnd, '\'');
        // An empty value is refused as well as a missing closing quote; the same holds for
        // attributes of elements.
        if (pcQ == pcEnd || pcQ == s + v) {
          XML_ABORT("XML abort...didn't find ending single quote in property. pos=<%d>", v);
        }
        // Processing instructions collect in an array of their own, so they shift no atom index.
        // Properties of several instructions follow each other there.
        if (m_lPiInUse >= m_lPiAllocated && !GrowPi()) XML_ABORT("XML abort...out of memory. pos=<%d>", j);
        OsXmlAtom& a = m_posxmlatomPi[m_lPiInUse];
        a.eosxmltype = OS_XML_TYPE_PROPERTY;
        a.lDepth = 0;
        a.lIndex = m_lPiInUse++;
        a.szName = j;
        a.lName = k - j;
        a.szData = v;
        a.lData = static_cast<int32_t>(pcQ - s) - v;
        const int32_t i = static_cast<int32_t>(pcQ - s) + 1;
        // One space announces another property; otherwise "?>" must follow at once.
        if (i < n && s[i] == ' ') {
          j = i + 1;
          continue;
        }
        if (i >= n || s[i] != '?') XML_ABORT("XML abort...expected '?' character. pos=<%d>", i);
        if (i + 1 >= n || s[i + 1] != '>') XML_ABORT("XML abort...expected '>'. pos=<%d>", i + 1);
        p = i + 2;
        break;
      }
      continue;
    }

    // A start tag.
    if (d + 1 > kMaxDepth) XML_ABORT("XML abort...exceeded max tag depth. pos=<%d>", p);
    int32_t i = p + 1;
    while (!kNameEnd.ab[static_cast<unsigned char>(s[i])]) ++i;
    // i == p + 1 means an empty name. i >= n means that the name ran into the terminator and the
    // tag has no end.
    if (i == p + 1 || i >= n) XML_ABORT("XML abort...can't find ' ' or '>' or '/>' in tag. pos=<%d>", p);
    if (pod.m_lAtomsInUse >= pod.m_lAllocatedAtoms && !GrowAtoms(s + p, pcEnd)) {
      XML_ABORT("XML abort...out of memory. pos=<%d>", p);
    }
    // Kept as an index because the properties that follow may grow the array and move it.
    const int32_t lTag = pod.m_lAtomsInUse++;
    {
      OsXmlAtom& a = m_posxmlatom[lTag];
      a.eosxmltype = OS_XML_TYPE_TAG;
      a.lDepth = d + 1;
      a.lIndex = lTag;
      a.szName = p + 1;
      a.lName = i - (p + 1);
      a.szData = 0;
      a.lData = 0;
      a.pCallbacks = nullptr;
    }
    char e = s[i];
    while (e == ' ') {
      // The first separator must be a space; further blanks, line breaks included, may follow it.
      int32_t j = i + 1;
      while (IsBlank(s[j])) ++j;
      const char* pcEq = FindByte(s + j, pcEnd, '=');
      if (pcEq == pcEnd || pcEq == s + j) XML_ABORT("XML abort...can't find '=' in property. pos=<%d>", j);
      const int32_t k = static_cast<int32_t>(pcEq - s);
      if (k + 1 >= n || s[k + 1] != '\'') {
        XML_ABORT("XML abort...can't find ' after '=' in property (spaces after = not allowed). pos=<%d>", k);
      }
      const int32_t v = k + 2;
      const char* pcQ = FindByte(s + v, pcEnd, '\'');
      if (pcQ == pcEnd || pcQ == s + v) XML_ABORT("XML abort...can't find closing ' in property data.  pos=<%d>", v);
      if (pod.m_lAtomsInUse >= pod.m_lAllocatedAtoms && !GrowAtoms(s + j, pcEnd)) {
        XML_ABORT("XML abort...out of memory. pos=<%d>", j);
      }
      OsXmlAtom& a = m_posxmlatom[pod.m_lAtomsInUse];
      a.eosxmltype = OS_XML_TYPE_PROPERTY;
      // A property has the depth of its own element and stands directly behind it. The searches
      // for children, siblings and properties all rest on this layout.
      a.lDepth = d + 1;
      a.lIndex = pod.m_lAtomsInUse++;
      a.szName = j;
      a.lName = k - j;
      a.szData = v;
      a.pCallbacks = nullptr;
      i = static_cast<int32_t>(pcQ - s);
      a.lData = i - v;
      ++i;
      e = s[i];  // the terminator when i == n
      if (e != ' ' && e != '>' && e != '/') {
        XML_ABORT("XML abort...expected closing bracket '>' or '/>'.  pos=<%d>", i);
      }
    }
    // Taken afresh, as GrowAtoms may have moved the array while the properties were read.
    OsXmlAtom& a = m_posxmlatom[lTag];
    if (e == '>') {
      ++d;
      // The element becomes the innermost open one. Its data starts behind '>', and its length
      // stays 0 until the closing tag is met.
      alOpen[d] = lTag;
      alCdata[d] = -1;
      a.szData = i + 1;
      p = i + 1;
    } else {
      // "/" and whatever byte follows it; the data never starts past the end.
      a.szData = i + 2 <= n ? i + 2 : n;
      // The element is complete and is not pushed: d stays as it is, so the next start tag at this
      // level becomes its sibling.
      a.lData = 0;
      p = i + 2;
    }
  }
#undef XML_ABORT

  // Reached with an element open when a closing tag is missing or a CDATA section has no end.
  if (d >= 0) {
    OSLOG(OS_LOG_ALWAYS, "XML abort...nesting problem in document.");
    return OS_STS_FAIL;
  }
  // Happens when the text holds nothing but processing instructions. DocumentLoad needs atom 0 to
  // exist.
  if (pod.m_lAtomsInUse == 0) {
    OSLOG(OS_LOG_ALWAYS, "XML abort...no element in document.");
    return OS_STS_FAIL;
  }
  return OS_STS_SUCCESS;
}

// Returns the top of the position stack. NULL can mean no document or an empty entry; the callers
// ask IsLoaded to choose between OS_STS_FAIL and OS_STS_ENDOFLIST.
OsXmlAtom* COsXmlImpl::NodeGetOsXmlAtom() {
  if (!IsLoaded()) {
    OSLOG(OS_LOG_ALWAYS, "Must call COsXmlImpl::Load first...");
    return nullptr;
  }
  if (pod.m_lCurrentNode < 0 || pod.m_lCurrentNode > kMaxDepth) return nullptr;
  return m_aposxmlatomStack[pod.m_lCurrentNode];
}

// Returns the position saved one entry below the top. That is the XML parent when the caller
// pushed and then went to a child; the tree itself is not consulted. NULL on the lowest entry.
OsXmlAtom* COsXmlImpl::NodeGetParentOsXmlAtom() {
  if (pod.m_lCurrentNode < 0 || pod.m_lCurrentNode > kMaxDepth) {
    OSLOG(OS_LOG_ALWAYS, "pod.m_lCurrentNode is in trouble...%d", pod.m_lCurrentNode);
    return nullptr;
  }
  if (pod.m_lCurrentNode == 0) return nullptr;
  return m_aposxmlatomStack[pod.m_lCurrentNode - 1];
}

char* COsXmlImpl::NodeGetNameInPlace() {
  OsXmlAtom* pa = NodeGetOsXmlAtom();
  if (pa == nullptr) return nullptr;
  // There is room for one saved byte, so an earlier name must be restored before the next one is
  // terminated.
  NodeRestoreName();
  m_lNameTerminator = pa->szName + pa->lName;
  m_cName = m_szCopy[m_lNameTerminator];
  // Overwrites the byte behind the name, such as the space in "<a b='1'>". NodeRestoreName has to
  // put it back before that part of the copy is read as markup again.
  m_szCopy[m_lNameTerminator] = 0;
  return m_szCopy + pa->szName;
}

void COsXmlImpl::NodeRestoreName() {
  if (m_lNameTerminator >= 0 && m_szCopy != nullptr) m_szCopy[m_lNameTerminator] = m_cName;
  // -1 means nothing is pending, so a second call changes nothing.
  m_lNameTerminator = -1;
}

// Same scheme as for the name, with its own saved byte, so a name and a data pointer can be held
// together. The byte replaced is the one behind the data, such as the '<' of the closing tag or
// the first ']' of "]]>".
char* COsXmlImpl::NodeGetData() {
  OsXmlAtom* pa = NodeGetOsXmlAtom();
  if (pa == nullptr) return nullptr;
  NodeRestoreData();
  m_lDataTerminator = pa->szData + pa->lData;
  m_cData = m_szCopy[m_lDataTerminator];
  m_szCopy[m_lDataTerminator] = 0;
  return m_szCopy + pa->szData;
}

void COsXmlImpl::NodeRestoreData() {
  if (m_lDataTerminator >= 0 && m_szCopy != nullptr) m_szCopy[m_lDataTerminator] = m_cData;
  m_lDataTerminator = -1;
}

// Skips deeper atoms, which are descendants, and properties of equal depth, which are the node's
// own; a shallower atom ends the parent. In "<r><a x='1'><b/></a><c/></r>" the atoms r, a, x, b, c
// have depths 0, 1, 1, 2, 1, and the search from a (1) gives c (4).
int32_t COsXmlImpl::NextSiblingIndex(int32_t a_l) const {
  const int32_t lDepth = m_posxmlatom[a_l].lDepth;
  for (int32_t i = a_l + 1; i < pod.m_lAtomsInUse; ++i) {
    const OsXmlAtom& a = m_posxmlatom[i];
    if (a.lDepth < lDepth) return -1;
    if (a.lDepth == lDepth && a.eosxmltype == OS_XML_TYPE_TAG) return i;
  }
  return -1;
}

// Steps over the node's own properties; the next atom is a child only if it is one level deeper.
// In "<r><a x='1'><b/></a><c/></r>" the search from a (1) passes x (2) and gives b (3), while c
// gives -1.
int32_t COsXmlImpl::FirstChildIndex(int32_t a_l) const {
  const int32_t lDepth = m_posxmlatom[a_l].lDepth;
  int32_t i = a_l + 1;
  while (i < pod.m_lAtomsInUse && m_posxmlatom[i].lDepth == lDepth &&
         m_posxmlatom[i].eosxmltype == OS_XML_TYPE_PROPERTY) {
    ++i;
  }
  if (i < pod.m_lAtomsInUse && m_posxmlatom[i].lDepth == lDepth + 1 && m_posxmlatom[i].eosxmltype == OS_XML_TYPE_TAG) {
    return i;
  }
  return -1;
}

// a_lAtom is a fixed place in the atom array, not a search start: 1 is the first attribute of the
// first element. The atom there must be a property at depth 0 with exactly this name and a value
// of 20 characters.
int64_t COsXmlImpl::TaskGetAttribute(const char* a_szName, int32_t a_lAtom) {
  if (a_szName == nullptr || !IsLoaded() || a_lAtom < 0 || a_lAtom >= pod.m_lAtomsInUse ||
      m_posxmlatom[a_lAtom].eosxmltype != OS_XML_TYPE_PROPERTY || m_posxmlatom[a_lAtom].lDepth != 0 ||
      m_posxmlatom[a_lAtom].lName != static_cast<int32_t>(std::strlen(a_szName)) ||
      std::memcmp(m_szCopy + m_posxmlatom[a_lAtom].szName, a_szName,
                  static_cast<size_t>(m_posxmlatom[a_lAtom].lName)) != 0 ||
      m_posxmlatom[a_lAtom].lData != 20) {
    OSTRACE(OS_LOG_TRACE, "***INVALID XML TASK - '%s' attrib missing, invalid or not element %d",
            a_szName ? a_szName : "", a_lAtom);
    return -1;
  }
  const char* pc = m_szCopy + m_posxmlatom[a_lAtom].szData;
  uint64_t u64 = 0;
  for (int32_t i = 0; i < 20; ++i) {
    if (pc[i] < '0' || pc[i] > '9') {
      OSTRACE(OS_LOG_TRACE, "***INVALID XML TASK - '%s' must contain only digits (%d)", a_szName, i);
      return -1;
    }
    // The value is zero-padded decimal: "00000000000000000042" gives 42.
    u64 = u64 * 10 + static_cast<uint64_t>(pc[i] - '0');
  }
  return static_cast<int64_t>(u64);
}

EOSSTS COsXmlImpl::DocumentSave(const char* a_szFile, bool a_bCompact, const char* a_szDocument,
                                int32_t a_lDocumentLength) {
  COsFile* posfile = OsMemNew(COsFile);
  if (posfile == nullptr) {
    OSLOG(OS_LOG_ERROR, "OsMemNew failed...");
    return OS_STS_FAIL;
  }
  EOSSTS eossts = posfile->Open(a_szFile, OS_FILEOPEN_CREATE, OS_FILEACCESS_WRITE, OS_FILESHARE_WRITE);
  if (eossts != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "Open failed...");
    OsMemDelete(posfile);
    return eossts;
  }
  // A given text is loaded into this object, replacing its document, and is closed again at the
  // end. Without one, the tree under the current node is written and stays loaded.
  const bool bGiven = a_szDocument != nullptr && a_szDocument[0] != 0 && a_lDocumentLength != 0;
  if (bGiven) {
    eossts = DocumentLoad(a_szDocument, a_lDocumentLength);
    if (eossts != OS_STS_SUCCESS) {
      OSLOG(OS_LOG_ERROR, "DocumentLoad failed...");
      posfile->Close();
      OsMemDelete(posfile);
      return eossts;
    }
  }

  OsXmlAtom* pa = NodeGetOsXmlAtom();
  if (pa == nullptr) {
    eossts = OS_STS_FAIL;
  } else {
    // The walk starts at the current node, which is the first element right after a load. Levels
    // below are counted from it, so rd is 0 for the start node whatever its depth.
    const int32_t lStart = pa->lIndex;
    const int32_t lBase = pa->lDepth;
    // The per-depth tables hold 16 levels; a deeper tree is refused whole.
    for (int32_t i = lStart + 1; i < pod.m_lAtomsInUse && m_posxmlatom[i].lDepth > lBase; ++i) {
      if (m_posxmlatom[i].lDepth - lBase >= kSaveDepths) {
        OSLOG(OS_LOG_ERROR, "DocumentSave failed, nested deeper than %d...", kSaveDepths);
        eossts = OS_STS_FAIL;
        break;
      }
    }
    if (pa->lName >= kSaveName) {
      OSLOG(OS_LOG_ERROR, "DocumentSave failed, name too long...<%d>", pa->lName);
      eossts = OS_STS_FAIL;
    }
    if (eossts == OS_STS_SUCCESS) {
      char aszName[kSaveDepths][kSaveName];
      int32_t alAtom[kSaveDepths];
      // Records whether the open element at each level had children, which decides how it is
      // closed.
      bool abChild[kSaveDepths];
      char* szText = static_cast<char*>(AllocZero(kSaveText));
      const char* szEol = a_bCompact ? "" : "\r\n";
      int32_t rd = 0;
      int32_t l = lStart;
      bool bOpen = true;
      while (bOpen) {
        const OsXmlAtom& a = m_posxmlatom[l];
        if (a.lName >= kSaveName) break;  // ends the walk
        CopyCut(aszName[rd], kSaveName, m_szCopy + a.szName, a.lName);
        alAtom[rd] = l;
        abChild[rd] = false;
        if (a_bCompact) {
          posfile->Printf("<%s", aszName[rd]);
        } else {
          posfile->Printf("%*.*s<%s", rd, rd, kTabs, aszName[rd]);
        }
        // Writes the attributes that directly follow the element, fewer than OS_XML_PROPERTYLIST
        // of them. Names are cut to 63 bytes and values to 255.
        for (int32_t i = l + 1; i < pod.m_lAtomsInUse && m_posxmlatom[i].lDepth == a.lDepth &&
                                m_posxmlatom[i].eosxmltype == OS_XML_TYPE_PROPERTY && i - l < OS_XML_PROPERTYLIST;
             ++i) {
          char szPropName[64];
          char szPropValue[256];
          const OsXmlAtom& ap = m_posxmlatom[i];
          CopyCut(szPropName, sizeof(szPropName), m_szCopy + ap.szName, ap.lName);
          CopyCut(szPropValue, sizeof(szPropValue), m_szCopy + ap.szData, ap.lData);
          posfile->Printf(" %s='%s'", szPropName, szPropValue);
        }
        posfile->Printf(">");
        const int32_t lChild = FirstChildIndex(l);
        if (lChild >= 0) {
          posfile->Printf("%s", szEol);
          // The data of an element with children is their markup, which the walk writes piece by
          // piece; closing it must not write that data again.
          abChild[rd] = true;
          ++rd;
          l = lChild;
          continue;
        }
        // Close elements until a sibling opens or the start node is reached.
        for (;;) {
          // Stops before a sibling is looked for, so the siblings of the start node are not
          // written.
          if (rd == 0) {
            bOpen = false;
            break;
          }
          if (!abChild[rd]) {
            const OsXmlAtom& ac = m_posxmlatom[alAtom[rd]];
            int32_t lLen = ac.lData;
            int32_t lFrom = ac.szData;
            // The data offset points behind "<![CDATA[", so the nine bytes in front tell whether
            // the text was a section. The first test keeps that read inside the copy. A 5-byte
            // text then grows to 17 with its marks.
            if (lFrom >= kCdataOpenLen + 1 &&
                std::memcmp(m_szCopy + lFrom - kCdataOpenLen, kCdataOpen, kCdataOpenLen) == 0) {
              lFrom -= kCdataOpenLen;
              lLen += kCdataOpenLen + 3;
            }
            // A text that does not fit with its terminator is left out rather than cut, which
            // could lose the "]]>".
            if (szText == nullptr || lLen >= kSaveText) lLen = 0;
            if (szText != nullptr) CopyCut(szText, kSaveText, m_szCopy + lFrom, lLen);
            posfile->Printf("%s</%s>%s", szText ? szText : "", aszName[rd], szEol);
          } else if (a_bCompact) {
            posfile->Printf("</%s>", aszName[rd]);
          } else {
            posfile->Printf("%*.*s</%s>%s", rd, rd, kTabs, aszName[rd], szEol);
          }
          // A sibling takes over this level's entries in the tables. Without one, the level is
          // finished and the loop goes on to close the element above.
          const int32_t lNext = NextSiblingIndex(alAtom[rd]);
          if (lNext >= 0) {
            l = lNext;
            break;
          }
          --rd;
        }
      }
      // Closes the start node, which the loop leaves open; no line end follows.
      posfile->Printf("</%s>", aszName[0]);
      Free(szText);
    }
  }
  if (bGiven) DocumentClose();
  const EOSSTS eosstsClose = posfile->Close();
  OsMemDelete(posfile);
  // An earlier failure is kept; the result of Close counts only when the rest succeeded.
  if (eossts == OS_STS_SUCCESS) eossts = eosstsClose;
  return eossts;
}

// ---------------------------------------------------------------------------
// COsXml

COsXml::COsXml() : m_posxmlimpl(nullptr) {
  m_posxmlimpl = cosimpl::New<COsXmlImpl>(__FILE__, __LINE__, "COsXmlImpl", this);
}

COsXml::~COsXml() {
  if (m_posxmlimpl == nullptr) return;
  // Release works on the object's fields, so it has to run before Delete.
  m_posxmlimpl->Release();
  cosimpl::Delete(m_posxmlimpl, __FILE__, __LINE__);
}

EOSSTS COsXml::DocumentLoad(const char* a_szDocument) {
  COSIMPL_OR_RETURN(m_posxmlimpl, OS_LOG_ALWAYS, "xml>>> m_posxmlimpl is null...", OS_STS_FAIL);
  if (a_szDocument == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "a_szDocument is null...");
    return OS_STS_FAIL;
  }
  const size_t size = std::strlen(a_szDocument);
  // The length is an int32_t further down, so a longer text is clamped to INT32_MAX instead of
  // turning negative.
  return m_posxmlimpl->DocumentLoad(a_szDocument, size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(size));
}

EOSSTS COsXml::DocumentLoadBuffer(const char* a_szDocument, int32_t a_lDocumentLength) {
  COSIMPL_OR_RETURN(m_posxmlimpl, OS_LOG_ALWAYS, "xml>>> m_posxmlimpl is null...", OS_STS_FAIL);
  return m_posxmlimpl->DocumentLoad(a_szDocument, a_lDocumentLength);
}

EOSSTS COsXml::DocumentClose() {
  COSIMPL_OR_RETURN(m_posxmlimpl, OS_LOG_ALWAYS, "xml>>> m_posxmlimpl is null...", OS_STS_FAIL);
  m_posxmlimpl->DocumentClose();
  return OS_STS_SUCCESS;
}

EOSSTS COsXml::DocumentSave(const char* a_szFile, uint8_t a_bCompact, const char* a_szDocument,
                            int32_t a_lDocumentLength) {
  COSIMPL_OR_RETURN(m_posxmlimpl, OS_LOG_ALWAYS, "xml>>> m_posxmlimpl is null...", OS_STS_FAIL);
  return m_posxmlimpl->DocumentSave(a_szFile, a_bCompact != 0, a_szDocument, a_lDocumentLength);
}

namespace {
const char* TypeName(int32_t a_l) {
  switch (a_l) {
    case OS_XML_TYPE_UNDEFINED: return "OS_XML_TYPE_UNDEFINED";
    case OS_XML_TYPE_TAG: return "OS_XML_TYPE_TAG";
    case OS_XML_TYPE_PROPERTY: return "OS_XML_TYPE_PROPERTY";
    case OS_XML_TYPE_TEXT: return "OS_XML_TYPE_TEXT";
    case OS_XML_TYPE_LAST: return "OS_XML_TYPE_LAST";
    default: return "<<invalid>>";
  }
}
constexpr const char kDashes[] = "-------------------------------------------------------";
}  // namespace

// Writes to standard output, not to the log, and changes nothing in the document.
void COsXml::DumpAtoms() {
  COSIMPL_OR_RETURN(m_posxmlimpl, OS_LOG_ALWAYS, "xml>>> m_posxmlimpl is null...");
  COsXmlImpl* p = m_posxmlimpl;
  std::printf("pod.m_lAllocatedAtoms=%d\n", p->pod.m_lAllocatedAtoms);
  std::printf("pod.m_lAtomsInUse=%d\n", p->pod.m_lAtomsInUse);
  for (int32_t i = 0; i < p->pod.m_lAtomsInUse; ++i) {
    const OsXmlAtom& a = p->m_posxmlatom[i];
    std::printf("\nAtom %d:\n%s\n", i, kDashes);
    std::printf("OsXmlAtom : this=0x%p\n", static_cast<const void*>(&a));
    std::printf("eosxmltype=%s\n", TypeName(a.eosxmltype));
    std::printf("lDepth=%d lIndex=%d\n", a.lDepth, a.lIndex);
    if (p->m_szCopy != nullptr) {
      // Names and data are slices of the copy without terminators of their own, so the length is
      // passed as the precision.
      std::printf("szName,lName=%d,%d \"%.*s\"\n", a.szName, a.lName, a.lName, p->m_szCopy + a.szName);
      std::printf("szData,lData=%d,%d \"%.*s\"\n", a.szData, a.lData, a.lData, p->m_szCopy + a.szData);
    } else {
      std::printf("szName,lName=%d (szData=null)\n", a.szName);
      std::printf("szData,lData=%d (szData=null)\n", a.szData);
    }
    const OsXmlCallbacks* pc = a.pCallbacks;
    if (pc != nullptr) {
      std::printf("pCallbacks=%s%p:\n", "0x", static_cast<const void*>(pc));
      std::printf("\tpvObjectEnter=%s%p\tosxmlcallbackfunctionEnter=%s%p\n", "0x", pc->pvObjectEnter, "0x",
                  reinterpret_cast<void*>(pc->osxmlcallbackfunctionEnter));
      std::printf("\tpvObjectExit =%s%p\tosxmlcallbackfunctionExit =%s%p\n", "0x", pc->pvObjectExit, "0x",
                  reinterpret_cast<void*>(pc->osxmlcallbackfunctionExit));
      std::printf("\tpvObjectUnknown =%s%p\tosxmlcallbackfunctionUnknown =%s%p\n", "0x", pc->pvObjectUnknown, "0x",
                  reinterpret_cast<void*>(pc->osxmlcallbackfunctionUnknown));
      std::printf("\tpvObjectUnordered =%s%p\tosxmlcallbackfunctionUnordered =%s%p\n", "0x", pc->pvObjectUnordered,
                  "0x", reinterpret_cast<void*>(pc->osxmlcallbackfunctionUnordered));
      std::printf("\n\tpvNameArg=%s%p\n", "0x", reinterpret_cast<void*>(pc->pvNameArg));
    } else {
      std::printf("pCallbacks=null\n");
    }
    std::printf("%s\n\n", kDashes);
  }
}

int32_t COsXml::GetState() {
  COSIMPL_OR_RETURN(m_posxmlimpl, OS_LOG_ALWAYS, "xml>>> m_posxmlimpl is null...", 0);
  return m_posxmlimpl->m_lState;
}

EOSSTS COsXml::SetSkip() {
  COSIMPL_OR_RETURN(m_posxmlimpl, OS_LOG_ALWAYS, "xml>>> m_posxmlimpl is null...", OS_STS_FAIL);
  // Only logs: the state becomes 3 even if a document is loaded, and nothing of that document is
  // released here.
  if (m_posxmlimpl->m_lState != 1) OSLOG(OS_LOG_ERROR, "Setting to skip something that wasn't free...");
  m_posxmlimpl->m_lState = 3;
  return OS_STS_SUCCESS;
}

// Counts elements and attributes together; properties of processing instructions are not included.
int32_t COsXml::GetAtomCount() {
  COSIMPL_OR_RETURN(m_posxmlimpl, OS_LOG_ALWAYS, "xml>>> m_posxmlimpl is null...", 0);
  return m_posxmlimpl->pod.m_lAtomsInUse;
}

// Returns the former step. A count below 256 is ignored, so passing 0 just reads the setting. The
// step also sizes the copy of the text.
int32_t COsXml::SetAtomGrowth(int32_t a_lCount) {
  COSIMPL_OR_RETURN(m_posxmlimpl, OS_LOG_ALWAYS, "xml>>> m_posxmlimpl is null...", 0);
  const int32_t lOld = m_posxmlimpl->m_lAtomGrowth;
  if (a_lCount >= kGrowthMin) m_posxmlimpl->m_lAtomGrowth = a_lCount;
  return lOld;
}

int32_t COsXml::SetTemplateAtomGrowth(int32_t a_lCount) {
  COSIMPL_OR_RETURN(m_posxmlimpl, OS_LOG_ALWAYS, "xml>>> m_posxmlimpl is null...", 0);
  const int32_t lOld = m_posxmlimpl->m_lTemplateAtomGrowth;
  if (a_lCount >= kGrowthMin) m_posxmlimpl->m_lTemplateAtomGrowth = a_lCount;
  return lOld;
}

namespace {
// The node operations' common check: 1 without a document.
bool NotLoaded(const COsXmlImpl* a_p) {
  if (!a_p->IsLoaded()) {
    OSLOG(OS_LOG_ALWAYS, "Must call COsXmlImpl::Load first...");
    return true;
  }
  return false;
}
}  // namespace

// Returns to the first element and forgets the positions saved by NodePush.
EOSSTS COsXml::NodeReset() {
  COSIMPL_OR_RETURN(m_posxmlimpl, OS_LOG_ALWAYS, "xml>>> m_posxmlimpl is null...", OS_STS_FAIL);
  COsXmlImpl* p = m_posxmlimpl;
  if (NotLoaded(p)) return OS_STS_FAIL;
  std::memset(p->m_aposxmlatomStack, 0, sizeof(p->m_aposxmlatomStack));
  p->pod.m_lCurrentNode = 0;
  p->m_aposxmlatomStack[0] = &p->m_posxmlatom[0];
  return OS_STS_SUCCESS;
}

// Duplicates the top entry, so later moves change the duplicate and NodePop brings back the saved
// place. To visit children: NodePush, NodeFirstChild, NodeNextSibling until the end of the list,
// NodePop.
EOSSTS COsXml::NodePush() {
  COSIMPL_OR_RETURN(m_posxmlimpl, OS_LOG_ALWAYS, "xml>>> m_posxmlimpl is null...", OS_STS_FAIL);
  COsXmlImpl* p = m_posxmlimpl;
  if (NotLoaded(p)) return OS_STS_FAIL;
  const int32_t lTop = p->pod.m_lCurrentNode;
  // The new entry goes to lTop + 1, so the last index must still be free.
  if (lTop < 0 || lTop >= kMaxDepth) {
    OSLOG(OS_LOG_ALWAYS, "pod.m_lCurrentNode is in trouble...%d", lTop);
    return OS_STS_LOWMEMORY;
  }
  if (p->m_aposxmlatomStack[lTop] == nullptr) return OS_STS_ENDOFLIST;
  p->m_aposxmlatomStack[lTop + 1] = p->m_aposxmlatomStack[lTop];
  p->pod.m_lCurrentNode = lTop + 1;
  return OS_STS_SUCCESS;
}

EOSSTS COsXml::NodePop() {
  COSIMPL_OR_RETURN(m_posxmlimpl, OS_LOG_ALWAYS, "xml>>> m_posxmlimpl is null...", OS_STS_FAIL);
  COsXmlImpl* p = m_posxmlimpl;
  if (NotLoaded(p)) return OS_STS_FAIL;
  const int32_t lTop = p->pod.m_lCurrentNode;
  if (lTop < 0 || lTop > kMaxDepth) {
    OSLOG(OS_LOG_ALWAYS, "pod.m_lCurrentNode is in trouble...%d", lTop);
    return OS_STS_LOWMEMORY;
  }
  // Popping the lowest entry succeeds and keeps the position, so surplus pops are not reported.
  if (lTop == 0) return OS_STS_SUCCESS;
  p->m_aposxmlatomStack[lTop] = nullptr;
  p->pod.m_lCurrentNode = lTop - 1;
  return OS_STS_SUCCESS;
}

EOSSTS COsXml::NodeNextSibling() {
  COSIMPL_OR_RETURN(m_posxmlimpl, OS_LOG_ALWAYS, "xml>>> m_posxmlimpl is null...", OS_STS_FAIL);
  COsXmlImpl* p = m_posxmlimpl;
  OsXmlAtom* pa = p->NodeGetOsXmlAtom();
  // Without a current atom, a loaded document means that this stack entry is empty; otherwise
  // there is no document at all.
  if (pa == nullptr) return p->IsLoaded() ? OS_STS_ENDOFLIST : OS_STS_FAIL;
  const int32_t l = p->NextSiblingIndex(pa->lIndex);
  if (l < 0) return OS_STS_ENDOFLIST;
  // Replaces the top entry. When there is no sibling the position stays where it was.
  p->m_aposxmlatomStack[p->pod.m_lCurrentNode] = &p->m_posxmlatom[l];
  return OS_STS_SUCCESS;
}

// Moves the top entry down without saving the parent; there is no move upwards, so call NodePush
// first if the place is needed again.
EOSSTS COsXml::NodeFirstChild() {
  COSIMPL_OR_RETURN(m_posxmlimpl, OS_LOG_ALWAYS, "xml>>> m_posxmlimpl is null...", OS_STS_FAIL);
  COsXmlImpl* p = m_posxmlimpl;
  OsXmlAtom* pa = p->NodeGetOsXmlAtom();
  if (pa == nullptr) return p->IsLoaded() ? OS_STS_ENDOFLIST : OS_STS_FAIL;
  const int32_t l = p->FirstChildIndex(pa->lIndex);
  if (l < 0) return OS_STS_ENDOFLIST;
  p->m_aposxmlatomStack[p->pod.m_lCurrentNode] = &p->m_posxmlatom[l];
  return OS_STS_SUCCESS;
}

EOSSTS COsXml::NodeGetName(char* a_szName, int32_t a_lName) {
  COSIMPL_OR_RETURN(m_posxmlimpl, OS_LOG_ALWAYS, "xml>>> m_posxmlimpl is null...", OS_STS_FAIL);
  if (a_szName == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "a_szName is null...");
    return OS_STS_FAIL;
  }
  if (a_lName < 1) {
    OSLOG(OS_LOG_ALWAYS, "a_lName is too small...%d", a_lName);
    return OS_STS_FAIL;
  }
  COsXmlImpl* p = m_posxmlimpl;
  OsXmlAtom* pa = p->NodeGetOsXmlAtom();
  if (pa == nullptr) return p->IsLoaded() ? OS_STS_ENDOFLIST : OS_STS_FAIL;
  // The terminator needs a byte too: a 5-byte name takes a buffer of 6. On OS_STS_LOWMEMORY the
  // buffer is not touched.
  if (pa->lName >= a_lName) return OS_STS_LOWMEMORY;
  CopyShort(a_szName, p->m_szCopy + pa->szName, pa->lName);
  return OS_STS_SUCCESS;
}

EOSSTS COsXml::NodeGetProperty(const char* a_szProperty, char* a_szValue, int32_t a_lValue) {
  COSIMPL_OR_RETURN(m_posxmlimpl, OS_LOG_ALWAYS, "xml>>> m_posxmlimpl is null...", OS_STS_FAIL);
  if (a_szProperty == nullptr || a_szValue == nullptr || a_lValue < 1) {
    OSLOG(OS_LOG_ALWAYS, "NodeGetProperty bad argument...");
    return OS_STS_FAIL;
  }
  COsXmlImpl* p = m_posxmlimpl;
  OsXmlAtom* pa = p->NodeGetOsXmlAtom();
  if (pa == nullptr) {
    a_szValue[0] = 0;
    return p->IsLoaded() ? OS_STS_ENDOFLIST : OS_STS_FAIL;
  }
  const char* s = p->m_szCopy;
  for (int32_t i = pa->lIndex + 1; i < p->pod.m_lAtomsInUse; ++i) {
    const OsXmlAtom& a = p->m_posxmlatom[i];
    // The node's own properties come before its descendants. Once those begin they are passed
    // over, until the next tag at this depth or a shallower atom ends the search.
    if (a.lDepth > pa->lDepth) continue;
    if (a.lDepth != pa->lDepth || a.eosxmltype != OS_XML_TYPE_PROPERTY) break;
    if (NameIs(s + a.szName, a.lName, a_szProperty)) {
      if (a.lData >= a_lValue) {
        a_szValue[0] = 0;
        return OS_STS_LOWMEMORY;
      }
      std::memcpy(a_szValue, s + a.szData, static_cast<size_t>(a.lData));
      a_szValue[a.lData] = 0;
      return OS_STS_SUCCESS;
    }
  }
  // No such property. a_szValue is left as it was, unlike on the failures above that empty it.
  return OS_STS_FAIL;
}

// Returns a zeroed block of fixed size that the caller owns. It is an empty list, not NULL, when
// the stack has no current atom.
OsXmlPropertyEntry* COsXml::NodeGetProperties() {
  COSIMPL_OR_RETURN(m_posxmlimpl, OS_LOG_ALWAYS, "xml>>> m_posxmlimpl is null...", nullptr);
  COsXmlImpl* p = m_posxmlimpl;
  if (NotLoaded(p)) return nullptr;
  OsXmlPropertyEntry* pe =
      static_cast<OsXmlPropertyEntry*>(AllocZero(sizeof(OsXmlPropertyEntry) * OS_XML_PROPERTYLIST));
  if (pe == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "OsMemAlloc failed...");
    return nullptr;
  }
  OsXmlAtom* pa = p->NodeGetOsXmlAtom();
  if (pa == nullptr) return pe;
  // The last entry stays empty: it ends the list.
  int32_t lOut = 0;
  for (int32_t i = pa->lIndex + 1; i < p->pod.m_lAtomsInUse && lOut < OS_XML_PROPERTYLIST - 1; ++i) {
    const OsXmlAtom& a = p->m_posxmlatom[i];
    if (a.lDepth != pa->lDepth || a.eosxmltype != OS_XML_TYPE_PROPERTY) break;
    // Long names and values are cut to the entry's width without notice; NodeGetProperty reports a
    // value that does not fit.
    CopyCut(pe[lOut].szName, sizeof(pe[lOut].szName), p->m_szCopy + a.szName, a.lName);
    CopyCut(pe[lOut].szValue, sizeof(pe[lOut].szValue), p->m_szCopy + a.szData, a.lData);
    ++lOut;
  }
  return pe;
}

EOSSTS COsXml::NodeGetText(char* a_szText, int32_t a_lText, uint8_t a_bKeepCdata) {
  COSIMPL_OR_RETURN(m_posxmlimpl, OS_LOG_ALWAYS, "xml>>> m_posxmlimpl is null...", OS_STS_FAIL);
  if (a_szText == nullptr || a_lText < 1) {
    OSLOG(OS_LOG_ALWAYS, "NodeGetText bad argument...");
    return OS_STS_FAIL;
  }
  COsXmlImpl* p = m_posxmlimpl;
  OsXmlAtom* pa = p->NodeGetOsXmlAtom();
  if (pa == nullptr) return p->IsLoaded() ? OS_STS_ENDOFLIST : OS_STS_FAIL;
  int32_t lFrom = pa->szData;
  int64_t llLen = pa->lData;
  if (a_bKeepCdata && lFrom > kCdataOpenLen &&
      std::memcmp(p->m_szCopy + lFrom - kCdataOpenLen, kCdataOpen, kCdataOpenLen) == 0) {
    lFrom -= kCdataOpenLen;
    // Nine bytes of opening mark and three of "]]>": a 5-byte section needs 17 bytes and a buffer
    // of at least 18. The length is kept in 64 bits so that the sum cannot overflow.
    llLen += kCdataOpenLen + 3;
  }
  if (llLen >= a_lText) return OS_STS_LOWMEMORY;
  std::memcpy(a_szText, p->m_szCopy + lFrom, static_cast<size_t>(llLen));
  a_szText[llLen] = 0;
  return OS_STS_SUCCESS;
}

// The offset counts in the internal copy, which starts at the first non-blank byte of the loaded
// text. For joined CDATA sections the size is that of the joined text, not of the bytes in the
// source.
EOSSTS COsXml::NodeGetDataOffset(int32_t* a_plOffset, int32_t* a_plSize) {
  COSIMPL_OR_RETURN(m_posxmlimpl, OS_LOG_ALWAYS, "xml>>> m_posxmlimpl is null...", OS_STS_FAIL);
  if (a_plOffset == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "a_plOffset is null...");
    return OS_STS_FAIL;
  }
  if (a_plSize == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "a_plSize is null...");
    return OS_STS_FAIL;
  }
  COsXmlImpl* p = m_posxmlimpl;
  OsXmlAtom* pa = p->NodeGetOsXmlAtom();
  if (pa == nullptr) return p->IsLoaded() ? OS_STS_ENDOFLIST : OS_STS_FAIL;
  *a_plOffset = pa->szData;
  *a_plSize = pa->lData;
  return OS_STS_SUCCESS;
}

int32_t COsXml::NodeGetDepth() {
  COSIMPL_OR_RETURN(m_posxmlimpl, OS_LOG_ALWAYS, "xml>>> m_posxmlimpl is null...", -1);
  OsXmlAtom* pa = m_posxmlimpl->NodeGetOsXmlAtom();
  return pa ? pa->lDepth : -1;
}

int64_t COsXml::TaskGetAttribute(const char* a_szName, int32_t a_lAtom) {
  // -999 stands for a missing implementation object, -1 for an attribute that is absent or
  // malformed.
  COSIMPL_OR_RETURN(m_posxmlimpl, OS_LOG_ALWAYS, "xml>>> m_posxmlimpl is null...", -999);
  return m_posxmlimpl->TaskGetAttribute(a_szName, a_lAtom);
}

EOSSTS COsXml::PiGetProperty(const char* a_szProperty, char* a_szValue, int32_t a_lValue) {
  COSIMPL_OR_RETURN(m_posxmlimpl, OS_LOG_ALWAYS, "xml>>> m_posxmlimpl is null...", OS_STS_FAIL);
  if (a_szProperty == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "a_szProperty is null...");
    return OS_STS_FAIL;
  }
  if (a_szValue == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "a_szValue is null...");
    return OS_STS_FAIL;
  }
  if (a_lValue < 1) {
    OSLOG(OS_LOG_ALWAYS, "a_lValue is too small...%ld", static_cast<long>(a_lValue));
    return OS_STS_FAIL;
  }
  // Emptied before the checks that follow, so each later failure leaves an empty string.
  a_szValue[0] = 0;
  COsXmlImpl* p = m_posxmlimpl;
  if (NotLoaded(p)) return OS_STS_FAIL;
  // The array is kept from one document to the next. A document without instructions therefore
  // gives OS_STS_ENDOFLIST if none was stored before, and OS_STS_FAIL otherwise.
  if (p->m_posxmlatomPi == nullptr) return OS_STS_ENDOFLIST;
  const size_t sizeName = std::strlen(a_szProperty);
  for (int32_t i = 0; i < p->m_lPiInUse; ++i) {
    const OsXmlAtom& a = p->m_posxmlatomPi[i];
    if (static_cast<size_t>(a.lName) == sizeName && std::memcmp(p->m_szCopy + a.szName, a_szProperty, sizeName) == 0) {
      if (a.lData >= a_lValue) return OS_STS_LOWMEMORY;
      std::memcpy(a_szValue, p->m_szCopy + a.szData, static_cast<size_t>(a.lData));
      a_szValue[a.lData] = 0;
      return OS_STS_SUCCESS;
    }
  }
  return OS_STS_FAIL;
}

OsXmlPropertyEntry* COsXml::PiGetProperties() {
  COSIMPL_OR_RETURN(m_posxmlimpl, OS_LOG_ALWAYS, "xml>>> m_posxmlimpl is null...", nullptr);
  COsXmlImpl* p = m_posxmlimpl;
  if (NotLoaded(p)) return nullptr;
  // The block is sized to the count plus one zeroed entry that ends the list, so unlike
  // NodeGetProperties it has no fixed limit. The caller owns the block.
  const int32_t lCount = p->m_lPiInUse;
  OsXmlPropertyEntry* pe =
      static_cast<OsXmlPropertyEntry*>(AllocZero(sizeof(OsXmlPropertyEntry) * static_cast<size_t>(lCount + 1)));
  if (pe == nullptr) {
    OSLOG(OS_LOG_ERROR, "OsMemAlloc failed...");
    return nullptr;
  }
  for (int32_t i = 0; i < lCount; ++i) {
    const OsXmlAtom& a = p->m_posxmlatomPi[i];
    CopyCut(pe[i].szName, sizeof(pe[i].szName), p->m_szCopy + a.szName, a.lName);
    CopyCut(pe[i].szValue, sizeof(pe[i].szValue), p->m_szCopy + a.szData, a.lData);
  }
  return pe;
}
