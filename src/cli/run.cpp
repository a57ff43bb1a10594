#include "run.h"

#include <cstdio>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

#include "chunk_filter.h"
#include "forms.h"
#include "frame/frame.h"
#include "output_file.h"
#include "png_input.h"
#include "png_writer.h"
#include "settings_scan.h"

namespace edgewick {
namespace {

// A failed write to standard output changes nothing about the outcome.
void print(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

ImagePtr loadPng(const char* path) {
  std::optional<std::vector<unsigned char>> bytes = readWholeFile(path);
  if (!bytes) return nullptr;
  dropUnusedChunks(*bytes);
  return decodePng(*bytes);
}

}  // namespace

int runFrameJob(const char* input, const char* output, const char* colour, const char* width) {
  const FrameSettings settings = parseFrameSettings(colour, width);
  // The input is read and closed before the output is opened, so one path may serve as both.
  const ImagePtr source = loadPng(input);
  if (!source) return kExitFailure;
  // Declared after the source, so destroyed before it.
  const ImagePtr destination = paintFrame(source.get(), settings);
  if (!destination) return kExitFailure;

  std::optional<OutputFile> file = OutputFile::open(output);
  if (!file) return kExitFailure;
  if (!writePng(destination.get(), file->stream())) return kExitFailure;
  return file->commit() ? kExitSuccess : kExitFailure;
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
