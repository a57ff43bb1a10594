#pragma once

#include <string_view>

namespace edgewick {

// What one run does, decided by the number of arguments after the program name and, for a single
// argument, by its text.
enum class Form {
  kLicence,     // exactly "--licence": print the licence notice
  kSilentExit,  // any other single argument: print nothing
  kUsage,       // none, two or three arguments: print the usage block
  kFrameJob,    // four or more: frame a PNG; arguments after the fourth are ignored
};

Form chooseForm(int argumentCount, const char* const* arguments);

// Texts printed verbatim on standard output.
std::string_view usageText();
std::string_view licenceText();

}  // namespace edgewick
