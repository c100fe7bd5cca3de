/*
 * Moves a Wi-Fi adapter to the network an XML request names, and back again. NicsSet checks the
 * request, reads it into a Join, finds a stored profile of the network or stores one from the
 * document beside the request, and then connects. If asked, it saves the old and the new
 * connection in WifiJoinState, which NicsRevert uses up to undo the join. Both hold that state's
 * mutex, so joins and reverts take turns. A label on a profile tells ours from a user's; profiles
 * without it are not deleted.
 */
#include "internal/dns/cosdnsnics_wifijoin.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "internal/device/cosdevicelist_impl.h"
#include "os_coscfg.h"
#include "os_cosfileio.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_cosxmltext.h"

namespace cosdnsnics {

namespace {

// A request is one adapter's element of "nic.list"; anything longer is not
// a request.
constexpr size_t kRequestMax = 16 * 1024;
// The most ProfileFromDocument looks at. NicsSet allocates one byte more, for the zero.
constexpr size_t kDocumentMax = 65536;
constexpr size_t kProfilePathMax = 512;
// Room for this many profiles in the list ListProfiles has the backend fill.
constexpr size_t kProfiles = 128;
// The most of a label that is fetched; IsOurs compares only its front.
constexpr size_t kLabelMax = 64;
// Recorded by SaveConnection: this one when the previous connection had a profile name, the next
// one when it had none.
constexpr uint32_t kModeProfile = 0;
constexpr uint32_t kModeTemporaryProfile = 1;
constexpr uint32_t kBssAny = 3;

// The request's elements at the widths they may have. The SSID texts are
// read wider so that an SSID too long is told apart from other faults.
struct Request {
  char szSave[16];
  char szFriendlyName[256];
  char szGuid[64];
  char szSsid[256];
  char szSsidHex[256];
  char szSsidProfile[256];
};

// Empty when the element is missing or empty; false when its value does not
// fit its width (a cut value could name another adapter or network).
bool Element(const char* a_szXml, const char* a_szName, char* a_szOut, size_t a_sizeOut) {
  // The opening tag is matched whole, with no attributes.
  const std::string strOpen = std::string("<") + a_szName + ">";
  const std::string strClose = std::string("</") + a_szName + ">";
  // A failure here can mean missing, empty or too long. The rest of the function tells these
  // apart: "<save></save>" gives true and an empty text, while a "nicguid" of 80 characters, too
  // long for its 64 bytes, gives false.
  if (OsXmlGetTagData(a_szXml, strOpen.c_str(), strClose.c_str(), a_szOut, a_sizeOut, 1, 0)) return true;
  a_szOut[0] = 0;
  const char* szOpen = std::strstr(a_szXml, strOpen.c_str());
  if (szOpen == nullptr) return true;
  const char* szValue = szOpen + strOpen.size();
  const char* szClose = std::strstr(szValue, strClose.c_str());
  if (szClose == nullptr) return true;
  const std::string_view svValue(szValue, size_t(szClose - szValue));
  // An empty CDATA section counts as empty too; any other value that got this far did not fit.
  return svValue.empty() || svValue == "<![CDATA[]]>";
}

// Reads all elements or stops at the first that does not fit, whose name goes to *a_pszElement for
// the log. That name is a literal, so it outlives the call. Missing elements come back empty and
// are judged by ReadJoinRequest.
bool ReadRequest(const char* a_szXml, Request* a_prequest, const char** a_pszElement) {
  struct Field {
    const char* szName;
    char* szOut;
    size_t size;
  };
  const Field afield[] = {
      {"save", a_prequest->szSave, sizeof(a_prequest->szSave)},
      {"nicfriendlyname", a_prequest->szFriendlyName, sizeof(a_prequest->szFriendlyName)},
      {"nicguid", a_prequest->szGuid, sizeof(a_prequest->szGuid)},
      {"ssidname", a_prequest->szSsid, sizeof(a_prequest->szSsid)},
      {"ssidnamehex", a_prequest->szSsidHex, sizeof(a_prequest->szSsidHex)},
      {"ssidprofile", a_prequest->szSsidProfile, sizeof(a_prequest->szSsidProfile)},
  };
  for (const Field& field : afield) {
    if (!Element(a_szXml, field.szName, field.szOut, field.size)) {
      *a_pszElement = field.szName;
      return false;
    }
  }
  return true;
}

// How much of a caller's text a trace shows: no more than a request holds.
int TraceWidth(const char* a_sz) { return a_sz != nullptr ? int(strnlen(a_sz, kRequestMax)) : 0; }

// True for an empty text as well, so callers test the length themselves.
bool IsHex(const char* a_sz) {
  for (; *a_sz; a_sz++) {
    const char c = *a_sz;
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// Gives -1 for anything but a hex digit. XmlText tests for that; ProfileFromDocument calls IsHex
// first, so -1 cannot enter its sums.
int HexDigit(char a_c) {
  if (a_c >= '0' && a_c <= '9') return a_c - '0';
  if (a_c >= 'a' && a_c <= 'f') return a_c - 'a' + 10;
  if (a_c >= 'A' && a_c <= 'F') return a_c - 'A' + 10;
  return -1;
}

// A prefix test: a longer label that begins with kabOwnerLabel is ours too.
bool IsOurs(const uint8_t* a_pbLabel, size_t a_sizeLabel) {
  return a_sizeLabel >= sizeof(kabOwnerLabel) && std::memcmp(a_pbLabel, kabOwnerLabel, sizeof(kabOwnerLabel)) == 0;
}

// Whether the backend's label of the profile is ours; its answer in *a_piErr.
bool ProfileIsOurs(const WifiService& a_ws, const char* a_szIfName, const char* a_szProfile, int* a_piErr) {
  *a_piErr = ENOSYS;
  // Without a label call the error stays ENOSYS, which NicsRevert does not report as a failure.
  if (a_ws.pwifibackend->pfnGetProfileLabel == nullptr) return false;
  uint8_t abLabel[kLabelMax];
  size_t sizeLabel = 0;
  *a_piErr =
      a_ws.pwifibackend->pfnGetProfileLabel(a_ws.pvWifi, a_szIfName, a_szProfile, abLabel, sizeof(abLabel), &sizeLabel);
  // A label that cannot be read counts as not ours, so in doubt a profile is kept.
  return *a_piErr == 0 && IsOurs(abLabel, sizeLabel);
}

// Compares bytes with their lengths, because an SSID may contain zero bytes. Lengths above 32, the
// most an SSID can have, are not equal to anything; two empty SSIDs are equal.
bool SameSsid(const uint8_t* a_pb1, uint32_t a_u32Length1, const uint8_t* a_pb2, uint32_t a_u32Length2) {
  return a_u32Length1 == a_u32Length2 && a_u32Length1 <= 32 && std::memcmp(a_pb1, a_pb2, a_u32Length1) == 0;
}

// The SSID's bytes up to the first zero, each taken as one character.
std::string ProfileNameFromSsid(const OsUsbSsid& a_osusbssid) {
  std::string str;
  for (size_t i = 0; i < a_osusbssid.bSsidLength && a_osusbssid.abSsid[i] != 0; i++) {
    const uint8_t b = a_osusbssid.abSsid[i];
    if (b < 0x80) {
      str += char(b);
    } else {
      // Two UTF-8 bytes for a character from 0x80 to 0xFF: 0xE9 becomes 0xC3 0xA9.
      str += char(0xC0 | (b >> 6));
      str += char(0x80 | (b & 0x3F));
    }
  }
  return str;
}

// The profile file beside a request: its name's extension becomes
// ".profile". Only the file name is looked at, so that a dot in a folder
// name cannot move the file out of the request's folder.
bool ProfilePathOf(const char* a_szPath, std::string* a_pstr) {
  std::string str = a_szPath;
  const size_t sizeSlash = str.find_last_of("/\\");
  const size_t sizeDot = str.rfind('.');
  // "/lists/nic.xml" becomes "/lists/nic.profile". In "/lists.d/nic" the last dot lies before the
  // slash, so nothing is cut and the result is "/lists.d/nic.profile".
  if (sizeDot != std::string::npos && (sizeSlash == std::string::npos || sizeDot > sizeSlash)) str.erase(sizeDot);
  str += ".profile";
  if (str.size() > kProfilePathMax) return false;
  *a_pstr = str;
  return true;
}

// A block that may hold a key: wiped before it goes.
class SecretBuffer {
 public:
  // The allocation can fail without a sign from here, so the owner must test Get() for null before
  // use.
  explicit SecretBuffer(size_t a_size)
      : m_size(a_size), m_sz(static_cast<char*>(OsMemAlloc(a_size, __FILE__, __LINE__, OS_LOG_MEM, true, nullptr))) {}
  ~SecretBuffer() {
    if (m_sz == nullptr) return;
    // A plain memset just before the free could be dropped by the optimizer; explicit_bzero is
    // not. The whole block is wiped, whatever the length of the text in it.
    explicit_bzero(m_sz, m_size);
    OsMemFree(m_sz, __FILE__, __LINE__, OS_LOG_MEM, true);
  }
  // A copy would free the same block a second time, so there is none.
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  char* Get() const { return m_sz; }
  size_t Size() const { return m_size; }

 private:
  size_t m_size;
  char* m_sz;
};

// The settings hold the key as plain text. The destructor wipes them on each way out of
// StoreProfile, the failing ones included.
struct WipedSettings {
  osp::WifiProfileSettings wifiprofilesettings = {};
  ~WipedSettings() { explicit_bzero(&wifiprofilesettings, sizeof(wifiprofilesettings)); }
};

// clear() alone would leave the characters in the string's memory, so they are overwritten first,
// while the size is still known.
void Wipe(std::string* a_pstr) {
  if (!a_pstr->empty()) explicit_bzero(a_pstr->data(), a_pstr->size());
  a_pstr->clear();
}

// The default document: an open network, joined automatically. Every text
// in it goes through the device list's XML rules: an SSID from the air can
// add no element.
std::string OpenDocument(const char* a_szName, const OsUsbSsid& a_osusbssid) {
  // ProfileFromDocument reads this text back. It takes the SSID from the hex element, which can
  // carry bytes that are not text; the name next to it counts only when the hex is empty.
  std::string str = "<?xml version=\"1.0\"?>\n<WLANProfile xmlns=\"urn:tavrok:wlan-profile:v1\">\n\t<name>";
  cosdevicelist::AppendXmlSafe(&str, a_szName, false);
  str += "</name>\n\t<SSIDConfig>\n\t\t<SSID>\n\t\t\t<hex>";
  cosdevicelist::AppendXmlSafe(&str, a_osusbssid.szSsidHex, false);
  str += "</hex>\n\t\t\t<name>";
  cosdevicelist::AppendXmlSafe(&str, a_osusbssid.szSsid, false);
  str +=
      "</name>\n\t\t</SSID>\n\t</SSIDConfig>\n\t<connectionType>ESS</connectionType>\n"
      "\t<connectionMode>auto</connectionMode>\n\t<MSM>\n\t\t<security>\n\t\t\t<authEncryption>\n"
      "\t\t\t\t<authentication>open</authentication>\n\t\t\t\t<encryption>none</encryption>\n"
      "\t\t\t\t<useOneX>false</useOneX>\n\t\t\t</authEncryption>\n\t\t</security>\n\t</MSM>\n</WLANProfile>";
  return str;
}

// The raw content of the first element of that name in the text.
bool Inner(std::string_view a_sv, const char* a_szName, std::string_view* a_psvOut, size_t* a_psizeBegin = nullptr,
           size_t* a_psizeEnd = nullptr) {
  // In "a<x>bc</x>d" the element x gives "bc" with begin 1 and end 10: the offsets take in both
  // tags, so that a caller can cut the whole element out. The value ends at the first closing tag,
  // so an element nested in one of the same name ends it early. The view points into the caller's
  // text, which has to outlive it.
  const std::string strOpen = std::string("<") + a_szName + ">";
  const std::string strClose = std::string("</") + a_szName + ">";
  const size_t sizeOpen = a_sv.find(strOpen);
  if (sizeOpen == std::string_view::npos) return false;
  const size_t sizeValue = sizeOpen + strOpen.size();
  const size_t sizeClose = a_sv.find(strClose, sizeValue);
  if (sizeClose == std::string_view::npos) return false;
  *a_psvOut = a_sv.substr(sizeValue, sizeClose - sizeValue);
  if (a_psizeBegin != nullptr) *a_psizeBegin = sizeOpen;
  if (a_psizeEnd != nullptr) *a_psizeEnd = sizeClose + strClose.size();
  return true;
}

// Appends one code point as one to four bytes: 0x41 stays one byte, and 0x20AC becomes E2 82 AC.
// The value must not exceed 0x10FFFF, which XmlText checks while it reads the digits.
void AppendUtf8(std::string* a_pstr, uint32_t a_u32) {
  if (a_u32 < 0x80) {
    *a_pstr += char(a_u32);
  } else if (a_u32 < 0x800) {
    *a_pstr += char(0xC0 | (a_u32 >> 6));
    *a_pstr += char(0x80 | (a_u32 & 0x3F));
  } else if (a_u32 < 0x10000) {
    *a_pstr += char(0xE0 | (a_u32 >> 12));
    *a_pstr += char(0x80 | ((a_u32 >> 6) & 0x3F));
    *a_pstr += char(0x80 | (a_u32 & 0x3F));
  } else {
    *a_pstr += char(0xF0 | (a_u32 >> 18));
    *a_pstr += char(0x80 | ((a_u32 >> 12) & 0x3F));
    *a_pstr += char(0x80 | ((a_u32 >> 6) & 0x3F));
    *a_pstr += char(0x80 | (a_u32 & 0x3F));
  }
}

// Character data as XML means it: CDATA sections as they stand, the five
// named entities and numeric references decoded. False for a reference
// that is not one.
bool XmlText(std::string_view a_sv, std::string* a_pstr) {
  // Walks the text once; each turn takes a whole CDATA section, one plain character or one
  // reference. After false the output holds what was decoded so far and must not be used.
  a_pstr->clear();
  constexpr std::string_view svCdata = "<![CDATA[";
  size_t i = 0;
  while (i < a_sv.size()) {
    if (a_sv.compare(i, svCdata.size(), svCdata) == 0) {
      const size_t sizeEnd = a_sv.find("]]>", i + svCdata.size());
      if (sizeEnd == std::string_view::npos) return false;
      a_pstr->append(a_sv.substr(i + svCdata.size(), sizeEnd - i - svCdata.size()));
      // Past the three characters of the closing mark.
      i = sizeEnd + 3;
      continue;
    }
    if (a_sv[i] != '&') {
      *a_pstr += a_sv[i++];
      continue;
    }
    const size_t sizeSemi = a_sv.find(';', i);
    // The longest reference needed, "&#x10FFFF;", has its semicolon 9 places after the ampersand.
    // The limit also keeps a stray ampersand from pairing with a semicolon far behind it.
    if (sizeSemi == std::string_view::npos || sizeSemi - i > 10) return false;
    const std::string_view svName = a_sv.substr(i + 1, sizeSemi - i - 1);
    struct Named {
      std::string_view svName;
      char c;
    };
    static constexpr Named anamed[] = {{"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
    bool bNamed = false;
    for (const Named& named : anamed) {
      if (svName != named.svName) continue;
      *a_pstr += named.c;
      bNamed = true;
    }
    if (!bNamed) {
      // Whatever is not one of the five names must be a number sign with at least one character
      // after it.
      if (svName.size() < 2 || svName[0] != '#') return false;
      // XML allows only the small x here. In "&#X41;" the X is taken for a decimal digit and
      // refused below.
      const bool bHex = svName[1] == 'x';
      uint32_t u32 = 0;
      const std::string_view svDigits = svName.substr(bHex ? 2 : 1);
      if (svDigits.empty()) return false;
      for (char c : svDigits) {
        const int iDigit = bHex ? HexDigit(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
        if (iDigit < 0) return false;
        // "&#x41;" gives 4, then 4 * 16 + 1 = 65, the letter A. The range is tested after each
        // digit, so the next multiplication cannot overflow 32 bits.
        u32 = u32 * (bHex ? 16 : 10) + uint32_t(iDigit);
        if (u32 > 0x10FFFF) return false;
      }
      // A zero character would end the text early wherever it is used as a C string.
      if (u32 == 0) return false;
      AppendUtf8(a_pstr, u32);
    }
    i = sizeSemi + 1;
  }
  return true;
}

// The decoded value of the first element, empty without one.
bool Value(std::string_view a_sv, const char* a_szName, std::string* a_pstr) {
  std::string_view sv;
  // A missing element is no fault here, so callers that need a value test for an empty one. False
  // is left for content XmlText cannot decode.
  if (!Inner(a_sv, a_szName, &sv)) {
    a_pstr->clear();
    return true;
  }
  return XmlText(sv, a_pstr);
}

}  // namespace

// Takes the name, the SSID, the connection mode, the security and the key from the document, in
// that order. On false *a_pszWhy points to a literal with the reason, and the settings may be
// partly filled; on true *a_pszWhy is left as it was.
bool ProfileFromDocument(const char* a_szDocument, osp::WifiProfileSettings* a_p, const char** a_pszWhy) {
  // The name and the key are copied below without a terminating zero; this clearing supplies it.
  std::memset(a_p, 0, sizeof(*a_p));
  // Ends at the first zero or at kDocumentMax, whichever comes first.
  const std::string_view svDocument(a_szDocument, strnlen(a_szDocument, kDocumentMax));
  std::string_view svSsidConfig;
  size_t sizeBegin = 0;
  size_t sizeEnd = 0;
  // The offsets are kept to cut the element out, so that the search for the profile's name below
  // cannot hit the SSID's.
  if (!Inner(svDocument, "SSIDConfig", &svSsidConfig, &sizeBegin, &sizeEnd)) {
    *a_pszWhy = "no SSIDConfig";
    return false;
  }
  // The profile's own elements, without the SSID's (which has a name too).
  std::string strRest(svDocument.substr(0, sizeBegin));
  strRest.append(svDocument.substr(sizeEnd));
  std::string str;
  // A name as long as the field is refused, since the last byte is needed for the zero.
  if (!Value(strRest, "name", &str) || str.empty() || str.size() >= sizeof(a_p->szName)) {
    *a_pszWhy = "no usable name";
    return false;
  }
  std::memcpy(a_p->szName, str.data(), str.size());
  std::string_view svSsid;
  // Without an SSID element of its own, the hex and the name are looked for directly in
  // SSIDConfig.
  if (!Inner(svSsidConfig, "SSID", &svSsid)) svSsid = svSsidConfig;
  if (!Value(svSsid, "hex", &str)) {
    *a_pszWhy = "bad SSID hex";
    return false;
  }
  // The hex form wins over the name, because it gives the exact bytes. Only an empty or missing
  // one leads to the name.
  if (!str.empty()) {
    // Two digits make a byte, so 64 digits are the 32 bytes an SSID may have.
    if (str.size() % 2 != 0 || str.size() > 64 || !IsHex(str.c_str())) {
      *a_pszWhy = "bad SSID hex";
      return false;
    }
    // Two digits to a byte: "4C61" gives 4 * 16 + 12 = 76 and 6 * 16 + 1 = 97, with a length of 2.
    for (size_t i = 0; i < str.size() / 2; i++)
      a_p->abSsid[i] = uint8_t(HexDigit(str[2 * i]) * 16 + HexDigit(str[2 * i + 1]));
    a_p->u8SsidLength = uint8_t(str.size() / 2);
  } else {
    // The limit counts bytes, not characters, so a name with accents reaches it sooner.
    if (!Value(svSsid, "name", &str) || str.empty() || str.size() > 32) {
      *a_pszWhy = "no usable SSID";
      return false;
    }
    std::memcpy(a_p->abSsid, str.data(), str.size());
    a_p->u8SsidLength = uint8_t(str.size());
  }
  // A mode that is missing or cannot be decoded ends up as automatic; only "manual" turns that
  // off.
  if (!Value(strRest, "connectionMode", &str)) str.clear();
  a_p->bAutoConnect = str != "manual";
  std::string_view svMsm;
  if (!Inner(strRest, "MSM", &svMsm)) {
    *a_pszWhy = "no security settings";
    return false;
  }
  std::string strAuthentication;
  std::string strEncryption;
  std::string strOneX;
  if (!Value(svMsm, "authentication", &strAuthentication) || !Value(svMsm, "encryption", &strEncryption) ||
      !Value(svMsm, "useOneX", &strOneX) || strAuthentication.empty()) {
    *a_pszWhy = "no security settings";
    return false;
  }
  if (strOneX == "true") {
    *a_pszWhy = "enterprise security is not supported";
    return false;
  }
  // An open network needs no key, so it is done here. A missing encryption counts as "none"; open
  // with any other encryption falls through to "unsupported security".
  if (strAuthentication == "open" && (strEncryption == "none" || strEncryption.empty())) {
    a_p->wifisecurity = osp::WifiSecurity::Open;
    return true;
  }
  // Both WPA generations and both ciphers lead to the same setting; the cipher itself is not
  // passed on.
  if ((strAuthentication == "WPAPSK" || strAuthentication == "WPA2PSK") &&
      (strEncryption == "TKIP" || strEncryption == "AES")) {
    a_p->wifisecurity = osp::WifiSecurity::WpaPsk;
  } else if (strAuthentication == "WPA3SAE" && strEncryption == "AES") {
    a_p->wifisecurity = osp::WifiSecurity::Sae;
  } else {
    *a_pszWhy = "unsupported security";
    return false;
  }
  std::string_view svSharedKey;
  std::string strKeyType;
  std::string strProtected;
  if (!Inner(svMsm, "sharedKey", &svSharedKey) || !Value(svSharedKey, "keyType", &strKeyType) ||
      !Value(svSharedKey, "protected", &strProtected)) {
    *a_pszWhy = "no key";
    return false;
  }
  // The key material would be in an encrypted form, which must not be taken for the pass phrase.
  if (strProtected == "true") {
    *a_pszWhy = "a protected key cannot be read here";
    return false;
  }
  std::string strKey;
  const bool bKey = Value(svSharedKey, "keyMaterial", &strKey);
  // A pass phrase has 8 to 63 characters, and a raw key has 64 hex digits, so the lengths do not
  // overlap. The raw form is taken for WPA-PSK only; SAE works from the pass phrase.
  const bool bPassPhrase = strKeyType == "passPhrase" && strKey.size() >= 8 && strKey.size() <= 63;
  const bool bNetworkKey = strKeyType == "networkKey" && strKey.size() == 64 && IsHex(strKey.c_str()) &&
                           a_p->wifisecurity == osp::WifiSecurity::WpaPsk;
  if (bKey && (bPassPhrase || bNetworkKey)) std::memcpy(a_p->szKey, strKey.data(), strKey.size());
  // Wiped before the result is looked at, so that a refused key goes as well. This is why the test
  // stands on both sides of it.
  Wipe(&strKey);
  if (!bKey || !(bPassPhrase || bNetworkKey)) {
    *a_pszWhy = "no usable key";
    return false;
  }
  return true;
}

// Whether the path names a file directly in the lists folder. Only text is compared: with the
// folder "/srv/lists/", "/srv/lists/nic.list" gives the same folder, and "/srv/lists/sub/nic.list"
// does not.
bool InListsFolder(const char* a_szPath) {
  char szFolder[512];
  if (a_szPath == nullptr ||
      COsCfg::PathGet(szFolder, sizeof(szFolder), OS_PATH_WRITEABLE_FOLDER_VMSCANNERSERVICE_LISTS, nullptr, nullptr,
                      nullptr, nullptr) != OS_STS_SUCCESS) {
    // With no path, or when the folder cannot be found out, nothing is accepted.
    return false;
  }
  std::string strPath = a_szPath;
  for (char& c : strPath)
    if (c == '\\') c = '/';
  // The slashes at its end are cut so that both sides compare alike; one character is kept, so
  // that a root folder stays "/".
  std::string strFolder = szFolder;
  while (strFolder.size() > 1 && strFolder.back() == '/') strFolder.pop_back();
  const size_t sizeSlash = strPath.rfind('/');
  // A bare file name tells no folder and is refused.
  if (sizeSlash == std::string::npos) return false;
  std::string strDir = strPath.substr(0, sizeSlash);
  while (strDir.size() > 1 && strDir.back() == '/') strDir.pop_back();
  // The folder must be equal, and what follows the last slash must pass as a single name.
  return strDir == strFolder && cosdevicelist::IsPathComponent(strPath.c_str() + sizeSlash + 1);
}

namespace {

// What NicsSet learns of the request and the adapter as it goes.
struct Join {
  Request request{};
  OsUsbSsid osusbssid{};
  OsGuid osguid{};
  // Points into request of the same Join, so it would still point at the old object after a copy
  // or a move.
  const char* szIfName = nullptr;
  // Holds something useful only while bCurrent is true.
  osp::WifiNetwork wifinetworkCurrent{};
  bool bCurrent = false;
  // Found out before the connect and used after it by DeletePreviousProfile.
  bool bPreviousOurs = false;
  // The profile to connect by, set by FindStoredProfile or StoreProfile.
  std::string strJoin;
};

// The adapter's stored profiles.
struct ProfileList {
  // Allocated by ListProfiles; whoever called that must pass the list to FreeProfiles.
  osp::WifiProfile* pwifiprofile = nullptr;
  size_t sizeProfiles = 0;
};

// Only the scanner service joins, and only on a request it was given through
// its own lists folder, of a size a request may have, with a WLAN service
// that can do all a join needs.
bool RequestAcceptable(const WifiService& a_ws, const char* a_szPath, const char* a_szXml) {
  if (a_szXml == nullptr || a_szXml[0] == 0) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> COsDnsNics::NicsSet: exit null or empty argument...");
    return false;
  }
  // One byte past the limit is enough to know, so a request without end is not read through.
  // Exactly kRequestMax is still accepted.
  if (strnlen(a_szXml, kRequestMax + 1) > kRequestMax) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> COsDnsNics::NicsSet: exit request too long...");
    return false;
  }
  if (!InListsFolder(a_szPath)) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> COsDnsNics::NicsSet: exit request file outside the lists folder...<%s>",
          a_szPath ? a_szPath : "");
    return false;
  }
  const osp::WifiBackend* pb = a_ws.pwifibackend;
  // The two label calls are not asked for: without them a join still works, but no profile counts
  // as ours.
  if (a_ws.pvWifi == nullptr || pb->pfnCurrent == nullptr || pb->pfnProfiles == nullptr || pb->pfnConnect == nullptr ||
      pb->pfnSetProfile == nullptr || pb->pfnDeleteProfile == nullptr || pb->pfnConnectSsid == nullptr) {
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> COsDnsNics::NicsSet: exit WLAN not installed...");
    return false;
  }
  return true;
}

// The request's adapter, network and whether to save the connection; false,
// logged, when any of them is missing or not well formed.
bool ReadJoinRequest(const char* a_szXml, Join* a_pjoin) {
  Request& request = a_pjoin->request;
  OsUsbSsid& osusbssid = a_pjoin->osusbssid;
  const char* szElement = "";
  if (!ReadRequest(a_szXml, &request, &szElement)) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> COsDnsNics::NicsSet: exit argument too long...<%s>", szElement);
    return false;
  }
  // An odd count is rounded down, so 65 digits count as 64 and pass here, while 66 do not. The
  // text's length matters only without a hex form, because the hex form wins.
  if ((std::strlen(request.szSsidHex) & ~size_t(1)) > 64 ||
      (request.szSsidHex[0] == 0 && std::strlen(request.szSsid) > 32)) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> COsDnsNics::NicsSet: exit SSID is greater then 32...<%s> <%s>", request.szSsid,
          request.szSsidHex);
    return false;
  }
  if (request.szSsidHex[0] != 0) {
    if (!IsHex(request.szSsidHex)) {
      OSLOG(OS_LOG_ERROR, "usbpnp>>> COsDnsNics::NicsSet: exit bad SSID hex...<%s>", request.szSsidHex);
      return false;
    }
    // A conversion that fails leaves the SSID cleared, and the test for empty values below then
    // refuses the request.
    if (!OsUsbSsidFromHex(&osusbssid, request.szSsidHex)) std::memset(&osusbssid, 0, sizeof(osusbssid));
  } else if (request.szSsid[0] != 0 && !OsUsbSsidFromText(&osusbssid, request.szSsid)) {
    std::memset(&osusbssid, 0, sizeof(osusbssid));
  }
  // The hex form is tested and not the text, because an SSID that begins with a zero byte has no
  // text.
  if (request.szFriendlyName[0] == 0 || request.szGuid[0] == 0 || osusbssid.szSsidHex[0] == 0) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> COsDnsNics::NicsSet: exit null or empty argument...");
    return false;
  }
  if (!OsGuidFromString(&a_pjoin->osguid, request.szGuid, true)) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> COsDnsNics::NicsSet: exit bad guid...<%s>", request.szGuid);
    return false;
  }
  // The friendly name is what the backend calls get as the interface. The guid is only kept for
  // the saved connection and the traces.
  a_pjoin->szIfName = request.szFriendlyName;
  return true;
}

