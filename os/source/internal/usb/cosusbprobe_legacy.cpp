// The legacy probe object and its registration: the driver's device list
// read through the XML dispatcher into the registered entries.
#include "internal/usb/cosusbprobe_legacy.h"

#include <cstring>

#include "internal/device/cosdevicelist_impl.h"
#include "internal/usb/cosusbprobe_common.h"
#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_cosxml.h"

namespace {

// The nesting follows the device list, and each attribute names the handler for entering or
// leaving that element. The word "this" is the name under which RegisterDevicesForProbe adds the
// object, so the two must agree. Only the list, device and usb elements have exit handlers; the
// usb and device ones complete an entry once its children have been read.
const char kszTemplate[] =
    "<devicelist enter='this.EnterDevicelist' exit='this.ExitDevicelist'>\n"
    "\t<device enter='this.EnterDevicelistDevice' exit='this.ExitDevicelistDevice'>\n"
    "\t\t<group enter='this.EnterDevicelistDeviceGroup'></group>\n"
    "\t\t<devicetype enter='this.EnterDevicelistDeviceDevicetype'></devicetype>\n"
    "\t\t<model enter='this.EnterDevicelistDeviceModel'></model>\n"
    "\t\t<devicefilename enter='this.EnterDevicelistDeviceDevicefilename'></devicefilename>\n"
    "\t\t<mdnsname enter='this.EnterDevicelistDeviceMdnsname'></mdnsname>\n"
    "\t\t<simdefault enter='this.EnterDevicelistDeviceSimdefault'></simdefault>\n"
    "\t\t<devicefriendlyname enter='this.EnterDevicelistDeviceDevicefriendlyname'></devicefriendlyname>\n"
    "\t\t<flatbedintegrated enter='this.EnterDevicelistDeviceFlatbedintegrated'></flatbedintegrated>\n"
    "\t\t<folder enter='this.EnterDevicelistDeviceFolder'></folder>\n"
    "\t\t<minimumserialnumber enter='this.EnterDevicelistDeviceMinimumserialnumber'></minimumserialnumber>\n"
    "\t\t<maximumserialnumber enter='this.EnterDevicelistDeviceMaximumserialnumber'></maximumserialnumber>\n"
    "\t\t<usb enter='this.EnterDevicelistDeviceUsb' exit='this.ExitDevicelistDeviceUsb'>\n"
    "\t\t\t<vid enter='this.EnterDevicelistDeviceUsbVid'></vid>\n"
    "\t\t\t<pid enter='this.EnterDevicelistDeviceUsbPid'></pid>\n"
    "\t\t\t<mfg enter='this.EnterDevicelistDeviceUsbMfg'></mfg>\n"
    "\t\t\t<mdl enter='this.EnterDevicelistDeviceUsbMdl'></mdl>\n"
    "\t\t</usb>\n"
    "\t</device>\n"
    "</devicelist>";

// The longest text a registered field takes.
constexpr size_t kTextMax = 512;

// With a_blOnlyWhenEmpty the first non-empty value stays and later elements of the same name are
// ignored; otherwise the last one replaces those before it. The text passes through a local
// buffer, then is copied within the size of the field.
void Text(OsXmlCallback* a_posxmlcallback, char* a_szField, size_t a_sizeField, bool a_blOnlyWhenEmpty) {
  if (a_blOnlyWhenEmpty && a_szField[0] != '\0') return;
  char sz[kTextMax];
  cosdevicelist::ElementText(a_posxmlcallback, sz, sizeof(sz));
  SStrCpy(a_szField, a_sizeField, sz);
}

// Keeps the low 16 bits, so 0x12345 would become 0x2345. The vid and pid handlers call this only
// while their field is 0, so the first non-zero value is the one kept.
uint32_t Hex16(OsXmlCallback* a_posxmlcallback) {
  char sz[kTextMax];
  cosdevicelist::ElementText(a_posxmlcallback, sz, sizeof(sz));
  return SStrHexToU32(sz) & 0xFFFF;
}

}  // namespace

// A constructor cannot return a failure, so a missing entries object shows as a null m_pentries
// and missing arrays as null pointers inside it. The other methods test for these.
COsUsbProbeLegacy::COsUsbProbeLegacy(COsUsb* a_posusb) : m_pentries(OsMemNew(cosusbprobe::Entries)) {
  if (m_pentries == nullptr) {
    OSLOG(OS_LOG_ALWAYS, "Nope nope nope...");
    return;
  }
  // Passing false makes GetFirst answer at once instead of waiting under a WIA host. The walks can
  // be attached before the arrays exist, because they treat a missing array as empty.
  SetWalkEntries(m_pentries, false);
  if (cosusbprobe::Allocate(m_pentries)) m_pentries->posusb = a_posusb;
}

