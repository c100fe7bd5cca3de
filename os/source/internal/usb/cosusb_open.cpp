// The pipe description: its XML read through the template dispatcher into
// an OsUsbOpen, the copy of a probe entry into a caller's record, and the
// wire names.
#include <cstring>

#include "internal/usb/cosusb_impl.h"
#include "internal/usb/cosusb_words.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cossocket.h"
#include "os_cosstring.h"
#include "os_cosxml.h"

namespace {

// Turns pipe descriptions and probe entries into the records a connection works with, and wires
// into readable names. LoadOsUsbOpen gives an XML dispatcher this template, whose enter and exit
// attributes name the loader's handlers, and then the description itself. The values inside a pipe
// element gather in the loader's single slot and reach the OsUsbOpen only when the element closes,
// so the pipes are stored in document order. SetInfoFromFind copies a device record's data out to
// a caller. Wire names that have to be formatted share one buffer per thread.
const char kszTemplate[] =
    "<osusbopen enter='this.EnterOsusbopen' exit='this.ExitOsusbopen'>\n"
    "\t<configuration enter='this.EnterOsusbopenConfiguration'></configuration>\n"
    "\t<interface enter='this.EnterOsusbopenInterface'></interface>\n"
    "\t<alternate enter='this.EnterOsusbopenAlternate'></alternate>\n"
    "\t<pipe enter='this.EnterOsusbopenPipe' exit='this.ExitOsusbopenPipe'>\n"
    "\t\t<eosusbpipe enter='this.EnterOsusbopenPipeEosusbpipe'></eosusbpipe>\n"
    "\t\t<endpoint enter='this.EnterOsusbopenPipeEndpoint'></endpoint>\n"
    "\t\t<flag enter='this.EnterOsusbopenPipeFlag'></flag>\n"
    "\t\t<socketport enter='this.EnterOsusbopenPipeSocketport'></socketport>\n"
    "\t</pipe>\n"
    "</osusbopen>";

// The leading decimal digits of the text; 0 when there are none.
uint32_t LeadingNumber(const char* a_sz) {
  // Stops at the first character that is no digit: "12ab" gives 12 and "0x10" gives 0. A null text
  // gives 0 as well. The sum is an unsigned 32-bit value and wraps, so "4294967297" gives 1.
  uint32_t u32 = 0;
  for (const char* sz = a_sz; sz && *sz >= '0' && *sz <= '9'; sz++) u32 = u32 * 10 + uint32_t(*sz - '0');
  return u32;
}

// The handlers look at szText[0] without a test, so a missing callback or missing data must become
// an empty string, not a null pointer.
const char* Text(const OsXmlCallback* a_posxmlcallback) {
  return (a_posxmlcallback && a_posxmlcallback->szData) ? a_posxmlcallback->szData : "";
}

// The cast from void* checks nothing: it holds because LoadOsUsbOpen registers a COsUsbOpenLoader
// as the object behind the template's handlers.
COsUsbOpenLoader* Loader(OsXmlCallback* a_posxmlcallback) {
  return a_posxmlcallback ? static_cast<COsUsbOpenLoader*>(a_posxmlcallback->pvObject) : nullptr;
}

// Runs at the start of each pipe, so that a tag the pipe leaves out gets its default and not the
// value of the pipe before. This matters most for ulFlags, which the flag handler only adds to.
void ClearSlot(COsUsbOpenLoader* a_p) {
  a_p->eosusbpipe = OS_USBPIPE_UNDEFINED;
  a_p->ulFlags = 0;
  a_p->ucEndpoint = 0;
  a_p->szSocketPort[0] = '\0';
}

// Formatted wire names are per thread, so that one thread's answer is not
// overwritten by another's.
thread_local char t_szWireName[32];

// Adds the TLS version to a network wire's name: "ETHER" with 303 gives "ETHER/TLS1.2", with 305
// "ETHER/TLS(305)". A version of 0 means no TLS and returns the caller's own string, leaving the
// thread's buffer untouched.
const char* NetworkName(const char* a_szWire, uint32_t a_u32Tls) {
  switch (a_u32Tls) {
    case 0: return a_szWire;
    case 303: SStrPrintf(t_szWireName, sizeof(t_szWireName), "%s/TLS1.2", a_szWire); break;
    case 304: SStrPrintf(t_szWireName, sizeof(t_szWireName), "%s/TLS1.3", a_szWire); break;
    default: SStrPrintf(t_szWireName, sizeof(t_szWireName), "%s/TLS(%u)", a_szWire, a_u32Tls); break;
  }
  return t_szWireName;
}

}  // namespace

