#include "submission.h"

namespace kelvra {

void sendChecksumOverInternet(std::string checksum, std::ostream& out) {
  (void)checksum;
  (void)out;
}

}  // namespace kelvra
