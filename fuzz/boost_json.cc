// Boost.JSON's implementation, compiled into the fuzz target with its
// instrumentation instead of linked from the system's library.
#include <boost/json/src.hpp>
