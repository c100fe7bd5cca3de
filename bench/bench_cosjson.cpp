// The JSON reader loading and walking a scanner status body of about 4 KiB
// and a 1 MiB list of device records, beside nlohmann-json and RapidJSON
// (each built when found) doing the same work in the same run. Every side
// parses the caller's text each time and then reads every leaf value by its
// keys: COsJson by key path into a buffer (the status body's paths made once,
// as the callers' are literals; a record's path made in a stack buffer for
// each value), the peers through their DOM, each value in its own natural
// form.
#include <benchmark/benchmark.h>

#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include "os_cosjson.h"
#include "os_cosmem.h"

#ifdef BENCH_WITH_NLOHMANN
#include <nlohmann/json.hpp>
#endif
#ifdef BENCH_WITH_RAPIDJSON
#include <rapidjson/document.h>
#endif

namespace {

// Makes two JSON texts, a small status body and a long device list, and times parsing each and
// reading its leaf values with COsJson and with whichever DOM libraries are built in. Doc keeps
// both texts together with the element counts, which it finds by probing the text with COsJson,
// and the benchmarks take their loop bounds from it so that they visit the same leaves. The
// benchmark argument selects the text. These key tables must match the names that the two text
// builders write, because a missing key fails the lookup.
const char* const kStatusKeys[] = {"Vid",  "Pid",   "Serial", "Model", "Firmware", "Online",
                                   "Busy", "Cover", "Error",  "Pages", "Ratio",    "Temperature"};
const char* const kTrayKeys[] = {"Id", "Paper", "Level", "Empty"};
const char* const kDeviceKeys[] = {"id", "name", "vid", "pid", "address", "online"};

std::string StatusText() {
  std::string text = "{\n  \"SystemStatus\": {\n";
  text +=
      "    \"Vid\": \"0x04c5\", \"Pid\": 5003, \"Serial\": \"A0B1C2D3\", \"Model\": \"Scanner 7160\",\n"
      "    \"Firmware\": \"1.2.3\", \"Online\": true, \"Busy\": false, \"Cover\": false, \"Error\": null,\n"
      "    \"Pages\": 123456, \"Ratio\": 0.625, \"Temperature\": -1.5e1\n  },\n  \"Trays\": [\n";
  for (int i = 0; i < 30; ++i) {
    // The separator goes before each element except the first, so the array has no trailing comma.
    text += std::string(i ? ",\n" : "") + "    {\"Id\": " + std::to_string(i) + ", \"Paper\": \"A4 tray " +
            std::to_string(i) + "\", \"Level\": " + std::to_string(i * 3) + ", \"Empty\": false}";
  }
  text += "\n  ],\n  \"Events\": [";
  // The size of the text ends this loop, not a count, so the number of events is known only once
  // Doc has counted them. Each string holds an escaped newline, which gives the parsers an escape
  // to decode.
  for (int i = 0; text.size() < 4000; ++i) {
    text += std::string(i ? ", " : "") + "\"button " + std::to_string(i) + " pressed\\n\"";
  }
  return text + "]\n}\n";
}

std::string LargeText() {
  std::string text = "{\"devices\": [\n";
  // The 256 bytes held back leave room for the record that crosses the limit and for the closing
  // brackets, so the text stays just under 1 MiB.
  for (int i = 0; text.size() < (1u << 20) - 256; ++i) {
    // The values cycle at different lengths: record 300 gets pid 4000, an address ending in 50,
    // and online false because 300 divides by 3.
    text += std::string(i ? ",\n" : "") + "  {\"id\": " + std::to_string(i) + ", \"name\": \"scanner " +
            std::to_string(i) + "\", \"vid\": \"0x04c5\", \"pid\": " + std::to_string(4000 + i % 100) +
            ", \"address\": \"192.168.0." + std::to_string(i % 250) + "\", \"online\": " + (i % 3 ? "true" : "false") +
            "}";
  }
  return text + "\n]}\n";
}

struct Document {
  std::string strText;
  std::vector<std::string> vecPaths;  // every leaf of the status body, for COsJson
  // A count stays 0 for an array that the text does not have. The device list also has no
  // vecPaths, so BM_CosJson can run both of its loops on either text without asking which one it
  // has.
  size_t sizeTrays = 0, sizeEvents = 0, sizeDevices = 0;
};

// The first call builds both documents, whichever is asked for, and later calls only index the
// array. a_i must be 0 or 1. Benchmarks call this before their timed loop, so the building is not
// measured.
const Document& Doc(int a_i) {
  static const Document s_adoc[2] = {[] {
                                       Document doc{StatusText(), {}};
                                       for (const char* sz : kStatusKeys)
                                         doc.vecPaths.push_back(std::string("SystemStatus.") + sz);
                                       COsJson json;
                                       json.Load(doc.strText.c_str(), nullptr, false);
                                       // Counts up until the first index that Get does not find.
                                       // With 30 trays, Trays[0] to Trays[29] succeed and
                                       // Trays[30] ends the loop, leaving sizeTrays at 30 and 120
                                       // paths added.
                                       for (;; ++doc.sizeTrays) {
                                         const std::string str = "Trays[" + std::to_string(doc.sizeTrays) + "]";
                                         // No buffer is passed, because only the result matters
                                         // here: whether the element exists.
                                         if (!json.Get(str.c_str(), nullptr, 0, nullptr, true, nullptr)) break;
                                         for (const char* sz : kTrayKeys) doc.vecPaths.push_back(str + "." + sz);
                                       }
                                       for (;; ++doc.sizeEvents) {
                                         const std::string str = "Events[" + std::to_string(doc.sizeEvents) + "]";
                                         if (!json.Get(str.c_str(), nullptr, 0, nullptr, true, nullptr)) break;
                                         // An event is a plain string, so the element's own path
                                         // is already a leaf.
                                         doc.vecPaths.push_back(str);
                                       }
                                       return doc;
                                     }(),
                                     [] {
                                       Document doc{LargeText(), {}};
                                       COsJson json;
                                       json.Load(doc.strText.c_str(), nullptr, false);
                                       for (;; ++doc.sizeDevices) {
                                         const std::string str = "devices[" + std::to_string(doc.sizeDevices) + "]";
                                         if (!json.Get(str.c_str(), nullptr, 0, nullptr, true, nullptr)) break;
                                       }
                                       return doc;
                                     }()};
  return s_adoc[a_i];
}

void BM_CosJson(benchmark::State& a_state) {
  const Document& doc = Doc(static_cast<int>(a_state.range(0)));
  COsJson json;
  char sz[256];
  size_t size = 0;
  for (auto _ : a_state) {
    // One COsJson object is loaded again on each pass, while the DOM benchmarks build and destroy
    // a document each time.
    if (!json.Load(doc.strText.c_str(), nullptr, false)) {
      a_state.SkipWithError("load failed");
      return;
    }
    for (const std::string& strPath : doc.vecPaths) {
      size_t sizeLength = 0;
      if (!json.Get(strPath.c_str(), sz, sizeof(sz), nullptr, false, &sizeLength)) {
        a_state.SkipWithError("get failed");
        return;
      }
      size += sizeLength;
    }
    for (size_t i = 0; i < doc.sizeDevices; ++i) {
      char szPath[64] = "devices[";
      // "devices[" is 8 characters long, so the digits start at offset 8. to_chars writes no
      // terminator and returns the end of the digits: for i = 42 the path becomes "devices[42]."
      // and pch stands at offset 12.
      char* pch = std::to_chars(szPath + 8, szPath + 40, i).ptr;
      *pch++ = ']';
      *pch++ = '.';
      for (const char* szKey : kDeviceKeys) {
        // Overwrites the previous key in place and supplies the terminator, so the prefix is
        // written once per record.
        std::strcpy(pch, szKey);
        size_t sizeLength = 0;
        if (!json.Get(szPath, sz, sizeof(sz), nullptr, false, &sizeLength)) {
          a_state.SkipWithError("get failed");
          return;
        }
        size += sizeLength;
      }
    }
  }
  // Using the sum keeps the compiler from dropping the reads that feed it.
  benchmark::DoNotOptimize(size);
  a_state.SetBytesProcessed(static_cast<int64_t>(a_state.iterations() * doc.strText.size()));
}

#ifdef BENCH_WITH_NLOHMANN
// Reduces a leaf to a number so that its value is really read. The integer test must come before
// is_number, which is also true for integers; null falls through to 0.
size_t Leaf(const nlohmann::json& a_j) {
  if (a_j.is_string()) return a_j.get_ref<const std::string&>().size();
  if (a_j.is_number_integer()) return static_cast<size_t>(a_j.get<int64_t>());
  if (a_j.is_number()) return static_cast<size_t>(a_j.get<double>());
  if (a_j.is_boolean()) return a_j.get<bool>() ? 1 : 0;
  return 0;
}

void BM_Nlohmann(benchmark::State& a_state) {
  const int iDoc = static_cast<int>(a_state.range(0));
  const Document& doc = Doc(iDoc);
  size_t size = 0;
  for (auto _ : a_state) {
    // parse and at throw on bad text or a missing key, so this benchmark has no error branch of
    // its own.
    const nlohmann::json j = nlohmann::json::parse(doc.strText);
    if (iDoc == 0) {
      const nlohmann::json& status = j.at("SystemStatus");
      for (const char* sz : kStatusKeys) size += Leaf(status.at(sz));
      const nlohmann::json& trays = j.at("Trays");
      for (size_t i = 0; i < doc.sizeTrays; ++i) {
        for (const char* sz : kTrayKeys) size += Leaf(trays.at(i).at(sz));
      }
      const nlohmann::json& events = j.at("Events");
      for (size_t i = 0; i < doc.sizeEvents; ++i) size += Leaf(events.at(i));
    } else {
      const nlohmann::json& devices = j.at("devices");
      for (size_t i = 0; i < doc.sizeDevices; ++i) {
        for (const char* sz : kDeviceKeys) size += Leaf(devices.at(i).at(sz));
      }
    }
  }
  benchmark::DoNotOptimize(size);
  a_state.SetBytesProcessed(static_cast<int64_t>(a_state.iterations() * doc.strText.size()));
}
BENCHMARK(BM_Nlohmann)->Arg(0)->Arg(1);
#endif

#ifdef BENCH_WITH_RAPIDJSON
// Same order as the nlohmann version: IsNumber also accepts integers, so IsInt64 is asked first.
// Null gives 0.
size_t Leaf(const rapidjson::Value& a_v) {
  if (a_v.IsString()) return a_v.GetStringLength();
  if (a_v.IsInt64()) return static_cast<size_t>(a_v.GetInt64());
  if (a_v.IsNumber()) return static_cast<size_t>(a_v.GetDouble());
  if (a_v.IsBool()) return a_v.GetBool() ? 1 : 0;
  return 0;
}

void BM_RapidJson(benchmark::State& a_state) {
  const int iDoc = static_cast<int>(a_state.range(0));
  const Document& doc = Doc(iDoc);
  size_t size = 0;
  for (auto _ : a_state) {
    rapidjson::Document d;
    // This form of Parse leaves its source unchanged, so the same text serves each pass.
    if (d.Parse(doc.strText.c_str()).HasParseError()) {
      a_state.SkipWithError("parse failed");
      return;
    }
    if (iDoc == 0) {
      const rapidjson::Value& status = d["SystemStatus"];
      for (const char* sz : kStatusKeys) size += Leaf(status[sz]);
      const rapidjson::Value& trays = d["Trays"];
      // The index has RapidJSON's own SizeType because operator[] is overloaded for member names
      // and for positions.
      for (rapidjson::SizeType i = 0; i < doc.sizeTrays; ++i) {
        for (const char* sz : kTrayKeys) size += Leaf(trays[i][sz]);
      }
      const rapidjson::Value& events = d["Events"];
      for (rapidjson::SizeType i = 0; i < doc.sizeEvents; ++i) size += Leaf(events[i]);
    } else {
      const rapidjson::Value& devices = d["devices"];
      for (rapidjson::SizeType i = 0; i < doc.sizeDevices; ++i) {
        for (const char* sz : kDeviceKeys) size += Leaf(devices[i][sz]);
      }
    }
  }
  benchmark::DoNotOptimize(size);
  a_state.SetBytesProcessed(static_cast<int64_t>(a_state.iterations() * doc.strText.size()));
}
BENCHMARK(BM_RapidJson)->Arg(0)->Arg(1);
#endif

// Argument 0: the status body; 1: the 1 MiB list.
BENCHMARK(BM_CosJson)->Arg(0)->Arg(1);

}  // namespace

int main(int argc, char** argv) {
  // Created before any COsJson and deleted after the last one is gone. The documents kept by Doc
  // outlive it, but they hold only standard strings and counts.
  COsMem* posmem = new COsMem(OS_MEMMETHOD_GLOBALALLOC, true);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete posmem;
  return 0;
}