// The network the adapter is on now; true when it is the requested one.
bool AlreadyOnNetwork(const WifiService& a_ws, Join* a_pjoin) {
  // Must run before the connect: what it puts into the Join is what CheckPreviousProfile,
  // DeletePreviousProfile and SaveConnection later take as the previous connection.
  const osp::WifiBackend* pb = a_ws.pwifibackend;
  const int iCurrent = pb->pfnCurrent(a_ws.pvWifi, a_pjoin->szIfName, &a_pjoin->wifinetworkCurrent);
  // An error here means no current network, and the join goes on.
  a_pjoin->bCurrent = iCurrent == 0;
  const OsUsbSsid& osusbssid = a_pjoin->osusbssid;
  if (!a_pjoin->bCurrent) {
    OSTRACE(OS_LOG_TRACE,
            "usbpnp>>> COsDnsNics::NicsSet: WlanQueryInterface failed (we're probably not connected to an SSID)...%d "
            "%p <%s>",
            iCurrent, a_ws.pvWifi, a_pjoin->request.szGuid);
  } else if (SameSsid(a_pjoin->wifinetworkCurrent.abSsid, a_pjoin->wifinetworkCurrent.u8SsidLength, osusbssid.abSsid,
                      osusbssid.bSsidLength)) {
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> COsDnsNics::NicsSet: exit we're already connected to this SSID...<%s> <%s>",
            osusbssid.szSsid, osusbssid.szSsidHex);
    return true;
  }
  return false;
}

