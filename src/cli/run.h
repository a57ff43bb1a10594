#pragma once

namespace edgewick {

// Exit statuses.
inline constexpr int kExitSuccess = 0;  // the licence notice, or a complete output written
inline constexpr int kExitFailure = 1;  // a frame job that failed, or an unknown lone argument
inline constexpr int kExitUsage = 2;    // the usage block

// The whole program: picks the form from the arguments and returns the exit status.
int run(int argc, const char* const* argv);

// Frames the PNG at `input` and writes it to `output`; the colour and width texts are scanned as
// the command line gives them. Prints nothing of its own.
int runFrameJob(const char* input, const char* output, const char* colour, const char* width);

}  // namespace edgewick