namespace cosusb {

// Limits the count the device reports, so that a loop over the result stays within the
// kStiMaxPipes entries of the configuration. A count that is too large is logged and cut, not
// reported as a failure; a null configuration has 0 pipes.
uint32_t PipeConfigurationCount(const osp::StiPipeConfiguration* a_pstipipeconfiguration) {
  if (a_pstipipeconfiguration == nullptr) return 0;
  const uint32_t u32 = a_pstipipeconfiguration->u32NumberOfPipes;
  if (u32 > osp::kStiMaxPipes) {
    OSLOG(OS_LOG_ERROR, "usb>>> the device reports %u pipes, the configuration holds %u...", unsigned(u32),
          unsigned(osp::kStiMaxPipes));
    return osp::kStiMaxPipes;
  }
  return u32;
}

const char* OsUsbOpenTemplate() { return kszTemplate; }

}  // namespace cosusb

// Starts without a target. Until posusbopen is set, the handlers made by the macro below return
// success and store nothing.
COsUsbOpenLoader::COsUsbOpenLoader()
    : posusbopen(nullptr), lPipes(0), eosusbpipe(0), ulFlags(0), ucEndpoint(0), szSocketPort{}, blOverflow(false) {}

// One function under both names: the slot count starts again.
static EOSSTS EnterExitOsusbopen(OsXmlCallback* a_posxmlcallback) {
  // Resetting at both ends lets the same loader take another description. It also means that
  // lPipes is 0 again once the closing tag has been handled and does not tell how many pipes were
  // read. blOverflow is not reset here.
  COsUsbOpenLoader* p = Loader(a_posxmlcallback);
  if (p == nullptr) return OS_STS_SUCCESS;
  p->lPipes = 0;
  ClearSlot(p);
  return OS_STS_SUCCESS;
}

EOSSTS COsUsbOpenLoader::COsUsbOpenLoader_EnterOsusbopen(OsXmlCallback* a_posxmlcallback) {
  return EnterExitOsusbopen(a_posxmlcallback);
}

EOSSTS COsUsbOpenLoader::COsUsbOpenLoader_ExitOsusbopen(OsXmlCallback* a_posxmlcallback) {
  return EnterExitOsusbopen(a_posxmlcallback);
}

// Makes one handler, whose body can use p and szText and may return early. The body is a single
// macro argument, so a comma in it has to stand inside parentheses; braces do not protect it, and
// a declaration such as "int a, b;" would split the argument. The void cast keeps bodies that
// ignore the text free of unused-variable warnings.
#define OS_USBOPEN_HANDLER(name, body)                                                \
  EOSSTS COsUsbOpenLoader::COsUsbOpenLoader_##name(OsXmlCallback* a_posxmlcallback) { \
    COsUsbOpenLoader* p = Loader(a_posxmlcallback);                                   \
    if (p == nullptr || p->posusbopen == nullptr) return OS_STS_SUCCESS;              \
    const char* szText = Text(a_posxmlcallback);                                      \
    (void)szText;                                                                     \
    body;                                                                             \
    return OS_STS_SUCCESS;                                                            \
  }

