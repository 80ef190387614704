// GunzipString throughput. Highly compressible members make the output buffer grow many times
// over the compressed size; time per output byte should stay flat as the output grows.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <random>
#include <string>

#include "KivoUtils/StringUtils.h"
#include "support/BenchProgram.h"

namespace {

std::string Gzip(const std::string& data) {
  z_stream stream{};
  deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, data.size()) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

void RunGunzip(benchmark::State& state, const std::string& data) {
  const std::string packed = Gzip(data);
  std::string out;
  for (auto _ : state) {
    if (!KivoUtils::StringUtils::GunzipString(packed, out)) state.SkipWithError("gunzip failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(data.size()));
  state.counters["ratio"] = static_cast<double>(data.size()) / static_cast<double>(packed.size());
}

// Zeros: a compression ratio near 1000:1.
void BM_GunzipZeros(benchmark::State& state) {
  RunGunzip(state, std::string(static_cast<size_t>(state.range(0)), '\0'));
}
BENCHMARK(BM_GunzipZeros)->RangeMultiplier(4)->Range(1 << 20, 64 << 20)->Unit(benchmark::kMillisecond);

// Text-like data with a moderate ratio, the usual shape of HTTP bodies.
void BM_GunzipText(benchmark::State& state) {
  std::mt19937 engine(1);
  std::string data;
  while (data.size() < static_cast<size_t>(state.range(0))) {
    data += "<product id=\"" + std::to_string(engine() % 1000) + "\" version=\"1." +
            std::to_string(engine() % 50) + "\"/>\n";
  }
  RunGunzip(state, data);
}
BENCHMARK(BM_GunzipText)->Range(64 << 10, 16 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return kivo::bench::RunBenchmarks(argc, argv,
                                    "usage: bench_StringUtilsGunzip [Google Benchmark options]\n"
                                    "  GunzipString throughput on highly compressible and text-like data.\n");
}
