// The built-in section and tag tables, the constant defaults, and the
// look-ups by name over them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_coscfg.h"

namespace coscfg {

struct CfgTagDefault {
  int32_t i32Section;
  int32_t i32Tag;
  const char* szDefault;
};

extern const OsCfgNamedId s_aoscfgnamedidSection[];
extern const OsCfgNamedId s_aoscfgnamedidTag[];
extern const CfgTagDefault s_acfgtagdefault[];
extern const size_t s_sizeCfgTagDefaults;

// The section a tag lives in.
int32_t CfgTagSection(int32_t a_i32Tag);

// Two texts equal but for the case of ASCII letters.
bool CfgSameName(const char* a_sz1, const char* a_sz2);
// First row whose name matches ignoring case, up to the row with a NULL name;
// 0 when none does.
int32_t CfgNamedIdFind(const OsCfgNamedId* a_posnamedid, const char* a_szName);
// The first name of an id, NULL when the table has none.
const char* CfgNamedIdName(const OsCfgNamedId* a_posnamedid, int32_t a_i32Id);

// Tags holding secrets: never written to a log or dump in the clear.
bool CfgIsSecretTag(int32_t a_i32Tag);
// The text to log or dump for a value: "****" for a secret that is set.
const char* CfgValueForLog(int32_t a_i32Tag, const char* a_szValue);

}  // namespace coscfg
