// The event side of the channel: the long poll on the network, the event
// sequence number, the queue of events for the Event thread and the events
// record it writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "os_cossts.h"

class COsUsbHttpImpl;

namespace cosusbhttp {

// The record holds at most this many characters.
constexpr size_t kEventsRecordMax = 1023;

// The events record for one event text: "timestamp", "username" and, for
// a pressed button of the ".buttons" text (NULL when it could not be read),
// "owner" and "program", each value escaped, then the members of the
// scanner's object as they came, less those of the service's names (also
// spelt with escapes, in other case or cut at a NUL character): those come
// from the service only. False when the text is dropped: not exactly one
// JSON object, or too long. The chosen button section goes to
// *a_pstrSection (empty when none was chosen).
bool BuildEventsRecord(const char* a_szEvent, const char* a_szButtons, const char* a_szUserName,
                       uint64_t a_u64Timestamp, char* a_szRecord, size_t a_sizeRecord, std::string* a_pstrSection);

// The inner text of the first button element of the buttons text that
// carries the number; empty when none does.
std::string ButtonSection(const char* a_szButtons, uint32_t a_u32Number);

// The number of the "Event" member's text; 0 when there is none or it is
// not a number. White space around the colon is allowed, as JSON allows it.
uint32_t ButtonNumber(const char* a_szEvent);

// The network rule for a 200 answer's body: the sequence number from
// "Registered.EventSeqNum" or "EventSeqNum" unless it is "skip". False when
// the body does not parse (the number stays).
bool ApplyEventSeqNum(COsUsbHttpImpl* a_pimpl, const char* a_szBody);

// A copy of the text queued for the Event thread, which is woken.
bool QueueEvent(COsUsbHttpImpl* a_pimpl, uint32_t a_u32Status, const char* a_szText);

// The long poll's URL; false when it does not fit the size.
bool LongPollUrl(const COsUsbHttpImpl* a_pimpl, int32_t a_i32TimeoutMs, char* a_szUrl, size_t a_sizeUrl);

// Whether this process may start button programs: the scanner service, or
// the test tool acting as it (read once).
bool MayLaunch();

}  // namespace cosusbhttp
