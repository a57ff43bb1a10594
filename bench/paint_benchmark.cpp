// The painting pass in nanoseconds a pixel, on 12-megapixel truecolor and palette sources: as
// the tool calls it, destination creation included; its pixel work alone; what creating the
// destination costs by itself; and the same rule through libgd's per-pixel calls, for scale.
#include <benchmark/benchmark.h>

#include "support/fixtures.h"
#include "support/whole_image.h"

namespace {

constexpr int kWidth = 4000;
constexpr int kHeight = 3000;
const edgewick::FrameSettings kSettings{200, 30, 30, 0, 7};

void reportPerPixel(benchmark::State& state) {
  state.counters["per_pixel"] = benchmark::Counter(
      static_cast<double>(kWidth) * kHeight,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void paintTrueColor(benchmark::State& state) {
  const edgewick::ImagePtr source = edgewick::test::makeTrueColor(kWidth, kHeight);
  for (auto _ : state) benchmark::DoNotOptimize(edgewick::paintFrame(source.get(), kSettings));
  reportPerPixel(state);
}

void paintPalette(benchmark::State& state) {
  const edgewick::ImagePtr source = edgewick::test::makePalette(kWidth, kHeight, 200);
  for (auto _ : state) benchmark::DoNotOptimize(edgewick::paintFrame(source.get(), kSettings));
  reportPerPixel(state);
}

// The pass's own work, into a destination created once: every pixel read and written.
void paintIntoExisting(benchmark::State& state, edgewick::ImagePtr source) {
  const edgewick::ImagePtr destination{gdImageCreateTrueColor(kWidth, kHeight)};
  for (auto _ : state) {
    edgewick::paintFrameInto(source.get(), destination.get(), kSettings);
    benchmark::ClobberMemory();
  }
  reportPerPixel(state);
}

// What libgd's creation and destruction of the destination cost by themselves: on a fresh
// 48 MB the kernel's page faults dominate, and no pass can avoid them.
void createDestinationOnly(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(edgewick::ImagePtr{gdImageCreateTrueColor(kWidth, kHeight)});
  }
  reportPerPixel(state);
}

void perPixelCalls(benchmark::State& state) {
  const edgewick::ImagePtr source = edgewick::test::makeTrueColor(kWidth, kHeight);
  for (auto _ : state) {
    benchmark::DoNotOptimize(edgewick::test::referenceFrame(source.get(), kSettings));
  }
  reportPerPixel(state);
}

BENCHMARK(paintTrueColor)->Unit(benchmark::kMillisecond);
BENCHMARK(paintPalette)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(paintIntoExisting, trueColor, edgewick::test::makeTrueColor(kWidth, kHeight))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(paintIntoExisting, palette, edgewick::test::makePalette(kWidth, kHeight, 200))
    ->Unit(benchmark::kMillisecond);
BENCHMARK(createDestinationOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(perPixelCalls)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