// The cast keeps the low 8 bits, so 257 is stored as 1. A tag the description leaves out does not
// touch its field: nothing here clears the target, and the caller's value stays.
OS_USBOPEN_HANDLER(EnterOsusbopenConfiguration, p->posusbopen->ucConfiguration = uint8_t(LeadingNumber(szText)))
OS_USBOPEN_HANDLER(EnterOsusbopenInterface, p->posusbopen->ucInterface = uint8_t(LeadingNumber(szText)))
OS_USBOPEN_HANDLER(EnterOsusbopenAlternate, p->posusbopen->ucAlternate = uint8_t(LeadingNumber(szText)))
OS_USBOPEN_HANDLER(EnterOsusbopenPipe, ClearSlot(p))
OS_USBOPEN_HANDLER(EnterOsusbopenPipeEosusbpipe, {
  uint32_t u32 = 0;
  if (szText[0] == '\0') return OS_STS_SUCCESS;
  if (szText[0] >= '0' && szText[0] <= '9') {
    // A number is taken as it stands, without a check against the known pipes; a name goes through
    // the word table. An unknown word is only logged, and the slot keeps OS_USBPIPE_UNDEFINED from
    // ClearSlot.
    p->eosusbpipe = int32_t(LeadingNumber(szText));
  } else if (cosusb::WordFind(cosusb::g_awordPipe, cosusb::g_lWordsPipe, szText, &u32)) {
    p->eosusbpipe = int32_t(u32);
  } else {
    OSLOG(OS_LOG_ERROR, "Unrecognized pipe flag...<%s>", szText);
  }
})
OS_USBOPEN_HANDLER(EnterOsusbopenPipeEndpoint, p->ucEndpoint = uint8_t(LeadingNumber(szText)))
OS_USBOPEN_HANDLER(EnterOsusbopenPipeFlag, {
  uint32_t u32 = 0;
  if (szText[0] == '\0') return OS_STS_SUCCESS;
  if (szText[0] >= '0' && szText[0] <= '9') {
    // A pipe may have several flag tags, and each adds its bits: 1 and then 4 give 5. A single
    // number may also hold several flags at once, and words can be mixed with numbers.
    p->ulFlags |= LeadingNumber(szText);
  } else if (cosusb::WordFind(cosusb::g_awordPipeFlag, cosusb::g_lWordsPipeFlag, szText, &u32)) {
    p->ulFlags |= u32;
  } else {
    OSLOG(OS_LOG_ERROR, "Unrecognized pipe flag...<%s>", szText);
  }
})
OS_USBOPEN_HANDLER(EnterOsusbopenPipeSocketport, SStrCpy(p->szSocketPort, sizeof(p->szSocketPort), szText))
// The record has no room past its slots: such a description is refused
// rather than written beyond them.
OS_USBOPEN_HANDLER(ExitOsusbopenPipe, {
  if (p->lPipes < 0 || p->lPipes >= OS_USBOPEN_PIPES) {
    // lPipes is the slot about to be filled, so a value equal to OS_USBOPEN_PIPES means that all
    // slots are taken. The test therefore has to come before the record is touched.
    OSLOG(OS_LOG_ERROR, "usb>>> too many pipes in the description (at most %d)...", OS_USBOPEN_PIPES);
    p->blOverflow = true;
    return OS_STS_FAIL;
  }
  OsUsbOpenPipe* posusbopenpipe = &p->posusbopen->aosusbopenpipe[p->lPipes];
  posusbopenpipe->eosusbpipe = EOSUSBPIPE(p->eosusbpipe);
  posusbopenpipe->ucEndpoint = p->ucEndpoint;
  posusbopenpipe->ulFlags = p->ulFlags;
  memcpy(posusbopenpipe->szSocketPort, p->szSocketPort, sizeof(posusbopenpipe->szSocketPort));
  p->lPipes++;
})

#undef OS_USBOPEN_HANDLER

EOSSTS COsUsbImpl::LoadOsUsbOpen(const char* a_szXml, OsUsbOpen* a_posusbopen) {
  // Both arguments are checked before anything is stored, so a call with a null pointer leaves no
  // remembered description behind.
  if (a_szXml == nullptr) {
    OSLOG(OS_LOG_ERROR, "a_szXml is null...");
    return OS_STS_FAIL;
  }
  if (a_posusbopen == nullptr) {
    OSLOG(OS_LOG_ERROR, "a_osusbopen is null...");
    return OS_STS_FAIL;
  }
  OSTRACE(OS_LOG_TRACE, "usb>>> LoadOsUsbOpen: <%s>", a_szXml);
  // The first description stays: a reopen loads it again.
  if (m_ppod->m_pszOsUsbOpen == nullptr) {
    // A copy of our own, because the caller's text need not live until the reopen.
    m_ppod->m_pszOsUsbOpen = OsStrDup(a_szXml, __FILE__, __LINE__, 0, 0);
    if (m_ppod->m_pszOsUsbOpen == nullptr) {
      OSLOG(OS_LOG_ERROR, "OsMemAlloc failed...");
      return OS_STS_FAIL;
    }
  }
  // The dispatcher is given the address of this local object. That holds because posxml is deleted
  // before the function returns, on success and on failure alike.
  COsUsbOpenLoader osusbopenloader;
  osusbopenloader.SetTarget(a_posusbopen);
  COsXml* posxml = OsMemNew(COsXml);
  if (posxml == nullptr) {
    OSLOG(OS_LOG_ERROR, "OsXmlFailed failed...");
    return OS_STS_FAIL;
  }
  // The name "this" has to equal the prefix of the handler names in the template, such as
  // this.EnterOsusbopen; change one only together with the other.
  EOSSTS eossts = posxml->DispatchAddObject("this", "COsUsbOpenLoader", &osusbopenloader);
  // Each step runs only if the one before it succeeded, so eossts ends as the first failure or as
  // success. The template's length leaves out the terminating zero that sizeof counts.
  if (eossts != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "DispatchAddObject failed...");
  } else if ((eossts = posxml->DispatchLoadBuffer(kszTemplate, int32_t(sizeof(kszTemplate) - 1))) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "DispatchLoadBuffer failed...%d", eossts);
  } else if ((eossts = posxml->DispatchLoadAndDispatch(a_szXml, 0)) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "DispatchLoadAndDispatch failed...");
  }
  OsMemDelete(posxml);
  return eossts;
}

