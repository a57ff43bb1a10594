/*
 * Picks what a run does from its argument count and holds the fixed usage and licence texts. The
 * count leaves out the program name, so arguments[0] is the first real argument. Both texts are
 * views of string literals, valid for the whole run, so callers neither copy nor free them.
 */
#include "cli/forms.h"

namespace edgewick {

Form chooseForm(int argumentCount, const char* const* arguments) {
  // The array is read for a count of exactly one, so it may be empty otherwise. The match is
  // exact: "--license" gives kSilentExit.
  if (argumentCount == 1) {
    return std::string_view{arguments[0]} == "--licence" ? Form::kLicence : Form::kSilentExit;
  }
  // Three arguments, say in.png out.png 1,2,3,4 without a width, give kUsage, as does a count of
  // 0.
  return argumentCount >= 4 ? Form::kFrameJob : Form::kUsage;
}

// Lines here end in LF alone, unlike the licence text.
std::string_view usageText() {
  return "edgewick - version 1.0.0 build 35\n"
         "Copyright (c) 2026 the edgewick developers, MIT licence (edgewick --licence)\n"
         "\n"
         "usage:\n\n"
         "\tedgewick --licence\n"
         "\tedgewick input.png out.png r,g,b,a width\n";
}

// The LICENSE file, with an empty first line and CR LF line ends.
std::string_view licenceText() {
  return "\r\n"
         "MIT License\r\n"
         "\r\n"
         "Copyright (c) 2026 the edgewick developers\r\n"
         "\r\n"
         "Permission is hereby granted, free of charge, to any person obtaining a copy\r\n"
         "of this software and associated documentation files (the \"Software\"), to deal\r\n"
         "in the Software without restriction, including without limitation the rights\r\n"
         "to use, copy, modify, merge, publish, distribute, sublicense, and/or sell\r\n"
         "copies of the Software, and to permit persons to whom the Software is\r\n"
         "furnished to do so, subject to the following conditions:\r\n"
         "\r\n"
         "The above copyright notice and this permission notice shall be included in all\r\n"
         "copies or substantial portions of the Software.\r\n"
         "\r\n"
         "THE SOFTWARE IS PROVIDED \"AS IS\", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR\r\n"
         "IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY,\r\n"
         "FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE\r\n"
         "AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER\r\n"
         "LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM,\r\n"
         "OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN THE\r\n"
         "SOFTWARE.\r\n";
}

}  // namespace edgewick
