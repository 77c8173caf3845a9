// The audit's reader of a log on a web server, over libcurl (the only unit
// of the proof library that uses it; loaded at run time).
#pragma once

#include <memory>
#include <string>

#include "tlog/audit.h"

namespace kelvra::tlog {

/// A source that GETs the log's files below `url` (the log's root, e.g.
/// https://host/log/; a missing final slash is added). Only https:// is
/// taken, and http:// to a loopback address (127.0.0.0/8, ::1, localhost).
/// Each request has a time limit of its own; a 404 is a missing file and
/// any other status but 200 a failure. Nothing, with `error`, for a URL it
/// does not take.
std::unique_ptr<LogSource> httpSource(const std::string& url, std::string& error);

/// True when `argument` is meant as a URL (it has a scheme "xxx://").
bool looksLikeUrl(const std::string& argument);

}  // namespace kelvra::tlog
