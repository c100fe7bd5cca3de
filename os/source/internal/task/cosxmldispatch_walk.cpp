// The walk of a document against the loaded template.
#include <cstring>

#include "internal/task/cosxmldispatch_impl.h"
#include "os_coslog.h"

namespace {

enum EHANDLER { kEnter, kExit, kUnknown, kUnordered };

class Walk {
 public:
  Walk(COsXmlImpl* a_pd, intptr_t a_pvUser)
      : m_pd(a_pd),
        m_pxD(a_pd->m_posxmlOwner),
        m_pxT(a_pd->m_posxmlTemplate),
        m_pt(COsXmlImpl::Of(*a_pd->m_posxmlTemplate)),
        m_pvUser(a_pvUser) {}

  EOSSTS Run();

 private:
  // Navigation results other than 0 and 6 are logged; the answer is
  // whether the move happened.
  static bool Nav(EOSSTS a_eossts) {
    if (a_eossts != OS_STS_SUCCESS && a_eossts != OS_STS_ENDOFLIST) OSLOG(OS_LOG_ALWAYS, "XML error...%d", a_eossts);
    return a_eossts == OS_STS_SUCCESS;
  }
  const OsXmlAtom* DocAtom() { return m_pd->NodeGetOsXmlAtom(); }
  const OsXmlAtom* TmplAtom() { return m_pt->NodeGetOsXmlAtom(); }
  // The record of the template element enclosing T's, or a_prTop at the top.
  const OsXmlCallbacks* Enclosing(const OsXmlCallbacks* a_prTop) {
    const OsXmlAtom* pa = m_pt->NodeGetParentOsXmlAtom();
    return pa ? pa->pCallbacks : a_prTop;
  }
  // T to its next sibling, or back to the first of its siblings; at the top
  // level back to the first top-level element, so that a search over
  // several of them comes round to where it started.
  void TmplNext();
  // Calls one handler of the record; a nonzero answer ends the walk.
  EOSSTS Call(const OsXmlCallbacks* a_pr, EHANDLER a_eh);
  // Compares D's element with T's siblings from where T stands. Answers the
  // matching template atom or NULL; a_pbSearched tells whether T moved.
  const OsXmlAtom* Match(bool* a_pbSearched);
  // Passes over D's elements that no sibling of T names while nothing
  // handles an unknown element there: each such element, when a sibling
  // follows it, only moves D on and T one turn. The last of the siblings is
  // left for the full step, which ends the level. True when D moved.
  bool SkipUnnamed();