// The profile document: the file beside the request when there is one, else
// an open network's.
bool ReadProfileDocument(const char* a_szPath, const Join& a_join, SecretBuffer* a_psecretbuffer) {
  std::string strProfilePath;
  // The derived path is checked like the request's own, since it is opened next.
  if (!ProfilePathOf(a_szPath, &strProfilePath) || !InListsFolder(strProfilePath.c_str())) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> COsDnsNics::NicsSet: exit bad profile path...<%s>", a_szPath);
    return false;
  }
  uint32_t u32Read = 0;
  const EOSSTS eosstsRead = OsFileReadFile(strProfilePath.c_str(), a_psecretbuffer->Get(), true,
                                           uint32_t(a_psecretbuffer->Size()), &u32Read, -1);
  if (eosstsRead != OS_STS_SUCCESS && eosstsRead != OS_STS_FILE_NOTFOUND) {
    // A secured profile that cannot be read must not turn into an open one.
    OSLOG(OS_LOG_ERROR, "usbpnp>>> COsDnsNics::NicsSet: exit profile file unreadable or too big...<%s> %d",
          strProfilePath.c_str(), int(eosstsRead));
    return false;
  }
  // A missing file and an empty one both stand for an open network.
  if (eosstsRead != OS_STS_SUCCESS || a_psecretbuffer->Get()[0] == 0) {
    const OsUsbSsid& osusbssid = a_join.osusbssid;
    // The name comes from the request's profile element, else from the SSID's text, else from its
    // hex digits.
    const char* szName = a_join.request.szSsidProfile[0] != 0 ? a_join.request.szSsidProfile : osusbssid.szSsid;
    // A network whose SSID begins with a zero byte has no text to name it.
    std::string strDocument = OpenDocument(szName[0] != 0 ? szName : osusbssid.szSsidHex, osusbssid);
    // Goes into the same buffer as a file would, so that StoreProfile need not know where the
    // document came from.
    SStrCpy(a_psecretbuffer->Get(), a_psecretbuffer->Size(), strDocument.c_str());
  }
  return true;
}

