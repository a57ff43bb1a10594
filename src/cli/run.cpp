#include "run.h"

#include <cstdio>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

#include "cpu_budget.h"
#include "file_handle.h"
#include "forms.h"
#include "frame/frame.h"
#include "output_file.h"
#include "png/encoder.h"
#include "png/light_levels.h"
#include "png_input.h"
#include "settings_scan.h"

namespace edgewick {
namespace {

// A failed write to standard output changes nothing about the outcome.
void print(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

}  // namespace

int runFrameJob(const char* input, const char* output, const char* colour, const char* width) {
  const FrameSettings settings = parseFrameSettings(colour, width);
  // Only looked at for now, so that an output that cannot be written (a missing directory) fails
  // the run before the work is done.
  OutputFile out(output);
  if (!out.locate()) return kExitFailure;

  // The input is read and closed before the output is opened, so one path may serve as both.
  // libgd decodes straight from the reader, so the encoded input is never held whole.
  FilePtr file{std::fopen(input, "rb")};
  if (!file) return kExitFailure;
  png::PngReader reader(file.get());
  const ImagePtr source = decodePng(reader);
  if (source) reader.finish();
  std::vector<unsigned char> carried = reader.carried();
  const bool readFailed = reader.failed();
  file.reset();
  if (!source || readFailed) return kExitFailure;
  // Declared after the source, so destroyed before it.
  const ImagePtr destination = paintFrame(source.get(), settings);
  if (!destination) return kExitFailure;

  if (!out.open()) return kExitFailure;
  const png::TrueColorRows rows{
      {destination->tpixels, static_cast<std::size_t>(gdImageSY(destination.get()))},
      static_cast<std::size_t>(gdImageSX(destination.get()))};
  // A band changes the content's light; without one the image's light levels are the source's.
  if (settings.width >= 0) carried = png::refreshLightLevels(carried, rows);
  if (!png::encodePng(rows, carried, out.sink(), usableCpus())) return kExitFailure;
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
    case Form::kFrameJob:
      // Memory that libgd cannot get it reports as a null image; memory that the tool's own
      // buffers cannot get (an input larger than memory) is the same failure.
      try {
        return runFrameJob(arguments[0], arguments[1], arguments[2], arguments[3]);
      } catch (const std::bad_alloc&) {
        return kExitFailure;
      }
  }
  return kExitFailure;
}

}  // namespace edgewick
