// The dispatch object table, the template and its handler records.
#include <cstring>

#include "internal/core/cosimpl.h"
#include "internal/task/cosxmldispatch_impl.h"
#include "os_coslog.h"
#include "os_cosmem.h"

namespace {

// Tables and records are committed virtual memory: allocated and freed with
// the same flag.
void* AllocTable(size_t a_size) {
  // The zero fill carries meaning: a null pvObject marks a free dispatch entry, and null pointers
  // in a record mean that no handler is set.
  void* pv = OsMemAlloc(a_size, __FILE__, __LINE__, OS_LOG_MEMVIRTUAL, true, nullptr);
  if (pv != nullptr) std::memset(pv, 0, a_size);
  return pv;
}

void FreeTable(void* a_pv) {
  if (a_pv != nullptr) OsMemFree(a_pv, __FILE__, __LINE__, OS_LOG_MEMVIRTUAL, true);
}

OsXmlDispatchObject* Table(COsXmlImpl* a_p) { return static_cast<OsXmlDispatchObject*>(a_p->m_pvDispatchTable); }

// A bare "0x" passes as well; Hex then yields 0, which Resolve rejects as NULL.
bool StartsHex(const char* a_pc, size_t a_size) {
  return a_size >= 2 && a_pc[0] == '0' && (a_pc[1] == 'x' || a_pc[1] == 'X');
}

// The hexadecimal digits behind "0x", up to the first other character.
uintptr_t Hex(const char* a_pc, size_t a_size) {
  // For "0x1F" the value goes from 1 to 1 * 16 + 15 = 31. Digits beyond the width of uintptr_t
  // push the highest ones out.
  uintptr_t u = 0;
  for (size_t i = 2; i < a_size; ++i) {
    const char c = a_pc[i];
    int iDigit;
    if (c >= '0' && c <= '9') {
      iDigit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      iDigit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      iDigit = c - 'A' + 10;
    } else {
      break;
    }
    u = (u << 4) | static_cast<uintptr_t>(iDigit);
  }
  return u;
}

// The value of the template attribute that follows tag atom a_lTag, into a
// 128-byte buffer; false when absent or too long.
bool Attribute(const COsXmlImpl* a_pt, int32_t a_lTag, const char* a_szName, char (&a_sz)[128]) {
  const OsXmlAtom& tag = a_pt->m_posxmlatom[a_lTag];
  const size_t sizeName = std::strlen(a_szName);
  // A tag's attributes are the property atoms directly behind it at its own depth, so the first
  // atom of another type or depth ends the search.
  for (int32_t i = a_lTag + 1; i < a_pt->pod.m_lAtomsInUse; ++i) {
    const OsXmlAtom& a = a_pt->m_posxmlatom[i];
    if (a.eosxmltype != OS_XML_TYPE_PROPERTY || a.lDepth != tag.lDepth) break;
    if (static_cast<size_t>(a.lName) == sizeName && std::memcmp(a_pt->m_szCopy + a.szName, a_szName, sizeName) == 0) {
      // One byte is kept for the terminator: the longest value that fits has 127 bytes.
      if (a.lData >= static_cast<int32_t>(sizeof(a_sz))) return false;
      std::memcpy(a_sz, a_pt->m_szCopy + a.szData, static_cast<size_t>(a.lData));
      a_sz[a.lData] = 0;
      return true;
    }
  }
  return false;
}

void ClearCallbacks(COsXmlImpl* a_p) {
  if (a_p == nullptr || a_p->m_posxmlatom == nullptr) return;
  for (int32_t i = 0; i <= a_p->pod.m_lAtomsInUse && i <= a_p->pod.m_lAllocatedAtoms; ++i) {
    a_p->m_posxmlatom[i].pCallbacks = nullptr;
  }
}

// Atoms point into the record block, so their pointers are cleared before the block goes. The
// template reader must still exist when this runs.
void FreeRecords(COsXmlImpl* a_p) {
  if (a_p->m_posxmlTemplate != nullptr) ClearCallbacks(COsXmlImpl::Of(*a_p->m_posxmlTemplate));
  ClearCallbacks(a_p);
  FreeTable(a_p->m_posxmlcallbacks);
  a_p->m_posxmlcallbacks = nullptr;
}

}  // namespace

