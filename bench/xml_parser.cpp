// XMLParser1: loading, querying and building the small documents the installer handles all the time.
#include <benchmark/benchmark.h>

#include <string>

#include "KivoUtils/XMLParser1.h"
#include "support/BenchProgram.h"

using KivoUtils::XMLParser1;

namespace {

// Every index divisible by 3 becomes "optional" and the others "core", so the query has entries to
// reject. With 4 dependencies, 0 and 3 are optional and 1 and 2 are core, giving two matches.
std::string DriverDocument(int dependencies) {
  std::string xml = "<DriverInfo><ProductInfo><Name>Sketch</Name><Platform>osx10-64</Platform>"
                    "</ProductInfo><Dependencies>";
  for (int i = 0; i < dependencies; ++i) {
    xml += "<Dependency type=\"" + std::string(i % 3 ? "core" : "optional") + "\"><SAPCode>S" +
           std::to_string(i) + "</SAPCode><BaseVersion>" + std::to_string(i) + ".0</BaseVersion></Dependency>";
  }
  return xml + "</Dependencies></DriverInfo>";
}

void BM_ParseAndQuery(benchmark::State& state) {
  // The document is built once, outside the timed loop, so its string building does not count.
  const std::string xml = DriverDocument(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // A new parser per iteration puts its construction and destruction in the measured time, along
    // with parsing and the query.
    XMLParser1 parser;
    parser.initWithXMLString(xml);
    std::vector<std::string> codes;
    int32_t count = 0;
    parser.stringValueListForXQuery("/DriverInfo/Dependencies/Dependency[@type='core']/SAPCode", codes, &count);
    benchmark::DoNotOptimize(codes);
  }
  // Iterations times document size lets the library report throughput, comparable across the three
  // sizes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(xml.size()));
}
BENCHMARK(BM_ParseAndQuery)->Arg(4)->Arg(64)->Arg(1024);

void BM_BuildMessage(benchmark::State& state) {
  for (auto _ : state) {
    XMLParser1 parser;
    parser.initWithXMLString("<messageData></messageData>");
    void* root = nullptr;
    // The node obtained here is the parent of every child added below, so the document must be
    // loaded first.
    parser.getRootNode(root);
    // The ampersand cannot stand bare in XML text, so the value includes a character that needs
    // escaping.
    for (int i = 0; i < state.range(0); ++i) parser.addChildToNode("key" + std::to_string(i), "value & more", root);
    std::string out;
    parser.getXMLString(out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_BuildMessage)->Arg(4)->Arg(64);

}  // namespace

int main(int argc, char** argv) {
  return kivo::bench::RunBenchmarks(argc, argv,
                                    "usage: bench_xml_parser [Google Benchmark options]\n"
                                    "  XMLParser1 loading, querying and building small documents.\n");
}
