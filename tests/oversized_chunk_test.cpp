// A chunk longer than libpng takes reaches libpng as a short stand-in, so that nothing holds it;
// what libpng says of it must still be what it says of the chunk itself, where it stands, on the
// installed release: whole or cut short by the file's end, before or after the image data.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/run_binary.h"

namespace edgewick {
namespace {

// A chunk of `type` just over libpng's 8,000,000 bytes, its fields well formed where it has any,
// the rest of it filled with `fill`.
std::vector<unsigned char> longData(const std::string& type) {
  std::string head;
  char fill = '0';
  std::size_t length = 8'000'108;
  if (type == "tEXt") head = std::string("Title\0", 6), fill = 'a';
  if (type == "zTXt") head = std::string("Title\0\0\x78\x9c", 9), fill = 'a';
  if (type == "iTXt") head = std::string("Title\0\0\0\0\0", 10), fill = 'a';
  if (type == "sPLT") head = std::string("pal\0\x08", 5), fill = '\x10', length = 8'000'105;
  if (type == "eXIf") head = std::string("MM\0*", 4), fill = '\0';
  if (type == "pCAL") head = std::string("cal\0\0\0\0\0\0\0\0\x01\0\x01u\0", 16);
  if (type == "sCAL")
    head = std::string(
        "\x01"
        "1\0"
        "1",
        4);
  std::vector<unsigned char> data(head.begin(), head.end());
  data.resize(length, static_cast<unsigned char>(fill));
  return data;
}

TEST(OversizedChunk, WhatLibpngSaysIsWhatItSaysOfTheChunkItself) {
  const test::TempDir dir;
  test::writePngFile(test::makeTrueColor(8, 8).get(), dir.file("plain.png"));
  const std::vector<test::Chunk> plain = test::chunksOf(test::readBytes(dir.file("plain.png")));
  for (const std::string type : {"tEXt", "zTXt", "iTXt", "sPLT", "eXIf", "pCAL", "sCAL"}) {
    const std::vector<unsigned char> data = longData(type);
    for (const bool afterImage : {false, true}) {
      std::vector<test::Chunk> chunks = plain;
      chunks.insert(afterImage ? chunks.end() - 1 : chunks.begin() + 1, {type, data});
      const std::vector<unsigned char> whole = test::assemblePng(chunks);
      // Cut short: the file ends a hundred bytes into the chunk's data.
      std::size_t at = 8;
      for (const test::Chunk& chunk : chunks) {
        if (chunk.type == type) break;
        at += 12 + chunk.data.size();
      }
      const std::vector<unsigned char> cut(whole.begin(),
                                           whole.begin() + static_cast<std::ptrdiff_t>(at + 108));
      for (const bool isCut : {false, true}) {
        SCOPED_TRACE(type + (afterImage ? " after" : " before") + " the image data" +
                     (isCut ? ", cut short" : ", whole"));
        test::writeBytes(dir.file("in.png"), isCut ? cut : whole);
        const test::BesideLibgd run =
            test::frameBesideLibgd(dir.file("in.png"), dir.file("out.png"), EDGEWICK_LIBGD_DECODE);
        EXPECT_EQ(run.own.err, run.libgd.err);
        EXPECT_EQ(run.own.status, run.libgd.status);
      }
    }
  }
}

}  // namespace
}  // namespace edgewick
