// The device configuration that every driver's device library carries (its
// DEVICECONFIG resource), and the driver's installed INF file that the WHQL
// variant of it is completed from.
#pragma once

#include <cstddef>

class COsResource;

// The DEVICECONFIG text of a device library (NULL or "": the running
// module) as a tracked copy that the caller frees with OsMemFree; an empty
// text when there is none, NULL only without a memory manager. With the
// WHQL flag (or in a WIA host) the library's WIA variant is read and one
// entry is added for each product id of the driver's INF that it lacks.
// With a_pposresource the open resource goes to the caller, who deletes it
// with OsMemDelete.
char* OsUsbDeviceConfig(const char* a_szDeviceDll, bool a_bWhql, COsResource** a_pposresource);

// The text of the driver's installed INF: the first "oem*.inf" of the INF
// folder whose first 128 characters name the driver's folder. A driver path
// searches again; NULL or "" answers the text found last (searching for the
// running module the first time). Never NULL: the empty text when none was
// found. The text stays valid until library stop, also when a later search
// finds another one. The INF folder is "inf" in the Windows folder, or the
// folder that QXR_INFDIR names.
const char* OsUsbFindDriverInf(const char* a_szDriver, char* a_szInfPath, size_t a_sizeInfPath);
