// The XML reader loading and walking a task-sized text and a 1 MiB text,
// beside pugixml parsing the same texts in place and walking them. Each walk
// visits every element, reads its name, looks up its "id" attribute and
// takes its content; both sides start from the caller's text every time.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "os_cosmem.h"
#include "os_cosxml.h"

namespace {

// Generates two XML texts in memory and times two parsers on them. Text builds both strings once
// and hands out references, and the benchmark functions fetch theirs before the timed loop. Each
// iteration loads the text afresh and recurses through the tree with that parser's walker, adding
// up lengths; the sum goes to DoNotOptimize so that the work can't be dropped. Pad20 gives the
// numbers in the task's envelope a fixed width: the largest 64-bit value has exactly 20 digits, so
// its subtraction can't wrap.
std::string Pad20(uint64_t a_u64) {
  std::string s = std::to_string(a_u64);
  return std::string(20 - s.size(), '0') + s;
}

// A task envelope of about 2 KiB: tab-indented elements, attributes in
// single quotes.
std::string TaskText() {
  std::string body;
  body += "\t<scanner id='1' model='fi-7160' serial='A0B1C2D3'>\n";
  // The size is tested before each pair is added, so the body ends a little beyond 1900 bytes.
  for (int i = 0; body.size() < 1900; ++i) {
    body += "\t\t<setting id='" + std::to_string(i) + "' name='resolution" + std::to_string(i) +
            "' kind='int'>300</setting>\n";
    body += "\t\t<option id='o" + std::to_string(i) + "' value='duplex'/>\n";
  }
  body += "\t</scanner>\n";
  std::string text =
      "<task bytes='" + Pad20(0) + "' id='" + Pad20(42) + "' reply='" + Pad20(0) + "'>\n" + body + "</task>\n";
  // The size is known only once the text is complete, so it is written over the 20 zeros put there
  // first. They start at index 13, behind the 13 characters up to the opening quote, and the fixed
  // width keeps the measured size true.
  const std::string bytes = Pad20(text.size());
  std::memcpy(&text[13], bytes.data(), 20);
  return text;
}

// About 1 MiB of device records two levels deep.
std::string LargeText() {
  std::string text = "<devicelist version='1'>\n";
  // A record takes fewer than 200 bytes, so with a margin of 512 the last one and the closing tag
  // still end below 1 MiB.
  for (int i = 0; text.size() < (1u << 20) - 512; ++i) {
    text += "\t<device id='" + std::to_string(i) + "' vid='0x04c5' pid='0x132b' name='scanner " + std::to_string(i) +
            "'>\n\t\t<address>192.168.0." + std::to_string(i % 250) +
            "</address>\n\t\t<state online='1'/>\n\t\t<label><![CDATA[Desk <" + std::to_string(i) +
            ">]]></label>\n\t</device>\n";
  }
  return text + "</devicelist>\n";
}

const std::string& Text(int a_i) {
  static const std::string s_task = TaskText();
  static const std::string s_large = LargeText();
  return a_i == 0 ? s_task : s_large;
}

size_t WalkOs(COsXml& a_xml) {
  size_t size = 0;
  char szName[128];
  char szId[64];
  int32_t lOffset = 0, lData = 0;
  do {
    if (a_xml.NodeGetName(szName, sizeof(szName)) == OS_STS_SUCCESS) size += std::strlen(szName);
    if (a_xml.NodeGetProperty("id", szId, sizeof(szId)) == OS_STS_SUCCESS) size += std::strlen(szId);
    if (a_xml.NodeGetDataOffset(&lOffset, &lData) == OS_STS_SUCCESS) size += static_cast<size_t>(lData);
    // The reader has one current node, and walking the children moves it. Push and pop bring it
    // back to this element so that NodeNextSibling goes on from here; the pop is due even when
    // there was no child.
    if (a_xml.NodePush() == OS_STS_SUCCESS) {
      if (a_xml.NodeFirstChild() == OS_STS_SUCCESS) size += WalkOs(a_xml);
      a_xml.NodePop();
    }
  } while (a_xml.NodeNextSibling() == OS_STS_SUCCESS);
  return size;
}

size_t WalkPugi(const pugi::xml_node& a_node) {
  size_t size = 0;
  for (pugi::xml_node node = a_node; node; node = node.next_sibling()) {
    // pugixml keeps text and CDATA as sibling nodes too. They are skipped here because child_value
    // reads them through their parent element.
    if (node.type() != pugi::node_element) continue;
    size += std::strlen(node.name());
    pugi::xml_attribute attr = node.attribute("id");
    if (attr) size += std::strlen(attr.value());
    size += std::strlen(node.child_value());
    if (pugi::xml_node child = node.first_child()) size += WalkPugi(child);
  }
  return size;
}

void BM_CosXml(benchmark::State& a_state) {
  const std::string& text = Text(static_cast<int>(a_state.range(0)));
  COsXml xml;
  size_t size = 0;
  for (auto _ : a_state) {
    if (xml.DocumentLoadBuffer(text.data(), static_cast<int32_t>(text.size())) != OS_STS_SUCCESS) {
      a_state.SkipWithError("load failed");
      return;
    }
    size += WalkOs(xml);
  }
  benchmark::DoNotOptimize(size);
  a_state.SetBytesProcessed(static_cast<int64_t>(a_state.iterations() * text.size()));
}

void BM_Pugixml(benchmark::State& a_state) {
  const std::string& text = Text(static_cast<int>(a_state.range(0)));
  std::vector<char> buffer(text.size());
  pugi::xml_document doc;
  size_t size = 0;
  for (auto _ : a_state) {
    // Parsing in place writes into the buffer and leaves the tree pointing into it, so every
    // iteration needs a new copy. The buffer is declared before doc and so outlives it.
    std::memcpy(buffer.data(), text.data(), text.size());
    if (!doc.load_buffer_inplace(buffer.data(), buffer.size())) {
      a_state.SkipWithError("load failed");
      return;
    }
    size += WalkPugi(doc.first_child());
  }
  benchmark::DoNotOptimize(size);
  a_state.SetBytesProcessed(static_cast<int64_t>(a_state.iterations() * text.size()));
}

// Argument 0: the task text; 1: the 1 MiB text.
BENCHMARK(BM_CosXml)->Arg(0)->Arg(1);
BENCHMARK(BM_Pugixml)->Arg(0)->Arg(1);

}  // namespace

int main(int argc, char** argv) {
  // Created before the benchmarks run and deleted after them, so it outlasts each COsXml, which is
  // local to a benchmark function.
  COsMem* posmem = new COsMem(OS_MEMMETHOD_GLOBALALLOC, true);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete posmem;
  return 0;
}
