// The operator-panel buttons file: its template handlers, the display image
// and the "EventButtons" member the buttons post sends.
#include "internal/http/cosusbhttp_buttons.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/core/cosstring_case.h"
#include "internal/device/cosdevicelist_impl.h"
#include "internal/http/cosusbhttp_impl.h"
#include "internal/http/cosusbhttp_util.h"
#include "os_coscfg.h"
#include "os_coscfginfo.h"
#include "os_cosencode.h"
#include "os_cosfileio.h"
#include "os_cosfileops.h"
#include "os_cosglobals.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_cosusbhttp.h"
#include "os_cosxml.h"

namespace cosusbhttp {

EOSSTS ReadButtonsFile(const char* a_szFile, int32_t a_i32LockMs, std::string* a_pstrContent,
                       cosfiletrust::Owner* a_powner) {
  return cosfiletrust::ReadTrusted(a_szFile, "buttons", a_i32LockMs, a_pstrContent, a_powner);
}

void CopyText(char* a_szDst, size_t a_sizeDst, const char* a_szSrc) {
  if (a_szDst == nullptr || a_sizeDst == 0) return;
  // Looks at no more than a_sizeDst - 1 bytes of the source, so the terminator fits; a NULL source
  // gives an empty text. The cut counts bytes and can fall inside a multi-byte character.
  const size_t size = a_szSrc ? strnlen(a_szSrc, a_sizeDst - 1) : 0;
  if (size) memcpy(a_szDst, a_szSrc, size);
  a_szDst[size] = '\0';
}

char* Base64Block(const void* a_pvData, size_t a_sizeData) {
  // Base64 turns each three bytes into four characters, so doubling leaves room to spare, and the
  // 16 extra cover padding and terminator for tiny inputs: 1 byte needs 4 characters and gets 18.
  const size_t sizeBlock = a_sizeData * 2 + 16;
  char* sz = static_cast<char*>(OsMemAlloc(sizeBlock, __FILE__, __LINE__, OS_LOG_MEM, true, "Base64"));
  if (sz == nullptr) {
    OSLOG(OS_LOG_ERROR, "OsMemAlloc failed...");
    return nullptr;
  }
  size_t sizeEncoded = 0;
  if (OsMemBase64Encode(sz, sizeBlock, &sizeEncoded, static_cast<const uint8_t*>(a_pvData), a_sizeData, true) !=
      OS_STS_SUCCESS) {
    OsMemFree(sz, __FILE__, __LINE__, OS_LOG_MEM, true);
    return nullptr;
  }
  return sz;
}

}  // namespace cosusbhttp

