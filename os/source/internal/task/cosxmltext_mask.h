// Log copies of XML texts with secret values hidden.
#pragma once

#include <cstddef>

namespace cosxmltext {

// A copy of a text for a log line in which the value of every element whose
// tag name holds "password", "passwd", "pin", "key", "secret" or "token"
// (any case) reads "****". Always terminated; cut when it does not fit.
void MaskSecrets(char* a_szOut, size_t a_sizeOut, const char* a_szXml);

}  // namespace cosxmltext
