// Source base names and filter words of the log.
#pragma once

#include <cstddef>

namespace coslog {

constexpr int kFilterWords = 32;  // the table ends at the first NULL
constexpr size_t kFilterText = 128;

// The source file's name after its last "/" or "\", cut before its last
// ".", in lower case; an internal file's "cos<component>_<part>" becomes
// its component's "os_cos<component>".
void BaseName(const char* a_szFile, char* a_szBaseName, size_t a_sizeBaseName);
// Expands the aliases TWAIN, WIRE and XML and lower-cases the result.
void FilterExpand(const char* a_szFilter, char* a_szExpanded, size_t a_sizeExpanded);
// Splits the text in place at blanks (and tabs) into at most 31 words.
void FilterSplit(char* a_szText, const char** a_apszWords);
// True when the base name passes the words: one plain word must occur in it
// (when there is any) and no "~" word may.
bool FilterPasses(const char* const* a_apszWords, const char* a_szBaseName);

}  // namespace coslog