namespace {

// Stands in m_pszDisplayImage when no picture was found. '@' is no Base64 character, so it cannot
// be mistaken for an image.
constexpr char kszNoDisplayImage[] = "@@@DISPLAYIMAGE@@@";
constexpr size_t kTextSize = 4096;

// The element's text, entities decoded, cut to the field.
void Text(OsXmlCallback* a_posxmlcallback, char* a_szField, size_t a_sizeField) {
  char szText[kTextSize];
  if (!cosdevicelist::ElementText(a_posxmlcallback, szText, sizeof(szText))) szText[0] = '\0';
  cosusbhttp::CopyText(a_szField, a_sizeField, szText);
}

// One of the words an element may hold. The first word matches in any
// letter case, the others only as written; anything else is logged and
// taken as the word at a_sizeDefault.
struct Word {
  // szIn is the spelling looked for in the file, szOut the one stored in the button and sent on in
  // the JSON.
  const char* szIn;
  const char* szOut;
};

// a_szDefault serves the log line alone; the word really stored comes from a_sizeDefault, so the
// two must be kept in step. For papersource, index 2 goes with "either". An empty element takes
// the default as well.
void ElementWord(OsXmlCallback* a_posxmlcallback, const Word* a_aword, size_t a_sizeWords, size_t a_sizeDefault,
                 const char* a_szElement, const char* a_szDefault, char* a_szField, size_t a_sizeField) {
  char sz[256];
  Text(a_posxmlcallback, sz, sizeof(sz));
  const char* szWord = nullptr;
  for (size_t i = 0; i < a_sizeWords && szWord == nullptr; i++) {
    if (i == 0 ? cosstring::CompareNoCase(sz, a_aword[i].szIn) == 0 : strcmp(sz, a_aword[i].szIn) == 0)
      szWord = a_aword[i].szOut;
  }
  if (szWord == nullptr) {
    OSLOG(OS_LOG_ERROR, "unrecognized %s...<%s>..using %s", a_szElement, sz, a_szDefault);
    szWord = a_aword[a_sizeDefault].szOut;
  }
  SStrCpy(a_szField, a_sizeField, szWord);
}

void FreeImage(OsOcpButton* a_pocpbutton) {
  if (a_pocpbutton->pszImage) OsMemFree(a_pocpbutton->pszImage, __FILE__, __LINE__, OS_LOG_MEM, true);
  a_pocpbutton->pszImage = nullptr;
}

// The image is freed before the memset, which would otherwise wipe the only pointer to it. The
// button must hold NULL or a block of its own in pszImage.
void ClearButton(OsOcpButton* a_pocpbutton) {
  FreeImage(a_pocpbutton);
  memset(a_pocpbutton, 0, sizeof(*a_pocpbutton));
}

void AppendHostName(char* a_szText, size_t a_sizeText) {
  if (cosusbhttp::CfgNumber(OS_CFGTAG_FORCEHTTPEVENTADDHOSTNAME, 0) == 0) return;
  SStrCatf(a_szText, a_sizeText, " - %s", OsCfgGetHostName());
}

// The file's bytes as URL-safe Base64, or NULL when it cannot be read. A
// file of a shared folder is read only when it is a plain file under its
// name (no link, no pipe).
char* FileBase64(const char* a_szFile, bool a_bQuiet, bool a_bShared = false) {
  char* pbData = nullptr;
  uint32_t u32Read = 0;
  // The raw bytes are freed here on each path; the caller gets just the Base64 block and frees
  // that.
  const EOSSTS eossts = a_bShared ? OsFileReadNoFollow(a_szFile, &pbData, a_bQuiet, 0, &u32Read, 5000)
                                  : OsFileReadFile(a_szFile, &pbData, a_bQuiet, 0, &u32Read, 5000);
  if (eossts != OS_STS_SUCCESS || pbData == nullptr) {
    if (pbData) OsMemFree(pbData, __FILE__, __LINE__, OS_LOG_MEM, true);
    return nullptr;
  }
  char* sz = cosusbhttp::Base64Block(pbData, u32Read);
  OsMemFree(pbData, __FILE__, __LINE__, OS_LOG_MEM, true);
  return sz;
}

// The user's avatar: "<user>.png" in the service's avatars folder. A user
// name that would leave the folder names no avatar.
char* AvatarBase64(const char* a_szUserName) {
  if (a_szUserName == nullptr || a_szUserName[0] == '\0' || strpbrk(a_szUserName, "/\\") != nullptr ||
      strcmp(a_szUserName, ".") == 0 || strcmp(a_szUserName, "..") == 0)
    return nullptr;
  const char* szShared = g_poscfg ? g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED) : "";
  if (szShared == nullptr || szShared[0] == '\0') return nullptr;
  char szPath[OS_FILE_PATH_SIZE];
  char szName[300];
  SStrPrintf(szName, sizeof(szName), "%s.png", a_szUserName);
  // The chain stops at the first step that fails, so a path too long for szPath gives no avatar.
  // For user "scan1" the file is vmscannerservice/avatars/scan1.png below the shared folder.
  if (SStrCpy(szPath, sizeof(szPath), szShared) != 0 || PathAppend(szPath, sizeof(szPath), "vmscannerservice") ||
      PathAppend(szPath, sizeof(szPath), "avatars") || PathAppend(szPath, sizeof(szPath), szName))
    return nullptr;
  return FileBase64(szPath, true, true);
}

}  // namespace

// ---- the handlers

EOSSTS COsUsbHttp::EnterOcpbuttons(OsXmlCallback*) {
  // Opens a new buttons file: images, PIN and all slots of the last one are dropped, so a button
  // the new file no longer lists cannot live on. The handlers below then fill the state as the
  // elements close.
  COsUsbHttpImpl* p = m_posusbhttpimpl;
  if (p->m_pszEventButtons) OsMemFree(p->m_pszEventButtons, __FILE__, __LINE__, OS_LOG_MEM, true);
  if (p->m_pszDisplayImage) OsMemFree(p->m_pszDisplayImage, __FILE__, __LINE__, OS_LOG_MEM, true);
  p->m_pszEventButtons = nullptr;
  p->m_pszDisplayImage = nullptr;
  p->m_szDisplayImage[0] = '\0';
  memset(p->m_szSecurityPin, 0, sizeof(p->m_szSecurityPin));
  ClearButton(&p->m_ocpbuttonCurrent);
  for (OsOcpButton& ocpbutton : p->m_aocpbutton) ClearButton(&ocpbutton);
  return OS_STS_SUCCESS;
}