// Whether the profile the adapter is on now is one of ours, so that it may
// go once the new network is joined.
void CheckPreviousProfile(const WifiService& a_ws, Join* a_pjoin) {
  // Without a profile name or a label call bPreviousOurs stays false, and the profile is left in
  // place.
  if (a_pjoin->bCurrent && a_pjoin->wifinetworkCurrent.szProfile[0] != 0 &&
      a_ws.pwifibackend->pfnGetProfileLabel != nullptr) {
    int iLabel = 0;
    a_pjoin->bPreviousOurs = ProfileIsOurs(a_ws, a_pjoin->szIfName, a_pjoin->wifinetworkCurrent.szProfile, &iLabel);
    if (iLabel != 0) {
      OSTRACE(OS_LOG_TRACE,
              "usbpnp>>> COsDnsNics::NicsSet: WlangetProfileCustomUserData failed (this is okay, it just means we "
              "don't have one)...%u",
              unsigned(iLabel));
    }
  }
}

// Failure is not passed on: out of memory or a backend error gives an empty list, and NicsSet goes
// on to store a profile of its own.
ProfileList ListProfiles(const WifiService& a_ws, const char* a_szIfName) {
  ProfileList list;
  list.pwifiprofile = static_cast<osp::WifiProfile*>(
      OsMemAlloc(sizeof(osp::WifiProfile) * kProfiles, __FILE__, __LINE__, OS_LOG_MEM, true, nullptr));
  const int iProfiles =
      list.pwifiprofile != nullptr
          ? a_ws.pwifibackend->pfnProfiles(a_ws.pvWifi, a_szIfName, list.pwifiprofile, kProfiles, &list.sizeProfiles)
          : ENOMEM;
  // A failing call may have written a count already; the entries behind it are not to be relied
  // on.
  if (iProfiles != 0) list.sizeProfiles = 0;
  if (list.sizeProfiles == 0) {
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> WlanGetProfileList failed (this is okay, it just means we don't have one)...%u",
            unsigned(iProfiles));
  }
  return list;
}

