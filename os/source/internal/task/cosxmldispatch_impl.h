// The template dispatcher's machinery behind COsXml's Dispatch methods. It
// works on the reader's block: the dispatch object table, the template
// reader, the handler records and the handler module live there.
#pragma once

#include <cstdint>

#include "internal/task/cosxml_impl.h"
#include "os_cosxml.h"

// An entry of the dispatch object table; a null object pointer marks a free
// entry. The names are the caller's texts, not copies.
struct OsXmlDispatchObject {
  const char* szObjectName;
  const char* szClassName;
  void* pvObject;
};

// Entries the table starts with, and adds whenever it is full.
constexpr int32_t kXmlDispatchTable = 256;

namespace cosxmldispatch {

EOSSTS AddObject(COsXmlImpl* a_p, const char* a_szObjectName, const char* a_szClassName, void* a_pvDispatchObj);
EOSSTS Load(COsXmlImpl* a_p, const char* a_szTemplate, int32_t a_lLength, void* a_hmodule);
EOSSTS Unload(COsXmlImpl* a_p);
EOSSTS Dispatch(COsXmlImpl* a_p, intptr_t a_pvUser);
// Loads the document, checks a task envelope when traces are on, then
// dispatches; OS_STS_BADXML when the text does not load.
EOSSTS LoadAndDispatch(COsXmlImpl* a_p, const char* a_szDocument, int32_t a_lLength, intptr_t a_pvUser);
// Frees what the dispatcher allocated in the block; part of the reader's
// release.
void Release(COsXmlImpl* a_p);

// Resolves "object.function" into an object and a handler: OS_STS_SUCCESS,
// or OS_STS_FAIL logged.
EOSSTS Resolve(COsXmlImpl* a_p, const char* a_szProperty, void** a_ppvObject, OsXmlCallbackFunction* a_ppfnCallback);
// The exported XML callback of that name in the handler module, or NULL.
void* GetProc(COsXmlImpl* a_p, const char* a_szName);

}  // namespace cosxmldispatch
