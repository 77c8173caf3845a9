// Owners of libpq's handles: a connection is finished and a result cleared
// exactly once, whichever way the code that holds it returns.
#pragma once

#include <libpq-fe.h>

#include <memory>

namespace kelvra::collector {

struct PgConnDeleter {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct PgResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
struct PgCancelDeleter {
  void operator()(PGcancel* c) const { PQfreeCancel(c); }
};
struct PgConninfoDeleter {
  void operator()(PQconninfoOption* o) const { PQconninfoFree(o); }
};
using PgConn = std::unique_ptr<PGconn, PgConnDeleter>;
using PgResult = std::unique_ptr<PGresult, PgResultDeleter>;
using PgCancel = std::unique_ptr<PGcancel, PgCancelDeleter>;
using PgConninfo = std::unique_ptr<PQconninfoOption, PgConninfoDeleter>;

}  // namespace kelvra::collector
