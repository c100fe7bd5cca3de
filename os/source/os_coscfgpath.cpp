/*
 * Turns a path identifier into the full path of a file or folder, and maps identifiers to their
 * names and back. COsCfg::PathGet checks its arguments, then hands a PathBuilder to Build, whose
 * switch runs a chain of small steps for the identifier: a start folder from the configuration,
 * added components, a library ending, replaced placeholders. Many cases call Build again for the
 * folder they lie in and continue from its text. Some chains also create folders or test whether a
 * file exists, so asking for a path can change the disk. The name table serves only the two lookup
 * functions at the end.
 */
#include "os_coscfgpath.h"

#include <cstring>
#include <string>

#include "internal/core/cosstring_case.h"
#include "os_coscfg.h"
#include "os_coscfgdirs.h"
#include "os_cosfileops.h"
#include "os_cosglobals.h"
#include "os_coslog.h"

namespace {

// One row per identifier, in identifier order.
const OsCfgNamedId s_aoscfgnamedidPath[] = {
    {"OS_PATH_UNDEFINED", 0},
    {"OS_PATH_READABLE_FILE_VMSCANNERSERVICEEXE", 1},
    {"OS_PATH_READABLE_FOLDER_BRAND", 2},
    {"OS_PATH_READABLE_FOLDER_DRVLETS", 3},
    {"OS_PATH_READABLE_FILE_MODELDIR_DEVICEDLL", 4},
    {"OS_PATH_READABLE_FILE_XMODELDIRX_DEVICEDLL", 5},
    {"OS_PATH_READABLE_FILE_MODELDIR_DEVICEEVENTDLL", 6},
    {"OS_PATH_READABLE_FILE_XMODELDIRX_DEVICEEVENTDLL", 7},
    {"OS_PATH_READABLE_FILE_MODELDIR_DEVICEMANAGERDLL", 8},
    {"OS_PATH_READABLE_FILE_XMODELDIRX_DEVICEMANAGERDLL", 9},
    {"OS_PATH_READABLE_FILE_MODELDIR_DRIVERDLL", 10},
    {"OS_PATH_READABLE_FILE_MODELDIR_DRIVEREXTDLL", 11},
    {"OS_PATH_READABLE_FILE_XMODELDIRX_DRIVEREXTDLL", 12},
    {"OS_PATH_READABLE_FILE_MODELDIR_TAVROKHOST", 13},
    {"OS_PATH_READABLE_FILE_MODELDIR_DRVASSISTUI", 14},
    {"OS_PATH_READABLE_FILE_MODELDIR_DRVASSISTUIFORVERSIONING", 15},
    {"OS_PATH_READABLE_FILE_MODELDIR_FIRMWARERDLL", 16},
    {"OS_PATH_READABLE_FILE_XMODELDIRX_FIRMWARERDLL", 17},
    {"OS_PATH_READABLE_FILE_MODELDIR_VEXILDLL", 18},
    {"OS_PATH_READABLE_FILE_XMODELDIRX_VEXILDLL", 19},
    {"OS_PATH_READABLE_FILE_MODELDIR_TAVROK", 20},
    {"OS_PATH_READABLE_FILE_MODELDIR_LIBOPENUSBSO", 21},
    {"OS_PATH_READABLE_FILE_MODELDIR_OSJITDLL", 22},
    {"OS_PATH_READABLE_FILE_MODELDIR_PDFRAS_LIBCRYPTO_1_1", 23},
    {"OS_PATH_READABLE_FILE_MODELDIR_PDFRAS_LIBSSL_1_1", 24},
    {"OS_PATH_READABLE_FILE_MODELDIR_PDFRAS_PDFRAS_DIGITALSIGNATURE", 25},
    {"OS_PATH_READABLE_FILE_MODELDIR_PDFRAS_PDFRAS_ENCRYPTION", 26},
    {"OS_PATH_READABLE_FILE_MODELDIR_PDFRAS_PDFRAS_READER", 27},
    {"OS_PATH_READABLE_FILE_MODELDIR_PDFRAS_PDFRAS_WRITER", 28},
    {"OS_PATH_READABLE_FILE_MODELDIR_SCANLLDDLL", 29},
    {"OS_PATH_READABLE_FILE_MODELDIR_SETUPTXT", 30},
    {"OS_PATH_READABLE_FILE_XMODELDIRX_SETUPTXT", 31},
    {"OS_PATH_READABLE_FILE_MODELDIR_TWAINGUI", 32},
    {"OS_PATH_READABLE_FILE_MODELDIR_TWAINGUIFORVERSIONING", 33},
    {"OS_PATH_READABLE_FILE_MODELDIR_WIADLL", 34},
    {"OS_PATH_READABLE_FOLDER_MODELDIR_LIB", 35},
    {"OS_PATH_READABLE_FOLDER_MODELDIR_PROFILES", 36},
    {"OS_PATH_READABLE_FOLDER_MODELDIR_STAMPS", 37},
    {"OS_PATH_WRITEABLE_FILE_DRVLETS_DRVLETSTXT", 38},
    {"OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_LOGOUT", 39},
    {"OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_NETLIST", 40},
    {"OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_NICLIST", 41},
    {"OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_ONLINE", 42},
    {"OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_USBLIST", 43},
    {"OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_USERLIST", 44},
    {"OS_PATH_WRITEABLE_FILE_PNPLIST", 45},
    {"OS_PATH_WRITEABLE_FOLDER_BRAND", 46},
    {"OS_PATH_WRITEABLE_FOLDER_VMSCANNERSERVICE_FILTERS", 47},
    {"OS_PATH_WRITEABLE_FOLDER_VMSCANNERSERVICE_LISTS", 48},
    {"OS_PATH_WRITEABLE_FILE_XMODELDIRX_DRVLETS_SCANNERTXT", 49},
    {"OS_PATH_WRITEABLE_FILE_MODELDIR_SCANLLDCACHE", 50},
    {"OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_MODELDIR_BUTTONS", 51},
    {"OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_XMODELDIRX_BUTTONS", 52},
    {"OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_MODELDIR_EVENTS", 53},
    {"OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_XMODELDIRX_EVENTS", 54},
    {"OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_MODELDIR_FILTER", 55},
    {"OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_MODELDIR_INQUIRY", 56},
    {"OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_MODELDIR_NET", 57},
    {"OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_MODELDIR_PNPLIST", 58},
    {"OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_XMODELDIRX_PNPLIST", 59},
    {"OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_XBRANDX_XMODELDIRX_PNPLIST", 60},
    {"OS_PATH_LAST", 61},
    {nullptr, 0},
};

// Stands in for the model folder until Pair1 replaces it. It is replaced only if the caller passes
// this same word as the search text; otherwise it stays in the answer.
constexpr char kModelWord[] = "XMODELDIRX";
// Put into a path by LastToBrand alone, and replaced through whichever pair names it as its search
// text.
constexpr char kBrandWord[] = "XBRANDX";

// A search text and its replacement; given only when both are there.
struct Pair {
  // Both pointers are borrowed from the caller of PathGet and are not copied.
  const char* szSearch;
  const char* szReplace;
  // An empty search text does not count as given: find would match it at every position and
  // ReplaceAll would never end. An empty replacement does count, and makes ReplaceAll delete the
  // search text.
  bool Given() const { return szSearch != nullptr && szSearch[0] != 0 && szReplace != nullptr; }
};

// Replaces every occurrence in the whole path so far, including the part that came from the
// configuration, and does nothing when the pair is not given.
void ReplaceAll(std::string* a_pstr, const Pair& a_pair) {
  if (!a_pair.Given()) return;
  const std::string strSearch(a_pair.szSearch);
  // The search resumes behind the inserted text, so a replacement that contains the search word is
  // not expanded again. With "X" replaced by "aXb", "X/X" becomes "aXb/aXb" and the loop ends.
  for (size_t sizeAt = a_pstr->find(strSearch); sizeAt != std::string::npos;
       sizeAt = a_pstr->find(strSearch, sizeAt + std::strlen(a_pair.szReplace))) {
    a_pstr->replace(sizeAt, strSearch.size(), a_pair.szReplace);
  }
}

bool EndsWithIgnoringCase(const std::string& a_str, const char* a_szEnd) {
  const size_t sizeEnd = std::strlen(a_szEnd);
  // The length test has to come first: for a text shorter than the ending, the subtraction would
  // wrap and the pointer would lie outside the string.
  return a_str.size() >= sizeEnd && cosstring::CompareNoCase(a_str.c_str() + a_str.size() - sizeEnd, a_szEnd) == 0;
}

// "/" only, one at a time.
void Normalise(std::string* a_pstr) {
  std::string str;
  str.reserve(a_pstr->size());
  for (char ch : *a_pstr) {
    // Converted before the duplicate test, so that mixed separators collapse too: "a\/b" becomes
    // "a/b".
    if (ch == '\\') ch = '/';
    // Compares with the last character written, not the last one read, so a run of any length
    // shrinks to one: "a///b" becomes "a/b". A leading "//" shrinks as well, and a single trailing
    // "/" is kept.
    if (ch == '/' && !str.empty() && str.back() == '/') continue;
    str.push_back(ch);
  }
  a_pstr->swap(str);
}

// Yields an empty text while there is no configuration object. From then fails the path, whereas
// AddModel merely adds an empty component.
const char* Tag(EOSCFGTAG a_eoscfgtag) {
  return g_poscfg != nullptr ? g_poscfg->Get(OS_CFGSECTION_MAIN, a_eoscfgtag) : "";
}

// The path of one identifier, built step by step; a step on a failed path
// does nothing.
class PathBuilder {
 public:
  // The pairs are copied, but the texts they point to must outlive the builder.
  PathBuilder(const Pair& a_pair1, const Pair& a_pair2) : m_pair1(a_pair1), m_pair2(a_pair2) {}

