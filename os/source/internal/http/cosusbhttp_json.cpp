#include "internal/http/cosusbhttp_json.h"

#include <cstring>

#include "internal/task/cosjson_impl.h"

namespace cosusbhttp {

std::string JsonEscaped(const char* a_szValue) {
  std::string str;
  if (a_szValue != nullptr) cosjson::AppendEscaped(a_szValue, &str);
  return str;
}

bool JsonEscape(const char* a_szValue, char* a_szBuffer, size_t a_sizeBuffer) {
  if (a_szBuffer == nullptr || a_sizeBuffer == 0) return false;
  const std::string str = JsonEscaped(a_szValue);
  if (str.size() >= a_sizeBuffer) {
    a_szBuffer[0] = '\0';
    return false;
  }
  std::memcpy(a_szBuffer, str.c_str(), str.size() + 1);
  return true;
}

}  // namespace cosusbhttp
