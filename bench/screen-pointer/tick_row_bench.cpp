// One pointer tick's row path (stamp the host time, build the visible row, write it compact as one
// line through the row appender) beside its floor: one bare write(2) of a line of the same length
// to the same kind of file. Times are per row.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "screen/layers/layer_file.h"
#include "screen/pointer/pointer_rows.h"

namespace {

using namespace tal::screen;

struct TempFile {
  std::string path;
  TempFile() {
    std::string tmpl = "/tmp/tick-row-bench-XXXXXX";
    const int fd = ::mkstemp(tmpl.data());
    if (fd >= 0) ::close(fd);
    path = tmpl;
  }
  ~TempFile() { ::unlink(path.c_str()); }
};

const ClockAnchor kAnchor{1'000'000'000'000, UtcTime{1'767'225'600.0}};

OJSON rowAt(uint64_t ns) {
  const std::string tUTC = RFC3339::string(kAnchor.utc(ns));
  const int64_t tMs = kAnchor.ms(ns);
  return PointerRows::visible(tUTC, tMs, 412, 230, 1012, 530, 1500, 37, std::string("axn_0011223344556677"),
                              std::nullopt, std::string("ibeam"), false, std::nullopt);
}

void BM_TickRowPath(benchmark::State& state) {
  TempFile file;
  auto log = NDJSONAppender::open(file.path);
  if (!log) {
    state.SkipWithError("cannot open the row file");
    return;
  }
  uint64_t ns = kAnchor.t0HostNs;
  for (auto _ : state) {
    ns += 100'000'000;
    benchmark::DoNotOptimize((*log)->append(rowAt(ns)));
  }
  state.SetBytesProcessed((*log)->bytesWritten());
}
BENCHMARK(BM_TickRowPath);

void BM_BareWrite(benchmark::State& state) {
  TempFile file;
  const int fd = ::open(file.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  const std::string line = rowAt(kAnchor.t0HostNs).compact() + "\n";
  int64_t bytes = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
    bytes += static_cast<int64_t>(line.size());
  }
  ::close(fd);
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_BareWrite);

}  // namespace