// Keeps only the name; ExitOcpbuttons loads the picture, once the whole file has been read.
EOSSTS COsUsbHttp::ExitOcpbuttonsDisplayimage(OsXmlCallback* a_posxmlcallback) {
  Text(a_posxmlcallback, m_posusbhttpimpl->m_szDisplayImage, sizeof(m_posusbhttpimpl->m_szDisplayImage));
  return OS_STS_SUCCESS;
}

EOSSTS COsUsbHttp::ExitOcpbuttonsDisplaystring(OsXmlCallback* a_posxmlcallback) {
  COsUsbHttpImpl* p = m_posusbhttpimpl;
  Text(a_posxmlcallback, p->m_szDisplayString, sizeof(p->m_szDisplayString));
  AppendHostName(p->m_szDisplayString, sizeof(p->m_szDisplayString));
  return OS_STS_SUCCESS;
}

EOSSTS COsUsbHttp::ExitOcpbuttonsSecuritypin(OsXmlCallback* a_posxmlcallback) {
  Text(a_posxmlcallback, m_posusbhttpimpl->m_szSecurityPin, sizeof(m_posusbhttpimpl->m_szSecurityPin));
  return OS_STS_SUCCESS;
}

// Starts each button from zero, so an element missing from it cannot inherit the value of the
// button before. The child handlers fill this one scratch button, and ExitOcpbuttonsButton moves
// it to its slot.
EOSSTS COsUsbHttp::EnterOcpbuttonsButton(OsXmlCallback*) {
  ClearButton(&m_posusbhttpimpl->m_ocpbuttonCurrent);
  return OS_STS_SUCCESS;
}

EOSSTS COsUsbHttp::ExitOcpbuttonsButtonButtonnumber(OsXmlCallback* a_posxmlcallback) {
  char sz[64];
  Text(a_posxmlcallback, sz, sizeof(sz));
  const long l = strtol(sz, nullptr, 10);
  // Text that is no number, or lies outside 1 to 65535, becomes 0, and ExitOcpbuttonsButton drops
  // a button numbered 0: "70000" is dropped, "3" goes on as 3.
  m_posusbhttpimpl->m_ocpbuttonCurrent.u32Number = l > 0 && l < 0x10000 ? uint32_t(l) : 0;
  return OS_STS_SUCCESS;
}

EOSSTS COsUsbHttp::ExitOcpbuttonsButtonText(OsXmlCallback* a_posxmlcallback) {
  OsOcpButton& o = m_posusbhttpimpl->m_ocpbuttonCurrent;
  Text(a_posxmlcallback, o.szText, sizeof(o.szText));
  return OS_STS_SUCCESS;
}

EOSSTS COsUsbHttp::ExitOcpbuttonsButtonPapersource(OsXmlCallback* a_posxmlcallback) {
  static const Word s_aword[] = {{"adf", "ADF"}, {"flatbed", "Flatbed"}, {"either", "Either"}};
  OsOcpButton& o = m_posusbhttpimpl->m_ocpbuttonCurrent;
  ElementWord(a_posxmlcallback, s_aword, sizeof(s_aword) / sizeof(s_aword[0]), 2, "papersource", "either",
              o.szPaperSource, sizeof(o.szPaperSource));
  return OS_STS_SUCCESS;
}

EOSSTS COsUsbHttp::ExitOcpbuttonsButtonOcpgraphiclocation(OsXmlCallback* a_posxmlcallback) {
  static const Word s_aword[] = {
      {"leftoftext", "Left"}, {"topoftext", "Top"}, {"bottomoftext", "Bottom"}, {"rightoftext", "Right"}};
  OsOcpButton& o = m_posusbhttpimpl->m_ocpbuttonCurrent;
  ElementWord(a_posxmlcallback, s_aword, sizeof(s_aword) / sizeof(s_aword[0]), 0, "ocpgraphiclocation", "leftoftext",
              o.szGraphicLocation, sizeof(o.szGraphicLocation));
  return OS_STS_SUCCESS;
}