namespace cosxmldispatch {

// Entries fill from the front without gaps, since nothing removes a single one. A name may be
// added twice; Resolve then finds the earlier entry. Both texts must stay valid as long as names
// are resolved, because the table keeps only the pointers.
EOSSTS AddObject(COsXmlImpl* a_p, const char* a_szObjectName, const char* a_szClassName, void* a_pvDispatchObj) {
  if (a_szObjectName == nullptr || a_szObjectName[0] == 0) {
    OSLOG(OS_LOG_ALWAYS, "a_szObjectName is null or empty...");
    return OS_STS_FAIL;
  }
  if (a_szClassName == nullptr || a_szClassName[0] == 0) {
    OSLOG(OS_LOG_ALWAYS, "a_szClassName is null or empty...");
    return OS_STS_FAIL;
  }
  if (a_pvDispatchObj == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "a_pvDispatchObj is null...");
    return OS_STS_FAIL;
  }
  if (a_p->m_pvDispatchTable == nullptr) {
    a_p->m_pvDispatchTable = AllocTable(sizeof(OsXmlDispatchObject) * (kXmlDispatchTable + 1));
    if (a_p->m_pvDispatchTable == nullptr) {
      OSLOG(OS_LOG_ALWAYS, "OsMemAlloc failed...");
      return OS_STS_FAIL;
    }
    a_p->m_lDispatchCapacity = kXmlDispatchTable;
  }
  // The second pass runs only after the table has grown. With a capacity of 256, entries 0 to 254
  // can be filled; the 256th object finds them taken and goes into entry 255 on the second pass.
  for (int iTry = 0; iTry < 2; ++iTry) {
    OsXmlDispatchObject* pTable = Table(a_p);
    // The last usable entry stays free: it ends every search.
    for (int32_t i = 0; i < a_p->m_lDispatchCapacity - 1; ++i) {
      if (pTable[i].pvObject == nullptr) {
        pTable[i] = OsXmlDispatchObject{a_szObjectName, a_szClassName, a_pvDispatchObj};
        return OS_STS_SUCCESS;
      }
    }
    if (iTry != 0) break;
    const int32_t lOld = a_p->m_lDispatchCapacity;
    const int32_t lNew = lOld + kXmlDispatchTable;
    OSTRACE(OS_LOG_TRACE, "xml>>> growing the dispatch object map...%d -> %d", lOld, lNew);
    const size_t sizeRoom = static_cast<size_t>(lOld) + static_cast<size_t>(a_p->m_lAtomGrowth) + 1;
    OsXmlDispatchObject* pNew = static_cast<OsXmlDispatchObject*>(AllocTable(sizeof(OsXmlDispatchObject) * sizeRoom));
    // The old table is still in place here, so a failed growth loses none of the objects added
    // before.
    if (pNew == nullptr) {
      OSLOG(OS_LOG_ALWAYS, "OsMemAlloc failed...");
      return OS_STS_FAIL;
    }
    std::memcpy(pNew, pTable, sizeof(OsXmlDispatchObject) * static_cast<size_t>(lOld));
    FreeTable(pTable);
    a_p->m_pvDispatchTable = pNew;
    a_p->m_lDispatchCapacity = lNew;
  }
  OSLOG(OS_LOG_ALWAYS, "xml>>> DispatchAddObject failed...");
  return OS_STS_FAIL;
}

