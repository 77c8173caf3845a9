// `kelvra-collector audit`: the audit of a public log as a command, from
// its options to its exit status.
#pragma once

#include <ostream>

#include "options.h"

namespace kelvra::collector::tlog {

/// Runs the audit `inv` describes. Exit status: 0 when every check passed
/// (the summary on `out`), 1 with one line on `err` at the first check that
/// failed, 3 when the log checked out but --prove's checksum is not in it.
int runAuditCommand(const Invocation& inv, std::ostream& out, std::ostream& err);

}  // namespace kelvra::collector::tlog