  // The folder a path starts from. An empty one fails the path: appending
  // to it would name a folder at the root of the file system.
  PathBuilder& Folder(const char* a_szFolder) {
    if (a_szFolder == nullptr || a_szFolder[0] == 0) {
      OSTRACE(OS_LOG_TRACE, "cfg>>> no folder for the path...");
      // The text keeps what it held before. Later steps may still append to it, which does no harm
      // because PathGet discards the text of a failed path.
      m_bOk = false;
    } else {
      // Assigns rather than appends, so a start folder drops all earlier text. That is why a
      // nested Build call must be the first step of a chain.
      m_str = a_szFolder;
      Normalise(&m_str);
    }
    return *this;
  }
  PathBuilder& From(EOSCFGTAG a_eoscfgtag) { return Folder(Tag(a_eoscfgtag)); }
  // Separators at either side of the joint are collapsed afterwards, so neither part needs
  // trimming. An empty part leaves only a trailing "/", which the next Add absorbs: "/a" plus ""
  // plus "lib" gives "/a/lib".
  PathBuilder& Add(const char* a_szPart) {
    m_str += '/';
    m_str += a_szPart;
    Normalise(&m_str);
    return *this;
  }
  PathBuilder& AddModel() { return Add(Tag(OS_CFGTAG_MODELDIRECTORYREAL)); }
  // Appends without a separator and without normalising, for endings that belong to the last
  // component, such as ".buttons" behind a model name.
  PathBuilder& Cat(const char* a_szText) {
    m_str += a_szText;
    return *this;
  }
  // A shared library is "<name>.so"; a program has no extension, so there is
  // no step for it.
  PathBuilder& Library() {
    // The test ignores case and keeps a name that already has the ending from getting a second
    // one.
    if (!EndsWithIgnoringCase(m_str, ".so")) m_str += ".so";
    return *this;
  }
  // A library installed for the still-image service only: "<name>wia.so".
  PathBuilder& Wia() {
    // Looks at the disk, so it must follow Library and any placeholder replacement; a path that
    // still holds a placeholder would name no real file. The failed-path test avoids probing a
    // path that has no start folder.
    if (m_bOk && EndsWithIgnoringCase(m_str, ".so") && !OsFileExists(m_str.c_str())) {
      // Inserts in front of the three characters of ".so": "device.so" becomes "devicewia.so". The
      // new name is not tested for existence, so it is also the answer when neither file is there.
      m_str.insert(m_str.size() - 3, "wia");
    }
    return *this;
  }
  PathBuilder& Pair1() {
    ReplaceAll(&m_str, m_pair1);
    return *this;
  }
  PathBuilder& Pair2() {
    ReplaceAll(&m_str, m_pair2);
    return *this;
  }
  // Every missing folder of the path so far.
  PathBuilder& Create() {
    // Must run before a file name is added, or that name would become a folder as well. The
    // outcome does not reach m_bOk, so PathGet can succeed although the folder is missing.
    if (m_bOk) OsFileCreateDirectory(m_str.c_str(), nullptr);
    return *this;
  }
  // The last component becomes the brand placeholder; a path without a
  // separator stays whole.
  PathBuilder& LastToBrand() {
    while (m_str.size() > 1 && m_str.back() == '/') m_str.pop_back();
    // Trailing separators are gone by now, so this finds the one before the last real component:
    // "/var/opt/one/" becomes "/var/opt/XBRANDX". For "/" alone the result is "/XBRANDX".
    const size_t sizeSlash = m_str.rfind('/');
    if (sizeSlash != std::string::npos) m_str.replace(sizeSlash + 1, std::string::npos, kBrandWord);
    return *this;
  }

