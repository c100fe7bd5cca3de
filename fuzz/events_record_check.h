// What every events record promises, judged by a strict JSON reader of
// another make (RFC 8259, UTF-8 checked) and by the library's own: the
// record loads in both, and each name that only the service gives
// ("timestamp", "username", "owner", "program", also in another case or cut
// at a NUL) stands at most once at the top level, spelt as the service
// spells it.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "os_cosjson.h"
#include "fuzz_check.h"

namespace osfuzz {

// The top-level members of a JSON text: names in order, and string values
// by name (the last of a name); false when the text is not strict JSON.
struct TopLevel {
  std::vector<std::string> vecNames;
  std::map<std::string, std::string> mapStrings;
  // The reader stopped at a number beyond its range (22e2222): JSON, but
  // more than that reader takes.
  bool bNumberOutOfRange = false;
};

class TopLevelSax : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit TopLevelSax(TopLevel* a_ptop) : m_ptop(a_ptop) {}
  bool null() override { return Value(nullptr); }
  bool boolean(bool) override { return Value(nullptr); }
  bool number_integer(number_integer_t) override { return Value(nullptr); }
  bool number_unsigned(number_unsigned_t) override { return Value(nullptr); }
  bool number_float(number_float_t, const string_t&) override { return Value(nullptr); }
  bool string(string_t& a_str) override { return Value(&a_str); }
  bool binary(binary_t&) override { return Value(nullptr); }
  bool start_object(std::size_t) override {
    ++m_iDepth;
    return true;
  }
  bool key(string_t& a_str) override {
    if (m_iDepth == 1) {
      m_ptop->vecNames.push_back(a_str);
      m_strKey = a_str;
    }
    return true;
  }
  bool end_object() override {
    --m_iDepth;
    return true;
  }
  bool start_array(std::size_t) override {
    ++m_iDepth;
    return true;
  }
  bool end_array() override {
    --m_iDepth;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& a_ex) override {
    if (a_ex.id == 406) m_ptop->bNumberOutOfRange = true;
    return false;
  }

 private:
  bool Value(const std::string* a_pstr) {
    if (m_iDepth == 1 && a_pstr != nullptr) m_ptop->mapStrings[m_strKey] = *a_pstr;
    return true;
  }
  TopLevel* m_ptop;
  int m_iDepth = 0;
  std::string m_strKey;
};

inline bool ReadTopLevel(const std::string& a_strText, TopLevel* a_ptop) {
  TopLevelSax sax(a_ptop);
  // An object only: the SAX reader takes any value.
  return !a_strText.empty() && nlohmann::json::sax_parse(a_strText, &sax) &&
         a_strText.find_first_not_of(" \t\r\n") != std::string::npos &&
         a_strText[a_strText.find_first_not_of(" \t\r\n")] == '{';
}

// The service's name a member name stands for to some reader, or "".
inline std::string ServiceName(const std::string& a_strName) {
  std::string str = a_strName.substr(0, a_strName.find('\0'));
  for (char& ch : str) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  for (const char* sz : {"timestamp", "username", "owner", "program"}) {
    if (str == sz) return str;
  }
  return std::string();
}

// The text as a reader of the record sees it: UTF-8 kept, every other byte
// read as Latin-1.
inline std::string AsRead(const std::string& a_str) {
  std::string str;
  const auto* pu8 = reinterpret_cast<const unsigned char*>(a_str.c_str());
  for (size_t i = 0; i < a_str.size();) {
    const unsigned char u8 = pu8[i];
    // The lead byte's count of continuation bytes, the least code point of
    // that length and the lead byte's bits.
    static const struct {
      unsigned char u8From, u8To;
      size_t sizeMore;
      uint32_t u32Min, u32Mask;
    } kalead[] = {{0xC0, 0xDF, 1, 0x80, 0x1F}, {0xE0, 0xEF, 2, 0x800, 0x0F}, {0xF0, 0xF7, 3, 0x10000, 0x07}};
    size_t sizeMore = 0;
    uint32_t u32Min = 0;
    uint32_t u32 = 0;
    for (const auto& lead : kalead) {
      if (u8 >= lead.u8From && u8 <= lead.u8To) {
        sizeMore = lead.sizeMore;
        u32Min = lead.u32Min;
        u32 = u8 & lead.u32Mask;
      }
    }
    bool bValid = sizeMore != 0;
    for (size_t k = 1; bValid && k <= sizeMore; ++k) {
      bValid = i + k < a_str.size() && (pu8[i + k] & 0xC0) == 0x80;
      u32 = (u32 << 6) | (pu8[i + k] & 0x3F);
    }
    if (bValid && (u32 < u32Min || u32 > 0x10FFFF || (u32 >= 0xD800 && u32 <= 0xDFFF))) bValid = false;
    if (bValid) {
      str.append(a_str, i, sizeMore + 1);
      i += sizeMore + 1;
    } else if (u8 < 0x80) {
      str.push_back(static_cast<char>(u8));
      ++i;
    } else {
      str.push_back(static_cast<char>(0xC0 | (u8 >> 6)));
      str.push_back(static_cast<char>(0x80 | (u8 & 0x3F)));
      ++i;
    }
  }
  return str;
}

// Checks the record; its top-level members to *a_ptop. A_pmapExpected holds
// the value each of the service's names must have when it is there (a name
// missing from it must not be there at all).
inline void CheckRecord(const std::string& a_strRecord, const std::map<std::string, std::string>& a_mapExpected,
                        TopLevel* a_ptop) {
  COsJson json;
  Check(json.Load(a_strRecord.c_str(), nullptr, false));
  // The library's reader finds each of the service's names with the
  // service's value or not at all.
  for (const char* sz : {"timestamp", "username", "owner", "program"}) {
    char szValue[1024];
    if (!json.Get(sz, szValue, sizeof(szValue), nullptr, true, nullptr)) continue;
    const auto it = a_mapExpected.find(sz);
    Check(it != a_mapExpected.end() && it->second == szValue);
  }
  if (!ReadTopLevel(a_strRecord, a_ptop)) {
    Check(a_ptop->bNumberOutOfRange);
    return;
  }
  std::map<std::string, int> mapCount;
  for (const std::string& strName : a_ptop->vecNames) {
    const std::string strService = ServiceName(strName);
    if (strService.empty()) continue;
    Check(strName == strService && ++mapCount[strService] == 1);
    const auto it = a_mapExpected.find(strService);
    Check(it != a_mapExpected.end());
    const auto itValue = a_ptop->mapStrings.find(strService);
    Check(itValue != a_ptop->mapStrings.end() && itValue->second == it->second);
  }
}

}  // namespace osfuzz