// The pointer is not cleared, so this may be called once for each list.
void FreeProfiles(ProfileList* a_plist) {
  if (a_plist->pwifiprofile != nullptr) OsMemFree(a_plist->pwifiprofile, __FILE__, __LINE__, OS_LOG_MEM, true);
}

// A stored profile of the network is used as it is: true when there is one.
bool FindStoredProfile(const ProfileList& a_list, Join* a_pjoin) {
  if (a_list.sizeProfiles == 0) return false;
  const OsUsbSsid& osusbssid = a_pjoin->osusbssid;
  OSTRACE(OS_LOG_TRACE, "usbpnp>>> %u profiles found, looking for the first one with SSID=%s...",
          unsigned(a_list.sizeProfiles), ProfileNameFromSsid(osusbssid).c_str());
  // The first match wins. The document beside the request then plays no part, even if it has other
  // settings for the same network.
  for (size_t i = 0; i < a_list.sizeProfiles; i++) {
    const osp::WifiProfile& wp = a_list.pwifiprofile[i];
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> WlanGetProfileList(%d)...<%s> flags=0x%x", int(i), wp.szName, 0u);
    if (!SameSsid(wp.abSsid, wp.u8SsidLength, osusbssid.abSsid, osusbssid.bSsidLength)) continue;
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> WlanGetProfileList(%d)...%s (we'll use this profile)", int(i), wp.szName);
    // Copied, because the list is freed before the connect.
    a_pjoin->strJoin = wp.szName;
    return true;
  }
  return false;
}

// Stores the document's profile, labelled ours; false, logged, when the
// document is not for the network or the profile cannot be stored.
bool StoreProfile(const WifiService& a_ws, const char* a_szDocument, const ProfileList& a_list, Join* a_pjoin) {
  const osp::WifiBackend* pb = a_ws.pwifibackend;
  const char* szIfName = a_pjoin->szIfName;
  const OsUsbSsid& osusbssid = a_pjoin->osusbssid;
  WipedSettings wiped;
  const char* szWhy = "";
  // Keeps the first error. The steps below run only while it is zero, so a refused document
  // neither reaches the name check nor the backend.
  int iSet = 0;
  if (!ProfileFromDocument(a_szDocument, &wiped.wifiprofilesettings, &szWhy)) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> COsDnsNics::NicsSet: the profile document can't be used...%s", szWhy);
    iSet = EINVAL;
  } else if (!SameSsid(wiped.wifiprofilesettings.abSsid, wiped.wifiprofilesettings.u8SsidLength, osusbssid.abSsid,
                       osusbssid.bSsidLength)) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> COsDnsNics::NicsSet: the profile document is for another network...");
    iSet = EINVAL;
  }
  // Replacing a profile of the same name is fine for one of ours; a user's
  // profile of another network is not overwritten.
  for (size_t i = 0; i < a_list.sizeProfiles && iSet == 0; i++) {
    // FindStoredProfile came first and found no profile of the requested network, so an entry with
    // this name belongs to another one. It may be replaced only when it carries our label.
    if (std::strcmp(a_list.pwifiprofile[i].szName, wiped.wifiprofilesettings.szName) != 0) continue;
    int iLabel = 0;
    if (!ProfileIsOurs(a_ws, szIfName, a_list.pwifiprofile[i].szName, &iLabel)) {
      OSLOG(OS_LOG_ERROR, "usbpnp>>> COsDnsNics::NicsSet: a profile of another network has this name...<%s>",
            a_list.pwifiprofile[i].szName);
      iSet = EEXIST;
    }
  }
  if (iSet == 0) iSet = pb->pfnSetProfile(a_ws.pvWifi, szIfName, &wiped.wifiprofilesettings);
  if (iSet != 0) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> COsDnsNics::NicsSet: exit WlanSetProfile failed...%u %u", unsigned(iSet), 0u);
    return false;
  }
  // Copied out, since the settings are wiped on return.
  a_pjoin->strJoin = wiped.wifiprofilesettings.szName;
  // The label is wanted but not required. Without it the join goes on, but the profile later
  // counts as the user's, so it is neither deleted nor replaced by us.
  if (pb->pfnSetProfileLabel != nullptr) {
    const int iLabel =
        pb->pfnSetProfileLabel(a_ws.pvWifi, szIfName, a_pjoin->strJoin.c_str(), kabOwnerLabel, sizeof(kabOwnerLabel));
    if (iLabel != 0) {
      OSLOG(OS_LOG_ERROR,
            "usbpnp>>> COsDnsNics::NicsSet: WlanSetProfileCustomUserData failed (we're okay with this)...%u",
            unsigned(iLabel));
    }
  }
  return true;
}