// Splits the text at its first dot. The object part is a hexadecimal address or a name from the
// table, and the function part is an address or an export of the handler module. An object "app"
// of class "CApp" turns "app.OnTask" into the export "CApp_OnTask". Both results are written only
// on success, so a failure leaves the caller's record fields as they were.
EOSSTS Resolve(COsXmlImpl* a_p, const char* a_szProperty, void** a_ppvObject, OsXmlCallbackFunction* a_ppfnCallback) {
  if (a_szProperty == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "a_szProperty is null");
    return OS_STS_FAIL;
  }
  if (a_ppvObject == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "a_pvObject is null");
    return OS_STS_FAIL;
  }
  if (a_ppfnCallback == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "a_pvCallbackFunction is null");
    return OS_STS_FAIL;
  }
  const char* pcDot = std::strchr(a_szProperty, '.');
  if (pcDot == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "callback property must be 'object.function'...");
    return OS_STS_FAIL;
  }
  const size_t sizeObject = static_cast<size_t>(pcDot - a_szProperty);
  const int iObject = static_cast<int>(sizeObject);
  void* pvObject = nullptr;
  const char* szClass = nullptr;
  if (StartsHex(a_szProperty, sizeObject)) {
    // An object given by address has no class name, so a function name behind it is looked up
    // without a prefix.
    pvObject = reinterpret_cast<void*>(Hex(a_szProperty, sizeObject));
  } else {
    const OsXmlDispatchObject* pTable = Table(a_p);
    if (pTable == nullptr) {
      OSLOG(OS_LOG_ALWAYS, "Must call DispatchAddObject first (null list)...");
      return OS_STS_FAIL;
    }
    // The whole name must match: "this" does not find "thisone".
    const OsXmlDispatchObject* pFound = nullptr;
    for (int32_t i = 0; i < a_p->m_lDispatchCapacity && pTable[i].pvObject != nullptr; ++i) {
      if (std::strlen(pTable[i].szObjectName) == sizeObject &&
          std::memcmp(pTable[i].szObjectName, a_szProperty, sizeObject) == 0) {
        pFound = &pTable[i];
        break;
      }
    }
    if (pFound == nullptr) {
      OSLOG(
          OS_LOG_ALWAYS,
          "could not find <%.*s> in object list. Declare objects in DispatchAddObject() before calling DispatchLoad()",
          iObject, a_szProperty);
      return OS_STS_FAIL;
    }
    pvObject = pFound->pvObject;
    szClass = pFound->szClassName;
  }
  // Only the address form can get here with null, as in "0x0.f"; the table search stops at entries
  // without an object.
  if (pvObject == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "object <%.*s> evaluates to NULL ", iObject, a_szProperty);
    return OS_STS_FAIL;
  }

  const char* szFunction = pcDot + 1;
  const size_t sizeFunction = std::strlen(szFunction);
  void* pvFunction = nullptr;
  char szName[512] = "";
  if (StartsHex(szFunction, sizeFunction)) {
    pvFunction = reinterpret_cast<void*>(Hex(szFunction, sizeFunction));
    SStrCpy(szName, sizeof(szName), szFunction);
  } else {
    const int i = szClass ? SStrPrintf(szName, sizeof(szName), "%s_%s", szClass, szFunction)
                          : SStrPrintf(szName, sizeof(szName), "%s", szFunction);
    // A negative count skips the lookup and leaves pvFunction null, which ends in the failure
    // below.
    if (i >= 0) pvFunction = GetProc(a_p, szName);
  }
  if (pvFunction == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "callback function <%s> evaluates to NULL", szName);
    return OS_STS_FAIL;
  }
  *a_ppvObject = pvObject;
  *a_ppfnCallback = reinterpret_cast<OsXmlCallbackFunction>(pvFunction);
  return OS_STS_SUCCESS;
}

