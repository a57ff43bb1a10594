/*
 * Decodes a PNG held in memory and records how far the decoder got, the samples it gave and what
 * was printed on the way. Standard error is turned to a temporary file before the reader and
 * decoder are built, and turned back before the text is read. The swap is made on the descriptor,
 * so it catches writes that bypass the stream.
 */
#include "support/decoder_run.h"

#include <unistd.h>

#include <cstdio>
#include <optional>

#include "png/read/byte_source.h"
#include "png/read/png_reader.h"
#include "png/read/stream_decoder.h"

namespace edgewick::test {
namespace {

// Standard error, descriptor and stream, sent to a temporary file while it lives.
class CapturedStandardError {
 public:
  CapturedStandardError() : file_(std::tmpfile()) {
    // Text buffered earlier must go to the real standard error, not into the capture.
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    if (file_ != nullptr && saved_ >= 0) ::dup2(::fileno(file_), STDERR_FILENO);
  }
  ~CapturedStandardError() {
    restore();
    if (file_ != nullptr) std::fclose(file_);
  }
  CapturedStandardError(const CapturedStandardError&) = delete;
  CapturedStandardError& operator=(const CapturedStandardError&) = delete;

  std::string text() {
    restore();
    std::string out;
    if (file_ == nullptr) return out;
    std::rewind(file_);
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file_)) > 0;) {
      out.append(buffer, got);
    }
    return out;
  }

 private:
  void restore() {
    // Flushed while the file is still in place, so buffered text lands in the capture.
    std::fflush(stderr);
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      // Makes a second call harmless: the destructor calls restore() again after text() has done
      // so.
      saved_ = -1;
    }
  }

  std::FILE* file_;
  int saved_ = -1;
};

}  // namespace

DecoderRun runDecoder(std::span<const unsigned char> png, ImageDataBy by, std::uint64_t maxPixels) {
  DecoderRun run;
  CapturedStandardError captured;
  {
    png::MemorySource source(png);
    png::PngReader reader(source, png::PngReader::Mode::kDecode);
    png::StreamDecoder decoder(
        reader, false, by == ImageDataBy::kLibpng ? std::nullopt : std::optional<std::uint64_t>{0});
    run.started = decoder.start();
    if (run.started && by == ImageDataBy::kDecoderAhead) decoder.inflateAhead(4);
    // The product is taken in 64 bits, as two 32-bit sides could wrap. A larger image keeps rows
    // at 0 and finished false.
    if (run.started && std::uint64_t{decoder.width()} * decoder.height() <= maxPixels) {
      std::vector<int> row(decoder.width());
      while (run.rows < decoder.height() && decoder.readRow(row)) {
        run.pixels.insert(run.pixels.end(), row.begin(), row.end());
        ++run.rows;
      }
      run.finished = run.rows == decoder.height() && decoder.finish();
      run.ownImageData = run.finished && decoder.readOwnImageData();
    }
  }
  // Read after the inner scope has closed, so that anything printed while the decoder and reader
  // are destroyed is included.
  run.printed = captured.text();
  return run;
}

}  // namespace edgewick::test
