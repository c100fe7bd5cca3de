// A JSON text read into a tree of positions over one UTF-16 copy of it, and
// read back by dotted key paths such as "SystemStatus.Vid" or "list[1].name".
//
// The reader is lenient in a few ways (member names in apostrophes or
// unquoted, strings in apostrophes, strings delimited by escaped quotes as
// found in JSON embedded in a string) and strict in others: a failure logs
// the exact check and Load returns where it stopped. Nesting deeper than
// kMaxDepth arrays and objects fails.
//
// Get answers a string with its escapes decoded (\uXXXX pairs included) and
// every other value as written. The JSON writer (EditMakeString) quotes and
// escapes every name and string it writes.
//
// One thread at a time per object.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_cossts.h"

enum EOSJSONTYPE : int32_t {
  OS_JSONTYPE_NONE = 0,
  OS_JSONTYPE_ARRAY = 1,
  OS_JSONTYPE_OBJECT = 2,
  OS_JSONTYPE_STRING = 3,
  OS_JSONTYPE_BOOLEAN = 4,
  OS_JSONTYPE_NUMBER = 5,
  OS_JSONTYPE_NULL = 6,
};

class COsJsonImpl;

class COsJson {
 public:
  // Arrays and objects nested deeper than this fail to load.
  static constexpr uint32_t kMaxDepth = 256;

  COsJson();
  ~COsJson();
  COsJson(const COsJson&) = delete;
  COsJson& operator=(const COsJson&) = delete;

  // Drops the previous document and reads the UTF-8 text (NULL: an empty
  // document). False when it does not parse, with the UTF-16 index where
  // parsing stopped in *a_pu32ErrorPosition (may be NULL); the object is then
  // empty. With a_bEdit the edit list is built as well.
  bool Load(const char* a_szText, uint32_t* a_pu32ErrorPosition, bool a_bEdit);

  // The value the path names, as UTF-8 in a_szBuffer (NULL: only the length),
  // its type and its UTF-8 length (each out may be NULL). The empty path names
  // the whole document. A value that does not fit fails with the buffer
  // cleared and the needed length. A missing key is logged unless a_bQuiet.
  bool Get(const char* a_szPath, char* a_szBuffer, size_t a_sizeBuffer, EOSJSONTYPE* a_peosjsontype, bool a_bQuiet,
           size_t* a_psizeLength);

  // a_szPath holds "[]." between an array path and a key path: the first
  // index at or after a_u32First (below a_u32First + a_u32Count, or without
  // limit for 0) whose element is an object holding the key; -1 when none.
  int32_t FindKey(const char* a_szPath, uint32_t a_u32First, uint32_t a_u32Count);
  // FindKey, then Get at the path with that index; the index or -1.
  int32_t GetArrayItem(const char* a_szPath, uint32_t a_u32First, uint32_t a_u32Count, char* a_szBuffer,
                       size_t a_sizeBuffer, EOSJSONTYPE* a_peosjsontype, bool a_bQuiet, size_t* a_psizeLength);

  // The tree as XML in *a_pszXml, allocated with OsMemAlloc (the caller frees
  // it with OsMemFree); always well-formed. Tags are the type letter, ':' and
  // the name (the name alone with a_bStripTypes); a nameless object is "o"
  // (or a_szWrapperTag), the root a_szRootTag when given. Strings holding
  // '<', '>' or '&': a_i32Escape 1 as they are, 3 as entities, any other
  // value in CDATA sections (a "]]>" split over two). False, with nothing
  // written, when a member name is not an XML name without a colon (empty,
  // starting with a digit, '-' or '.', or holding a colon, space, '&' or the
  // like; letters outside ASCII are names), when a tag given is not one, and
  // in mode 1 when a string holds '<', '&' or "]]>". Characters XML 1.0
  // cannot hold (C0 controls but tab, line feed and carriage return, DEL,
  // U+FFFE, U+FFFF) become "?".
  bool GetXml(char** a_pszXml, const char* a_szRootTag, const char* a_szWrapperTag, bool a_bStripTypes,
              int32_t a_i32Escape);

  // Every node to the log (and to standard output with a_bPrint).
  void Dump(bool a_bPrint);

  // Needs the edit list (Load with a_bEdit). Sets the value at the dotted
  // path of member names below the root object (made for an empty
  // document), making the objects on the way and the member when they are
  // missing; false for an array root. A string is stored as given and escaped when written;
  // a number, boolean or null must be one as JSON writes it.
  bool EditAdd(const char* a_szPath, const char* a_szValue, EOSJSONTYPE a_eosjsontype, uint32_t a_u32Reserved);
  void EditClear();
  // The edit list as JSON text in *a_pwszText (UTF-16, 65,536 units,
  // allocated with OsMemAlloc when NULL). False when it does not fit.
  bool EditMakeString(char16_t** a_pwszText);

 private:
  COsJsonImpl* m_posjsonimpl;
};