// Joins by the profile, or by the SSID alone when there is none.
bool ConnectToNetwork(const WifiService& a_ws, const Join& a_join) {
  const osp::WifiBackend* pb = a_ws.pwifibackend;
  const OsUsbSsid& osusbssid = a_join.osusbssid;
  // StoreProfile refuses an empty name, so the way by SSID is taken only for a stored profile that
  // has no name.
  const int iConnect = !a_join.strJoin.empty()
                           ? pb->pfnConnect(a_ws.pvWifi, a_join.szIfName, a_join.strJoin.c_str())
                           : pb->pfnConnectSsid(a_ws.pvWifi, a_join.szIfName, osusbssid.abSsid, osusbssid.bSsidLength);
  if (iConnect != 0) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> COsDnsNics::NicsSet: exit WlanConnect failed...%u <%s> <%s> <%s>",
          unsigned(iConnect), osusbssid.szSsid, osusbssid.szSsidHex, a_join.strJoin.c_str());
    return false;
  }
  return true;
}

// The profile the adapter left goes when it was ours.
void DeletePreviousProfile(const WifiService& a_ws, const Join& a_join) {
  const osp::WifiNetwork& current = a_join.wifinetworkCurrent;
  if (!a_join.bCurrent || current.szProfile[0] == 0) return;
  // Ours may have just been replaced by the joined one of the same name.
  if (a_join.bPreviousOurs && a_join.strJoin != current.szProfile) {
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> COsDnsNics::NicsSet: deleting old profile...<%s>", current.szProfile);
    // A failure is only logged: the adapter is already on the new network, and the join counts as
    // done.
    const int iDelete = a_ws.pwifibackend->pfnDeleteProfile(a_ws.pvWifi, a_join.szIfName, current.szProfile);
    if (iDelete != 0)
      OSLOG(OS_LOG_ERROR, "usbpnp>>> COsDnsNics::NicsSet: WlanDeleteProfile failed...%u", unsigned(iDelete));
  } else {
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> COsDnsNics::NicsSet: not our profile, leave it alone...<%s>", current.szProfile);
  }
}