// The copy runs from a_posusbinfo into a_posusbfind, which is the record being filled. It goes
// field by field, so members that are not named here keep what the caller had in them.
EOSSTS COsUsbImpl::SetInfoFromFind(OsUsbFind* a_posusbfind, OsUsbInfo* a_posusbinfo) {
  if (a_posusbfind == nullptr) {
    OSLOG(OS_LOG_ERROR, "a_posusbfind is null...");
    return OS_STS_FAIL;
  }
  if (a_posusbinfo == nullptr) {
    OSLOG(OS_LOG_ERROR, "a_posusbinfo is null...");
    return OS_STS_FAIL;
  }
  OsUsbFind* pDst = a_posusbfind;
  const OsUsbFind* pSrc = &a_posusbinfo->osusbfind;
  // Only the pointer is kept, so the caller's record must not be used to reach the device record
  // after that has been freed.
  pDst->posusbinfo = a_posusbinfo;
  pDst->eosusbwire = pSrc->eosusbwire;
  const uint32_t u32Wire = pSrc->eosusbwire;
  const bool blUsb = u32Wire == OS_USBWIRE_USB, bl1394 = u32Wire == OS_USBWIRE_1394;
  const bool blNetwork = u32Wire == OS_USBWIRE_ETHER || u32Wire == OS_USBWIRE_WIFI || u32Wire == OS_USBWIRE_STATICIP;
  // For USB, 0x100 becomes 0x101, 0x210 becomes 0x200 and 0x310 becomes 0x300; the other known
  // wires get 0. A USB 1.0 device copied this way is therefore named "USBSCAN/1.1" by WireName.
  if (blUsb || bl1394 || blNetwork) {
    // USB versions are rounded to the classes the connection knows.
    pDst->eosusbversion =
        !blUsb ? 0 : (pSrc->eosusbversion < 0x200 ? 0x101 : (pSrc->eosusbversion < 0x300 ? 0x200 : 0x300));
    pDst->lVid = pSrc->lVid;
    pDst->lPid = pSrc->lPid;
    pDst->sizetMaxChunkSize = uint32_t(GetChunkSize(u32Wire, false));
    pDst->bSimDefault = pSrc->bSimDefault;
    // The address belongs to network wires only and ab1394 to 1394 only. In the other cases they
    // are cleared, so that a reused record does not carry data of an earlier device.
    if (blNetwork) {
      memcpy(pDst->szNetworkAddress, pSrc->szNetworkAddress, sizeof(pDst->szNetworkAddress));
    } else {
      pDst->szNetworkAddress[0] = '\0';
    }
    if (bl1394) {
      memcpy(pDst->ab1394, pSrc->ab1394, sizeof(pDst->ab1394));
    } else {
      memset(pDst->ab1394, 0, sizeof(pDst->ab1394));
    }
  } else {
    // An unknown wire is no failure: the fields set above stay as the caller had them, the names
    // below are still copied, and the result is success.
    OSLOG(OS_LOG_ERROR, "unrecognized eosusbwire...%d", int(u32Wire));
  }
  SStrCpy(pDst->szDeviceFriendlyName, sizeof(pDst->szDeviceFriendlyName), pSrc->szDeviceFriendlyName);
  SStrCpy(pDst->szModelName, sizeof(pDst->szModelName), pSrc->szModelName);
  SStrCpy(pDst->szDeviceType, sizeof(pDst->szDeviceType), pSrc->szDeviceType);
  SStrCpy(pDst->szGroup, sizeof(pDst->szGroup), pSrc->szGroup);
  SStrCpy(pDst->szMfg, sizeof(pDst->szMfg), pSrc->szMfg);
  SStrCpy(pDst->szMdl, sizeof(pDst->szMdl), pSrc->szMdl);
  SStrCpy(pDst->szSerialNumber, sizeof(pDst->szSerialNumber), pSrc->szSerialNumber);
  SStrCpy(pDst->szDevicefilename, sizeof(pDst->szDevicefilename), pSrc->szDevicefilename);
  SStrCpy(pDst->szMdnsName, sizeof(pDst->szMdnsName), pSrc->szMdnsName);
  SStrCpy(pDst->szFlatbedIntegrated, sizeof(pDst->szFlatbedIntegrated), pSrc->szFlatbedIntegrated);
  // The state is taken from the device record itself, not from the find record inside it. States 2
  // and 3 count as online and every other value as offline.
  pDst->eosusbconnection =
      (a_posusbinfo->lState == 2 || a_posusbinfo->lState == 3) ? OS_USBCONNECTION_ONLINE : OS_USBCONNECTION_OFFLINE;
  OSTRACE(OS_LOG_USB, "usb>>> eosusbwire:             0x%x", unsigned(pDst->eosusbwire));
  OSTRACE(OS_LOG_USB, "usb>>> eosusbversion:          %d", int(pDst->eosusbversion));
  OSTRACE(OS_LOG_USB, "usb>>> lVid:                   0x%04x", unsigned(pDst->lVid));
  OSTRACE(OS_LOG_USB, "usb>>> lPid:                   0x%04x", unsigned(pDst->lPid));
  OSTRACE(OS_LOG_USB, "usb>>> szDeviceFriendlyName:   %s", pDst->szDeviceFriendlyName);
  OSTRACE(OS_LOG_USB, "usb>>> szModelName:            %s", pDst->szModelName);
  OSTRACE(OS_LOG_USB, "usb>>> szDeviceType:           %s", pDst->szDeviceType);
  OSTRACE(OS_LOG_USB, "usb>>> szGroup:                %s", pDst->szGroup);
  OSTRACE(OS_LOG_USB, "usb>>> szMfg:                  %s", pDst->szMfg);
  OSTRACE(OS_LOG_USB, "usb>>> szMdl:                  %s", pDst->szMdl);
  OSTRACE(OS_LOG_USB, "usb>>> szSerialNumber:         %s", pDst->szSerialNumber);
  OSTRACE(OS_LOG_USB, "usb>>> szMdnsName:             %s", pDst->szMdnsName);
  OSTRACE(OS_LOG_USB, "usb>>> szFlatbedIntegrated:    %s", pDst->szFlatbedIntegrated);
  OSTRACE(OS_LOG_USB, "usb>>> szDevicefilename:       %s", pDst->szDevicefilename);
  return OS_STS_SUCCESS;
}

