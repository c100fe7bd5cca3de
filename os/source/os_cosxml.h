// The library's XML reader: a strict single-pass parser for the subset of
// XML the library writes (elements, attributes in single quotes, text, CDATA
// sections, declaration lines). The document is copied once and described by
// atoms holding offsets into that copy; a node stack of 64 entries gives the
// current position.
#pragma once

#include <cstdint>

#include "os_cossts.h"
#include "os_costestaccess.h"

enum EOSXMLTYPE : int32_t {
  OS_XML_TYPE_UNDEFINED = 0,
  OS_XML_TYPE_TAG = 1,
  OS_XML_TYPE_PROPERTY = 2,
  OS_XML_TYPE_TEXT = 3,
  OS_XML_TYPE_LAST = 4,
};

class COsXml;
struct OsXmlCallback;
typedef EOSSTS (*OsXmlCallbackFunction)(OsXmlCallback* a_posxmlcallback);

// The handler record of one template element.
struct OsXmlCallbacks {
  void* pvObjectEnter;
  OsXmlCallbackFunction osxmlcallbackfunctionEnter;
  void* pvObjectExit;
  OsXmlCallbackFunction osxmlcallbackfunctionExit;
  void* pvObjectUnknown;
  OsXmlCallbackFunction osxmlcallbackfunctionUnknown;
  void* pvObjectUnordered;
  OsXmlCallbackFunction osxmlcallbackfunctionUnordered;
  intptr_t pvNameArg;
};

// The record handed to a handler.
struct OsXmlCallback {
  void* pvObject;
  COsXml* posxml;
  int32_t lDepth;
  char* szName;
  char* szData;
  intptr_t pvNameArg;
  intptr_t pvUser;
};

// One parsed item; offsets count from the first byte of the document copy.
struct OsXmlAtom {
  EOSXMLTYPE eosxmltype;
  int32_t lDepth;
  int32_t lIndex;
  int32_t szName;
  int32_t lName;
  int32_t szData;
  int32_t lData;
  OsXmlCallbacks* pCallbacks;
};

// An entry of the attribute lists; a list ends at the first empty name. The
// caller frees a list with OsMemFree.
struct OsXmlPropertyEntry {
  char szName[64];
  char szValue[256];
};

// Entries in a NodeGetProperties list, the empty end entry included.
constexpr int32_t OS_XML_PROPERTYLIST = 64;
constexpr int32_t OS_XML_NODESTACK = 64;

class COsXmlImpl;

class COsXml {
 public:
  COsXml();
  ~COsXml();
  COsXml(const COsXml&) = delete;
  COsXml& operator=(const COsXml&) = delete;

  // Document.
  EOSSTS DocumentLoad(const char* a_szDocument);
  EOSSTS DocumentLoadBuffer(const char* a_szDocument, int32_t a_lDocumentLength);
  EOSSTS DocumentClose();
  // Writes the current document (or a_szDocument, loaded first and forgotten
  // afterwards) as tab-indented lines, or on one line when compact.
  EOSSTS DocumentSave(const char* a_szFile, uint8_t a_bCompact, const char* a_szDocument, int32_t a_lDocumentLength);
  void DumpAtoms();
  int32_t GetState();
  EOSSTS SetSkip();
  int32_t GetAtomCount();
  int32_t SetAtomGrowth(int32_t a_lCount);
  int32_t SetTemplateAtomGrowth(int32_t a_lCount);

  // Navigation: OS_STS_SUCCESS, or OS_STS_ENDOFLIST where there is nowhere to
  // go.
  EOSSTS NodeReset();
  EOSSTS NodePush();
  EOSSTS NodePop();
  EOSSTS NodeNextSibling();
  EOSSTS NodeFirstChild();

  // The current node.
  EOSSTS NodeGetName(char* a_szName, int32_t a_lName);
  EOSSTS NodeGetProperty(const char* a_szProperty, char* a_szValue, int32_t a_lValue);
  OsXmlPropertyEntry* NodeGetProperties();
  EOSSTS NodeGetText(char* a_szText, int32_t a_lText, uint8_t a_bKeepCdata);
  EOSSTS NodeGetDataOffset(int32_t* a_plOffset, int32_t* a_plSize);
  int32_t NodeGetDepth();
  int64_t TaskGetAttribute(const char* a_szName, int32_t a_lAtom);

  // Declaration attributes.
  EOSSTS PiGetProperty(const char* a_szProperty, char* a_szValue, int32_t a_lValue);
  OsXmlPropertyEntry* PiGetProperties();

  // Template dispatcher: register the objects that the template's handler
  // references name, load the template (its handler words resolve in the
  // handler module, g_hmodule unless one is given), then dispatch documents.
  EOSSTS DispatchAddObject(const char* a_szObjectName, const char* a_szClassName, void* a_pvDispatchObj);
  EOSSTS DispatchLoad(const char* a_szTemplate);
  EOSSTS DispatchLoadBuffer(const char* a_szTemplate, int32_t a_lTemplateLength);
  EOSSTS DispatchLoadFromModule(const char* a_szTemplate, void* a_hmodule);
  EOSSTS DispatchLoadBufferFromModule(const char* a_szTemplate, int32_t a_lTemplateLength, void* a_hmodule);
  EOSSTS DispatchUnload();
  // OS_STS_SUCCESS, the first handler result other than OS_STS_SUCCESS,
  // OS_STS_FAIL without template or document, OS_STS_ENDOFLIST without a
  // current node.
  EOSSTS Dispatch(intptr_t a_pvUser);
  // OS_STS_BADXML when the document does not load.
  EOSSTS DispatchLoadAndDispatch(const char* a_szDocument, intptr_t a_pvUser);
  EOSSTS DispatchLoadAndDispatchBuffer(const char* a_szDocument, int32_t a_lDocumentLength, intptr_t a_pvUser);

 private:
  friend class COsXmlImpl;
  friend struct OsTestAccess;

  COsXmlImpl* GetImpl() const { return m_posxmlimpl; }

  COsXmlImpl* m_posxmlimpl;
};