EOSSTS COsUsbHttp::ExitOcpbuttonsButtonFilename(OsXmlCallback* a_posxmlcallback) {
  OsOcpButton& o = m_posusbhttpimpl->m_ocpbuttonCurrent;
  char szFile[OS_FILE_PATH_SIZE];
  Text(a_posxmlcallback, szFile, sizeof(szFile));
  if (szFile[0] == '\0') return OS_STS_SUCCESS;
  char* sz = FileBase64(szFile, false);
  if (sz != nullptr) {
    // An unreadable file keeps an image set earlier; a readable one replaces it, and the old block
    // is freed first.
    FreeImage(&o);
    o.pszImage = sz;
  }
  return OS_STS_SUCCESS;
}

EOSSTS COsUsbHttp::ExitOcpbuttonsButtonProgram(OsXmlCallback* a_posxmlcallback) {
  OsOcpButton& o = m_posusbhttpimpl->m_ocpbuttonCurrent;
  Text(a_posxmlcallback, o.szProgram, sizeof(o.szProgram));
  return OS_STS_SUCCESS;
}

EOSSTS COsUsbHttp::ExitOcpbuttonsButton(OsXmlCallback*) {
  COsUsbHttpImpl* p = m_posusbhttpimpl;
  OsOcpButton& o = p->m_ocpbuttonCurrent;
  const uint32_t u32Number = o.u32Number;
  // Both limits are needed: kMaxButtonSlots keeps the index inside the array, whatever
  // m_ulMaxButtons says. Slot 0 stays unused.
  if (u32Number < 1 || u32Number >= uint32_t(cosusbhttp::kMaxButtonSlots) || u32Number > p->m_ulMaxButtons) {
    ClearButton(&o);
    return OS_STS_SUCCESS;
  }
  // The later of two buttons with one number wins.
  OsOcpButton& slot = p->m_aocpbutton[u32Number];
  FreeImage(&slot);
  slot = o;
  // The struct copy handed the image block to the slot. Without this, clearing the current button
  // would free a block the slot still uses.
  o.pszImage = nullptr;
  if (slot.pszImage == nullptr) slot.pszImage = OsStrDup("", __FILE__, __LINE__, 0, 0);
  return OS_STS_SUCCESS;
}

// Closes the file: settles the display image, then builds the "EventButtons" text from the slots.
// It has to run after every button element, since it also frees the slots' images.
EOSSTS COsUsbHttp::ExitOcpbuttons(OsXmlCallback*) {
  COsUsbHttpImpl* p = m_posusbhttpimpl;
  ClearButton(&p->m_ocpbuttonCurrent);

  // The display image: the file the buttons name, else the user's avatar.
  if (p->m_szDisplayImage[0]) {
    // OsUsbUserImageToPng answers the PNG's path in szPng. If that or the read fails, the pointer
    // stays NULL and the avatar is tried next.
    char szPng[OS_FILE_PATH_SIZE] = {};
    if (OsUsbUserImageToPng(szPng, sizeof(szPng), 64, 64, p->m_szDisplayImage) && szPng[0]) {
      char* sz = FileBase64(szPng, false);
      if (sz != nullptr) {
        OSTRACE(OS_LOG_TRACE, "user image from registercallback caller...");
        p->m_pszDisplayImage = sz;
      }
    }
  }
  if (p->m_pszDisplayImage == nullptr || p->m_pszDisplayImage[0] == '\0') {
    char* sz = AvatarBase64(p->m_szUserName);
    if (sz != nullptr) {
      // Reached with an empty text, not just with NULL, so the old block has to go first.
      if (p->m_pszDisplayImage) OsMemFree(p->m_pszDisplayImage, __FILE__, __LINE__, OS_LOG_MEM, true);
      p->m_pszDisplayImage = sz;
      OSTRACE(OS_LOG_TRACE, "user image from username.png file...");
    }
  }
  if (p->m_pszDisplayImage == nullptr || p->m_pszDisplayImage[0] == '\0') {
    OSTRACE(OS_LOG_TRACE, "user image not found...<%s>", p->m_szDisplayImage);
    if (p->m_pszDisplayImage) OsMemFree(p->m_pszDisplayImage, __FILE__, __LINE__, OS_LOG_MEM, true);
    p->m_pszDisplayImage = OsStrDup(kszNoDisplayImage, __FILE__, __LINE__, 0, 0);
  }

  // The buttons shown, in number order.
  std::string str = "\"EventButtons\":[";
  bool bAny = false;
  // A slot's index is its button number, so walking the array gives the order; slot 0 is never
  // filled.
  for (int32_t i = 1; i < cosusbhttp::kMaxButtonSlots; i++) {
    OsOcpButton& o = p->m_aocpbutton[i];
    if (o.u32Number == 0 || o.u32Number > p->m_ulMaxButtons) {
      OSTRACE(OS_LOG_TRACE, "Skipping #%d: no data...%d", i, int(o.u32Number));
    } else if (o.szProgram[0] == '\0' || !OsFileExists(o.szProgram)) {
      // A button whose program is missing is not offered, as pressing it could start nothing.
      OSTRACE(OS_LOG_TRACE, "Skipping #%d: missing program...%d <%s>", i, int(o.u32Number), o.szProgram);
    } else {
      // Letters and digits stay; everything else of the label is "%XX", so
      // the label cannot leave its JSON string.
      char szLabel[1024] = {};
      size_t sizeLabel = 0;
      // A label that does not encode into the buffer is sent empty, and the button is still shown.
      // "Scan all" becomes "Scan%20all".
      if (OsMemUrlEncode(szLabel, sizeof(szLabel), &sizeLabel, reinterpret_cast<const uint8_t*>(o.szText),
                         strlen(o.szText)) != OS_STS_SUCCESS)
        szLabel[0] = '\0';
      // The fixed buffer takes just the head; the image, which can be far longer, is appended
      // straight to the string.
      char szHead[2048];
      SStrPrintf(szHead, sizeof(szHead),
                 "%s{\"ButtonNumber\":\"%d\",\"Text\":\"%s\",\"PaperSource\":\"%s\",\"OcpGraphicLocation\":\"%s\","
                 "\"Image\":\"",
                 bAny ? "," : "", int(o.u32Number), szLabel, o.szPaperSource, o.szGraphicLocation);
      str += szHead;
      str += o.pszImage ? o.pszImage : "";
      str += "\"}";
      // Turns true with the first button shown, so skipped slots leave no stray comma.
      bAny = true;
    }
    // Shown or skipped, the slot's image is no longer needed: the string holds its own copy.
    FreeImage(&o);
  }
  str += "]";
  if (p->m_pszEventButtons) OsMemFree(p->m_pszEventButtons, __FILE__, __LINE__, OS_LOG_MEM, true);
  // With no button shown the result is an empty text, not an empty JSON array.
  p->m_pszEventButtons = OsStrDup(bAny ? str.c_str() : "", __FILE__, __LINE__, 0, 0);
  if (p->m_pszEventButtons == nullptr) OSLOG(OS_LOG_ERROR, "OsMemAlloc failed...");
  return OS_STS_SUCCESS;
}

