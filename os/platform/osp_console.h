// Console input over the terminal on standard input. A terminal has no way to
// look at typed input without reading it, so the bytes looked at are kept in a
// small look-ahead that the next line read takes first.
#pragma once

#include <cstddef>
#include <cstdint>

namespace osp {

constexpr size_t kConsoleLookahead = 64;

// Copies up to a_sizeMax pending input bytes (also those of a line not yet
// ended) into a_pcDst without consuming them. Answers the count, or -1 when
// standard input is no terminal.
int ConsolePeek(char* a_pcDst, size_t a_sizeMax);

// Whether the descriptor (0, 1 or 2 for the standard streams) is a terminal.
bool ConsoleIsTerminal(int a_iFd);

// Discards the pending input: the terminal's (tcflush) and the look-ahead.
void ConsoleFlush();

// Reads up to a_sizeMax bytes of standard input, stopping after a newline;
// stores no terminator. Answers the count, or -1 at the end of input (or on a
// read error) when nothing was read.
int64_t ConsoleReadLine(char* a_pcDst, size_t a_sizeMax);

}  // namespace osp
