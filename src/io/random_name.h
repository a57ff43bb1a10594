#pragma once

#include <cstddef>
#include <string>

namespace edgewick::io {

// How many letters at the end of a temporary's name vary: 62^6, some 57 billion names.
inline constexpr std::size_t kRandomLetters = 6;

// Replaces the last kRandomLetters letters of `name` in place, with random ones where the system
// gives random bytes, and otherwise with letters drawn from the process, the clock and a count,
// so that no two calls give the same name (a seccomp filter may refuse getrandom, and a signal
// interrupt it). A name's safety lies in its exclusive creation in a directory held open and
// checked, not in its secrecy: a name that is taken is followed by the next.
void varyName(std::string& name);

}  // namespace edgewick::io