COsUsbProbeLegacy::~COsUsbProbeLegacy() {
  if (m_pentries == nullptr) return;
  // The arrays go first, since the entries object holds the only pointers through which they can
  // be released.
  cosusbprobe::Free(m_pentries);
  OsMemDelete(m_pentries);
}

const char* COsUsbProbeLegacy::Template() { return kszTemplate; }

// Replaces the registered entries with the devices of the given list. The dispatcher calls the
// handlers below while it reads the text, and they fill the array one device at a time. The mutex
// is held from the options to the end, so a walk on another thread cannot see a half-read list;
// the handlers rely on this and take no lock themselves.
EOSSTS COsUsbProbeLegacy::RegisterDevicesForProbe(const char* a_szDeviceList, const char* a_szOptions) {
  if (m_pentries == nullptr || m_pentries->aosusbinfoRegistered == nullptr) return OS_STS_FAIL;
  std::lock_guard<std::recursive_mutex> lock(m_pentries->mutex);
  // Done before the XML work, so new options take effect even when the registration fails
  // afterwards. ReadOptions locks the same recursive mutex again.
  cosusbprobe::ReadOptions(m_pentries, a_szOptions);
  COsXml* posxml = OsMemNew(COsXml);
  if (posxml == nullptr) {
    OSLOG(OS_LOG_ERROR, "new failed...");
    return OS_STS_FAIL;
  }
  EOSSTS eossts = posxml->DispatchAddObject("this", "COsUsbProbeLegacy", this);
  if (eossts != OS_STS_SUCCESS) {
    // The size is reduced by one to leave out the terminating null of the template array.
    OSLOG(OS_LOG_ERROR, "DispatchAddObject failed...");
  } else if ((eossts = posxml->DispatchLoadBuffer(kszTemplate, int32_t(sizeof(kszTemplate) - 1))) != OS_STS_SUCCESS) {
    OSLOG(OS_LOG_ERROR, "DispatchLoad failed...<%s>", a_szDeviceList ? a_szDeviceList : "");
  } else {
    // The old list is dropped only now, after the template has loaded, so an earlier failure
    // leaves the former devices registered. Zeroing also gives each entry a wire of 0, which ends
    // the walks after the last new device.
    memset(m_pentries->aosusbinfoRegistered, 0, sizeof(OsUsbInfo) * OS_USBPROBE_ENTRIES);
    m_pentries->u32Registered = 0;
    // A null list is dispatched as empty text. Nothing is rolled back on failure: devices
    // completed before it stay registered and counted.
    eossts = posxml->DispatchLoadAndDispatch(a_szDeviceList ? a_szDeviceList : "", 0);
    if (eossts != OS_STS_SUCCESS)
      OSLOG(OS_LOG_ERROR, "DispatchLoadAndDispatch failed...<%s>", a_szDeviceList ? a_szDeviceList : "");
  }
  // Success and failure after the allocation both come through here, so the dispatcher object is
  // released in each case.
  OsMemDelete(posxml);
  return eossts;
}

// Each handler works on the entry being read: registered entry number
// (registered count). Past the last entry there is none, and the device is
// not stored.
#define OS_LEGACY_HANDLER(name, body)                                                                                  \
  EOSSTS COsUsbProbeLegacy::COsUsbProbeLegacy_##name(OsXmlCallback* a_posxmlcallback) {                                \
    COsUsbProbeLegacy* pos = a_posxmlcallback ? static_cast<COsUsbProbeLegacy*>(a_posxmlcallback->pvObject) : nullptr; \
    if (pos == nullptr || pos->m_pentries == nullptr || pos->m_pentries->aosusbinfoRegistered == nullptr ||            \
        pos->m_pentries->u32Registered >= uint32_t(OS_USBPROBE_ENTRIES))                                               \
      return OS_STS_SUCCESS;                                                                                           \
    OsUsbInfo* posusbinfo = &pos->m_pentries->aosusbinfoRegistered[pos->m_pentries->u32Registered];                    \
    OsUsbFind* p = &posusbinfo->osusbfind;                                                                             \
    (void)p;                                                                                                           \
    body;                                                                                                              \
    return OS_STS_SUCCESS;                                                                                             \
  }