  COsXmlImpl* m_pd;
  COsXml* m_pxD;
  COsXml* m_pxT;
  COsXmlImpl* m_pt;
  intptr_t m_pvUser;
  int32_t m_lLevel = 0;
};

void Walk::TmplNext() {
  if (Nav(m_pxT->NodeNextSibling())) return;
  if (m_pt->pod.m_lCurrentNode == 0) {
    m_pxT->NodeReset();
    return;
  }
  Nav(m_pxT->NodePop());
  Nav(m_pxT->NodePush());
  Nav(m_pxT->NodeFirstChild());
}

EOSSTS Walk::Call(const OsXmlCallbacks* a_pr, EHANDLER a_eh) {
  if (a_pr == nullptr) return OS_STS_SUCCESS;
  void* pvObject = nullptr;
  OsXmlCallbackFunction pfn = nullptr;
  switch (a_eh) {
    case kEnter:
      pvObject = a_pr->pvObjectEnter;
      pfn = a_pr->osxmlcallbackfunctionEnter;
      break;
    case kExit:
      pvObject = a_pr->pvObjectExit;
      pfn = a_pr->osxmlcallbackfunctionExit;
      break;
    case kUnknown:
      pvObject = a_pr->pvObjectUnknown;
      pfn = a_pr->osxmlcallbackfunctionUnknown;
      break;
    case kUnordered:
      pvObject = a_pr->pvObjectUnordered;
      pfn = a_pr->osxmlcallbackfunctionUnordered;
      break;
  }
  if (pvObject == nullptr || pfn == nullptr) return OS_STS_SUCCESS;
  OsXmlCallback cb{};
  cb.pvObject = pvObject;
  cb.posxml = m_pxD;
  cb.lDepth = m_lLevel;
  cb.szName = m_pd->NodeGetNameInPlace();
  cb.szData = m_pd->NodeGetData();
  cb.pvNameArg = a_pr->pvNameArg;
  cb.pvUser = m_pvUser;
  const EOSSTS eossts = pfn(&cb);
  m_pd->NodeRestoreData();
  m_pd->NodeRestoreName();
  if (eossts != OS_STS_SUCCESS) {
    Nav(m_pxD->NodePop());
    m_pxT->NodeReset();
  }
  return eossts;
}

const OsXmlAtom* Walk::Match(bool* a_pbSearched) {
  const OsXmlAtom* paD = DocAtom();
  const OsXmlAtom* paStart = TmplAtom();
  *a_pbSearched = false;
  if (paD == nullptr || paStart == nullptr) return nullptr;
  const char* szD = m_pd->m_szCopy + paD->szName;
  for (;;) {
    const OsXmlAtom* paT = TmplAtom();
    if (paT == nullptr) return nullptr;
    if (paT->lName == paD->lName && std::memcmp(m_pt->m_szCopy + paT->szName, szD, size_t(paD->lName)) == 0) {
      return paT;
    }
    TmplNext();
    *a_pbSearched = true;
    if (TmplAtom() == paStart) return nullptr;
  }
}

bool Walk::SkipUnnamed() {
  if (m_lLevel == 0) return false;
  const OsXmlCallbacks* prEnclosing = Enclosing(nullptr);
  if (prEnclosing != nullptr && prEnclosing->pvObjectUnknown != nullptr &&
      prEnclosing->osxmlcallbackfunctionUnknown != nullptr) {
    return false;
  }
  // The full step pushes D below its element: where that fails (and logs)
  // the full step runs.
  const int32_t lTopD = m_pd->pod.m_lCurrentNode;
  const int32_t lTopT = m_pt->pod.m_lCurrentNode;
  if (lTopD <= 0 || lTopD >= OS_XML_NODESTACK - 2 || lTopT <= 0 || lTopT >= OS_XML_NODESTACK) return false;
  const OsXmlAtom* paD = m_pd->m_aposxmlatomStack[lTopD];
  const OsXmlAtom* paT = m_pt->m_aposxmlatomStack[lTopT];
  const OsXmlAtom* paParentT = m_pt->m_aposxmlatomStack[lTopT - 1];
  if (paD == nullptr || paT == nullptr || paParentT == nullptr) return false;

  // T's siblings in their order, and where T stands among them.
  constexpr int32_t kSiblings = 32;
  int32_t alSibling[kSiblings];
  int32_t lSiblings = 0;
  int32_t lAt = -1;
  for (int32_t l = m_pt->FirstChildIndex(paParentT->lIndex); l >= 0; l = m_pt->NextSiblingIndex(l)) {
    if (lSiblings == kSiblings) return false;
    if (l == paT->lIndex) lAt = lSiblings;
    alSibling[lSiblings++] = l;
  }
  if (lAt < 0) return false;

  const char* szT = m_pt->m_szCopy;
  const char* szD = m_pd->m_szCopy;
  int32_t lD = paD->lIndex;
  int32_t lSkipped = 0;
  for (;;) {
    const OsXmlAtom& a = m_pd->m_posxmlatom[lD];
    bool bNamed = false;
    for (int32_t i = 0; i < lSiblings && !bNamed; ++i) {
      const OsXmlAtom& t = m_pt->m_posxmlatom[alSibling[i]];
      bNamed = t.lName == a.lName && std::memcmp(szT + t.szName, szD + a.szName, size_t(a.lName)) == 0;
    }
    if (bNamed) break;
    // Most often the next atom: an element without attributes or children.
    const int32_t lNext = lD + 1 < m_pd->pod.m_lAtomsInUse && m_pd->m_posxmlatom[lD + 1].lDepth == a.lDepth &&
                                  m_pd->m_posxmlatom[lD + 1].eosxmltype == OS_XML_TYPE_TAG
                              ? lD + 1
                              : m_pd->NextSiblingIndex(lD);
    if (lNext < 0) break;
    lD = lNext;
    ++lSkipped;
  }
  if (lSkipped == 0) return false;
  m_pd->m_aposxmlatomStack[lTopD] = &m_pd->m_posxmlatom[lD];
  m_pd->m_aposxmlatomStack[lTopD + 1] = nullptr;
  m_pt->m_aposxmlatomStack[lTopT] = &m_pt->m_posxmlatom[alSibling[(lAt + lSkipped % lSiblings) % lSiblings]];
  return true;
}

#define WALK_CALL(record, handler)                       \
  do {                                                   \
    const EOSSTS eosstsCall = Call(record, handler);     \
    if (eosstsCall != OS_STS_SUCCESS) return eosstsCall; \
  } while (0)

EOSSTS Walk::Run() {
  if (!Nav(m_pxD->NodePush())) return OS_STS_ENDOFLIST;
  m_pxT->NodeReset();
  const OsXmlAtom* paM = TmplAtom();
  for (;;) {
    if (SkipUnnamed()) continue;
    // Match the document element where D stands.
    bool bSearched = false;
    const OsXmlAtom* paE = Match(&bSearched);
    bool bMatched = paE != nullptr;
    if (bMatched) {
      paM = paE;
      if (bSearched) WALK_CALL(Enclosing(paE->pCallbacks), kUnordered);
      WALK_CALL(paE->pCallbacks, kEnter);
    } else {
      WALK_CALL(Enclosing(paM ? paM->pCallbacks : nullptr), kUnknown);
    }

    // Children: only those of a matched element are visited.
    const bool bPushed = Nav(m_pxD->NodePush());
    if (bMatched && bPushed && Nav(m_pxD->NodeFirstChild())) {
      ++m_lLevel;
      const bool bTmplPushed = Nav(m_pxT->NodePush());
      if (bTmplPushed && Nav(m_pxT->NodeFirstChild())) continue;
      // A template leaf hands every child element to its unknown handler,
      // without going further down.
      if (bTmplPushed) Nav(m_pxT->NodePop());
      do {
        WALK_CALL(paM->pCallbacks, kUnknown);
      } while (Nav(m_pxD->NodeNextSibling()));
      --m_lLevel;
    }

    // Leave the element, and its parents as long as they have no next child.
    bool bPop = bPushed;
    for (;;) {
      if (bPop) Nav(m_pxD->NodePop());
      bPop = true;
      if (bMatched) WALK_CALL(TmplAtom() ? TmplAtom()->pCallbacks : nullptr, kExit);
      if (m_lLevel == 0) {
        // Only the first top-level element is dispatched.
        Nav(m_pxD->NodePop());
        m_pxT->NodeReset();
        return OS_STS_SUCCESS;
      }
      if (Nav(m_pxD->NodeNextSibling())) {
        TmplNext();
        break;
      }
      Nav(m_pxT->NodePop());
      --m_lLevel;
      bMatched = true;  // only matched elements have their children walked
    }
  }
}

#undef WALK_CALL

}  // namespace