// The joined and the previous connection, for NicsRevert.
void SaveConnection(const Join& a_join, OsNicSavedConnection* a_psc) {
  OsNicSavedConnection& sc = *a_psc;
  const OsUsbSsid& osusbssid = a_join.osusbssid;
  const osp::WifiNetwork& current = a_join.wifinetworkCurrent;
  // Clears an older saved connection whole, so that none of its fields can mix with the new ones.
  std::memset(&sc, 0, sizeof(sc));
  sc.bSaved = 1;
  std::memcpy(sc.abInterfaceGuid, &a_join.osguid, sizeof(sc.abInterfaceGuid));
  SStrCpy(sc.szNicFriendlyName, sizeof(sc.szNicFriendlyName), a_join.szIfName);
  sc.u32JoinedSsidLength = osusbssid.bSsidLength;
  // The whole array is copied; the length above tells how much of it counts.
  std::memcpy(sc.abJoinedSsid, osusbssid.abSsid, sizeof(sc.abJoinedSsid));
  SStrCpy(sc.szJoinedProfile, sizeof(sc.szJoinedProfile), a_join.strJoin.c_str());
  if (a_join.bCurrent) {
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> COsDnsNics::NicsSet: saving the previous net connection information...");
    sc.u32PreviousConnectionMode = current.szProfile[0] != 0 ? kModeProfile : kModeTemporaryProfile;
    sc.u32PreviousBssType = kBssAny;
    sc.u32PreviousSsidLength = current.u8SsidLength;
    std::memcpy(sc.abPreviousSsid, current.abSsid, sizeof(sc.abPreviousSsid));
    SStrCpy(sc.szPreviousProfile, sizeof(sc.szPreviousProfile), current.szProfile);
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> COsDnsNics::NicsSet: <%s> <%s> %d %d", sc.szNicFriendlyName, sc.szPreviousProfile,
            int(sc.u32PreviousConnectionMode), int(sc.u32PreviousBssType));
  } else {
    OSTRACE(OS_LOG_TRACE,
            "usbpnp>>> COsDnsNics::NicsSet: saving the previous net connection information (there wasn't any)...");
    // Tells NicsRevert that going back means being disconnected, not joining another network.
    sc.bNoPreviousConnection = 1;
  }
}

}  // namespace

// True means the adapter was already on the network or that the backend took the connect. The
// order matters: the previous network is recorded before the connect, and its profile goes only
// after it.
bool NicsSet(const WifiService& a_ws, WifiJoinState* a_pstate, const char* a_szPath, const char* a_szXml) {
  OSTRACE(OS_LOG_TRACE, "usbpnp>>> COsDnsNics::NicsSet: enter <%.*s> <%.*s>", TraceWidth(a_szPath),
          a_szPath ? a_szPath : "", TraceWidth(a_szXml), a_szXml ? a_szXml : "");
  // Looks only at the arguments and the backend, so it needs no lock.
  if (!RequestAcceptable(a_ws, a_szPath, a_szXml)) return false;
  std::lock_guard<std::mutex> lock(a_pstate->mutex);
  Join join;
  if (!ReadJoinRequest(a_szXml, &join)) return false;
  // Nothing was changed, so a connection saved by an earlier join is left as it is.
  if (AlreadyOnNetwork(a_ws, &join)) return true;

  SecretBuffer secretbuffer(kDocumentMax + 1);
  if (secretbuffer.Get() == nullptr) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> COsDnsNics::NicsSet: exit OsMemAlloc failed...");
    return false;
  }
  // Done before the stored profiles are looked at, so an unreadable document ends the join even
  // when a stored profile would have served.
  if (!ReadProfileDocument(a_szPath, join, &secretbuffer)) return false;
  CheckPreviousProfile(a_ws, &join);

  ProfileList list = ListProfiles(a_ws, join.szIfName);
  // StoreProfile runs only when no stored profile was found. The list is needed by both and is
  // freed on each way out.
  if (!FindStoredProfile(list, &join) && !StoreProfile(a_ws, secretbuffer.Get(), list, &join)) {
    FreeProfiles(&list);
    return false;
  }
  FreeProfiles(&list);

  if (!ConnectToNetwork(a_ws, join)) return false;
  // Only after a successful connect, so that a failed join leaves the previous profile in place.
  DeletePreviousProfile(a_ws, join);
  // Only the exact text "true" saves. With any other value, an earlier saved connection stays and
  // can still be reverted to.
  if (std::strcmp(join.request.szSave, "true") == 0) SaveConnection(join, &a_pstate->osnicsavedconnection);
  OSTRACE(OS_LOG_TRACE, "usbpnp>>> COsDnsNics::NicsSet: exit.");
  return true;
}

