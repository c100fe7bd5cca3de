// Brand and version data: the BRAND resource's <brand> text read into the
// configuration store, and the program's version text.
#pragma once

#include <cstddef>

struct OsCfgData;

// Fills the brand members and the Brand-section tags from QXR_COMPANYNAMESHORT
// or the program's BRAND resource.
void OsCfgBrandSet(OsCfgData* a_posdata);
// The element handling of OsCfgBrandSet over a brand text already in
// m_szBrand (the service name is always rebuilt).
void OsCfgBrandApply(OsCfgData* a_posdata);
// True when the brand text holds "<copyright>": the copyright text into
// a_szOut (cleared first).
bool OsCfgBrandGetCopyright(const OsCfgData* a_posdata, char* a_szOut, size_t a_sizeOut);

// The text between the first "<tag>" and the next "</tag>", a CDATA wrapper
// removed. False (a_szValue empty) when missing, empty or over 254 characters.
bool OsCfgBrandGetTagData(const char* a_szXml, const char* a_szTag, char* a_szValue, size_t a_sizeValue);