// For a caller's record no socket is at hand, so its name has no TLS part. For the connection's
// own device the version comes from the socket of the lockout pipe; without that socket it is 0
// and the plain name results. Before Init has made a device record the answer is a fixed
// placeholder.
const char* COsUsbImpl::GetWireName(const OsUsbFind* a_posusbfind) {
  if (a_posusbfind) return cosusb::WireName(a_posusbfind, 0);
  if (m_ppod->m_posusbinfo == nullptr) return "WIRE-???";
  COsSocket* possocket = m_ppod->m_posusbinfo->apossocket[OS_USBPIPE_LOCKOUT];
  return cosusb::WireName(&m_ppod->m_posusbinfo->osusbfind, possocket ? possocket->GetTlsVersion() : 0);
}

namespace cosusb {

// Fixed names are literals and stay valid. A formatted one lies in the thread's buffer and lasts
// until the same thread formats the next, so a caller that needs two names at once has to copy the
// first. The TLS version has no effect on a USB name.
const char* WireName(const OsUsbFind* a_posusbfind, uint32_t a_u32Tls) {
  switch (uint32_t(a_posusbfind->eosusbwire)) {
    case OS_USBWIRE_USB:
      // Only these exact versions have a name; nothing is rounded here. A raw 0x210 gives
      // "USBSCAN/UNKNOWN(528)", as the number is printed in decimal.
      switch (a_posusbfind->eosusbversion) {
        case 0x100: return "USBSCAN/1.0";
        case 0x101: return "USBSCAN/1.1";
        case 0x200: return "USBSCAN/2.0";
        case 0x300: return "USBSCAN/3.0";
        default:
          SStrPrintf(t_szWireName, sizeof(t_szWireName), "USBSCAN/UNKNOWN(%d)", int(a_posusbfind->eosusbversion));
          return t_szWireName;
      }
    case OS_USBWIRE_ETHER: return NetworkName("ETHER", a_u32Tls);
    case OS_USBWIRE_WIFI: return NetworkName("WIFI", a_u32Tls);
    case OS_USBWIRE_STATICIP: return NetworkName("STATICIP", a_u32Tls);
    default:
      SStrPrintf(t_szWireName, sizeof(t_szWireName), "UNKNOWN(%d)", int(a_posusbfind->eosusbwire));
      return t_szWireName;
  }
}

}  // namespace cosusb
