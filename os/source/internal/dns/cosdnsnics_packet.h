// What the adapter layer reads of a received datagram itself, before the
// querier parses it: which kind of answer it asks for.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cosdnsnics {

// kOsSocketInfoCastUnicast when the class after the first name (walked as
// labels from the 12-byte header on, a compression pointer not followed) has
// its top bit set and the datagram goes on past it; else
// kOsSocketInfoCastMulticast. Never reads past a_size.
uint32_t AnswerCast(const uint8_t* a_pb, size_t a_size);

}  // namespace cosdnsnics
