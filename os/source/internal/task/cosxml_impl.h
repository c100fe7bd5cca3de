// The reader's state block. The template dispatcher reaches the document
// through the Node* operations here; its own fields wait in this block.
#pragma once

#include <cstdint>

#include "os_cosxml.h"

class COsFile;

class COsXmlImpl {
 public:
  // The handle's implementation, for the library's other parts; NULL when
  // it could not be made.
  static COsXmlImpl* Of(const COsXml& a_osxml) { return a_osxml.GetImpl(); }

  explicit COsXmlImpl(COsXml* a_posxmlOwner);

  EOSSTS DocumentLoad(const char* a_szDocument, int32_t a_lDocumentLength);
  void DocumentClose();
  EOSSTS DocumentSave(const char* a_szFile, bool a_bCompact, const char* a_szDocument, int32_t a_lDocumentLength);
  void Release();

  bool IsLoaded() const { return m_aposxmlatomStack[0] != nullptr; }
  // The current atom, or NULL.
  OsXmlAtom* NodeGetOsXmlAtom();
  // The stack entry below the top; NULL at top 0.
  OsXmlAtom* NodeGetParentOsXmlAtom();
  // A NUL written behind the current node's name or content in the copy;
  // the Restore calls put the replaced byte back.
  char* NodeGetNameInPlace();
  void NodeRestoreName();
  char* NodeGetData();
  void NodeRestoreData();
  int64_t TaskGetAttribute(const char* a_szName, int32_t a_lAtom);

  // Index of the next sibling or first child of atom a_l, or -1.
  int32_t NextSiblingIndex(int32_t a_l) const;
  int32_t FirstChildIndex(int32_t a_l) const;

  struct Pod {
    int32_t m_lAllocatedAtoms;
    int32_t m_lAtomsInUse;
    int32_t m_lCurrentNode;
  };

  int32_t m_lState;
  int32_t m_lCopyCapacity;
  char* m_szCopy;
  Pod pod;
  OsXmlAtom* m_posxmlatom;
  OsXmlCallbacks* m_posxmlcallbacks;
  OsXmlAtom* m_aposxmlatomStack[OS_XML_NODESTACK];
  int32_t m_lPiAllocated;
  int32_t m_lPiInUse;
  OsXmlAtom* m_posxmlatomPi;
  // Template dispatcher.
  int32_t m_lDispatchCapacity;
  COsXml* m_posxmlTemplate;
  void* m_pvDispatchTable;
  void* m_hmoduleHandlers;
  int32_t m_lAtomGrowth;
  int32_t m_lTemplateAtomGrowth;
  COsXml* m_posxmlOwner;
  COsFile* m_posfileLookup;

 private:
  EOSSTS Parse(int32_t a_n);
  // Room for the atoms that the text from a_pcFrom to a_pcEnd can still make.
  bool GrowAtoms(const char* a_pcFrom, const char* a_pcEnd);
  bool GrowPi();
  // Drops the document's positions; with a_bAtoms also zeroes its atoms.
  void Forget(bool a_bAtoms);

  // Where the in-place terminators sit (-1: none) and what they replaced.
  int32_t m_lNameTerminator;
  int32_t m_lDataTerminator;
  char m_cName;
  char m_cData;
};
