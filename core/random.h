// Random bytes from the operating system, for keys and codes.
#pragma once

#include <span>
#include <string>

namespace kelvra {

/// Fills `bytes` from getrandom(2). False, with `error` set, when the system
/// cannot give them.
bool fillRandom(std::span<unsigned char> bytes, std::string& error);

}  // namespace kelvra
