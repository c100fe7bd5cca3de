// The registry as a file-backed key tree. Each root ("HKEY_LOCAL_MACHINE"
// and so on) is a folder under the registry's root folder; a key is a folder,
// a value a file "<name>.v" in its key's folder holding the type and data.
// Names are encoded so that none escapes its folder: every byte other than an
// ASCII letter, digit, "_", "-", blank or a byte of a multi-byte character
// becomes "%XX" (so "." "/" "\" and "%" never appear raw, nor do "." and
// ".."). A value is written to a temporary file in its key's folder, synced
// and renamed over the old one, so a reader sees the old or the new value,
// never part of one. Files are created 0660, folders 02770, in the given
// group. Every call answers 0 or an errno value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace osp {

// Value types, numbered as the registry numbers them.
constexpr uint32_t REG_TYPE_NONE = 0;
constexpr uint32_t REG_TYPE_SZ = 1;
constexpr uint32_t REG_TYPE_EXPAND_SZ = 2;
constexpr uint32_t REG_TYPE_BINARY = 3;
constexpr uint32_t REG_TYPE_DWORD = 4;
constexpr uint32_t REG_TYPE_MULTI_SZ = 7;

// The largest value data a file may hold.
constexpr uint32_t REG_VALUE_MAX = 1u << 20;

// a_szTop is the folder of one root; a_szKey its path below, components
// separated by "\" ("/" is part of a name; empty components are skipped; ""
// is the root).

// Creates the key and every key above it (and the top folder).
int RegCreateKey(const char* a_szTop, const char* a_szKey, uint32_t a_u32Group);
bool RegKeyExists(const char* a_szTop, const char* a_szKey);
// The key with its values and subkeys; links inside are removed, never
// followed. The root itself is refused (EINVAL).
int RegDeleteKey(const char* a_szTop, const char* a_szKey);
// ENOENT when the key does not exist; an empty or NULL name is the key's
// default value.
int RegSetValue(const char* a_szTop, const char* a_szKey, const char* a_szName, uint32_t a_u32Type,
                const void* a_pvData, uint32_t a_u32Size, uint32_t a_u32Group);
// The type and data. *a_pu32Size is the buffer size in and the data size out;
// ERANGE (with the size needed) when the buffer is too small or NULL.
// EBADMSG for a damaged value file.
int RegQueryValue(const char* a_szTop, const char* a_szKey, const char* a_szName, uint32_t* a_pu32Type, void* a_pvData,
                  uint32_t* a_pu32Size);
int RegDeleteValue(const char* a_szTop, const char* a_szKey, const char* a_szName);
// Decoded names in byte order.
int RegEnumSubkeys(const char* a_szTop, const char* a_szKey, std::vector<std::string>* a_pvecstrNames);
int RegEnumValues(const char* a_szTop, const char* a_szKey, std::vector<std::string>* a_pvecstrNames);

// The still-image keys of HKEY_LOCAL_MACHINE (osp_stillimage.h) are a live
// view of the attached devices: read-only (EACCES for writes), and the keys
// above them list the view's subkeys besides their own.
//
// A change notification on a key: its descriptor turns readable when the
// key's tree changes; RegNotifyRearm takes what is pending, so that it waits
// for the next change. Only the still-image keys have one (ENOTSUP
// elsewhere); ENOENT for a key that does not exist.
struct RegNotify;
int RegNotifyOpen(const char* a_szTop, const char* a_szKey, RegNotify** a_ppnotify);
int RegNotifyFd(const RegNotify* a_pregnotify);
void RegNotifyRearm(RegNotify* a_pregnotify);
void RegNotifyClose(RegNotify* a_pregnotify);

// The name encoding; decoding fails on anything the encoder never writes.
std::string RegEncodeName(const char* a_szName);
bool RegDecodeName(const char* a_szEncoded, std::string* a_pstrName);
// Reads a value file's bytes: true with the type and the data's place when
// the header is sound and the size matches exactly.
bool RegParseValueFile(const uint8_t* a_pu8File, size_t a_sizeFile, uint32_t* a_pu32Type, size_t* a_psizeOffset,
                       uint32_t* a_pu32Length);
// A value file's bytes for the type and data.
std::string RegBuildValueFile(uint32_t a_u32Type, const void* a_pvData, uint32_t a_u32Size);

}  // namespace osp