// ---- the callbacks the dispatcher finds by name

#define OS_USBHTTP_CALLBACK(name)                                                                        \
  EOSSTS COsUsbHttp::COsUsbHttp_##name(OsXmlCallback* a_posxmlcallback) {                                \
    COsUsbHttp* pos = a_posxmlcallback ? static_cast<COsUsbHttp*>(a_posxmlcallback->pvObject) : nullptr; \
    if (pos == nullptr || pos->m_posusbhttpimpl == nullptr) return OS_STS_SUCCESS;                       \
    return pos->name(a_posxmlcallback);                                                                  \
  }

// Each line makes a forwarder that takes the object from pvObject and calls the handler of the
// same name. Without an object it answers success and does nothing. The dispatcher looks these up
// by name, so a rename must match the element path: ExitOcpbuttonsButtonText serves the end of
// ocpbuttons, button, text.
OS_USBHTTP_CALLBACK(EnterOcpbuttons)
OS_USBHTTP_CALLBACK(ExitOcpbuttons)
OS_USBHTTP_CALLBACK(ExitOcpbuttonsDisplayimage)
OS_USBHTTP_CALLBACK(ExitOcpbuttonsDisplaystring)
OS_USBHTTP_CALLBACK(ExitOcpbuttonsSecuritypin)
OS_USBHTTP_CALLBACK(EnterOcpbuttonsButton)
OS_USBHTTP_CALLBACK(ExitOcpbuttonsButton)
OS_USBHTTP_CALLBACK(ExitOcpbuttonsButtonButtonnumber)
OS_USBHTTP_CALLBACK(ExitOcpbuttonsButtonText)
OS_USBHTTP_CALLBACK(ExitOcpbuttonsButtonPapersource)
OS_USBHTTP_CALLBACK(ExitOcpbuttonsButtonFilename)
OS_USBHTTP_CALLBACK(ExitOcpbuttonsButtonOcpgraphiclocation)
OS_USBHTTP_CALLBACK(ExitOcpbuttonsButtonProgram)

#undef OS_USBHTTP_CALLBACK