// Undoes the last saved join. True also covers the cases with nothing to do: no WLAN, nothing
// saved, or an adapter that has since moved to a network we did not join. False is left for null
// arguments and a connect that failed. The two texts are only traced and tested for null; the
// adapter comes from the saved connection.
bool NicsRevert(const WifiService& a_ws, WifiJoinState* a_pstate, const char* a_szPath, const char* a_szSecond) {
  OSTRACE(OS_LOG_TRACE, "usbpnp>>> COsDnsNics::NicsRevert: enter <%.*s> <%.*s>", TraceWidth(a_szPath),
          a_szPath ? a_szPath : "", TraceWidth(a_szSecond), a_szSecond ? a_szSecond : "");
  if (a_szPath == nullptr || a_szSecond == nullptr) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> COsDnsNics::NicsRevert: exit null argument...");
    return false;
  }
  const osp::WifiBackend* pb = a_ws.pwifibackend;
  // Returns ahead of the lock, so a saved connection is not used up while the backend cannot act
  // on it.
  if (a_ws.pvWifi == nullptr || pb->pfnCurrent == nullptr || pb->pfnConnect == nullptr ||
      pb->pfnDeleteProfile == nullptr || pb->pfnConnectSsid == nullptr || pb->pfnDisconnect == nullptr) {
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> COsDnsNics::NicsRevert: exit WLAN not installed...");
    return true;
  }
  std::lock_guard<std::mutex> lock(a_pstate->mutex);
  // Whatever happens below, the saved connection is used up.
  const OsNicSavedConnection sc = a_pstate->osnicsavedconnection;
  std::memset(&a_pstate->osnicsavedconnection, 0, sizeof(a_pstate->osnicsavedconnection));
  if (!sc.bSaved) {
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> COsDnsNics::NicsRevert: exit nothing to revert to...");
    return true;
  }
  const char* szIfName = sc.szNicFriendlyName;
  osp::WifiNetwork wifinetwork{};
  const int iCurrent = pb->pfnCurrent(a_ws.pvWifi, szIfName, &wifinetwork);
  // False without a current connection too, so the branches below look at iCurrent first where
  // that matters.
  const bool bOnJoined =
      iCurrent == 0 && SameSsid(wifinetwork.abSsid, wifinetwork.u8SsidLength, sc.abJoinedSsid, sc.u32JoinedSsidLength);
  // There was no network before the join, so the aim is a disconnected adapter.
  if (sc.bNoPreviousConnection) {
    if (iCurrent != 0) {
      OSTRACE(OS_LOG_TRACE,
              "usbpnp>>> COsDnsNics::NicsRevert: WlanQueryInterface failed (we're probably not connected to an "
              "SSID)...%d %p",
              iCurrent, a_ws.pvWifi);
      OSTRACE(OS_LOG_TRACE, "usbpnp>>> COsDnsNics::NicsRevert: exit disconnected (no network)...");
      return true;
    }
    if (!bOnJoined) {
      OSTRACE(OS_LOG_TRACE,
              "usbpnp>>> COsDnsNics::NicsRevert: exit no change (the current connection didn't come from us, so "
              "we're leaving things alone)...");
      return true;
    }
    int iLabel = 0;
    const bool bOurs = wifinetwork.szProfile[0] != 0 && ProfileIsOurs(a_ws, szIfName, wifinetwork.szProfile, &iLabel);
    // ENOSYS only says that the backend has no labels, which is not worth a trace.
    if (iLabel != 0 && iLabel != ENOSYS) {
      OSTRACE(OS_LOG_TRACE,
              "usbpnp>>> COsDnsNics::NicsRevert: WlangetProfileCustomUserData failed (this is okay, it's not our "
              "profile)...%u",
              unsigned(iLabel));
    }
    // Stays true when the profile is not ours or its deletion failed; the adapter is then
    // disconnected by an explicit call.
    bool bDisconnect = true;
    if (bOurs) {
      // Deleting the profile in use takes the adapter off the network.
      OSTRACE(OS_LOG_TRACE, "usbpnp>>> COsDnsNics::NicsRevert: deleting old profile...<%s>", wifinetwork.szProfile);
      const int iDelete = pb->pfnDeleteProfile(a_ws.pvWifi, szIfName, wifinetwork.szProfile);
      if (iDelete == 0)
        bDisconnect = false;
      else
        OSLOG(OS_LOG_ERROR, "usbpnp>>> COsDnsNics::NicsRevert: WlanDeleteProfile failed...%u", unsigned(iDelete));
    } else {
      OSTRACE(OS_LOG_TRACE, "usbpnp>>> COsDnsNics::NicsRevert: not our profile, leave it alone...<%s>",
              wifinetwork.szProfile);
    }
    if (bDisconnect) {
      const int iDisconnect = pb->pfnDisconnect(a_ws.pvWifi, szIfName);
      if (iDisconnect != 0)
        OSLOG(OS_LOG_ERROR, "usbpnp>>> COsDnsNics::NicsRevert: WlanDisconnect failed...%u", unsigned(iDisconnect));
    }
    OSTRACE(OS_LOG_TRACE, "usbpnp>>> COsDnsNics::NicsRevert: exit disconnected...");
    return true;
  }

  // Being off the network does not end the revert here: the joined profile is still cleaned up and
  // the previous network is tried.
  if (iCurrent != 0) {
    OSTRACE(OS_LOG_TRACE,
            "usbpnp>>> COsDnsNics::NicsRevert: WlanQueryInterface failed (we're not connected to an SSID, we'll keep "
            "going)...%d %p",
            iCurrent, a_ws.pvWifi);
  } else if (!bOnJoined) {
    // The two cases differ only in the trace; either way the adapter is left where it is.
    if (SameSsid(wifinetwork.abSsid, wifinetwork.u8SsidLength, sc.abPreviousSsid, sc.u32PreviousSsidLength)) {
      OSTRACE(OS_LOG_TRACE, "usbpnp>>> COsDnsNics::NicsRevert: exit we're already connected to this SSID...%.*s",
              int(sc.u32PreviousSsidLength), reinterpret_cast<const char*>(sc.abPreviousSsid));
    } else {
      OSTRACE(OS_LOG_TRACE,
              "usbpnp>>> COsDnsNics::NicsRevert: exit no change (the current connection didn't come from us, so "
              "we're leaving things alone)...");
    }
    return true;
  }
  // Removed before the connect to the previous network. A user's stored profile that the join made
  // use of carries no label and stays.
  if (sc.szJoinedProfile[0] != 0) {
    int iLabel = 0;
    const bool bOurs = ProfileIsOurs(a_ws, szIfName, sc.szJoinedProfile, &iLabel);
    if (iLabel != 0 && iLabel != ENOSYS)
      OSTRACE(OS_LOG_TRACE, "usbpnp>>> COsDnsNics::NicsRevert: WlangetProfileCustomUserData failed...%u",
              unsigned(iLabel));
    if (bOurs) {
      OSTRACE(OS_LOG_TRACE, "usbpnp>>> COsDnsNics::NicsRevert: deleting old profile...<%s>", sc.szJoinedProfile);
      const int iDelete = pb->pfnDeleteProfile(a_ws.pvWifi, szIfName, sc.szJoinedProfile);
      if (iDelete != 0)
        OSLOG(OS_LOG_ERROR, "usbpnp>>> COsDnsNics::NicsRevert: WlanDeleteProfile failed...%u", unsigned(iDelete));
    } else {
      OSTRACE(OS_LOG_TRACE, "usbpnp>>> COsDnsNics::NicsRevert: not our profile, leave it alone...<%s>",
              sc.szJoinedProfile);
    }
  }
  OSTRACE(OS_LOG_TRACE, "usbpnp>>> COsDnsNics::NicsRevert: attempting to revert connection...");
  // A previous connection without a profile name can be reached only by its SSID.
  const int iConnect = sc.szPreviousProfile[0] != 0
                           ? pb->pfnConnect(a_ws.pvWifi, szIfName, sc.szPreviousProfile)
                           : pb->pfnConnectSsid(a_ws.pvWifi, szIfName, sc.abPreviousSsid, sc.u32PreviousSsidLength);
  if (iConnect != 0) {
    OSLOG(OS_LOG_ERROR, "usbpnp>>> COsDnsNics::NicsRevert: exit WlanConnect failed...%u", unsigned(iConnect));
    // The saved connection is already cleared, so a second call does not try again but returns
    // true with nothing to revert to.
    return false;
  }
  OSTRACE(OS_LOG_TRACE, "usbpnp>>> COsDnsNics::NicsRevert: no errors on the revert attempt...");
  OSTRACE(OS_LOG_TRACE, "usbpnp>>> COsDnsNics::NicsRevert: exit...");
  return true;
}

}  // namespace cosdnsnics