// The list element itself needs no work. For each device, entering clears the slot, the child
// handlers fill it, leaving the usb element sets the wire, and leaving the device marks the slot
// and raises the count. With two devices registered, the third is built in entry 2, and its exit
// makes the count 3.
OS_LEGACY_HANDLER(EnterDevicelist, {})
OS_LEGACY_HANDLER(ExitDevicelist, {})
OS_LEGACY_HANDLER(EnterDevicelistDevice, memset(posusbinfo, 0, sizeof(*posusbinfo)))
OS_LEGACY_HANDLER(ExitDevicelistDevice, {
  // An entry without a wire would end every walk of the registered entries
  // and hide the devices after it: it is not kept.
  if (p->eosusbwire == 0) {
    // The wire is set only when a usb element is left, so 0 here means that the device had none.
    OSLOG(OS_LOG_ERROR, "usbpnp>>> device without <usb> not registered...<%s>", p->szModelName);
    // The slot may already hold fields, among them the simulation default flag. Simulate looks for
    // that flag without checking the wire, so a leftover could make it choose an empty entry.
    memset(posusbinfo, 0, sizeof(*posusbinfo));
    // Returns before the count is raised, so the next device reuses this slot. The skipped device
    // is logged but is not reported as a failure.
    return OS_STS_SUCCESS;
  }
  cosusbprobe::MarkRegistered(posusbinfo);
  pos->m_pentries->u32Registered += 1;
})
OS_LEGACY_HANDLER(EnterDevicelistDeviceGroup, {
  char sz[kTextMax];
  cosdevicelist::ElementText(a_posxmlcallback, sz, sizeof(sz));
  if (strcmp(sz, "models") != 0 && strcmp(sz, "flatbed") != 0) {
    // The group must be exactly one of these two words, since GetNext, TakeFirstModels and
    // ModelsFirst compare it letter for letter.
    OSLOG(OS_LOG_ERROR, "unrecognized group...<%s>", sz);
    // Returns before the copy, so the entry's group stays as it was, which is empty unless an
    // earlier group element filled it.
    return OS_STS_FAIL;
  }
  SStrCpy(p->szGroup, sizeof(p->szGroup), sz);
})
OS_LEGACY_HANDLER(EnterDevicelistDeviceDevicetype, {
  char sz[kTextMax];
  cosdevicelist::ElementText(a_posxmlcallback, sz, sizeof(sz));
  if (strcmp(sz, "adf") != 0 && strcmp(sz, "flatbedaccessory") != 0 && strcmp(sz, "flatbedintegrated") != 0) {
    // The comparison minds case, so "ADF" is refused although "adf" is accepted.
    OSLOG(OS_LOG_ERROR, "unrecognized devicetype...<%s>", sz);
    return OS_STS_FAIL;
  }
  SStrCpy(p->szDeviceType, sizeof(p->szDeviceType), sz);
})
OS_LEGACY_HANDLER(EnterDevicelistDeviceModel, Text(a_posxmlcallback, p->szModelName, sizeof(p->szModelName), false))
OS_LEGACY_HANDLER(EnterDevicelistDeviceDevicefilename,
                  Text(a_posxmlcallback, p->szDevicefilename, sizeof(p->szDevicefilename), true))
OS_LEGACY_HANDLER(EnterDevicelistDeviceMdnsname, Text(a_posxmlcallback, p->szMdnsName, sizeof(p->szMdnsName), true))
OS_LEGACY_HANDLER(EnterDevicelistDeviceSimdefault, {
  char sz[kTextMax];
  cosdevicelist::ElementText(a_posxmlcallback, sz, sizeof(sz));
  p->bSimDefault = strcmp(sz, "true") == 0 ? 1 : 0;
})
OS_LEGACY_HANDLER(EnterDevicelistDeviceDevicefriendlyname,
                  Text(a_posxmlcallback, p->szDeviceFriendlyName, sizeof(p->szDeviceFriendlyName), false))
OS_LEGACY_HANDLER(EnterDevicelistDeviceFlatbedintegrated,
                  Text(a_posxmlcallback, p->szFlatbedIntegrated, sizeof(p->szFlatbedIntegrated), false))
OS_LEGACY_HANDLER(EnterDevicelistDeviceFolder, Text(a_posxmlcallback, p->szFolder, sizeof(p->szFolder), false))
OS_LEGACY_HANDLER(EnterDevicelistDeviceMinimumserialnumber,
                  Text(a_posxmlcallback, p->szMinimumSerialNumber, sizeof(p->szMinimumSerialNumber), false))
OS_LEGACY_HANDLER(EnterDevicelistDeviceMaximumserialnumber,
                  Text(a_posxmlcallback, p->szMaximumSerialNumber, sizeof(p->szMaximumSerialNumber), false))
OS_LEGACY_HANDLER(EnterDevicelistDeviceUsb, {})
OS_LEGACY_HANDLER(ExitDevicelistDeviceUsb, p->eosusbwire = OS_USBWIRE_USB)
OS_LEGACY_HANDLER(EnterDevicelistDeviceUsbVid, {
  if (p->lVid == 0) p->lVid = Hex16(a_posxmlcallback);
})
OS_LEGACY_HANDLER(EnterDevicelistDeviceUsbPid, {
  if (p->lPid == 0) p->lPid = Hex16(a_posxmlcallback);
})
OS_LEGACY_HANDLER(EnterDevicelistDeviceUsbMfg, Text(a_posxmlcallback, p->szMfg, sizeof(p->szMfg), true))
OS_LEGACY_HANDLER(EnterDevicelistDeviceUsbMdl, Text(a_posxmlcallback, p->szMdl, sizeof(p->szMdl), true))