  // Guards the steps that touch the disk and therefore need the finished name; Pair1 itself needs
  // no guard.
  bool HasPair1() const { return m_pair1.Given(); }
  const char* Replace1() const { return m_pair1.szReplace; }
  bool Ok() const { return m_bOk; }
  const std::string& Text() const { return m_str; }

 private:
  Pair m_pair1;
  Pair m_pair2;
  std::string m_str;
  // Cleared by Folder and never set again, so one missing start folder fails the whole path even
  // if a later step supplies another.
  bool m_bOk = true;
};

// LIB + name + ".so", and the same below another model's folder.
void ModelLibrary(PathBuilder* a_pb, const char* a_szName);
void OtherModelLibrary(PathBuilder* a_pb, const char* a_szName);

// Each nested call ends in a case that starts with From, so the recursion is at most a few levels
// deep. The comma expressions run left to right: the nested path is complete before the next step
// is added.
void Build(EOSPATH a_eospath, PathBuilder* a_pb) {
  PathBuilder& b = *a_pb;
  switch (a_eospath) {
    case OS_PATH_READABLE_FILE_VMSCANNERSERVICEEXE:
      b.From(OS_CFGTAG_SYSTEMDIRECTORY).Add("vmscannerservice").Add("vmscannerservice");
      break;
    case OS_PATH_READABLE_FOLDER_BRAND: b.From(OS_CFGTAG_SYSTEMDIRECTORY); break;
    case OS_PATH_READABLE_FOLDER_DRVLETS: b.From(OS_CFGTAG_SYSTEMDIRECTORY).Add("drvlets"); break;
    case OS_PATH_READABLE_FILE_MODELDIR_DEVICEDLL: ModelLibrary(a_pb, "device"), b.Wia(); break;
    case OS_PATH_READABLE_FILE_XMODELDIRX_DEVICEDLL:
      OtherModelLibrary(a_pb, "device");
      // Without a first pair the answer is a template with the placeholder in it. Wia is skipped
      // then, since no such file exists and "wia" would always be inserted.
      if (b.HasPair1()) b.Pair1().Wia();
      break;
    case OS_PATH_READABLE_FILE_MODELDIR_DEVICEEVENTDLL: ModelLibrary(a_pb, "deviceevent"); break;
    case OS_PATH_READABLE_FILE_XMODELDIRX_DEVICEEVENTDLL: OtherModelLibrary(a_pb, "deviceevent"), b.Pair1(); break;
    case OS_PATH_READABLE_FILE_MODELDIR_DEVICEMANAGERDLL: ModelLibrary(a_pb, "devicemanager"), b.Wia(); break;
    case OS_PATH_READABLE_FILE_XMODELDIRX_DEVICEMANAGERDLL: OtherModelLibrary(a_pb, "devicemanager"), b.Pair1(); break;
    case OS_PATH_READABLE_FILE_MODELDIR_DRIVERDLL: ModelLibrary(a_pb, "driver"), b.Wia(); break;
    case OS_PATH_READABLE_FILE_MODELDIR_DRIVEREXTDLL: ModelLibrary(a_pb, "driverext"); break;
    case OS_PATH_READABLE_FILE_XMODELDIRX_DRIVEREXTDLL: OtherModelLibrary(a_pb, "driverext"), b.Pair1(); break;
    case OS_PATH_READABLE_FILE_MODELDIR_TAVROKHOST:
      Build(OS_PATH_READABLE_FOLDER_MODELDIR_LIB, a_pb), b.Add("tavrokhost");
      break;
    // The versioning twins name the same program file: programs carry no
    // extension here.
    case OS_PATH_READABLE_FILE_MODELDIR_DRVASSISTUI:
    case OS_PATH_READABLE_FILE_MODELDIR_DRVASSISTUIFORVERSIONING:
      Build(OS_PATH_READABLE_FOLDER_MODELDIR_LIB, a_pb), b.Add("drvassistui");
      break;
    case OS_PATH_READABLE_FILE_MODELDIR_FIRMWARERDLL: ModelLibrary(a_pb, "firmware"), b.Wia(); break;
    case OS_PATH_READABLE_FILE_XMODELDIRX_FIRMWARERDLL:
      OtherModelLibrary(a_pb, "firmware");
      if (b.HasPair1()) b.Pair1().Wia();
      break;
    case OS_PATH_READABLE_FILE_MODELDIR_VEXILDLL: ModelLibrary(a_pb, "vexil"); break;
    case OS_PATH_READABLE_FILE_XMODELDIRX_VEXILDLL: OtherModelLibrary(a_pb, "vexil"), b.Pair1(); break;
    case OS_PATH_READABLE_FILE_MODELDIR_TAVROK:
      Build(OS_PATH_READABLE_FOLDER_MODELDIR_LIB, a_pb), b.Add("tavrok");
      break;
    case OS_PATH_READABLE_FILE_MODELDIR_LIBOPENUSBSO:
      Build(OS_PATH_READABLE_FOLDER_MODELDIR_LIB, a_pb), b.Add("openusb").Add("libopenusb.so");
      break;
    case OS_PATH_READABLE_FILE_MODELDIR_OSJITDLL: ModelLibrary(a_pb, "vavez"); break;
    case OS_PATH_READABLE_FILE_MODELDIR_PDFRAS_LIBCRYPTO_1_1: ModelLibrary(a_pb, "pdfras/libcrypto-1_1"); break;
    case OS_PATH_READABLE_FILE_MODELDIR_PDFRAS_LIBSSL_1_1: ModelLibrary(a_pb, "pdfras/libssl-1_1"); break;
    case OS_PATH_READABLE_FILE_MODELDIR_PDFRAS_PDFRAS_DIGITALSIGNATURE:
      ModelLibrary(a_pb, "pdfras/pdfras_digitalsignature");
      break;
    case OS_PATH_READABLE_FILE_MODELDIR_PDFRAS_PDFRAS_ENCRYPTION: ModelLibrary(a_pb, "pdfras/pdfras_encryption"); break;
    case OS_PATH_READABLE_FILE_MODELDIR_PDFRAS_PDFRAS_READER: ModelLibrary(a_pb, "pdfras/pdfras_reader"); break;
    case OS_PATH_READABLE_FILE_MODELDIR_PDFRAS_PDFRAS_WRITER: ModelLibrary(a_pb, "pdfras/pdfras_writer"); break;
    case OS_PATH_READABLE_FILE_MODELDIR_SCANLLDDLL: ModelLibrary(a_pb, "scanlld"), b.Wia(); break;
    case OS_PATH_READABLE_FILE_MODELDIR_SETUPTXT:
      Build(OS_PATH_READABLE_FOLDER_MODELDIR_LIB, a_pb), b.Add("setup.txt");
      break;
    case OS_PATH_READABLE_FILE_XMODELDIRX_SETUPTXT:
      // The replacement comes last, after the placeholder has been added; an earlier Pair1 would
      // find nothing to replace.
      Build(OS_PATH_READABLE_FOLDER_BRAND, a_pb), b.Add(kModelWord).Add("lib").Add("setup.txt").Pair1();
      break;
    case OS_PATH_READABLE_FILE_MODELDIR_TWAINGUI:
    case OS_PATH_READABLE_FILE_MODELDIR_TWAINGUIFORVERSIONING:
      Build(OS_PATH_READABLE_FOLDER_MODELDIR_LIB, a_pb), b.Add("twaingui");
      break;
    case OS_PATH_READABLE_FILE_MODELDIR_WIADLL:
      // This library lies directly in the model folder, not in "lib". If "wia.so" is missing
      // there, the answer ends in "wiawia.so".
      b.From(OS_CFGTAG_SYSTEMDIRECTORY).AddModel().Add("wia").Library().Wia();
      break;
    case OS_PATH_READABLE_FOLDER_MODELDIR_LIB: b.From(OS_CFGTAG_SYSTEMDIRECTORY).AddModel().Add("lib"); break;
    case OS_PATH_READABLE_FOLDER_MODELDIR_PROFILES:
      Build(OS_PATH_READABLE_FOLDER_MODELDIR_LIB, a_pb), b.Add("profiles");
      break;
    case OS_PATH_READABLE_FOLDER_MODELDIR_STAMPS:
      Build(OS_PATH_READABLE_FOLDER_MODELDIR_LIB, a_pb), b.Add("stamps");
      break;
    case OS_PATH_WRITEABLE_FILE_DRVLETS_DRVLETSTXT:
      // Creates the folder first and adds the file name afterwards, so only "drvlets" and its
      // parents are made, not the file.
      b.From(OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED).Add("drvlets").Create().Add("drvlets.txt");
      break;
    case OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_LOGOUT:
      Build(OS_PATH_WRITEABLE_FOLDER_VMSCANNERSERVICE_FILTERS, a_pb), b.Add("logout");
      break;
    case OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_NETLIST:
      Build(OS_PATH_WRITEABLE_FOLDER_VMSCANNERSERVICE_LISTS, a_pb), b.Add("net.list");
      break;
    case OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_NICLIST:
      Build(OS_PATH_WRITEABLE_FOLDER_VMSCANNERSERVICE_LISTS, a_pb), b.Add("nic.list");
      break;
    case OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_ONLINE:
      Build(OS_PATH_WRITEABLE_FOLDER_VMSCANNERSERVICE_LISTS, a_pb), b.Add("online");
      break;
    case OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_USBLIST:
      Build(OS_PATH_WRITEABLE_FOLDER_VMSCANNERSERVICE_LISTS, a_pb), b.Add("usb.list");
      break;
    case OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_USERLIST:
      Build(OS_PATH_WRITEABLE_FOLDER_VMSCANNERSERVICE_LISTS, a_pb), b.Add("user.list");
      break;
    case OS_PATH_WRITEABLE_FILE_PNPLIST: b.From(OS_CFGTAG_ROOTCOMMONDIRECTORYLEGACY).Add("pnp.list"); break;
    case OS_PATH_WRITEABLE_FOLDER_BRAND: b.From(OS_CFGTAG_ROOTPATH); break;
    case OS_PATH_WRITEABLE_FOLDER_VMSCANNERSERVICE_FILTERS:
      // Creates the folder on every request, so the cases that build on this identifier can name a
      // file in an existing folder.
      b.From(OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED).Add("vmscannerservice").Add("filters").Create();
      break;
    case OS_PATH_WRITEABLE_FOLDER_VMSCANNERSERVICE_LISTS:
      b.From(OS_CFGTAG_ROOTCOMMONDIRECTORYSHARED).Add("vmscannerservice").Add("lists").Create();
      break;
    case OS_PATH_WRITEABLE_FILE_XMODELDIRX_DRVLETS_SCANNERTXT: {
      // Asks about the model in the first replacement, not the configured one, because the path
      // belongs to that other model. The per-user root is taken only when both tests agree;
      // otherwise the legacy root is used.
      const bool bUsers = OsCfgUseUsersFolder(false, nullptr) != 0 && OsCfgModelUsesUsersFolder(b.Replace1());
      b.From(bUsers ? OS_CFGTAG_ROOTPATH : OS_CFGTAG_ROOTPATHLEGACY).Add(kModelWord).Add("drvlets").Add("cfgmgr");
      // The folders are made only after the replacement, otherwise a folder literally named after
      // the placeholder would appear on disk. Without a first pair nothing is created.
      if (b.HasPair1()) b.Pair1().Create();
      b.Add("scanner.txt");
      break;
    }
    case OS_PATH_WRITEABLE_FILE_MODELDIR_SCANLLDCACHE:
      // The ending joins the model name, so this is an entry beside the model folder and not
      // inside it: model "m1" gives "m1_scanlld_cache".
      b.From(OS_CFGTAG_COMMONDIRECTORY).AddModel().Cat("_scanlld_cache");
      break;
    case OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_MODELDIR_BUTTONS:
      Build(OS_PATH_WRITEABLE_FOLDER_VMSCANNERSERVICE_FILTERS, a_pb), b.AddModel().Cat(".buttons");
      break;
    case OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_XMODELDIRX_BUTTONS:
      Build(OS_PATH_WRITEABLE_FOLDER_VMSCANNERSERVICE_FILTERS, a_pb), b.Add(kModelWord).Cat(".buttons").Pair1();
      break;
    case OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_MODELDIR_EVENTS:
      Build(OS_PATH_WRITEABLE_FOLDER_VMSCANNERSERVICE_LISTS, a_pb), b.AddModel().Cat(".events");
      break;
    case OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_XMODELDIRX_EVENTS:
      Build(OS_PATH_WRITEABLE_FOLDER_VMSCANNERSERVICE_LISTS, a_pb), b.Add(kModelWord).Cat(".events").Pair1();
      break;
    case OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_MODELDIR_FILTER:
      Build(OS_PATH_WRITEABLE_FOLDER_VMSCANNERSERVICE_FILTERS, a_pb), b.AddModel().Cat(".filter");
      break;
    case OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_MODELDIR_INQUIRY:
      Build(OS_PATH_WRITEABLE_FOLDER_VMSCANNERSERVICE_FILTERS, a_pb), b.AddModel().Cat(".inquiry");
      break;
    case OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_MODELDIR_NET:
      Build(OS_PATH_WRITEABLE_FOLDER_VMSCANNERSERVICE_FILTERS, a_pb), b.AddModel().Cat(".net");
      break;
    case OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_MODELDIR_PNPLIST:
      Build(OS_PATH_WRITEABLE_FOLDER_VMSCANNERSERVICE_LISTS, a_pb), b.AddModel().Cat(".pnp.list");
      break;
    case OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_XMODELDIRX_PNPLIST:
      Build(OS_PATH_WRITEABLE_FOLDER_VMSCANNERSERVICE_LISTS, a_pb), b.Add(kModelWord).Cat(".pnp.list").Pair1();
      break;
    case OS_PATH_WRITEABLE_FILE_VMSCANNERSERVICE_XBRANDX_XMODELDIRX_PNPLIST:
      // Swaps the brand folder at the end of the root for the placeholder to reach another brand's
      // lists. Unlike the lists folder of the own brand, this one is not created.
      b.From(OS_CFGTAG_ROOTPATHSHARED).LastToBrand().Add("common").Add("vmscannerservice").Add("lists");
      // The only case that uses the second pair. With XMODELDIRX replaced by "m1" and XBRANDX by
      // "two", the root "/var/opt/one" leads to
      // "/var/opt/two/common/vmscannerservice/lists/m1.pnp.list". Pair2 also runs over text that
      // Pair1 inserted.
      b.Add(kModelWord).Cat(".pnp.list").Pair1().Pair2();
      break;
    // An identifier without a case leaves the text empty but not failed, and PathGet would report
    // success with an empty path. A new identifier therefore needs a case here.
    default: break;
  }
}

// The name may contain a subfolder: "pdfras/libssl-1_1" ends up as "lib/pdfras/libssl-1_1.so"
// below the model folder.
void ModelLibrary(PathBuilder* a_pb, const char* a_szName) {
  Build(OS_PATH_READABLE_FOLDER_MODELDIR_LIB, a_pb);
  a_pb->Add(a_szName).Library();
}

// Leaves the model placeholder in the text; the calling case has to apply Pair1, and Wia only
// after that.
void OtherModelLibrary(PathBuilder* a_pb, const char* a_szName) {
  Build(OS_PATH_READABLE_FOLDER_BRAND, a_pb);
  a_pb->Add(kModelWord).Add("lib").Add(a_szName).Library();
}

// A replacement names one folder: anything that could climb out of the
// tree or add components is refused.
bool ReplacementFits(const Pair& a_pair) { return !a_pair.Given() || OsCfgIsValidUserName(a_pair.szReplace); }

}  // namespace

