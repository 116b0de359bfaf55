// Pass codes as the appliance's old builds stored them, for fixtures: the old
// scheme's cipher text, and that text in Base64 where a store keeps Base64.
#pragma once

#include <string>

namespace bench {

// The old scheme's cipher text of `plain` (as sectioned files keep it).
// Throws std::runtime_error when the cipher fails.
std::string OldCipher(const std::string& plain);

// Base64 of OldCipher(plain) (as key/value and task files keep it).
std::string OldStored(const std::string& plain);

}  // namespace bench
