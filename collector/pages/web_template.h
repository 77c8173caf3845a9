// The pages' web files (pages/web/) are templates: "{{name}}" marks where
// a value goes. This fills them in; the files themselves are compiled into
// the program by cmake/EmbedFiles.cmake as pages/web_files.h.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace kelvra::collector {

/// The values of a template's names: each "{{name}}" is replaced by its
/// value, as given (escape text for HTML first).
using TemplateValues = std::initializer_list<std::pair<std::string_view, std::string_view>>;

/// Appends `text` to `out` with every "{{name}}" that `values` names
/// replaced by its value, in one pass over `text`: a value is never
/// searched for names itself. A name that `values` does not hold stays as
/// it is (the tests look for any left over).
void appendFilled(std::string& out, std::string_view text, TemplateValues values);
std::string fillTemplate(std::string_view text, TemplateValues values);

/// A small file's text without the one line break an editor ends it with.
std::string_view fragmentText(std::string_view file);

}  // namespace kelvra::collector