// On success the buffer holds the complete path with its terminator. On any failure after the
// first check it holds an empty string, never part of a path.
EOSSTS COsCfg::PathGet(char* a_szOut, size_t a_sizeOut, EOSPATH a_eospath, const char* a_szSearch1,
                       const char* a_szReplace1, const char* a_szSearch2, const char* a_szReplace2) {
  if (a_szOut == nullptr || a_sizeOut == 0) {
    OSLOG(OS_LOG_ALWAYS, "bad argument...");
    return OS_STS_FAIL;
  }
  a_szOut[0] = 0;
  if (a_eospath <= OS_PATH_UNDEFINED || a_eospath >= OS_PATH_LAST) {
    OSLOG(OS_LOG_ERROR, "bad eospath...%d", static_cast<int>(a_eospath));
    return OS_STS_FAIL;
  }
  const Pair pair1{a_szSearch1, a_szReplace1};
  const Pair pair2{a_szSearch2, a_szReplace2};
  // Checked before Build, because Build may already create folders from the replacement. A pair
  // that is not given passes, as ReplaceAll ignores it.
  if (!ReplacementFits(pair1) || !ReplacementFits(pair2)) {
    // A replacement may be null here when only the other pair was refused, and a null pointer must
    // not reach %s.
    OSLOG(OS_LOG_ALWAYS, "bad argument...<%s> <%s>", a_szReplace1 ? a_szReplace1 : "",
          a_szReplace2 ? a_szReplace2 : "");
    return OS_STS_FAIL;
  }
  PathBuilder pathbuilder(pair1, pair2);
  Build(a_eospath, &pathbuilder);
  if (!pathbuilder.Ok()) return OS_STS_FAIL;
  // A cut path names another file: a path that does not fit is no answer.
  const std::string& str = pathbuilder.Text();
  // Equality is refused too, since the terminator needs a place: a path of 10 characters needs a
  // buffer of 11. Folders that Build created remain even when the path is refused here.
  if (str.size() >= a_sizeOut) {
    OSLOG(OS_LOG_ERROR, "path too long...%d %u <%s>", static_cast<int>(a_eospath), static_cast<unsigned>(a_sizeOut),
          str.c_str());
    return OS_STS_FAIL;
  }
  std::memcpy(a_szOut, str.c_str(), str.size() + 1);
  return OS_STS_SUCCESS;
}

