#include "logging/SourceFileFormatter.hpp"

#include <cstring>
#include <string_view>

#include "logging/PathShortening.hpp"

namespace logging {

thread_local constinit const char* current_source_file = "";

namespace {

// The last path this thread shortened and its short form. Each line is formatted once per sink,
// and a source file mostly logs many lines; the short form depends on the text alone once the
// repository root is known. Fixed arrays keep it trivially destructible for exit handlers.
struct LastShortened {
  std::size_t path_length = 0;
  std::size_t short_length = 0;
  char path[192];
  char short_form[192];
};
thread_local constinit LastShortened last_shortened{};

void append_shortened(const char* path, spdlog::memory_buf_t& dest) {
  LastShortened& last = last_shortened;
  const std::string_view text = path;
  if (last.path_length != 0 && text.size() == last.path_length &&
      std::memcmp(text.data(), last.path, text.size()) == 0) {
    dest.append(last.short_form, last.short_form + last.short_length);
    return;
  }
  const std::size_t before = dest.size();
  shorten_source_path(path, dest);
  const std::size_t length = dest.size() - before;
  if (text.size() <= sizeof(last.path) && length <= sizeof(last.short_form)) {
    std::memcpy(last.path, text.data(), text.size());
    std::memcpy(last.short_form, dest.data() + before, length);
    last.path_length = text.size();
    last.short_length = length;
  } else {
    last.path_length = 0;
  }
}

}  // namespace

void SourceFileFormatter::format(const spdlog::details::log_msg&, const std::tm&,
                                 spdlog::memory_buf_t& dest) {
  const std::size_t before = dest.size();
  const char* path = current_source_file;
  if (path != nullptr && *path != '\0') {
    append_shortened(path, dest);
  }
  // Bytes, not characters: a path with multi-byte characters is filled less.
  static constexpr char spaces[source_column_width + 1] = "                              ";
  const std::size_t written = dest.size() - before;
  if (written < source_column_width) {
    dest.append(spaces, spaces + (source_column_width - written));
  }
}

std::unique_ptr<spdlog::custom_flag_formatter> SourceFileFormatter::clone() const {
  return std::make_unique<SourceFileFormatter>();
}

}  // namespace logging
