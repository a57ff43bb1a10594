#include "cli/run.h"

#include <array>
#include <cstdio>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

#include "cli/forms.h"
#include "cli/output/output_file.h"
#include "cli/settings_scan.h"
#include "frame/frame.h"
#include "io/callers_descriptors.h"
#include "io/cpu_budget.h"
#include "io/file_handle.h"
#include "io/memory_budget.h"
#include "png/carry/carry_check.h"
#include "png/carry/light_levels.h"
#include "png/read/byte_source.h"
#include "png/read/libpng_probe.h"
#include "png/read/png_reader.h"
#include "png/read/stream_decoder.h"
#include "png/write/encoder.h"

namespace edgewick {
namespace {

// A failed write to standard output changes nothing about the outcome.
void print(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// From eight CPUs on, the bands are compressed about as fast as the rows come, and the rows come
// no faster than the decoding thread and its two helpers (inflating and checking ahead) make
// them: a compressor that takes a CPU from them holds the whole run back, so one CPU is left to
// them. With fewer CPUs compressing is what takes the time, and every CPU compresses.
unsigned compressorsFor(unsigned cpus) { return cpus >= 8 ? cpus - 1 : cpus; }

// The chunks to carry over, found before any image data is written, since they go ahead of it.
std::optional<png::CarriedChunks> scanCarried(png::ByteSource& source, png::TextVerdicts& texts) {
  png::PngReader scan(source, png::PngReader::Mode::kScan, &texts);
  scan.finish();
  png::CarriedChunks carried = scan.takeCarried();
  if (source.failed() || carried.failed() || !source.rewind()) return std::nullopt;
  return carried;
}

// The framed image's content light levels, from a quiet pass of its own over the input: they are
// written ahead of the image data. Empty where the input does not decode; the pass that follows
// reports why.
std::optional<std::array<unsigned char, 8>> measureLightLevels(png::ByteSource& source,
                                                               const FrameSettings& settings,
                                                               png::TextVerdicts& texts) {
  png::PngReader reader(source, png::PngReader::Mode::kDecode, &texts);
  png::StreamDecoder decoder(reader, true);
  std::optional<std::array<unsigned char, 8>> levels;
  if (decoder.start()) {
    const FramePainter painter(static_cast<int>(decoder.width()),
                               static_cast<int>(decoder.height()), settings);
    png::LightLevels measured;
    std::vector<int> row(decoder.width());
    bool read = true;
    for (std::uint32_t y = 0; read && y < decoder.height(); ++y) {
      read = decoder.readRow(row);
      painter.paintRow(static_cast<int>(y), row);
      measured.addRow(row);
    }
    if (read && decoder.finish()) levels = measured.chunkData();
  }
  if (!source.rewind()) return std::nullopt;
  return levels;
}

}  // namespace

int runFrameJob(const char* input, const char* output, const char* colour, const char* width) {
  // Before anything of the run's own is opened: which descriptors the output may name.
  io::CallersDescriptors::note();
  const FrameSettings settings = parseFrameSettings(colour, width);
  // Only looked at for now, so that an output that cannot be written (a missing directory) fails
  // the run before the work is done.
  OutputFile out(output);
  if (!out.locate()) return kExitFailure;

  io::FilePtr file{std::fopen(input, "rb")};
  if (!file) return kExitFailure;
  png::FileSource fileSource(file.get());
  // What is carried must be known before the image data is written, so the input is read twice:
  // a regular file in place, anything else (a pipe) from a copy of its PNG, spilled to an unnamed
  // temporary file past a few MiB.
  io::Spill whole;
  std::optional<png::SpillSource> copy;
  png::ByteSource* source = &fileSource;
  if (!fileSource.regular()) {
    if (!png::readWhole(fileSource, whole) || fileSource.failed()) return kExitFailure;
    file.reset();
    source = &copy.emplace(whole);
  }
  // Each compressed text is inflated once in the run, within a budget; every pass asks here.
  png::TextVerdicts texts(png::libpngChunkMemoryLimit());
  std::optional<png::CarriedChunks> carried = scanCarried(*source, texts);
  if (!carried) return kExitFailure;
  // A band changes the content's light; without one the image's light levels are the source's.
  if (settings.width >= 0) {
    switch (png::lightLevelsUnderBand(*carried)) {
      case png::LightLevelsUnderBand::kNone:
        break;
      case png::LightLevelsUnderBand::kMeasure: {
        const std::optional<std::array<unsigned char, 8>> levels =
            measureLightLevels(*source, settings, texts);
        png::setLightLevels(*carried, levels ? &*levels : nullptr);
        break;
      }
      case png::LightLevelsUnderBand::kDrop:
        png::setLightLevels(*carried, nullptr);
        break;
    }
  }
  // Only what a reader of the copy takes without complaint.
  png::keepWhatLibpngAccepts(*carried);

  // Decoded, painted and compressed a row at a time: memory does not grow with the image.
  png::PngReader reader(*source, png::PngReader::Mode::kDecode, &texts);
  png::StreamDecoder decoder(reader);
  if (!decoder.start()) return kExitFailure;
  if (!out.open()) return kExitFailure;
  const FramePainter painter(static_cast<int>(decoder.width()), static_cast<int>(decoder.height()),
                             settings);
  const unsigned cpus = png::PngWriter::isOneBand(decoder.width(), decoder.height())
                            ? 1
                            : io::fitToAddressSpace(io::usableCpus());
  // The rows come first: the inflating starts while the compressors' threads are made.
  if (cpus > 1) decoder.inflateAhead(cpus);
  png::PngWriter writer(decoder.width(), decoder.height(), out.sink(), compressorsFor(cpus));
  if (!writer.start(*carried)) return kExitFailure;
  for (std::uint32_t y = 0; y < decoder.height(); ++y) {
    const std::span<int> row = writer.nextRow();
    if (!decoder.readRow(row)) return kExitFailure;
    painter.paintRow(static_cast<int>(y), row);
    if (!writer.rowDone()) return kExitFailure;
  }
  // A file fails as it does in libgd, which reads it to the end before giving an image.
  if (!decoder.finish() || source->failed() || !writer.finish()) return kExitFailure;
  file.reset();
  // Nothing of the tool's may keep a name behind a success.
  if (!io::Spill::removeLeftNames()) return kExitFailure;
  return out.commit() ? kExitSuccess : kExitFailure;
}

int run(int argc, const char* const* argv) {
  // An empty argument vector counts as no arguments.
  const int count = argc > 1 ? argc - 1 : 0;
  const char* const* arguments = argc > 1 ? argv + 1 : nullptr;
  switch (chooseForm(count, arguments)) {
    case Form::kLicence:
      print(licenceText());
      return kExitSuccess;
    case Form::kSilentExit:
      return kExitFailure;
    case Form::kUsage:
      print(usageText());
      return kExitUsage;
    case Form::kFrameJob: {
      // Memory that the tool's own buffers cannot get (an input larger than memory) is a failure
      // of the job like any other.
      int status = kExitFailure;
      try {
        status = runFrameJob(arguments[0], arguments[1], arguments[2], arguments[3]);
      } catch (const std::bad_alloc&) {
      }
      // Whatever the outcome, a spill's name that would not go at once is tried once more.
      io::Spill::removeLeftNames();
      return status;
    }
  }
  return kExitFailure;
}

}  // namespace edgewick