namespace cosxmldispatch {

EOSSTS Dispatch(COsXmlImpl* a_p, intptr_t a_pvUser) {
  if (a_p->m_posxmlTemplate == nullptr || COsXmlImpl::Of(*a_p->m_posxmlTemplate) == nullptr ||
      !COsXmlImpl::Of(*a_p->m_posxmlTemplate)->IsLoaded() || a_p->m_posxmlcallbacks == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "Must call DispatchLoad first...");
    return OS_STS_FAIL;
  }
  if (a_p->m_lState != 2) {
    OSLOG(OS_LOG_ALWAYS, "Must call DispatchLoad first...");
    return OS_STS_FAIL;
  }
  if (!a_p->IsLoaded()) {
    OSLOG(OS_LOG_ALWAYS, "Must call COsXmlImpl::DocumentLoad first...");
    return OS_STS_FAIL;
  }
  if (a_p->NodeGetOsXmlAtom() == nullptr) return OS_STS_ENDOFLIST;
  Walk walk(a_p, a_pvUser);
  return walk.Run();
}

EOSSTS LoadAndDispatch(COsXmlImpl* a_p, const char* a_szDocument, int32_t a_lLength, intptr_t a_pvUser) {
  if (a_szDocument == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "a_szDocument is null...");
    return OS_STS_BADXML;
  }
  if (a_p->DocumentLoad(a_szDocument, a_lLength) != OS_STS_SUCCESS) return OS_STS_BADXML;
  if (g_poslog != nullptr && g_poslog->GetDebug() > 0) {
    // The envelope check only logs: a task whose bytes are off is still
    // dispatched.
    const OsXmlAtom& a = a_p->m_posxmlatom[0];
    if (a.eosxmltype == OS_XML_TYPE_TAG && a.lDepth == 0 && a.lName == 4 &&
        std::memcmp(a_p->m_szCopy + a.szName, "task", 4) == 0) {
      const int64_t llBytes = a_p->TaskGetAttribute("bytes", 1);
      a_p->TaskGetAttribute("id", 2);
      a_p->TaskGetAttribute("reply", 3);
      if (llBytes >= 0 && llBytes != a_lLength) {
        OSTRACE(OS_LOG_TRACE, "***INVALID XML TASK - 'bytes' does not match length %ld", static_cast<long>(a_lLength));
      }
    }
  }
  return Dispatch(a_p, a_pvUser);
}

}  // namespace cosxmldispatch