EOSPATH OsCfgPathIdFromName(const char* a_szName) {
  if (a_szName == nullptr || a_szName[0] == 0) return OS_PATH_UNDEFINED;
  // Uses the identifiers as row numbers, so the table must have a row for each one below
  // OS_PATH_LAST. The two boundary rows are skipped: asking for "OS_PATH_LAST" yields
  // OS_PATH_UNDEFINED, like an unknown name.
  for (int32_t i = OS_PATH_UNDEFINED + 1; i < OS_PATH_LAST; ++i) {
    if (cosstring::CompareNoCase(s_aoscfgnamedidPath[i].szName, a_szName) == 0) {
      return static_cast<EOSPATH>(s_aoscfgnamedidPath[i].i32Id);
    }
  }
  return OS_PATH_UNDEFINED;
}

// Never returns null: zero, negative and too large identifiers give an empty string. The result
// points to constant text that the caller must not free.
const char* OsCfgPathNameFromId(EOSPATH a_eospath) {
  if (a_eospath > OS_PATH_LAST - 1) return "";
  for (int32_t i = OS_PATH_UNDEFINED + 1; i < OS_PATH_LAST; ++i) {
    // Compares the stored identifier instead of indexing with the argument, so a negative value
    // simply finds no row.
    if (s_aoscfgnamedidPath[i].i32Id == a_eospath) return s_aoscfgnamedidPath[i].szName;
  }
  return "";
}
