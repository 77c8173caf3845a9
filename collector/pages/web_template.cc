/*
 * Copies a template out piece by piece, putting values in place of known names; fillTemplate runs
 * the same pass into a fresh string.
 */
#include "pages/web_template.h"

namespace kelvra::collector {

void appendFilled(std::string& out, std::string_view text, TemplateValues values) {
  constexpr std::string_view open = "{{", close = "}}";
  while (!text.empty()) {
    const auto start = text.find(open);
    if (start == std::string_view::npos) break;
    const auto end = text.find(close, start + open.size());
    // An opening mark that is never closed ends the scan, and the remainder is appended verbatim
    // after the loop.
    if (end == std::string_view::npos) break;
    const std::string_view name = text.substr(start + open.size(), end - start - open.size());
    const std::pair<std::string_view, std::string_view>* found = nullptr;
    for (const auto& value : values) {
      if (value.first == name) {
        found = &value;
        break;
      }
    }
    out += text.substr(0, start);
    if (found) {
      out += found->second;
    } else {
      out += text.substr(start, end + close.size() - start);
    }
    // For "a{{x}}b", end is 4, so six characters go and "b" remains.
    text.remove_prefix(end + close.size());
  }
  out += text;
}

std::string fillTemplate(std::string_view text, TemplateValues values) {
  std::string out;
  out.reserve(text.size() + 256);
  appendFilled(out, text, values);
  return out;
}

std::string_view fragmentText(std::string_view file) {
  // Takes off one break at most: "a\n\n" keeps its first.
  if (!file.empty() && file.back() == '\n') file.remove_suffix(1);
  return file;
}

}  // namespace kelvra::collector
