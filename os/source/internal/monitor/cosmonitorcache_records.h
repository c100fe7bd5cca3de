// The events records a button cache writes into its model's events file:
// one JSON object, the whole content of the file, which each new record
// replaces. The device monitor's clients and the event channel read and
// write the same file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "os_coscfgpath.h"
#include "os_cossts.h"

namespace cosmonitorcache {

// A record holds at most this many characters.
constexpr size_t kEventsRecordMax = 511;
// A model folder name holds at most this many characters.
constexpr size_t kModelFolderMax = 63;

// The fields of a button press, as the button entry and the cache give them.
struct ButtonRecordFields {
  uint64_t u64Timestamp;
  const char* szUserName;
  const char* szOwner;
  const char* szProgram;
  const char* szPcid;
  const char* szSource;
  const char* szEvent;
  uint32_t u32EventSeqNum;
};

// {"timestamp":..,"username":..,"owner":..,"program":..,"PCID":..,"Source":..,
// "Event":..,"EventSeqNum":..}; every inserted text is escaped, so none can
// end its string or add a key. Empty when the record would be too long.
std::string ButtonRecord(const ButtonRecordFields& a_fields);

// {"timestamp":..,"username":..,"EventSeqNum":"skip","Event":"monitoring"},
// the user name escaped. Empty when the record would be too long.
std::string MonitoringRecord(uint64_t a_u64Timestamp, const char* a_szUserName);

// The path of a per-model file (the buttons or the events file) of the
// model folder; false (path empty) when it cannot be built or the folder is
// empty.
bool ModelPath(EOSPATH a_eospath, const char* a_szModelFolder, char* a_szPath, size_t a_sizePath);

// The model folder (<folder>) of a device text; empty when it has none.
std::string ModelFolder(const char* a_szDevice);

// Writes the record as the whole events file of the model folder, replaced
// as one step (OsFileReplaceFile, mode 0644). OS_STS_FAIL for an empty
// record or a path that cannot be built; otherwise the write's status.
EOSSTS WriteEventsRecord(const char* a_szModelFolder, const std::string& a_strRecord);

}  // namespace cosmonitorcache
