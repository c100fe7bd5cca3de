// The environment variables the library reads, with the reader's kind,
// buffer width (0 where the reader sets none) and default (NULL: unset).
// Generated from the catalogue table; keep names and defaults as they stand.
#include "internal/cfg/coscfgenv_catalogue.h"

namespace {

// Holds one constant row per environment variable and hands the array out through
// OsCfgEnvCatalogue, the way in for other source files because the array has internal linkage. The
// last field of a row is true for exactly those names that hold printf conversions such as %llu or
// %llx, so such a name is a pattern and not a literal variable name; a new row has to keep the two
// in step. Defaults are stored as text even where the kind is a number, as with "3" for
// QXR_ASSERT, and nullptr stays distinct from an empty default.
const OsCfgEnvEntry s_aoscfgenventry[] = {
    {"QXR_DEBUG", OS_CFGENVKIND_NUMBER, 0, "0", false},
    {"QXR_NOLOGGING", OS_CFGENVKIND_NUMBER, 0, "0", false},
    {"QXR_ASSERT", OS_CFGENVKIND_NUMBER, 0, "3", false},
    {"QXR_DEBUGDIR", OS_CFGENVKIND_TEXT, 512, "", false},
    {"QXR_EXEVERSIONINFO_%llu", OS_CFGENVKIND_TEXT, 32, "", true},
    {"QXR_SETERRORMODE", OS_CFGENVKIND_TEXT, 16, "0", false},
    {"QXR_DRVLETINFOB64", OS_CFGENVKIND_BASE64, 8192, "", false},
    {"QXR_OSSERVICESOVERRIDEB64", OS_CFGENVKIND_BASE64, 8192, "", false},
    {"QXR_OSSERVICESARGUMENTS", OS_CFGENVKIND_TEXT, 0, "", false},
    {"QXR_OSSERVICESARGUMENTS_%llx_%llx", OS_CFGENVKIND_TEXT, 0, "", true},
    {"QXR_OSSERVICESARGUMENTSUNICODE", OS_CFGENVKIND_WIDETEXT, 0, "", false},
    {"QXR_OSSERVICESARGUMENTSUNICODE_%llx_%llx", OS_CFGENVKIND_WIDETEXT, 0, "", true},
    {"QXR_OSSERVICESARGUMENTSB64", OS_CFGENVKIND_TEXT, 0, "", false},
    {"QXR_OSSERVICESARGUMENTSB64_%llx_%llx", OS_CFGENVKIND_TEXT, 0, "", true},
    {"QXR_OSSERVICESARGUMENTSDISABLED", OS_CFGENVKIND_TEXT, 0, "", false},
    {"QXR_OSSERVICESARGUMENTSMASK", OS_CFGENVKIND_TEXT, 128, "0", false},
    {"QXR_FORCEWHQL", OS_CFGENVKIND_TEXT, 16, "", false},
    {"QXR_WIADISABLED", OS_CFGENVKIND_WIDETEXT, 16, nullptr, false},
    {"QXR_USEUSERSFOLDER", OS_CFGENVKIND_TEXT, 16, "", false},
    {"QXR_USEUSERSFOLDERLOCAL", OS_CFGENVKIND_TEXT, 16, "", false},
    {"QXR_SHGETFOLDERPATH", OS_CFGENVKIND_TEXT, 511, "", false},
    {"QXR_OVERRIDEINI", OS_CFGENVKIND_TEXT, 512, "", false},
    {"QXR_LOGDIR", OS_CFGENVKIND_TEXT, 512, "", false},
    {"QXR_APPDATADIR", OS_CFGENVKIND_TEXT, 511, "", false},
    {"QXR_FORCESETACCESS", OS_CFGENVKIND_TEXT, 32, "0", false},
    {"QXR_COMPANYNAMESHORT", OS_CFGENVKIND_TEXT, 512, "", false},
    {"QXR_CLEANLOGFOLDERS", OS_CFGENVKIND_TEXT, 16, "1", false},
    {"QXR_OSCFGDIR", OS_CFGENVKIND_TEXT, 1024, "", false},
    {"ZARARODOR_VERSION", OS_CFGENVKIND_TEXT, 32, "00000000", false},
    {"QXR_ALTERNATEDSM", OS_CFGENVKIND_TEXT, 0, "", false},
    {"QXR_TRACE_COSFILE_CREATE", OS_CFGENVKIND_TEXT, 512, "", false},
    {"QXR_FORCEFIREWALL", OS_CFGENVKIND_NUMBER, 0, "-1", false},
    {"SystemDrive", OS_CFGENVKIND_WIDETEXT, 16, "C:", false},
    {"QXR_TAVTSTASVMSCANNERSERVICE", OS_CFGENVKIND_NUMBER, 0, "0", false},
    {"QXR_NETCONNECTECHO", OS_CFGENVKIND_NUMBER, 0, nullptr, false},
    {"QXR_MONITORMASK", OS_CFGENVKIND_NUMBER, 0, "0", false},
    {"QXR_USBHTTPTEST", OS_CFGENVKIND_TEXT, 0, nullptr, false},
    {"QXR_MONITORFOLDER", OS_CFGENVKIND_TEXT, 0, nullptr, false},
    {"QXR_DEBUGUSB", OS_CFGENVKIND_TEXT, 16, nullptr, false},
    {"QXR_FORCEPROBE", OS_CFGENVKIND_TEXT, 16, nullptr, false},
    {"QXR_INFDIR", OS_CFGENVKIND_TEXT, 512, nullptr, false},
};

}  // namespace

// The table has no closing row, so a caller that walks it needs the count as its bound; NULL is
// accepted from one that does not want it.
const OsCfgEnvEntry* OsCfgEnvCatalogue(size_t* a_psizeCount) {
  // Derived from the array itself, so added or removed rows are counted without another edit; the
  // present rows give 41.
  if (a_psizeCount != nullptr) *a_psizeCount = sizeof(s_aoscfgenventry) / sizeof(s_aoscfgenventry[0]);
  // Points at static storage, which the caller must not free.
  return s_aoscfgenventry;
}
