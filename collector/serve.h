// A serving collector, start to stop (`kelvra-collector serve`). runServer
// reads as its table of contents: on the store it is given it starts, in
// this order, the public log's thread, the counts of what the store holds,
// the HTTP server's listener, the metrics listener, the watches of the store
// and the clock; it serves until SIGTERM, SIGINT or SIGHUP, then stops them
// in the reverse order, the public log last, after the writer's last commit.
#pragma once

#include <cstddef>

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

/// The event loops without --threads, on `usableCpus` CPUs: one fewer than
/// the CPUs, at least one, since the one writer thread that every commit
/// waits for needs a core too (on two cores one loop measured faster than
/// two: PERFORMANCE.md, Event loops).
std::size_t defaultEventLoops(std::size_t usableCpus);

}  // namespace kelvra::collector