// Loads the template into a reader of its own, then gives each of its elements a record of
// resolved handlers that the walk reaches through the atom. Names are resolved here and not during
// the walk, so named objects must be added first, and objects added later do not change a loaded
// template.
EOSSTS Load(COsXmlImpl* a_p, const char* a_szTemplate, int32_t a_lLength, void* a_hmodule) {
  if (a_szTemplate == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "a_szTemplate is NULL...");
    return OS_STS_FAIL;
  }
  if (a_p->m_posxmlTemplate == nullptr) {
    a_p->m_posxmlTemplate = OsMemNew(COsXml);
    if (a_p->m_posxmlTemplate == nullptr || COsXmlImpl::Of(*a_p->m_posxmlTemplate) == nullptr) {
      OSLOG(OS_LOG_ALWAYS, "new failed...");
      if (a_p->m_posxmlTemplate != nullptr) OsMemDelete(a_p->m_posxmlTemplate);
      a_p->m_posxmlTemplate = nullptr;
      return OS_STS_FAIL;
    }
    // The template reader is created once and reused by later loads, so the growth setting is
    // applied only here.
    a_p->m_posxmlTemplate->SetAtomGrowth(a_p->m_lTemplateAtomGrowth);
  }
  COsXml* posxmlT = a_p->m_posxmlTemplate;
  COsXmlImpl* pt = COsXmlImpl::Of(*posxmlT);
  // GetProc reads this handle, so it has to be set before the first Resolve.
  a_p->m_hmoduleHandlers = a_hmodule;
  // This has to come before the new text is loaded, while the template's atoms are still those
  // that point to the old records. If the load then fails, the record pointer stays null and
  // Dispatch refuses to run.
  FreeRecords(a_p);
  if (posxmlT->DocumentLoadBuffer(a_szTemplate, a_lLength) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ALWAYS, "DocumentLoad failed...");
    return OS_STS_FAIL;
  }
  posxmlT->NodeReset();
  const int32_t lAtoms = pt->pod.m_lAtomsInUse;
  // The atom count is an upper bound, since only tags take a record; the extra one keeps the size
  // above zero.
  a_p->m_posxmlcallbacks = static_cast<OsXmlCallbacks*>(AllocTable(sizeof(OsXmlCallbacks) * (size_t(lAtoms) + 1)));
  if (a_p->m_posxmlcallbacks == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "OsMemAlloc failed...");
    posxmlT->DocumentClose();
    return OS_STS_FAIL;
  }

  // Tag atoms stand in document order, depth first: the i-th element takes
  // the i-th record, and the record of each depth's last element is the
  // enclosing record of the elements below it.
  OsXmlCallbacks* aprecord[OS_XML_NODESTACK] = {};
  int32_t lRecord = 0;
  EOSSTS eossts = OS_STS_SUCCESS;
  for (int32_t i = 0; i < lAtoms && eossts == OS_STS_SUCCESS; ++i) {
    OsXmlAtom& atom = pt->m_posxmlatom[i];
    if (atom.eosxmltype != OS_XML_TYPE_TAG) continue;
    OsXmlCallbacks* pr = &a_p->m_posxmlcallbacks[lRecord++];
    atom.pCallbacks = pr;
    // With depths 0, 1, 1, 2 the fourth element finds its parent in aprecord[1], which by then
    // holds the third element's record.
    aprecord[atom.lDepth] = pr;
    const OsXmlCallbacks* prParent = atom.lDepth > 0 ? aprecord[atom.lDepth - 1] : nullptr;
    char sz[128];
    // Enter and exit handlers belong to this element alone; without the attribute they stay null
    // and the walk skips the call.
    if (Attribute(pt, i, "enter", sz)) eossts = Resolve(a_p, sz, &pr->pvObjectEnter, &pr->osxmlcallbackfunctionEnter);
    if (eossts == OS_STS_SUCCESS && Attribute(pt, i, "exit", sz)) {
      eossts = Resolve(a_p, sz, &pr->pvObjectExit, &pr->osxmlcallbackfunctionExit);
    }
    // Unknown and unordered handlers are inherited. The parent's record is already complete, so a
    // handler set on the top element reaches every descendant until one names its own. Object and
    // function are copied as a pair because a call needs both.
    if (eossts == OS_STS_SUCCESS && Attribute(pt, i, "unknown", sz)) {
      eossts = Resolve(a_p, sz, &pr->pvObjectUnknown, &pr->osxmlcallbackfunctionUnknown);
    } else if (prParent != nullptr) {
      pr->pvObjectUnknown = prParent->pvObjectUnknown;
      pr->osxmlcallbackfunctionUnknown = prParent->osxmlcallbackfunctionUnknown;
    }
    if (eossts == OS_STS_SUCCESS && Attribute(pt, i, "unordered", sz)) {
      eossts = Resolve(a_p, sz, &pr->pvObjectUnordered, &pr->osxmlcallbackfunctionUnordered);
    } else if (prParent != nullptr) {
      pr->pvObjectUnordered = prParent->pvObjectUnordered;
      pr->osxmlcallbackfunctionUnordered = prParent->osxmlcallbackfunctionUnordered;
    }
    if (eossts == OS_STS_SUCCESS && Attribute(pt, i, "user", sz)) {
      const size_t size = std::strlen(sz);
      // The value reaches the record's handlers as pvNameArg: "0x10" passes 16, any other text the
      // address of that export. A name that is not found gives 0 without failing the load. Child
      // elements do not inherit it.
      pr->pvNameArg =
          StartsHex(sz, size) ? static_cast<intptr_t>(Hex(sz, size)) : reinterpret_cast<intptr_t>(GetProc(a_p, sz));
    }
  }
  if (eossts != OS_STS_SUCCESS) {
    // A half-resolved template must not be walked.
    FreeRecords(a_p);
    posxmlT->DocumentClose();
    return eossts;
  }
  posxmlT->NodeReset();
  return OS_STS_SUCCESS;
}

// Records go first, because clearing the atoms needs the template reader that is deleted next. The
// object table goes too, so named objects must be added again before another Load; the objects
// themselves are not deleted.
EOSSTS Unload(COsXmlImpl* a_p) {
  FreeRecords(a_p);
  if (a_p->m_posxmlTemplate != nullptr) {
    cosimpl::Delete(a_p->m_posxmlTemplate, __FILE__, __LINE__);
  }
  FreeTable(a_p->m_pvDispatchTable);
  a_p->m_pvDispatchTable = nullptr;
  a_p->m_lDispatchCapacity = 0;
  return OS_STS_SUCCESS;
}

void Release(COsXmlImpl* a_p) { Unload(a_p); }

}  // namespace cosxmldispatch
