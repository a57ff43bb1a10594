#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace edgewick::png {

// libpng's warnings, held back while it is not yet known whether they are to be printed at all,
// then passed on as libpng itself prints them. Past a bound, further ones are let go: a file
// cannot make the run hold more than that.
class HeldWarnings {
 public:
  void hold(const char* message);
  // Prints every held warning through a libpng struct of libpng's own defaults, so that the
  // words around each are the installed library's.
  void passOn();
  void clear() { held_.clear(); }

 private:
  static constexpr std::size_t kMostBytes = std::size_t{64} << 10;
  std::vector<std::string> held_;
  std::size_t bytes_ = 0;
};

}  // namespace edgewick::png
