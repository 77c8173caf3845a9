// What a serving collector is: the store it is given, the public log that
// follows it, the HTTP server with its limits, the metrics listener, the
// watches of the clock and the figures, and the signals that stop them.
#pragma once

#include "observe/event_writer.h"
#include "server/http_server.h"
#include "store/store.h"

namespace kelvra::collector {

/// Serves until SIGTERM, SIGINT or SIGHUP, then stops accepting, answers every
/// request already read (its commit complete) and returns 0. Writes one
/// start-up line and one line per request to `events` (event_writer.h), so
/// a slow reader of the event lines never holds up a request; on a failure
/// to start, one line there and returns 1.
int runServer(const ServerConfig& config, Store& store, EventWriter& events);

}  // namespace kelvra::collector
