// Feeds outside bytes to the profile-file parser as a profile file, then
// reads, writes and deletes keys taken from what it parsed. The first byte
// chooses the value's length; the rest is the file.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// The profile text reader is driven directly.
#include "internal/cfg/coscfgprofile_text.h"

namespace {

using coscfgprofile::kTextSize;

// The text's shape: non-empty lines without CR or LF, the end marker inside
// the area, zeros after it.
void CheckText(const char* a_pcText) {
  const size_t sizeUsed = coscfgprofile::TextLength(a_pcText, kTextSize);
  if (sizeUsed >= kTextSize || a_pcText[sizeUsed] != 0) __builtin_trap();
  for (size_t off = sizeUsed; off < kTextSize; ++off) {
    if (a_pcText[off] != 0) __builtin_trap();
  }
  for (size_t off = 0; off < sizeUsed;) {
    const size_t sizeLine = std::strlen(a_pcText + off);
    if (sizeLine == 0 || std::memchr(a_pcText + off, '\r', sizeLine) || std::memchr(a_pcText + off, '\n', sizeLine)) {
      __builtin_trap();
    }
    off += sizeLine + 1;
  }
}

// The file form parses back to the same text.
void CheckRoundTrip(const char* a_pcText) {
  const size_t sizeForm = coscfgprofile::TextSerialise(a_pcText, kTextSize, nullptr, 0);
  std::vector<char> form(sizeForm + 2);
  if (coscfgprofile::TextSerialise(a_pcText, kTextSize, form.data(), form.size()) != sizeForm) __builtin_trap();
  const size_t sizeUsed = coscfgprofile::TextParse(form.data(), sizeForm);
  if (sizeUsed != coscfgprofile::TextLength(a_pcText, kTextSize) || std::memcmp(form.data(), a_pcText, sizeUsed) != 0) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* a_pu8Data, size_t a_sizeData) {
  if (a_sizeData < 1) return 0;
  const size_t sizeValue = a_pu8Data[0] * 40u;  // up to past the text's size
  const size_t sizeRaw = a_sizeData - 1 < 3 * kTextSize ? a_sizeData - 1 : 3 * kTextSize;
  std::vector<char> raw(sizeRaw + 2);
  std::memcpy(raw.data(), a_pu8Data + 1, sizeRaw);
  const size_t sizeUsed = coscfgprofile::TextParse(raw.data(), sizeRaw);
  const size_t sizeFit = coscfgprofile::TextFit(raw.data(), sizeUsed, kTextSize);
  std::vector<char> text(kTextSize, 0);
  std::memcpy(text.data(), raw.data(), sizeFit);
  CheckText(text.data());
  CheckRoundTrip(text.data());

  // A section and a key from the text itself, when it has them.
  std::string strSection = "fuzz";
  std::string strKey = "key";
  for (size_t off = 0; off < sizeFit; off += std::strlen(text.data() + off) + 1) {
    const std::string strLine(text.data() + off);
    if (strLine.size() >= 2 && strLine.front() == '[' && strLine.back() == ']') {
      strSection = strLine.substr(1, strLine.size() - 2);
    } else if (strLine.find('=') != std::string::npos && strLine.find('=') > 0) {
      strKey = strLine.substr(0, strLine.find('='));
      break;
    }
  }
  const char* pcValue = nullptr;
  coscfgprofile::TextRead(text.data(), kTextSize, strSection.c_str(), strKey.c_str(), &pcValue);
  coscfgprofile::TextRead(text.data(), kTextSize, strSection.c_str(), "@1", &pcValue);

  const std::string strValue(sizeValue, 'v');
  if (coscfgprofile::TextKeyValid(strKey.c_str()) && coscfgprofile::TextLineValid(strSection.c_str())) {
    const std::vector<char> before(text);
    if (coscfgprofile::TextWrite(text.data(), kTextSize, strSection.c_str(), strKey.c_str(), strValue.c_str()) == 0) {
      // What was written reads back whole.
      if (!coscfgprofile::TextRead(text.data(), kTextSize, strSection.c_str(), strKey.c_str(), &pcValue) ||
          strValue != pcValue) {
        __builtin_trap();
      }
    } else if (before != text) {
      __builtin_trap();  // a refused write changes nothing
    }
    CheckText(text.data());
    CheckRoundTrip(text.data());
    coscfgprofile::TextDeleteKey(text.data(), kTextSize, strSection.c_str(), strKey.c_str());
    CheckText(text.data());
  }
  return 0;
}
